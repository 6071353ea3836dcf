// The gateway's own routes: who the token is, liveness, readiness, the
// metrics and the API document.
#include "gateway/api/ApiInternal.h"
#include "gateway/links/LinkWorker.h"
#include "gateway/store/Store.h"

namespace virede::gateway::api {

void HandleWhoami(TContext &, TCall &Call) {
    SendJson(Call.Response, 200,
             json{{"name", Call.Principal.Name}, {"read_only", Call.Principal.ReadOnly}});
}

void HandleHealthz(TContext &, TCall &Call) {
    SendJson(Call.Response, 200, json{{"status", "up"}, {"version", VIREDE_GATEWAY_VERSION}});
}

void HandleReadyz(TContext &Context, TCall &Call) {
    bool Store = false;
    try {
        Store = Context.Store.Healthy();
    } catch (const std::exception &) {
        Store = false;
    }
    const bool Workers = Context.Workers.AllRunning();
    const bool Ready = Store && Workers && !Context.Stopping;
    json Body{{"ready", Ready}, {"store", Store}, {"workers", Workers}};
    AddDirectoryReadiness(Body);
    if (Ready) {
        SendJson(Call.Response, 200, Body);
        return;
    }
    // Not ready: an error body like every other, with the same fields and
    // the first cause, as a person would fix it.
    const std::string Reason = Context.Stopping ? std::string("the gateway is stopping")
                               : !Store         ? "store: " + Context.Store.Problem()
                                                : std::string("a link worker is not running");
    Body["reason"] = Reason;
    SendError(Call.Response, 503, "not ready", "not ready: " + Reason, Body);
}

void HandleMetrics(TContext &Context, TCall &Call) {
    Call.Response.status = 200;
    Call.Response.set_content(MetricsText(Context), "text/plain; version=0.0.4; charset=utf-8");
}

void HandleOpenApi(TContext &Context, TCall &Call) {
    SendJson(Call.Response, 200, OpenApiDocument(Context));
}

}  // namespace virede::gateway::api
