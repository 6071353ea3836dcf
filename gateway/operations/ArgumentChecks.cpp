#include "gateway/operations/ArgumentChecks.h"

#include <cstdint>
#include <optional>
#include <set>

#include "common/Hex.h"
#include "common/TimeForms.h"
#include "gateway/operations/OperationTable.h"

namespace virede::gateway {

using nlohmann::json;

std::string ParseRange(const std::string &T, int &Start, int &End) {
    common::TRangeFault Fault = common::TRangeFault::None;
    const auto Range = common::ParseMinuteRange(T, &Fault);
    if (Fault == common::TRangeFault::Reversed) return "'" + T + "' ends before it starts";
    if (!Range) return "'" + T + "' is not a range HH:MM-HH:MM (00:00 to 23:59; 24:00 as the end)";
    Start = Range->Start;
    End = Range->End;
    return "";
}

namespace {

// Hex digit pairs, blanks, colons and dashes between pairs allowed;
// normalised to plain lower-case digits.
std::optional<std::string> NormaliseHex(const std::string &T) {
    const auto Bytes = common::ParseHex(T);
    if (!Bytes) return std::nullopt;
    return common::ToHex(Bytes->data(), Bytes->size());
}

// A decimal number, or hex behind 0x.
std::optional<int64_t> NumberFromText(const std::string &T, bool AllowHex) {
    if (T.empty() || T.size() > 20) return std::nullopt;
    try {
        size_t Used = 0;
        if (AllowHex && T.size() > 2 && T[0] == '0' && (T[1] == 'x' || T[1] == 'X')) {
            const std::string Rest = T.substr(2);
            if (Rest.size() > 16 ||
                Rest.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return std::nullopt;
            const auto V = std::stoull(Rest, &Used, 16);
            if (V > uint64_t(INT64_MAX)) return std::nullopt;
            return static_cast<int64_t>(V);
        }
        if (T.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        const auto V = std::stoull(T, &Used, 10);
        if (V > uint64_t(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(V);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::string Range(int64_t Min, int64_t Max) {
    return std::to_string(Min) + ".." + std::to_string(Max);
}

// "" or the message for one field; Value may be rewritten to its normal
// form (a number from text, hex without separators).
std::string CheckValue(const TArgument &A, json &Value) {
    const std::string &N = A.Name;
    switch (A.Kind) {
        case TArgKind::Integer: {
            std::optional<int64_t> V;
            if (Value.is_number_integer())
                V = Value.get<int64_t>();
            else if (Value.is_number_unsigned())
                V = Value.get<uint64_t>() > uint64_t(INT64_MAX) ? std::optional<int64_t>()
                                                                : int64_t(Value.get<uint64_t>());
            else if (Value.is_string() && (A.NumberText || A.Target))
                V = NumberFromText(Value.get<std::string>(), A.NumberText);
            if (!V)
                return N + ": must be a whole number from " + Range(A.Min, A.Max) +
                       (A.NumberText ? " (a JSON number, or a text: decimal or hex behind 0x)"
                                     : "");
            if (*V < A.Min || *V > A.Max)
                return N + ": " + std::to_string(*V) + " is outside " + Range(A.Min, A.Max);
            Value = *V;
            return "";
        }
        case TArgKind::Boolean:
            if (!Value.is_boolean()) return N + ": must be true or false";
            return "";
        case TArgKind::Text: {
            if (!Value.is_string()) return N + ": must be a text";
            const size_t Size = Value.get<std::string>().size();
            if (Size < A.MinItems || Size > A.MaxItems)
                return N + ": must be " + std::to_string(A.MinItems) + " to " +
                       std::to_string(A.MaxItems) + " bytes long";
            return "";
        }
        case TArgKind::Hex: {
            const auto Hex =
                Value.is_string() ? NormaliseHex(Value.get<std::string>()) : std::nullopt;
            const std::string Want =
                A.MinItems == A.MaxItems
                    ? "exactly " + std::to_string(A.MinItems)
                    : std::to_string(A.MinItems) + " to " + std::to_string(A.MaxItems);
            if (!Hex)
                return N + ": must be a text of " + Want +
                       " bytes in hex (pairs of hex digits, e.g. \"0a1b...\")";
            const size_t Count = Hex->size() / 2;
            if (Count < A.MinItems || Count > A.MaxItems)
                return N + ": " + std::to_string(Count) + " bytes given, " + Want + " needed";
            Value = *Hex;
            return "";
        }
        case TArgKind::Date: {
            const auto D =
                Value.is_string() ? common::ParseDate(Value.get<std::string>()) : std::nullopt;
            if (!D) return N + ": must be a date YYYY-MM-DD";
            if (D->Year < A.Min || D->Year > A.Max)
                return N + ": the year " + std::to_string(D->Year) + " is outside " +
                       Range(A.Min, A.Max);
            return "";
        }
        case TArgKind::DateTime: {
            const auto D = Value.is_string() ? common::ParseDateMinute(Value.get<std::string>())
                                             : std::nullopt;
            if (!D) return N + ": must be a date and time \"YYYY-MM-DD HH:MM\"";
            if (D->Date.Year < A.Min || D->Date.Year > A.Max)
                return N + ": the year " + std::to_string(D->Date.Year) + " is outside " +
                       Range(A.Min, A.Max);
            return "";
        }
        case TArgKind::MinuteRange: {
            if (!Value.is_string()) return N + ": must be a text HH:MM-HH:MM";
            int S = 0, E = 0;
            const std::string Why = ParseRange(Value.get<std::string>(), S, E);
            return Why.empty() ? "" : N + ": " + Why;
        }
        case TArgKind::RangeList: {
            if (!Value.is_array()) return N + ": must be an array of texts HH:MM-HH:MM";
            if (Value.size() < A.MinItems || Value.size() > A.MaxItems)
                return N + ": " + std::to_string(Value.size()) + " ranges given, " +
                       std::to_string(A.MinItems) + " to " + std::to_string(A.MaxItems) +
                       " allowed";
            for (size_t i = 0; i < Value.size(); ++i) {
                const std::string Where = N + "[" + std::to_string(i) + "]";
                if (!Value[i].is_string()) return Where + ": must be a text HH:MM-HH:MM";
                int S = 0, E = 0;
                const std::string Why = ParseRange(Value[i].get<std::string>(), S, E);
                if (!Why.empty()) return Where + ": " + Why;
            }
            return "";
        }
        case TArgKind::Choice: {
            std::string Names;
            for (const std::string &C : A.Choices)
                Names += (Names.empty() ? "\"" : ", \"") + C + "\"";
            const bool Numbers = A.Min <= A.Max;
            const std::string Want =
                Names + (Numbers ? (Names.empty() ? "" : " or ") + std::string("a number ") +
                                       Range(A.Min, A.Max)
                                 : "");
            if (Value.is_string()) {
                for (const std::string &C : A.Choices)
                    if (Value.get<std::string>() == C) return "";
                return N + ": '" + Value.get<std::string>() + "' is not one of " + Want;
            }
            if (Numbers && (Value.is_number_integer() || Value.is_number_unsigned())) {
                const bool Big =
                    Value.is_number_unsigned() && Value.get<uint64_t>() > uint64_t(INT64_MAX);
                const int64_t V = Big ? INT64_MAX : Value.get<int64_t>();
                if (V < A.Min || V > A.Max)
                    return N + ": " + Value.dump() + " is outside " + Range(A.Min, A.Max) +
                           " (or give " + Names + ")";
                return "";
            }
            return N + ": must be " + Want;
        }
    }
    return N + ": of an unknown kind";
}

}  // namespace

std::string ValidateArguments(const TOperation &Operation, nlohmann::json &Args) {
    if (Args.is_null()) Args = json::object();
    if (!Args.is_object()) return "the arguments must be a JSON object";
    std::set<std::string> Known;
    std::string Names;
    for (const TArgument &A : Operation.Arguments) {
        Known.insert(A.Name);
        Names += (Names.empty() ? "" : ", ") + A.Name;
    }
    for (const auto &[Key, Value] : Args.items())
        if (!Known.count(Key))
            return "unknown field '" + Key + "'" +
                   (Names.empty() ? " (this operation takes no fields)"
                                  : " (fields: " + Names + ")");
    for (const TArgument &A : Operation.Arguments) {
        if (!Args.contains(A.Name) || Args[A.Name].is_null()) {
            if (A.Required) return A.Name + ": missing (" + A.Description + ")";
            Args.erase(A.Name);
            if (!A.Default.is_null()) Args[A.Name] = A.Default;
            continue;
        }
        if (std::string Why = CheckValue(A, Args[A.Name]); !Why.empty()) return Why;
    }
    if (Operation.Check) return Operation.Check(Args);
    return "";
}

std::optional<TCheckedArguments> CheckArguments(const TOperation &Operation, nlohmann::json Args,
                                                std::string &Error) {
    Error = ValidateArguments(Operation, Args);
    if (!Error.empty()) return std::nullopt;
    return TCheckedArguments(Operation, std::move(Args));
}

}  // namespace virede::gateway
