// Retention, the audit's details and a person's erasure in the store,
// against both engines.
#include "test_store_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace virede::gateway::test {
namespace {

TEST_P(StoreTest, RetentionRemovesExactlyTheOlderEventsThatEveryOutboxDelivered) {
    auto Store = Open();
    // Ten old events (2020) and five recent ones, in id order.
    std::vector<int64_t> Ids;
    for (int I = 0; I < 15; ++I)
        Ids.push_back(Store
                          ->CommitEvent(MakeEvent(
                              "front", I, I,
                              I < 10 ? "2020-01-01T00:00:00.000Z" : "2030-01-01T00:00:00.000Z"))
                          .Id);
    // The MQTT outbox delivered up to the seventh event, a webhook up to
    // the fourth; another webhook's cursor (not configured) is not asked.
    Store->SetCursor("mqtt", Ids[6]);
    Store->StartWebhook("http://127.0.0.1:9/a", "events", Ids[3]);
    Store->StartWebhook("http://127.0.0.1:9/b", "events", 0);
    EXPECT_EQ(Store->DeliveredEvents(true, {"http://127.0.0.1:9/a"}), Ids[3]);
    EXPECT_EQ(Store->DeliveredEvents(true, {}), Ids[6]);
    EXPECT_EQ(Store->DeliveredEvents(false, {}), INT64_MAX);
    EXPECT_EQ(Store->DeliveredEvents(true, {"http://127.0.0.1:9/never"}), 0)
        << "an outbox without a cursor yet keeps everything";

    TRetentionTable Events{"events", "received_at", 365,
                           Store->DeliveredEvents(true, {"http://127.0.0.1:9/a"})};
    // Two at a time, each batch its own transaction: 2 + 2, then nothing.
    EXPECT_EQ(Store->PruneRows(Events, "2025-01-01", 2), 2);
    EXPECT_EQ(Store->PruneRows(Events, "2025-01-01", 2), 2);
    EXPECT_EQ(Store->PruneRows(Events, "2025-01-01", 2), 0);
    EXPECT_EQ(Sql("SELECT min(id) FROM events"), std::to_string(Ids[4]));
    // The outboxes move on: the rest of the old ones go, none of the new.
    Events.KeepAbove = Ids[14];
    EXPECT_EQ(Store->PruneRows(Events, "2025-01-01", 100), 6);
    EXPECT_EQ(Sql("SELECT count(*) FROM events"), "5");
    EXPECT_EQ(Sql("SELECT min(id) FROM events"), std::to_string(Ids[10]));
    Events.Days = 0;  // kept for ever
    EXPECT_EQ(Store->PruneRows(Events, "2999-01-01", 100), 0);
    // What stays is read as before.
    TEventFilter F;
    F.Limit = 100;
    EXPECT_EQ(Store->Events(F).size(), 5u);
}

TEST_P(StoreTest, AuditDetailsAreChainedAndTheChainVerifiesAfterRetention) {
    auto Store = Open();
    for (const char *At : {"2020-01-01T00:00:00.000Z", "2020-01-02T00:00:00.000Z"})
        Sql(std::string("INSERT INTO audit (at, token, method, route, arguments, outcome, status) "
                        "VALUES ('") +
            At + "', 'ops', 'PUT', '/api/v1/x', '{}', 'accepted', 200)");
    Store.reset();
    Store = Open();  // chains the two rows written by hand
    for (int I = 0; I < 3; ++I)
        Store->Audit({.Token = I == 1 ? "ann" : "desk",
                      .Method = "POST",
                      .Route = "/api/v1/people/" + std::to_string(7 + I) + "/erase",
                      .Arguments = "{}",
                      .Outcome = "accepted",
                      .Status = 200,
                      .Role = "admin",
                      .Client = "127.0.0.1",
                      .Subject = "person:" + std::to_string(7 + I)});
    TAuditVerdict V = Store->VerifyAudit();
    ASSERT_TRUE(V.Ok) << V.Why;
    EXPECT_EQ(V.Entries, 5);

    // The filters.
    TAuditFilter F;
    F.Actor = "ann";
    ASSERT_EQ(Store->AuditEntries(F).size(), 1u);
    EXPECT_EQ(Store->AuditEntries(F)[0].Subject, "person:8");
    EXPECT_EQ(Store->AuditEntries(F)[0].Client, "127.0.0.1");
    F = {};
    F.Action = "ERASE";
    EXPECT_EQ(Store->AuditEntries(F).size(), 3u);
    F.Action = "%";  // literal, not a pattern
    EXPECT_EQ(Store->AuditEntries(F).size(), 0u);
    F = {};
    F.Until = "2021-01-01";
    EXPECT_EQ(Store->AuditEntries(F).size(), 2u);
    F = {};
    F.From = "2021-01-01";
    F.Descending = true;
    F.Limit = 2;
    const auto Page = Store->AuditEntries(F);
    ASSERT_EQ(Page.size(), 2u);
    EXPECT_GT(Page[0].Id, Page[1].Id);
    F = {};
    F.Subject = "person:9";
    EXPECT_EQ(Store->AuditEntries(F).size(), 1u);

    // Retention takes the two old entries; the rest still verifies.
    EXPECT_EQ(Store->PruneAudit("2025-01-01", 1000), 2);
    V = Store->VerifyAudit();
    EXPECT_TRUE(V.Ok) << V.Why;
    EXPECT_EQ(V.Entries, 3);
    // A detail changed after the fact is found, blanked ones too.
    const std::string Second = Sql("SELECT min(id) + 1 FROM audit");
    for (const char *Edit : {"client = '10.0.0.9'", "role = ''", "subject = 'person:1'"}) {
        SCOPED_TRACE(Edit);
        const std::string Was =
            Sql("SELECT client || '|' || role || '|' || subject FROM audit "
                "WHERE id = " +
                Second);
        Sql(std::string("UPDATE audit SET ") + Edit + " WHERE id = " + Second);
        V = Store->VerifyAudit();
        EXPECT_FALSE(V.Ok);
        EXPECT_EQ(std::to_string(V.BrokenId), Second);
        Sql("UPDATE audit SET client = '127.0.0.1', role = 'admin', subject = 'person:8' WHERE id "
            "= " +
            Second);
        ASSERT_TRUE(Store->VerifyAudit().Ok) << Was;
    }
}

// The tables whose times are text on both engines: an alarm goes once
// cleared and old, never while open; a webhook's change log row goes once
// old and delivered to every webhook of its kind.
TEST_P(StoreTest, RetentionOfAlarmsAndChangeLogsKeepsWhatIsOpenOrUndelivered) {
    auto Store = Open();
    for (const char *State : {"cleared", "active", "cleared"})
        Sql(std::string("INSERT INTO alarms (reason, controller, door, detail, events, state, "
                        "raised_at) VALUES ('offline', 'front', 0, '', '[]', '") +
            State + "', '2020-01-01T00:00:00.000Z')");
    Sql("INSERT INTO alarms (reason, controller, door, detail, events, state, raised_at) VALUES "
        "('offline', 'back', 0, '', '[]', 'cleared', '2030-01-01T00:00:00.000Z')");
    const TRetentionTable Alarms{"alarms", "raised_at", 365, INT64_MAX, "state = 'cleared'", true};
    EXPECT_EQ(Store->PruneRows(Alarms, "2025-01-01T00:00:00.000Z", 100), 2);
    EXPECT_EQ(Sql("SELECT count(*) FROM alarms"), "2");
    EXPECT_EQ(Sql("SELECT count(*) FROM alarms WHERE state = 'active'"), "1");

    for (const char *At : {"2020-01-01T00:00:00.000Z", "2020-01-02T00:00:00.000Z",
                           "2020-01-03T00:00:00.000Z", "2030-01-01T00:00:00.000Z"})
        Sql(std::string("INSERT INTO lockdown_changes (action, controllers, reason, changed_by, "
                        "changed_at) VALUES ('engage', '[]', '', 'desk', '") +
            At + "')");
    Store->StartWebhook("http://127.0.0.1:9/a", "lockdown", 2);
    const int64_t Floor = Store->DeliveredChanges("lockdown", {"http://127.0.0.1:9/a"});
    EXPECT_EQ(Floor, 2);
    EXPECT_EQ(Store->DeliveredChanges("lockdown", {}), INT64_MAX);
    const TRetentionTable Changes{"lockdown_changes", "changed_at", 365, Floor, "", true};
    EXPECT_EQ(Store->PruneRows(Changes, "2025-01-01T00:00:00.000Z", 100), 2);
    EXPECT_EQ(Sql("SELECT min(id) FROM lockdown_changes"), "3") << "not yet delivered";
}

TEST_P(StoreTest, AnErasureReplacesTheCardsInPastEventsWithMarks) {
    auto Store = Open();
    // Cards 1000..1004; 1001 and 1003 are the erased person's.
    for (int Round = 0; Round < 3; ++Round)
        for (int I = 0; I < 5; ++I) Store->CommitEvent(MakeEvent("front", I, Round * 5 + I));
    const std::string GrantedBefore =
        Sql("SELECT count(*) FROM events WHERE granted = " + std::string(Pg() ? "true" : "1"));
    const TErasure E = Store->EraseCardsFromEvents({1003, 1001, 1003}, 2);
    EXPECT_GT(E.Number, 0);
    EXPECT_EQ(E.Events, 6);
    ASSERT_EQ(E.Marks.size(), 2u);
    const std::string M1 = "erased-" + std::to_string(E.Number) + "-1";
    EXPECT_EQ(E.Marks.at(1001), M1);
    EXPECT_EQ(Sql("SELECT count(*) FROM events WHERE card IN (1001, 1003)"), "0");
    EXPECT_EQ(Sql("SELECT count(*) FROM events WHERE card_mark = '" + M1 + "'"), "3");
    EXPECT_EQ(Sql("SELECT count(DISTINCT card_mark) FROM events"), "2");
    EXPECT_EQ(Sql("SELECT count(*) FROM events"), "15") << "the events stay, for the statistics";
    EXPECT_EQ(
        Sql("SELECT count(*) FROM events WHERE granted = " + std::string(Pg() ? "true" : "1")),
        GrantedBefore);
    // The raw record no longer holds the card; the others are untouched.
    TEventFilter F;
    F.Limit = 100;
    for (const TEvent &Ev : Store->Events(F)) {
        const bool Erased = !Ev.Decoded.Card;
        const uint32_t RawCard = (uint32_t{Ev.Raw[0]} << 24) | (uint32_t{Ev.Raw[1]} << 16) |
                                 (uint32_t{Ev.Raw[2]} << 8) | Ev.Raw[3];
        EXPECT_EQ(RawCard, Erased ? 0u : *Ev.Decoded.Card);
    }
    // Going on with the same erasure keeps its marks.
    Store->CommitEvent(MakeEvent("front", 1, 99));
    const TErasure Again = Store->EraseCardsFromEvents({1001, 1003}, 2, E.Number);
    EXPECT_EQ(Again.Events, 1);
    EXPECT_EQ(Sql("SELECT count(*) FROM events WHERE card_mark = '" + M1 + "'"), "4");
}

}  // namespace
}  // namespace virede::gateway::test
