// The computer's local wall clock.
#pragma once

#include <cstdint>

namespace virede::platform {

struct TLocalTime {
    uint16_t Year;
    uint8_t Month;      // 1..12
    uint8_t Day;        // 1..31
    uint8_t DayOfWeek;  // 0 = Sunday .. 6 = Saturday
    uint8_t Hour;
    uint8_t Minute;
    uint8_t Second;
    uint16_t Millisecond;
};

// The local date and time, to the millisecond.
TLocalTime LocalTime();

// The local separators used in conversion messages.
struct TLocalSeparators {
    char Date;
    char Time;
    char Decimal;
};
TLocalSeparators LocalSeparators();

}  // namespace virede::platform
