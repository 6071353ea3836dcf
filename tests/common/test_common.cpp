// The helpers that the gateway and the command-line tool share: one rule
// each for hex, dates, times of day, minute ranges and timestamps, the
// time texts, the door-state names and the serial read timing.
#include <gtest/gtest.h>

#include <chrono>

#include "common/CsvText.h"
#include "common/DoorState.h"
#include "common/Hex.h"
#include "common/SerialTiming.h"
#include "common/TimeForms.h"
#include "common/TimeText.h"

namespace virede::common {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(CommonHex, BothFormsRoundTrip) {
    const Bytes All = [] {
        Bytes B;
        for (int I = 0; I < 256; ++I) B.push_back(static_cast<uint8_t>(I));
        return B;
    }();
    for (const THexForm Form : {THexForm::Compact, THexForm::Spaced}) {
        const std::string Text = ToHex(All.data(), All.size(), Form);
        EXPECT_EQ(ParseHex(Text), All) << Text.substr(0, 40);
    }
    const Bytes Some{0x0a, 0x1b, 0xff};
    EXPECT_EQ(ToHex(Some.data(), Some.size()), "0a1bff");
    EXPECT_EQ(ToHex(Some.data(), Some.size(), THexForm::Spaced), "0A 1B FF");
    EXPECT_EQ(ToHex(Some.data(), 0), "");
    EXPECT_EQ(ToHex(Some.data(), 0, THexForm::Spaced), "");
}

TEST(CommonHex, SeparatorsOnlyBetweenPairs) {
    const std::pair<const char *, Bytes> Good[] = {
        {"0a1B", {0x0a, 0x1b}},  {"0a 1b", {0x0a, 0x1b}},    {"0a:1b", {0x0a, 0x1b}},
        {"0a-1b", {0x0a, 0x1b}}, {" 0a  1b ", {0x0a, 0x1b}}, {"", {}},
    };
    for (const auto &[Text, Want] : Good) EXPECT_EQ(ParseHex(Text), Want) << '"' << Text << '"';
    for (const char *Bad : {"0", "0a1", "0 a", "0x0a", "0g", "0a,1b", "0a\t1b", "0a.1b", "é"})
        EXPECT_FALSE(ParseHex(Bad)) << '"' << Bad << '"';
}

TEST(CommonHex, FixedCountTakesPlainPairsOnly) {
    uint8_t Out[3] = {};
    EXPECT_TRUE(ParseHex("0A1bFf", Out, 3));
    EXPECT_EQ(Bytes(Out, Out + 3), (Bytes{0x0a, 0x1b, 0xff}));
    for (const char *Bad : {"0a1b", "0a1bff00", "0a 1b ff", "0a1bfg", "0a1bf "})
        EXPECT_FALSE(ParseHex(Bad, Out, 3)) << '"' << Bad << '"';
}

TEST(CommonTimeForms, DatesAreRealDays) {
    const std::pair<const char *, TDate> Good[] = {
        {"2024-02-29", {2024, 2, 29}},  {"2000-02-29", {2000, 2, 29}},
        {"2026-12-31", {2026, 12, 31}}, {"2026-04-30", {2026, 4, 30}},
        {"0001-01-01", {1, 1, 1}},
    };
    for (const auto &[Text, Want] : Good) {
        const auto D = ParseDate(Text);
        ASSERT_TRUE(D) << Text;
        EXPECT_EQ((std::tuple(D->Year, D->Month, D->Day)),
                  (std::tuple(Want.Year, Want.Month, Want.Day)));
    }
    for (const char *Bad : {"2026-02-29", "1900-02-29", "2026-02-30", "2026-04-31", "2026-13-01",
                            "2026-00-10", "2026-01-00", "2026-01-32", "0000-01-01", "2026-1-01",
                            "2026/01/01", " 2026-01-01", "2026-01-01 ", "2026-01-0a", ""})
        EXPECT_FALSE(ParseDate(Bad)) << Bad;
}

TEST(CommonTimeForms, TimesOfDay) {
    const std::tuple<const char *, bool, int32_t> Good[] = {
        {"0:00", false, 0},     {"00:00", false, 0},   {"9:05", false, 545},
        {"23:59", false, 1439}, {"24:00", true, 1439}, {"12:30", true, 750},
    };
    for (const auto &[Text, End, Want] : Good) EXPECT_EQ(ParseTimeOfDay(Text, End), Want) << Text;
    const std::pair<const char *, bool> Bad[] = {
        {"24:00", false}, {"24:01", true},   {"23:60", false}, {"123:00", false}, {":00", false},
        {"10:5", false},  {"10:055", false}, {"10-05", false}, {"1a:00", false},  {"", false},
    };
    for (const auto &[Text, End] : Bad) EXPECT_FALSE(ParseTimeOfDay(Text, End)) << Text;
}

TEST(CommonTimeForms, MinuteRangesSayWhyTheyFail) {
    const std::tuple<const char *, int32_t, int32_t> Good[] = {
        {"08:00-24:00", 480, 1439},
        {"0:00-0:05", 0, 5},
        {"10:00-10:00", 600, 600},
        {"00:00-23:59", 0, 1439},
    };
    for (const auto &[Text, Start, End] : Good) {
        TRangeFault Fault = TRangeFault::Form;
        const auto R = ParseMinuteRange(Text, &Fault);
        ASSERT_TRUE(R) << Text;
        EXPECT_EQ(R->Start, Start);
        EXPECT_EQ(R->End, End);
        EXPECT_EQ(Fault, TRangeFault::None);
    }
    const std::pair<const char *, TRangeFault> Bad[] = {
        {"10:00-09:59", TRangeFault::Reversed}, {"24:00-24:00", TRangeFault::Form},
        {"08:60-09:00", TRangeFault::Form},     {"08:00", TRangeFault::Form},
        {"08:00-", TRangeFault::Form},          {"08:00-09:00-10:00", TRangeFault::Form},
    };
    for (const auto &[Text, Why] : Bad) {
        TRangeFault Fault = TRangeFault::None;
        EXPECT_FALSE(ParseMinuteRange(Text, &Fault)) << Text;
        EXPECT_EQ(Fault, Why) << Text;
    }
}

TEST(CommonTimeForms, DateAndMinute) {
    const auto A = ParseDateMinute("2024-03-31 02:05");
    ASSERT_TRUE(A);
    EXPECT_EQ((std::tuple(A->Date.Year, A->Date.Month, A->Date.Day, A->Hour, A->Minute)),
              (std::tuple(2024, 3, 31, 2, 5)));
    EXPECT_TRUE(ParseDateMinute("2024-10-27T23:59"));
    for (const char *Bad : {"2024-03-31 2:00", "2024-02-30 10:00", "2024-03-31 24:00",
                            "2024-03-31_02:00", "2024-03-31 02:00:00", "2024-03-31"})
        EXPECT_FALSE(ParseDateMinute(Bad)) << Bad;
}

TEST(CommonTimeForms, TimestampsBecomeTheStoredForm) {
    const std::pair<const char *, const char *> Good[] = {
        {"2026-12-24", "2026-12-24T00:00:00.000Z"},
        {"2026-12-24T10:05", "2026-12-24T10:05:00.000Z"},
        {"2026-12-24 10:05:07", "2026-12-24T10:05:07.000Z"},
        {"2026-12-24T10:05:07.5Z", "2026-12-24T10:05:07.500Z"},
        {"2026-12-24T10:05:07.123456789Z", "2026-12-24T10:05:07.123Z"},
        {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59.000Z"},
        {"1970-01-01Z", "1970-01-01T00:00:00.000Z"},
    };
    for (const auto &[In, Out] : Good)
        EXPECT_EQ(NormaliseTimestamp(In).value_or("none"), Out) << In;
    for (const char *Bad : {"2026-02-29", "2026-04-31T10:00Z", "2026-12-24T10:05:60Z", "1969-12-31",
                            "2026-12-24T24:00", "2026-12-24T10:05:07.1234567890Z", "2026-12-24T10",
                            "2026-12-24T10:05:07+01:00", "2026-12-24ZZ", "2026-12-24T1:05"})
        EXPECT_FALSE(NormaliseTimestamp(Bad)) << Bad;
}

TEST(CommonTimeText, UtcAndControllerClock) {
    using namespace std::chrono;
    // 2024-02-29 23:59:59.123 UTC
    const sys_days Day = year{2024} / February / 29;
    const system_clock::time_point At =
        Day + hours{23} + minutes{59} + seconds{59} + milliseconds{123};
    EXPECT_EQ(UtcText(At), "2024-02-29T23:59:59.123Z");
    EXPECT_EQ(UtcHourText(system_clock::to_time_t(At)), "2024-02-29T23:00:00Z");
    EXPECT_EQ(DateTimeText(2024, 3, 1, 0, 0, 5), "2024-03-01T00:00:05");
    EXPECT_EQ(DateTimeText(2024, 3, 1, 0, 0, 5, ' '), "2024-03-01 00:00:05");
    EXPECT_EQ(DateText(2024, 3, 1), "2024-03-01");
    const std::string Now = UtcNow();
    ASSERT_EQ(Now.size(), 24u) << Now;
    EXPECT_TRUE(NormaliseTimestamp(Now) == Now) << Now;
}

TEST(CommonDoorState, BothVocabularies) {
    const std::pair<uint8_t, const char *> Raw[] = {
        {0, "closed"},        {1, "alarm"}, {2, "alarm"},    {3, "forced-open"},
        {4, "forced-closed"}, {5, "open"},  {6, "state-06"}, {0xab, "state-ab"},
    };
    for (const auto &[Byte, Name] : Raw) EXPECT_EQ(DoorStateText(Byte), Name) << int(Byte);
    const std::pair<uint8_t, const char *> Library[] = {
        {0, "closed"}, {1, "open"}, {2, "forced"}, {3, "alarm"}, {4, "unknown"}, {0xff, "unknown"},
    };
    for (const auto &[Status, Name] : Library)
        EXPECT_STREQ(DoorStatusName(Status), Name) << int(Status);
}

TEST(CommonSerialTiming, AttemptsAddUpToTheTimeOut) {
    struct TCase {
        int TimeoutMs;
        std::optional<int> Retries, Sleep;
        int WantRetries, WantSleep;
    };
    const TCase Cases[] = {
        {1000, {}, {}, 6, 100},                        // 6 * (50 + 100) <= 1000
        {300, {}, {}, 2, 100},  {299, {}, {}, 3, 49},  // below 300 ms a sixth of it
        {30, {}, {}, 1, 5},                            // at least one attempt
        {1000, 4, {}, 4, 200},                         // 250 ms each, 50 of them reading
        {100, 4, {}, 4, 0},                            // too short for a pause
        {1000, 0, {}, 0, 950},  {1000, {}, 50, 10, 50},
        {1000, 3, 7, 3, 7},  // both given: as they are
    };
    for (const TCase &C : Cases) {
        const TSerialTiming T = SerialTiming(C.TimeoutMs, C.Retries, C.Sleep);
        EXPECT_EQ(T.RetryTime, C.WantRetries) << C.TimeoutMs;
        EXPECT_EQ(T.RetrySleep, C.WantSleep) << C.TimeoutMs;
    }
}

}  // namespace
}  // namespace virede::common

// A formula-like text is written so that a spreadsheet shows it as text,
// and an export read back gives the text it was, a typed ' included.
TEST(CommonCsvText, FormulasAreGuardedAndComeBackAsTheyWere) {
    const std::pair<const char *, const char *> Cases[] = {
        {"Ada", "Ada"},
        {"", ""},
        {"a=b", "a=b"},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", "'+1"},
        {"-2", "'-2"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"'=x", "''=x"},
        {"'x", "'x"},
        {"'", "'"},
        {"Smith, Bob", "\"Smith, Bob\""},
    };
    for (const auto &[Text, Written] : Cases) {
        std::string Out;
        virede::common::AppendCsvField(Out, Text);
        EXPECT_EQ(Out, Written) << Text;
        // What a CSV reader gives of the field, without its quotes.
        std::string Read;
        if (!Out.empty() && Out.front() == '"') {
            for (size_t I = 1; I + 1 < Out.size(); ++I) {
                Read += Out[I];
                if (Out[I] == '"') ++I;
            }
        } else {
            Read = Out;
        }
        virede::common::UnguardCsvField(Read);
        EXPECT_EQ(Read, Text) << Text;
    }
}
