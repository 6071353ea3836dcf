// Data kept only as long as it may be: the rows that retention removes, a
// bounded batch per short transaction, and the erasure of a person's cards
// from the events.  Both engines through the access session (AccessSql):
// on SQLite the one writer, on PostgreSQL a transaction of one statement
// per batch under the access lock, so that neither holds a lock for long.
#include "gateway/store/Store.h"
#include "gateway/store/StoreBase.h"
#include "common/Hex.h"

#include <algorithm>

namespace virede::gateway {

int64_t TStore::PruneRows(const TRetentionTable &Table, const std::string &Before, int Batch) {
    if (Table.Days <= 0) return 0;
    const std::string Bound = PostgresTimes() && !Table.TextTime ? "?::timestamptz" : "?";
    const std::string Where = Table.Where.empty() ? "" : " AND (" + Table.Where + ")";
    int64_t Removed = 0;
    AccessSql(true, [&](TSqlSession &S) {
        Removed = 0;
        S.Query("DELETE FROM " + Table.Table + " WHERE id IN (SELECT id FROM " + Table.Table +
                    " WHERE " + Table.TimeColumn + " < " + Bound + " AND id <= ?" + Where +
                    " ORDER BY id LIMIT " + std::to_string(std::max(1, Batch)) + ") RETURNING id",
                {Table.TextTime ? Before : StoredTime(Before), Table.KeepAbove},
                [&](const TSqlRow &) { ++Removed; });
    });
    return Removed;
}

int64_t TStore::DeliveredEvents(bool Mqtt, const std::vector<std::string> &Webhooks) {
    int64_t Floor = INT64_MAX;
    AccessSql(false, [&](TSqlSession &S) {
        Floor = INT64_MAX;
        if (Mqtt) {
            int64_t Cursor = 0;
            S.Query("SELECT last_id FROM cursors WHERE outlet = 'mqtt'", {},
                    [&](const TSqlRow &R) { Cursor = R.Integer(0); });
            Floor = std::min(Floor, Cursor);
        }
        for (const std::string &Url : Webhooks) {
            int64_t Cursor = 0;
            S.Query("SELECT last_id FROM webhook_cursors WHERE webhook = ? AND kind = 'events'",
                    {Url}, [&](const TSqlRow &R) { Cursor = R.Integer(0); });
            Floor = std::min(Floor, Cursor);
        }
    });
    return Floor;
}

TErasure TStore::EraseCardsFromEvents(const std::vector<uint32_t> &Cards, int Batch,
                                      int64_t Number) {
    if (!AuditDetails())
        throw TStoreError(Describe() + ": the schema has no card marks yet (version 17)");
    std::vector<uint32_t> Sorted = Cards;
    std::sort(Sorted.begin(), Sorted.end());
    Sorted.erase(std::unique(Sorted.begin(), Sorted.end()), Sorted.end());
    TErasure Out;
    Out.Number = Number;
    if (!Out.Number)
        AccessSql(true, [&](TSqlSession &S) {
            S.Query("INSERT INTO erasures (at, cards) VALUES (" +
                        std::string(PostgresTimes() ? "?::timestamptz" : "?") + ", ?) RETURNING id",
                    {StoreUtcNow(), static_cast<int64_t>(Sorted.size())},
                    [&](const TSqlRow &R) { Out.Number = R.Integer(0); });
        });
    const std::string Hex = PostgresTimes() ? "encode(raw, 'hex')" : "hex(raw)";
    for (size_t I = 0; I < Sorted.size(); ++I) {
        const std::string Mark =
            "erased-" + std::to_string(Out.Number) + "-" + std::to_string(I + 1);
        Out.Marks[Sorted[I]] = Mark;
        for (;;) {
            int64_t Done = 0;
            AccessSql(true, [&](TSqlSession &S) {
                std::vector<std::pair<int64_t, TRecord>> Rows;
                S.Query("SELECT id, " + Hex + " FROM events WHERE card = ? ORDER BY id LIMIT " +
                            std::to_string(std::max(1, Batch)),
                        {static_cast<int64_t>(Sorted[I])}, [&](const TSqlRow &R) {
                            TRecord Raw{};
                            common::ParseHex(R.Text(1), Raw.data(), Raw.size());
                            // The built-in layout's card: bytes 0-3.
                            std::fill(Raw.begin(), Raw.begin() + 4, uint8_t{0});
                            Rows.emplace_back(R.Integer(0), Raw);
                        });
                // PostgreSQL takes a record's bytes as hex text.
                const std::string RawArg = PostgresTimes() ? "decode(?, 'hex')" : "?";
                for (const auto &[Id, Raw] : Rows)
                    S.Query("UPDATE events SET card = NULL, card_mark = ?, raw = " + RawArg +
                                " WHERE id = ?",
                            {Mark, Raw, Id});
                Done = static_cast<int64_t>(Rows.size());
            });
            Out.Events += Done;
            if (Done < std::max(1, Batch)) break;
        }
    }
    return Out;
}

}  // namespace virede::gateway
