// The date-time value and the integer texts.
#include "Conversions.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "Errors.h"

namespace virede {

namespace {

// 24 x 60 x 60 x 1000.
constexpr int64_t MsPerDay = 86400000;
// Days from 1970-01-01 back to 1899-12-30.
constexpr int64_t DateDelta = 25569;
// About a million years either way: far beyond any clock, well inside the
// exact range of the arithmetic below.
constexpr double MaxDays = 365.25e6;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr int64_t DaysFromCivil(int64_t Y, int64_t M, int64_t D) {
    // January and February count as months of the year before, which puts the leap day at the end
    // of the shifted year.
    Y -= M <= 2;
    // Division truncates toward zero, so negative years are moved down first to get the floor:
    // year -1 belongs to era -1, not 0.
    const int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
    const int64_t Yoe = Y - Era * 400;
    // Months count from March = 0, and (153 * m + 2) / 5 is the number of days before month m: 0
    // for March, 31 for April, 61 for May.
    const int64_t Doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
    const int64_t Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
    // 400 years have 146097 days; 719468 days lie between 0000-03-01 and 1970-01-01.
    return Era * 146097 + Doe - 719468;
}

struct TCivil {
    int64_t Year;
    int Month, Day;
};

// The inverse of DaysFromCivil, using the same eras and years that start in March.
constexpr TCivil CivilFromDays(int64_t Z) {
    Z += 719468;
    const int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
    const int64_t Doe = Z - Era * 146097;
    // Takes out the leap days before dividing by 365. On the last day of an era, 146096, this is
    // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would give year 400.
    const int64_t Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
    const int64_t Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
    const int64_t Mp = (5 * Doy + 2) / 153;
    const int D = static_cast<int>(Doy - (153 * Mp + 2) / 5 + 1);
    const int M = static_cast<int>(Mp < 10 ? Mp + 3 : Mp - 9);
    return {Yoe + Era * 400 + (M <= 2), M, D};
}

static_assert(DaysFromCivil(1899, 12, 30) == -DateDelta);
static_assert(CivilFromDays(-DateDelta).Year == 1899);

constexpr bool IsLeapYear(int32_t Y) { return Y % 4 == 0 && (Y % 100 != 0 || Y % 400 == 0); }

constexpr int DaysInMonth(int32_t Y, int32_t M) {
    constexpr int Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // M must be 1..12, as it indexes the table unchecked.
    return M == 2 && IsLeapYear(Y) ? 29 : Days[M - 1];
}

[[noreturn]] void InvalidDateTime(const char *Text) {
    throw EConvertError(std::string("''") + Text + "'' is not a valid date and time");
}

bool IsHexDigit(char C, unsigned &Digit) {
    if (C >= '0' && C <= '9')
        Digit = static_cast<unsigned>(C - '0');
    else if (C >= 'a' && C <= 'f')
        Digit = static_cast<unsigned>(C - 'a' + 10);
    else if (C >= 'A' && C <= 'F')
        Digit = static_cast<unsigned>(C - 'A' + 10);
    else
        return false;
    return true;
}

}  // namespace

// --- date-time value -------------------------------------------------------

TDateTimeFields SplitDateTime(TDateTime Value) {
    // Tested before the conversion to an integer, whose result would be unspecified for such
    // values. NaN needs isfinite, since its comparison with MaxDays is false.
    if (!std::isfinite(Value) || std::fabs(Value) > MaxDays) {
        char Text[40];
        std::snprintf(Text, sizeof Text, "%.17g", Value);
        InvalidDateTime(Text);
    }
    // Rounding comes before the split so that a carry reaches the date: 0.999999999 becomes
    // 86400000 ms, which is the next day at 00:00 and not hour 24.
    const int64_t Total = std::llround(Value * static_cast<double>(MsPerDay));
    // Before 1899-12-30 the whole part counts back while the fraction's
    // magnitude is the time of day.
    const int64_t Magnitude = Total < 0 ? -Total : Total;
    // For -1.25 the magnitude is 108000000 ms: day -1 and 21600000 ms, 06:00. Between -1 and 0 the
    // day is 0, so -0.25 and 0.25 give the same time.
    const int64_t Days = Total < 0 ? -(Magnitude / MsPerDay) : Magnitude / MsPerDay;
    const int64_t Ms = Magnitude % MsPerDay;

    const TCivil Date = CivilFromDays(Days - DateDelta);
    TDateTimeFields F{};
    F.Year = static_cast<int32_t>(Date.Year);
    F.Month = static_cast<uint8_t>(Date.Month);
    F.Day = static_cast<uint8_t>(Date.Day);
    F.Hour = static_cast<uint8_t>(Ms / 3600000);
    F.Minute = static_cast<uint8_t>(Ms / 60000 % 60);
    F.Second = static_cast<uint8_t>(Ms / 1000 % 60);
    F.Millisecond = static_cast<uint16_t>(Ms % 1000);
    // 1899-12-30 was a Saturday.
    F.DayOfWeek = static_cast<uint8_t>(((Days + 6) % 7 + 7) % 7);
    return F;
}

bool TryComposeDateTime(int32_t Year, int32_t Month, int32_t Day, int32_t Hour, int32_t Minute,
                        int32_t Second, int32_t Millisecond, TDateTime &Value) {
    // The month is tested before DaysInMonth uses it as an index; keep that order.
    if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 ||
        Day > DaysInMonth(Year, Month) || Hour < 0 || Hour > 23 || Minute < 0 || Minute > 59 ||
        Second < 0 || Second > 59 || Millisecond < 0 || Millisecond > 999)
        return false;
    const int64_t Days = DaysFromCivil(Year, Month, Day) + DateDelta;
    const double Time =
        static_cast<double>(((Hour * 60 + Minute) * 60 + Second) * 1000 + Millisecond) /
        static_cast<double>(MsPerDay);
    // The time moves the value away from zero, as SplitDateTime expects: day -1 at 06:00 gives -1
    // - 0.25 = -1.25.
    Value = Days < 0 ? static_cast<double>(Days) - Time : static_cast<double>(Days) + Time;
    return true;
}

