// The LDAP directory sync's routes (docs/gateway/DIRECTORY.md): its state,
// a round now, and the confirmation of a round held back.
#include "gateway/api/ApiInternal.h"
#include "gateway/directory/DirectorySync.h"

namespace virede::gateway::api {

namespace {

json Time(const std::optional<std::string> &T) { return T ? json(*T) : json(nullptr); }

json StatusJson(const TDirectorySync &Sync) {
    const TDirectoryStatus S = Sync.Status();
    return {{"configured", true},
            {"ldap", Sync.Config().Ldap},
            {"base_dn", Sync.Config().BaseDn},
            {"last_round", Time(S.LastRound)},
            {"last_success", Time(S.LastSuccess)},
            {"next_round", Time(S.NextRound)},
            {"running", S.Running},
            {"entries", S.Counts.Entries},
            {"created", S.Counts.Created},
            {"changed", S.Counts.Changed},
            {"disabled", S.Counts.Disabled},
            {"unchanged", S.Counts.Unchanged},
            {"errors", S.Counts.Refused.size()},
            {"refused", S.Counts.Refused},
            {"last_error", S.LastError.empty() ? json(nullptr) : json(S.LastError)},
            {"waiting_for_confirmation", S.WaitingForConfirm},
            {"pending_disable", S.PendingDisable},
            {"rounds", S.Rounds},
            {"failures", S.Failures}};
}

TDirectorySync *Sync(TCall &Call) {
    if (Call.Body.find_first_not_of(" \t\r\n") != std::string::npos) {
        SendError(Call.Response, 400, "bad input", "this route takes no body");
        return nullptr;
    }
    TDirectorySync *S = TDirectorySync::Running();
    if (!S)
        SendError(Call.Response, 404, "not found",
                  "no directory sync: the configuration has no [directory] (see "
                  "docs/gateway/DIRECTORY.md)");
    return S;
}

// A round now; the answer is its outcome.  Each call of a round is bounded
// by timeout_s, but a large directory takes many of them: after Wait the
// answer is 202 and the round goes on.  While a round runs, the answer is
// 202 at once (the round asked for follows it).
void RunRound(TCall &Call, TDirectorySync &S, bool Confirm) {
    const auto Wait = std::chrono::seconds(2 * S.Config().TimeoutS + 5);
    const bool Ended = S.SyncNow(Wait, Confirm);
    json Body = StatusJson(S);
    if (!Ended) {
        Body["outcome"] = "accepted";
        SendJson(Call.Response, 202, Body);
    } else if (Body["waiting_for_confirmation"].get<bool>()) {
        SendError(Call.Response, 409, "conflict", Body["last_error"].get<std::string>(), Body);
    } else if (!Body["last_error"].is_null()) {
        SendError(Call.Response, 502, "directory error", Body["last_error"].get<std::string>(),
                  Body);
    } else {
        Body["outcome"] = "accepted";
        SendJson(Call.Response, 200, Body);
    }
    Call.AuditArguments = {{"confirm", Confirm}};
}

}  // namespace

void HandleDirectory(TContext &, TCall &Call) {
    const TDirectorySync *S = TDirectorySync::Running();
    SendJson(Call.Response, 200, S ? StatusJson(*S) : json{{"configured", false}});
}

void HandleDirectorySync(TContext &, TCall &Call) {
    if (TDirectorySync *S = Sync(Call)) RunRound(Call, *S, false);
}

void HandleDirectoryConfirm(TContext &, TCall &Call) {
    TDirectorySync *S = Sync(Call);
    if (!S) return;
    if (!S->Status().WaitingForConfirm) {
        SendError(Call.Response, 409, "conflict", "no directory round waits for confirmation");
        return;
    }
    RunRound(Call, *S, true);
}

void AddDirectoryReadiness(json &Body) {
    const TDirectorySync *S = TDirectorySync::Running();
    if (!S) return;
    // Said, never a cause of 503: the gateway serves its doors without it.
    const TDirectoryStatus Status = S->Status();
    Body["directory"] = Status.LastError.empty();
    if (!Status.LastError.empty()) Body["directory_error"] = Status.LastError;
}

}  // namespace virede::gateway::api
