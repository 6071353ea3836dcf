/*
 * Takes the local time and the user's separators from Windows, asking the system on each call and
 * keeping nothing between calls.
 */
#include <windows.h>

#include "Clock.h"

namespace virede::platform {

TLocalTime LocalTime() {
    SYSTEMTIME Now{};
    // One call fills all fields, so they belong to the same instant.
    GetLocalTime(&Now);
    TLocalTime T{};
    T.Year = Now.wYear;
    T.Month = static_cast<uint8_t>(Now.wMonth);
    T.Day = static_cast<uint8_t>(Now.wDay);
    T.DayOfWeek = static_cast<uint8_t>(Now.wDayOfWeek);  // 0 = Sunday
    T.Hour = static_cast<uint8_t>(Now.wHour);
    T.Minute = static_cast<uint8_t>(Now.wMinute);
    T.Second = static_cast<uint8_t>(Now.wSecond);
    T.Millisecond = Now.wMilliseconds;
    return T;
}

namespace {
// The first character of a locale text of the user, or Fallback.
char LocaleChar(LCTYPE Type, char Fallback) {
    char Buffer[8] = {};
    // The call returns 0 on failure, a too small buffer included; an empty text also gives
    // Fallback.
    if (GetLocaleInfoA(LOCALE_USER_DEFAULT, Type, Buffer, sizeof Buffer) > 0 && Buffer[0] != '\0')
        return Buffer[0];
    return Fallback;
}
}  // namespace

TLocalSeparators LocalSeparators() {
    return {LocaleChar(LOCALE_SDATE, '-'), LocaleChar(LOCALE_STIME, ':'),
            LocaleChar(LOCALE_SDECIMAL, '.')};
}

}  // namespace virede::platform
