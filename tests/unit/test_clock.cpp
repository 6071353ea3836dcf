// Clock commands over the UDP link against a scripted controller.
#include <cstdlib>
#include <ctime>
#include <string>

#include "Clock.h"
#include "CommandLink.h"
#include "Conversions.h"
#include "Errors.h"

namespace virede::test::commands {
namespace {

using ClockCommands = CommandLink;

// Seconds may be left out and milliseconds are zero, so the tests below state only the fields that
// matter to them.
double At(int Y, int Mo, int D, int H, int Mi, int S = 0) {
    return ComposeDateTime(Y, Mo, D, H, Mi, S, 0);
}

TEST_F(ClockCommands, SendPCTimeSendsTheLocalClockToTheSecond) {
    Peer.Script(Ack(0x01));
    // The clock runs on during the call, so it is read on both sides of it. The payload may match
    // either reading; comparing with just one would fail whenever a second ended in between.
    const platform::TLocalTime Before = platform::LocalTime();
    EXPECT_EQ(Link.SendPCTime(), 1);
    const platform::TLocalTime After = platform::LocalTime();

    auto All = Sent();
    ASSERT_EQ(All.size(), 1u);
    const Bytes &F = All[0];
    // 4 header bytes, 7 clock bytes and the checksum.
    ASSERT_EQ(F.size(), 12u);
    EXPECT_EQ(ToHex(Bytes(F.begin(), F.begin() + 4)), "33 01 01 07");
    // The frame is built again from its own payload, so a difference can only lie in the header or
    // the checksum, whatever the time was.
    EXPECT_EQ(F, Frame(1, 0x01, Bytes(F.begin() + 4, F.end() - 1)));  // checksum

    // The frame holds the clock as read before or after the call.
    uint8_t B[7], A[7];
    EncodePCTime(Before, B);
    EncodePCTime(After, A);
    const Bytes Got(F.begin() + 4, F.end() - 1);
    EXPECT_TRUE(Got == Bytes(B, B + 7) || Got == Bytes(A, A + 7)) << ToHex(Got);
    EXPECT_LT(Got[6], 7);  // Sunday-based day of week
}

// A long-running host whose time zone changes (TZ, or a new zone file)
// sets the controller to the new local time, not to the zone in force
// when the process first read the clock.
TEST_F(ClockCommands, SendPCTimeFollowsATimeZoneChangeOfTheRunningProcess) {
    const char *Old = std::getenv("TZ");
    const std::string Saved = Old ? Old : "";
    auto MinuteOfDay = [&](const char *Zone) {
        setenv("TZ", Zone, 1);
        Peer.ClearRequests();
        Peer.Script(Ack(0x01));
        EXPECT_EQ(Link.SendPCTime(), 1);
        const Bytes F = Sent().at(0);
        return F[7] * 60 + F[8];
    };
    const int Utc = MinuteOfDay("UTC0");
    const int Ahead = MinuteOfDay("VRD-5:30");  // 5 h 30 min east of UTC
    if (Old)
        setenv("TZ", Saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    const int Difference = ((Ahead - Utc) % 1440 + 1440) % 1440;
    EXPECT_TRUE(Difference == 330 || Difference == 331) << Difference;  // a minute may pass
}

TEST_F(ClockCommands, SendPCTimeFollowsTheControllerAddress) {
    Link.SetControllerID(0x7E);
    Peer.Script(Ack(0x01));
    EXPECT_EQ(Link.SendPCTime(), 1);
    auto F = Sent().at(0);
    EXPECT_EQ(F[1], 0x7E);
    // The address is part of the checksum too, so the whole frame is compared and not just byte 1.
    EXPECT_EQ(F, Frame(0x7E, 0x01, Bytes(F.begin() + 4, F.end() - 1)));
}

// The status result separates accepted (1) from refused (0), and any reply of the wrong size
// counts like a missing one, as -1. The length result of the card commands differs: there a
// refusal gives 1.
TEST_F(ClockCommands, SeasonCommandsGiveTheStatusResult) {
    const int32_t Expected[] = {1, 0, -1, -1, -1};  // accepted refused short long missing
    for (TReplyKind Kind : AllKinds) {
        SCOPED_TRACE(KindName(Kind));
        Peer.Script(ReplyOf(Kind, 0x01));
        EXPECT_EQ(Link.SendPCTime(), Expected[Kind]);
        Peer.Script(ReplyOf(Kind, 0x39));
        EXPECT_EQ(Link.SendSetSummerTime(At(2024, 3, 31, 2, 0), At(2024, 3, 31, 3, 0)),
                  Expected[Kind]);
        Peer.Script(ReplyOf(Kind, 0x39));
        EXPECT_EQ(Link.SendSetWinterTime(At(2024, 10, 27, 3, 0), At(2024, 10, 27, 2, 0)),
                  Expected[Kind]);
    }
}

TEST_F(ClockCommands, SummerTimeWorkedFrame) {
    Peer.Script(Ack(0x39));
    EXPECT_EQ(Link.SendSetSummerTime(At(2024, 3, 31, 2, 0), At(2024, 3, 31, 3, 0)), 1);
    // The leading 01 marks summer time. The two moments are coded differently: the first has its
    // year as the distance from 2000 (18), the second as the low byte of 2024, which is 0x7E8
    // (E8), with the day of the week, 7 for Sunday, between its day and hour.
    EXPECT_EQ(Only(), "33 01 39 0C 01 18 03 1F 02 00 E8 03 1F 07 03 00 CA");
}

TEST_F(ClockCommands, WinterTimeWorkedFrame) {
    Peer.Script(Ack(0x39));
    EXPECT_EQ(Link.SendSetWinterTime(At(2024, 10, 27, 3, 0), At(2024, 10, 27, 2, 0)), 1);
    // The layout is that of summer time; the leading byte is 00 instead of 01.
    EXPECT_EQ(Only(), "33 01 39 0C 00 18 0A 1B 03 00 E8 0A 1B 07 02 00 CF");
}

TEST_F(ClockCommands, SeasonTimeRoundsToTheMillisecondAndDropsSeconds) {
    // 02:59:59.9996 goes as 03:00; 04:10:59 goes as 04:10; a Wednesday is 3.
    const double First = At(2024, 3, 31, 2, 59, 59) + 0.9996 / 86400.0;
    const double Second = At(2025, 1, 1, 4, 10, 59);
    Peer.Script(Ack(0x39));
    EXPECT_EQ(Link.SendSetSummerTime(First, Second), 1);
    const Bytes F = Sent().at(0);
    EXPECT_EQ(F, Frame(1, 0x39,
                       {0x01, 0x18, 0x03, 0x1F, 0x03, 0x00, 0xE9, 0x01, 0x01, 0x03, 0x04, 0x0A}));
}

TEST_F(ClockCommands, SeasonTimeReducesYearsToEightBitsWithoutChecking) {
    // 1999 goes as FF (first) and CF (second: 1999 & 0xFF); a Sunday is 7.
    Peer.Script(Ack(0x39));
    EXPECT_EQ(Link.SendSetWinterTime(At(1999, 12, 31, 23, 0), At(1999, 12, 26, 1, 2)), 1);
    EXPECT_EQ(
        Sent().at(0),
        Frame(1, 0x39, {0x00, 0xFF, 0x0C, 0x1F, 0x17, 0x00, 0xCF, 0x0C, 0x1A, 0x07, 0x01, 0x02}));
}

// The request has no payload. The reply has 12 bytes: after the header comes one byte that is not
// part of the time, then year, month, day, hour, minute and second.
TEST_F(ClockCommands, GetControllerDateTimeWorkedRequestAndReply) {
    Peer.Script(Frame(1, 0x43, {0x43, 0x18, 0x03, 0x1F, 0x0E, 0x05, 0x09}));
    const TDateTime V = Link.GetControllerDateTime();
    EXPECT_EQ(Only(), "33 01 43 00 77");
    EXPECT_DOUBLE_EQ(V, At(2024, 3, 31, 14, 5, 9));
    const TDateTimeFields F = SplitDateTime(V);
    EXPECT_EQ(F.Millisecond, 0);
    EXPECT_EQ(F.Second, 9);
}

// The year byte is added to 2000 over its full range, so FF means 2255. The first payload byte is
// 0 here, not 0x43, and the replies are still taken.
TEST_F(ClockCommands, GetControllerDateTimeCoversYears2000To2255) {
    Peer.Script(Frame(1, 0x43, {0, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_DOUBLE_EQ(Link.GetControllerDateTime(), At(2000, 1, 1, 0, 0));
    Peer.Script(Frame(1, 0x43, {0, 0xFF, 0x0C, 0x1F, 0x17, 0x3B, 0x3B}));
    EXPECT_DOUBLE_EQ(Link.GetControllerDateTime(), At(2255, 12, 31, 23, 59, 59));
    Peer.Script(Frame(1, 0x43, {0, 0x18, 0x02, 0x1D, 0x00, 0x00, 0x00}));  // 2024 is a leap year
    EXPECT_DOUBLE_EQ(Link.GetControllerDateTime(), At(2024, 2, 29, 0, 0));
}

// Each of these ends in the same fixed value, day number 36892, without an exception. Only a
// complete reply of exactly 12 bytes is read as a clock; one byte less or more is enough for the
// fallback.
TEST_F(ClockCommands, GetControllerDateTimeFallsBackToJanuary2001WithoutAClockReply) {
    const TReply Replies[] = {
        TReply::None(),
        TReply::Whole(Ack(0x43)),                                             // 7 bytes
        TReply::Whole(Frame(1, 0x43, {0x43, 0x18, 0x03, 0x1F, 0x0E, 0x05})),  // 11 bytes
        TReply::Whole(Frame(1, 0x43, {0x43, 0x18, 0x03, 0x1F, 0x0E, 0x05, 0x09, 0x00})),
        // 12 bytes whose length byte does not match: no complete reply
        TReply::Whole(Hex("33 01 43 08 43 18 03 1F 0E 05 09 00")),
    };
    for (const TReply &R : Replies) {
        Peer.Script(R);
        EXPECT_DOUBLE_EQ(Link.GetControllerDateTime(), 36892.0);
    }
}

// A reply of the right size is decoded, and impossible fields then raise instead of giving the
// fallback value. Each case breaks one field, such as 29 February in 2023 (0x17).
TEST_F(ClockCommands, GetControllerDateTimeRaisesForAClockThatIsNoDate) {
    const platform::TLocalSeparators S = platform::LocalSeparators();
    // The expected text is put together with the separators of the running system, since the
    // message uses them too. Numbers have no leading zeros: with the POSIX separators the third
    // case reads 2024-2-30 14:5:9.0.
    auto Text = [&](const char *Y, const char *Mo, const char *D, const char *H, const char *Mi,
                    const char *Se) {
        return std::string("''") + Y + S.Date + Mo + S.Date + D + ' ' + H + S.Time + Mi + S.Time +
               Se + S.Decimal + "0'' is not a valid date and time";
    };
    const struct {
        Bytes Payload;
        std::string Message;
    } Cases[] = {
        {{0x43, 0x18, 0, 1, 0, 0, 0}, Text("2024", "0", "1", "0", "0", "0")},
        {{0x43, 0x18, 13, 1, 0, 0, 0}, Text("2024", "13", "1", "0", "0", "0")},
        {{0x43, 0x18, 2, 30, 14, 5, 9}, Text("2024", "2", "30", "14", "5", "9")},
        {{0x43, 0x17, 2, 29, 0, 0, 0}, Text("2023", "2", "29", "0", "0", "0")},
        {{0x43, 0x18, 1, 1, 24, 0, 0}, Text("2024", "1", "1", "24", "0", "0")},
        {{0x43, 0x18, 1, 1, 0, 60, 0}, Text("2024", "1", "1", "0", "60", "0")},
        {{0x43, 0x18, 1, 1, 0, 0, 60}, Text("2024", "1", "1", "0", "0", "60")},
    };
    for (const auto &C : Cases) {
        Peer.Script(Frame(1, 0x43, C.Payload));
        try {
            Link.GetControllerDateTime();
            ADD_FAILURE() << "no error for " << C.Message;
        } catch (const EConvertError &E) {
            EXPECT_EQ(std::string(E.what()), C.Message);
        }
    }
}

}  // namespace
}  // namespace virede::test::commands

namespace virede::test::commands {
namespace {

using SerialClock = SerialCommandLink;

TEST_F(SerialClock, ControllerClockOverTheSerialLine) {
    Peer.Script(Frame(1, 0x43, {0x43, 0x18, 0x03, 0x1F, 0x0E, 0x05, 0x09}));
    EXPECT_DOUBLE_EQ(Link.GetControllerDateTime(), ComposeDateTime(2024, 3, 31, 14, 5, 9, 0));
    Peer.Script(Ack(0x39));
    EXPECT_EQ(Link.SendSetSummerTime(ComposeDateTime(2024, 3, 31, 2, 0, 0, 0),
                                     ComposeDateTime(2024, 3, 31, 3, 0, 0, 0)),
              1);
    // Both requests are collected at the end, in the order sent: the clock query first, then the
    // season command with the same bytes as over UDP.
    auto All = Sent(2);
    ASSERT_EQ(All.size(), 2u);
    EXPECT_EQ(ToHex(All[0]), "33 01 43 00 77");
    EXPECT_EQ(ToHex(All[1]), "33 01 39 0C 01 18 03 1F 02 00 E8 03 1F 07 03 00 CA");
}

}  // namespace
}  // namespace virede::test::commands
