#include <sys/time.h>

#include <ctime>

#include "Clock.h"

namespace virede::platform {

TLocalTime LocalTime() {
    timespec Now{};
    clock_gettime(CLOCK_REALTIME, &Now);
    time_t Seconds = Now.tv_sec;
    tm Local{};
    localtime_r(&Seconds, &Local);
    TLocalTime T{};
    T.Year = static_cast<uint16_t>(Local.tm_year + 1900);
    T.Month = static_cast<uint8_t>(Local.tm_mon + 1);
    T.Day = static_cast<uint8_t>(Local.tm_mday);
    T.DayOfWeek = static_cast<uint8_t>(Local.tm_wday);
    T.Hour = static_cast<uint8_t>(Local.tm_hour);
    T.Minute = static_cast<uint8_t>(Local.tm_min);
    T.Second = static_cast<uint8_t>(Local.tm_sec > 59 ? 59 : Local.tm_sec);
    T.Millisecond = static_cast<uint16_t>(Now.tv_nsec / 1000000L);
    return T;
}

TLocalSeparators LocalSeparators() { return {'-', ':', '.'}; }

}  // namespace virede::platform
