// The time-zone, table, access-rule and administration exports, called
// through the shared library exactly as a host calls them, against a
// scripted controller on 127.0.0.1.  The pauses here are the library's
// real ones.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ExportFixture.h"
#include "RangeList.h"

namespace virede::test {
namespace {

using std::chrono::milliseconds;

// The fraction is dropped, so 1999.9 ms counts as 1999 and fails a bound of 2000.
int64_t MsBetween(Clock::time_point A, Clock::time_point B) {
    return std::chrono::duration_cast<milliseconds>(B - A).count();
}

using TimeZoneExports = ExportTest;
using TableExports = ExportTest;
using AccessRuleExports = ExportTest;
using AdministrationExports = ExportTest;

// Comparing whole lists of hex text checks the number, order and content of the frames at once,
// and a failure prints readable bytes.
std::vector<std::string> AsHex(const std::vector<Bytes> &Frames) {
    std::vector<std::string> Out;
    for (const auto &F : Frames) Out.push_back(ToHex(F));
    return Out;
}

// The bitmap part of a chunk with no minute set. It has no trailing blank, so the text added after
// it must begin with one.
const std::string Zeros12 = "00 00 00 00 00 00 00 00 00 00 00 00";

// --- time zones ----------------------------------------------------------------

TEST_F(TimeZoneExports, SendTimeZoneDownloadsTheBitmapInThreeChunks) {
    // Three chunks of 12 bytes are 288 bits, one for five minutes of the day. 480 to 540 sets bits
    // 96 to 108, both ends included: 13 bits at the start of chunk 1, FF F8. 1020 to 1079 sets
    // bits 204 to 215, which are bits 12 to 23 of chunk 2, 00 0F FF.
    for (int i = 0; i < 3; ++i) Peer.Script(Ack(0x0E));
    TRangeList Ranges({480, 540, 1020, 1079});
    EXPECT_EQ(SendTimeZone(3, 2, &Ranges.Variant), 1);
    EXPECT_EQ(AsHex(Sent()), (std::vector<std::string>{
                                 "33 01 0E 0E 03 00 " + Zeros12 + " 53",
                                 "33 01 0E 0E 03 01 FF F8 00 00 00 00 00 00 00 00 00 00 4B",
                                 "33 01 0E 0E 03 02 00 0F FF 00 00 00 00 00 00 00 00 00 63"}));
    // The caller's range list is as it was.
    EXPECT_EQ(Ranges.Values, (std::vector<int32_t>{480, 540, 1020, 1079}));
    // The variant must still point at the caller's own array, not at a replacement with equal
    // values.
    EXPECT_EQ(Ranges.Variant.u.parray, &Ranges.Array);
}

TEST_F(TimeZoneExports, AnUnreadableRangeListGivesZeroWithNothingSent) {
    TRangeList FromOne({480, 540}, 1);
    EXPECT_EQ(SendTimeZone(3, 1, &FromOne.Variant), 0);
    VIREDE_VARIANT NoArray{};
    NoArray.vt = VIREDE_VT_I4;
    EXPECT_EQ(SendTimeZone(3, 1, &NoArray), 0);
    EXPECT_EQ(SendTimeZone(3, 1, nullptr), 0);
    // A count of zero does not excuse a null list: the result is still 0 and no empty bitmap is
    // sent.
    EXPECT_EQ(SendTimeZone(3, 0, nullptr), 0);
    EXPECT_EQ(SendTimeZoneMinutes(3, 1, nullptr), 0);
    EXPECT_FALSE(Peer.WaitForRequests(1, 100));
}

TEST_F(TimeZoneExports, ChunkResultsPassThrough) {
    TRangeList Ranges({480, 540});
    // A refused chunk ends the download, so this call sends one frame. The next call sends two,
    // the second of them unanswered, which makes three in all.
    Peer.Script(Ack(0x0E, 1));
    EXPECT_EQ(SendTimeZone(3, 1, &Ranges.Variant), 0);
    Peer.Script(Ack(0x0E));
    Peer.Script(TReply::None());
    EXPECT_EQ(SendTimeZone(3, 1, &Ranges.Variant), -1);
    // This waits for a fourth frame that must not come. Its result is ignored because the count
    // below decides.
    Peer.WaitForRequests(4, 100);
    EXPECT_EQ(Sent().size(), 3u);
}

TEST_F(TimeZoneExports, SendTimeZoneMinutesTakesAPlainArray) {
    for (int i = 0; i < 3; ++i) Peer.Script(Ack(0x0E));
    // Minute 1439 falls in bit 287, the last one, so a single range fills the bitmap and the third
    // chunk is all FF.
    const int32_t Minutes[] = {0, 1439};
    EXPECT_EQ(SendTimeZoneMinutes(3, 1, Minutes), 1);
    const auto Frames = AsHex(Sent());
    ASSERT_EQ(Frames.size(), 3u);
    EXPECT_EQ(Frames[2], "33 01 0E 0E 03 02 FF FF FF FF FF FF FF FF FF FF FF FF 49");
}

// --- tables -----------------------------------------------------------------------

TEST_F(TableExports, FramesAndResults) {
    // Different values in the tables show that their bytes leave in the caller's order, after the
    // table number 2 for SendTimeTable and with nothing before them for the pin table.
    const uint8_t Time[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    uint8_t Pin[16];
    for (int i = 0; i < 16; ++i) Pin[i] = static_cast<uint8_t>(i);
    Peer.Script(Ack(0x0D));
    EXPECT_EQ(SendTimeTable(2, Time), 1);
    Peer.Script(Ack(0x10, 1));
    EXPECT_EQ(SendHoliday(1, 2, 3, 4), 0);
    Peer.Script(TReply::None());
    EXPECT_EQ(SendPinDisableTimeTable(Pin), -1);
    EXPECT_EQ(
        AsHex(Sent()),
        (std::vector<std::string>{
            "33 01 0D 0C 02 01 02 03 04 05 06 07 08 09 0A 0B 91", "33 01 10 04 01 02 03 04 52",
            "33 01 15 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F D1"}));
}

// The two exports report a null table differently, 0 and -1, so a host cannot test both the same
// way.
TEST_F(TableExports, MissingTablesSendNothing) {
    EXPECT_EQ(SendTimeTable(2, nullptr), 0);
    EXPECT_EQ(SendPinDisableTimeTable(nullptr), -1);
    EXPECT_FALSE(Peer.WaitForRequests(1, 100));
}

// --- access rules -----------------------------------------------------------------

TEST_F(AccessRuleExports, FramesAndResults) {
    uint8_t Table[16];
    for (int i = 0; i < 16; ++i) Table[i] = static_cast<uint8_t>(i);
    Peer.Script(Ack(0x30));
    EXPECT_EQ(SendAntiPassBack(258, 3, 4), 1);
    // SendGroup sends two frames, the upper half first: 01, the group, 80 from 0x8001 and table
    // bytes 8 to 15, then 00, the group, 01 and bytes 0 to 7. The refusal of the first does not
    // stop the second, whose answer gives the result.
    Peer.Script(Ack(0x0F, 1));
    Peer.Script(Ack(0x0F));
    EXPECT_EQ(SendGroup(2, 0x8001, Table), 1);
    Peer.Script(Ack(0x41));
    // A non-zero argument is sent as 01, so 0x80 does not appear in the frame.
    EXPECT_EQ(SetAllowAnyCard(0x80), 1);
    Peer.Script(TReply::None());
    EXPECT_EQ(SetAllowAnyCard(0), 0);
    EXPECT_EQ(AsHex(Sent()),
              (std::vector<std::string>{
                  "33 01 30 04 01 02 03 04 72", "33 01 0F 0B 01 02 80 08 09 0A 0B 0C 0D 0E 0F 2D",
                  "33 01 0F 0B 00 02 01 00 01 02 03 04 05 06 07 6D",
                  "33 01 41 05 01 00 00 00 01 7C", "33 01 41 05 01 00 00 00 00 7B"}));
}

TEST_F(AccessRuleExports, GroupStopsAfterAnUnansweredFirstFrameAndNeedsATable) {
    uint8_t Table[16] = {};
    Peer.Script(TReply::None());
    // Wide arguments are cut: 0x1FF leaves as FF, and 0x12345 keeps 0x2345, whose high byte 23
    // goes into the first frame. Silence there gives -1 and holds back the second frame.
    EXPECT_EQ(SendGroup(0x1FF, 0x12345, Table), -1);
    EXPECT_EQ(SendGroup(1, 1, nullptr), -1);
    Peer.WaitForRequests(2, 100);
    const auto Frames = AsHex(Sent());
    ASSERT_EQ(Frames.size(), 1u);
    EXPECT_EQ(Frames[0].substr(0, 20), "33 01 0F 0B 01 FF 23");
}

// --- device administration ------------------------------------------------------------

TEST_F(AdministrationExports, ResetBeginEndAndDisplayText) {
    Peer.Script(Ack(0x02));
    EXPECT_EQ(ResetController(), 1);
    Peer.Script(TReply::None());
    EXPECT_EQ(ResetController(), -1);
    Peer.Script(Ack(0x37));
    EXPECT_EQ(BeginSetDeviceID(), 1);
    Peer.Script(Ack(0x37));
    // The frame sent is 0x36 but the answer names 0x37, so its good status does not count.
    EXPECT_EQ(EndSetDeviceID(), 0);  // echoes another command's code
    Peer.Script(Ack(0x38));
    // A null text is sent as sixteen blanks. "Welcome" below has seven letters and is filled up
    // with nine.
    EXPECT_EQ(SendSetLCDText(nullptr), 1);
    Peer.Script(TReply::None());
    EXPECT_EQ(SendSetLCDText("Welcome"), -1);
    EXPECT_EQ(
        AsHex(Sent()),
        (std::vector<std::string>{
            "33 01 02 00 36", "33 01 02 00 36", "33 01 37 00 6B", "33 01 36 00 6A",
            ToHex(Frame(1, 0x38, Hex("00 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20"))),
            ToHex(Frame(1, 0x38, Hex("00 57 65 6C 63 6F 6D 65 20 20 20 20 20 20 20 20 20")))}));
}

TEST_F(AdministrationExports, SendSetDeviceIDReadsItsReplyAfterTwoSeconds) {
    // The reply is already waiting; the library still takes its pause.
    Peer.Script(Ack(0x26));
    const auto Start = Clock::now();
    // The first two arguments change places in the frame: 1, 2 leaves as 02 01, followed by the
    // eight characters.
    EXPECT_EQ(SendSetDeviceID(1, 2, "ABCDEFGH"), 1);
    EXPECT_GE(MsBetween(Start, Clock::now()), 2000);
    EXPECT_EQ(
        AsHex(Sent()),
        (std::vector<std::string>{ToHex(Frame(1, 0x26, Hex("02 01 41 42 43 44 45 46 47 48")))}));
}

TEST_F(AdministrationExports, SendSetControllerIDPausesAfterEachFrame) {
    // The first frame gets no answer and the call still succeeds, so the result rests on the
    // second, whose reply repeats the eight characters. Both frames go to address 0, and 261 is
    // cut to its low byte 05.
    Peer.Script(TReply::None());
    Peer.Script(Frame(0, 0x29, Hex("29 41 42 43 44 45 46 47 48")));
    const auto Start = Clock::now();
    EXPECT_EQ(SendSetControllerID(261, "ABCDEFGH"), 1);
    const auto End = Clock::now();
    const auto Requests = Peer.Requests();
    ASSERT_EQ(Requests.size(), 2u);
    EXPECT_EQ(ToHex(Requests[0].Data), "33 00 03 09 05 41 42 43 44 45 46 47 48 68");
    EXPECT_EQ(ToHex(Requests[1].Data), "33 00 29 08 41 42 43 44 45 46 47 48 88");
    // The peer's clock readings may lag the sends by a few milliseconds.
    EXPECT_GE(MsBetween(Requests[0].Time, Requests[1].Time), 990);
    EXPECT_GE(MsBetween(Requests[1].Time, End), 990);
    // Start and End come from the test's own clock readings, so the two pauses together are held
    // to the full 2000 ms without slack.
    EXPECT_GE(MsBetween(Start, End), 2000);
    // The library's own address is unchanged.
    EXPECT_EQ(GetControllerID(), 1);
}

}  // namespace
}  // namespace virede::test
