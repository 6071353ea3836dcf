// The frame exchange: frame layout, checksum, buffers and the result rules,
// over a real UDP socket against the scripted peer.
#include <gtest/gtest.h>

#include "LinkProbe.h"
#include "RecordingServices.h"

namespace virede::test {
namespace {

TEST(Checksum, IsTheLowByteOfThePlainSum) {
    const uint8_t Reset1[] = {0x33, 0x01, 0x02, 0x00};
    const uint8_t Reset255[] = {0x33, 0xFF, 0x02, 0x00};
    const uint8_t Carry[] = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(TBasicCom::Checksum(Reset1, 4), 0x36);
    EXPECT_EQ(TBasicCom::Checksum(Reset255, 4), 0x34);
    EXPECT_EQ(TBasicCom::Checksum(Carry, 3), 0xFD);  // no carry folding, no complement
    EXPECT_EQ(TBasicCom::Checksum(Carry, 0), 0);
    EXPECT_EQ(TBasicCom::Checksum(Carry, -3), 0);
}

class FrameExchange : public ::testing::Test {
protected:
    TUdpScriptedPeer Peer;
    TProbeLink Link{Peer.Port()};
};

TEST_F(FrameExchange, BuildsTheFrameAndSendsExactlyItsBytes) {
    Peer.Script(TReply::None());
    Link.Run(0x0A, {0x01});
    ASSERT_TRUE(Peer.WaitForRequests(1));
    EXPECT_EQ(ToHex(Peer.Requests()[0].Data), "33 01 0A 01 01 40");

    // A shorter frame after a longer one leaves the longer one's tail in the
    // send buffer, but only N + 5 bytes go out.
    Link.SetControllerID(255);
    Peer.Script(TReply::None());
    Link.Run(0x02, {});
    ASSERT_TRUE(Peer.WaitForRequests(2));
    EXPECT_EQ(ToHex(Peer.Requests()[1].Data), "33 FF 02 00 34");
    EXPECT_EQ(Link.SendBuf()[5], 0x40);
}

TEST_F(FrameExchange, TheCommandPauseComesBetweenSendingAndReading) {
    TRecordingServices Services;
    Link.SetServices(&Services);
    Peer.Script(Ack(0x26));
    EXPECT_EQ(Link.Run(0x26, {}, 2000), 7);
    EXPECT_EQ(Services.Pauses, std::vector<int32_t>{2000});
    EXPECT_TRUE(Services.Boxes.empty());
}

TEST_F(FrameExchange, ReceiveClearsTheReceiveBufferFirst) {
    Peer.Script(Frame(1, 0x22, Bytes(15, 0xAA)));
    ASSERT_EQ(Link.Run(0x22, {}), 20);
    Peer.Script(Ack(0x22));
    ASSERT_EQ(Link.Run(0x22, {}), 7);
    for (int i = 7; i < 256; ++i) ASSERT_EQ(Link.RecvBuf()[i], 0) << i;
}

struct RuleCase {
    const char *Name;
    Bytes Reply;  // empty: no answer
    int Length;
    int32_t Status, LengthRes;
    bool StatusFl, LengthFl, EchoFl;
    int32_t EchoRes;
};

// One reply, every rule.  The command code is 0x37; "echo" is byte 4.
const RuleCase Rules[] = {
    {"accepted", Ack(0x37, 0), 7, 1, 1, true, true, true, 1},
    {"refused", Ack(0x37, 1), 7, 0, 1, false, true, false, 0},
    {"other echo", Ack(0x36, 0), 7, 1, 1, true, true, false, 0},
    {"bad checksum still valid", Hex("33 01 37 02 37 00 00"), 7, 1, 1, true, true, true, 1},
    {"six bytes", Hex("33 01 37 01 37 6A"), 6, -1, 0, false, false, false, -1},
    {"length byte disagrees", Hex("33 01 37 02 37 00 6B 00 00"), 0, -1, -1, false, false, false,
     -1},
    {"eight bytes", Frame(1, 0x37, {0x37, 0, 0}), 8, -1, 0, false, false, false, -1},
    {"length byte 0", Frame(1, 0x37, {}), 5, -1, 0, false, false, false, -1},
    {"silence", {}, 0, -1, -1, false, false, false, -1},
};

TEST_F(FrameExchange, ResultRules) {
    for (const RuleCase &C : Rules) {
        SCOPED_TRACE(C.Name);
        Peer.Script(C.Reply.empty() ? TReply::None() : TReply::Whole(C.Reply));
        const int L = Link.Run(0x37, {});
        EXPECT_EQ(L, C.Length);
        EXPECT_EQ(Link.StatusResult(L), C.Status);
        EXPECT_EQ(Link.LengthResult(L), C.LengthRes);
        EXPECT_EQ(Link.StatusFlag(L), C.StatusFl);
        EXPECT_EQ(Link.LengthFlag(L), C.LengthFl);
        EXPECT_EQ(Link.EchoedStatusFlag(L, 0x37), C.EchoFl);
        EXPECT_EQ(Link.EchoedStatusResult(L, 0x37), C.EchoRes);
    }
}

}  // namespace
}  // namespace virede::test
