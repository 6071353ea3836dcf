/*
 * Formats log lines and writes them to standard error under one process-wide mutex.
 */
#include "gateway/common/Log.h"

#include <cstdio>
#include <mutex>

namespace virede::gateway {

namespace {

std::mutex LogMutex;

void Write(const char *Level, const std::string &Text) {
    // Taken before the lock, so waiting threads may print slightly out of time order.
    const std::string Now = UtcNow();
    std::lock_guard Lock(LogMutex);
    std::fprintf(stderr, "%s %s %s\n", Now.c_str(), Level, Text.c_str());
    std::fflush(stderr);
}

}  // namespace

void LogInfo(const std::string &Text) { Write("info", Text); }
void LogWarning(const std::string &Text) { Write("warning", Text); }
void LogError(const std::string &Text) { Write("error", Text); }

}  // namespace virede::gateway
