// The access data's parts of the store on both engines: the card's holder
// stored with each event (and the history's person filters), and the card
// sync's state (what each controller holds, in windows, and its doubt).
#include "test_store_fixture.h"

// Filters are written as designated initialisers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace virede::gateway::test {
namespace {

class StoreAccess : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Engines, StoreAccess, ::testing::Values("sqlite", "postgresql"),
                         EngineName);

using access::TAccessData;
using access::TPerson;

// Two people: "Ada Example" holds 1001 and 1003 (MakeEvent's cards of
// index 1 and 3), "Bob 100%" holds 1002.  Gives their ids.
std::pair<int64_t, int64_t> AddPeople(TStore &Store) {
    const std::vector<int64_t> Ids = Store.ChangeAccess([](TAccessData &Data) {
        TPerson Ada;
        Ada.Name = "Ada Example";
        Ada.Cards = {{1001, {}, {}}, {1003, {}, {}}};
        TPerson Bob;
        Bob.Name = "Bob 100%";
        Bob.Cards = {{1002, {}, {}}};
        Data.People.push_back(Ada);
        Data.People.push_back(Bob);
    });
    return {Ids.at(0), Ids.at(1)};
}

std::vector<std::optional<TPersonRef>> PeopleOf(TStore &Store, TEventFilter Filter) {
    Filter.Limit = 100;
    std::vector<std::optional<TPersonRef>> Out;
    for (const TEvent &E : Store.Events(Filter)) Out.push_back(E.Person);
    return Out;
}

TEST_P(StoreAccess, EventsKeepTheirCardsHolderAsItWasWhenStored) {
    {
        // An event stored before the schema kept the holder has none.
        auto Old = Open(EventPersonVersion - 1);
        Old->CommitEvent(MakeEvent("front", 1, 100));
    }
    auto Store = Open();
    const auto [Ada, Bob] = AddPeople(*Store);
    for (int I = 1; I <= 4; ++I) Store->CommitEvent(MakeEvent("front", I));  // 1004: nobody's
    // Ada renamed and Bob deleted afterwards: their earlier events keep
    // the name they were stored with; a new event of 1001 has the new one.
    Store->ChangeAccess([&](TAccessData &Data) {
        for (TPerson &P : Data.People)
            if (P.Id == Ada) P.Name = "Ada Renamed";
        std::erase_if(Data.People, [&](const TPerson &P) { return P.Id == Bob; });
    });
    Store->CommitEvent(MakeEvent("front", 5, 5));  // card 1005: nobody's
    TNewEvent Again = MakeEvent("front", 1, 6);
    Store->CommitEvent(Again);

    const TPersonRef A{Ada, "Ada Example"}, B{Bob, "Bob 100%"}, R{Ada, "Ada Renamed"};
    using P = std::optional<TPersonRef>;
    EXPECT_EQ(PeopleOf(*Store, {}),
              (std::vector<P>{std::nullopt, A, B, A, std::nullopt, std::nullopt, R}));

    // The history's filters: by id (every name the person had), by a part
    // of the name in any case, % taken as it is; newest first alike.
    struct TCase {
        std::optional<int64_t> Person;
        std::string Name;
        std::vector<P> Expected;
    };
    const std::vector<TCase> Cases = {
        {Ada, "", {A, A, R}},
        {Bob, "", {B}},
        {std::nullopt, "ada", {A, A, R}},
        {std::nullopt, "RENAMED", {R}},
        {std::nullopt, "100%", {B}},
        {std::nullopt, "10_", {}},
        {Ada, "bob", {}},
        {999, "", {}},
    };
    for (const TCase &C : Cases) {
        TEventFilter F;
        F.Person = C.Person;
        F.PersonName = C.Name;
        EXPECT_EQ(PeopleOf(*Store, F), C.Expected) << C.Name << " " << C.Person.value_or(0);
        F.Descending = true;
        std::vector<P> Reversed(C.Expected.rbegin(), C.Expected.rend());
        EXPECT_EQ(PeopleOf(*Store, F), Reversed) << C.Name;
    }
}

