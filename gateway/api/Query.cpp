// The query parameters of the fixed routes: parsed and range-checked from
// the descriptions that the OpenAPI document shows.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <set>

#include "ApiInternal.h"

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

std::optional<std::string> NormaliseTimestamp(const std::string &Text) {
    // YYYY-MM-DD, then optionally [T ]HH:MM, :SS, .f+ and a final Z.
    const auto Digits = [&](size_t At, size_t N) {
        if (At + N > Text.size()) return false;
        for (size_t I = At; I < At + N; ++I)
            if (!std::isdigit(static_cast<unsigned char>(Text[I]))) return false;
        return true;
    };
    const auto Num = [&](size_t At, size_t N) { return std::stoi(Text.substr(At, N)); };
    if (!Digits(0, 4) || Text.size() < 10 || Text[4] != '-' || !Digits(5, 2) || Text[7] != '-' ||
        !Digits(8, 2))
        return std::nullopt;
    int Year = Num(0, 4), Month = Num(5, 2), Day = Num(8, 2), Hour = 0, Minute = 0, Second = 0,
        Milli = 0;
    size_t At = 10;
    if (At < Text.size() && (Text[At] == 'T' || Text[At] == ' ')) {
        if (!Digits(At + 1, 2) || At + 3 >= Text.size() || Text[At + 3] != ':' || !Digits(At + 4, 2))
            return std::nullopt;
        Hour = Num(At + 1, 2);
        Minute = Num(At + 4, 2);
        At += 6;
        if (At < Text.size() && Text[At] == ':') {
            if (!Digits(At + 1, 2)) return std::nullopt;
            Second = Num(At + 1, 2);
            At += 3;
            if (At < Text.size() && Text[At] == '.') {
                size_t N = 0;
                while (Digits(At + 1 + N, 1)) ++N;
                if (N == 0 || N > 9) return std::nullopt;
                const std::string Fraction = (Text.substr(At + 1, N) + "00").substr(0, 3);
                Milli = std::stoi(Fraction);
                At += 1 + N;
            }
        }
    }
    if (At < Text.size() && Text[At] == 'Z') ++At;
    if (At != Text.size()) return std::nullopt;
    // The day against its month (and leap years); no leap seconds: the
    // gateway's own clock, which received_at is in, has none.
    static const int DaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool Leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
    if (Year < 1970 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 ||
        Day > DaysIn[Month - 1] + (Month == 2 && Leap ? 1 : 0) || Hour > 23 || Minute > 59 ||
        Second > 59)
        return std::nullopt;
    char Buffer[96];
    std::snprintf(Buffer, sizeof Buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", Year, Month, Day,
                  Hour, Minute, Second, Milli);
    return std::string(Buffer);
}

bool ParseQuery(const std::vector<TQueryParam> &Params, const httplib::Request &Req, json &Out,
                std::string &Error) {
    Out = json::object();
    std::set<std::string> Seen;
    for (const auto &Param : Req.params) {
        const std::string &Key = Param.first;
        const std::string &Value = Param.second;
        const auto It = std::find_if(Params.begin(), Params.end(),
                                     [&](const TQueryParam &P) { return P.Name == Key; });
        if (It == Params.end()) {
            Error = "unknown query parameter '" + Key + "' (this route takes: " + Names(Params) + ")";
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
                Error = Key + ": '" + Value +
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
