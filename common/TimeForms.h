// The text forms of dates and times that the gateway and the command-line
// tool take as arguments, with one rule each:
//
//   date          YYYY-MM-DD, a real day of the Gregorian calendar (years
//                 0001 to 9999; 2024-02-29 is one, 2026-02-29 is not)
//   time of day   HH:MM or H:MM, 00:00 to 23:59; 24:00 only as the end of a
//                 range, where it means the day's last minute (23:59)
//   minute range  HH:MM-HH:MM, not ending before it starts
//   date and time YYYY-MM-DD HH:MM (a "T" in place of the blank is taken)
//   timestamp     YYYY-MM-DD[(T| )HH:MM[:SS[.fraction]]][Z], UTC, years
//                 1970 to 9999, seconds 00 to 59, 1 to 9 fraction digits
//
// Each parser gives std::nullopt for text not of its form; the caller says
// what was wrong in its own words and checks its own year range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace virede::common {

bool IsLeapYear(int32_t Year);
int32_t DaysInMonth(int32_t Year, int32_t Month);  // Month 1..12

struct TDate {
    int32_t Year;
    int32_t Month;
    int32_t Day;
};
std::optional<TDate> ParseDate(std::string_view Text);

// Minutes after midnight; with AllowEndOfDay "24:00" is taken too and
// gives 1439.
std::optional<int32_t> ParseTimeOfDay(std::string_view Text, bool AllowEndOfDay = false);

struct TMinuteRange {
    int32_t Start;
    int32_t End;
};
enum class TRangeFault {
    None,
    Form,      // not HH:MM-HH:MM
    Reversed,  // ends before it starts
};
// Fault, when given, says why std::nullopt came back.
std::optional<TMinuteRange> ParseMinuteRange(std::string_view Text, TRangeFault *Fault = nullptr);

struct TDateMinute {
    TDate Date;
    int32_t Hour;
    int32_t Minute;
};
std::optional<TDateMinute> ParseDateMinute(std::string_view Text);

// A timestamp in the gateway's stored form, "YYYY-MM-DDTHH:MM:SS.mmmZ", so
// that text order is time order: "2026-12-24" gives
// "2026-12-24T00:00:00.000Z", "2026-12-24 10:05:07.5" gives
// "2026-12-24T10:05:07.500Z".  Offsets other than Z are not taken.
std::optional<std::string> NormaliseTimestamp(std::string_view Text);

}  // namespace virede::common
