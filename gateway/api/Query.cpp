// The query parameters of the fixed routes: parsed and range-checked from
// the descriptions that the OpenAPI document shows.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "gateway/api/ApiInternal.h"

namespace virede::gateway::api {

bool ParseInt(const std::string &Text, int64_t &Value) {
    if (Text.empty() || Text.size() > 20) return false;
    const char *B = Text.data();
    const char *E = B + Text.size();
    if (*B == '+') return false;
    auto [P, Ec] = std::from_chars(B, E, Value);
    return Ec == std::errc() && P == E;
}

bool ParseBool(const std::string &Text, bool &Value) {
    if (Text == "true" || Text == "1") return Value = true, true;
    if (Text == "false" || Text == "0") return Value = false, true;
    return false;
}

namespace {

bool ValidName(const std::string &Text) {
    if (Text.empty() || Text.size() > 64) return false;
    return std::all_of(Text.begin(), Text.end(), [](char C) {
        return std::isalnum(static_cast<unsigned char>(C)) || C == '-' || C == '_';
    });
}

std::string Names(const std::vector<TQueryParam> &Params) {
    std::string Out;
    for (const TQueryParam &P : Params) Out += (Out.empty() ? "" : ", ") + P.Name;
    return Out.empty() ? "none" : Out;
}

}  // namespace

bool ParseQuery(const std::vector<TQueryParam> &Params, const THttpRequest &Req, json &Out,
                std::string &Error) {
    Out = json::object();
    std::set<std::string> Seen;
    for (const auto &Param : Req.params) {
        const std::string &Key = Param.first;
        const std::string &Value = Param.second;
        const auto It = std::find_if(Params.begin(), Params.end(),
                                     [&](const TQueryParam &P) { return P.Name == Key; });
        if (It == Params.end()) {
            Error =
                "unknown query parameter '" + Key + "' (this route takes: " + Names(Params) + ")";
            return false;
        }
        if (!Seen.insert(Key).second) {
            Error = "query parameter '" + Key + "' is given more than once";
            return false;
        }
        if (Value.empty()) continue;  // an empty form field: not given
        const TQueryParam &P = *It;
        switch (P.Kind) {
            case TParamKind::Integer: {
                int64_t N = 0;
                if (!ParseInt(Value, N)) {
                    Error = Key + ": '" + Value + "' is not a whole number";
                    return false;
                }
                if (N < P.Min || N > P.Max) {
                    Error = Key + ": " + Value + " is outside " + std::to_string(P.Min) + ".." +
                            std::to_string(P.Max);
                    return false;
                }
                Out[Key] = N;
                break;
            }
            case TParamKind::Boolean: {
                bool B = false;
                if (!ParseBool(Value, B)) {
                    Error = Key + ": '" + Value + "' is neither true nor false";
                    return false;
                }
                Out[Key] = B;
                break;
            }
            case TParamKind::Timestamp: {
                const auto T = NormaliseTimestamp(Value);
                if (!T) {
                    Error =
                        Key + ": '" + Value +
                        "' is not a UTC date-time like 2026-12-24T10:00:00Z (or a date 2026-12-24)";
                    return false;
                }
                Out[Key] = *T;
                break;
            }
            case TParamKind::Choice:
                if (std::find(P.Choices.begin(), P.Choices.end(), Value) == P.Choices.end()) {
                    std::string List;
                    for (const auto &C : P.Choices) List += (List.empty() ? "" : ", ") + C;
                    Error = Key + ": '" + Value + "' is not one of " + List;
                    return false;
                }
                Out[Key] = Value;
                break;
            case TParamKind::Name:
                if (!ValidName(Value)) {
                    Error = Key + ": '" + Value +
                            "' is not a controller name (letters, digits, - and _, at most 64)";
                    return false;
                }
                Out[Key] = Value;
                break;
            case TParamKind::Text:
                if (static_cast<int64_t>(Value.size()) > P.Max) {
                    Error = Key + ": longer than " + std::to_string(P.Max) + " characters";
                    return false;
                }
                Out[Key] = Value;
                break;
        }
    }
    for (const TQueryParam &P : Params)
        if (!Out.contains(P.Name) && !P.Default.is_null()) Out[P.Name] = P.Default;
    return true;
}

}  // namespace virede::gateway::api
