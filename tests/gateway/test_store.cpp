// The store's behaviour that both engines share, run against a real SQLite
// file and a real PostgreSQL database.
#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "gateway/common/Password.h"
#include "test_store_fixture.h"

// Filters are written as designated initialisers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace virede::gateway::test {
namespace {

// Runs every StoreTest case once per engine, so both have to give the same ids, repeats, filters,
// leases and cursors. A case gets its store from Open(); several calls within one case reach the
// same data, which is how two gateways and a restart are played. Events go in through CommitEvent
// and come back through Events, while Sql looks at the tables without the store. The threaded
// cases collect results in slots owned by one thread each and compare them after joining.
INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values("sqlite", "postgresql"), EngineName);

TEST_P(StoreTest, CommitsEventsOnceWithIncreasingIdsAndRecognisesRepeats) {
    auto Store = Open();
    const TNewEvent A = MakeEvent("front", 1), B = MakeEvent("front", 2), C = MakeEvent("back", 1);
    const TCommitResult Ra = Store->CommitEvent(A), Rb = Store->CommitEvent(B),
                        Rc = Store->CommitEvent(C);
    EXPECT_FALSE(Ra.Repeat || Rb.Repeat || Rc.Repeat);
    EXPECT_LT(Ra.Id, Rb.Id);
    EXPECT_LT(Rb.Id, Rc.Id);

    // Same controller, tag and bytes: the earlier id, nothing new stored.
    const TCommitResult Again = Store->CommitEvent(A);
    EXPECT_TRUE(Again.Repeat);
    EXPECT_EQ(Again.Id, Ra.Id);
    // The same tag with other bytes, and the same bytes on another
    // controller, are new records.
    TNewEvent SameTag = MakeEvent("front", 3, /*Tag=*/1);
    EXPECT_FALSE(Store->CommitEvent(SameTag).Repeat);
    TNewEvent OtherController = A;
    OtherController.Controller = "side";
    EXPECT_FALSE(Store->CommitEvent(OtherController).Repeat);

    EXPECT_EQ(Store->EventCount(""), 5);
    EXPECT_EQ(Store->EventCount("front"), 3);
    EXPECT_EQ(Store->EventCount("nowhere"), 0);
    EXPECT_EQ(Store->LastEventId(), Store->Events({.Descending = true})[0].Id);
    EXPECT_EQ(Store->Notifier().WaitAfter(0, std::chrono::milliseconds(0)), Store->LastEventId());

    // Every field comes back as committed, a door event without card and
    // granted among them.
    TNewEvent Door = MakeEvent("front", 9, 77, "2026-12-24T11:22:33.444Z");
    Door.Decoded.Card.reset();
    Door.Decoded.Granted.reset();
    Door.Decoded.Event = "door-opened";
    Door.Decoded.Reason = "";
    const int64_t DoorId = Store->CommitEvent(Door).Id;
    const auto Stored = Store->Events({.After = DoorId - 1, .Limit = 10});
    ASSERT_EQ(Stored.size(), 1u);
    const TEvent &E = Stored[0];
    EXPECT_EQ(E.Id, DoorId);
    EXPECT_EQ(E.Controller, "front");
    EXPECT_EQ(E.Tag, 77);
    EXPECT_EQ(E.Raw, Door.Raw);
    EXPECT_EQ(E.ReceivedAt, "2026-12-24T11:22:33.444Z");
    EXPECT_EQ(E.Gateway, "gw-test");
    EXPECT_FALSE(E.Decoded.Card.has_value());
    EXPECT_FALSE(E.Decoded.Granted.has_value());
    EXPECT_EQ(E.Decoded.Door, Door.Decoded.Door);
    EXPECT_EQ(E.Decoded.Event, "door-opened");
    EXPECT_EQ(E.Decoded.Reason, "");
    EXPECT_EQ(E.Decoded.Time, Door.Decoded.Time);
    const TEvent First = Store->Events({.Limit = 1})[0];
    EXPECT_EQ(First.Decoded.Card, A.Decoded.Card);
    EXPECT_EQ(First.Decoded.Granted, A.Decoded.Granted);
    EXPECT_EQ(First.Decoded.Reason, A.Decoded.Reason);
    EXPECT_EQ(Store->Describe().rfind(Pg() ? "postgresql://" : "sqlite:", 0), 0u)
        << Store->Describe();
    EXPECT_TRUE(Store->Healthy());
}

