#include "SimTime.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace virede::sim {

namespace {

// Days since 1970-01-01 of a civil date, and back (after H. Hinnant's
// well-known algorithms).
int64_t DaysFromCivil(int64_t Y, int M, int D) {
    // Years start in March here, which puts the leap day at the end. For 2000-01-01, Y becomes
    // 1999, Era 4, Yoe 399, Doy 306 and Doe 146037, and the result is 10957.
    Y -= M <= 2;
    const int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
    const int64_t Yoe = Y - Era * 400;
    const int64_t Doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
    const int64_t Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
    return Era * 146097 + Doe - 719468;
}

void CivilFromDays(int64_t Z, int &Y, int &M, int &D) {
    Z += 719468;
    const int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
    const int64_t Doe = Z - Era * 146097;
    const int64_t Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
    const int64_t Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
    const int64_t Mp = (5 * Doy + 2) / 153;
    D = static_cast<int>(Doy - (153 * Mp + 2) / 5 + 1);
    M = static_cast<int>(Mp < 10 ? Mp + 3 : Mp - 9);
    Y = static_cast<int>(Yoe + Era * 400 + (M <= 2));
}

const int64_t Epoch2000 = DaysFromCivil(2000, 1, 1);

// Rounds down also below zero, where C++ division rounds towards it. FromSeconds2000(-1) gets day
// -1 and Rest 86399, which is 1999-12-31 23:59:59.
int64_t FloorDiv(int64_t A, int64_t B) { return A / B - ((A % B != 0) && ((A < 0) != (B < 0))); }

}  // namespace

bool IsLeapYear(int Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

int DaysInMonth(int Year, int Month) {
    static const int Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Keeps Month - 1 inside the table.
    if (Month < 1 || Month > 12) return 0;
    return Month == 2 && IsLeapYear(Year) ? 29 : Days[Month - 1];
}

bool IsValid(const TCalendar &V) {
    return V.Month >= 1 && V.Month <= 12 && V.Day >= 1 && V.Day <= DaysInMonth(V.Year, V.Month) &&
           V.Hour >= 0 && V.Hour < 24 && V.Minute >= 0 && V.Minute < 60 && V.Second >= 0 &&
           V.Second < 60;
}

int64_t ToSeconds2000(const TCalendar &V) {
    const int64_t Days = DaysFromCivil(V.Year, V.Month, V.Day) - Epoch2000;
    return Days * 86400 + V.Hour * 3600 + V.Minute * 60 + V.Second;
}

TCalendar FromSeconds2000(int64_t Seconds) {
    const int64_t Days = FloorDiv(Seconds, 86400);
    const int64_t Rest = Seconds - Days * 86400;
    TCalendar V;
    CivilFromDays(Days + Epoch2000, V.Year, V.Month, V.Day);
    V.Hour = static_cast<int>(Rest / 3600);
    V.Minute = static_cast<int>(Rest / 60 % 60);
    V.Second = static_cast<int>(Rest % 60);
    return V;
}

int DayOfWeek(const TCalendar &V) {
    // 1970-01-01 was a Thursday (4).
    const int64_t Days = DaysFromCivil(V.Year, V.Month, V.Day);
    // Days % 7 is negative before 1970, so 7 is added. Day 10957 leaves 2, and (2 + 7 + 4) % 7 is
    // 6, a Saturday.
    return static_cast<int>(((Days % 7) + 7 + 4) % 7);
}

std::string Format(const TCalendar &V) {
    char Text[48];
    std::snprintf(Text, sizeof Text, "%04d-%02d-%02d %02d:%02d:%02d", V.Year, V.Month, V.Day,
                  V.Hour, V.Minute, V.Second);
    return Text;
}

int64_t TSystemTime::SteadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

TCalendar TSystemTime::LocalNow() {
    const std::time_t Now = std::time(nullptr);
    std::tm Local{};
    localtime_r(&Now, &Local);
    return TCalendar{Local.tm_year + 1900, Local.tm_mon + 1, Local.tm_mday,
                     Local.tm_hour,        Local.tm_min,     Local.tm_sec};
}

}  // namespace virede::sim
