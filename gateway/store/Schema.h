// The store's schema as a list of versioned migrations, shared by SQLite
// and PostgreSQL: the same tables, columns and indexes in both, written in
// each engine's own types.  A store applies every migration above the
// version in its table schema_version, in order, each in its own
// transaction together with the new version number, so that a crash
// during a migration leaves the previous version whole.
#pragma once

#include <string>
#include <vector>

namespace virede::gateway {

enum class TSqlDialect { Sqlite, Postgres };

struct TMigration {
    int Version = 0;
    std::string Name;
    std::vector<std::string> Sqlite;  // statements, in order
    std::vector<std::string> Postgres;
    const std::vector<std::string> &Statements(TSqlDialect Dialect) const {
        return Dialect == TSqlDialect::Sqlite ? Sqlite : Postgres;
    }
};

// Every migration, versions 1, 2, ... in order.
const std::vector<TMigration> &Migrations();
int LatestSchemaVersion();

// Creates the version table when missing (in both dialects the same).
std::string SchemaVersionTableSql();

}  // namespace virede::gateway