// Two stores on one file or database (two gateways) commit from many
// threads at once, with repeats among the records, while a reader follows
// with a cursor "id > last seen".  Every record is stored once with one id,
// each thread sees its ids increase, and the reader misses none: a record
// is never committed after a larger id became visible.
TEST_P(StoreTest, ConcurrentCommitsFromTwoStoresKeepIdsUniqueOrderedAndGapFree) {
    auto First = Open(0, "gw-a");
    auto Second = Open(0, "gw-b");
    constexpr int Threads = 24, PerThread = 40;
    std::atomic<bool> Done{false};
    std::vector<std::map<int, int64_t>> Ids(Threads);
    std::vector<std::string> Failures(Threads);
    std::vector<int64_t> Seen;
    std::string ReaderFailure;
    std::thread Reader([&] {
        int64_t Cursor = 0;
        try {
            for (;;) {
                const bool Last = Done.load();
                const auto Page = First->Events({.After = Cursor, .Limit = 1000});
                for (const TEvent &E : Page) Seen.push_back(E.Id);
                if (!Page.empty())
                    Cursor = Page.back().Id;
                else if (Last)
                    break;
            }
        } catch (const std::exception &E) {
            ReaderFailure = E.what();
        }
    });
    std::vector<std::thread> Writers;
    for (int T = 0; T < Threads; ++T)
        Writers.emplace_back([&, T] {
            TStore &Store = T % 2 ? *Second : *First;
            const std::string Controller = "c" + std::to_string(T % 6);
            try {
                int64_t Previous = 0;
                for (int I = 0; I < PerThread; ++I) {
                    const int Index = T * PerThread + I;
                    const TCommitResult R = Store.CommitEvent(MakeEvent(Controller, Index));
                    if (R.Repeat || R.Id <= Previous)
                        Failures[T] +=
                            " id " + std::to_string(R.Id) + " after " + std::to_string(Previous);
                    Previous = R.Id;
                    Ids[T][Index] = R.Id;
                    if (I % 5 == 4) {  // a record delivered again
                        const TCommitResult Again =
                            Store.CommitEvent(MakeEvent(Controller, Index - 2));
                        if (!Again.Repeat || Again.Id != Ids[T][Index - 2])
                            Failures[T] += " repeat of " + std::to_string(Index - 2);
                    }
                }
            } catch (const std::exception &E) {
                Failures[T] += E.what();
            }
        });
    for (auto &W : Writers) W.join();
    Done = true;
    Reader.join();
    for (int T = 0; T < Threads; ++T) EXPECT_EQ(Failures[T], "") << "thread " << T;
    EXPECT_EQ(ReaderFailure, "");

    std::set<int64_t> All;
    for (const auto &Map : Ids)
        for (const auto &[Index, Id] : Map) All.insert(Id);
    EXPECT_EQ(All.size(), size_t{Threads * PerThread});
    EXPECT_EQ(First->EventCount(""), Threads * PerThread);
    EXPECT_EQ(Second->EventCount(""), Threads * PerThread);
    // The reader saw every id once, in increasing order.
    EXPECT_TRUE(std::is_sorted(Seen.begin(), Seen.end()));
    EXPECT_EQ(std::set<int64_t>(Seen.begin(), Seen.end()), All);
    EXPECT_EQ(Seen.size(), All.size());
    EXPECT_GE(First->Commits() + Second->Commits(), 1u);
    RecordProperty("transactions", std::to_string(First->Commits() + Second->Commits()));
}

