// Who calls: a bearer token or an operator's session cookie.  Every
// /api/v1 route but the sign-in, and /metrics, needs one of them.  A
// token's text is compared (as its SHA-256, in constant time) by the token
// file and is never written anywhere: not in the log, not in the audit.
// A request that sends both is judged by its token.
#include <cctype>

#include "gateway/api/ApiInternal.h"

namespace virede::gateway::api {

namespace {

bool IEquals(const std::string &A, const char *B) {
    const size_t N = std::strlen(B);
    if (A.size() != N) return false;
    for (size_t I = 0; I < N; ++I)
        if (std::tolower(static_cast<unsigned char>(A[I])) !=
            std::tolower(static_cast<unsigned char>(B[I])))
            return false;
    return true;
}

std::string Trim(const std::string &Text) {
    size_t B = 0, E = Text.size();
    while (B < E && (Text[B] == ' ' || Text[B] == '\t')) ++B;
    while (E > B && (Text[E - 1] == ' ' || Text[E - 1] == '\t')) --E;
    return Text.substr(B, E - B);
}

}  // namespace

std::optional<TPrincipal> Authenticate(TContext &Context, const THttpRequest &Req,
                                       THttpResponse &Res) {
    const std::string Header = Req.get_header_value("Authorization");
    std::string Token;
    const size_t Space = Header.find(' ');
    if (Space != std::string::npos && IEquals(Header.substr(0, Space), "Bearer"))
        Token = Trim(Header.substr(Space + 1));
    if (Token.empty() && Header.empty()) {
        const std::string Cookie = SessionCookieValue(Req.get_header_value("Cookie"));
        if (!Cookie.empty()) {
            std::optional<TPrincipal> Operator = CheckSession(Context, Cookie, true);
            if (!Operator)
                SendError(Res, 401, "unauthorized",
                          "the session has ended (signed out, expired, or the account was "
                          "disabled or given a new password): sign in again");
            return Operator;
        }
    }
    if (Token.empty()) {
        Res.set_header("WWW-Authenticate", "Bearer realm=\"virede-gateway\"");
        SendError(Res, 401, "unauthorized",
                  "this route needs a sign-in (POST /api/v1/session) or an API token: send the "
                  "header 'Authorization: Bearer TOKEN' (make a token with 'virede-gateway "
                  "--config FILE token new NAME')");
        return std::nullopt;
    }
    std::optional<TPrincipal> Principal = Context.Tokens.Check(Token);
    if (!Principal) {
        Res.set_header("WWW-Authenticate",
                       "Bearer realm=\"virede-gateway\", error=\"invalid_token\"");
        SendError(Res, 401, "unauthorized",
                  "the API token is not known to this gateway: it is wrong, was revoked, or was "
                  "added to the token file after the gateway last read it (the file is read again "
                  "on SIGHUP: systemctl reload virede-gateway)");
        return std::nullopt;
    }
    return Principal;
}

}  // namespace virede::gateway::api
