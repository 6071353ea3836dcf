// The HTTP outlet's text rules that the end-to-end tests reach only in
// part: time filters normalised for the store's text comparison, query
// parameters checked against their documented ranges, and Prometheus label
// escaping.
#include <gtest/gtest.h>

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
    EXPECT_EQ(EscapeLabel("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

TEST(ApiText, LogPathsCannotForgeLines) {
    EXPECT_EQ(LogPath("/api/v1/x\n2026 info y"), "/api/v1/x%0A2026 info y");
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

}  // namespace
}  // namespace virede::gateway::api
