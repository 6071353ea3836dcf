// One line per event on standard error: "TIME LEVEL text".  Never give it
// a token, a password or a connection string with a secret.
#pragma once

#include <string>

#include "common/TimeText.h"

namespace virede::gateway {

void LogInfo(const std::string &Text);
void LogWarning(const std::string &Text);
void LogError(const std::string &Text);

// Now in UTC, ISO 8601 with milliseconds: "2026-12-24T10:00:00.123Z".
using common::UtcNow;

}  // namespace virede::gateway
