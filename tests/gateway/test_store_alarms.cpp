// The alarms in the store, on both engines: one open alarm per reason,
// controller and door (a condition found again adds its events), the
// steps active -> acknowledged -> cleared with their refusals, a condition
// that ends before the acknowledgement, and all of it kept across a reopen.
#include "test_store_fixture.h"

namespace virede::gateway::test {
namespace {

class StoreAlarms : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Engines, StoreAlarms, ::testing::Values("sqlite", "postgresql"),
                         EngineName);

TAlarmRow New(const std::string &Reason, const std::string &Controller, int Door,
              std::vector<int64_t> Events = {}) {
    TAlarmRow A;
    A.Reason = Reason;
    A.Controller = Controller;
    A.Door = Door;
    A.Detail = Reason + " at " + Controller;
    A.Events = std::move(Events);
    return A;
}

TEST_P(StoreAlarms, OneOpenAlarmPerConditionAndItsStates) {
    auto Store = Open();
    const auto [Forced, New1] = Store->RaiseAlarm(New("forced", "front", 2, {7}));
    EXPECT_TRUE(New1);
    EXPECT_EQ(Forced.State, "active");
    EXPECT_FALSE(Forced.RaisedAt.empty());
    // The same condition again: the same alarm, with the new event added.
    const auto [Again, New2] = Store->RaiseAlarm(New("forced", "front", 2, {9, 7}));
    EXPECT_FALSE(New2);
    EXPECT_EQ(Again.Id, Forced.Id);
    EXPECT_EQ(Again.Events, (std::vector<int64_t>{7, 9}));
    // Another door, controller or reason is another alarm.
    EXPECT_TRUE(Store->RaiseAlarm(New("forced", "front", 3)).second);
    EXPECT_TRUE(Store->RaiseAlarm(New("forced", "back", 2)).second);
    const auto [Offline, New3] = Store->RaiseAlarm(New("offline", "front", 0));
    EXPECT_TRUE(New3);
    EXPECT_EQ(Store->ActiveAlarms(),
              (std::map<std::string, int64_t>{{"forced", 3}, {"offline", 1}}));

    // Acknowledged while the condition holds, cleared when it ends.
    TAlarmRow A = Store->AcknowledgeAlarm(Forced.Id, "desk", "on my way");
    EXPECT_EQ((std::vector<std::string>{A.State, A.AcknowledgedBy, A.Note}),
              (std::vector<std::string>{"acknowledged", "desk", "on my way"}));
    EXPECT_FALSE(A.AcknowledgedAt.empty());
    try {
        Store->AcknowledgeAlarm(Forced.Id, "desk", "");
        ADD_FAILURE() << "a second acknowledgement was taken";
    } catch (const TAccessError &E) {
        EXPECT_EQ(E.Status(), 409);
    }
    std::optional<TAlarmRow> Ended = Store->EndAlarmCondition("forced", "front", 2);
    ASSERT_TRUE(Ended);
    EXPECT_EQ(Ended->State, "cleared");
    EXPECT_EQ(Ended->ClearedBy, "condition");
    EXPECT_FALSE(Store->EndAlarmCondition("forced", "front", 2));  // none open now
    // The condition back: a new alarm.
    EXPECT_NE(Store->RaiseAlarm(New("forced", "front", 2)).first.Id, Forced.Id);

    // Ended before anyone acknowledged it: active until acknowledged, and
    // cleared with the acknowledgement.
    Ended = Store->EndAlarmCondition("offline", "front", 0);
    ASSERT_TRUE(Ended);
    EXPECT_EQ(Ended->State, "active");
    EXPECT_FALSE(Ended->ConditionEndedAt.empty());
    A = Store->AcknowledgeAlarm(Offline.Id, "desk", "cable replaced");
    EXPECT_EQ(A.State, "cleared");
    EXPECT_EQ(A.ClearedBy, "condition");

    // An operator's clear; refused once cleared, and for an unknown id.
    A = Store->ClearAlarm(Again.Id + 1, "desk");
    EXPECT_EQ(A.State, "cleared");
    EXPECT_EQ(A.ClearedBy, "desk");
    for (const auto &[Id, Status] :
         std::vector<std::pair<int64_t, int>>{{Again.Id + 1, 409}, {999999, 404}}) {
        try {
            Store->ClearAlarm(Id, "desk");
            ADD_FAILURE() << "cleared " << Id;
        } catch (const TAccessError &E) {
            EXPECT_EQ(E.Status(), Status) << Id;
        }
    }

    // Kept across a reopen: the list newest first, its filters, the open ones.
    Store.reset();
    Store = Open();
    const std::vector<TAlarmRow> All = Store->Alarms({});
    ASSERT_EQ(All.size(), 5u);
    EXPECT_GT(All.front().Id, All.back().Id);
    TAlarmFilter F;
    F.State = "cleared";
    EXPECT_EQ(Store->Alarms(F).size(), 3u);
    F = {};
    F.Controller = "back";
    EXPECT_EQ(Store->Alarms(F).size(), 1u);
    F = {};
    F.Before = All[1].Id;
    F.Limit = 2;
    EXPECT_EQ(Store->Alarms(F).size(), 2u);
    std::vector<std::string> Open;
    for (const TAlarmRow &R : Store->OpenAlarms())
        Open.push_back(R.Reason + "/" + R.Controller + "/" + std::to_string(R.Door));
    EXPECT_EQ(Open, (std::vector<std::string>{"forced/back/2", "forced/front/2"}));
    const std::optional<TAlarmRow> Kept = Store->Alarm(Forced.Id);
    ASSERT_TRUE(Kept);
    EXPECT_EQ(Kept->Note, "on my way");
    EXPECT_EQ(Kept->Events, (std::vector<int64_t>{7, 9}));
}

// An operator's clear while the condition lasts holds it back, also across
// a reopen (a restart, another gateway of the store), until the condition
// is seen to end; a clear after the end holds nothing.
TEST_P(StoreAlarms, AClearWhileTheConditionLastsHoldsItBackUntilItEnds) {
    auto Store = Open();
    const TAlarmRow Held = Store->RaiseAlarm(New("held-open", "front", 1, {4})).first;
    const TAlarmRow Ended = Store->RaiseAlarm(New("offline", "front", 0)).first;
    ASSERT_TRUE(Store->EndAlarmCondition("offline", "front", 0));
    EXPECT_EQ(Store->ClearAlarm(Held.Id, "desk").State, "cleared");
    EXPECT_EQ(Store->ClearAlarm(Ended.Id, "desk").State, "cleared");
    const auto Keys = [&] {
        std::vector<int64_t> Ids;
        for (const TAlarmRow &R : Store->SuppressedAlarms()) Ids.push_back(R.Id);
        return Ids;
    };
    EXPECT_EQ(Keys(), (std::vector<int64_t>{Held.Id}));

    Store.reset();
    Store = Open();
    EXPECT_EQ(Keys(), (std::vector<int64_t>{Held.Id}));
    // Found again: the cleared alarm given back, nothing written.
    const auto [Again, New1] = Store->RaiseAlarm(New("held-open", "front", 1, {8}));
    EXPECT_FALSE(New1);
    EXPECT_EQ((std::pair<int64_t, std::string>{Again.Id, Again.State}),
              (std::pair<int64_t, std::string>{Held.Id, "cleared"}));
    EXPECT_EQ(Store->Alarm(Held.Id)->Events, (std::vector<int64_t>{4}));
    EXPECT_TRUE(Store->OpenAlarms().empty());
    // The ended offline condition, and another door, raise as before.
    EXPECT_TRUE(Store->RaiseAlarm(New("offline", "front", 0)).second);
    EXPECT_TRUE(Store->RaiseAlarm(New("held-open", "front", 2)).second);

    // Seen to end: no alarm open to give, the suppression gone, the next
    // condition a new alarm; the cleared one stays as the operator left it.
    EXPECT_FALSE(Store->EndAlarmCondition("held-open", "front", 1));
    EXPECT_TRUE(Keys().empty());
    const auto [Next, New2] = Store->RaiseAlarm(New("held-open", "front", 1));
    EXPECT_TRUE(New2);
    EXPECT_GT(Next.Id, Held.Id);
    const TAlarmRow Kept = *Store->Alarm(Held.Id);
    EXPECT_EQ((std::vector<std::string>{Kept.State, Kept.ClearedBy, Kept.ConditionEndedAt}),
              (std::vector<std::string>{"cleared", "desk", ""}));
    // Cleared again while it lasts: the one suppression of the condition.
    Store->ClearAlarm(Next.Id, "desk");
    EXPECT_EQ(Keys(), (std::vector<int64_t>{Next.Id}));
}

}  // namespace
}  // namespace virede::gateway::test
