// The alarms' routes: the list (newest first, with the site's count of
// active alarms), an operator's acknowledgement with a note, and clear
// (gateway/alarms/Alarms.h has the rules and the states).
#include "gateway/alarms/Alarms.h"
#include "gateway/api/ApiInternal.h"
#include "gateway/api/EventHub.h"

namespace virede::gateway::api {

namespace {

// Counted in bytes, not characters: a note of 1000 two-byte UTF-8 characters just fits.
constexpr size_t MaxNoteBytes = 2000;

// Guards the two changes, which go through Context.Alarms; the list reads the store directly and
// is served without this check.
bool Available(TContext &Context, TCall &Call) {
    if (Context.Alarms) return true;
    SendError(Call.Response, 503, "not ready", "the alarms are not available yet; try again");
    return false;
}

// The {id} of the path, or an answer (400) given.
std::optional<int64_t> AlarmId(TCall &Call) {
    int64_t Id = 0;
    const std::string Text = Call.PathArgs["id"];
    // Ids stop at 2^53 - 1 so that they stay exact in JSON readers that hold numbers as doubles.
    if (!ParseInt(Text, Id) || Id < 1 || Id > MaxEventId) {
        SendError(Call.Response, 400, "bad input",
                  "id: '" + Text.substr(0, 40) + "' is not an alarm id (1.." +
                      std::to_string(MaxEventId) + ")");
        return std::nullopt;
    }
    return Id;
}

// The alarm a change is about ({id} of the path) and the change's JSON
// body; none, and the answer given (503, 400), when the alarms are not up
// or either is bad.
std::optional<int64_t> ChangeOf(TContext &Context, TCall &Call, json &Body) {
    // The order decides which answer wins: 503 before a bad id, a bad id before a bad body. Each
    // step sends its own answer, so a caller that gets nullopt must just return.
    if (!Available(Context, Call)) return std::nullopt;
    const std::optional<int64_t> Id = AlarmId(Call);
    if (!Id) return std::nullopt;
    std::string Error;
    if (!ParseBody(Call.Body, Body, Error)) {
        SendError(Call.Response, 400, "bad input", Error);
        return std::nullopt;
    }
    return Id;
}

// The alarm as Change() leaves it, or its refusal (404, 409).
template <class TChange>
void AnswerChange(TCall &Call, TChange Change) {
    try {
        const TAlarmRow A = Change();
        Call.AuditOutcome = "accepted";
        SendJson(Call.Response, 200, TAlarms::Json(A));
    } catch (const TAccessError &E) {
        Call.AuditOutcome = E.Status() == 404 ? "not found" : "conflict";
        SendError(Call.Response, E.Status(), Call.AuditOutcome, E.what());
    }
}

}  // namespace

void HandleAlarms(TContext &Context, TCall &Call) {
    TAlarmFilter F;
    F.State = Call.Query.value("state", std::string());
    F.Controller = Call.Query.value("controller", std::string());
    // The list runs from newest to oldest, so the page "after" an id holds older alarms. A page
    // ending in id 7 answers next 7; sent back as after=7, it becomes Before = 7 here.
    F.Before = Call.Query.value("after", int64_t{0});
    F.Limit = static_cast<int>(Call.Query.value("limit", int64_t{100}));
    const std::vector<TAlarmRow> Rows = Context.Store.Alarms(F);
    int64_t Active = 0;
    // The store gives one count per reason; the sum takes no account of the request's filter or
    // limit.
    for (const auto &[Reason, N] : Context.Store.ActiveAlarms()) Active += N;
    json List = json::array();
    for (const TAlarmRow &A : Rows) List.push_back(TAlarms::Json(A));
    // A full page is taken to mean that more may follow. With exactly 100 alarms and limit 100,
    // next is still set, and the page after it is empty with next null.
    const bool More = static_cast<int>(Rows.size()) == F.Limit;
    SendJson(Call.Response, 200,
             {{"alarms", std::move(List)},
              {"active", Active},
              {"next", More ? json(Rows.back().Id) : json(nullptr)}});
}

void HandleAlarmAcknowledge(TContext &Context, TCall &Call) {
    json Body;
    const std::optional<int64_t> Id = ChangeOf(Context, Call, Body);
    if (!Id) return;
    // Set before the body is checked, so that a refused body is there for the audit too.
    Call.AuditArguments = {{"id", *Id}, {"body", Body}};
    const auto Bad = [&](const std::string &Message) {
        SendError(Call.Response, 400, "bad input", Message);
    };
    if (!Body.is_object()) return Bad("the body is a JSON object: {\"note\": \"...\"}");
    // Unknown fields are refused, so that a slip such as "notes" gets a 400 instead of an
    // acknowledgement that silently loses its text.
    for (auto It = Body.begin(); It != Body.end(); ++It)
        if (It.key() != "note") return Bad("unknown field '" + It.key() + "' (note)");
    std::string Note;
    if (Body.contains("note")) {
        // The type is tested first because get<std::string>() throws on a value that is not a
        // string. A missing note stays the empty text.
        if (!Body["note"].is_string() || Body["note"].get<std::string>().size() > MaxNoteBytes)
            return Bad("note: a text of at most " + std::to_string(MaxNoteBytes) + " bytes");
        Note = Body["note"].get<std::string>();
    }
    // Capturing by reference is enough: AnswerChange calls the lambda before it returns.
    AnswerChange(Call, [&] { return Context.Alarms->Acknowledge(*Id, Call.Principal.Name, Note); });
}

void HandleAlarmClear(TContext &Context, TCall &Call) {
    json Body;
    const std::optional<int64_t> Id = ChangeOf(Context, Call, Body);
    if (!Id) return;
    Call.AuditArguments = {{"id", *Id}};
    // Both tests are needed, since an empty array is also empty() but is no object.
    if (!Body.is_object() || !Body.empty()) {
        SendError(Call.Response, 400, "bad input", "clear takes no body (or {})");
        return;
    }
    AnswerChange(Call, [&] { return Context.Alarms->Clear(*Id, Call.Principal.Name); });
}

void PublishAlarm(TContext &Context, const std::string &Controller, const std::string &Json) {
    if (!Context.Hub) return;
    // The blank line ends the event, so Json must be on one line: a raw line break inside it would
    // cut the data field short.
    Context.Hub->PublishAlarm(Controller, "event: alarm\ndata: " + Json + "\n\n");
}

}  // namespace virede::gateway::api
