// The date-time value and the integer texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Conversions.h"
#include "Errors.h"
#include "ScriptedPeer.h"

namespace virede::test {
namespace {

// --- integer texts ------------------------------------------------------------

struct TIntCase {
    const char *Text;
    int64_t Value;
};

// Leading blanks, one sign, leading zeros and the prefixes $ and 0x in either case are accepted.
// Decimal numbers are held to the signed 64-bit range, but hexadecimal ones may use all 64 bits,
// so sixteen F digits give -1.
TEST(IntegerText, AcceptedForms) {
    const TIntCase Cases[] = {
        {"0", 0},
        {"123", 123},
        {"   42", 42},
        {"+7", 7},
        {"-1", -1},
        {"  -15", -15},
        {"000000000000000000000012", 12},
        {"$FF", 255},
        {"$ff", 255},
        {"0x1f", 31},
        {"0XAbC", 0xABC},
        {"-$10", -16},
        {"-0x10", -16},
        {" $0", 0},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"$7FFFFFFFFFFFFFFF", std::numeric_limits<int64_t>::max()},
        {"$FFFFFFFFFFFFFFFF", -1},  // all 64 bits, taken as a bit pattern
        {"0x8000000000000000", std::numeric_limits<int64_t>::min()},
        {"$000000000000000000001", 1},
    };
    for (const TIntCase &C : Cases) {
        // 99 is not among the expected values, so a call that returned true without storing a
        // result would be noticed.
        int64_t V = 99;
        EXPECT_TRUE(TryStrToInt64(C.Text, V)) << C.Text;
        EXPECT_EQ(V, C.Value) << C.Text;
        EXPECT_EQ(StrToInt64(C.Text), C.Value) << C.Text;
    }
}

TEST(IntegerText, RejectedFormsRaiseTheConversionMessage) {
    const char *Cases[] = {
        "",
        " ",
        "-",
        "+",
        "$",
        "0x",
        "-$",
        "12AB",
        "12x",
        "1 ",
        " 1 2",
        "1.5",
        "--1",
        "+-1",
        "x12",
        "0x-1",
        "$ 1",
        "$-1",
        "1e3",
        "0x1G",
        "9223372036854775808",   // one above the signed range
        "-9223372036854775809",  // one below
        "99999999999999999999",
        "$10000000000000000",  // a 65th bit
        "0x1FFFFFFFFFFFFFFFF",
    };
    for (const char *Text : Cases) {
        int64_t V = 99;
        EXPECT_FALSE(TryStrToInt64(Text, V)) << '"' << Text << '"';
        EXPECT_EQ(V, 99) << '"' << Text << '"';
        try {
            StrToInt64(Text);
            ADD_FAILURE() << "no error for \"" << Text << '"';
        } catch (const EConvertError &E) {
            EXPECT_EQ(std::string(E.what()),
                      std::string("'") + Text + "' is not a valid integer value");
        }
    }
}

// A handler for EVirede therefore catches conversion errors as well.
TEST(IntegerText, ConversionErrorBelongsToTheLibraryBaseClass) {
    EXPECT_THROW(StrToInt64("12AB"), EVirede);
}

TEST(IntegerText, CardNumberIsTheLow32Bits) {
    const struct {
        const char *Text;
        uint32_t Card;
    } Cases[] = {
        {"0", 0},           {"305419896", 0x12345678}, {"4294967295", 0xFFFFFFFF},
        {"4294967296", 0},  {"4294967297", 1},  // 2^32 + 1
        {"-1", 0xFFFFFFFF}, {"$12345678", 0x12345678}, {"0x1234567890", 0x34567890},
    };
    for (const auto &C : Cases) EXPECT_EQ(CardNumberFromText(C.Text), C.Card) << C.Text;
    EXPECT_THROW(CardNumberFromText(""), EConvertError);
}

// --- date-time value ---------------------------------------------------------

constexpr double Ms = 1.0 / 86400000.0;

// Builds the expected value by plain arithmetic, so the tests do not depend on ComposeDateTime.
// At(45382, 14, 5, 9) is 45382 + 50709 / 86400. It suits day numbers from zero up; for negative
// days the time would have to be subtracted.
double At(double Day, int H, int M, int S, int Msec = 0) {
    return Day + ((H * 60 + M) * 60 + S) / 86400.0 + Msec * Ms;
}

struct TSplitCase {
    double Value;
    // DayOfWeek counts from 0 for Sunday to 6 for Saturday.
    int Year, Month, Day, Hour, Minute, Second, Millisecond, DayOfWeek;
};

TEST(DateTimeValue, SplitsIntoFieldsAfterRoundingToTheMillisecond) {
    const TSplitCase Cases[] = {
        {0.0, 1899, 12, 30, 0, 0, 0, 0, 6},  // a Saturday
        {2.0, 1900, 1, 1, 0, 0, 0, 0, 1},
        {60.0, 1900, 2, 28, 0, 0, 0, 0, 3},
        {61.0, 1900, 3, 1, 0, 0, 0, 0, 4},  // 1900 has no 29 February
        {36892.0, 2001, 1, 1, 0, 0, 0, 0, 1},
        {45351.0, 2024, 2, 29, 0, 0, 0, 0, 4},
        {At(45382, 14, 5, 9, 750), 2024, 3, 31, 14, 5, 9, 750, 0},
        {At(45382, 2, 59, 59) + 0.9996 / 86400.0, 2024, 3, 31, 3, 0, 0, 0, 0},
        {At(45382, 23, 59, 59) + 0.9996 / 86400.0, 2024, 4, 1, 0, 0, 0, 0, 1},
        {At(45382, 2, 59, 59) + 0.9994 / 86400.0, 2024, 3, 31, 2, 59, 59, 999, 0},
        {-1.25, 1899, 12, 29, 6, 0, 0, 0, 5},  // fraction's magnitude is the time
        {-0.25, 1899, 12, 30, 6, 0, 0, 0, 6},
        {-1.0, 1899, 12, 29, 0, 0, 0, 0, 5},
        {-657434.0, 100, 1, 1, 0, 0, 0, 0, 5},
        {2958465.0, 9999, 12, 31, 0, 0, 0, 0, 5},
    };
    for (const TSplitCase &C : Cases) {
        const TDateTimeFields F = SplitDateTime(C.Value);
        SCOPED_TRACE(testing::Message() << "value " << C.Value);
        EXPECT_EQ(F.Year, C.Year);
        EXPECT_EQ(F.Month, C.Month);
        EXPECT_EQ(F.Day, C.Day);
        EXPECT_EQ(F.Hour, C.Hour);
        EXPECT_EQ(F.Minute, C.Minute);
        EXPECT_EQ(F.Second, C.Second);
        EXPECT_EQ(F.Millisecond, C.Millisecond);
        EXPECT_EQ(F.DayOfWeek, C.DayOfWeek);
    }
}

// Only Sunday changes, from 0 to 7; the season commands send the day in this form.
TEST(DateTimeValue, IsoDayOfWeekPutsSundayLast) {
    EXPECT_EQ(IsoDayOfWeek(0), 7);
    EXPECT_EQ(IsoDayOfWeek(1), 1);
    EXPECT_EQ(IsoDayOfWeek(6), 6);
}

// Converting such a double to an integer type is undefined in C++, so the range has to be tested
// before the value is split.
TEST(DateTimeValue, ValuesThatAreNoDateRaiseInsteadOfGarbage) {
    for (double V : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), 1e300, -1e300})
        EXPECT_THROW(SplitDateTime(V), EConvertError) << V;
}

