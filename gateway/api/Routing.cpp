// The route table, the dispatcher and the audit of writes.  Fixed routes
// are written here; the controller operations' routes are generated from
// the operations table (OperationTable.h), so the server, its validation
// and the OpenAPI document (OpenApi.cpp) come from the same rows.
#include <algorithm>

#include "gateway/api/ApiInternal.h"
#include "gateway/web/Assets.h"
#include "gateway/common/Log.h"
#include "gateway/api/OperationRoutes.h"
#include "gateway/store/Store.h"
#include "gateway/config/Roles.h"

namespace virede::gateway::api {

// ------------------------------------------------------------ the routes

namespace {

// Compares the pattern and the path character by character; at a '{' it takes the path up to the
// next '/' as the value of the name in braces. "/api/v1/people/{id}/export" against
// "/api/v1/people/42/export" gives Args {"id": "42"}. Values are taken raw, with no check of their
// form, so handlers have to validate them. Args may hold part of a match when the result is false,
// so read it only after true.
bool MatchPath(const std::string &Pattern, const std::string &Path,
               std::map<std::string, std::string> &Args) {
    Args.clear();
    size_t P = 0, Q = 0;
    while (P < Pattern.size() && Q < Path.size()) {
        if (Pattern[P] == '{') {
            // Each '{' in a pattern must have its '}': with none, find gives npos, and Close + 1
            // below would wrap to 0 and start the pattern over.
            const size_t Close = Pattern.find('}', P);
            const std::string Name = Pattern.substr(P + 1, Close - P - 1);
            size_t End = Path.find('/', Q);
            if (End == std::string::npos) End = Path.size();
            // An empty segment is no value: "/api/v1/people//export" must not match with an empty
            // id.
            if (End == Q) return false;
            Args[Name] = Path.substr(Q, End - Q);
            P = Close + 1;
            Q = End;
        } else {
            if (Pattern[P] != Path[Q]) return false;
            ++P;
            ++Q;
        }
    }
    // Both sides must be used up. "/api/v1/people/" fails because the pattern still stands at '{',
    // and "/api/v1/people/42/x" fails against "/api/v1/people/{id}" because "/x" is left over.
    return P == Pattern.size() && Q == Path.size();
}

// Min and Max are inclusive bounds as the callers use them (door 1 to 255). A nullptr passed as
// Default becomes a JSON null, which marks a filter that has no default value, while limit passes
// a real number.
TQueryParam IntParam(const char *Name, int64_t Min, int64_t Max, json Default, const char *Text) {
    TQueryParam P;
    P.Name = Name;
    P.Kind = TParamKind::Integer;
    P.Min = Min;
    P.Max = Max;
    P.Default = std::move(Default);
    P.Description = Text;
    return P;
}

TQueryParam Param(const char *Name, TParamKind Kind, const char *Text) {
    TQueryParam P;
    P.Name = Name;
    P.Kind = Kind;
    P.Description = Text;
    return P;
}

constexpr int64_t MaxId = 9007199254740991;  // 2^53 - 1: exact in every JSON reader

// Shared by the JSON page and the CSV download, so both select events by the same rules and differ
// in the limit alone. The page passes 1000 and 100; the download passes MaxCsvRows twice, so
// without limit= it asks for the full cap instead of one short page.
std::vector<TQueryParam> EventFilters(int64_t MaxLimit, int64_t DefaultLimit) {
    std::vector<TQueryParam> P;
    P.push_back(Param("controller", TParamKind::Name, "only events of this controller"));
    P.push_back(IntParam("after", 0, MaxId, nullptr, "only events with an id above this one"));
    P.push_back(IntParam("before", 1, MaxId, nullptr, "only events with an id below this one"));
    P.push_back(IntParam("limit", 1, MaxLimit, DefaultLimit, "at most this many events"));
    P.push_back(IntParam("door", 1, 255, nullptr, "only events at this door"));
    // 4294967295 is 2^32 - 1, so a card number has to fit in 32 unsigned bits; 0 is accepted as a
    // number here.
    P.push_back(IntParam("card", 0, 4294967295LL, nullptr, "only events of this card number"));
    P.push_back(Param("granted", TParamKind::Boolean,
                      "true: only granted card events; false: only denied ones"));
    TQueryParam Event = Param("event", TParamKind::Choice, "only events of this type");
    Event.Choices = {"granted",       "denied",  "door-opened", "forced-open",
                     "forced-closed", "resumed", "alarm"};
    P.push_back(Event);
    P.push_back(IntParam("person", 1, MaxId, nullptr,
                         "only events of this person's cards (its id), as they were stored"));
    TQueryParam Name =
        Param("q", TParamKind::Text, "only events whose person's name holds this text (any case)");
    Name.Max = 200;
    P.push_back(Name);
    P.push_back(Param("from", TParamKind::Timestamp,
                      "only events received at or after this UTC time (ISO 8601)"));
    P.push_back(
        Param("to", TParamKind::Timestamp, "only events received before this UTC time (ISO 8601)"));
    TQueryParam Order = Param("order", TParamKind::Choice,
                              "asc: oldest first (page on with after=next); desc: newest first "
                              "(page on with before=next)");
    Order.Choices = {"asc", "desc"};
    // The default goes with paging by after=: ids rise through the pages. A client that asks for
    // desc has to page with before= instead.
    Order.Default = "asc";
    P.push_back(Order);
    return P;
}

// Builds the table in the order in which DispatchRoute searches it, where the first row that fits
// both path and method wins. A literal path that a placeholder of the same method would also fit
// therefore has to be added first, and the hand-written rows go before the generated operation
// rows. The helper lambdas append to R, and R.back() then adjusts the row just added, so such a
// line must stay directly below its call.
std::vector<TRoute> MakeRoutes() {
    std::vector<TRoute> R;
    // Does not derive Writes from the method, unlike Access and Scim below. A POST or DELETE added
    // through it needs R.back().Writes = true on the next line, or the dispatcher writes no audit
    // rows for it.
    const auto Fixed = [&](const char *Method, const char *Path, bool Token, const char *Summary,
                           THandler Handler, std::vector<TQueryParam> Query = {},
                           const char *Produces = "application/json") {
        TRoute Route;
        Route.Method = Method;
        Route.Path = Path;
        Route.NeedsToken = Token;
        Route.Summary = Summary;
        Route.Handler = std::move(Handler);
        Route.Query = std::move(Query);
        Route.Produces = Produces;
        R.push_back(std::move(Route));
    };
    Fixed("GET", "/healthz", false, "The process is up (no token needed)", HandleHealthz);
    Fixed("GET", "/readyz", false,
          "The store is open and every link worker runs (no token needed); 503 otherwise",
          HandleReadyz);
    // This path lies outside /api/, so the early sign-in check in DispatchRoute passes over it;
    // the later check on NeedsToken is what asks for the token.
    Fixed("GET", "/metrics", true, "Counters and gauges in the Prometheus text format",
          HandleMetrics, {}, "text/plain");
    Fixed("GET", "/api/v1/whoami", true, "The presented token's name and rights", HandleWhoami);
    Fixed("GET", "/api/v1/openapi.json", true, "This document", HandleOpenApi);
    Fixed("GET", "/api/v1/controllers", true, "Every configured controller with its state",
          HandleControllers);
    Fixed("GET", "/api/v1/controllers/{name}", true, "One controller with its state",
          HandleController);
    Fixed("GET", "/api/v1/events", true, "Stored events, one page, in id order", HandleEvents,
          EventFilters(1000, 100));
    Fixed("GET", "/api/v1/events.csv", true,
          "Every stored event that the filters select, as a CSV download", HandleEventsCsv,
          EventFilters(MaxCsvRows, MaxCsvRows), "text/csv");
    {
        std::vector<TQueryParam> Q;
        Q.push_back(Param("controller", TParamKind::Name, "only events of this controller"));
        Q.push_back(IntParam("after", 0, MaxId, nullptr,
                             "start after this id (the Last-Event-ID header wins); without "
                             "either, only events stored from now on"));
        Fixed("GET", "/api/v1/events/stream", true,
              "New events as they are stored (Server-Sent Events), resumable with Last-Event-ID",
              HandleEventStream, std::move(Q), "text/event-stream");
    }
    Fixed("GET", "/api/v1/gateways", true,
          "Every gateway of the store, its heartbeat and what it holds", HandleGateways);
    Fixed("GET", "/api/v1/webhooks", true,
          "Every webhook with its outbox: cursor, failures, last error", HandleWebhooks);
    // The range ends at 168 hours, which is 7 days of 24; without the parameter the answer covers
    // 24 hours.
    Fixed("GET", "/api/v1/stats/hourly", true,
          "Events per hour and controller over the last hours (the current hour included)",
          HandleHourly,
          {IntParam("hours", 1, 168, 24, "how many hours, the current one included")});
    // Attendance (AttendanceHandlers.cpp): right Read, as the history.
    {
        std::vector<TQueryParam> Q;
        Q.push_back(Param("from", TParamKind::Timestamp,
                          "events received at or after this UTC time (ISO 8601); default: a day "
                          "before to"));
        Q.push_back(Param("to", TParamKind::Timestamp,
                          "events received before this UTC time (ISO 8601); default: now; at most "
                          "31 days after from"));
        Q.push_back(IntParam("person", 1, MaxId, nullptr, "only this person (its id)"));
        Q.push_back(Param("controller", TParamKind::Name, "only events of this controller"));
        // Q is copied here and again for the CSV row below, so that both forms of the attendance
        // take the same filters; moving it into the first row would leave the second without them.
        Fixed("GET", "/api/v1/attendance", true,
              "Who was seen in a window: each person's first and last event and counts",
              HandleAttendance, Q);
        R.back().Errors = {{"400",
                            "a query parameter is unknown or malformed, to is before from, "
                            "or the window is longer than 31 days"}};
        Fixed("GET", "/api/v1/attendance.csv", true, "The attendance of a window as a CSV download",
              HandleAttendanceCsv, Q, "text/csv");
        R.back().Errors = {{"400",
                            "a query parameter is unknown or malformed, to is before from, "
                            "or the window is longer than 31 days"}};
    }
    Fixed("GET", "/api/v1/lockdown", true,
          "The lockdown: the controllers held, and each door's last outcome", HandleLockdownState);
    Fixed("POST", "/api/v1/lockdown", true,
          "Lock down controllers: every door forced closed, opens refused until all clear",
          HandleLockdownEngage);
    // Set by hand because Fixed leaves it alone. It turns on both audit steps in DispatchRoute:
    // the row before the handler runs and its completion afterwards.
    R.back().Writes = true;
    Fixed("DELETE", "/api/v1/lockdown", true, "All clear: the lockdown ends and its doors resume",
          HandleLockdownClear);
    R.back().Writes = true;
    // Alarms (AlarmHandlers.cpp).  Rights: GET Read; acknowledge and clear
    // AcknowledgeAlarm.
    {
        std::vector<TQueryParam> Q;
        TQueryParam State = Param("state", TParamKind::Choice, "only alarms in this state");
        State.Choices = {"active", "acknowledged", "cleared"};
        Q.push_back(State);
        Q.push_back(Param("controller", TParamKind::Name, "only alarms of this controller"));
        Q.push_back(IntParam("limit", 1, 1000, 100, "at most this many alarms"));
        Q.push_back(IntParam("after", 1, MaxId, nullptr,
                             "the next page: only alarms older than this id (next of a page)"));
        Fixed("GET", "/api/v1/alarms", true,
              "Alarms, newest first, with the count of active alarms (right: Read)", HandleAlarms,
              std::move(Q));
    }
    Fixed("POST", "/api/v1/alarms/{id}/acknowledge", true,
          "Acknowledge an active alarm with a note (right: AcknowledgeAlarm)",
          HandleAlarmAcknowledge);
    R.back().Writes = true;
    R.back().Body = {{"type", "object"},
                     {"additionalProperties", false},
                     {"properties", {{"note", {{"type", "string"}, {"maxLength", 2000}}}}}};
    R.back().Errors = {{"400", "the body is not {\"note\": \"...\"}"},
                       {"404", "no alarm with that id"},
                       {"409", "the alarm is not active"}};
    Fixed("POST", "/api/v1/alarms/{id}/clear", true,
          "Clear an alarm that is not cleared yet (right: AcknowledgeAlarm)", HandleAlarmClear);
    R.back().Writes = true;
    R.back().Errors = {{"400", "a body other than {}"},
                       {"404", "no alarm with that id"},
                       {"409", "the alarm is cleared already"}};

    // People, cards and access groups (AccessHandlers.cpp).
    const auto Access = [&](const char *Method, const char *Path, const char *Summary,
                            THandler Handler, json Body = nullptr, json Ok = nullptr,
                            std::map<std::string, std::string> Errors = {},
                            std::vector<TQueryParam> Query = {}) {
        // NeedsToken is left at the default of TRoute, and Produces as well. The sign-in route is
        // the one that switches NeedsToken off afterwards.
        TRoute Route;
        Route.Method = Method;
        Route.Path = Path;
        // Anything but a GET counts as a write and is audited. Rows for which this is wrong, such
        // as signing in and out, are corrected through R.back() after the call.
        Route.Writes = Route.Method != "GET";
        Route.Summary = Summary;
        Route.Handler = std::move(Handler);
        Route.Body = std::move(Body);
        Route.Ok = std::move(Ok);
        Route.Errors = std::move(Errors);
        Route.Query = std::move(Query);
        R.push_back(std::move(Route));
    };
    {
        const json Person = json{{"$ref", "#/components/schemas/Person"}};
        const json Group = json{{"$ref", "#/components/schemas/Group"}};
        // Shared by adding and replacing a person, since both take the same body and can hit the
        // same conflicts. The 404 is not in here, because adding names no existing person;
        // PutErrors adds it to a copy.
        const std::map<std::string, std::string> PersonErrors = {
            {"400",
             "bad input (a field unknown, of the wrong type or out of range; a date that is not "
             "YYYY-MM-DD; "
             "a group that does not exist): nothing changed"},
            {"409",
             "a duplicate (card or external_id of another person) or a conflict (two groups give a "
             "card "
             "different value16/value32 on one controller; the message names both): nothing "
             "changed"}};
        std::vector<TQueryParam> Q;
        TQueryParam Text = Param("q", TParamKind::Text,
                                 "only people whose name or external_id contains this (any case)");
        Text.Max = 200;
        Q.push_back(Text);
        Q.push_back(Param("group", TParamKind::Name, "only members of this group"));
        Q.push_back(IntParam("card", 0, 4294967295LL, nullptr, "only the holder of this card"));
        Q.push_back(IntParam("limit", 1, 1000, 100, "at most this many people"));
        Q.push_back(IntParam("after", 0, MaxId, nullptr,
                             "only people with an id above this one (next of the page before)"));
        Access("GET", "/api/v1/people", "People with their cards and groups, one page, in id order",
               HandlePeople, nullptr,
               {{"type", "object"},
                {"properties",
                 {{"people", {{"type", "array"}, {"items", Person}}},
                  {"next", {{"type", "integer"}, {"description", "after= of the next page"}}},
                  {"more", {{"type", "boolean"}}}}}},
               {}, std::move(Q));
        Access("POST", "/api/v1/people", "Adds a person (201 with the person and its id)",
               HandleAddPerson, PersonSchema(), Person, PersonErrors);
        // The dispatcher does not read OkStatus. The value describes the route, and the handler
        // itself has to send the 201, so the two must be kept in step.
        R.back().OkStatus = 201;
        Access("POST", "/api/v1/people/import",
               "Adds or updates people from CSV "
               "(name,external_id,card,valid_from,valid_until,groups): all or nothing",
               HandleImportPeople, nullptr,
               {{"type", "object"},
                {"properties",
                 {{"outcome", {{"type", "string"}}},
                  {"lines", {{"type", "integer"}}},
                  {"added", {{"type", "integer"}}},
                  {"changed", {{"type", "integer"}}},
                  {"unchanged", {{"type", "integer"}}}}}},
               {{"400",
                 "bad lines, listed in 'lines' with their line numbers; not CSV; the wrong header: "
                 "nothing "
                 "changed"},
                {"409", "a conflict between two groups (both named): nothing changed"}});
        // Cannot be mistaken for "/api/v1/people/{id}": that pattern needs a '/' after "people",
        // where this path has a '.'.
        Access("GET", "/api/v1/people.csv", "Every person as CSV, in the import's format",
               HandleExportPeople);
        Access(
            "GET", "/api/v1/people/{id}", "One person", HandlePerson, nullptr, Person,
            {{"400", "the id is not a whole number 1..2^53-1"}, {"404", "no person with this id"}});
        std::map<std::string, std::string> PutErrors = PersonErrors;
        PutErrors["404"] = "no person with this id";
        Access("PUT", "/api/v1/people/{id}",
               "Replaces a person (every field; the ones left out take their defaults)",
               HandlePutPerson, PersonSchema(), Person, PutErrors);
        Access("DELETE", "/api/v1/people/{id}", "Deletes a person with its cards and memberships",
               HandleDeletePerson, nullptr, nullptr,
               {{"400", "a body was given, or a bad id"}, {"404", "no person with this id"}});
        Access("GET", "/api/v1/groups", "Every access group", HandleGroups, nullptr,
               {{"type", "object"},
                {"properties", {{"groups", {{"type", "array"}, {"items", Group}}}}}});
        Access("PUT", "/api/v1/groups/{name}", "Creates (201) or replaces (200) an access group",
               HandlePutGroup, GroupSchema(), Group,
               {{"400", "bad input, or a controller that the configuration does not list (named)"},
                {"409", "a conflict between two groups on a card (both named): nothing changed"}});
        Access("DELETE", "/api/v1/groups/{name}", "Deletes an access group; its members leave it",
               HandleDeleteGroup, nullptr, nullptr,
               {{"400", "a body was given"}, {"404", "no group of that name"}});
        Access(
            "GET", "/api/v1/controllers/{name}/access",
            "What this controller must hold, computed from people, cards and groups (card order)",
            HandleControllerAccess, nullptr, AccessListSchema(),
            {{"404", "no controller of that name"}});
        Access("GET", "/api/v1/sync",
               "The card sync of every managed controller (one that a group names)", HandleSync,
               nullptr,
               {{"type", "object"},
                {"properties", {{"controllers", {{"type", "array"}, {"items", SyncSchema()}}}}}});
        Access("POST", "/api/v1/controllers/{name}/sync",
               "Writes the controller's whole card list again (a replaced controller); 202 with "
               "its sync state",
               HandleForceSync, nullptr, SyncSchema(),
               {{"400", "a body was given"},
                {"404", "no controller of that name"},
                {"409", "the controller is not managed: no access group names it"}});
        R.back().OkStatus = 202;
    }

    Access("GET", "/api/v1/directory",
           "The LDAP directory sync: last round, counts, next round, last error", HandleDirectory);
    Access("POST", "/api/v1/directory/sync", "Runs a directory round now and answers its outcome",
           HandleDirectorySync, nullptr, nullptr,
           {{"400", "a body was given"},
            {"404", "no [directory] in the configuration"},
            {"409", "held: it would disable more than max_disable_percent"},
            {"502", "the round changed nothing"}});
    Access("POST", "/api/v1/directory/confirm",
           "Applies the round held back for disabling too many people", HandleDirectoryConfirm,
           nullptr, nullptr,
           {{"400", "a body was given"},
            {"404", "no [directory] in the configuration"},
            {"409", "no round waits for confirmation"}});

    // The audit trail (right: ManageAccounts), retention now (Configure),
    // a person's export (ManageAccounts: personal data with the audit
    // entries that name them; recorded like a write) and erasure
    // (ManagePeopleCards).  AuditHandlers.cpp.
    {
        // Filters for the audit trail, built once for the page and once for the CSV, on the same
        // plan as EventFilters: the page allows 1000 entries and defaults to 100, and the download
        // has MaxCsvRows as both limit and default.
        const auto AuditQuery = [&](int64_t MaxLimit, int64_t DefaultLimit) {
            std::vector<TQueryParam> Q;
            TQueryParam Actor =
                Param("actor", TParamKind::Text, "only entries of this account or token (exactly)");
            Actor.Max = 200;
            Q.push_back(Actor);
            TQueryParam Action =
                Param("action", TParamKind::Text,
                      "only entries whose 'METHOD route' contains this (any case), e.g. 'erase'");
            Action.Max = 200;
            Q.push_back(Action);
            Q.push_back(Param("from", TParamKind::Timestamp,
                              "only entries written at or after this UTC time (ISO 8601)"));
            Q.push_back(Param("until", TParamKind::Timestamp,
                              "only entries written before this UTC time (ISO 8601)"));
            Q.push_back(IntParam("limit", 1, MaxLimit, DefaultLimit, "at most this many entries"));
            Q.push_back(
                IntParam("after", 0, MaxId, nullptr, "only entries with an id above this one"));
            Q.push_back(
                IntParam("before", 1, MaxId, nullptr, "only entries with an id below this one"));
            TQueryParam Order = Param("order", TParamKind::Choice,
                                      "asc: oldest first (page on with after=next); desc: newest "
                                      "first (page on with before=next)");
            Order.Choices = {"asc", "desc"};
            Order.Default = "asc";
            Q.push_back(Order);
            return Q;
        };
        Fixed("GET", "/api/v1/audit", true,  // TRight::ManageAccounts
              "The audit trail: who wrote what, from where, with what outcome; one page",
              HandleAudit, AuditQuery(1000, 100));
        Fixed("GET", "/api/v1/audit.csv", true,  // TRight::ManageAccounts
              "The audit entries that the filters select, as a CSV download", HandleAuditCsv,
              AuditQuery(MaxCsvRows, MaxCsvRows), "text/csv");
        Fixed("POST", "/api/v1/retention/run", true,  // TRight::Configure
              "Runs retention now: removes what [retention] no longer keeps; answers the counts",
              HandleRetentionRun);
        R.back().Writes = true;
        Fixed("GET", "/api/v1/people/{id}/export", true,  // TRight::ManageAccounts
              "Everything stored about a person as one JSON document (recorded in the audit)",
              HandlePersonExport);
        // Marks a GET as a write so that it leaves an audit row, and so that it is refused with
        // 503 when that row cannot be stored. A refusal for lack of rights is recorded too, since
        // Refuse looks at the same flag. The CSRF check goes by the method instead, so an
        // operator's session needs no extra header here.
        R.back().Writes = true;
        Fixed("POST", "/api/v1/people/{id}/erase", true,  // TRight::ManagePeopleCards
              "Erases a person: removed, their card numbers in past events replaced by marks",
              HandlePersonErase);
        R.back().Writes = true;
    }
    // SCIM 2.0 for identity providers (ScimHandlers.cpp).  Every one needs
    // the SCIM token kind (token new NAME --scim); right: Read for the
    // GETs, ManagePeopleCards for the writes.
    const auto Scim = [&](const char *Method, const char *Path, const char *Summary,
                          THandler Handler, std::map<std::string, std::string> Errors = {}) {
        TRoute Route;
        Route.Method = Method;
        Route.Path = Path;
        // Changes three things in DispatchRoute: a SCIM token is let through to the route, the
        // query string is left to the handler instead of ParseQuery, and a store failure in the
        // handler is answered with SendScimError.
        Route.Scim = true;
        Route.Writes = Route.Method != "GET";  // audited
        // Its audit row gets the request without a password, from the
        // handler (ScimHandlers.cpp), not the body as it came.
        Route.SecretBody = Route.Writes;
        Route.Summary = Summary;
        Route.Description =
            "SCIM 2.0 (RFC 7644): needs a SCIM token (token new NAME --scim); any other token is "
            "answered 403. Answers and errors are application/scim+json.";
        Route.Handler = std::move(Handler);
        Route.Produces = "application/scim+json";
        Route.Consumes = "application/scim+json";
        Route.Errors = std::move(Errors);
        // Set after the caller's map has been moved in, so each SCIM row documents the 403 and a
        // caller cannot leave it out.
        Route.Errors["403"] = "not a SCIM token";
        if (Route.Writes) Route.Body = json{{"type", "object"}};
        R.push_back(std::move(Route));
    };
    {
        const std::map<std::string, std::string> Bad = {
            {"400",
             "invalidSyntax, invalidValue, invalidPath, noTarget, mutability: nothing "
             "changed"},
            {"409", "uniqueness (a userName or card taken): nothing changed"}};
        // For the rows that name a resource by id and also take a body: they can fail on the input
        // or on the id. The POSTs create without an id and keep the plain map.
        std::map<std::string, std::string> Known = Bad;
        Known["404"] = "no such resource";
        Scim("GET", "/scim/v2/Users",
             "SCIM users (filter userName/externalId/displayName eq \"...\"; startIndex, count)",
             HandleScimUsers, {{"400", "invalidFilter: the filter is not ATTRIBUTE eq \"VALUE\""}});
        Scim("POST", "/scim/v2/Users", "Creates a SCIM user (a person with its cards)",
             HandleScimAddUser, Bad);
        Scim("GET", "/scim/v2/Users/{id}", "One SCIM user", HandleScimUser,
             {{"404", "no such user"}});
        Scim("PUT", "/scim/v2/Users/{id}", "Replaces a SCIM user", HandleScimPutUser, Known);
        Scim("PATCH", "/scim/v2/Users/{id}", "Changes a SCIM user (add, replace, remove)",
             HandleScimPatchUser, Known);
        Scim("DELETE", "/scim/v2/Users/{id}", "Deletes a SCIM user with its cards (204)",
             HandleScimDeleteUser, {{"404", "no such user"}});
        Scim("GET", "/scim/v2/Groups", "The SCIM groups of [scim.groups] (filter displayName eq)",
             HandleScimGroups, {{"400", "invalidFilter"}});
        Scim("POST", "/scim/v2/Groups",
             "Sets the members of a group of [scim.groups] by its displayName (201)",
             HandleScimAddGroup, Bad);
        Scim("GET", "/scim/v2/Groups/{id}", "One SCIM group with its members", HandleScimGroup,
             {{"404", "no such group"}});
        Scim("PUT", "/scim/v2/Groups/{id}", "Replaces a SCIM group's members", HandleScimPutGroup,
             Known);
        Scim("PATCH", "/scim/v2/Groups/{id}", "Changes a SCIM group's members",
             HandleScimPatchGroup, Known);
        Scim("DELETE", "/scim/v2/Groups/{id}",
             "Every SCIM member leaves the group (204; the group stays in [scim.groups])",
             HandleScimDeleteGroup, {{"404", "no such group"}});
        Scim("GET", "/scim/v2/ServiceProviderConfig", "What this SCIM endpoint supports",
             HandleScimServiceProviderConfig);
        Scim("GET", "/scim/v2/ResourceTypes", "The resource types User and Group",
             HandleScimResourceTypes);
        Scim("GET", "/scim/v2/ResourceTypes/{id}", "One resource type", HandleScimResourceType,
             {{"404", "no such resource type"}});
        Scim("GET", "/scim/v2/Schemas", "The schemas: User, Group and the cards' extension",
             HandleScimSchemas);
        Scim("GET", "/scim/v2/Schemas/{id}", "One schema, by its URN", HandleScimSchema,
             {{"404", "no such schema"}});
    }
    // Operators' sessions and accounts (Sessions.cpp, AccountHandlers.cpp).
    {
        const json SignIn{
            {"type", "object"},
            {"required", {"user", "password"}},
            {"properties", {{"user", {{"type", "string"}}}, {"password", {{"type", "string"}}}}}};
        Access("POST", "/api/v1/session",
               "Signs an operator in: a session cookie and the CSRF token for writes", HandleSignIn,
               SignIn, nullptr,
               {{"400", "not {user, password}"},
                {"415", "the body is not sent as application/json"},
                {"401", "the user name or the password is wrong"},
                {"403", "the account is disabled"},
                {"429", "the account is locked, or too many failed sign-ins from this address"}});
        // Nobody could sign in if this needed a sign-in first. With the flag off, DispatchRoute
        // skips authentication and the check of rights for this row, and the loop at the end of
        // MakeRoutes gives it no right.
        R.back().NeedsToken = false;
        R.back().Writes = false;  // its own audit row, without the password
        Access("GET", "/api/v1/session",
               "Who is signed in (operator or token): user, role, rights; an operator's CSRF "
               "token",
               HandleSessionInfo);
        Access("DELETE", "/api/v1/session", "Signs the operator out: the session ends everywhere",
               HandleSignOut, nullptr, nullptr, {{"400", "an API token has no session"}});
        // The dispatcher writes no audit row for signing out. The CSRF check still covers it,
        // because that check looks at the method and not at this flag.
        R.back().Writes = false;
        const json Account{{"type", "object"}};
        const json Text{{"type", "string"}};
        const std::map<std::string, std::string> Errors = {
            {"400", "bad input (an unknown field, a bad name or role, a weak password)"},
            {"404", "no operator of that name"},
            {"409", "a name in use, or it would leave no enabled admin"}};
        Access("GET", "/api/v1/accounts", "Every operator (never a password hash)", HandleAccounts);
        Access("POST", "/api/v1/accounts", "Adds an operator (201)", HandleAddAccount,
               json{{"type", "object"},
                    {"required", {"name", "role", "password"}},
                    {"properties",
                     {{"name", Text}, {"role", Text}, {"password", Text}, {"display_name", Text}}}},
               Account, Errors);
        R.back().OkStatus = 201;
        // The body holds a password. With this flag the first audit row stores "{}" in its place;
        // the completed row takes its arguments from what the handler leaves in
        // Call.AuditArguments, so a handler must not put the password there.
        R.back().SecretBody = true;
        Access("POST", "/api/v1/accounts/{name}/disable",
               "Disables an operator: its sessions and streams end", HandleDisableAccount, nullptr,
               nullptr, Errors);
        Access("POST", "/api/v1/accounts/{name}/enable",
               "Enables an operator and clears its lock and failed sign-ins", HandleEnableAccount,
               nullptr, nullptr, Errors);
        Access("PUT", "/api/v1/accounts/{name}/password",
               "Sets an operator's password (its sessions end, its lock is cleared)",
               HandleAccountPassword,
               json{{"type", "object"},
                    {"required", {"password"}},
                    {"properties", {{"password", Text}}}},
               nullptr, Errors);
        R.back().SecretBody = true;
        // The enum lists the three role names for the schema. DispatchRoute does not check a body
        // against the schema, so the handler has to turn down other names.
        Access("PUT", "/api/v1/accounts/{name}/role", "Sets an operator's role", HandleAccountRole,
               json{{"type", "object"},
                    {"required", {"role"}},
                    {"properties",
                     {{"role", {{"type", "string"}, {"enum", {"viewer", "desk", "admin"}}}}}}},
               nullptr, Errors);
    }

    // Generates one route for each operation that has an HTTP form, so a new operation needs no
    // line here. These rows come last in the table, so a hand-written route of the same method and
    // path would win over a generated one.
    for (const TOperation &Op : Operations()) {
        const TOperationRoute *Form = OperationRoute(Op.Name);
        if (!Form) continue;  // not offered over HTTP
        TRoute Route;
        Route.Method = Form->Method;
        Route.Path = "/api/v1/controllers/{name}" + std::string(Form->Path);
        Route.NeedsToken = true;
        // Either reason is enough: an operation marked as writing is audited even when its form is
        // a GET, and a form with another method is audited even when the operation is not marked.
        Route.Writes = Op.Writes || Route.Method != "GET";
        // The row keeps a pointer into the operations table, and the handler below keeps a
        // reference to the same entry. The table behind Operations() must therefore live, unmoved,
        // as long as the routes do, which is until the program ends.
        Route.Operation = &Op;
        Route.Summary = Op.Summary;
        // Method is copied into the handler because Route is a local of this loop and is moved
        // away below; capturing it by reference would leave it dangling. Op may be captured by
        // reference, as it refers to the table entry and not to a copy.
        Route.Handler = [&Op, Method = Route.Method](TContext &Context, TCall &Call) {
            RunOperation(Context, Call, Op, Method);
        };
        R.push_back(std::move(Route));
    }
    // Runs after all rows are in place, because RouteRight looks at the finished row and
    // NeedsToken may have been changed through R.back(). A row that needs a sign-in but gets no
    // right here is refused by the dispatcher, so a forgotten rule closes the route instead of
    // opening it.
    for (TRoute &Route : R)
        if (Route.NeedsToken) Route.Right = RouteRight(Route);
    return R;
}

}  // namespace

// Derives whom or what a request was about from its path, for audit rows whose handler named no
// subject: "/api/v1/people/42/export" gives "person:42" and "/api/v1/controllers/front/sync" gives
// "controller:front". Paths outside the three kinds give an empty string, and so does
// "/api/v1/people" itself, since the prefixes end in '/'.
std::string AuditSubjectOf(const std::string &Path) {
    static const std::pair<const char *, const char *> Kinds[] = {
        {"/api/v1/people/", "person:"},
        {"/api/v1/groups/", "group:"},
        {"/api/v1/controllers/", "controller:"}};
    for (const auto &[Prefix, Kind] : Kinds) {
        const std::string P = Prefix;
        if (Path.rfind(P, 0) != 0) continue;
        // For "/api/v1/people/42/export" the prefix has 15 characters and the next '/' is at 17,
        // so 2 characters are taken. With no further '/', find gives npos; npos less the prefix
        // length is still far more than what is left, and substr stops at the end of the path.
        const std::string Name = Path.substr(P.size(), Path.find('/', P.size()) - P.size());
        // The import route sits where an id would be, but it concerns no single person, so it must
        // not be recorded as "person:import".
        if (Name.empty() || Name == "import") return "";
        // The name comes from the request and can be of any length, so the subject keeps at most
        // its first 64 bytes.
        return Kind + Name.substr(0, 64);
    }
    return "";
}

namespace {

// Logs the finished call and stores its audit row, reading status and body from the response, so
// it has to run after the answer has been written. Id is the row that DispatchRoute stored before
// the handler ran; the default 0 is for refusals, which happen before any such row exists.
void Audit(TContext &Context, TCall &Call, const std::string &Method, int64_t Id = 0) {
    const int Status = Call.Response.status;
    // The outcome is sought in three places: what the handler or dispatcher set, then a string
    // "outcome" in a JSON answer, then the status alone. A 204 with an empty body ends as
    // "accepted".
    std::string Outcome = Call.AuditOutcome;
    if (Outcome.empty()) {
        // The last argument turns exceptions off: a body that is not JSON, such as a CSV or an
        // empty one, gives a discarded value that fails is_object() and falls through to the
        // status.
        const json Body = json::parse(Call.Response.body, nullptr, false);
        if (Body.is_object() && Body.contains("outcome") && Body["outcome"].is_string())
            Outcome = Body["outcome"].get<std::string>();
        else
            Outcome = Status < 300 ? "accepted" : "error";
    }
    LogInfo("http: " + Method + " " + LogPath(Call.Request.path) + " by '" + Call.Principal.Name +
            "': " + std::to_string(Status) + " " + Outcome);
    TAuditEntry Entry;
    Entry.Token = Call.Principal.Name;
    Entry.Method = Method;
    Entry.Route = Call.Request.path;
    // A null becomes "{}", and a string is stored as it is, since dump() would put quotes around
    // it. The replace handler makes dump() substitute bytes that are not UTF-8; by default it
    // would throw, and this line stands outside the try below, after the call has already run.
    Entry.Arguments =
        Call.AuditArguments.is_null() ? std::string("{}")
        : Call.AuditArguments.is_string()
            ? Call.AuditArguments.get<std::string>()
            : Call.AuditArguments.dump(-1, ' ', false, json::error_handler_t::replace);
    Entry.Outcome = Outcome;
    Entry.Status = Status;
    Entry.Role = RoleName(Call.Principal.Role);
    Entry.Client = Call.Request.remote_addr;
    Entry.Subject =
        Call.AuditSubject.empty() ? AuditSubjectOf(Call.Request.path) : Call.AuditSubject;
    Entry.Id = Id;  // the row written before the call ran
    // By now the call has run or been refused and its answer is set, so a failure here is logged
    // and the answer stands. The row that can stop a write is the one DispatchRoute stores
    // beforehand.
    try {
        Context.Store.Audit(Entry);
    } catch (const std::exception &E) {
        LogError(std::string("http: the audit row of a ") + Method + " " +
                 LogPath(Call.Request.path) + " could not be stored: " + E.what());
    }
}

// Takes one request through fixed stages: web assets, route lookup, sign-in, 404 or 405, CSRF,
// rights, query, first audit row, handler, completed audit row. Each stage that fails writes the
// answer and returns. The order matters: sign-in comes before anything is said about the route,
// and the audit row comes after the refusals but before the handler.
void DispatchRoute(TContext &Context, const THttpRequest &Req, THttpResponse &Res,
                   const std::string &Body) {
    // A HEAD is matched, checked and audited as a GET. Req.method keeps the original word, which
    // the error messages use.
    const std::string Method = Req.method == "HEAD" ? "GET" : Req.method;
    const std::string &Path = Req.path;

    // Assets are served before any sign-in. A path that is no asset falls through to the routes
    // below, which is how /healthz, /metrics and /scim/v2 stay reachable with the web pages
    // switched on.
    if (Context.Config.Http.Web && Path.rfind("/api/", 0) != 0) {
        // Both names lead to one asset, stored under "/". The conditional yields a temporary
        // string, which the const reference keeps alive until the end of the block.
        const std::string &AssetPath = Path == "/index.html" ? std::string("/") : Path;
        for (const TAsset &A : WebAssets()) {
            if (A.Path != AssetPath) continue;
            if (Method != "GET") {
                Res.set_header("Allow", "GET, HEAD");
                SendError(Res, 405, "method not allowed",
                          Req.method + " is not allowed here; use GET");
                return;
            }
            ServeAsset(Req, Res, A);
            return;
        }
    }

    const bool Api = Path.rfind("/api/", 0) == 0;
    const bool ScimPath = IsScimPath(Path);
    // Working space for the loop: MatchPath clears and refills it for each row, even for rows that
    // fail. The values of the chosen row are therefore copied to RouteArgs.
    std::map<std::string, std::string> Args;
    const TRoute *Route = nullptr;
    std::map<std::string, std::string> RouteArgs;
    std::vector<std::string> Allowed;
    // Stops at the first row that fits path and method. Rows that fit the path alone leave their
    // method in Allowed, which tells a 405 from a 404 later; it can be filled even when a route is
    // found, and is read only when none is.
    for (const TRoute &R : Routes()) {
        if (!MatchPath(R.Path, Path, Args)) continue;
        if (R.Method == Method) {
            Route = &R;
            RouteArgs = Args;
            break;
        }
        Allowed.push_back(R.Method);
    }
    // Under /api/ everything but the sign-in needs a sign-in or a token,
    // and under /scim/v2 a SCIM token, before anything about the route is
    // said.
    std::optional<TPrincipal> Principal;
    // An unknown path or method has no Route, so it needs a sign-in as well, and a caller without
    // one cannot find out which routes exist. The method counts too: POST /api/v1/session passes
    // freely, while PUT on the same path must authenticate before it gets its 405.
    if (Api && !(Route && !Route->NeedsToken)) {
        Principal = Authenticate(Context, Req, Res);
        // Nothing more is written after an empty result: Authenticate gets Res and is relied on to
        // have put the refusal there. The same holds for ScimAuthenticate.
        if (!Principal) return;
        if (Principal->Scim) {
            SendError(Res, 403, "forbidden",
                      "the token '" + Principal->Name +
                          "' is a SCIM token: it may only reach /scim/v2; use an API token here");
            return;
        }
    } else if (ScimPath) {
        Principal = ScimAuthenticate(Context, Req, Res);
        if (!Principal) return;
    }
    // Comes before the general case so that SCIM clients get their own error format for unknown
    // resources and methods.
    if (!Route && ScimPath) {
        SendScimError(Res, Allowed.empty() ? 404 : 405, "",
                      Allowed.empty() ? "no such SCIM resource: " + Req.method + " " + Path
                                      : Req.method + " is not allowed on " + Path);
        return;
    }
    if (!Route) {
        if (!Allowed.empty()) {
            std::string Allow;
            // HEAD is not in the table, so it is added wherever GET is allowed. A PATCH on
            // /api/v1/lockdown collects GET, POST and DELETE and answers "Allow: GET, POST,
            // DELETE, HEAD".
            for (const auto &M : Allowed) Allow += (Allow.empty() ? "" : ", ") + M;
            if (std::find(Allowed.begin(), Allowed.end(), "GET") != Allowed.end())
                Allow += ", HEAD";
            Res.set_header("Allow", Allow);
            SendError(Res, 405, "method not allowed",
                      Req.method + " is not allowed on " + Path + "; allowed: " + Allow);
            return;
        }
        SendError(Res, 404, "not found",
                  Api ? "no such route: " + Req.method + " " + Path +
                            " (see /api/v1/openapi.json for every route)"
                      : "nothing here: " + Path);
        return;
    }
    // Reached without a principal by routes outside /api/ and /scim/v2 that need a token, such as
    // /metrics; the others have authenticated above.
    if (Route->NeedsToken && !Principal) {
        Principal = Authenticate(Context, Req, Res);
        if (!Principal) return;
    }
    // A SCIM token reaches /scim/v2 and nothing else.
    if (Principal && Principal->Scim && !Route->Scim) {
        // Under /api/ such a token was turned away before the lookup result was used; this catches
        // it on a route like /metrics, where sign-in has just taken place.
        SendError(Res, 403, "forbidden",
                  "the token '" + Principal->Name +
                      "' is a SCIM token: it may only reach /scim/v2; use an API token here");
        return;
    }

    // Routes without a sign-in get a default TPrincipal. It must not count as an operator, or the
    // CSRF check below would demand of the sign-in itself a token that is only handed out by
    // signing in.
    TCall Call{
        Req,    Res,          RouteArgs, Principal.value_or(TPrincipal{}), Body, json::object(),
        json(), std::string()};
    // Answers 403 and, for routes marked as writes, records the attempt. No Id is passed because
    // the "requested" row is not written until later, so a refusal makes a row of its own.
    const auto Refuse = [&](const std::string &Outcome, const std::string &Message) {
        SendError(Res, 403, Outcome, Message);
        if (Route->Writes) {
            Call.AuditOutcome = Outcome;
            Audit(Context, Call, Method);
        }
    };
    // A session's writes carry its CSRF token in a header, which another
    // site's page cannot send; a bearer token needs none (no browser sends
    // it by itself).
    if (Call.Principal.Operator && Method != "GET" &&
        !CsrfMatches(Call.Principal, Req.get_header_value(CsrfHeader))) {
        Refuse("csrf", std::string("a write with a session cookie needs the header ") + CsrfHeader +
                           " with the session's CSRF token (GET /api/v1/session gives it)");
        return;
    }
    // The one check of rights: every route that needs a sign-in names the
    // right it needs (RouteRights.cpp).
    if (Route->NeedsToken && (!Route->Right || !Allows(Call.Principal.Role, *Route->Right))) {
        const std::string Who = (Call.Principal.Operator ? "the operator '" : "the token '") +
                                Call.Principal.Name + "' (role " + RoleName(Call.Principal.Role) +
                                ")";
        // A route without a right is refused for everyone, whatever the role, and says so in its
        // message, so that a missing rule is noticed and not taken for a lack of rights.
        Refuse("forbidden", Route->Right ? Who + " lacks the right '" + RightName(*Route->Right) +
                                               "' that this needs"
                                         : std::string("this route has no rule of rights"));
        return;
    }
    // Operation routes carry no Query list; their calls go through RunOperation. For the others a
    // query that does not parse ends here with 400, before the audit row, so such a request leaves
    // no trace in the audit even when the route writes.
    if (!Route->Operation && !Route->Scim) {  // SCIM's handlers read their own parameters
        std::string Error;
        if (!ParseQuery(Route->Query, Req, Call.Query, Error)) {
            SendError(Res, 400, "bad input", Error);
            return;
        }
    }
    // A write is recorded before it runs: one whose audit row cannot be
    // stored is refused before anything reaches a controller.
    int64_t AuditId = 0;
    if (Route->Writes) {
        try {
            // The first of two steps: Audit() below completes this row by its id once the result
            // is known, adding role, client and subject. The body is cut to 4096 bytes so that a
            // large import does not swell the audit, and a secret body is replaced by "{}".
            AuditId = Context.Store.Audit(
                {.Token = Call.Principal.Name,
                 .Method = Method,
                 .Route = Path,
                 .Arguments = Route->SecretBody ? std::string("{}") : Body.substr(0, 4096),
                 .Outcome = "requested"});
        } catch (const std::exception &E) {
            LogError("http: " + Method + " " + LogPath(Path) +
                     " refused: its audit row could not be stored: " + E.what());
            SendError(Res, 503, "store error",
                      "the gateway's store failed, so nothing was run; try again");
            return;
        }
    }
    // Only a store failure is turned into an answer here, so that the audit row can still be
    // completed with it. Any other exception goes on to Dispatch, past the Audit call below, and
    // the row keeps the outcome "requested".
    try {
        Route->Handler(Context, Call);
    } catch (const TStoreError &E) {
        LogError(std::string("http: ") + Method + " " + LogPath(Path) + ": store: " + E.what());
        if (Route->Scim)
            SendScimError(Res, 503, "", "the gateway's store failed (see its log); try again");
        else
            SendError(Res, 503, "store error",
                      "the gateway's store failed (see the gateway's log); try again");
        // Set explicitly, replacing whatever the handler may have left, so that the audit names
        // the store as the cause and does not read the outcome from the answer.
        Call.AuditOutcome = "store error";
    }
    if (Route->Writes) Audit(Context, Call, Method, AuditId);
}

}  // namespace

// The table is built on the first call and then shared; the language makes that first construction
// safe when several threads arrive at once. It is const and does not change afterwards, so
// DispatchRoute may keep pointers to its rows.
const std::vector<TRoute> &Routes() {
    static const std::vector<TRoute> All = MakeRoutes();
    return All;
}

// The outer guard around DispatchRoute: an exception that gets this far becomes a 503 or 500, with
// the details in the log and a general message for the client. Store errors inside a handler are
// answered further in; those caught here come from the steps around it, such as the sign-in.
void Dispatch(TContext &Context, const THttpRequest &Req, THttpResponse &Res,
              const std::string &Body) {
    try {
        DispatchRoute(Context, Req, Res, Body);
    } catch (const TStoreError &E) {
        LogError("http: " + Req.method + " " + LogPath(Req.path) + ": store: " + E.what());
        SendError(Res, 503, "store error",
                  "the gateway's store failed (see the gateway's log); try again");
    } catch (const std::exception &E) {
        LogError("http: " + Req.method + " " + LogPath(Req.path) + ": " + E.what());
        SendError(Res, 500, "error", "the gateway failed on this request; see its log");
    }
}

}  // namespace virede::gateway::api
