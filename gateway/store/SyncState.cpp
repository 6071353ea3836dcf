// The card sync's state in the store: what each controller's sorted list
// holds, position by position (table card_sync, both engines).
#include "gateway/store/AccessStore.h"
#include "gateway/store/StoreBase.h"

namespace virede::gateway {

std::map<int, THeldEntry> TAccessStore::HeldEntries(const std::string &Controller) {
    std::map<int, THeldEntry> Held;
    AccessSql(false, [&](TSqlSession &S) {
        Held.clear();
        S.Query(
            "SELECT position, card, value16, value32, start_date, end_date, sure FROM card_sync"
            " WHERE controller = ? ORDER BY position",
            {Controller}, [&](const TSqlRow &R) {
                THeldEntry E;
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

void TAccessStore::SetHeldEntries(const std::string &Controller,
                                  const std::vector<std::pair<int, THeldEntry>> &Written) {
    if (Written.empty()) return;
    AccessSql(true, [&](TSqlSession &S) {
        for (const auto &[Position, E] : Written)
            S.Query(
                "INSERT INTO card_sync (controller, position, card, value16, value32, start_date, "
                "end_date, sure)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (controller, position) DO UPDATE SET"
                " card = excluded.card, value16 = excluded.value16, value32 = excluded.value32,"
                " start_date = excluded.start_date, end_date = excluded.end_date, sure = "
                "excluded.sure",
                {Controller, int64_t{Position}, int64_t{E.Card}, int64_t{E.Value16},
                 int64_t{E.Value32}, E.Start, E.End, int64_t{E.Sure ? 1 : 0}});
    });
}

void TAccessStore::DoubtHeldEntries(const std::string &Controller) {
    AccessSql(true, [&](TSqlSession &S) {
        S.Query("UPDATE card_sync SET sure = 0 WHERE controller = ?", {Controller});
    });
}

}  // namespace virede::gateway
