// What a controller must hold, computed from people, cards and groups.
#include <gtest/gtest.h>

#include "gateway/access/AccessModel.h"

namespace virede::gateway::access {
namespace {

// Builds small sets of groups and people in memory, then checks the entries ComputeList gives for
// one controller and the conflicts FindConflicts reports for the whole data. Group and Person
// default to open periods, so a case names only the fields it varies. An empty TDay leaves a
// period open at that end. Each test makes its own TAccessData, so no state passes between tests.
TGroup Group(const std::string &Name, std::vector<std::string> Controllers, TDay From = {},
             TDay Until = {}, uint16_t V16 = 0, uint32_t V32 = 0) {
    return {Name, std::move(Controllers), std::move(From), std::move(Until), V16, V32};
}

// Without the last three arguments the person is enabled and valid without limit, so cards and
// groups alone decide the result.
TPerson Person(int64_t Id, std::vector<TCard> Cards, std::vector<std::string> Groups,
               TDay From = {}, TDay Until = {}, bool Enabled = true) {
    TPerson P;
    P.Id = Id;
    P.Name = "p" + std::to_string(Id);
    P.Enabled = Enabled;
    P.ValidFrom = std::move(From);
    P.ValidUntil = std::move(Until);
    P.Cards = std::move(Cards);
    P.Groups = std::move(Groups);
    return P;
}

struct TPeriodCase {
    const char *What;
    TDay PersonFrom, PersonUntil, CardFrom, CardUntil, GroupFrom, GroupUntil;
    bool Held;
    TDay From, Until;
};

TEST(AccessList, PeriodIsTheIntersectionAndAnEmptyOneIsLeftOut) {
    // Both ends of a period count: a start and an end on 2026-05-05 leave that one day, while an
    // end of 2025-01-01 and a start of 2025-01-02 share none. In the third case the starts
    // 2026-01-01 and 2026-03-01 give the later one.
    const TPeriodCase Cases[] = {
        {"all open", {}, {}, {}, {}, {}, {}, true, {}, {}},
        {"person's end", {}, "2027-12-31", {}, {}, {}, {}, true, {}, "2027-12-31"},
        {"latest start, earliest end",
         "2026-01-01",
         "2027-12-31",
         "2026-03-01",
         {},
         {},
         "2027-06-30",
         true,
         "2026-03-01",
         "2027-06-30"},
        {"one day", "2026-05-05", {}, {}, "2026-05-05", {}, {}, true, "2026-05-05", "2026-05-05"},
        {"card outside the group", {}, {}, "2028-01-01", {}, {}, "2027-12-31", false, {}, {}},
        {"person ended before the card began",
         {},
         "2025-01-01",
         "2025-01-02",
         {},
         {},
         {},
         false,
         {},
         {}},
    };
    for (const TPeriodCase &C : Cases) {
        TAccessData Data;
        // The values 7 and 8 differ from each other and from the default 0, so an entry that swaps
        // or drops them fails.
        Data.Groups = {Group("g", {"front"}, C.GroupFrom, C.GroupUntil, 7, 8)};
        Data.People = {
            Person(1, {{42, C.CardFrom, C.CardUntil}}, {"g"}, C.PersonFrom, C.PersonUntil)};
        const TControllerList L = ComputeList(Data, "front");
        ASSERT_EQ(L.Entries.size(), C.Held ? 1u : 0u) << C.What;
        // An empty intersection is no conflict: the card is left out without a report.
        EXPECT_TRUE(L.Conflicts.empty()) << C.What;
        if (C.Held) {
            EXPECT_EQ(L.Entries[0], (TEntry{42, 7, 8, C.From, C.Until, 1})) << C.What;
        }
    }
}

TEST(AccessList, OnlyEnabledPeopleInGroupsNamingTheControllerInCardOrder) {
    TAccessData Data;
    Data.Groups = {Group("staff", {"front", "back"}), Group("lab", {"back"}, {}, {}, 1)};
    // Person 1's cards are given as 300 then 7, so the ascending order expected below comes from
    // ComputeList. Card 4294967295 must sort last; compared as a signed 32-bit number it would be
    // -1 and come first. Person 4 is in no group, so card 1 appears nowhere.
    Data.People = {Person(1, {{300, {}, {}}, {7, {}, {}}}, {"staff"}),
                   Person(2, {{5, {}, {}}}, {"staff"}, {}, {}, false),  // disabled
                   Person(3, {{4294967295u, {}, {}}}, {"lab"}), Person(4, {{1, {}, {}}}, {})};
    std::vector<uint32_t> Front, Back;
    for (const TEntry &E : ComputeList(Data, "front").Entries) Front.push_back(E.Card);
    for (const TEntry &E : ComputeList(Data, "back").Entries) Back.push_back(E.Card);
    EXPECT_EQ(Front, (std::vector<uint32_t>{7, 300}));
    EXPECT_EQ(Back, (std::vector<uint32_t>{7, 300, 4294967295u}));
    EXPECT_TRUE(ComputeList(Data, "side").Entries.empty());
}

TEST(AccessList, TwoGroupsOnOneCard) {
    struct TCase {
        const char *What;
        TGroup A, B;
        bool Conflict;
        TDay From, Until;  // the entry when there is none
    };
    // An entry has a single From and Until, so two periods fit it only when no day lies between
    // them. An end of 2026-12-31 and a start of 2027-01-01 join; an end of 2026-12-30 leaves
    // 2026-12-31 uncovered and is a conflict.
    const TCase Cases[] = {
        {"same values, open", Group("a", {"front"}), Group("b", {"front"}), false, {}, {}},
        {"different value16",
         Group("a", {"front"}, {}, {}, 1),
         Group("b", {"front"}, {}, {}, 2),
         true,
         {},
         {}},
        {"different value32",
         Group("a", {"front"}, {}, {}, 0, 1),
         Group("b", {"front"}, {}, {}, 0, 2),
         true,
         {},
         {}},
        {"different values, other controller",
         Group("a", {"front"}, {}, {}, 1),
         Group("b", {"back"}, {}, {}, 2),
         false,
         {},
         {}},
        {"overlapping periods join", Group("a", {"front"}, "2026-01-01", "2026-06-30"),
         Group("b", {"front"}, "2026-06-01", "2026-12-31"), false, "2026-01-01", "2026-12-31"},
        {"touching periods join across a year",
         Group("a", {"front"}, {}, "2026-12-31"),
         Group("b", {"front"}, "2027-01-01", {}),
         false,
         {},
         {}},
        {"a gap cannot be held",
         Group("a", {"front"}, {}, "2026-12-30"),
         Group("b", {"front"}, "2027-01-01", {}),
         true,
         {},
         {}},
    };
    for (const TCase &C : Cases) {
        TAccessData Data;
        Data.Groups = {C.A, C.B};
        Data.People = {Person(1, {{9, {}, {}}}, {"a", "b"})};
        const TControllerList L = ComputeList(Data, "front");
        // No controller is passed, so the case with group b on "back" shows that differing values
        // clash only on a shared controller.
        const std::vector<TConflict> All = FindConflicts(Data);
        ASSERT_EQ(All.size(), C.Conflict ? 1u : 0u) << C.What;
        if (C.Conflict) {
            EXPECT_EQ(All[0].Card, 9u) << C.What;
            EXPECT_NE(All[0].Why.find("'a'"), std::string::npos) << All[0].Why;
            EXPECT_NE(All[0].Why.find("'b'"), std::string::npos) << All[0].Why;
            continue;
        }
        ASSERT_EQ(L.Entries.size(), 1u) << C.What;
        EXPECT_EQ(L.Entries[0].ValidFrom, C.From) << C.What;
        EXPECT_EQ(L.Entries[0].ValidUntil, C.Until) << C.What;
    }
}

// 2026 has no 29 February and 2028 has one.
TEST(AccessList, NextDay) {
    EXPECT_EQ(NextDay("2026-02-28"), "2026-03-01");
    EXPECT_EQ(NextDay("2028-02-28"), "2028-02-29");
    EXPECT_EQ(NextDay("2026-12-31"), "2027-01-01");
}

}  // namespace
}  // namespace virede::gateway::access
