// Door control over the UDP link against a scripted controller.
#include <functional>
#include <string>

#include "CommandLink.h"

namespace virede::test::commands {
namespace {

using Door = CommandLink;

TEST_F(Door, WorkedFramesByteForByte) {
    const struct {
        const char *Name;
        // The calls have different result types. Wrapping them as void lets one table hold them
        // all; the results are checked in ResultRules.
        std::function<void(TTCPIP &)> Call;
        std::string Frame;
    } Cases[] = {
        {"ForceCloseDoorNow(1)", [](TTCPIP &L) { L.ForceCloseDoorNow(1); }, "33 01 0B 01 01 41"},
        {"ForceOpenDoorNow(1)", [](TTCPIP &L) { L.ForceOpenDoorNow(1); }, "33 01 0A 01 01 40"},
        {"ResumeDoorNormalNow(3)", [](TTCPIP &L) { L.ResumeDoorNormalNow(3); },
         ToHex(Frame(1, 0x0C, {0x03}))},
        // third argument before the second
        {"SetDoorOpenTime(1, 5, 10)", [](TTCPIP &L) { L.SetDoorOpenTime(1, 5, 10); },
         "33 01 04 03 01 0A 05 4B"},
        {"SetDoorOpenMode(1, 2)", [](TTCPIP &L) { L.SetDoorOpenMode(1, 2); },
         "33 01 47 03 01 02 00 81"},
        // twice the door number
        {"OpenDoorNow(2, 7, 9)", [](TTCPIP &L) { L.OpenDoorNow(2, 7, 9); },
         "33 01 09 03 04 07 09 54"},
        {"OpenDoorNow(128, 1, 2)", [](TTCPIP &L) { L.OpenDoorNow(128, 1, 2); },
         ToHex(Frame(1, 0x09, {0x00, 0x01, 0x02}))},
        {"OpenDoorNow(131, 0, 0)", [](TTCPIP &L) { L.OpenDoorNow(131, 0, 0); },
         ToHex(Frame(1, 0x09, {0x06, 0x00, 0x00}))},
        {"GetDoorStatus(4)",
         [](TTCPIP &L) {
             // A real variable is needed because a null pointer would stop the request. The
             // seven-byte reply is no door state, so S is not used afterwards.
             uint8_t S;
             L.GetDoorStatus(4, &S);
         },
         ToHex(Frame(1, 0x20, {0x04}))},
    };
    // The door number in OpenDoorNow is doubled and cut to a byte: 2 goes as 04, 128 gives 256 and
    // goes as 00, and 131 gives 262 and goes as 06.
    for (const auto &C : Cases) {
        Reset();
        Peer.Script(Ack(0x00));  // any reply: only the request counts here
        C.Call(Link);
        EXPECT_EQ(Only(), C.Frame) << C.Name;
    }
}

// Three rules are in use. SetDoorOpenTime tells a refusal (0) from an unusable reply (-1).
// SetDoorOpenMode folds both into false. The other four are true for any reply of the right
// length, even a refusal.
TEST_F(Door, ResultRules) {
    // accepted refused short long missing
    const int32_t StatusResult[] = {1, 0, -1, -1, -1};
    const bool StatusFlag[] = {true, false, false, false, false};
    const bool LengthFlag[] = {true, true, false, false, false};
    for (TReplyKind Kind : AllKinds) {
        SCOPED_TRACE(KindName(Kind));
        Peer.Script(ReplyOf(Kind, 0x04));
        EXPECT_EQ(Link.SetDoorOpenTime(1, 5, 10), StatusResult[Kind]);
        Peer.Script(ReplyOf(Kind, 0x47));
        EXPECT_EQ(Link.SetDoorOpenMode(1, 2), StatusFlag[Kind]);
        Peer.Script(ReplyOf(Kind, 0x0B));
        EXPECT_EQ(Link.ForceCloseDoorNow(1), LengthFlag[Kind]);
        Peer.Script(ReplyOf(Kind, 0x0A));
        EXPECT_EQ(Link.ForceOpenDoorNow(1), LengthFlag[Kind]);
        Peer.Script(ReplyOf(Kind, 0x0C));
        EXPECT_EQ(Link.ResumeDoorNormalNow(1), LengthFlag[Kind]);
        Peer.Script(ReplyOf(Kind, 0x09));
        EXPECT_EQ(Link.OpenDoorNow(1, 0, 0), LengthFlag[Kind]);
    }
}

// Builds an eight-byte reply with the door at offset 5, the state at 6 and the checksum at 7.
Bytes DoorStateReply(uint8_t Door, uint8_t State) { return Frame(1, 0x20, {0x20, Door, State}); }

// The table covers states 0 to 6; every other value tested gives 2.
TEST_F(Door, GetDoorStatusMapsTheStateByteAfterItsPause) {
    const uint8_t Mapped[] = {0, 3, 3, 2, 2, 1, 2};
    // Raw is an int because a uint8_t could never exceed 255, and the loop would not end.
    for (int Raw = 0; Raw <= 255; ++Raw) {
        const uint8_t Expected = Raw < 7 ? Mapped[Raw] : 2;
        Reset();
        Peer.Script(DoorStateReply(2, static_cast<uint8_t>(Raw)));
        // 0xEE is not a mapped value, so a status that was not written would be seen.
        uint8_t Status = 0xEE;
        ASSERT_TRUE(Link.GetDoorStatus(2, &Status)) << Raw;
        EXPECT_EQ(Status, Expected) << "state byte " << Raw;
        // Each query makes exactly one pause, of 100.
        EXPECT_EQ(Services.Pauses, std::vector<int32_t>{100});
        // The increment follows, so the loop goes on with 251 and ends with 255.
        if (Raw == 7) Raw = 250;  // the rest of the range as a sample
    }
}

TEST_F(Door, GetDoorStatusLeavesStatusAloneWithoutAMatchingReply) {
    const TReply Replies[] = {
        TReply::None(),
        TReply::Whole(Ack(0x20)),                                 // 7 bytes
        TReply::Whole(Frame(1, 0x20, {0x20, 0x02, 0x05, 0x00})),  // 9 bytes
        TReply::Whole(DoorStateReply(3, 0x05)),                   // another door
    };
    for (const TReply &R : Replies) {
        Reset();
        Peer.Script(R);
        uint8_t Status = 0xEE;
        EXPECT_FALSE(Link.GetDoorStatus(2, &Status));
        EXPECT_EQ(Status, 0xEE);
        EXPECT_EQ(Services.Pauses, std::vector<int32_t>{100});
    }
}

// The start byte, the command byte and the checksum are all altered, yet the reply is taken. Its
// size and the door at offset 5 stay right, and state 5 maps to 1.
TEST_F(Door, GetDoorStatusChecksOnlyTheDoorByteOfTheReply) {
    Bytes Reply = DoorStateReply(2, 0x05);
    Reply[0] = 0x00;
    Reply[2] = 0x55;
    Reply[7] ^= 0xFF;
    Peer.Script(Reply);
    uint8_t Status = 0xEE;
    EXPECT_TRUE(Link.GetDoorStatus(2, &Status));
    EXPECT_EQ(Status, 1);
}

// The pointer is tested first, so neither a request nor the pause happens.
TEST_F(Door, GetDoorStatusWithoutStatusSendsNothing) {
    EXPECT_FALSE(Link.GetDoorStatus(1, nullptr));
    EXPECT_TRUE(NothingSent());
    EXPECT_TRUE(Services.Pauses.empty());
}

}  // namespace
}  // namespace virede::test::commands

