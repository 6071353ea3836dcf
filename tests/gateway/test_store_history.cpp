// The history queries and the event counters of both engines: every
// documented filter reads an index in id order and stops at the page (the
// engines' own query plans say so), time ranges stay exact when events are
// stored out of time order, and the per-controller counts stay exact
// across commits, repeats, reopening and the migration of a store that
// already holds events.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>
#include <pqxx/pqxx>

#include "test_store_fixture.h"

// Filters are written as designated initialisers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace virede::gateway::test {
namespace {

class StoreHistory : public StoreTest {};

INSTANTIATE_TEST_SUITE_P(Engines, StoreHistory, ::testing::Values("sqlite", "postgresql"),
                         EngineName);

// 200 000 events of 50 controllers and 50 cards over 30 days, written
// straight into the table (every filter matches thousands), then the plan
// of each documented filter, oldest and newest first.
// An index must lead to the rows in id order: no full scan of the table
// (a page without any filter may walk the ids from one end: that stops at
// the page), no sort of what matched, on PostgreSQL with statistics.
TEST_P(StoreHistory, EveryHistoryFilterReadsAnIndexInIdOrderWithoutSorting) {
    Open();
    const char *Fill =
        Pg() ? "INSERT INTO events (controller, tag, raw, received_at, gateway, card, door, event, "
               "granted, reason, "
               "event_time) SELECT 'c' || (i % 50), i % 65536, decode(lpad(to_hex(i), 28, '0'), "
               "'hex'), "
               "timestamptz '2026-11-24 00:00:00Z' + i * interval '12960 milliseconds', 'gw', 1000 "
               "+ i % 50, "
               "1 + i % 4, CASE WHEN i % 97 = 0 THEN 'alarm' WHEN i % 2 = 0 THEN 'granted' ELSE "
               "'denied' END, "
               "i % 2 = 0, '', '2026-01-01T00:00:00' FROM generate_series(1, 200000) AS i"
             : "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
               "INSERT INTO events (controller, tag, raw, received_at, gateway, card, door, event, "
               "granted, reason, "
               "event_time) SELECT 'c' || (i % 50), i % 65536, randomblob(14), "
               "strftime('%Y-%m-%dT%H:%M:%fZ', '2026-11-24', '+' || (i * 12.96) || ' seconds'), "
               "'gw', "
               "1000 + i % 50, 1 + i % 4, CASE WHEN i % 97 = 0 THEN 'alarm' WHEN i % 2 = 0 THEN "
               "'granted' "
               "ELSE 'denied' END, (i + 1) % 2, '', '2026-01-01T00:00:00' FROM n";
    Sql(Fill);
    if (Pg()) Sql("ANALYZE events");
    const TSqlDialect Dialect = Pg() ? TSqlDialect::Postgres : TSqlDialect::Sqlite;

    struct TCase {
        const char *Name;
        TEventFilter Filter;
    };
    const std::vector<TCase> Cases = {
        {"everything", {}},
        {"controller", {.Controller = "c7"}},
        {"after", {.After = 150000}},
        {"before", {.Before = 50000}},
        {"door", {.Door = 3}},
        {"a door without events", {.Door = 9}},
        {"card", {.Card = 1027u}},
        {"granted", {.Granted = true}},
        {"denied", {.Granted = false}},
        {"event type", {.Event = "alarm"}},
        {"seven days", {.From = "2026-12-10", .To = "2026-12-17"}},
        {"from", {.From = "2026-12-01T12:00Z"}},
        {"to", {.To = "2026-12-01T12:00:00.5Z"}},
        {"one controller over a day",
         {.Controller = "c7", .From = "2026-12-03", .To = "2026-12-04"}},
        {"a door over a day", {.Door = 2, .From = "2026-12-03", .To = "2026-12-04"}},
        {"a card over a day", {.Card = 1027u, .From = "2026-12-03", .To = "2026-12-04"}},
        {"a time range, paged", {.Before = 120000, .From = "2026-11-30"}},
    };
    for (const TCase &C : Cases)
        for (const bool Descending : {false, true}) {
            TEventFilter F = C.Filter;
            F.Descending = Descending;
            F.Limit = 100;
            const std::string Name =
                std::string(C.Name) + (Descending ? ", newest first" : ", oldest first");
            const std::string P = Plan(EventsQuery(F, Dialect));
            SCOPED_TRACE(Name + ":\n" + P);
            if (Pg()) {
                EXPECT_EQ(P.find("Seq Scan on events"), std::string::npos);
                EXPECT_EQ(P.find("Sort"), std::string::npos);
                EXPECT_EQ(P.find("Bitmap"), std::string::npos);
                EXPECT_NE(P.find("Index"), std::string::npos);
            } else {
                EXPECT_EQ(P.find("TEMP B-TREE"), std::string::npos);
                const bool Unfiltered = std::string(C.Name) == "everything";
                EXPECT_EQ(P.find(Unfiltered ? "SEARCH events" : "SCAN events"), std::string::npos);
                EXPECT_NE(P.find(Unfiltered ? "SCAN events" : "SEARCH events USING"),
                          std::string::npos);
            }
        }
}

// Events stored out of time order (a late record, clocks of two gateways a
// little apart): every time range, alone and with other filters, in both
// orders, gives exactly the events whose received_at is inside, as a full
// scan finds them.
TEST_P(StoreHistory, TimeRangesStayExactWithEventsStoredOutOfTimeOrder) {
    auto Store = Open();
    std::mt19937 Random(7);
    auto At = [](int Second) {
        char Text[64];
        std::snprintf(Text, sizeof Text, "2026-12-24T%02d:%02d:%02d.%03dZ", Second / 3600,
                      Second / 60 % 60, Second % 60, Second * 7 % 1000);
        return std::string(Text);
    };
    // Mostly in order, one in ten up to ten minutes late, one far late.
    std::vector<std::string> Times;
    for (int I = 0; I < 600; ++I) {
        int Second = 3600 + I * 30;
        if (I % 10 == 3) Second -= static_cast<int>(Random() % 600);
        if (I == 450) Second = 60;
        Times.push_back(At(Second));
        Store->CommitEvent(MakeEvent(I % 3 ? "a" : "b", I, -1, Times.back()));
    }
    std::vector<TEvent> All;
    for (int64_t After = 0;;) {
        const auto Page = Store->Events({.After = After, .Limit = 1000});
        if (Page.empty()) break;
        All.insert(All.end(), Page.begin(), Page.end());
        After = Page.back().Id;
    }
    ASSERT_EQ(All.size(), Times.size());
    struct TRange {
        std::string From, To;
    };
    const std::vector<TRange> Ranges = {
        {At(60), At(61)},
        {At(3600), At(5400)},
        {At(9000), ""},
        {"", At(4000)},
        {At(14000), At(20000)},
        {At(21000), ""},
        {"2026-12-24", "2026-12-25"},
        {At(7777), At(7800)},
    };
    for (const TRange &R : Ranges)
        for (const bool Descending : {false, true})
            for (const std::string Controller : {"", "b"})
                for (const int Limit : {5, 1000}) {
                    std::vector<int64_t> Expected, Got;
                    for (const TEvent &E : All)
                        if ((R.From.empty() || E.ReceivedAt >= R.From) &&
                            (R.To.empty() || E.ReceivedAt < R.To) &&
                            (Controller.empty() || E.Controller == Controller))
                            Expected.push_back(E.Id);
                    if (Descending) std::reverse(Expected.begin(), Expected.end());
                    Expected.resize(std::min<size_t>(Expected.size(), Limit));
                    for (const TEvent &E : Store->Events({.Controller = Controller,
                                           .Limit = Limit,
                                           .From = R.From,
                                           .To = R.To,
                                           .Descending = Descending}))
                        Got.push_back(E.Id);
                    EXPECT_EQ(Got, Expected)
                        << R.From << " .. " << R.To << (Descending ? " desc" : " asc")
                        << " controller '" << Controller << "' limit " << Limit;
                }
}

// The counts that /controllers shows: exact after every commit, a record
// delivered again counted once, the same after reopening, and filled from
// the events of a store made before the counters existed (events that were
// written by the older gateway and some written straight into its table).
TEST_P(StoreHistory, EventCountersStayExactAcrossCommitsRepeatsReopeningAndMigration) {
    std::map<std::string, int64_t> Expected;
    auto Check = [&](TStore &Store, const char *When) {
        int64_t Total = 0;
        for (const auto &[Controller, Count] : Expected) {
            EXPECT_EQ(Store.EventCount(Controller), Count) << Controller << " " << When;
            Total += Count;
        }
        EXPECT_EQ(Store.EventCount(""), Total) << When;
        EXPECT_EQ(Store.EventCount("nowhere"), 0) << When;
    };
    {
        auto Old = Open(/*TargetVersion=*/3);
        for (int I = 0; I < 30; ++I) Old->CommitEvent(MakeEvent(I % 3 ? "front" : "back", I));
        Expected = {{"front", 20}, {"back", 10}};
        Check(*Old, "before the migration");
    }
    Sql(std::string("INSERT INTO events (controller, tag, raw, received_at, gateway, card, door, "
                    "event, granted, "
                    "reason, event_time) VALUES ('side', 1, ") +
        (Pg() ? "decode('0000000000000000000000000001', 'hex')"
              : "x'0000000000000000000000000001'") +
        ", '2026-12-24T09:00:00.000Z', 'old', NULL, 1, 'door-opened', NULL, '', "
        "'2026-01-01T00:00:00')");
    Expected["side"] = 1;
    for (int Reopen = 0; Reopen < 2; ++Reopen) {
        auto Store = Open();
        Check(*Store, Reopen ? "reopened" : "migrated");
        // New records, repeats of old and new ones, some in one batch.
        std::vector<std::thread> Threads;
        for (int T = 0; T < 4; ++T)
            Threads.emplace_back([&, T] {
                for (int I = 0; I < 10; ++I) {
                    const int Index = 100 * (Reopen + 1) + 10 * T + I;
                    Store->CommitEvent(MakeEvent(T % 2 ? "front" : "new", Index));
                    Store->CommitEvent(MakeEvent(T % 2 ? "front" : "new", Index));  // again
                    Store->CommitEvent(MakeEvent(I % 3 ? "front" : "back", I));     // stored before
                }
            });
        for (auto &T : Threads) T.join();
        Expected["front"] += 20;
        Expected["new"] += 20;
        Check(*Store, "after the commits");
        // Another store on the same file or database (another gateway):
        // its commits show here too, within the store's probe interval.
        {
            auto Other = Open(0, "gw-other");
            Other->CommitEvent(MakeEvent("back", 1000 + Reopen));
        }
        Expected["back"] += 1;
        std::this_thread::sleep_for(TEventCounters::ProbeInterval + std::chrono::milliseconds(50));
        Check(*Store, "after another store's commit");
    }
    EXPECT_EQ(Sql("SELECT sum(events) FROM event_counters"), Sql("SELECT count(*) FROM events"));
}

}  // namespace
}  // namespace virede::gateway::test
