// Time for the simulated controllers: calendar fields, the controller's
// seconds count and the source of "now".
#pragma once

#include <cstdint>
#include <string>

namespace virede::sim {

// A local wall-clock instant as the controller keeps it (no time zone).
struct TCalendar {
    int Year = 2000;
    int Month = 1;
    int Day = 1;
    int Hour = 0;
    int Minute = 0;
    int Second = 0;

    friend bool operator==(const TCalendar &, const TCalendar &) = default;
};

bool IsLeapYear(int Year);
int DaysInMonth(int Year, int Month);
// A real date and time: month 1-12, a day of that month, hour < 24,
// minute < 60, second < 60.
bool IsValid(const TCalendar &Value);
// Seconds since 2000-01-01 00:00:00 and back (proleptic Gregorian).
int64_t ToSeconds2000(const TCalendar &Value);
TCalendar FromSeconds2000(int64_t Seconds);
// 0 = Sunday ... 6 = Saturday.
int DayOfWeek(const TCalendar &Value);
// "2024-03-31 14:05:09"
std::string Format(const TCalendar &Value);

// Where the simulator takes the time from.  The controllers' clocks run on
// the steady milliseconds; LocalNow gives the clock that a controller has
// before anybody sets it.
class TTimeSource {
public:
    virtual ~TTimeSource() = default;
    virtual int64_t SteadyMs() = 0;
    virtual TCalendar LocalNow() = 0;
};

// The computer's steady clock and local wall clock.
class TSystemTime : public TTimeSource {
public:
    int64_t SteadyMs() override;
    TCalendar LocalNow() override;
};

// A clock that moves only when told: for tests.
class TManualTime : public TTimeSource {
public:
    explicit TManualTime(TCalendar Start = {2024, 1, 1, 12, 0, 0}) : FLocal(Start) {}
    int64_t SteadyMs() override { return FSteady; }
    TCalendar LocalNow() override {
        return FromSeconds2000(ToSeconds2000(FLocal) + FSteady / 1000);
    }
    void Advance(int64_t Ms) { FSteady += Ms; }

private:
    TCalendar FLocal;
    int64_t FSteady = 0;
};

}  // namespace virede::sim
