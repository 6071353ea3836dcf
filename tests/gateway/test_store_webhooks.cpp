// The webhook outbox in the store, on both engines: a new webhook starts
// where it is told and never moves back by a second start; deliveries,
// failed attempts and deliveries given up are kept per webhook and kind.
// The change logs that the alarms', lockdown's and sync's webhooks read
// hold every change in commit order, also under concurrent writers.
#include <chrono>
#include <thread>

#include "test_store_fixture.h"

namespace virede::gateway::test {
namespace {

class StoreWebhooks : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Engines, StoreWebhooks, ::testing::Values("sqlite", "postgresql"),
                         EngineName);

TEST_P(StoreWebhooks, CursorsFailuresAndErrorsPerWebhookAndKind) {
    auto Store = Open();
    const std::string Hook = "https://hooks.example.org/a";
    EXPECT_FALSE(Store->WebhookState(Hook, "events"));
    Store->StartWebhook(Hook, "events", 7);
    Store->StartWebhook(Hook, "events", 99);  // the row stays: a restart starts from the cursor
    ASSERT_TRUE(Store->WebhookState(Hook, "events"));
    EXPECT_EQ(Store->WebhookState(Hook, "events")->Cursor, 7);
    EXPECT_EQ(Store->WebhookState(Hook, "events")->DeliveredAt, "");

    Store->UpdateWebhook(Hook, "events", {8, "", true, 0});
    Store->UpdateWebhook(Hook, "events", {8, "the receiver answered HTTP 503", false, 0});
    TWebhookState S = *Store->WebhookState(Hook, "events");
    EXPECT_EQ(S.Cursor, 8);
    EXPECT_EQ(S.Failed, 0);
    EXPECT_EQ(S.LastError, "the receiver answered HTTP 503");
    EXPECT_FALSE(S.LastErrorAt.empty());
    EXPECT_FALSE(S.DeliveredAt.empty());

    // Given up: the cursor moves over it, counted, a failures row; a later
    // delivery keeps the last error and the count.
    Store->UpdateWebhook(Hook, "events", {9, "timed out", false, 9});
    Store->UpdateWebhook(Hook, "events", {10, "", true, 0});
    S = *Store->WebhookState(Hook, "events");
    EXPECT_EQ(S.Cursor, 10);
    EXPECT_EQ(S.Failed, 1);
    EXPECT_EQ(S.LastError, "timed out");
    EXPECT_EQ(Sql("SELECT item_id FROM webhook_failures WHERE webhook = '" + Hook + "'"), "9");

    // Another kind and another webhook are apart; the state survives reopening.
    Store->UpdateWebhook(Hook, "alarms", {3, "", true, 0});
    Store->StartWebhook("https://hooks.example.org/b", "events", 1);
    Store.reset();
    Store = Open();
    EXPECT_EQ(Store->WebhookState(Hook, "events")->Cursor, 10);
    EXPECT_EQ(Store->WebhookState(Hook, "alarms")->Cursor, 3);
    EXPECT_EQ(Store->WebhookState(Hook, "alarms")->Failed, 0);
    EXPECT_EQ(Store->WebhookState("https://hooks.example.org/b", "events")->Cursor, 1);
}

TEST_P(StoreWebhooks, ChangeLogsHoldEveryChangeAsItWas) {
    auto Store = Open();
    TAlarmRow New;
    New.Reason = "forced";
    New.Controller = "front";
    New.Door = 2;
    New.Detail = "forced";
    New.Events = {7};
    const TAlarmRow A = Store->RaiseAlarm(New).first;
    New.Events = {9};
    Store->RaiseAlarm(New);  // an event added to the open alarm
    Store->AcknowledgeAlarm(A.Id, "desk", "on my way");
    Store->EndAlarmCondition("forced", "front", 2);
    EXPECT_THROW(Store->ClearAlarm(A.Id, "desk"), TAccessError);  // no change: no row
    std::vector<std::tuple<int64_t, std::string, size_t, std::string>> Seen;
    for (const auto &[Id, Row] : Store->AlarmChanges(0, 100))
        Seen.emplace_back(Row.Id, Row.State, Row.Events.size(), Row.ClearedBy);
    using T = std::tuple<int64_t, std::string, size_t, std::string>;
    EXPECT_EQ(Seen, (std::vector<T>{{A.Id, "active", 1, ""},
                                    {A.Id, "active", 2, ""},
                                    {A.Id, "acknowledged", 2, ""},
                                    {A.Id, "cleared", 2, "condition"}}));
    const auto Changes = Store->AlarmChanges(0, 100);
    ASSERT_EQ(Changes.size(), 4u);
    EXPECT_EQ(Store->LastAlarmChange(), Changes.back().first);
    EXPECT_EQ(Store->AlarmChanges(Changes[1].first, 2).size(), 2u);
    EXPECT_EQ(Changes[2].second.Note, "on my way");

    Store->SetLockdown({{"front", "drill", "desk", "2026-12-24T11:00:00.000Z"},
                        {"back", "drill", "desk", "2026-12-24T11:00:00.000Z"}});
    Store->ClearLockdown("admin");
    Store->ClearLockdown("admin");  // nothing held: no row
    const auto L = Store->LockdownChanges(0, 100);
    ASSERT_EQ(L.size(), 2u);
    EXPECT_EQ((std::vector<std::string>{L[0].Action, L[0].Reason, L[0].By, L[1].Action, L[1].By}),
              (std::vector<std::string>{"engage", "drill", "desk", "clear", "admin"}));
    EXPECT_EQ(L[0].Controllers, (std::vector<std::string>{"back", "front"}));
    EXPECT_EQ(L[1].Controllers, (std::vector<std::string>{"back", "front"}));
    EXPECT_EQ(Store->LastLockdownChange(), L[1].Id);
    EXPECT_TRUE(Store->Lockdowns().empty());

    EXPECT_TRUE(Store->RecordSyncState("front", "pending", R"({"state":"pending"})"));
    EXPECT_FALSE(Store->RecordSyncState("front", "pending", R"({"state":"pending"})"));
    EXPECT_TRUE(Store->RecordSyncState("back", "pending", "{}"));
    EXPECT_TRUE(Store->RecordSyncState("front", "in-sync", R"({"state":"in-sync"})"));
    // Reopened (a restart): the last state is read from the store.
    Store.reset();
    Store = Open();
    EXPECT_FALSE(Store->RecordSyncState("front", "in-sync", "{}"));
    const auto S = Store->SyncChanges(0, 100);
    ASSERT_EQ(S.size(), 3u);
    EXPECT_EQ((std::vector<std::string>{S[0].Controller, S[0].State, S[2].Controller, S[2].State,
                                        S[2].Data}),
              (std::vector<std::string>{"front", "pending", "front", "in-sync",
                                        R"({"state":"in-sync"})"}));
    EXPECT_FALSE(S[0].At.empty());
}

// Writers on several connections at once while a reader follows the log
// after its cursor, as an outbox does: the reader meets every row, so no
// row commits below an id that was already visible.
TEST_P(StoreWebhooks, ChangeLogReaderAfterItsCursorMissesNoConcurrentWrite) {
    auto Store = Open();
    constexpr int Writers = 4, Each = 30;
    std::atomic<int> Done{0};
    std::vector<std::thread> Threads;
    for (int W = 0; W < Writers; ++W)
        Threads.emplace_back([&, W] {
            for (int K = 0; K < Each; ++K)
                Store->RecordSyncState("c" + std::to_string(W), K % 2 ? "in-sync" : "pending",
                                       "{}");
            ++Done;
        });
    std::vector<int64_t> Read;
    int64_t Cursor = 0;
    // Bounded by time, not by rounds: on a loaded machine the writers may
    // need many reads' worth of time to finish.
    const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < Until) {
        const bool Last = Done.load() == Writers;
        for (const TSyncChange &C : Store->SyncChanges(Cursor, 7)) {
            Read.push_back(C.Id);
            Cursor = C.Id;
        }
        if (Last && Store->SyncChanges(Cursor, 1).empty()) break;
    }
    for (std::thread &T : Threads) T.join();
    std::vector<int64_t> All;
    for (const TSyncChange &C : Store->SyncChanges(0, 1000)) All.push_back(C.Id);
    EXPECT_EQ(All.size(), static_cast<size_t>(Writers * Each));
    EXPECT_EQ(Read, All);
}

}  // namespace
}  // namespace virede::gateway::test
