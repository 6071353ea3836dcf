// The controllers' routes: every controller, and one, with its state.
#include "gateway/api/ApiInternal.h"
#include "gateway/links/LinkWorker.h"

namespace virede::gateway::api {

json ControllerJson(TContext &Context, const TControllerStatus &S) {
    const TControllerConfig *K = Context.Config.Find(S.Name);
    json J = json::object();
    J["name"] = S.Name;
    J["link"] = S.Link;
    J["address"] = S.Address;
    J["online"] = S.Online;
    J["last_seen"] = S.LastSeen.empty() ? json(nullptr) : json(S.LastSeen);
    // The state of the links stays visible while the store is away.
    try {
        J["events_stored"] = Context.Store.EventCount(S.Name);
    } catch (const std::exception &) {
        J["events_stored"] = nullptr;
    }
    J["last_error"] = S.LastError;
    J["owned"] = S.Owned;
    J["owner"] = S.Owner;
    J["doors"] = K ? K->Doors : 0;
    J["exchanges"] = S.Exchanges;
    J["failures"] = S.Failures;
    J["no_replies"] = S.NoReplies;
    J["sync"] = SyncJson(Context, S);
    return J;
}

void HandleControllers(TContext &Context, TCall &Call) {
    json List = json::array();
    for (const TControllerStatus &S : Context.Workers.Status())
        List.push_back(ControllerJson(Context, S));
    SendJson(Call.Response, 200, json{{"controllers", List}});
}

void NoSuchController(THttpResponse &Res, const std::string &Name) {
    SendError(Res, 404, "not found",
              "no controller named '" + Name +
                  "' in this gateway's configuration (GET /api/v1/controllers lists them)");
}

void HandleController(TContext &Context, TCall &Call) {
    const std::string &Name = Call.PathArgs["name"];
    for (const TControllerStatus &S : Context.Workers.Status())
        if (S.Name == Name) {
            SendJson(Call.Response, 200, ControllerJson(Context, S));
            return;
        }
    NoSuchController(Call.Response, Name);
}

}  // namespace virede::gateway::api
