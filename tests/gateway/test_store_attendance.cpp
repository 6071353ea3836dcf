// The attendance query on both engines: each person's first and last
// event and counts in a window of received_at, exactly as a walk through
// every stored event finds them (events stored out of time order, a
// renamed holder, cards of nobody), and a plan that reads only the
// window's rows through an index.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <pqxx/pqxx>

#include "test_store_fixture.h"

// Filters are written as designated initialisers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace virede::gateway::test {
namespace {

class StoreAttendance : public StoreTest {};

INSTANTIATE_TEST_SUITE_P(Engines, StoreAttendance, ::testing::Values("sqlite", "postgresql"),
                         EngineName);

using access::TAccessData;
using access::TPerson;

std::string At(int Second) {
    char Text[64];
    std::snprintf(Text, sizeof Text, "2026-12-24T%02d:%02d:%02d.%03dZ", Second / 3600,
                  Second / 60 % 60, Second % 60, Second * 7 % 1000);
    return Text;
}

// What the rows must be: every stored event walked in id order.
std::vector<TAttendanceRow> Expected(const std::vector<TEvent> &All, const TAttendanceFilter &F) {
    std::map<int64_t, TAttendanceRow> People;
    std::map<int64_t, std::pair<std::string, int64_t>> FirstKey, LastKey;
    for (const TEvent &E : All) {
        if (!E.Person || E.ReceivedAt < F.From || E.ReceivedAt >= F.To) continue;
        if (F.Person && E.Person->Id != *F.Person) continue;
        if (!F.Controller.empty() && E.Controller != F.Controller) continue;
        TAttendanceRow &R = People[E.Person->Id];
        R.Person = E.Person->Id;
        const TSighting Seen{E.ReceivedAt, E.Controller, E.Decoded.Door.value_or(0), E.Id};
        const std::pair<std::string, int64_t> Key{E.ReceivedAt, E.Id};
        if (!FirstKey.contains(R.Person) || Key < FirstKey[R.Person]) {
            FirstKey[R.Person] = Key;
            R.First = Seen;
        }
        if (!LastKey.contains(R.Person) || Key > LastKey[R.Person]) {
            LastKey[R.Person] = Key;
            R.Last = Seen;
            R.Name = E.Person->Name;
        }
        if (E.Decoded.Granted) (*E.Decoded.Granted ? R.Granted : R.Denied) += 1;
    }
    std::vector<TAttendanceRow> Out;
    for (auto &P : People) Out.push_back(P.second);
    std::sort(Out.begin(), Out.end(), [](const auto &A, const auto &B) {
        return A.Name != B.Name ? A.Name < B.Name : A.Person < B.Person;
    });
    return Out;
}

std::string Text(const std::vector<TAttendanceRow> &Rows) {
    std::string Out;
    const auto Seen = [](const TSighting &S) {
        return S.At + " " + S.Controller + "/" + std::to_string(S.Door) + " #" +
               std::to_string(S.Event);
    };
    for (const TAttendanceRow &R : Rows)
        Out += std::to_string(R.Person) + " " + R.Name + ": " + Seen(R.First) + " .. " +
               Seen(R.Last) + " +" + std::to_string(R.Granted) + " -" + std::to_string(R.Denied) +
               "\n";
    return Out;
}

// Three people (Ada holds 1001 and 1002, so granted and denied ones;
// "Bob" 1003, "Bob" again 1004: two people of one name) and cards of nobody; events on two controllers,
// mostly in time order, one in ten up to ten minutes late, one far late,
// Ada renamed half-way.  Every window, alone and with a person or a
// controller, gives what a walk through all events gives.
TEST_P(StoreAttendance, GivesEachPersonsFirstLastAndCountsAsAWalkThroughEveryEvent) {
    auto Store = Open();
    const std::vector<int64_t> Ids = Store->ChangeAccess([](TAccessData &Data) {
        TPerson Ada, Bob, Bob2;
        Ada.Name = "Ada";
        Ada.Cards = {{1001, {}, {}}, {1002, {}, {}}};
        Bob.Name = "Bob";
        Bob.Cards = {{1003, {}, {}}};
        Bob2.Name = "Bob";
        Bob2.Cards = {{1004, {}, {}}};
        Data.People = {Ada, Bob, Bob2};
    });
    const int64_t Ada = Ids.at(0);
    for (int I = 0; I < 400; ++I) {
        if (I == 200)
            Store->ChangeAccess([&](TAccessData &Data) {
                for (TPerson &P : Data.People)
                    if (P.Id == Ada) P.Name = "Zed";  // sorts after both Bobs now
            });
        int Second = 3600 + I * 30;
        if (I % 10 == 3) Second -= (I * 7919) % 600;
        if (I == 300) Second = 60;
        // MakeEvent(Index): card 1000 + Index, granted for even Index.
        const int Index = 1 + (I * 7) % 6;  // cards 1001..1006
        Store->CommitEvent(MakeEvent(I % 3 ? "a" : "b", Index, I, At(Second)));
    }
    std::vector<TEvent> All;
    for (int64_t After = 0;;) {
        const auto Page = Store->Events({.After = After, .Limit = 1000});
        if (Page.empty()) break;
        All.insert(All.end(), Page.begin(), Page.end());
        After = Page.back().Id;
    }
    ASSERT_EQ(All.size(), 400u);
    const std::vector<std::pair<std::string, std::string>> Windows = {
        {At(60), At(61)},  // the far late one alone
        {At(3600), At(5400)},
        {At(9000), At(16000)},
        {"2026-12-24", "2026-12-25"},
        {At(7777), At(7800)},  // nobody
        {"2026-12-25", "2026-12-26"},
    };
    for (const auto &[From, To] : Windows)
        for (const std::optional<int64_t> Person : {std::optional<int64_t>(), std::optional(Ada)})
            for (const std::string Controller : {"", "b"}) {
                const TAttendanceFilter F{From, To, Person, Controller};
                SCOPED_TRACE(From + " .. " + To + " person " + std::to_string(Person.value_or(0)) +
                             " controller '" + Controller + "'");
                EXPECT_EQ(Text(Store->Attendance(F)), Text(Expected(All, F)));
            }
    // The whole day has all three, the renamed one under her latest name.
    const auto Day = Store->Attendance({"2026-12-24", "2026-12-25"});
    ASSERT_EQ(Day.size(), 3u);
    EXPECT_EQ(Day[0].Name, "Bob");
    EXPECT_EQ(Day[1].Name, "Bob");
    EXPECT_LT(Day[0].Person, Day[1].Person);
    EXPECT_EQ(Day[2].Name, "Zed");
    EXPECT_GT(Day[2].Granted + Day[2].Denied, 0);
}

// 200 000 events over 30 days, every one with a person (50 of them),
// written straight into the table: a day's attendance, alone and of one
// person or one controller, reads an index range and never the whole table.
TEST_P(StoreAttendance, ReadsOnlyTheWindowThroughAnIndex) {
    Open();
    const char *Fill =
        Pg() ? "INSERT INTO events (controller, tag, raw, received_at, gateway, card, door, event, "
               "granted, reason, event_time, person_id, person_name) SELECT 'c' || (i % 50), "
               "i % 65536, decode(lpad(to_hex(i), 28, '0'), 'hex'), "
               "timestamptz '2026-11-24 00:00:00Z' + i * interval '12960 milliseconds', 'gw', "
               "1000 + i % 50, 1 + i % 4, CASE WHEN i % 2 = 0 THEN 'granted' ELSE 'denied' END, "
               "i % 2 = 0, '', '2026-01-01T00:00:00', i % 50 + 1, 'p' || (i % 50) "
               "FROM generate_series(1, 200000) AS i"
             : "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
               "INSERT INTO events (controller, tag, raw, received_at, gateway, card, door, event, "
               "granted, reason, event_time, person_id, person_name) SELECT 'c' || (i % 50), "
               "i % 65536, randomblob(14), "
               "strftime('%Y-%m-%dT%H:%M:%fZ', '2026-11-24', '+' || (i * 12.96) || ' seconds'), "
               "'gw', 1000 + i % 50, 1 + i % 4, CASE WHEN i % 2 = 0 THEN 'granted' ELSE 'denied' "
               "END, (i + 1) % 2, '', '2026-01-01T00:00:00', i % 50 + 1, 'p' || (i % 50) FROM n";
    Sql(Fill);
    if (Pg()) Sql("ANALYZE events");
    const TSqlDialect Dialect = Pg() ? TSqlDialect::Postgres : TSqlDialect::Sqlite;
    const std::vector<std::pair<const char *, TAttendanceFilter>> Cases = {
        {"a day", {"2026-12-03", "2026-12-04"}},
        {"a week", {"2026-12-03", "2026-12-10"}},
        {"one person over a day", {"2026-12-03", "2026-12-04", 7}},
        {"one controller over a day", {"2026-12-03", "2026-12-04", std::nullopt, "c7"}},
    };
    for (const auto &[Name, F] : Cases) {
        const std::string P = Plan(AttendanceQuery(F, Dialect));
        SCOPED_TRACE(std::string(Name) + ":\n" + P);
        if (Pg()) {
            EXPECT_EQ(P.find("Seq Scan on events"), std::string::npos);
            EXPECT_NE(P.find("Index"), std::string::npos);
        } else {
            EXPECT_EQ(P.find("SCAN events"), std::string::npos);
            EXPECT_NE(P.find("SEARCH events USING"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace virede::gateway::test
