// How long the serial link waits for a reply: the library reads in
// attempts, each waiting up to SerialReadMs for bytes and then pausing
// RetrySleep ms, so that a missing reply is given up after about the
// time-out.
#pragma once

#include <optional>

namespace virede::common {

// The first read of an attempt on the serial link waits this long at most.
constexpr int SerialReadMs = 50;

struct TSerialTiming {
    int RetryTime;   // attempts (SetRetryTime)
    int RetrySleep;  // ms between them (SetRetrySleep)
};

// The attempts and pause for TimeoutMs.  Given Retries and RetrySleepMs
// are taken as they are; one of them alone fixes it and the other is
// chosen to fit the time-out.  Without either, the pause is 100 ms (a sixth
// of the time-out below 300 ms) and at least one attempt is made.
TSerialTiming SerialTiming(int TimeoutMs, std::optional<int> Retries = std::nullopt,
                           std::optional<int> RetrySleepMs = std::nullopt);

}  // namespace virede::common