// As many callers as a gateway has links, each with a couple of records:
// large batches, every record stored once with its own id.
TEST_P(StoreTest, HundredsOfCallersAtOnceEachGetTheirOwnIds) {
    auto Store = Open();
    constexpr int Callers = 500, Each = 2;
    std::vector<std::array<int64_t, Each>> Ids(Callers);
    std::vector<std::thread> Threads;
    for (int T = 0; T < Callers; ++T)
        Threads.emplace_back([&, T] {
            for (int I = 0; I < Each; ++I)
                Ids[T][I] = Store->CommitEvent(MakeEvent("link" + std::to_string(T), I)).Id;
        });
    for (auto &T : Threads) T.join();
    std::set<int64_t> All;
    for (const auto &Pair : Ids) {
        EXPECT_LT(Pair[0], Pair[1]);
        All.insert(Pair.begin(), Pair.end());
    }
    EXPECT_EQ(All.size(), size_t{Callers * Each});
    EXPECT_EQ(Store->EventCount(""), Callers * Each);
    EXPECT_EQ(Store->LastEventId(), *All.rbegin());
    RecordProperty("transactions", std::to_string(Store->Commits()));
}

// The same record from many callers at once (grouped into one transaction
// or not): one of them stores it, every other one is told it is a repeat
// of the same id.
TEST_P(StoreTest, TheSameRecordCommittedAtOnceIsStoredOnce) {
    auto First = Open(0, "gw-a");
    auto Second = Open(0, "gw-b");
    constexpr int Rounds = 20;
    for (int Round = 0; Round < Rounds; ++Round) {
        constexpr int Threads = 12;
        std::vector<TCommitResult> Results(Threads);
        std::vector<std::thread> Callers;
        for (int T = 0; T < Threads; ++T)
            Callers.emplace_back([&, T] {
                // Another record first, so that the callers queue up and
                // copies of the record meet in one transaction.
                TStore &Store = T % 3 ? *First : *Second;
                Store.CommitEvent(MakeEvent("warm-up", Round * 100 + T));
                Results[T] = Store.CommitEvent(MakeEvent("front", Round));
            });
        for (auto &C : Callers) C.join();
        int New = 0;
        for (const TCommitResult &R : Results) {
            New += R.Repeat ? 0 : 1;
            EXPECT_EQ(R.Id, Results[0].Id) << "round " << Round;
        }
        EXPECT_EQ(New, 1) << "round " << Round;
    }
    EXPECT_EQ(First->EventCount("front"), Rounds);
}

