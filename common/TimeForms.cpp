#include "common/TimeForms.h"

#include <cstdio>

namespace virede::common {

namespace {

// Exactly Text.size() decimal digits (1 to 9 of them).
std::optional<int32_t> Digits(std::string_view Text) {
    if (Text.empty() || Text.size() > 9) return std::nullopt;
    int32_t Value = 0;
    for (const char C : Text) {
        if (C < '0' || C > '9') return std::nullopt;
        Value = Value * 10 + (C - '0');
    }
    return Value;
}

}  // namespace

bool IsLeapYear(int32_t Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

int32_t DaysInMonth(int32_t Year, int32_t Month) {
    static constexpr int32_t Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return Month == 2 && IsLeapYear(Year) ? 29 : Days[Month - 1];
}

std::optional<TDate> ParseDate(std::string_view Text) {
    if (Text.size() != 10 || Text[4] != '-' || Text[7] != '-') return std::nullopt;
    const auto Year = Digits(Text.substr(0, 4));
    const auto Month = Digits(Text.substr(5, 2));
    const auto Day = Digits(Text.substr(8, 2));
    if (!Year || !Month || !Day) return std::nullopt;
    if (*Year < 1 || *Month < 1 || *Month > 12 || *Day < 1 || *Day > DaysInMonth(*Year, *Month))
        return std::nullopt;
    return TDate{*Year, *Month, *Day};
}

std::optional<int32_t> ParseTimeOfDay(std::string_view Text, bool AllowEndOfDay) {
    const size_t Colon = Text.find(':');
    if (Colon == std::string_view::npos || Colon < 1 || Colon > 2 || Text.size() != Colon + 3)
        return std::nullopt;
    const auto Hour = Digits(Text.substr(0, Colon));
    const auto Minute = Digits(Text.substr(Colon + 1));
    if (!Hour || !Minute) return std::nullopt;
    if (AllowEndOfDay && *Hour == 24 && *Minute == 0) return 1439;
    if (*Hour > 23 || *Minute > 59) return std::nullopt;
    return *Hour * 60 + *Minute;
}

std::optional<TMinuteRange> ParseMinuteRange(std::string_view Text, TRangeFault *Fault) {
    TRangeFault Why = TRangeFault::None;
    std::optional<TMinuteRange> Range;
    const size_t Dash = Text.find('-');
    const auto Start =
        Dash == std::string_view::npos ? std::nullopt : ParseTimeOfDay(Text.substr(0, Dash));
    const auto End =
        Dash == std::string_view::npos ? std::nullopt : ParseTimeOfDay(Text.substr(Dash + 1), true);
    if (!Start || !End)
        Why = TRangeFault::Form;
    else if (*End < *Start)
        Why = TRangeFault::Reversed;
    else
        Range = TMinuteRange{*Start, *End};
    if (Fault) *Fault = Why;
    return Range;
}

std::optional<TDateMinute> ParseDateMinute(std::string_view Text) {
    if (Text.size() != 16 || (Text[10] != ' ' && Text[10] != 'T') || Text[13] != ':')
        return std::nullopt;
    const auto Date = ParseDate(Text.substr(0, 10));
    const auto Time = ParseTimeOfDay(Text.substr(11));
    if (!Date || !Time) return std::nullopt;
    return TDateMinute{*Date, *Time / 60, *Time % 60};
}

std::optional<std::string> NormaliseTimestamp(std::string_view Text) {
    if (Text.size() < 10) return std::nullopt;
    const auto Date = ParseDate(Text.substr(0, 10));
    if (!Date || Date->Year < 1970) return std::nullopt;
    int32_t Hour = 0, Minute = 0, Second = 0, Milli = 0;
    size_t At = 10;
    const auto Two = [&](size_t From) {
        return From + 2 <= Text.size() ? Digits(Text.substr(From, 2)) : std::nullopt;
    };
    if (At < Text.size() && (Text[At] == 'T' || Text[At] == ' ')) {
        const auto H = Two(At + 1);
        const auto M = At + 3 < Text.size() && Text[At + 3] == ':' ? Two(At + 4) : std::nullopt;
        if (!H || !M) return std::nullopt;
        Hour = *H;
        Minute = *M;
        At += 6;
        if (At < Text.size() && Text[At] == ':') {
            const auto S = Two(At + 1);
            if (!S) return std::nullopt;
            Second = *S;
            At += 3;
            if (At < Text.size() && Text[At] == '.') {
                size_t N = 0;
                while (At + 1 + N < Text.size() && Text[At + 1 + N] >= '0' &&
                       Text[At + 1 + N] <= '9')
                    ++N;
                if (N == 0 || N > 9) return std::nullopt;
                for (size_t I = 0; I < 3; ++I)
                    Milli = Milli * 10 + (I < N ? Text[At + 1 + I] - '0' : 0);
                At += 1 + N;
            }
        }
    }
    if (At < Text.size() && Text[At] == 'Z') ++At;
    if (At != Text.size() || Hour > 23 || Minute > 59 || Second > 59) return std::nullopt;
    char Buffer[96];
    std::snprintf(Buffer, sizeof Buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", Date->Year,
                  Date->Month, Date->Day, Hour, Minute, Second, Milli);
    return std::string(Buffer);
}

}  // namespace virede::common
