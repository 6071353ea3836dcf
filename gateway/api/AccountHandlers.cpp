// The operators' accounts through the API (right manage-accounts): list,
// add, disable, enable (which also unlocks), a new password, a new role.
// Passwords never reach the audit: these routes' bodies are recorded by
// the handler, without the password.
#include <semaphore>

#include "gateway/api/ApiInternal.h"
#include "gateway/common/Password.h"
#include "gateway/config/Roles.h"

namespace virede::gateway::api {

namespace {

json AccountJson(const TOperator &O) {
    json J{{"name", O.Name},
           {"display_name", O.DisplayName},
           {"role", O.Role},
           {"enabled", O.Enabled},
           {"failed_attempts", O.FailedAttempts},
           {"locked_until", O.LockedUntil.empty() ? json(nullptr) : json(O.LockedUntil)},
           {"created_at", O.CreatedAt},
           {"changed_at", O.ChangedAt}};
    return J;
}

void Refused(TCall &Call, const TAccessError &E) {
    SendError(Call.Response, E.Status(),
              E.Status() == 404   ? "not found"
              : E.Status() == 409 ? "conflict"
                                  : "bad input",
              E.what());
}

// Change() done (true), or its refusal answered (false).
template <class TChange>
bool Changed(TCall &Call, TChange Change) {
    try {
        Change();
        return true;
    } catch (const TAccessError &E) {
        Refused(Call, E);
        return false;
    }
}

// The answer to a change of account Name: accepted, and the account as it
// is now.
void SendChangedAccount(TContext &Context, TCall &Call, const std::string &Name) {
    const std::optional<TOperator> Now = Context.Store.Operator(Name);
    SendJson(Call.Response, 200,
             json{{"outcome", "accepted"}, {"account", Now ? AccountJson(*Now) : json()}});
}

// The body as an object of known keys; false with the answer given.
bool ObjectBody(TCall &Call, json &Body, std::initializer_list<const char *> Keys,
                std::initializer_list<const char *> Required) {
    std::string Error;
    if (!ParseBody(Call.Body, Body, Error)) {
        SendError(Call.Response, 400, "bad input", Error);
        return false;
    }
    if (!Body.is_object()) {
        SendError(Call.Response, 400, "bad input", "the body must be a JSON object");
        return false;
    }
    for (const auto &[Key, Value] : Body.items()) {
        bool Known = false;
        for (const char *K : Keys) Known = Known || Key == K;
        if (!Known || !Value.is_string()) {
            SendError(Call.Response, 400, "bad input",
                      Known ? "'" + Key + "' must be a text"
                            : "unknown field '" + Key.substr(0, 64) + "'");
            return false;
        }
    }
    for (const char *K : Required)
        if (!Body.contains(K)) {
            SendError(Call.Response, 400, "bad input", std::string("'") + K + "' is required");
            return false;
        }
    return true;
}

bool NoBody(TCall &Call) {
    if (Call.Body.find_first_not_of(" \t\r\n") == std::string::npos) return true;
    SendError(Call.Response, 400, "bad input", "this route takes no body");
    return false;
}

// Argon2id takes 64 MiB: one new hash at a time.
std::binary_semaphore HashSlot(1);

std::string NewHash(const std::string &Password) {
    HashSlot.acquire();
    try {
        std::string Hash = HashPassword(Password);
        HashSlot.release();
        return Hash;
    } catch (...) {
        HashSlot.release();
        throw;
    }
}

// Refuses (409) to leave the store without an enabled admin.
bool KeepsAnAdmin(TContext &Context, TCall &Call, const std::string &Name) {
    int Admins = 0;
    bool IsAdmin = false;
    for (const TOperator &O : Context.Store.Operators()) {
        if (O.Role != "admin" || !O.Enabled) continue;
        ++Admins;
        IsAdmin = IsAdmin || O.Name == Name;
    }
    if (!IsAdmin || Admins > 1) return true;
    SendError(Call.Response, 409, "conflict",
              "'" + Name + "' is the last enabled admin: make another admin first");
    return false;
}

}  // namespace

void HandleAccounts(TContext &Context, TCall &Call) {
    json List = json::array();
    for (const TOperator &O : Context.Store.Operators()) List.push_back(AccountJson(O));
    SendJson(Call.Response, 200, json{{"accounts", List}});
}

void HandleAddAccount(TContext &Context, TCall &Call) {
    json Body;
    if (!ObjectBody(Call, Body, {"name", "role", "password", "display_name"},
                    {"name", "role", "password"}))
        return;
    const std::string Password = Body["password"].get<std::string>();
    Body.erase("password");
    Call.AuditArguments = Body;
    if (const std::string Weak = WeakPassword(Password); !Weak.empty()) {
        SendError(Call.Response, 400, "bad input", Weak);
        return;
    }
    TOperator New;
    New.Name = Body["name"].get<std::string>();
    New.Role = Body["role"].get<std::string>();
    New.DisplayName = Body.value("display_name", std::string());
    if (!Changed(Call, [&] { Context.Store.AddOperator(New, NewHash(Password)); })) return;
    const std::optional<TOperator> Added = Context.Store.Operator(New.Name);
    SendJson(Call.Response, 201, Added ? AccountJson(*Added) : json{{"name", New.Name}});
}

void HandleAccountEnabled(TContext &Context, TCall &Call, bool Enabled) {
    const std::string Name = Call.PathArgs["name"];
    Call.AuditArguments = json{{"name", Name}};
    if (!NoBody(Call)) return;
    if (!Enabled && !KeepsAnAdmin(Context, Call, Name)) return;
    if (!Changed(Call, [&] { Context.Store.SetOperatorEnabled(Name, Enabled); })) return;
    SendChangedAccount(Context, Call, Name);
}

void HandleDisableAccount(TContext &Context, TCall &Call) {
    HandleAccountEnabled(Context, Call, false);
}

void HandleEnableAccount(TContext &Context, TCall &Call) {
    HandleAccountEnabled(Context, Call, true);
}

void HandleAccountPassword(TContext &Context, TCall &Call) {
    const std::string Name = Call.PathArgs["name"];
    Call.AuditArguments = json{{"name", Name}};
    json Body;
    if (!ObjectBody(Call, Body, {"password"}, {"password"})) return;
    const std::string Password = Body["password"].get<std::string>();
    if (const std::string Weak = WeakPassword(Password); !Weak.empty()) {
        SendError(Call.Response, 400, "bad input", Weak);
        return;
    }
    if (!Changed(Call, [&] { Context.Store.SetOperatorPassword(Name, NewHash(Password)); })) return;
    SendJson(Call.Response, 200, json{{"outcome", "accepted"}});
}

void HandleAccountRole(TContext &Context, TCall &Call) {
    const std::string Name = Call.PathArgs["name"];
    json Body;
    if (!ObjectBody(Call, Body, {"role"}, {"role"})) return;
    const std::string Role = Body["role"].get<std::string>();
    const std::optional<TOperator> Before = Context.Store.Operator(Name);
    Call.AuditArguments =
        json{{"name", Name}, {"before", Before ? json(Before->Role) : json()}, {"after", Role}};
    if (Role != "admin" && !KeepsAnAdmin(Context, Call, Name)) return;
    if (!Changed(Call, [&] { Context.Store.SetOperatorRole(Name, Role); })) return;
    SendChangedAccount(Context, Call, Name);
}

}  // namespace virede::gateway::api