TEST(DateTimeValue, ComposesRealDatesAndRoundTrips) {
    EXPECT_DOUBLE_EQ(ComposeDateTime(2001, 1, 1, 0, 0, 0, 0), NoControllerDateTime);
    EXPECT_DOUBLE_EQ(ComposeDateTime(1899, 12, 30, 0, 0, 0, 0), 0.0);
    EXPECT_DOUBLE_EQ(ComposeDateTime(2024, 3, 31, 14, 5, 9, 0), At(45382, 14, 5, 9));
    // The reverse of the negative case above: for days before the zero day the time is subtracted,
    // so 06:00 on day -1 is -1.25 and not -0.75.
    EXPECT_DOUBLE_EQ(ComposeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);
    // 2000 is divisible by 400 and has a 29 February; 2100 does not and is among the rejected
    // dates below.
    EXPECT_DOUBLE_EQ(ComposeDateTime(2000, 2, 29, 0, 0, 0, 0), 36585.0);
    EXPECT_DOUBLE_EQ(ComposeDateTime(2255, 12, 31, 23, 59, 59, 999),
                     At(ComposeDateTime(2255, 12, 31, 0, 0, 0, 0), 23, 59, 59, 999));

    // 09:30:15 has no exact binary fraction, so the fields come back whole only because
    // SplitDateTime rounds to the millisecond.
    const TDateTimeFields F = SplitDateTime(ComposeDateTime(2143, 7, 14, 9, 30, 15, 0));
    EXPECT_EQ(F.Year, 2143);
    EXPECT_EQ(F.Month, 7);
    EXPECT_EQ(F.Day, 14);
    EXPECT_EQ(F.Hour, 9);
    EXPECT_EQ(F.Minute, 30);
    EXPECT_EQ(F.Second, 15);
    EXPECT_EQ(F.Millisecond, 0);
}

