// The lockdown's routes: its state, engaging it for some or every
// controller, and all clear (gateway/links/Lockdown.h).  Each write answers
// per door; 200 whether or not every door confirmed, with "complete"
// false and the doors that did not in "unconfirmed" (the lockdown holds
// either way: it is stored, it refuses opens, and it is applied again as
// controllers come back).
#include <algorithm>

#include "gateway/api/ApiInternal.h"
#include "gateway/links/Lockdown.h"

namespace virede::gateway::api {

namespace {

// Both the check in HandleLockdownEngage and the maxLength in LockdownDocument take the limit from
// here. The check counts bytes, not characters: a reason of 300 two-byte UTF-8 characters is 600
// bytes and is refused.
constexpr size_t MaxReasonBytes = 500;

// On false the 503 has already been sent, so the caller must return at once. The three handlers
// call it first because they go on to dereference Context.Lockdown.
bool Available(TContext &Context, TCall &Call) {
    if (Context.Lockdown) return true;
    SendError(Call.Response, 503, "not ready", "the lockdown is not available yet; try again");
    return false;
}

// Shared by engage and all clear, so that both answer in one form. State is taken by the caller
// after the change; Applied tells what happened door by door.
void SendApplied(TCall &Call, const TLockdown::TApplied &Applied, const json &State) {
    json Doors = json::array(), Unconfirmed = json::array();
    for (const TLockdown::TDoorOutcome &D : Applied.Doors) {
        json J = TLockdown::OutcomeJson(D);
        // The copy into Unconfirmed has to come before J is moved into Doors. With three doors of
        // which one did not accept, "doors" gets three entries and "unconfirmed" one.
        if (D.Result.Outcome != TOutcome::Accepted) Unconfirmed.push_back(J);
        Doors.push_back(std::move(J));
    }
    // Set before the reply is built, because the reply's "outcome" reads it back. The audit and
    // the client thus get the same word.
    Call.AuditOutcome = Applied.Complete ? "accepted" : "incomplete";
    SendJson(Call.Response, 200,
             {{"outcome", Call.AuditOutcome},
              {"complete", Applied.Complete},
              {"ms", Applied.Ms},
              {"doors", std::move(Doors)},
              {"unconfirmed", std::move(Unconfirmed)},
              {"lockdown", State}});
}

}  // namespace

// The state is the whole body here, while the two writes put it under "lockdown".
void HandleLockdownState(TContext &Context, TCall &Call) {
    if (!Available(Context, Call)) return;
    SendJson(Call.Response, 200, Context.Lockdown->State());
}

// Everything that can be refused is checked before the one call to Engage, so an answer of 400 or
// 404 leaves the lockdown as it was. Keep new checks above that call.
void HandleLockdownEngage(TContext &Context, TCall &Call) {
    if (!Available(Context, Call)) return;
    json Body;
    std::string Error;
    if (!ParseBody(Call.Body, Body, Error)) {
        SendError(Call.Response, 400, "bad input", Error);
        return;
    }
    // Set as soon as the body parses and before its fields are checked, so a request refused
    // further down has its arguments here too.
    Call.AuditArguments = Body;
    const auto Bad = [&](const std::string &Message) {
        SendError(Call.Response, 400, "bad input", Message);
    };
    // This test must stay first: key() below throws on an array's iterator, and value() throws on
    // anything but an object.
    if (!Body.is_object())
        return Bad(
            "the body is a JSON object: {\"controllers\": [...] or \"all\", \"reason\": \"...\"}");
    // An unknown field is refused, not ignored, so a misspelt "controllers" is named in the
    // answer.
    for (auto It = Body.begin(); It != Body.end(); ++It)
        if (It.key() != "controllers" && It.key() != "reason")
            return Bad("unknown field '" + It.key() + "' (controllers, reason)");
    // The order counts: [] on a missing key would insert a null, and get throws when the value is
    // no string. 500 bytes pass, 501 do not.
    if (!Body.contains("reason") || !Body["reason"].is_string() ||
        Body["reason"].get<std::string>().empty() ||
        Body["reason"].get<std::string>().size() > MaxReasonBytes)
        return Bad("reason: a text of 1.." + std::to_string(MaxReasonBytes) + " bytes is needed");
    // Empty means every controller to Engage. An empty list from the client must therefore not get
    // that far; it ends in the last branch with 400.
    std::vector<std::string> Names;
    // A missing field becomes null and falls through to that same 400: "all" has to be written
    // out.
    const json Controllers = Body.value("controllers", json());
    if (Controllers.is_string() && Controllers.get<std::string>() == "all") {
        // Every controller of the configuration: Names stays empty.
    } else if (Controllers.is_array() && !Controllers.empty()) {
        // One bad element refuses the whole request, even when the names before it are known.
        for (const json &C : Controllers) {
            if (!C.is_string()) return Bad("controllers: every element is a controller's name");
            const std::string Name = C.get<std::string>();
            if (!Context.Config.Find(Name)) return NoSuchController(Call.Response, Name);
            // A name given twice is kept once, in the order first seen: a, b, a becomes a, b.
            if (std::find(Names.begin(), Names.end(), Name) == Names.end()) Names.push_back(Name);
        }
    } else {
        return Bad("controllers: \"all\" or a non-empty list of controller names");
    }
    const TLockdown::TApplied Applied =
        Context.Lockdown->Engage(Names, Body["reason"].get<std::string>(), Call.Principal.Name);
    // State is asked for after Engage has returned, so the reply shows the lockdown with this
    // change in it.
    SendApplied(Call, Applied, Context.Lockdown->State());
}

void HandleLockdownClear(TContext &Context, TCall &Call) {
    if (!Available(Context, Call)) return;
    json Body;
    std::string Error;
    if (!ParseBody(Call.Body, Body, Error)) {
        SendError(Call.Response, 400, "bad input", Error);
        return;
    }
    // Only an empty object passes. A body that names controllers is refused, so that nobody takes
    // this for a way to clear some of them.
    if (!Body.is_object() || !Body.empty()) {
        SendError(Call.Response, 400, "bad input",
                  "all clear takes no body (or {}): it ends the whole lockdown");
        return;
    }
    const TLockdown::TApplied Applied = Context.Lockdown->Clear(Call.Principal.Name);
    SendApplied(Call, Applied, Context.Lockdown->State());
}

// OpenApiDocument calls this once the route's general responses are in Operation. Assigning a
// status replaces its whole entry; those not named here, such as 401, stay.
void LockdownDocument(const TRoute &Route, json &Operation) {
    const json Reply = {
        {"type", "object"},
        {"properties",
         {{"outcome", {{"type", "string"}, {"enum", {"accepted", "incomplete"}}}},
          {"complete", {{"type", "boolean"}, {"description", "every door confirmed"}}},
          {"ms",
           {{"type", "integer"}, {"description", "from the request to the last door's answer"}}},
          {"doors",
           {{"type", "array"},
            {"items", {{"type", "object"}}},
            {"description",
             "per door: controller, door, outcome, confirmed, ms, state or error (and owner)"}}},
          {"unconfirmed",
           {{"type", "array"},
            {"items", {{"type", "object"}}},
            {"description", "the doors of 'doors' that did not confirm"}}},
          {"lockdown", {{"type", "object"}, {"description", "the state, as GET answers"}}}}}};
    if (Route.Method == "GET") return;
    Operation["responses"]["200"] = {
        {"description",
         "done: 200 whether or not every door confirmed (see complete, unconfirmed)"},
        {"content", {{"application/json", {{"schema", Reply}}}}}};
    Operation["responses"]["403"] = {{"description", "the token is read-only"}};
    Operation["responses"]["503"] = {{"description", "the store failed: nothing was changed"}};
    // Of the writes, only POST takes arguments, so the body's schema and the 404 are for it alone.
    if (Route.Method != "POST") return;
    Operation["requestBody"] = {
        {"required", true},
        {"content",
         {{"application/json",
           {{"schema",
             {{"type", "object"},
              {"required", {"controllers", "reason"}},
              {"additionalProperties", false},
              {"properties",
               {{"controllers",
                 {{"oneOf",
                   {{{"type", "string"}, {"enum", {"all"}}},
                    {{"type", "array"}, {"minItems", 1}, {"items", {{"type", "string"}}}}}}}},
                {"reason",
                 {{"type", "string"}, {"minLength", 1}, {"maxLength", MaxReasonBytes}}}}}}}}}}}};
    Operation["responses"]["400"] = {{"description", "bad input: nothing was changed"}};
    Operation["responses"]["404"] = {
        {"description", "a controller not in the configuration: nothing was changed"}};
}

}  // namespace virede::gateway::api
