// The UDP link over real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>

#include "LinkProbe.h"
#include "UdpSocket.h"

namespace virede::test {
namespace {

using std::chrono::milliseconds;

int64_t MsSince(Clock::time_point Start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - Start).count();
}

class UdpLink : public ::testing::Test {
protected:
    TUdpScriptedPeer Peer;
    TProbeLink Link{Peer.Port()};
};

TEST_F(UdpLink, CommandsWorkWithoutConnectAndLeaveItUnconnected) {
    Peer.Script(Ack(0x02));
    EXPECT_EQ(Link.Run(0x02, {}), 7);
    EXPECT_FALSE(Link.Connected());
}

TEST_F(UdpLink, ConnectIsIdempotentAndKeepsOneSocket) {
    EXPECT_TRUE(Link.Connect());
    Peer.Script(TReply::None());
    Link.Run(0x02, {});
    EXPECT_TRUE(Link.Connect());
    Peer.Script(TReply::None());
    Link.Run(0x02, {});
    ASSERT_TRUE(Peer.WaitForRequests(2));
    // The same local port: the socket was not reopened.
    // (The peer answers to the last sender; a raw datagram reaches the link.)
    Peer.SendRaw(Ack(0x02));
    uint8_t Buf[255];
    EXPECT_EQ(Link.DirectReceive(Buf), 7);
    EXPECT_TRUE(Link.Connected());
    Link.Disconnect();
    EXPECT_FALSE(Link.Connected());
}

TEST_F(UdpLink, ReplyFromAnotherPortIsConsumedAndRefused) {
    Peer.Script(TReply{{{Ack(0x02), 0}}, true});
    EXPECT_EQ(Link.Run(0x02, {}), 0);
    // It was consumed: the next read finds nothing.
    Link.SetReadTimeOut(0);
    uint8_t Buf[255];
    EXPECT_EQ(Link.DirectReceive(Buf), 0);

    Link.SetReadTimeOut(300);
    Peer.Script(TReply::None());
    Link.DirectSend(Hex("01 02").data(), 2);
    ASSERT_TRUE(Peer.WaitForRequests(2));
    Peer.SendRaw(Hex("AA BB"), true);
    EXPECT_EQ(Link.DirectReceive(Buf), 0);
}

TEST_F(UdpLink, LateReplyIsTakenAsTheReplyToTheNextRequest) {
    Link.SetReadTimeOut(50);
    Peer.Script(TReply::Whole(Ack(0x02, 0), 150));
    EXPECT_EQ(Link.Run(0x02, {}), 0);
    ASSERT_TRUE(Peer.WaitForRequests(1));
    std::this_thread::sleep_for(milliseconds(200));
    Peer.Script(TReply::None());
    EXPECT_EQ(Link.Run(0x0A, {1}), 7);
    EXPECT_EQ(Link.RecvBuf()[2], 0x02);
}

TEST_F(UdpLink, ReadTimeOutBoundsTheWait) {
    Link.SetReadTimeOut(200);
    Peer.Script(TReply::None());
    auto Start = Clock::now();
    EXPECT_EQ(Link.Run(0x02, {}), 0);
    EXPECT_GE(MsSince(Start), 195);
    EXPECT_LT(MsSince(Start), 2000);

    // 0: only what is already queued.
    Link.SetReadTimeOut(0);
    Peer.Script(TReply::None());
    Start = Clock::now();
    EXPECT_EQ(Link.Run(0x02, {}), 0);
    EXPECT_LT(MsSince(Start), 150);
}

TEST_F(UdpLink, OversizedDatagramsGiveZero) {
    Peer.Script(Bytes(300, 0x33));
    EXPECT_EQ(Link.Run(0x02, {}), 0);
    // 256 bytes is one too many even for a length byte of 251.
    Bytes Big = Frame(1, 0x22, Bytes(251, 0));
    ASSERT_EQ(Big.size(), 256u);
    Peer.Script(Big);
    EXPECT_EQ(Link.Run(0x02, {}), 0);
    // 255 bytes with length byte 250 is the largest valid reply.
    Peer.Script(Frame(1, 0x22, Bytes(250, 0)));
    EXPECT_EQ(Link.Run(0x02, {}), 255);
    EXPECT_EQ(Link.RecvBuf()[255], 0);
}

TEST_F(UdpLink, DirectReceiveNeitherClearsNorChecks) {
    Peer.Script(Hex("DE AD BE EF"));
    Link.DirectSend(Hex("01").data(), 1);
    uint8_t Buf[255];
    std::fill(std::begin(Buf), std::end(Buf), 0x5A);
    EXPECT_EQ(Link.DirectReceive(Buf), 4);
    EXPECT_EQ(Buf[0], 0xDE);
    EXPECT_EQ(Buf[4], 0x5A);
}

TEST_F(UdpLink, ChangingTheDestinationTakesEffectAtTheNextSend) {
    TUdpScriptedPeer Second;
    Peer.Script(Ack(0x02));
    EXPECT_EQ(Link.Run(0x02, {}), 7);
    Link.SetHostPort(Second.Port());
    Second.Script(Ack(0x02));
    EXPECT_EQ(Link.Run(0x02, {}), 7);
    EXPECT_EQ(Second.Requests().size(), 1u);
    // A reply from the old destination now fails the sender rule.
    Second.Script(TReply::None());
    Link.SetReadTimeOut(200);
    Peer.SendRaw(Ack(0x02));
    EXPECT_EQ(Link.Run(0x02, {}), 0);
}

// The address that replies must come from moves only with a datagram that
// went out: after a send that the system refused (a broadcast address
// without permission), a reply from the last real destination still counts.
TEST_F(UdpLink, ARefusedSendLeavesTheReplyAddressInPlace) {
    Peer.Script(Ack(0x02));
    EXPECT_EQ(Link.Run(0x02, {}), 7);
    Link.SetHost("255.255.255.255");
    Peer.SendRaw(Ack(0x02));
    EXPECT_EQ(Link.Run(0x02, {}), 7);
    EXPECT_EQ(Peer.Requests().size(), 1u);
}

TEST_F(UdpLink, ACountOfZeroSendsOneEmptyDatagram) {
    Link.DirectSend(Hex("01").data(), 0);
    ASSERT_TRUE(Peer.WaitForRequests(1));
    EXPECT_TRUE(Peer.Requests()[0].Data.empty());
}

TEST_F(UdpLink, HostNamesAndFailedLookUps) {
    Link.SetHost("LocalHost");
    Peer.Script(Ack(0x02));
    EXPECT_EQ(Link.Run(0x02, {}), 7);

    // A name that cannot be resolved drops the send; the read finds nothing.
    // Its label is longer than 63 characters, so the resolver refuses it
    // before any query: the test sends nothing beyond loopback.
    Link.SetHost(std::string(70, 'x') + ".invalid");
    Link.SetReadTimeOut(100);
    EXPECT_EQ(Link.Run(0x02, {}), 0);
    EXPECT_EQ(Peer.Requests().size(), 1u);
}

TEST_F(UdpLink, AReadBeforeAnySendReturnsAtOnce) {
    Link.SetReadTimeOut(-2);  // would otherwise wait without end
    uint8_t Buf[255];
    auto Start = Clock::now();
    EXPECT_EQ(Link.DirectReceive(Buf), 0);
    EXPECT_LT(MsSince(Start), 1000);
}

TEST(DottedQuad, StrictFormOnly) {
    struct Case {
        const char *Text;
        bool Ok;
        uint32_t Address;
    };
    const Case Cases[] = {
        {"127.0.0.1", true, 0x7F000001u},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFFu},
        {"192.168.1.300", false, 0},
        {"10.0.0", false, 0},
        {"1.2.3.4.5", false, 0},
        {"1.2.3.", false, 0},
        {" 1.2.3.4", false, 0},
        {"1.2.3.4 ", false, 0},
        {"1..3.4", false, 0},
        {"0001.2.3.4", false, 0},
        {"a.b.c.d", false, 0},
        {"", false, 0},
    };
    for (const Case &C : Cases) {
        uint32_t A = 0xDEADBEEF;
        EXPECT_EQ(platform::ParseDottedQuad(C.Text, A), C.Ok) << C.Text;
        if (C.Ok) {
            EXPECT_EQ(A, C.Address) << C.Text;
        }
    }
    EXPECT_EQ(platform::ResolveHost("LOCALHOST"), 0x7F000001u);
    EXPECT_EQ(platform::ResolveHost("10.1.2.3"), 0x0A010203u);
}

}  // namespace
}  // namespace virede::test