namespace virede::test::commands {
namespace {

using SerialDoor = SerialCommandLink;

// The refusals show both rules again over this link: ForceCloseDoorNow is true because the length
// fits, while SetDoorOpenTime gives 0. Between them state 2 maps to 3.
TEST_F(SerialDoor, ForceCloseAndDoorStatusOverTheSerialLine) {
    Peer.Script(Ack(0x0B, 1));
    EXPECT_TRUE(Link.ForceCloseDoorNow(1));
    Peer.Script(Frame(1, 0x20, {0x20, 0x01, 0x02}));
    uint8_t Status = 0xEE;
    EXPECT_TRUE(Link.GetDoorStatus(1, &Status));
    EXPECT_EQ(Status, 3);
    Peer.Script(Ack(0x04, 1));
    EXPECT_EQ(Link.SetDoorOpenTime(1, 5, 10), 0);
    auto All = Sent(3);
    ASSERT_EQ(All.size(), 3u);
    EXPECT_EQ(ToHex(All[0]), "33 01 0B 01 01 41");
    EXPECT_EQ(ToHex(All[1]), "33 01 20 01 01 56");
    EXPECT_EQ(ToHex(All[2]), "33 01 04 03 01 0A 05 4B");
    // Only pauses of exactly 100 are counted. Of the three commands, the door query alone makes
    // one.
    EXPECT_EQ(PausesOf(100), 1u);
}

}  // namespace
}  // namespace virede::test::commands
