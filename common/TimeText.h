// Times as text: UTC instants in the gateway's stored form, and the wall
// clock of a controller (no zone).
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace virede::common {

// "2026-12-24T10:00:00.123Z": UTC, milliseconds, the form the gateway
// stores, logs and gives out.
std::string UtcText(std::chrono::system_clock::time_point At);
std::string UtcNow();

// "2026-12-24T10:00:00Z": the UTC hour that Seconds falls in.
std::string UtcHourText(std::time_t Seconds);

// "YYYY-MM-DDTHH:MM:SS" (Between in place of the "T"), no zone: a
// controller's clock.
std::string DateTimeText(int Year, unsigned Month, unsigned Day, unsigned Hour, unsigned Minute,
                         unsigned Second, char Between = 'T');

// "YYYY-MM-DD".
std::string DateText(int Year, unsigned Month, unsigned Day);

}  // namespace virede::common
