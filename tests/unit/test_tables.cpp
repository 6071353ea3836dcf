// Time tables, holidays, the PIN-disable table and the automatic door
// schedules, through the controller component.
#include <gtest/gtest.h>

#include "ControllerFixture.h"

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "Controller.h"
#include "RecordingServices.h"
#include "ScriptedPeer.h"

namespace virede::test {
namespace {

// Runs the table commands of the controller against a scripted peer and checks both directions:
// the exact bytes of each request and the result made from each reply. A test queues a reply with
// Peer.Script before the call that will use it, then compares the frames the peer received as hex
// text. Missing or short tables must be turned down before anything reaches the peer.
class Tables : public ControllerOnPeer<> {
protected:
    // A negative can only be shown by waiting: this holds when no request has arrived by the time
    // the wait gives up, so each use costs the full wait.
    bool NothingSent() { return !Peer.WaitForRequests(1, 60); }
};

// Distinct rising bytes make a swapped, lost or repeated byte show up in the frame. Values wrap at
// 256 because of the cast.
Bytes Counting(size_t Count, uint8_t First = 0) {
    Bytes B(Count);
    for (size_t i = 0; i < Count; ++i) B[i] = static_cast<uint8_t>(First + i);
    return B;
}

TEST_F(Tables, FramesCarryTheBytesAsGiven) {
    // The table number goes in front of the 11 table bytes, hence the length byte 0C (12). The
    // checksum is the low byte of the sum: 33+01+0D+0C+02 is 4F, and 01 to 0B add 42, giving 91.
    const Bytes Table = Counting(11, 1);
    Peer.Script(Ack(0x0D));
    EXPECT_EQ(Controller.SendTimeTable(2, Table.data()), 1);
    Peer.Script(Ack(0x10));
    EXPECT_EQ(Controller.SendHoliday(1, 2, 3, 4), 1);
    const Bytes Pin = Counting(16);
    Peer.Script(Ack(0x15));
    EXPECT_EQ(Controller.SendPinDisableTimeTable(Pin.data()), 1);
    EXPECT_EQ(Sent(), (std::vector<std::string>{
                          "33 01 0D 0C 02 01 02 03 04 05 06 07 08 09 0A 0B 91",
                          "33 01 10 04 01 02 03 04 52",
                          "33 01 15 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F D1"}));
}

TEST_F(Tables, ZeroBytesAreSentWholeAndNothingPastTheTable) {
    // The tables lie inside larger buffers whose further bytes must not go out.
    Bytes Time(32, 0xAA), Pin(32, 0xAA);
    // Zeros must count as data, not as an end mark. The AA bytes behind them would appear in the
    // frame if too much were read.
    std::fill_n(Time.begin(), 11, 0);
    std::fill_n(Pin.begin(), 16, 0);
    Peer.Script(Ack(0x0D));
    Controller.SendTimeTable(0, Time.data());
    Peer.Script(Ack(0x15));
    Controller.SendPinDisableTimeTable(Pin.data());
    const auto Frames = Sent();
    ASSERT_EQ(Frames.size(), 2u);
    EXPECT_EQ(Frames[0], ToHex(Frame(1, 0x0D, Bytes(12, 0))));
    EXPECT_EQ(Frames[1], ToHex(Frame(1, 0x15, Bytes(16, 0))));
    // Hex text takes three characters a byte, less the last space: 4 header bytes, 12 data bytes
    // and the checksum make 17.
    EXPECT_EQ(Frames[0].size(), 17u * 3 - 1);
    EXPECT_EQ(Frames[1].size(), 21u * 3 - 1);
}

TEST_F(Tables, StatusResultForEachTable) {
    const Bytes Table = Counting(16);
    const std::function<int32_t()> Commands[] = {
        [&] { return Controller.SendTimeTable(1, Table.data()); },
        [&] { return Controller.SendHoliday(1, 2, 3, 4); },
        [&] { return Controller.SendPinDisableTimeTable(Table.data()); },
    };
    // Every reply echoes 0D, even to the holiday and PIN commands, so a result of 1 there shows
    // that the echoed code is not compared. Only a seven-byte reply yields 0 or 1.
    const struct {
        const char *Name;
        TReply Reply;
        int32_t Result;
    } Replies[] = {
        {"accepted", TReply::Whole(Ack(0x0D, 0)), 1},
        {"refused", TReply::Whole(Ack(0x0D, 1)), 0},
        {"six bytes", TReply::Whole(Frame(1, 0x0D, {0x0D})), -1},
        {"eight bytes", TReply::Whole(Frame(1, 0x0D, {0x0D, 0, 0})), -1},
        {"none", TReply::None(), -1},
    };
    for (size_t c = 0; c < std::size(Commands); ++c)
        for (const auto &R : Replies) {
            SCOPED_TRACE(std::to_string(c) + " " + R.Name);
            Peer.Script(R.Reply);
            EXPECT_EQ(Commands[c](), R.Result);
        }
}

TEST_F(Tables, MissingTablesSendNothing) {
    // The two null cases differ: 0 reads like a refusal by the controller, -1 like a missing or
    // malformed reply.
    EXPECT_EQ(Controller.SendTimeTable(1, nullptr), 0);
    EXPECT_EQ(Controller.SendPinDisableTimeTable(nullptr), -1);
    EXPECT_TRUE(NothingSent());
}

TEST_F(Tables, BothDoorSchedulesSendTheSameFrame) {
    const Bytes Schedule = Counting(16);
    const std::string Expected = "33 01 14 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F D0";
    Peer.Script(Ack(0x14));
    EXPECT_TRUE(Controller.SendAutoOpenDoorTimeTable(Schedule));
    Peer.Script(Ack(0x14));
    EXPECT_TRUE(Controller.SendAutoForceCloseDoorTimeTable(Schedule));
    // Of a longer schedule only the first 16 bytes go out.
    Bytes Longer = Schedule;
    // A leaked EE would change the length byte and checksum as well as the data.
    Longer.insert(Longer.end(), {0xEE, 0xEE, 0xEE, 0xEE});
    Peer.Script(Ack(0x14));
    EXPECT_TRUE(Controller.SendAutoOpenDoorTimeTable(Longer));
    Peer.Script(Ack(0x14));
    EXPECT_TRUE(Controller.SendAutoForceCloseDoorTimeTable(Bytes(16, 0)));
    EXPECT_EQ(Sent(), (std::vector<std::string>{
                          Expected, Expected, Expected,
                          "33 01 14 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 58"}));
}

TEST_F(Tables, DoorSchedulesGiveTheStatusFlag) {
    const Bytes Schedule = Counting(16);
    using TMethod = bool (TController::*)(std::span<const uint8_t>);
    for (TMethod Method :
         {&TController::SendAutoOpenDoorTimeTable, &TController::SendAutoForceCloseDoorTimeTable}) {
        // Refusal, silence and an eight-byte reply all collapse to false here. The accepted reply
        // comes last, showing that the earlier failures do not spoil the next command.
        Peer.Script(Ack(0x14, 1));
        EXPECT_FALSE((Controller.*Method)(Schedule));
        Peer.Script(TReply::None());
        EXPECT_FALSE((Controller.*Method)(Schedule));
        Peer.Script(Frame(1, 0x14, {0x14, 0, 0}));
        EXPECT_FALSE((Controller.*Method)(Schedule));
        Peer.Script(Ack(0x14, 0));
        EXPECT_TRUE((Controller.*Method)(Schedule));
    }
}

TEST_F(Tables, ShortDoorSchedulesAreRefusedUnsent) {
    // 15 is one byte below the required 16, and the empty schedule covers the other extreme.
    const Bytes Short = Counting(15);
    EXPECT_FALSE(Controller.SendAutoOpenDoorTimeTable(Short));
    EXPECT_FALSE(Controller.SendAutoForceCloseDoorTimeTable({}));
    EXPECT_TRUE(NothingSent());
}

}  // namespace
}  // namespace virede::test
