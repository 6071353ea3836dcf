// The card sync's routes: the state of every managed controller's sorted
// list, and a forced re-send (links/CardSync.h).
#include "gateway/api/ApiInternal.h"
#include "gateway/links/LinkWorker.h"

namespace virede::gateway::api {

// Reports how far each controller's card list is in step and starts a forced re-send, both through
// the link workers' Sync() object. SyncJson makes the JSON of one controller, which the list and
// the answer to a forced re-send share. SyncSchema describes that JSON by hand, so a field changed
// in one place has to be changed in the other.
json SyncJson(TContext &Context, const TControllerStatus &S) {
    return Context.Workers.Sync().Status(S.Name, S.Online);
}

json SyncSchema() {
    const json Text = {{"type", "string"}, {"nullable", true}};
    json One = {{"type", "object"}};
    One["properties"] = {
        {"controller", {{"type", "string"}}},
        {"state",
         {{"type", "string"},
          {"enum", {"in-sync", "pending", "failed", "drifted", "not-owned", "offline"}}}},
        {"entries", {{"type", "integer"}, {"description", "entries the controller must hold"}}},
        {"writes_left", {{"type", "integer"}, {"description", "positions still to write"}}},
        {"last_error", Text},
        {"synced_at", Text}};
    return One;
}

void HandleSync(TContext &Context, TCall &Call) {
    json List = json::array();
    for (const TControllerStatus &S : Context.Workers.Status()) {
        json J = SyncJson(Context, S);
        // A null status leaves the controller out of the list.
        if (!J.is_null()) List.push_back(std::move(J));
    }
    SendJson(Call.Response, 200, json{{"controllers", List}});
}

void HandleForceSync(TContext &Context, TCall &Call) {
    const std::string &Name = Call.PathArgs["name"];
    if (!Context.Config.Find(Name)) return NoSuchController(Call.Response, Name);
    // Blanks and line ends pass as no body; anything else is refused, with its first 4096 bytes
    // kept as the audit arguments.
    if (Call.Body.find_first_not_of(" \t\r\n") != std::string::npos) {
        Call.AuditArguments = Call.Body.substr(0, 4096);
        return SendError(Call.Response, 400, "bad input",
                         "this route takes no body: the controller is named in the path");
    }
    if (!Context.Workers.Sync().ForceFull(Name))
        return SendError(Call.Response, 409, "conflict",
                         "controller " + Name +
                             " is not managed: no access group names it, so the gateway "
                             "keeps no card list for it");
    for (const TControllerStatus &S : Context.Workers.Status())
        if (S.Name == Name) {
            // Read after ForceFull, so the state shown is the one that follows the request.
            json J = SyncJson(Context, S);
            J["outcome"] = "accepted";
            return SendJson(Call.Response, 202, J);
        }
}

}  // namespace virede::gateway::api
