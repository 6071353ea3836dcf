#include "common/SerialTiming.h"

namespace virede::common {

TSerialTiming SerialTiming(int TimeoutMs, std::optional<int> Retries,
                           std::optional<int> RetrySleepMs) {
    if (Retries && RetrySleepMs) return {*Retries, *RetrySleepMs};
    if (Retries) {
        const int Per = *Retries > 0 ? TimeoutMs / *Retries : TimeoutMs;
        return {*Retries, Per > SerialReadMs ? Per - SerialReadMs : 0};
    }
    const int Sleep = RetrySleepMs ? *RetrySleepMs : (TimeoutMs >= 300 ? 100 : TimeoutMs / 6);
    const int Attempts = TimeoutMs / (SerialReadMs + Sleep);
    return {Attempts > 0 ? Attempts : 1, Sleep};
}

}  // namespace virede::common
