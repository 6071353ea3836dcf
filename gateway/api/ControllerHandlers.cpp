// The controllers' routes: every controller, and one, with its state.
#include "gateway/api/ApiInternal.h"
#include "gateway/links/LinkWorker.h"

namespace virede::gateway::api {

json ControllerJson(TContext &Context, const TControllerStatus &S) {
    // Find gives null for a name that is not in the configuration; the entry is still written,
    // with doors 0.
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

// Hands out the shared text while it is fresh and otherwise lets one caller at a time rebuild it.
// Build runs without FMutex, so that a slow build does not hold up callers who can be served the
// older text; FBuilding keeps a second build from starting meanwhile.
std::shared_ptr<const TControllersText> TControllersSnapshot::Get(
    const std::function<std::shared_ptr<const TControllersText>()> &Build) {
    std::unique_lock Lock(FMutex);
    const auto Fresh = [&] {
        return FText && !FStale && std::chrono::steady_clock::now() - FAt < MaxAge;
    };
    for (;;) {
        if (Fresh()) return FText;
        if (!FBuilding) break;
        // Another request builds it.  Only too old: the one before serves
        // meanwhile (at most MaxAge and a build old).  After a write, or
        // the first time: the next build is waited for.
        if (FText && !FStale) return FText;
        FBuilt.wait(Lock, [&] { return !FBuilding; });
    }
    FBuilding = true;
    // Cleared before the build, not after it: if FStale is set again while Build runs, the text
    // may lack that write, and the flag left standing makes the next Get build once more.
    FStale = false;
    // The age counts from the start of the build, since what Build read may be that old by the
    // time it ends.
    const auto At = std::chrono::steady_clock::now();
    Lock.unlock();
    std::shared_ptr<const TControllersText> Text;
    try {
        Text = Build();
    } catch (...) {
        // A failed build must give up FBuilding, or the waiting callers would sleep on. Once woken
        // they find the text stale, and one of them becomes the next builder; the exception goes
        // to this caller alone.
        Lock.lock();
        FBuilding = false;
        FStale = true;
        FBuilt.notify_all();
        throw;
    }
    Lock.lock();
    FText = Text;
    FAt = At;
    FBuilding = false;
    FBuilt.notify_all();
    return Text;
}

bool TControllersSnapshot::Fresh() {
    std::lock_guard Lock(FMutex);
    return FText && !FStale && std::chrono::steady_clock::now() - FAt < MaxAge;
}

namespace {

// Every controller's text, from the workers' state and the store's
// counters (kept in memory: no query).
std::shared_ptr<const TControllersText> BuildControllers(TContext &Context) {
    auto Text = std::make_shared<TControllersText>();
    std::string List = "{\"controllers\":[";
    bool First = true;
    for (const TControllerStatus &S : Context.Workers.Status()) {
        // Invalid UTF-8 in a string becomes the replacement character; the strict default would
        // throw and cost every controller its text.
        std::string One =
            ControllerJson(Context, S).dump(-1, ' ', false, json::error_handler_t::replace);
        if (!First) List += ',';
        First = false;
        // The list takes the object without its line end, so the newline is added to One only
        // afterwards.
        List += One;
        One += '\n';
        Text->One.emplace(S.Name, std::move(One));
    }
    List += "]}\n";
    Text->List = std::make_shared<const std::string>(std::move(List));
    return Text;
}

std::shared_ptr<const TControllersText> Controllers(TContext &Context) {
    return Context.Controllers->Get([&] { return BuildControllers(Context); });
}

}  // namespace

void HandleControllers(TContext &Context, TCall &Call) {
    const std::shared_ptr<const TControllersText> Text = Controllers(Context);
    Call.Response.status = 200;
    // emplace would not replace a Content-Type that is already set, so that one goes first.
    Call.Response.headers.erase("Content-Type");
    Call.Response.headers.emplace("Content-Type", "application/json");
    Call.Response.shared_body = Text->List;
}

void NoSuchController(THttpResponse &Res, const std::string &Name) {
    SendError(Res, 404, "not found",
              "no controller named '" + Name +
                  "' in this gateway's configuration (GET /api/v1/controllers lists them)");
}

void HandleController(TContext &Context, TCall &Call) {
    const std::string &Name = Call.PathArgs["name"];
    const std::shared_ptr<const TControllersText> Text = Controllers(Context);
    const auto It = Text->One.find(Name);
    if (It == Text->One.end()) return NoSuchController(Call.Response, Name);
    Call.Response.status = 200;
    Call.Response.set_content(It->second, "application/json");
}

}  // namespace virede::gateway::api
