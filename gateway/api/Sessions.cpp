// Operators' sessions and the limits of sign-in (Sessions.h), and their
// routes: POST, GET and DELETE /api/v1/session.
#include "gateway/api/Sessions.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <semaphore>

#include <arpa/inet.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "gateway/api/ApiInternal.h"
#include "gateway/common/Log.h"
#include "gateway/common/Metrics.h"
#include "gateway/common/Password.h"
#include "gateway/config/Roles.h"
#include "common/TimeText.h"

namespace virede::gateway::api {

// Signs operators in with a name and a password, keeps them signed in by a cookie, and signs them
// out. A sign-in passes the address limit, waits for its turn on the user name, then for a hash
// slot, and only then gets a row in the store and a cookie. On later requests CheckSession turns
// the cookie's value into a principal. The address limit and the turns share one mutex and live in
// this process, while sessions and account locks live in the store.
const char *const SessionCookie = "virede_session";
const char *const CsrfHeader = "X-CSRF-Token";

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ------------------------------------------------------------ the limits

std::string SignInKey(const std::string &Address) {
    in6_addr V6{};
    if (inet_pton(AF_INET6, Address.c_str(), &V6) != 1) return Address;
    char Text[INET6_ADDRSTRLEN] = {};
    static const uint8_t Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // The 12-byte prefix marks an IPv4-mapped address; its last 4 bytes are printed as plain IPv4,
    // so a client counts under one key whether it arrives over an IPv4 or a dual-stack socket.
    if (std::memcmp(V6.s6_addr, Mapped, sizeof Mapped) == 0) {
        in_addr V4{};
        std::memcpy(&V4, V6.s6_addr + 12, 4);
        return inet_ntop(AF_INET, &V4, Text, sizeof Text) ? Text : Address;
    }
    std::memset(V6.s6_addr + 8, 0, 8);
    if (!inet_ntop(AF_INET6, &V6, Text, sizeof Text)) return Address;
    return std::string(Text) + "/64";
}

int64_t TSignIns::AddressTry(const std::string &Address, int64_t NowS, int PerMinute) {
    std::lock_guard Lock(FMutex);
    auto [It, New] = FFailures.try_emplace(Address);
    // FFailures and FOrder hold the same addresses: a new one enters both, and one pushed out
    // leaves both. A known address keeps its place in FOrder, so the first seen goes first, even
    // if it was used lately.
    if (New) {
        FOrder.push_back(Address);
        while (FOrder.size() > MaxAddresses) {
            FFailures.erase(FOrder.front());
            FOrder.pop_front();
        }
        It = FFailures.find(Address);
        if (It == FFailures.end()) return 0;  // MaxAddresses 0: nothing is remembered
    }
    std::deque<int64_t> &Times = It->second;
    while (!Times.empty() && Times.front() <= NowS - 60) Times.pop_front();
    // Only times within the last 60 s count here. With a limit of 3 and tries at 100, 110 and 120,
    // a try at 130 gets 100 + 60 - 130 = 30 s. A refused try is not recorded, so asking again does
    // not lengthen the wait.
    if (static_cast<int>(Times.size()) >= std::min(PerMinute, MaxPerAddress))
        return std::max<int64_t>(1, Times.front() + 60 - NowS);
    Times.push_back(NowS);
    return 0;
}

void TSignIns::AddressSucceeded(const std::string &Address) {
    std::lock_guard Lock(FMutex);
    const auto It = FFailures.find(Address);
    // Takes off the newest time, which may be that of another try in progress; it is the count
    // that matters. The address may have been pushed out in the meantime, so a missing entry is no
    // error.
    if (It != FFailures.end() && !It->second.empty()) It->second.pop_back();
}

TSignIns::TUserTurn::TUserTurn(TSignIns &SignIns, std::string User)
    : FSignIns(SignIns), FUser(std::move(User)) {
    std::unique_lock Lock(FSignIns.FMutex);
    // Waits while another thread is signing in under the same name; other names pass. The wait
    // gives up FMutex, so AddressTry and other turns go on meanwhile.
    FSignIns.FTurnFree.wait(Lock, [&] { return !FSignIns.FBusyUsers.count(FUser); });
    FSignIns.FBusyUsers.insert(FUser);
}

TSignIns::TUserTurn::~TUserTurn() {
    {
        std::lock_guard Lock(FSignIns.FMutex);
        FSignIns.FBusyUsers.erase(FUser);
    }
    // All waiters share one condition variable whatever name they wait for, so waking just one
    // could pick a thread whose name is still busy and leave the right one asleep.
    FSignIns.FTurnFree.notify_all();
}

void TSignIns::WriteMetrics(TMetricsWriter &Out) const {
    const char *Name = "virede_signins_total";
    Out.Family(Name, "counter",
               "Sign-ins by outcome: ok, wrong (unknown user or wrong password), locked, "
               "rate-limited, disabled.");
    Out.Sample(Name, "outcome", "ok", Good.load());
    Out.Sample(Name, "outcome", "wrong", Wrong.load());
    Out.Sample(Name, "outcome", "locked", Locked.load());
    Out.Sample(Name, "outcome", "rate-limited", Limited.load());
    Out.Sample(Name, "outcome", "disabled", Disabled.load());
    Out.Single("virede_signin_lockouts_total", "counter",
               "Accounts locked by too many failed sign-ins.", Lockouts.load());
}

// ------------------------------------------------------------ sessions

bool SessionInForce(const TSessionRow &Row, const TAuthConfig &Auth, int64_t NowS) {
    // Both limits are exclusive: with 30 idle minutes, a session last seen at 1000 passes the idle
    // check at 2799 and fails it at 2800.
    return Row.Enabled && NowS - Row.SeenS < int64_t{Auth.SessionIdleMinutes} * 60 &&
           NowS - Row.CreatedS < int64_t{Auth.SessionMaxHours} * 3600 && ParseRole(Row.Role);
}

std::optional<TPrincipal> SessionPrincipal(const TSessionRow &Row) {
    const std::optional<TRole> Role = ParseRole(Row.Role);
    if (!Role) return std::nullopt;
    TPrincipal P;
    P.Name = Row.Operator;
    P.Role = *Role;
    P.ReadOnly = *Role == TRole::Viewer;
    P.Operator = true;
    P.SessionHash = Row.IdHash;
    P.Csrf = Row.Csrf;
    P.DisplayName = Row.DisplayName;
    return P;
}

std::string SessionCookieValue(const std::string &Header) {
    const std::string Key = std::string(SessionCookie) + "=";
    size_t Pos = 0;
    while (Pos < Header.size()) {
        size_t End = Header.find(';', Pos);
        if (End == std::string::npos) End = Header.size();
        size_t B = Pos;
        while (B < End && (Header[B] == ' ' || Header[B] == '\t')) ++B;
        // The name has to start the pair, so a cookie whose name merely ends in this one does not
        // match. In "a=1; virede_session=ab" the second pass starts at 4, skips the blank and
        // matches at 5. The first match wins.
        if (Header.compare(B, Key.size(), Key) == 0) {
            std::string Value = Header.substr(B + Key.size(), End - B - Key.size());
            while (!Value.empty() && (Value.back() == ' ' || Value.back() == '\t'))
                Value.pop_back();
            return Value;
        }
        Pos = End + 1;
    }
    return std::string();
}

std::optional<TPrincipal> CheckSession(TContext &Context, const std::string &Value, bool Touch) {
    // A value is 64 hex digits; anything else is no session (and no store
    // read).
    if (Value.size() != 64 || Value.find_first_not_of("0123456789abcdef") != std::string::npos)
        return std::nullopt;
    const std::string Hash = Sha256Hex(Value);
    const std::optional<TSessionRow> Row = Context.Store.Session(Hash);
    if (!Row) return std::nullopt;
    const int64_t Now = NowSeconds();
    if (!SessionInForce(*Row, Context.Config.Auth, Now)) {
        // Also reached when the operator is disabled or the role no longer parses, so enabling the
        // account later does not bring this session back.
        Context.Store.RemoveSession(Hash);
        return std::nullopt;
    }
    // The last use is written at most every few seconds, not on every
    // request: the idle time counts in minutes.
    if (Touch && Now - Row->SeenS >= 5) Context.Store.TouchSession(Hash, Now);
    return SessionPrincipal(*Row);
}

// ------------------------------------------------------------ the routes

namespace {

// Argon2id takes 64 MiB a check: at most this many at once, so that a
// flood of sign-ins cannot take the memory of the host.
std::counting_semaphore<2> HashSlots(2);

struct THashSlot {
    THashSlot() { HashSlots.acquire(); }
    ~THashSlot() { HashSlots.release(); }
    THashSlot(const THashSlot &) = delete;
    THashSlot &operator=(const THashSlot &) = delete;
};

// A hash that no password matches, checked for an unknown user so that a
// sign-in takes as long whether or not the name exists.
const std::string &DummyHash() {
    static const std::string Hash =
        HashPassword("no operator has this password: " + std::to_string(NowSeconds()));
    return Hash;
}

// Two digits a byte, high half first: 0x3F gives "3f", and 32 bytes give the 64 lower-case digits
// CheckSession insists on. Throws when the generator fails, so no session starts with a
// predictable value.
std::string RandomHex(size_t Bytes) {
    std::vector<unsigned char> Raw(Bytes);
    if (RAND_bytes(Raw.data(), static_cast<int>(Raw.size())) != 1)
        throw std::runtime_error("no random bytes for a session");
    static const char Digits[] = "0123456789abcdef";
    std::string Out;
    for (unsigned char C : Raw) {
        Out += Digits[C >> 4];
        Out += Digits[C & 15];
    }
    return Out;
}

bool Tls(const TContext &Context) {
    return !Context.Config.Http.TlsCertificate.empty() && !Context.Config.Http.TlsKey.empty();
}

std::string CookieText(const TContext &Context, const std::string &Value, int64_t MaxAgeS) {
    std::string Text = std::string(SessionCookie) + "=" + Value +
                       "; Path=/; Max-Age=" + std::to_string(MaxAgeS) +
                       "; HttpOnly; SameSite=Strict";
    if (Tls(Context)) Text += "; Secure";
    return Text;
}

json RightsOf(TRole Role) {
    json Rights = json::array();
    for (TRight R : AllRights())
        if (Allows(Role, R)) Rights.push_back(RightName(R));
    return Rights;
}

// A failing store must not turn a decided sign-in into an error, so the exception ends in the log.
// Cutting the name at 64 bytes may split a UTF-8 character, on which dump would throw without the
// replace handler.
void AuditSignIn(TContext &Context, const std::string &User, const std::string &Client,
                 const std::string &Outcome, int Status) {
    try {
        Context.Store.Audit(
            {.Token = User.substr(0, 64),
             .Method = "POST",
             .Route = "/api/v1/session",
             .Arguments = json{{"user", User.substr(0, 64)}, {"client", Client}}.dump(
                 -1, ' ', false, json::error_handler_t::replace),
             .Outcome = Outcome,
             .Status = Status});
    } catch (const std::exception &E) {
        LogError(std::string("http: the audit row of a sign-in could not be stored: ") + E.what());
    }
}

}  // namespace

void HandleSignIn(TContext &Context, TCall &Call) {
    THttpResponse &Res = Call.Response;
    const TAuthConfig &Auth = Context.Config.Auth;
    // Only JSON: a form of another site may post text/plain (no preflight)
    // with a body that reads as JSON, and sign the browser in to an
    // account of that site's choosing.
    std::string Type = Call.Request.get_header_value("Content-Type");
    Type = Type.substr(0, Type.find(';'));
    while (!Type.empty() && (Type.back() == ' ' || Type.back() == '\t')) Type.pop_back();
    for (char &C : Type) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    if (Type != "application/json") {
        SendError(Res, 415, "unsupported media type",
                  "the sign-in takes a JSON body with Content-Type: application/json");
        return;
    }
    json Body;
    std::string Error;
    if (!ParseBody(Call.Body, Body, Error)) {
        SendError(Res, 400, "bad input", Error);
        return;
    }
    if (!Body.is_object() || !Body.contains("user") || !Body["user"].is_string() ||
        !Body.contains("password") || !Body["password"].is_string() || Body.size() != 2) {
        SendError(Res, 400, "bad input",
                  "the body is {\"user\": \"NAME\", \"password\": \"PASSWORD\"}, both texts");
        return;
    }
    const std::string User = Body["user"].get<std::string>();
    const std::string Password = Body["password"].get<std::string>();
    const std::string Client = Call.Request.remote_addr;
    const std::string ClientKey = SignInKey(Client);
    TSignIns &SignIns = *Context.SignIns;

    const int64_t Now = NowSeconds();
    // Comes before the turn and the store, so a refused address costs neither a wait nor a read,
    // and leaves no audit row.
    if (const int64_t Wait = SignIns.AddressTry(ClientKey, Now, Auth.SigninPerAddressPerMinute)) {
        ++SignIns.Limited;
        Res.set_header("Retry-After", std::to_string(Wait));
        SendError(Res, 429, "rate limited",
                  "too many failed sign-ins from this address: try again in " +
                      std::to_string(Wait) + " s");
        return;
    }
    // The account is read, checked and its failure counted before the
    // next try of the same name reads it.
    const TSignIns::TUserTurn Turn(SignIns, User);
    std::string Hash;
    // An over-long name counts as unknown and still runs the password check below, so it gets the
    // same answer as a wrong password.
    std::optional<TOperator> Operator =
        User.size() <= 64 ? Context.Store.Operator(User, &Hash) : std::nullopt;
    const std::string NowText = common::UtcNow();
    // Compares texts, which works only while the stored time and UtcNow share a layout that sorts
    // by time. A locked account is refused without looking at the password, and the try stays
    // counted against the address.
    if (Operator && !Operator->LockedUntil.empty() && Operator->LockedUntil > NowText) {
        ++SignIns.Locked;
        AuditSignIn(Context, User, Client, "locked", 429);
        SendError(Res, 429, "locked",
                  "the account '" + User + "' is locked after " +
                      std::to_string(Auth.SigninMaxFailures) + " failed sign-ins in a row, until " +
                      Operator->LockedUntil +
                      " (UTC); an admin may unlock it earlier (user enable " + User + ")",
                  json{{"locked_until", Operator->LockedUntil}});
        return;
    }
    bool Good;
    {
        // The slot is taken while the user's turn is already held, so tries waiting for the same
        // name occupy no slot. It is given back before the store is written.
        THashSlot Slot;
        Good = Operator ? VerifyPassword(Hash, Password) : VerifyPassword(DummyHash(), Password);
    }
    if (!Good) {
        ++SignIns.Wrong;
        if (Operator) {
            const std::string Until = common::UtcText(std::chrono::system_clock::now() +
                                                      std::chrono::minutes(Auth.SigninLockMinutes));
            Context.Store.RecordSignInFailure(User, Auth.SigninMaxFailures, Until);
            // Operator was read before this failure, hence the + 1: with a limit of 5 and 4
            // earlier failures, 5 >= 5 reports the lock. The lock itself is left to
            // RecordSignInFailure; this part only counts and logs it.
            if (Operator->FailedAttempts + 1 >= Auth.SigninMaxFailures) {
                ++SignIns.Lockouts;
                LogWarning("http: operator '" + User + "' locked until " + Until + " after " +
                           std::to_string(Operator->FailedAttempts + 1) + " failed sign-ins");
            }
        }
        AuditSignIn(Context, User, Client, "wrong user or password", 401);
        SendError(Res, 401, "unauthorized", "the user name or the password is wrong");
        return;
    }
    SignIns.AddressSucceeded(ClientKey);
    // Checked after the password, so only someone who knows it learns here that the account is
    // disabled. The address has its try back by then, as the password was right.
    if (!Operator->Enabled) {
        ++SignIns.Disabled;
        AuditSignIn(Context, User, Client, "disabled", 403);
        SendError(Res, 403, "disabled",
                  "the account '" + User + "' is disabled; an admin may enable it");
        return;
    }
    if (Operator->FailedAttempts || !Operator->LockedUntil.empty())
        Context.Store.ClearSignInFailures(User);
    // Sessions that ran out go now, whoever's they were.
    Context.Store.RemoveStaleSessions(Now - int64_t{Auth.SessionIdleMinutes} * 60,
                                      Now - int64_t{Auth.SessionMaxHours} * 3600);
    const std::string Value = RandomHex(32);
    TSessionRow Row;
    Row.IdHash = Sha256Hex(Value);
    Row.Operator = User;
    Row.Csrf = RandomHex(32);
    Row.Client = Client;
    Row.CreatedS = Now;
    Row.SeenS = Now;
    Context.Store.AddSession(Row);
    ++SignIns.Good;
    AuditSignIn(Context, User, Client, "signed in", 200);
    LogInfo("http: operator '" + User + "' signed in from " + Client);
    const TRole Role = ParseRole(Operator->Role).value_or(TRole::Viewer);
    // The cookie lasts as long as a session can at most; the idle limit is kept by CheckSession on
    // the stored row.
    Res.set_header("Set-Cookie", CookieText(Context, Value, int64_t{Auth.SessionMaxHours} * 3600));
    Res.set_header("Cache-Control", "no-store");
    SendJson(Res, 200,
             json{{"outcome", "signed in"},
                  {"kind", "operator"},
                  {"user", User},
                  {"display_name", Operator->DisplayName},
                  {"role", RoleName(Role)},
                  {"rights", RightsOf(Role)},
                  {"csrf", Row.Csrf},
                  {"idle_minutes", Auth.SessionIdleMinutes},
                  {"expires_at", common::UtcText(std::chrono::system_clock::now() +
                                                 std::chrono::hours(Auth.SessionMaxHours))}});
}

// Gives the page its CSRF token again after a reload, since scripts cannot read the HttpOnly
// cookie. For an API token the display name and the CSRF token are left out.
void HandleSessionInfo(TContext &, TCall &Call) {
    const TPrincipal &P = Call.Principal;
    json Body{{"kind", P.Operator ? "operator" : "token"},
              {"user", P.Name},
              {"role", RoleName(P.Role)},
              {"rights", RightsOf(P.Role)}};
    if (P.Operator) {
        Body["display_name"] = P.DisplayName;
        Body["csrf"] = P.Csrf;
    }
    Call.Response.set_header("Cache-Control", "no-store");
    SendJson(Call.Response, 200, Body);
}

void HandleSignOut(TContext &Context, TCall &Call) {
    const TPrincipal &P = Call.Principal;
    if (!P.Operator) {
        SendError(Call.Response, 400, "bad input",
                  "an API token has no session to end; revoke the token instead "
                  "(token revoke NAME and SIGHUP)");
        return;
    }
    // Removing the row is what ends the session; the emptied cookie only tidies the browser, and a
    // kept copy of the value finds no row.
    Context.Store.RemoveSession(P.SessionHash);
    LogInfo("http: operator '" + P.Name + "' signed out");
    Call.Response.set_header("Set-Cookie", CookieText(Context, "", 0));
    SendJson(Call.Response, 200, json{{"outcome", "signed out"}});
}

// The empty check is needed because two empty texts would compare equal. The sizes must agree
// before CRYPTO_memcmp, which reads that many bytes from both and takes the same time wherever
// they differ.
bool CsrfMatches(const TPrincipal &Principal, const std::string &Sent) {
    return !Principal.Csrf.empty() && Sent.size() == Principal.Csrf.size() &&
           CRYPTO_memcmp(Sent.data(), Principal.Csrf.data(), Sent.size()) == 0;
}

}  // namespace virede::gateway::api
