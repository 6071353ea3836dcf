// The webhook outbox in the store, on both engines: a new webhook starts
// where it is told and never moves back by a second start; deliveries,
// failed attempts and deliveries given up are kept per webhook and kind.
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

}  // namespace
}  // namespace virede::gateway::test
