/*
 * Formats a UTC timestamp and writes each log call as one flushed line on standard error. The
 * three public functions differ only in the level word and share Write, whose mutex keeps lines
 * from different threads from mixing.
 */
#include "Log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace virede::gateway {

namespace {

std::mutex LogMutex;

void Write(const char *Level, const std::string &Text) {
    // The time is taken before the lock, so threads that wait here can print slightly out of time
    // order.
    const std::string Now = UtcNow();
    std::lock_guard Lock(LogMutex);
    std::fprintf(stderr, "%s %s %s\n", Now.c_str(), Level, Text.c_str());
    std::fflush(stderr);
}

}  // namespace

std::string UtcNow() {
    const auto Now = std::chrono::system_clock::now();
    const auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now.time_since_epoch()).count();
    const std::time_t Seconds = static_cast<std::time_t>(Ms / 1000);
    std::tm Tm{};
    gmtime_r(&Seconds, &Tm);
    char Buffer[96];
    std::snprintf(Buffer, sizeof Buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", Tm.tm_year + 1900,
                  Tm.tm_mon + 1, Tm.tm_mday, Tm.tm_hour, Tm.tm_min, Tm.tm_sec,
                  static_cast<int>(Ms % 1000));
    return Buffer;
}

void LogInfo(const std::string &Text) { Write("info", Text); }
void LogWarning(const std::string &Text) { Write("warning", Text); }
void LogError(const std::string &Text) { Write("error", Text); }

}  // namespace virede::gateway