TEST_P(StoreTest, EventFiltersLimitsAndHourlyCounts) {
    auto Store = Open();
    // 1005 events: controllers a and b alternate, hours 10 and 11; grouped
    // commits from a few threads keep this quick.
    constexpr int Count = 1005;
    std::vector<std::thread> Writers;
    for (int T = 0; T < 5; ++T)
        Writers.emplace_back([&, T] {
            for (int I = T; I < Count; I += 5) {
                const std::string At =
                    std::string("2026-12-24T1") + (I < 600 ? "0" : "1") + ":30:00.000Z";
                Store->CommitEvent(MakeEvent(I % 2 ? "b" : "a", I, -1, At));
            }
        });
    for (auto &W : Writers) W.join();
    // On the hour exactly: inside "from 11:00", outside "to 11:00".
    Store->CommitEvent(MakeEvent("a", 5000, -1, "2026-12-24T11:00:00.000Z"));
    const auto All = Store->Events({.Limit = 1000});
    ASSERT_EQ(All.size(), 1000u);
    const int64_t Low = All[100].Id, High = All[200].Id;

    struct TCase {
        const char *Name;
        TEventFilter Filter;
        std::function<bool(const TEvent &)> Match;
    };
    const std::vector<TCase> Cases = {
        {"controller",
         {.Controller = "b", .Limit = 1000},
         [](const TEvent &E) { return E.Controller == "b"; }},
        {"after and before",
         {.After = Low, .Before = High, .Limit = 1000},
         [&](const TEvent &E) { return E.Id > Low && E.Id < High; }},
        {"door", {.Limit = 1000, .Door = 3}, [](const TEvent &E) { return E.Decoded.Door == 3; }},
        {"card",
         {.Limit = 1000, .Card = 1000u + 77},
         [](const TEvent &E) { return E.Decoded.Card == 1077u; }},
        {"denied",
         {.Limit = 1000, .Granted = false},
         [](const TEvent &E) { return E.Decoded.Granted == false; }},
        {"granted at a door of a",
         {.Controller = "a", .Limit = 1000, .Door = 1, .Granted = true},
         [](const TEvent &E) {
             return E.Controller == "a" && E.Decoded.Door == 1 && E.Decoded.Granted == true;
         }},
        {"from",
         {.Limit = 1000, .From = "2026-12-24T11:00:00Z"},
         [](const TEvent &E) { return E.ReceivedAt >= "2026-12-24T11"; }},
        {"to",
         {.Limit = 1000, .To = "2026-12-24T11:00:00Z"},
         [](const TEvent &E) { return E.ReceivedAt < "2026-12-24T11"; }},
    };
    // The expected sets come from one full scan, in pages of 1000.
    std::vector<TEvent> Everything;
    for (int64_t After = 0;;) {
        const auto Page = Store->Events({.After = After, .Limit = 1000});
        if (Page.empty()) break;
        Everything.insert(Everything.end(), Page.begin(), Page.end());
        After = Page.back().Id;
    }
    ASSERT_EQ(Everything.size(), size_t{Count + 1});
    for (const TCase &C : Cases) {
        std::vector<int64_t> Expected, Got, GotDescending;
        for (const TEvent &E : Everything)
            if (C.Match(E)) Expected.push_back(E.Id);
        for (const TEvent &E : Store->Events(C.Filter)) Got.push_back(E.Id);
        TEventFilter Descending = C.Filter;
        Descending.Descending = true;
        Descending.Limit = 7;
        for (const TEvent &E : Store->Events(Descending)) GotDescending.push_back(E.Id);
        ASSERT_FALSE(Expected.empty()) << C.Name;
        const std::vector<int64_t> First1000(
            Expected.begin(), Expected.begin() + std::min<size_t>(1000, Expected.size()));
        EXPECT_EQ(Got, First1000) << C.Name;
        const std::vector<int64_t> Newest(Expected.rbegin(),
                                          Expected.rbegin() + std::min<size_t>(7, Expected.size()));
        EXPECT_EQ(GotDescending, Newest) << C.Name;
    }
    // Limits are clamped to 1..1000.
    EXPECT_EQ(Store->Events({.Limit = 0}).size(), 1u);
    EXPECT_EQ(Store->Events({.Limit = -5}).size(), 1u);
    EXPECT_EQ(Store->Events({.Limit = 100000}).size(), 1000u);
    EXPECT_TRUE(Store->Events({.After = Everything.back().Id}).empty());

    std::map<std::string, int64_t> Hours;
    for (const THourCount &H : Store->EventsPerHour("2026-12-24T00:00:00Z"))
        Hours[H.Controller + "@" + H.Hour] = H.Count;
    const std::map<std::string, int64_t> ExpectedHours = {{"a@2026-12-24T10:00:00Z", 300},
                                                          {"b@2026-12-24T10:00:00Z", 300},
                                                          {"a@2026-12-24T11:00:00Z", 204},
                                                          {"b@2026-12-24T11:00:00Z", 202}};
    EXPECT_EQ(Hours, ExpectedHours);
    EXPECT_EQ(Store->EventsPerHour("2026-12-24T11:00:00Z").size(), 2u);
    EXPECT_EQ(Store->EventsPerHour("2026-12-24T11:00Z")[0].Count, 204);
    EXPECT_TRUE(Store->EventsPerHour("2026-12-25T00:00:00Z").empty());
}

