/*
 * Turns the text of options and arguments into checked values, and bytes back into text. Each
 * parser returns nullopt for text it does not accept, and leaves the message to its caller. The
 * larger forms are cut at fixed positions or at a separator and handed down: a date with time goes
 * to the date and time parsers, and these end in Digits. Nothing is shared between calls, so they
 * can run in any order.
 */
#include "Parse.h"

#include <cctype>

namespace virede::cli {

namespace {

bool IsDigit(char C) { return C >= '0' && C <= '9'; }

int HexValue(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

// Exactly Digits.size() decimal digits (1 to 9 of them).
std::optional<int32_t> Digits(std::string_view Text) {
    // Nine digits reach at most 999999999, which fits int32_t; the limit is what keeps the sum
    // below from overflowing.
    if (Text.empty() || Text.size() > 9) return std::nullopt;
    int32_t Value = 0;
    for (char C : Text) {
        if (!IsDigit(C)) return std::nullopt;
        Value = Value * 10 + (C - '0');
    }
    return Value;
}

bool IsLeapYear(int32_t Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

int32_t DaysInMonth(int32_t Year, int32_t Month) {
    static constexpr int32_t Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Month must already be 1 to 12, since it indexes the table unchecked.
    return Month == 2 && IsLeapYear(Year) ? 29 : Days[Month - 1];
}

}  // namespace

std::optional<uint64_t> ParseNumber(std::string_view Text) {
    // A bare "0x" is too short for this branch and fails below as a decimal, at the 'x'.
    if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
        Text.remove_prefix(2);
        // Sixteen hex digits fill 64 bits exactly. Leading zeros count towards the limit.
        if (Text.size() > 16) return std::nullopt;
        uint64_t Value = 0;
        for (char C : Text) {
            const int H = HexValue(C);
            if (H < 0) return std::nullopt;
            Value = Value * 16 + static_cast<uint64_t>(H);
        }
        return Value;
    }
    // Nineteen nines still fit in 64 bits, while twenty digits might not; larger values have to be
    // written in hex.
    if (Text.empty() || Text.size() > 19) return std::nullopt;
    uint64_t Value = 0;
    for (char C : Text) {
        if (!IsDigit(C)) return std::nullopt;
        Value = Value * 10 + static_cast<uint64_t>(C - '0');
    }
    return Value;
}

std::optional<uint32_t> ParseCardNumber(std::string_view Text) {
    if (Text.empty() || Text.size() > 10) return std::nullopt;
    // Ten digits can exceed 32 bits, so the sum is kept in 64 and compared afterwards: 4294967295
    // passes, 4294967296 does not.
    uint64_t Value = 0;
    for (char C : Text) {
        if (!IsDigit(C)) return std::nullopt;
        Value = Value * 10 + static_cast<uint64_t>(C - '0');
    }
    if (Value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<uint32_t>(Value);
}

// Gives minutes since midnight. The hour may have one digit but the minute needs two: "7:05"
// becomes 7 * 60 + 5 = 425, "7:5" is refused.
std::optional<int32_t> ParseTimeOfDay(std::string_view Text, bool AllowEndOfDay) {
    const size_t Colon = Text.find(':');
    if (Colon == std::string_view::npos || Colon < 1 || Colon > 2) return std::nullopt;
    const std::string_view MinuteText = Text.substr(Colon + 1);
    if (MinuteText.size() != 2) return std::nullopt;
    const auto Hour = Digits(Text.substr(0, Colon));
    const auto Minute = Digits(MinuteText);
    if (!Hour || !Minute) return std::nullopt;
    // Has to come before the range check, which refuses hour 24. The result is the last minute of
    // the day, the same as for "23:59".
    if (AllowEndOfDay && *Hour == 24 && *Minute == 0) return 1439;
    if (*Hour > 23 || *Minute > 59) return std::nullopt;
    return *Hour * 60 + *Minute;
}

std::optional<TMinuteRange> ParseMinuteRange(std::string_view Text) {
    const size_t Dash = Text.find('-');
    if (Dash == std::string_view::npos) return std::nullopt;
    const auto Start = ParseTimeOfDay(Text.substr(0, Dash));
    const auto End = ParseTimeOfDay(Text.substr(Dash + 1), true);
    if (!Start || !End) return std::nullopt;
    // The ends are not compared: "22:00-06:00" comes back as 1320 and 360.
    return TMinuteRange{*Start, *End};
}

std::optional<TDate> ParseDate(std::string_view Text) {
    if (Text.size() != 10 || Text[4] != '-' || Text[7] != '-') return std::nullopt;
    const auto Year = Digits(Text.substr(0, 4));
    const auto Month = Digits(Text.substr(5, 2));
    const auto Day = Digits(Text.substr(8, 2));
    if (!Year || !Month || !Day) return std::nullopt;
    // The month is tested before DaysInMonth is reached, because || stops at the first true term.
    if (*Year < 1 || *Month < 1 || *Month > 12 || *Day < 1 || *Day > DaysInMonth(*Year, *Month))
        return std::nullopt;
    return TDate{*Year, *Month, *Day};
}

std::optional<TDateTimeText> ParseDateTime(std::string_view Text) {
    // The length check protects both Text[10] and substr(11); with exactly 11 characters the time
    // is empty and gets refused.
    if (Text.size() < 11 || (Text[10] != ' ' && Text[10] != 'T')) return std::nullopt;
    const auto Date = ParseDate(Text.substr(0, 10));
    const auto Time = ParseTimeOfDay(Text.substr(11));
    if (!Date || !Time) return std::nullopt;
    return TDateTimeText{*Date, *Time / 60, *Time % 60};
}

std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view Text) {
    if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X'))
        Text.remove_prefix(2);
    std::vector<uint8_t> Bytes;
    // The first digit of an unfinished pair, or -1 between pairs. "12:34" and "1234" both give
    // 0x12, 0x34, but "1 234" fails at the space.
    int High = -1;
    for (char C : Text) {
        if (C == ' ' || C == '\t' || C == ':' || C == ',' || C == '-') {
            if (High >= 0) return std::nullopt;  // a separator inside a pair
            continue;
        }
        const int H = HexValue(C);
        if (H < 0) return std::nullopt;
        if (High < 0) {
            High = H;
        } else {
            Bytes.push_back(static_cast<uint8_t>(High * 16 + H));
            High = -1;
        }
    }
    // A digit left without its partner, or no digits at all, is an error.
    if (High >= 0 || Bytes.empty()) return std::nullopt;
    return Bytes;
}

std::optional<bool> ParseSwitch(std::string_view Text) {
    std::string Lower;
    // The cast matters: std::tolower is undefined for negative values other than EOF, which a
    // plain char may hold.
    for (char C : Text) Lower += static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    if (Lower == "on" || Lower == "yes" || Lower == "true" || Lower == "1") return true;
    if (Lower == "off" || Lower == "no" || Lower == "false" || Lower == "0") return false;
    return std::nullopt;
}

std::string ToHex(const uint8_t *Bytes, int Count) {
    static constexpr char Digit[] = "0123456789ABCDEF";
    std::string Text;
    // Two digits and a space per byte; a negative Count must not be converted to size_t, where it
    // would become huge.
    Text.reserve(Count > 0 ? static_cast<size_t>(Count) * 3 : 0);
    for (int i = 0; i < Count; ++i) {
        if (i) Text += ' ';
        Text += Digit[Bytes[i] >> 4];
        Text += Digit[Bytes[i] & 0x0F];
    }
    return Text;
}

}  // namespace virede::cli
