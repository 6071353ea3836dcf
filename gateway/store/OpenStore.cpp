/*
 * Picks the store's backend: PostgreSQL when its connection string is set, otherwise SQLite, even
 * when neither is set; both together are refused by throwing.
 */
#include "gateway/config/Config.h"
#include "gateway/store/StoreBase.h"

namespace virede::gateway {

std::unique_ptr<TStore> OpenStore(const TStoreConfig &Config, const std::string &GatewayId) {
    if (!Config.Postgresql.empty() && !Config.Sqlite.empty())
        throw TStoreError("configure either sqlite or postgresql for the store, not both");
    if (!Config.Postgresql.empty()) return OpenPostgresStore(Config, GatewayId);
    return OpenSqliteStore(Config, GatewayId);
}

}  // namespace virede::gateway
