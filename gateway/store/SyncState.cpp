// The card sync's state in the store: what each controller's sorted list
// holds, position by position (table card_sync, both engines).
#include <algorithm>

#include "gateway/store/AccessStore.h"
#include "gateway/store/StoreBase.h"

namespace virede::gateway {

// Gives the stored list keyed by position; a controller without rows gives an empty map.
std::map<int, THeldEntry> TAccessStore::HeldEntries(const std::string &Controller) {
    std::map<int, THeldEntry> Held;
    AccessSql(false, [&](TSqlSession &S) {
        // Starts from nothing on each run of this function, so rows of an earlier run could not
        // stay in the result.
        Held.clear();
        S.Query(
            "SELECT position, card, value16, value32, start_date, end_date, sure FROM card_sync"
            " WHERE controller = ? ORDER BY position",
            {Controller}, [&](const TSqlRow &R) {
                THeldEntry E;
                // The numbers follow the SELECT's column order, counted from 0: position is 0 and
                // sure is 6, so a change to the list must be made in both places.
                E.Card = static_cast<uint32_t>(R.Integer(1));
                E.Value16 = static_cast<uint16_t>(R.Integer(2));
                E.Value32 = static_cast<uint32_t>(R.Integer(3));
                E.Start = R.Text(4);
                E.End = R.Text(5);
                E.Sure = R.Integer(6) != 0;
                Held[static_cast<int>(R.Integer(0))] = std::move(E);
            });
    });
    return Held;
}

// Inserts or overwrites just the positions in Written; other rows of the controller stay as they
// are. A position must not occur twice within one statement, since PostgreSQL refuses an upsert
// that touches the same row again.
void TAccessStore::SetHeldEntries(const std::string &Controller,
                                  const std::vector<std::pair<int, THeldEntry>> &Written) {
    if (Written.empty()) return;
    // A window is a few statements of many rows each (one round trip
    // each on PostgreSQL), in one transaction.
    constexpr size_t RowsPerStatement = 128;
    AccessSql(true, [&](TSqlSession &S) {
        // With 300 entries the statements take indexes 0-127, 128-255 and 256-299; a full one
        // binds 128 * 8 = 1024 arguments.
        for (size_t First = 0; First < Written.size(); First += RowsPerStatement) {
            const size_t End = std::min(Written.size(), First + RowsPerStatement);
            std::string Sql =
                "INSERT INTO card_sync (controller, position, card, value16, value32, start_date, "
                "end_date, sure) VALUES ";
            std::vector<TSqlValue> Args;
            Args.reserve((End - First) * 8);
            for (size_t I = First; I < End; ++I) {
                const auto &[Position, E] = Written[I];
                Sql += I == First ? "(?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?)";
                // The same order as the column list above, as the placeholders are matched by
                // place alone.
                for (TSqlValue V : {TSqlValue(Controller), TSqlValue(int64_t{Position}),
                                    TSqlValue(int64_t{E.Card}), TSqlValue(int64_t{E.Value16}),
                                    TSqlValue(int64_t{E.Value32}), TSqlValue(E.Start),
                                    TSqlValue(E.End), TSqlValue(int64_t{E.Sure ? 1 : 0})})
                    Args.push_back(std::move(V));
            }
            // excluded is the row that met an existing one. sure is replaced too, so writing an
            // entry with Sure set ends an earlier doubt.
            Sql +=
                " ON CONFLICT (controller, position) DO UPDATE SET"
                " card = excluded.card, value16 = excluded.value16, value32 = excluded.value32,"
                " start_date = excluded.start_date, end_date = excluded.end_date,"
                " sure = excluded.sure";
            S.Query(Sql, Args);
        }
    });
}

// Both ends belong to the range, and From above To changes nothing. The entries keep their
// contents, and positions without a row get none.
void TAccessStore::DoubtHeldRange(const std::string &Controller, int From, int To) {
    AccessSql(true, [&](TSqlSession &S) {
        S.Query(
            "UPDATE card_sync SET sure = 0 WHERE controller = ? AND position >= ? AND position <= "
            "?",
            {Controller, int64_t{From}, int64_t{To}});
    });
}

void TAccessStore::DoubtHeldEntries(const std::string &Controller) {
    AccessSql(true, [&](TSqlSession &S) {
        S.Query("UPDATE card_sync SET sure = 0 WHERE controller = ?", {Controller});
    });
}

}  // namespace virede::gateway