TEST(StoreTime, BoundsBecomeTheStoredFormSoThatTextOrderIsTimeOrder) {
    const std::vector<std::pair<std::string, std::string>> Cases = {
        {"2026-12-24", "2026-12-24T00:00:00.000Z"},
        {"2026-12-24T11:00Z", "2026-12-24T11:00:00.000Z"},
        {"2026-12-24T11:00:05Z", "2026-12-24T11:00:05.000Z"},
        {"2026-12-24T11:00:05", "2026-12-24T11:00:05.000Z"},
        {"2026-12-24T11:00:05.5Z", "2026-12-24T11:00:05.500Z"},
        {"2026-12-24T11:00:05.123456Z", "2026-12-24T11:00:05.123Z"},
        {"2026-12-24T11:00:05.123Z", "2026-12-24T11:00:05.123Z"},
        {"2026-12-24T11:00:05+01:00", "2026-12-24T11:00:05+01:00"},  // not converted
        {"yesterday", "yesterday"},
    };
    for (const auto &[Given, Stored] : Cases) EXPECT_EQ(StoredTime(Given), Stored) << Given;
}

TEST_P(StoreTest, MigratesFromAnOlderVersionAndReopensWithoutChange) {
    int64_t Id = 0;
    {
        auto Old = Open(/*TargetVersion=*/1);
        EXPECT_EQ(Old->SchemaVersion(), 1);
        Id = Old->CommitEvent(MakeEvent("front", 1)).Id;
    }
    {
        // The sessions of version 17: one signed in before the later
        // migrations.
        auto Middle = Open(/*TargetVersion=*/17);
        EXPECT_EQ(Middle->SchemaVersion(), 17);
        Middle->AddOperator({.Name = "ann", .Role = "desk"}, HashPassword("correct horse battery"));
        Middle->AddSession({.IdHash = "h1",
                            .Operator = "ann",
                            .Csrf = "c1",
                            .Client = "127.0.0.1",
                            .CreatedS = 1000,
                            .SeenS = 1000});
    }
    // An alarm an operator cleared while its condition lasted, before
    // version 21: still held back after it.
    Sql("INSERT INTO alarms (reason, controller, door, detail, events, state, raised_at,"
        " cleared_at, cleared_by) VALUES ('forced', 'front', 2, 'd', '[]', 'cleared',"
        " '2026-01-01T00:00:00.000Z', '2026-01-01T00:01:00.000Z', 'ann')");
    for (int Reopen = 0; Reopen < 2; ++Reopen) {
        auto Store = Open();
        EXPECT_EQ(Store->SchemaVersion(), LatestSchemaVersion());
        EXPECT_EQ(Sql("SELECT count(*) FROM schema_version"), "1");
        EXPECT_EQ(Store->EventCount(""), 1 + 2 * Reopen);
        EXPECT_EQ(Store->CommitEvent(MakeEvent("front", 1)).Id, Id);  // still recognised
        EXPECT_GT(Store->CommitEvent(MakeEvent("front", 2 + Reopen)).Id, Id);
        EXPECT_EQ(Store->TryLease("front", "gw-test", 5), "gw-test");  // tables of version 2
        Store->SetCursor("mqtt", 10 + Reopen);
        EXPECT_EQ(Store->Cursor("mqtt"), 10 + Reopen);
        // The alarms of version 15: an open one is kept, and found again.
        TAlarmRow Alarm;
        Alarm.Reason = "offline";
        Alarm.Controller = "front";
        EXPECT_EQ(Store->RaiseAlarm(Alarm).second, Reopen == 0);
        EXPECT_EQ(Store->OpenAlarms().size(), 1u);
        EXPECT_EQ(Store->SuppressedAlarms().size(), 1u);
        // The session is kept, with its operator as they are now.
        const auto Session = Store->Session("h1");
        ASSERT_TRUE(Session);
        EXPECT_EQ(Session->Operator, "ann");
        EXPECT_EQ(Session->Csrf, "c1");
        EXPECT_EQ(Session->Role, "desk");
        // events.commanded_by (version 19): none for the event stored
        // before it, and a door command's sender kept from then on.
        TNewEvent Commanded = MakeEvent("front", 10 + Reopen);
        Commanded.By = "ann";
        const int64_t CommandedId = Store->CommitEvent(Commanded).Id;
        std::map<int64_t, std::string> By;
        for (const TEvent &E : Store->Events({.Limit = 1000})) By[E.Id] = E.By;
        EXPECT_EQ(By.at(Id), "");
        EXPECT_EQ(By.at(CommandedId), "ann");
        EXPECT_EQ(By.size(), static_cast<size_t>(3 + 2 * Reopen));
    }
    // A store written by a newer gateway is refused, not altered.
    Sql("UPDATE schema_version SET version = 99");
    try {
        Open();
        ADD_FAILURE() << "a newer schema was accepted";
    } catch (const TStoreError &E) {
        EXPECT_NE(std::string(E.what()).find("newer"), std::string::npos) << E.what();
    }
    EXPECT_EQ(Sql("SELECT version FROM schema_version"), "99");
}