// A person's erasure follows the holder stored with each event: their
// events go whatever the card (one taken from them since included) with
// their name, and an event of a card number given out again to someone
// else stays.
// The page of events reads its rows in place (ForEachEventView): the same
// text as the events read whole, for every kind of field, at the schema
// version that first kept the holder (no sender column yet) and at the
// latest.
TEST_P(StoreAccess, EventsReadInPlaceGiveTheTextOfTheEventsReadWhole) {
    const auto Check = [](TStore &Store) {
        const std::vector<TEventFilter> Filters = {
            {}, {.Descending = true}, {.After = 2, .Limit = 3}, {.Controller = "back"}};
        for (const TEventFilter &F : Filters) {
            std::string Whole, InPlace, Reused;
            for (const TEvent &E : Store.Events(F)) Whole += EventJsonText(E) + "\n";
            Store.ForEachEventView(F, [&](const TEventView &E) {
                AppendEventJson(InPlace, E);
                InPlace += '\n';
            });
            Store.ForEachEvent(F, [&](const TEvent &E) { Reused += EventJsonText(E) + "\n"; });
            EXPECT_NE(Whole, "");
            EXPECT_EQ(InPlace, Whole);
            EXPECT_EQ(Reused, Whole);
        }
    };
    {
        auto Old = Open(CommandedByVersion - 1);
        AddPeople(*Old);
        for (int I = 1; I <= 4; ++I) Old->CommitEvent(MakeEvent(I % 2 ? "front" : "back", I));
        Check(*Old);
    }
    auto Store = Open();
    TNewEvent Door = MakeEvent("back", 9, 90, "2026-12-24T11:22:33.444Z");
    Door.Decoded.Card.reset();
    Door.Decoded.Granted.reset();
    Door.Decoded.Event = "door-opened";
    Door.Decoded.Reason = "";
    Door.Live = false;
    Door.By = "desk \"Ann\" \xC3\xA9\x01";
    Store->CommitEvent(Door);
    Store->CommitEvent(MakeEvent("front", 3, 91));  // Ada's card again
    Check(*Store);
}

TEST_P(StoreAccess, AnErasureTakesTheHoldersEventsAndLeavesAnotherHoldersOfTheSameCard) {
    auto Store = Open();
    const auto [Ada, Bob] = AddPeople(*Store);
    Store->CommitEvent(MakeEvent("front", 1, 1));  // 1001, Ada's
    Store->CommitEvent(MakeEvent("front", 3, 2));  // 1003, Ada's
    // 1003 taken from Ada and given to Bob; then a swipe of it (Bob's).
    Store->ChangeAccess([&, Ada = Ada, Bob = Bob](TAccessData &Data) {
        for (TPerson &P : Data.People) {
            if (P.Id == Ada) P.Cards = {{1001, {}, {}}};
            if (P.Id == Bob) P.Cards.push_back({1003, {}, {}});
        }
    });
    Store->CommitEvent(MakeEvent("front", 3, 3));  // 1003, Bob's now
    // Ada's card list is only 1001 now; 1003's first event is still hers.
    const TErasure E = Store->EraseCardsFromEvents({1001}, 1, 0, Ada);
    EXPECT_EQ(E.Events, 2);
    EXPECT_EQ(Sql("SELECT count(*) FROM events WHERE person_name = 'Ada Example'"), "0");
    EXPECT_EQ(Sql("SELECT count(*) FROM events WHERE person_id IS NOT NULL"), "1");
    EXPECT_EQ(Sql("SELECT card FROM events WHERE person_name = 'Bob 100%'"), "1003");
    EXPECT_EQ(Sql("SELECT count(DISTINCT card_mark) FROM events"), "2")
        << "one mark per card, the card taken from her included";
}

TEST_P(StoreAccess, HeldEntriesAreWrittenInWindowsAndDoubted) {
    auto Store = Open();
    // A window of 300 entries (more than one statement's rows), then a
    // position written again: the last word counts.
    std::vector<std::pair<int, THeldEntry>> Window;
    for (int I = 0; I < 300; ++I)
        Window.emplace_back(I, THeldEntry{static_cast<uint32_t>(5000 + I), static_cast<uint16_t>(I),
                                          4000000000u, "260101", "991231", true});
    Store->SetHeldEntries("front", Window);
    Store->SetHeldEntries("front", {{7, THeldEntry{1, 2, 3, "000101", "000101", true}}});
    Store->SetHeldEntries("back", {{0, THeldEntry{9, 0, 0, "000101", "991231", true}}});
    auto Held = Store->HeldEntries("front");
    ASSERT_EQ(Held.size(), 300u);
    EXPECT_EQ(Held[299], Window[299].second);
    EXPECT_EQ(Held[7], (THeldEntry{1, 2, 3, "000101", "000101", true}));

    // A window's range doubted before its writes: only those positions,
    // only that controller.
    Store->DoubtHeldRange("front", 10, 19);
    Held = Store->HeldEntries("front");
    for (const auto &[Position, E] : Held)
        EXPECT_EQ(E.Sure, Position < 10 || Position > 19) << Position;
    EXPECT_TRUE(Store->HeldEntries("back")[0].Sure);
    // A forced re-send doubts them all; a write makes one sure again.
    Store->DoubtHeldEntries("front");
    Store->SetHeldEntries("front", {{3, Window[3].second}});
    Held = Store->HeldEntries("front");
    for (const auto &[Position, E] : Held) EXPECT_EQ(E.Sure, Position == 3) << Position;
}

}  // namespace
}  // namespace virede::gateway::test
