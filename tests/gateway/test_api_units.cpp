// The HTTP outlet's text rules that the end-to-end tests reach only in
// part: time filters normalised for the store's text comparison, query
// parameters checked against their documented ranges, and Prometheus label
// escaping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <set>

#include "gateway/api/ApiInternal.h"
#include "gateway/api/OperationRoutes.h"

namespace virede::gateway::api {
namespace {

TEST(ApiText, TimestampsBecomeTheStoresForm) {
    const std::pair<const char *, const char *> Cases[] = {
        {"2026-12-24", "2026-12-24T00:00:00.000Z"},
        {"2026-12-24T10:05", "2026-12-24T10:05:00.000Z"},
        {"2026-12-24 10:05:07", "2026-12-24T10:05:07.000Z"},
        {"2026-12-24T10:05:07Z", "2026-12-24T10:05:07.000Z"},
        {"2026-12-24T10:05:07.5Z", "2026-12-24T10:05:07.500Z"},
        {"2026-12-24T10:05:07.123456789Z", "2026-12-24T10:05:07.123Z"},
        {"2024-02-29", "2024-02-29T00:00:00.000Z"},
        {"2000-02-29T23:59:59", "2000-02-29T23:59:59.000Z"},
        {"2026-04-30", "2026-04-30T00:00:00.000Z"},
    };
    for (const auto &[In, Out] : Cases)
        EXPECT_EQ(NormaliseTimestamp(In).value_or("none"), Out) << In;
    for (const char *Bad : {"", "yesterday", "2026-13-01", "2026-12-32", "2026-12-24T24:00",
                            "2026-12-24T10", "2026-12-24T10:05:07.", "2026-12-24T10:05:07+01:00",
                            "26-12-24", "2026-12-24Tab:cd", "2026-02-29", "2100-02-29",
                            "2026-02-30", "2026-04-31", "2026-06-31", "2026-12-24T23:59:60"})
        EXPECT_FALSE(NormaliseTimestamp(Bad)) << Bad;
}

TEST(ApiText, QueryParametersAreCheckedAgainstTheirRanges) {
    TQueryParam Limit{"limit", TParamKind::Integer, 1, 1000, {}, 100, ""};
    TQueryParam Granted{"granted", TParamKind::Boolean, 0, 0, {}, nullptr, ""};
    TQueryParam Order{"order", TParamKind::Choice, 0, 0, {"asc", "desc"}, "asc", ""};
    TQueryParam Name{"controller", TParamKind::Name, 0, 0, {}, nullptr, ""};
    const std::vector<TQueryParam> Params{Limit, Granted, Order, Name};
    const auto Parse = [&](std::multimap<std::string, std::string> Query, json &Out) {
        THttpRequest Req;
        Req.params = std::move(Query);
        std::string Error;
        const bool Ok = ParseQuery(Params, Req, Out, Error);
        EXPECT_EQ(Ok, Error.empty()) << Error;
        return Ok;
    };
    json Out;
    ASSERT_TRUE(Parse({}, Out));
    EXPECT_EQ(Out, (json{{"limit", 100}, {"order", "asc"}}));
    ASSERT_TRUE(Parse(
        {{"limit", "1000"}, {"granted", "0"}, {"order", "desc"}, {"controller", "a-b_1"}}, Out));
    EXPECT_EQ(
        Out,
        (json{{"limit", 1000}, {"granted", false}, {"order", "desc"}, {"controller", "a-b_1"}}));
    ASSERT_TRUE(Parse({{"limit", ""}}, Out));  // an empty form field is not given
    EXPECT_EQ(Out["limit"], 100);
    for (const auto &Bad : std::vector<std::multimap<std::string, std::string>>{
             {{"limit", "0"}},
             {{"limit", "1001"}},
             {{"limit", "+5"}},
             {{"limit", "5x"}},
             {{"limit", "99999999999999999999"}},
             {{"granted", "yes"}},
             {{"order", "up"}},
             {{"controller", "a b"}},
             {{"controller", std::string(65, 'a')}},
             {{"colour", "red"}},
             {{"limit", "1"}, {"limit", "2"}}})
        EXPECT_FALSE(Parse(Bad, Out)) << Bad.begin()->first << "=" << Bad.begin()->second;
}

TEST(ApiText, LabelValuesAreEscaped) {
    EXPECT_EQ(EscapeLabel("serial:/dev/ttyUSB0"), "serial:/dev/ttyUSB0");
    // The quote, the backslash and the newline each become two characters, so seven characters
    // grow to ten.
    EXPECT_EQ(EscapeLabel("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

TEST(ApiText, LogPathsCannotForgeLines) {
    // The newline is percent-encoded so that one request stays on one log line; spaces are kept.
    EXPECT_EQ(LogPath("/api/v1/x\n2026 info y"), "/api/v1/x%0A2026 info y");
    // A path of 300 characters is cut to its first 200 plus three dots.
    EXPECT_EQ(LogPath(std::string(300, 'a')), std::string(200, 'a') + "...");
}

// Every operation of the table has one route, its own; reading routes are
// GET, the others change something; the {segments} of a path are the
// operation's Target arguments.
TEST(ApiRoutes, EveryOperationHasItsRoute) {
    std::set<std::string> Routes;
    for (const TOperation &Op : Operations()) {
        SCOPED_TRACE(Op.Name);
        const TOperationRoute *R = OperationRoute(Op.Name);
        ASSERT_NE(R, nullptr);
        const std::string Method = R->Method, Path = R->Path;
        EXPECT_TRUE(Routes.insert(Method + " " + Path).second) << "route twice";
        EXPECT_TRUE(Method == "GET" || Method == "POST" || Method == "PUT");
        EXPECT_EQ(Op.Writes, Method != "GET");
        std::set<std::string> InPath, Targets;
        for (size_t Open = Path.find('{'); Open != std::string::npos;
             Open = Path.find('{', Open + 1))
            InPath.insert(Path.substr(Open + 1, Path.find('}', Open) - Open - 1));
        for (const TArgument &A : Op.Arguments)
            if (A.Target) Targets.insert(A.Name);
        EXPECT_EQ(InPath, Targets);
    }
    EXPECT_EQ(OperationRoute("no-such-operation"), nullptr);
}

// Who may call each route, written out here a second time: every route of
// the served table (fixed and generated) must be in this table and give
// these roles, so a new route without a rule, or a rule that gives a role
// more than it should, fails here.  V: viewer, D: desk, A: admin.
TEST(ApiRoutes, EveryRouteGivesEachRoleWhatItShould) {
    const std::map<std::string, std::string> Expected = {
        {"GET /metrics", "VDA"},
        {"GET /api/v1/whoami", "VDA"},
        {"GET /api/v1/openapi.json", "VDA"},
        {"GET /api/v1/controllers", "VDA"},
        {"GET /api/v1/controllers/{name}", "VDA"},
        {"GET /api/v1/events", "VDA"},
        {"GET /api/v1/events.csv", "VDA"},
        {"GET /api/v1/events/stream", "VDA"},
        {"GET /api/v1/gateways", "VDA"},
        {"GET /api/v1/webhooks", "VDA"},
        {"GET /api/v1/stats/hourly", "VDA"},
        {"GET /api/v1/attendance", "VDA"},
        {"GET /api/v1/attendance.csv", "VDA"},
        {"GET /api/v1/lockdown", "VDA"},
        {"POST /api/v1/lockdown", "DA"},
        {"DELETE /api/v1/lockdown", "DA"},
        {"GET /api/v1/people", "VDA"},
        {"POST /api/v1/people", "DA"},
        {"POST /api/v1/people/import", "DA"},
        {"GET /api/v1/people.csv", "VDA"},
        {"GET /api/v1/people/{id}", "VDA"},
        {"PUT /api/v1/people/{id}", "DA"},
        {"DELETE /api/v1/people/{id}", "DA"},
        {"GET /api/v1/groups", "VDA"},
        {"PUT /api/v1/groups/{name}", "A"},
        {"DELETE /api/v1/groups/{name}", "A"},
        {"GET /api/v1/controllers/{name}/access", "VDA"},
        {"GET /api/v1/sync", "VDA"},
        {"POST /api/v1/controllers/{name}/sync", "A"},
        {"GET /api/v1/directory", "VDA"},
        {"POST /api/v1/directory/sync", "A"},
        {"POST /api/v1/directory/confirm", "A"},
        {"GET /api/v1/session", "VDA"},
        {"DELETE /api/v1/session", "VDA"},
        {"GET /api/v1/accounts", "A"},
        {"POST /api/v1/accounts", "A"},
        {"POST /api/v1/accounts/{name}/disable", "A"},
        {"POST /api/v1/accounts/{name}/enable", "A"},
        {"PUT /api/v1/accounts/{name}/password", "A"},
        {"PUT /api/v1/accounts/{name}/role", "A"},
        {"GET /api/v1/alarms", "VDA"},
        {"POST /api/v1/alarms/{id}/acknowledge", "DA"},
        {"POST /api/v1/alarms/{id}/clear", "DA"},
        {"GET /api/v1/audit", "A"},
        {"GET /api/v1/audit.csv", "A"},
        {"POST /api/v1/retention/run", "A"},
        {"GET /api/v1/people/{id}/export", "A"},
        {"POST /api/v1/people/{id}/erase", "A"},
        // SCIM's routes take only a SCIM token; its rights are these.
        {"GET /scim/v2/Users", "VDA"},
        {"POST /scim/v2/Users", "DA"},
        {"GET /scim/v2/Users/{id}", "VDA"},
        {"PUT /scim/v2/Users/{id}", "DA"},
        {"PATCH /scim/v2/Users/{id}", "DA"},
        {"DELETE /scim/v2/Users/{id}", "DA"},
        {"GET /scim/v2/Groups", "VDA"},
        {"POST /scim/v2/Groups", "DA"},
        {"GET /scim/v2/Groups/{id}", "VDA"},
        {"PUT /scim/v2/Groups/{id}", "DA"},
        {"PATCH /scim/v2/Groups/{id}", "DA"},
        {"DELETE /scim/v2/Groups/{id}", "DA"},
        {"GET /scim/v2/ServiceProviderConfig", "VDA"},
        {"GET /scim/v2/ResourceTypes", "VDA"},
        {"GET /scim/v2/ResourceTypes/{id}", "VDA"},
        {"GET /scim/v2/Schemas", "VDA"},
        {"GET /scim/v2/Schemas/{id}", "VDA"},
        {"GET /api/v1/controllers/{name}/clock", "VDA"},
        {"POST /api/v1/controllers/{name}/clock/sync", "A"},
        {"GET /api/v1/controllers/{name}/info", "VDA"},
        {"GET /api/v1/controllers/{name}/doors/{door}", "VDA"},
        {"POST /api/v1/controllers/{name}/doors/{door}/open", "DA"},
        {"POST /api/v1/controllers/{name}/doors/{door}/force-open", "DA"},
        {"POST /api/v1/controllers/{name}/doors/{door}/force-close", "DA"},
        {"POST /api/v1/controllers/{name}/doors/{door}/resume", "DA"},
        {"PUT /api/v1/controllers/{name}/doors/{door}/open-time", "A"},
        {"PUT /api/v1/controllers/{name}/doors/{door}/open-mode", "A"},
        {"POST /api/v1/controllers/{name}/cards", "DA"},
        {"PUT /api/v1/controllers/{name}/time-zones/{zone}", "A"},
        {"PUT /api/v1/controllers/{name}/time-tables/{table}", "A"},
        {"PUT /api/v1/controllers/{name}/holidays", "A"},
        {"PUT /api/v1/controllers/{name}/pin-disable", "A"},
        {"PUT /api/v1/controllers/{name}/groups/{group}", "A"},
        {"PUT /api/v1/controllers/{name}/anti-passback", "A"},
        {"PUT /api/v1/controllers/{name}/allow-any-card", "A"},
        {"PUT /api/v1/controllers/{name}/schedules/auto-open", "A"},
        {"PUT /api/v1/controllers/{name}/schedules/auto-force-close", "A"},
    };
    // The routes that need no sign-in at all.
    const std::set<std::string> Public = {"GET /healthz", "GET /readyz", "POST /api/v1/session"};
    const std::pair<TRole, char> Roles[] = {
        {TRole::Viewer, 'V'}, {TRole::Desk, 'D'}, {TRole::Admin, 'A'}};
    std::set<std::string> Served;
    for (const TRoute &R : Routes()) {
        const std::string Key = R.Method + " " + R.Path;
        SCOPED_TRACE(Key);
        Served.insert(Key);
        if (!R.NeedsToken) {
            EXPECT_TRUE(Public.count(Key)) << "a route without sign-in that is not public";
            EXPECT_FALSE(R.Writes);
            continue;
        }
        ASSERT_TRUE(R.Right.has_value()) << "a route without a rule (RouteRights.cpp)";
        const auto It = Expected.find(Key);
        ASSERT_NE(It, Expected.end()) << "a route missing from this test's table";
        for (const auto &[Role, Letter] : Roles)
            EXPECT_EQ(Allows(Role, *R.Right), It->second.find(Letter) != std::string::npos)
                << RoleName(Role);
        // No audited write is open to a viewer.
        if (R.Writes) {
            EXPECT_FALSE(Allows(TRole::Viewer, *R.Right)) << "viewer";
        }
    }
    for (const auto &[Key, Letters] : Expected) EXPECT_TRUE(Served.count(Key)) << Key;
    for (const std::string &Key : Public) EXPECT_TRUE(Served.count(Key)) << Key;
}

// The session cookie is found among others, and only by its whole name.
TEST(ApiSessions, TheCookieIsFoundByItsName) {
    const std::string V(64, 'a');
    const std::pair<std::string, std::string> Cases[] = {
        {"virede_session=" + V, V},
        {"theme=dark; virede_session=" + V + "; lang=en", V},
        {"theme=dark;virede_session=" + V, V},
        {"xvirede_session=" + V, ""},
        {"", ""},
        {"virede_session", ""},
    };
    for (const auto &[Header, Value] : Cases)
        EXPECT_EQ(SessionCookieValue(Header), Value) << Header;
}

// A session is in force while its operator is enabled, within both the
// idle and the absolute lifetime, with a role that exists.
TEST(ApiSessions, LifetimesEndASession) {
    TAuthConfig Auth;
    Auth.SessionIdleMinutes = 30;
    Auth.SessionMaxHours = 2;
    const int64_t T = 1'000'000;
    TSessionRow Row;
    Row.Role = "desk";
    Row.Enabled = true;
    Row.CreatedS = T;
    Row.SeenS = T;
    struct TCase {
        const char *What;
        int64_t Now, Seen;
        bool Enabled;
        const char *Role;
        bool InForce;
    };
    const TCase Cases[] = {
        {"fresh", T + 10, T, true, "desk", true},
        {"idle just below", T + 30 * 60 - 1, T, true, "desk", true},
        {"idle", T + 30 * 60, T, true, "desk", false},
        {"used lately, below the absolute", T + 2 * 3600 - 1, T + 2 * 3600 - 60, true, "desk",
         true},
        {"absolute", T + 2 * 3600, T + 2 * 3600 - 60, true, "desk", false},
        {"disabled", T + 10, T, false, "desk", false},
        {"unknown role", T + 10, T, true, "root", false},
    };
    for (const TCase &C : Cases) {
        TSessionRow R = Row;
        R.SeenS = C.Seen;
        R.Enabled = C.Enabled;
        R.Role = C.Role;
        EXPECT_EQ(SessionInForce(R, Auth, C.Now), C.InForce) << C.What;
    }
}

// The controllers' snapshot: a write is seen by every read that starts
// after it, also when a build that began before it is still running; a
// failed build leaves nothing behind.
TEST(ApiControllersSnapshot, AReadAfterAWriteNeverGetsAnOlderBuild) {
    TControllersSnapshot Snapshot;
    std::atomic<int> Started{0};
    std::mutex Gate;
    std::unique_lock Hold(Gate);
    // Each build's text is the number of the build, counted at its start.
    const auto Build = [&](bool Wait) {
        return [&, Wait] {
            auto Text = std::make_shared<TControllersText>();
            Text->List = std::make_shared<const std::string>(std::to_string(++Started));
            if (Wait) std::lock_guard Released(Gate);
            return std::shared_ptr<const TControllersText>(Text);
        };
    };
    EXPECT_FALSE(Snapshot.Fresh());
    EXPECT_EQ(*Snapshot.Get(Build(false))->List, "1");

    // A build that starts before the write and ends after it.
    Snapshot.Invalidate();
    std::shared_ptr<const TControllersText> Early;
    std::thread Slow([&] { Early = Snapshot.Get(Build(true)); });
    // Bounded: a slow thread start is waited for, a hang is not.
    const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Started.load() < 2 && std::chrono::steady_clock::now() < Until)
        std::this_thread::yield();
    Snapshot.Invalidate();  // the write
    const int AtWrite = Started.load();
    std::shared_ptr<const TControllersText> Late;
    std::thread Reader([&] { Late = Snapshot.Get(Build(false)); });
    Hold.unlock();
    Slow.join();
    Reader.join();
    EXPECT_EQ(*Early->List, "2");
    EXPECT_GT(std::stoi(*Late->List), AtWrite);

    // A build that fails: the next read builds again.
    Snapshot.Invalidate();
    EXPECT_THROW(Snapshot.Get([]() -> std::shared_ptr<const TControllersText> {
        throw std::runtime_error("x");
    }),
                 std::runtime_error);
    EXPECT_FALSE(Snapshot.Fresh());
    const int Before = Started.load();
    EXPECT_EQ(*Snapshot.Get(Build(false))->List, std::to_string(Before + 1));
}

}  // namespace
}  // namespace virede::gateway::api

// The sign-in limit counts an IPv6 client by its /64: every address of a
// client's own network is one key, so neither moving through them nor
// filling the limit's memory with them gets past it.
TEST(SignInLimit, CountsAnIpv6ClientByItsSlash64) {
    using virede::gateway::api::SignInKey;
    const std::pair<const char *, const char *> Cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"not an address", "not an address"},
    };
    for (const auto &[Address, Key] : Cases) EXPECT_EQ(SignInKey(Address), Key) << Address;

    virede::gateway::api::TSignIns SignIns;
    const int64_t Now = 1'000'000;
    EXPECT_EQ(SignIns.AddressTry(SignInKey("2001:db8:1:2::a"), Now, 2), 0);
    EXPECT_EQ(SignIns.AddressTry(SignInKey("2001:db8:1:2::b"), Now, 2), 0);
    EXPECT_GT(SignIns.AddressTry(SignInKey("2001:db8:1:2::c"), Now, 2), 0)
        << "a third address of the same /64 got past a limit of 2";
    EXPECT_EQ(SignIns.AddressTry(SignInKey("2001:db8:1:3::a"), Now, 2), 0)
        << "another /64 is another client";
}
