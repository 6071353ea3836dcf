// Inside the HTTP outlet: the route table that both the server and the
// OpenAPI document are made from, the helpers that answer JSON, and the
// pieces split by concern (Auth.cpp, Answers.cpp, Query.cpp, Routing.cpp,
// the handlers by resource, StaticFiles.cpp, EventStream.cpp, Metrics.cpp,
// OpenApi.cpp).  Not used outside gateway/api.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/config/Config.h"
#include "gateway/api/HttpMessage.h"
#include "gateway/common/Metrics.h"
#include "gateway/operations/OperationTable.h"
#include "gateway/operations/Outcome.h"
#include "gateway/store/Store.h"
#include "gateway/config/Tokens.h"
#include "gateway/config/Roles.h"
#include "gateway/api/Sessions.h"
#include "common/TimeForms.h"

namespace virede::gateway {

class TStore;
class TWorkers;
struct TControllerStatus;
class TOwnership;
class TLockdown;
class TAlarms;
class TRetention;
struct TAsset;

namespace api {

using nlohmann::json;

// A comment line on an idle event stream this often.
constexpr int KeepAliveSeconds = 15;
// Rows of one CSV download at most.
constexpr int64_t MaxCsvRows = 1000000;
// Nesting of a JSON body at most.
constexpr int MaxJsonDepth = 32;
// Event ids go up to 2^53 - 1, exact in every JSON reader.
constexpr int64_t MaxEventId = 9007199254740991;

// The controllers' state as GET /controllers and /controllers/{name} serve
// it: each controller's JSON text made once and shared by every request
// that comes within TControllersSnapshot::MaxAge (ControllerHandlers.cpp).
struct TControllersText {
    std::shared_ptr<const std::string> List;              // the whole answer of GET /controllers
    std::map<std::string, std::string, std::less<>> One;  // name -> the answer for one
};

class TControllersSnapshot {
public:
    // How old a snapshot may be when a request comes; writes (any request
    // but GET and HEAD) make the next read build a new one.
    static constexpr std::chrono::milliseconds MaxAge{25};
    // The current snapshot, built with Build when it is too old; the
    // requests that come while one is built share it.
    std::shared_ptr<const TControllersText> Get(
        const std::function<std::shared_ptr<const TControllersText>()> &Build);
    void Invalidate() { FStale = true; }
    // A snapshot young enough is there: Get would not build.
    bool Fresh();

private:
    std::mutex FMutex;
    std::condition_variable FBuilt;
    bool FBuilding = false;
    std::atomic<bool> FStale{true};
    std::chrono::steady_clock::time_point FAt{};
    std::shared_ptr<const TControllersText> FText;
};

struct TContext {
    const TConfig &Config;
    TStore &Store;
    TWorkers &Workers;
    TTokenFile &Tokens;
    TOwnership &Ownership;
    const TMetrics &Metrics;  // the other parts' figures for /metrics
    std::atomic<bool> Stopping{false};
    std::atomic<int> Streams{0};
    std::shared_ptr<class TEventHub> Hub = nullptr;  // EventStream.cpp; set by the server
    TLockdown *Lockdown = nullptr;                   // set before the server starts
    TAlarms *Alarms = nullptr;                       // set before the server starts
    TRetention *Retention = nullptr;                 // likewise
    std::shared_ptr<class TSignIns> SignIns = std::make_shared<TSignIns>();  // Sessions.h
    std::shared_ptr<TControllersSnapshot> Controllers = std::make_shared<TControllersSnapshot>();
};

// A query parameter of a fixed route: parsed and range-checked from the
// same description that the OpenAPI document shows.
enum class TParamKind { Integer, Boolean, Text, Timestamp, Choice, Name };

struct TQueryParam {
    std::string Name;
    TParamKind Kind = TParamKind::Integer;
    int64_t Min = 0;
    int64_t Max = 0;
    std::vector<std::string> Choices;
    json Default;  // null: none
    std::string Description;
};

struct TCall {
    const THttpRequest &Request;
    THttpResponse &Response;
    std::map<std::string, std::string> PathArgs;  // {name} segments
    TPrincipal Principal;
    const std::string &Body;
    json Query = json::object();  // parsed query parameters
    // What the audit records for a write (set by the handler).
    json AuditArguments;
    std::string AuditOutcome;
    // What the entry is about ("person:12"); empty: taken from the path.
    std::string AuditSubject = {};
};

using THandler = std::function<void(TContext &, TCall &)>;

struct TRoute {
    std::string Method;  // "GET", "POST", "PUT"
    std::string Path;    // "/api/v1/controllers/{name}/clock"
    bool NeedsToken = true;
    bool Writes = false;                    // needs a read-write token; audited
    const TOperation *Operation = nullptr;  // generated from the table
    std::vector<TQueryParam> Query;         // fixed routes
    std::string Summary;
    std::string Description;
    std::string Produces = "application/json";
    // Routes outside the operations table may describe their body and
    // answers here (null: none / the default).
    json Body;  // the request body's schema
    std::string Consumes = "application/json";
    json Ok;  // the schema of the success answer
    int OkStatus = 200;
    std::map<std::string, std::string> Errors;  // status: when
    THandler Handler;
    // Under /scim/v2: reached only with a SCIM token (and such a token
    // reaches nothing else); answers and errors in SCIM's form.
    bool Scim = false;
    // The right that the caller's role must have (RouteRights.cpp); none
    // for a route that needs no sign-in (NeedsToken false).  A route
    // needing a sign-in without a right is refused to everyone.
    std::optional<TRight> Right;
    // The body is not recorded as it came (it holds a password): the
    // handler sets what the audit records.
    bool SecretBody = false;
};

// Every route the server answers, fixed ones and the operations' ones.
const std::vector<TRoute> &Routes();

// Answers.
void SendJson(THttpResponse &Res, int Status, const json &Body);
void SendError(THttpResponse &Res, int Status, const std::string &Outcome,
               const std::string &Message, const json &Extra = json::object());
void SendOutcome(THttpResponse &Res, const TResult &Result);

// A request path as it may go into a log line: control characters and
// anything past 200 bytes replaced, so that a request cannot forge lines.
std::string LogPath(const std::string &Path);

// Auth.cpp: the principal of the request's bearer token, or an answer
// (401) already given.
std::optional<TPrincipal> Authenticate(TContext &Context, const THttpRequest &Req,
                                       THttpResponse &Res);

// Routing.cpp: one request, already read (Body) and within the size limit.
void Dispatch(TContext &Context, const THttpRequest &Req, THttpResponse &Res,
              const std::string &Body);

// Answers.cpp: the message of an outcome whose result has none.
std::string DefaultMessage(TOutcome Outcome);

// Query.cpp
bool ParseQuery(const std::vector<TQueryParam> &Params, const THttpRequest &Req, json &Out,
                std::string &Error);
// A whole decimal number (a sign only as "-"), and true/false/1/0.
bool ParseInt(const std::string &Text, int64_t &Value);
bool ParseBool(const std::string &Text, bool &Value);
// "YYYY-MM-DD[THH:MM[:SS[.mmm]]][Z]" to "YYYY-MM-DDTHH:MM:SS.mmmZ"; nullopt
// when malformed (common/TimeForms.h).
using common::NormaliseTimestamp;

// ControllerHandlers.cpp
void HandleControllers(TContext &Context, TCall &Call);
void HandleController(TContext &Context, TCall &Call);
// 404 for a controller that the configuration does not list.
void NoSuchController(THttpResponse &Res, const std::string &Name);

// StatusHandlers.cpp
void HandleWhoami(TContext &Context, TCall &Call);
void HandleHealthz(TContext &Context, TCall &Call);
void HandleReadyz(TContext &Context, TCall &Call);
void HandleMetrics(TContext &Context, TCall &Call);
void HandleOpenApi(TContext &Context, TCall &Call);

// OperationHandlers.cpp: an operation's route (and a batch of it).
// A JSON body (empty: {}), nested at most MaxJsonDepth; false with Error.
bool ParseBody(const std::string &Body, json &Out, std::string &Error);
void RunOperation(TContext &Context, TCall &Call, const TOperation &Op, const std::string &Method);
// A JSON body (blank: an empty object), its nesting bounded; false with
// the reason when it is not valid JSON.
bool ParseBody(const std::string &Body, json &Out, std::string &Error);

// AccessHandlers.cpp: people, cards, access groups, and what a controller
// must hold.
void HandlePeople(TContext &Context, TCall &Call);
void HandleAddPerson(TContext &Context, TCall &Call);
void HandlePerson(TContext &Context, TCall &Call);
void HandlePutPerson(TContext &Context, TCall &Call);
void HandleDeletePerson(TContext &Context, TCall &Call);
void HandleImportPeople(TContext &Context, TCall &Call);
void HandleExportPeople(TContext &Context, TCall &Call);
void HandleGroups(TContext &Context, TCall &Call);
void HandlePutGroup(TContext &Context, TCall &Call);
void HandleDeleteGroup(TContext &Context, TCall &Call);
void HandleControllerAccess(TContext &Context, TCall &Call);
// A person's and a group's JSON form, as the people routes give them.
json PersonAsJson(const access::TPerson &P);
json GroupAsJson(const access::TGroup &G);
// Their schemas for the OpenAPI document.
json PersonSchema();
json GroupSchema();
json AccessListSchema();

// SyncHandlers.cpp: the card sync's state (null for a controller that is
// not managed) and its routes.
json SyncJson(TContext &Context, const TControllerStatus &S);
json SyncSchema();
void HandleSync(TContext &Context, TCall &Call);
void HandleForceSync(TContext &Context, TCall &Call);

// StaticFiles.cpp: one of the page's files, 304 when a revalidation
// matches.
void ServeAsset(const THttpRequest &Req, THttpResponse &Res, const TAsset &A);

// EventStream.cpp (the event's JSON form is records/Event.h's)
using gateway::EventJson;
void HandleEvents(TContext &Context, TCall &Call);
void HandleEventsCsv(TContext &Context, TCall &Call);
void HandleEventStream(TContext &Context, TCall &Call);
void HandleHourly(TContext &Context, TCall &Call);

// AttendanceHandlers.cpp: who was seen in a window of received_at.
void HandleAttendance(TContext &Context, TCall &Call);
void HandleAttendanceCsv(TContext &Context, TCall &Call);

// DirectoryHandlers.cpp: the LDAP directory sync's state, a round now,
// the confirmation of a round held back; the detail /readyz shows.
void HandleDirectory(TContext &Context, TCall &Call);
void HandleDirectorySync(TContext &Context, TCall &Call);
void HandleDirectoryConfirm(TContext &Context, TCall &Call);
void AddDirectoryReadiness(json &Body);

// ScimHandlers.cpp: the SCIM 2.0 endpoint /scim/v2 (RFC 7643, 7644).
// The URN of the extension that carries a SCIM user's cards.
extern const char *const ScimUserExtension;
bool IsScimPath(const std::string &Path);
// The principal of a SCIM token, or an answer (401, 403) already given.
std::optional<TPrincipal> ScimAuthenticate(TContext &Context, const THttpRequest &Req,
                                           THttpResponse &Res);
// An error in SCIM's form (application/scim+json); Type is the scimType
// ("" for none).
void SendScimError(THttpResponse &Res, int Status, const std::string &Type,
                   const std::string &Detail);
void HandleScimUsers(TContext &Context, TCall &Call);
void HandleScimUser(TContext &Context, TCall &Call);
void HandleScimAddUser(TContext &Context, TCall &Call);
void HandleScimPutUser(TContext &Context, TCall &Call);
void HandleScimPatchUser(TContext &Context, TCall &Call);
void HandleScimDeleteUser(TContext &Context, TCall &Call);
void HandleScimGroups(TContext &Context, TCall &Call);
void HandleScimGroup(TContext &Context, TCall &Call);
void HandleScimAddGroup(TContext &Context, TCall &Call);
void HandleScimPutGroup(TContext &Context, TCall &Call);
void HandleScimPatchGroup(TContext &Context, TCall &Call);
void HandleScimDeleteGroup(TContext &Context, TCall &Call);
void HandleScimServiceProviderConfig(TContext &Context, TCall &Call);
void HandleScimResourceTypes(TContext &Context, TCall &Call);
void HandleScimResourceType(TContext &Context, TCall &Call);
void HandleScimSchemas(TContext &Context, TCall &Call);
void HandleScimSchema(TContext &Context, TCall &Call);

// GatewayHandlers.cpp
void HandleGateways(TContext &Context, TCall &Call);

// WebhookHandlers.cpp
void HandleWebhooks(TContext &Context, TCall &Call);
json WebhooksSchema();
// LockdownHandlers.cpp
void HandleLockdownState(TContext &Context, TCall &Call);
void HandleLockdownEngage(TContext &Context, TCall &Call);
void HandleLockdownClear(TContext &Context, TCall &Call);
// The lockdown routes' bodies in the OpenAPI document.
void LockdownDocument(const TRoute &Route, json &Operation);

// AlarmHandlers.cpp
void HandleAlarms(TContext &Context, TCall &Call);
void HandleAlarmAcknowledge(TContext &Context, TCall &Call);
void HandleAlarmClear(TContext &Context, TCall &Call);
// An alarm's JSON to every open event stream (event: alarm).
void PublishAlarm(TContext &Context, const std::string &Controller, const std::string &Json);
// AuditHandlers.cpp: the audit trail (ManageAccounts), retention now
// (Configure), a person's export (ManageAccounts) and erasure
// (ManagePeopleCards).
void HandleAudit(TContext &Context, TCall &Call);
void HandleAuditCsv(TContext &Context, TCall &Call);
void HandleRetentionRun(TContext &Context, TCall &Call);
void HandlePersonExport(TContext &Context, TCall &Call);
void HandlePersonErase(TContext &Context, TCall &Call);
// The subject of a write's audit entry from its path: "person:ID",
// "group:NAME", "controller:NAME", or "".
std::string AuditSubjectOf(const std::string &Path);
// Sessions.cpp: sign-in, who is signed in, sign-out; the CSRF check.
void HandleSignIn(TContext &Context, TCall &Call);
void HandleSessionInfo(TContext &Context, TCall &Call);
void HandleSignOut(TContext &Context, TCall &Call);
bool CsrfMatches(const TPrincipal &Principal, const std::string &Sent);

// AccountHandlers.cpp: the operators' accounts (manage-accounts).
void HandleAccounts(TContext &Context, TCall &Call);
void HandleAddAccount(TContext &Context, TCall &Call);
void HandleDisableAccount(TContext &Context, TCall &Call);
void HandleEnableAccount(TContext &Context, TCall &Call);
void HandleAccountPassword(TContext &Context, TCall &Call);
void HandleAccountRole(TContext &Context, TCall &Call);

// RouteRights.cpp: the right each route needs (nullopt: no rule).
std::optional<TRight> RouteRight(const TRoute &Route);
std::optional<TRight> OperationRight(const std::string &Operation);

// Metrics.cpp
std::string MetricsText(TContext &Context);
// (EscapeLabel: Metrics.h)

// OpenApi.cpp
json OpenApiDocument(const TContext &Context);
json ArgumentSchema(const TArgument &Argument);

}  // namespace api
}  // namespace virede::gateway