TEST(DateTimeValue, ComposingAnImpossibleDateRaisesWithTheLocalSeparators) {
    const struct {
        int Y, Mo, D, H, Mi, S, Ms;
    } Cases[] = {
        {2024, 0, 1, 0, 0, 0, 0},   {2024, 13, 1, 0, 0, 0, 0}, {2024, 1, 0, 0, 0, 0, 0},
        {2024, 2, 30, 14, 5, 9, 0}, {2023, 2, 29, 0, 0, 0, 0}, {2100, 2, 29, 0, 0, 0, 0},
        {2024, 4, 31, 0, 0, 0, 0},  {2024, 1, 32, 0, 0, 0, 0}, {2024, 1, 1, 24, 0, 0, 0},
        {2024, 1, 1, 0, 60, 0, 0},  {2024, 1, 1, 0, 0, 60, 0}, {2024, 1, 1, 0, 0, 0, 1000},
        {0, 1, 1, 0, 0, 0, 0},      {10000, 1, 1, 0, 0, 0, 0},
    };
    const platform::TLocalSeparators Sep = platform::LocalSeparators();
    for (const auto &C : Cases) {
        const std::string Fields = std::to_string(C.Y) + Sep.Date + std::to_string(C.Mo) +
                                   Sep.Date + std::to_string(C.D) + ' ' + std::to_string(C.H) +
                                   Sep.Time + std::to_string(C.Mi) + Sep.Time +
                                   std::to_string(C.S) + Sep.Decimal + std::to_string(C.Ms);
        TDateTime V = 7.0;
        EXPECT_FALSE(TryComposeDateTime(C.Y, C.Mo, C.D, C.H, C.Mi, C.S, C.Ms, V)) << Fields;
        EXPECT_EQ(V, 7.0);
        try {
            ComposeDateTime(C.Y, C.Mo, C.D, C.H, C.Mi, C.S, C.Ms);
            ADD_FAILURE() << "no error for " << Fields;
        } catch (const EConvertError &E) {
            EXPECT_EQ(std::string(E.what()), "''" + Fields + "'' is not a valid date and time");
        }
    }
}

// Here the text is written out in full, which also checks the separators themselves. They can
// differ on Windows, so the body is left out there.
TEST(DateTimeValue, MessageOfAnImpossibleDateReadsAsOnPosix) {
#ifndef _WIN32
    try {
        ComposeDateTime(2024, 2, 30, 14, 5, 9, 0);
        ADD_FAILURE();
    } catch (const EConvertError &E) {
        EXPECT_STREQ(E.what(), "''2024-2-30 14:5:9.0'' is not a valid date and time");
    }
#endif
}

// --- clock bytes of SendPCTime ----------------------------------------------------

TEST(PCTimePayload, WorkedFrameWithAFixedClock) {
    // Sunday 2024-03-31 14:05:09.750: the milliseconds are dropped and
    // Sunday goes as 0.
    const platform::TLocalTime T{2024, 3, 31, 0, 14, 5, 9, 750};
    uint8_t Payload[7];
    EncodePCTime(T, Payload);
    EXPECT_EQ(ToHex(Frame(1, 0x01, Bytes(Payload, Payload + 7))),
              "33 01 01 07 18 03 1F 0E 05 09 00 92");
}

// 1999 gives -1 and is sent as FF; 2256 gives 256 and wraps to 00, the same byte as the year 2000.
TEST(PCTimePayload, YearTravelsAsItsDistanceFrom2000InEightBits) {
    uint8_t P[7];
    EncodePCTime({1999, 12, 31, 5, 23, 59, 59, 999}, P);
    EXPECT_EQ(ToHex(Bytes(P, P + 7)), "FF 0C 1F 17 3B 3B 05");
    EncodePCTime({2256, 1, 1, 6, 0, 0, 0, 0}, P);
    EXPECT_EQ(P[0], 0x00);
}

}  // namespace
}  // namespace virede::test
