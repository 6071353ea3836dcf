// Conversions shared by the commands and the exports: the date-time value
// and the integer texts (card numbers and the two-character pairs of the
// date texts).
//
// None of them allocates on success; the text of a conversion error is the
// only string they build.
#pragma once

#include <cstdint>
#include <string_view>

#include "BasicCom.h"
#include "Clock.h"

namespace virede {

// --- date-time value -------------------------------------------------------
//
// A TDateTime counts days since 1899-12-30 00:00 (local time); its fraction
// is the time of day.  Before that day the value is negative and, as in the
// Automation date, its whole part is the (negative) day while the magnitude
// of its fraction is still the time of day: -1.25 is 1899-12-29 06:00.
// The calendar is the proleptic Gregorian one.

// 2001-01-01 00:00:00.000, the value GetControllerDateTime gives when no
// valid reply came.
inline constexpr TDateTime NoControllerDateTime = 36892.0;

struct TDateTimeFields {
    int32_t Year;
    uint8_t Month;         // 1..12
    uint8_t Day;           // 1..31
    uint8_t Hour;          // 0..23
    uint8_t Minute;        // 0..59
    uint8_t Second;        // 0..59
    uint16_t Millisecond;  // 0..999
    uint8_t DayOfWeek;     // 0 = Sunday .. 6 = Saturday
};

// ISO 8601 day of week (1 = Monday .. 7 = Sunday) from the Sunday-based one.
constexpr uint8_t IsoDayOfWeek(uint8_t SundayBased) { return SundayBased == 0 ? 7 : SundayBased; }

// Splits Value into its fields, after taking it to the nearest whole
// millisecond (Value x 86 400 000, halves away from zero).  A value that is
// not finite, or lies more than a million years from 1899, raises
// EConvertError "''<value>'' is not a valid date and time".
TDateTimeFields SplitDateTime(TDateTime Value);

// Composes a date-time value from a real date and time: Year 1..9999,
// Month 1..12, Day 1..length of that month, Hour < 24, Minute < 60,
// Second < 60, Millisecond < 1000.  Anything else raises EConvertError
// "''%s'' is not a valid date and time", %s being the fields as given:
// year, month and day joined by the local date separator, a blank, hour,
// minute and second joined by the local time separator, the local decimal
// separator and the millisecond, all without leading zeros
// ("''2024-2-30 14:5:9.0'' is not a valid date and time").
TDateTime ComposeDateTime(int32_t Year, int32_t Month, int32_t Day, int32_t Hour, int32_t Minute,
                          int32_t Second, int32_t Millisecond);

// As ComposeDateTime, without raising: false for fields that are no real
// date and time (Value is then left alone).
bool TryComposeDateTime(int32_t Year, int32_t Month, int32_t Day, int32_t Hour, int32_t Minute,
                        int32_t Second, int32_t Millisecond, TDateTime &Value);

// The seven clock bytes of SendPCTime from the local clock: year - 2000
// (low 8 bits), month, day, hour, minute, second (the milliseconds are
// dropped) and the Sunday-based day of week.
void EncodePCTime(const platform::TLocalTime &Time, uint8_t *Payload);

// --- integer texts -----------------------------------------------------------
//
// Accepted: leading blanks (spaces), an optional sign, then either decimal
// digits or hexadecimal digits behind "$", "0x" or "0X".  A decimal number
// must lie in the signed 64-bit range; a hexadecimal one may use all 64
// bits (16 digits, leading zeros aside) and is taken as a bit pattern, so
// "$FFFFFFFFFFFFFFFF" is -1.  A sign applies to the whole number.
// Anything else (empty text, no digits, trailing characters, trailing
// blanks included, more than 64 bits) fails.

// False when Text is not an integer (Value is then left alone).
bool TryStrToInt64(std::string_view Text, int64_t &Value);

// Raises EConvertError "'<Text>' is not a valid integer value" on failure.
int64_t StrToInt64(std::string_view Text);

// The card number of a text: the low 32 bits of StrToInt64(Text), so
// "4294967297" gives 1 and "-1" gives 0xFFFFFFFF.
uint32_t CardNumberFromText(std::string_view Text);

}  // namespace virede
