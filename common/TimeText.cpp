#include "common/TimeText.h"

#include <cstdio>

namespace virede::common {

std::string UtcText(std::chrono::system_clock::time_point At) {
    const auto Ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(At.time_since_epoch()).count();
    const std::time_t Seconds = static_cast<std::time_t>(Ms / 1000);
    std::tm Tm{};
    gmtime_r(&Seconds, &Tm);
    char Buffer[96];
    std::snprintf(Buffer, sizeof Buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", Tm.tm_year + 1900,
                  Tm.tm_mon + 1, Tm.tm_mday, Tm.tm_hour, Tm.tm_min, Tm.tm_sec,
                  static_cast<int>(Ms % 1000));
    return Buffer;
}

std::string UtcNow() { return UtcText(std::chrono::system_clock::now()); }

std::string UtcHourText(std::time_t Seconds) {
    std::tm Tm{};
    gmtime_r(&Seconds, &Tm);
    char Buffer[64];
    std::snprintf(Buffer, sizeof Buffer, "%04d-%02d-%02dT%02d:00:00Z", Tm.tm_year + 1900,
                  Tm.tm_mon + 1, Tm.tm_mday, Tm.tm_hour);
    return Buffer;
}

std::string DateTimeText(int Year, unsigned Month, unsigned Day, unsigned Hour, unsigned Minute,
                         unsigned Second, char Between) {
    char Buffer[64];
    std::snprintf(Buffer, sizeof Buffer, "%04d-%02u-%02u%c%02u:%02u:%02u", Year, Month, Day,
                  Between, Hour, Minute, Second);
    return Buffer;
}

std::string DateText(int Year, unsigned Month, unsigned Day) {
    char Buffer[32];
    std::snprintf(Buffer, sizeof Buffer, "%04d-%02u-%02u", Year, Month, Day);
    return Buffer;
}

}  // namespace virede::common