TEST_P(StoreTest, LeasesAreTakenRenewedExpiredAndTakenOverByTheStoreClock) {
    auto Store = Open();
    EXPECT_EQ(Store->LeaseHolder("front"), "");
    EXPECT_EQ(Store->TryLease("front", "gw-a", 2), "gw-a");
    EXPECT_EQ(Store->TryLease("front", "gw-b", 2), "gw-a");  // held: not taken
    EXPECT_EQ(Store->TryLease("back", "gw-b", 2), "gw-b");   // per resource
    EXPECT_EQ(Store->LeaseHolder("front"), "gw-a");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(Store->TryLease("front", "gw-a", 2), "gw-a");  // renewed: now +2 s
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // Past the first expiry, within the renewed one.
    EXPECT_EQ(Store->LeaseHolder("front"), "gw-a");
    EXPECT_EQ(Store->TryLease("front", "gw-b", 2), "gw-a");
    EXPECT_EQ(Store->LeaseHolder("back"), "");  // expired unrenewed
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(Store->LeaseHolder("front"), "");
    EXPECT_EQ(Store->TryLease("front", "gw-b", 2), "gw-b");  // taken over
    EXPECT_EQ(Store->TryLease("front", "gw-a", 2), "gw-b");
    Store->ReleaseLease("front", "gw-a");  // not the holder: no effect
    EXPECT_EQ(Store->LeaseHolder("front"), "gw-b");
    Store->ReleaseLease("front", "gw-b");
    EXPECT_EQ(Store->LeaseHolder("front"), "");
    EXPECT_EQ(Store->TryLease("front", "gw-a", 2), "gw-a");
}

TEST_P(StoreTest, CursorsAndAuditSurviveReopening) {
    {
        auto Store = Open();
        EXPECT_EQ(Store->Cursor("mqtt"), 0);
        Store->SetCursor("mqtt", 5);
        Store->SetCursor("mqtt", 42);
        Store->SetCursor("other", 7);
        Store->Audit({.Token = "ops",
                      .Method = "POST",
                      .Route = "/api/v1/controllers/front/doors/1/open",
                      .Arguments = R"({"door":1})",
                      .Outcome = "accepted",
                      .Status = 200});
        Store->Audit({.Token = "ops",
                      .Method = "PUT",
                      .Route = "/api/v1/x",
                      .Arguments = "{}",
                      .Outcome = "refused",
                      .Status = 409});
    }
    auto Store = Open();
    EXPECT_EQ(Store->Cursor("mqtt"), 42);
    EXPECT_EQ(Store->Cursor("other"), 7);
    EXPECT_EQ(Sql("SELECT count(*) FROM audit"), "2");
    EXPECT_EQ(Sql("SELECT route FROM audit WHERE status = 200"),
              "/api/v1/controllers/front/doors/1/open");
    EXPECT_EQ(Sql("SELECT arguments FROM audit WHERE status = 200"), R"({"door":1})");
    EXPECT_EQ(Sql("SELECT outcome FROM audit ORDER BY id DESC LIMIT 1"), "refused");
    EXPECT_EQ(Sql("SELECT count(*) FROM audit WHERE at >= '2020-01-01'"), "2");
}

}  // namespace
}  // namespace virede::gateway::test