TDateTime ComposeDateTime(int32_t Year, int32_t Month, int32_t Day, int32_t Hour, int32_t Minute,
                          int32_t Second, int32_t Millisecond) {
    TDateTime Value = 0;
    if (!TryComposeDateTime(Year, Month, Day, Hour, Minute, Second, Millisecond, Value)) {
        const platform::TLocalSeparators S = platform::LocalSeparators();
        char Text[96];
        std::snprintf(Text, sizeof Text, "%d%c%d%c%d %d%c%d%c%d%c%d", static_cast<int>(Year),
                      S.Date, static_cast<int>(Month), S.Date, static_cast<int>(Day),
                      static_cast<int>(Hour), S.Time, static_cast<int>(Minute), S.Time,
                      static_cast<int>(Second), S.Decimal, static_cast<int>(Millisecond));
        InvalidDateTime(Text);
    }
    return Value;
}

void EncodePCTime(const platform::TLocalTime &Time, uint8_t *Payload) {
    // 2024 gives 24; a year before 2000 wraps, so 1999 gives 255.
    Payload[0] = static_cast<uint8_t>(static_cast<uint16_t>(Time.Year - 2000));
    Payload[1] = Time.Month;
    Payload[2] = Time.Day;
    Payload[3] = Time.Hour;
    Payload[4] = Time.Minute;
    Payload[5] = Time.Second;
    Payload[6] = Time.DayOfWeek;
}

// --- integer texts -----------------------------------------------------------

bool TryStrToInt64(std::string_view Text, int64_t &Value) {
    size_t I = 0;
    const size_t N = Text.size();
    while (I < N && Text[I] == ' ') ++I;
    bool Negative = false;
    // Takes one sign at most; a second one fails later as a non-digit.
    if (I < N && (Text[I] == '+' || Text[I] == '-')) Negative = Text[I++] == '-';

    bool Hex = false;
    if (I < N && Text[I] == '$') {
        Hex = true;
        ++I;
    } else if (I + 1 < N && Text[I] == '0' && (Text[I + 1] == 'x' || Text[I + 1] == 'X')) {
        Hex = true;
        I += 2;
    }
    // Also catches a lone sign, "$" or "0x".
    if (I == N) return false;  // no digits

    uint64_t Magnitude = 0;
    if (Hex) {
        for (; I < N; ++I) {
            unsigned Digit = 0;
            if (!IsHexDigit(Text[I], Digit)) return false;
            // Tests the value, not the digit count, so leading zeros are free.
            if (Magnitude >> 60) return false;  // a 65th bit
            Magnitude = Magnitude << 4 | Digit;
        }
        // Unsigned negation wraps without overflow: "-$FFFFFFFFFFFFFFFF" gives 1.
        Value = static_cast<int64_t>(Negative ? 0 - Magnitude : Magnitude);
        return true;
    }
    // The negative range reaches one further, to -2^63.
    const uint64_t Limit = Negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (; I < N; ++I) {
        const char C = Text[I];
        if (C < '0' || C > '9') return false;
        const unsigned Digit = static_cast<unsigned>(C - '0');
        // Tested before multiplying, so Magnitude can't overflow. After 922337203685477580 a
        // positive number may take the digit 7, but 8 lowers the bound to 922337203685477579 and
        // fails.
        if (Magnitude > (Limit - Digit) / 10) return false;
        Magnitude = Magnitude * 10 + Digit;
    }
    Value = static_cast<int64_t>(Negative ? 0 - Magnitude : Magnitude);
    return true;
}

int64_t StrToInt64(std::string_view Text) {
    int64_t Value = 0;
    if (!TryStrToInt64(Text, Value))
        throw EConvertError("'" + std::string(Text) + "' is not a valid integer value");
    return Value;
}

uint32_t CardNumberFromText(std::string_view Text) {
    // Higher bits are dropped without an error, so different texts can give the same card number.
    return static_cast<uint32_t>(static_cast<uint64_t>(StrToInt64(Text)));
}

}  // namespace virede
