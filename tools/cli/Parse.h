// The argument forms of the command-line tool: numbers, times of day,
// minute ranges, dates, date-times and byte tables in hex.  Each parser
// gives std::nullopt (or false) for text that is not of its form; the
// validators in Commands.cpp turn that into a usage error naming the form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace virede::cli {

// A decimal number, or hexadecimal behind "0x"; nothing else (no sign, no
// blanks, no octal).  Range-checked by the caller.
std::optional<uint64_t> ParseNumber(std::string_view Text);

// A card number: decimal digits only, 0 to 4294967295.
std::optional<uint32_t> ParseCardNumber(std::string_view Text);

// "HH:MM" (or "H:MM"), 00:00 to 23:59, as minutes after midnight.  With
// AllowEndOfDay, "24:00" is taken as well and gives 1439, the last minute
// of the day.
std::optional<int32_t> ParseTimeOfDay(std::string_view Text, bool AllowEndOfDay = false);

// "HH:MM-HH:MM": the start and end minute of a range.
struct TMinuteRange {
    int32_t Start;
    int32_t End;
};
std::optional<TMinuteRange> ParseMinuteRange(std::string_view Text);

struct TDate {
    int32_t Year;
    int32_t Month;
    int32_t Day;
};
// "YYYY-MM-DD", a real day of the Gregorian calendar.
std::optional<TDate> ParseDate(std::string_view Text);

struct TDateTimeText {
    TDate Date;
    int32_t Hour;
    int32_t Minute;
};
// "YYYY-MM-DD HH:MM" (a "T" in place of the blank is taken too).
std::optional<TDateTimeText> ParseDateTime(std::string_view Text);

// Bytes in hex: pairs of hex digits, optionally separated by blanks,
// colons, commas or dashes ("0102 03", "01:02:03"); a "0x" in front is
// ignored.  Empty for a text that is not of that form.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view Text);

// "on"/"off", "yes"/"no", "true"/"false", "1"/"0".
std::optional<bool> ParseSwitch(std::string_view Text);

std::string ToHex(const uint8_t *Bytes, int Count);

}  // namespace virede::cli
