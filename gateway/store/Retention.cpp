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

// Deletes expired rows one batch per call, works out how far the outlets have read, and strips
// cards and their holder from stored events. PruneRows removes at most Batch rows that are older
// than Before and whose id is no higher than KeepAbove, and returns the count, so a caller can
// repeat it until less than a full batch goes. DeliveredEvents and DeliveredChanges yield the
// lowest cursor among the outlets named, a floor below which none of them still has to read.
// EraseCardsFromEvents keeps the event rows and loops over its own batches, each in its own
// AccessSql call.
int64_t TStore::PruneRows(const TRetentionTable &Table, const std::string &Before, int Batch) {
    if (Table.Days <= 0) return 0;
    const std::string Bound = PostgresTimes() && !Table.TextTime ? "?::timestamptz" : "?";
    // The parentheses keep an OR inside the table's own condition from bypassing the time and id
    // bounds.
    const std::string Where = Table.Where.empty() ? "" : " AND (" + Table.Where + ")";
    int64_t Removed = 0;
    AccessSql(true, [&](TSqlSession &S) {
        Removed = 0;
        // The inner SELECT carries the LIMIT because PostgreSQL's DELETE has none; RETURNING gives
        // one row per deletion, which the callback counts.
        S.Query("DELETE FROM " + Table.Table + " WHERE id IN (SELECT id FROM " + Table.Table +
                    " WHERE " + Table.TimeColumn + " < " + Bound + " AND id <= ?" + Where +
                    " ORDER BY id LIMIT " + std::to_string(std::max(1, Batch)) + ") RETURNING id",
                {Table.TextTime ? Before : StoredTime(Before), Table.KeepAbove},
                [&](const TSqlRow &) { ++Removed; });
    });
    return Removed;
}

// With no outlet at all the result stays INT64_MAX, so delivery holds nothing back. Cursors at 120
// and 90 give 90.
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
            // An outlet without a cursor row counts as 0, which pulls the floor to 0: nothing has
            // been delivered to it yet.
            int64_t Cursor = 0;
            S.Query("SELECT last_id FROM webhook_cursors WHERE webhook = ? AND kind = 'events'",
                    {Url}, [&](const TSqlRow &R) { Cursor = R.Integer(0); });
            Floor = std::min(Floor, Cursor);
        }
    });
    return Floor;
}

// Same floor as DeliveredEvents, but for one kind of webhook item and without MQTT.
int64_t TStore::DeliveredChanges(const std::string &Kind,
                                 const std::vector<std::string> &Webhooks) {
    int64_t Floor = INT64_MAX;
    AccessSql(false, [&](TSqlSession &S) {
        Floor = INT64_MAX;
        for (const std::string &Url : Webhooks) {
            int64_t Cursor = 0;
            S.Query("SELECT last_id FROM webhook_cursors WHERE webhook = ? AND kind = ?",
                    {Url, Kind}, [&](const TSqlRow &R) { Cursor = R.Integer(0); });
            Floor = std::min(Floor, Cursor);
        }
    });
    return Floor;
}

// A nonzero Number carries on under an erasure already recorded; zero records a new one and takes
// its id.
TErasure TStore::EraseCardsFromEvents(const std::vector<uint32_t> &Cards, int Batch, int64_t Number,
                                      int64_t Person) {
    if (!AuditDetails())
        throw TStoreError(Describe() + ": the schema has no card marks yet (version 17)");
    // Duplicates must go so that each card has one mark: {7, 3, 7} under erasure 5 gives 3
    // "erased-5-1" and 7 "erased-5-2".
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
    // PostgreSQL takes a record's bytes as hex text.
    const std::string RawArg = PostgresTimes() ? "decode(?, 'hex')" : "?";
    // Older schemas lack the holder columns, so neither the filters nor the UPDATE may name them.
    const bool Holders = Person > 0 && SchemaVersion() >= EventPersonVersion;
    const std::string Clear = Holders ? ", person_id = NULL, person_name = NULL" : "";
    const int Limit = std::max(1, Batch);
    // Each card's mark, drawn in card order; a card met only among the
    // holder's events gets the next one.
    for (size_t I = 0; I < Sorted.size(); ++I)
        Out.Marks[Sorted[I]] = "erased-" + std::to_string(Out.Number) + "-" + std::to_string(I + 1);
    // After two listed cards, the next unknown card gets suffix 3, and later events with that card
    // reuse it.
    const auto MarkOf = [&](uint32_t Card) {
        auto It = Out.Marks.find(Card);
        if (It == Out.Marks.end())
            It = Out.Marks
                     .emplace(Card, "erased-" + std::to_string(Out.Number) + "-" +
                                        std::to_string(Out.Marks.size() + 1))
                     .first;
        return It->second;
    };
    // One batch of the events that Where selects (its arguments Args):
    // card and holder replaced, the card's bytes in raw zeroed.
    const auto EraseBatch = [&](const std::string &Where, const std::vector<TSqlValue> &Args) {
        int64_t Done = 0;
        AccessSql(true, [&](TSqlSession &S) {
            struct TRow {
                int64_t Id;
                std::optional<int64_t> Card;
                TRecord Raw;
            };
            // The rows are collected first, so the updates start only after the SELECT has
            // finished in the same session.
            std::vector<TRow> Rows;
            S.Query("SELECT id, card, " + Hex + " FROM events WHERE " + Where +
                        " ORDER BY id LIMIT " + std::to_string(Limit),
                    Args, [&](const TSqlRow &R) {
                        TRow Row{R.Integer(0), std::nullopt, {}};
                        if (!R.Null(1)) Row.Card = R.Integer(1);
                        common::ParseHex(R.Text(2), Row.Raw.data(), Row.Raw.size());
                        // The built-in layout's card: bytes 0-3.
                        std::fill(Row.Raw.begin(), Row.Raw.begin() + 4, uint8_t{0});
                        Rows.push_back(Row);
                    });
            for (const TRow &Row : Rows) {
                // An event without a card binds NULL, and COALESCE then keeps any mark it already
                // has.
                const TSqlValue Mark =
                    Row.Card ? TSqlValue(MarkOf(static_cast<uint32_t>(*Row.Card))) : TSqlValue();
                S.Query(
                    "UPDATE events SET card = NULL, card_mark = COALESCE(?, card_mark), raw = " +
                        RawArg + Clear + " WHERE id = ?",
                    {Mark, Row.Raw, Row.Id});
            }
            Done = static_cast<int64_t>(Rows.size());
        });
        Out.Events += Done;
        // A full batch means more may remain. With a limit of 500, 1200 events take batches of
        // 500, 500 and 200. The loops end because each update clears the columns that selected the
        // row.
        return Done == Limit;
    };
    for (uint32_t Card : Sorted) {
        if (Holders) {
            // A card may have passed between people: events stored under another holder are left
            // alone.
            while (EraseBatch("card = ? AND (person_id IS NULL OR person_id = ?)",
                              {static_cast<int64_t>(Card), Person})) {}
        } else {
            while (EraseBatch("card = ?", {static_cast<int64_t>(Card)})) {}
        }
    }
    // Picks up what the card loop left: the person's events with cards not in the list, or with no
    // card.
    if (Holders)
        while (EraseBatch("person_id = ?", {Person})) {}
    return Out;
}

}  // namespace virede::gateway
