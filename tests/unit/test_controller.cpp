// The controller component: where each setting lives, the link switch,
// About and the published defaults.
#include <gtest/gtest.h>

#include "Controller.h"
#include "RecordingServices.h"
#include "ScriptedPeer.h"

namespace virede::test {
namespace {

TEST(Controller, DefaultsAfterCreation) {
    TController C;
    EXPECT_EQ(C.COM(), "COM1");
    EXPECT_EQ(C.ConnectMethod(), cmSerial);
    // Link() gives the common base class, so the serial link is converted to that base before the
    // addresses are compared.
    EXPECT_EQ(&C.Link(), static_cast<TBasicCom *>(&C.SerialLink()));
    EXPECT_EQ(C.ControllerID(), 1);
    EXPECT_EQ(C.Host(), "127.0.0.1");
    EXPECT_EQ(C.HostPort(), 1001);
    EXPECT_EQ(C.ReadTimeOut(), -2);
    EXPECT_EQ(C.RetrySleep(), 100);
    EXPECT_EQ(C.RetryTime(), 5);
    EXPECT_EQ(C.Version(), "1.0");
    EXPECT_EQ(C.Width(), 28);
    EXPECT_EQ(C.Height(), 28);
    // Creating the component opens neither link.
    EXPECT_FALSE(C.SerialLink().Connected());
    EXPECT_FALSE(C.NetLink().Connected());
}

// These three settings are stored in the link that is active when the setter runs. After the
// switch the getters show the other link's values, here still the defaults, and switching back
// brings 9, 7 and 3 up again.
TEST(Controller, EachLinkKeepsItsOwnAddressAndReadSettings) {
    TController C;
    C.SetControllerID(9);
    C.SetRetrySleep(7);
    C.SetRetryTime(3);
    C.SetConnectMethod(cmTCPIP);
    EXPECT_EQ(C.ControllerID(), 1);
    EXPECT_EQ(C.RetrySleep(), 100);
    EXPECT_EQ(C.RetryTime(), 5);
    C.SetControllerID(4);
    C.SetConnectMethod(cmSerial);
    EXPECT_EQ(C.ControllerID(), 9);
    EXPECT_EQ(C.RetrySleep(), 7);
    EXPECT_EQ(C.RetryTime(), 3);
    C.SetConnectMethod(cmTCPIP);
    EXPECT_EQ(C.ControllerID(), 4);
}

// These settings do not follow the switch. The port always goes to the serial link, and host, host
// port and read time-out to the UDP link, so each is set here while the other link is active.
TEST(Controller, PortAndDestinationBelongToTheirLinkWhicheverIsActive) {
    TController C;
    C.SetConnectMethod(cmTCPIP);
    C.SetCOM("COM7");
    EXPECT_EQ(C.SerialLink().Port(), "COM7");
    C.SetConnectMethod(cmSerial);
    C.SetHost("10.0.0.5");
    C.SetHostPort(4000);
    C.SetReadTimeOut(250);
    EXPECT_EQ(C.NetLink().Host(), "10.0.0.5");
    EXPECT_EQ(C.NetLink().HostPort(), 4000);
    EXPECT_EQ(C.NetLink().ReadTimeOut(), 250);
    C.SetConnectMethod(cmTCPIP);
    EXPECT_EQ(C.COM(), "COM7");
    EXPECT_EQ(C.Host(), "10.0.0.5");
}

TEST(Controller, SwitchingClosesTheActiveLinkAndOpensNothing) {
    TController C;
    C.SetConnectMethod(cmTCPIP);
    // No peer is needed, because opening a UDP socket involves no handshake.
    ASSERT_TRUE(C.Connect());
    // The same value again leaves the open link open.
    C.SetConnectMethod(cmTCPIP);
    EXPECT_TRUE(C.NetLink().Connected());
    C.SetConnectMethod(cmSerial);
    EXPECT_FALSE(C.NetLink().Connected());
    EXPECT_FALSE(C.SerialLink().Connected());
    C.SetConnectMethod(cmTCPIP);
    // Coming back to a link that was open before does not open it again.
    EXPECT_FALSE(C.NetLink().Connected());
}

// Modem has no link of its own. The method is stored and the open link is closed, but Link() goes
// on returning the one used last.
TEST(Controller, ModemAndUnknownMethodsKeepTheClosedLinkActive) {
    TUdpScriptedPeer Peer;
    TController C;
    C.SetConnectMethod(cmTCPIP);
    C.SetHostPort(Peer.Port());
    C.SetReadTimeOut(300);
    ASSERT_TRUE(C.Connect());
    C.SetConnectMethod(cmModem);
    EXPECT_EQ(C.ConnectMethod(), cmModem);
    EXPECT_FALSE(C.NetLink().Connected());
    EXPECT_EQ(&C.Link(), static_cast<TBasicCom *>(&C.NetLink()));
    // Commands still go to the UDP link.
    Peer.Script(Ack(0x02));
    // The switch closed the link and Connect is not called again, so the command has to get
    // through from the closed state.
    EXPECT_EQ(C.ResetController(), 1);
    // 200 is none of the methods used here; like modem, it must leave the active link as it was.
    C.SetConnectMethod(static_cast<TConnectMethod>(200));
    EXPECT_EQ(&C.Link(), static_cast<TBasicCom *>(&C.NetLink()));
    C.SetConnectMethod(cmSerial);
    EXPECT_EQ(&C.Link(), static_cast<TBasicCom *>(&C.SerialLink()));
}

TEST(Controller, AboutShowsTheComponentVersion) {
    // Declared before the controller, so it is destroyed after it and the pointer given to
    // SetServices stays valid for the controller's whole life.
    TRecordingServices Services;
    TController C;
    C.SetServices(&Services);
    C.About();
    ASSERT_EQ(Services.Boxes.size(), 1u);
    EXPECT_EQ(Services.Boxes[0].Text, "WUD Controller Component ver 1.0");
    EXPECT_EQ(Services.Boxes[0].Caption, "ZEQ");
    EXPECT_EQ(Services.Boxes[0].Style, 0x40u);
}

TEST(Controller, TraceSeesFramesBothWays) {
    struct TSeen {
        std::vector<std::pair<int32_t, Bytes>> Items;
    } Seen;
    TUdpScriptedPeer Peer;
    TController C;
    C.SetConnectMethod(cmTCPIP);
    C.SetHostPort(Peer.Port());
    C.SetReadTimeOut(300);
    C.SetTrace(
        [](void *Ctx, int32_t Dir, const uint8_t *B, int32_t N) {
            // The callback captures nothing and reaches the list through Ctx. It copies the bytes,
            // so the items do not depend on the buffer after the call.
            static_cast<TSeen *>(Ctx)->Items.push_back({Dir, Bytes(B, B + N)});
        },
        &Seen);
    Peer.Script(Ack(0x02));
    EXPECT_EQ(C.ResetController(), 1);
    // One command with its answer gives two calls, the request first and then the reply.
    ASSERT_EQ(Seen.Items.size(), 2u);
    EXPECT_EQ(Seen.Items[0].first, trSent);
    EXPECT_EQ(ToHex(Seen.Items[0].second), "33 01 02 00 36");
    EXPECT_EQ(Seen.Items[1].first, trReceived);
    EXPECT_EQ(Seen.Items[1].second, Ack(0x02));
    // A null callback turns tracing off. The next command still runs, and the count below stays at
    // 2.
    C.SetTrace(nullptr, nullptr);
    Peer.Script(Ack(0x02));
    C.ResetController();
    EXPECT_EQ(Seen.Items.size(), 2u);
}

}  // namespace
}  // namespace virede::test
