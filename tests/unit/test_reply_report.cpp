// The reply report: what became of each exchange (accepted, refused with
// its status byte, no reply, damaged), the raw door-state byte and the
// link's running totals, against the scripted peer over UDP and over a
// pseudo-terminal.
#include <gtest/gtest.h>

#include "ControllerFixture.h"
#include "LinkProbe.h"
#include "RecordingServices.h"

namespace virede::test {
namespace {

const char *OutcomeName(TReplyOutcome Outcome) {
    switch (Outcome) {
        case roNone: return "none";
        case roAccepted: return "accepted";
        case roRefused: return "refused";
        case roNoReply: return "no reply";
        case roDamaged: return "damaged";
    }
    return "?";
}

// The acknowledgement of 0x0A with status 2 and its checksum off by one.
Bytes BadChecksum() {
    Bytes B = Ack(0x0A, 2);
    ++B.back();
    return B;
}

struct TReportCase {
    const char *Name;
    TReply Reply;
    TReplyOutcome Outcome;
    uint8_t Status;
    uint32_t Length;
};

// The request is 33 01 0A 01 01: code 0x0A to address 1.
const TReportCase UdpCases[] = {
    {"an acknowledgement with status 0", TReply::Whole(Ack(0x0A, 0)), roAccepted, 0, 7},
    {"an acknowledgement with a status", TReply::Whole(Ack(0x0A, 0x05)), roRefused, 0x05, 7},
    {"a data reply", TReply::Whole(Frame(1, 0x0A, {1, 2, 3})), roAccepted, 0, 8},
    {"nothing", TReply::None(), roNoReply, 0, 0},
    {"a bad checksum", TReply::Whole(BadChecksum()), roDamaged, 2, 7},
    {"the acknowledgement of another code", TReply::Whole(Ack(0x02, 1)), roDamaged, 1, 7},
    {"an acknowledgement from another address", TReply::Whole(Ack(0x0A, 1, 2)), roDamaged, 1, 7},
    {"a length byte that does not fit", TReply::Whole(Hex("33 01 0A 03 0A 00 48")), roDamaged, 0,
     7},
    {"a datagram from another port", TReply{{{Ack(0x0A, 0), 0}}, /*FromOtherPort=*/true}, roDamaged,
     0, 7},
};

TEST(ReplyReport, TellsWhatBecameOfEachExchangeOverUdp) {
    TUdpScriptedPeer Peer;
    TProbeLink Link{Peer.Port(), 150};
    EXPECT_EQ(Link.LastReply().Outcome, roNone);
    for (const TReportCase &Case : UdpCases) {
        Peer.Script(Case.Reply);
        Link.Run(0x0A, {0x01});
        const TReplyReport R = Link.LastReply();
        EXPECT_STREQ(OutcomeName(R.Outcome), OutcomeName(Case.Outcome)) << Case.Name;
        EXPECT_EQ(R.Status, Case.Status) << Case.Name;
        EXPECT_EQ(R.Length, Case.Length) << Case.Name;
    }
}

// A request to address 0 takes a reply from any address.
TEST(ReplyReport, ARequestToAddressZeroTakesAnyAddress) {
    TUdpScriptedPeer Peer;
    TProbeLink Link{Peer.Port(), 150};
    Link.SetControllerID(0);
    Peer.Script(Ack(0x0A, 0, 7));
    Link.Run(0x0A, {0x01});
    EXPECT_EQ(Link.LastReply().Outcome, roAccepted);
}

// The serial link gathers a reply from its pieces: a reply cut short, or
// one with bytes behind it, is damaged, not silence.
TEST(ReplyReport, TellsWhatBecameOfEachExchangeOverTheSerialLine) {
    const Bytes Refusal = Ack(0x04, 3);
    const TReportCase Cases[] = {
        {"an acknowledgement with status 0", TReply::Whole(Ack(0x04, 0)), roAccepted, 0, 7},
        {"in two pieces",
         TReply{{{Bytes(Refusal.begin(), Refusal.begin() + 3), 0},
                 {Bytes(Refusal.begin() + 3, Refusal.end()), 30}}},
         roRefused, 3, 7},
        {"nothing", TReply::None(), roNoReply, 0, 0},
        {"cut short", TReply::Whole(Bytes(Refusal.begin(), Refusal.begin() + 5)), roDamaged, 0, 5},
        {"a bad checksum", TReply::Whole([] {
             Bytes B = Ack(0x04, 0);
             B.back() ^= 0x80;
             return B;
         }()),
         roDamaged, 0, 7},
    };
    TPtyScriptedPeer Peer;
    TRecordingServices Services;
    TController Controller;
    Controller.SetServices(&Services);
    Controller.SetConnectMethod(cmSerial);
    Controller.SetCOM(Peer.SlavePath());
    ASSERT_TRUE(Controller.Connect());
    for (const TReportCase &Case : Cases) {
        Peer.Script(Case.Reply);
        Controller.SetDoorOpenTime(1, 5, 0);
        const TReplyReport R = Controller.LastReply();
        EXPECT_STREQ(OutcomeName(R.Outcome), OutcomeName(Case.Outcome)) << Case.Name;
        EXPECT_EQ(R.Status, Case.Status) << Case.Name;
        EXPECT_EQ(R.Length, Case.Length) << Case.Name;
    }
    Controller.Disconnect();
}

using DoorStateByte = ControllerOnPeer<>;

// The raw byte of the state, before the library maps it, for every
// state the library folds together; kept across other exchanges and
// across a door-state read that failed.
TEST_F(DoorStateByte, IsTheRawByteOfTheLastDoorStateReply) {
    const struct {
        uint8_t Raw;
        uint8_t Mapped;
    } Cases[] = {{0, 0}, {1, 3}, {2, 3}, {3, 2}, {4, 2}, {5, 1}, {0x7F, 2}};
    for (const auto &Case : Cases) {
        Peer.Script(Frame(1, 0x20, {0, 2, Case.Raw}));
        uint8_t Status = 0xFF;
        ASSERT_TRUE(Controller.GetDoorStatus(2, &Status)) << int(Case.Raw);
        EXPECT_EQ(Status, Case.Mapped) << int(Case.Raw);
        EXPECT_EQ(Controller.LastReply().DoorState, Case.Raw);
        EXPECT_EQ(Controller.LastReply().Outcome, roAccepted);
    }
    Peer.Script(Ack(0x01, 0));
    ASSERT_EQ(Controller.SendPCTime(), 1);
    EXPECT_EQ(Controller.LastReply().DoorState, 0x7F);

    // The state of another door is not taken, nor is a refusal.
    Peer.Script(Frame(1, 0x20, {0, 3, 5}));
    uint8_t Status = 0xFF;
    EXPECT_FALSE(Controller.GetDoorStatus(2, &Status));
    Peer.Script(Ack(0x20, 1));
    EXPECT_FALSE(Controller.GetDoorStatus(2, &Status));
    EXPECT_EQ(Controller.LastReply().Outcome, roRefused);
    EXPECT_EQ(Controller.LastReply().Status, 1);
    EXPECT_EQ(Controller.LastReply().DoorState, 0x7F);
    EXPECT_EQ(Status, 0xFF);
}

using ReplyTotals = ControllerOnPeer<>;

// Frames whose reply is not read count as sent and leave the report of
// the last exchange as it was; bytes count as they arrive.
TEST_F(ReplyTotals, CountEveryFrameAndEveryByte) {
    Peer.Script(Frame(1, 0x22, Bytes(15, 0)));
    uint8_t Record[14];
    uint16_t Tag = 0;
    ASSERT_EQ(Controller.PeekTransaction(Record, &Tag, nullptr), 1);
    Controller.AcknowledgeTransaction(Tag);
    TReplyReport R = Controller.LastReply();
    EXPECT_EQ(R.Sent, 2u);
    EXPECT_EQ(R.Received, 20u);
    EXPECT_EQ(R.Outcome, roAccepted);
    EXPECT_EQ(R.Length, 20u);

    // A time zone goes in three frames.
    for (int i = 0; i < 3; ++i) Peer.Script(Ack(0x0E, 0));
    const int32_t Minutes[] = {480, 1020};
    ASSERT_EQ(Controller.SendTimeZoneMinutes(1, 1, Minutes), 1);
    R = Controller.LastReply();
    EXPECT_EQ(R.Sent, 5u);
    EXPECT_EQ(R.Received, 41u);
}

}  // namespace
}  // namespace virede::test
