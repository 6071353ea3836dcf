// Device administration through the controller component: reset, device
// ID, controller address with its identity reply, display text and the
// information block.
#include <gtest/gtest.h>

#include "ControllerFixture.h"

#include <string>
#include <vector>

#include "Controller.h"
#include "RecordingServices.h"
#include "ScriptedPeer.h"

namespace virede::test {
namespace {

// Records, with every pause, how many requests the peer had received.
class TOrderedServices : public TRecordingServices {
public:
    // The fixture passes its peer here because this constructor accepts one. Only a reference is
    // kept, so the peer has to outlive the services; the fixture declares it first.
    explicit TOrderedServices(TUdpScriptedPeer &Peer) : FPeer(Peer) {}
    void Pause(int32_t Milliseconds) override {
        // The peer may not have taken in the frame yet when the pause begins, so counting at once
        // could give too few. Pauses still holds only the earlier pauses, so the first pause waits
        // for one request and the second for two. After the time limit the count is recorded as it
        // stands, and the test's comparison shows the shortfall.
        FPeer.WaitForRequests(Pauses.size() + 1, 500);
        RequestsAtPause.push_back(FPeer.Requests().size());
        TRecordingServices::Pause(Milliseconds);
    }
    std::vector<size_t> RequestsAtPause;

private:
    TUdpScriptedPeer &FPeer;
};

class Administration : public ControllerOnPeer<TOrderedServices> {
protected:
    // The identity reply echoing Id (8 bytes), its checksum right.
    static Bytes Identity(const std::string &Id) {
        // The code is repeated as the first payload byte, so an 8-byte ID makes 9 payload bytes
        // and a frame of 14.
        Bytes Payload{0x29};
        Payload.insert(Payload.end(), Id.begin(), Id.end());
        return Frame(0, 0x29, Payload);
    }
    // Runs SendSetControllerID with no answer to the first frame and Reply
    // to the second.
    int32_t SetControllerID(uint8_t NewID, const std::string &DeviceID, TReply Reply) {
        Peer.ClearRequests();
        // Pauses is cleared together with the peer's requests because its size decides how many
        // requests the next pause waits for.
        Services.Pauses.clear();
        Services.RequestsAtPause.clear();
        // Replies are used up one per request, so the unanswered first frame needs an entry of its
        // own; without it, Reply would answer the wrong frame.
        Peer.Script(TReply::None());
        Peer.Script(std::move(Reply));
        return Controller.SendSetControllerID(NewID, DeviceID);
    }
};

TEST_F(Administration, ResetControllerGivesTheStatusResult) {
    Peer.Script(Ack(0x02));
    EXPECT_EQ(Controller.ResetController(), 1);
    Peer.Script(Ack(0x02, 1));
    EXPECT_EQ(Controller.ResetController(), 0);
    Peer.Script(Frame(1, 0x02, {0x02}));
    EXPECT_EQ(Controller.ResetController(), -1);
    Peer.Script(TReply::None());
    EXPECT_EQ(Controller.ResetController(), -1);
    // The address set here goes into the next frame: 33 FF 02 00 adds up to 0x134, of which the
    // checksum keeps 34.
    Controller.SetControllerID(255);
    Peer.Script(Ack(0x02));
    EXPECT_EQ(Controller.ResetController(), 1);
    std::vector<std::string> Expected(4, "33 01 02 00 36");
    Expected.push_back("33 FF 02 00 34");
    EXPECT_EQ(Sent(), Expected);
    // A reset reads its reply without asking the services for a pause, unlike the device ID
    // commands below.
    EXPECT_TRUE(Services.Pauses.empty());
}

// Begin uses code 37 and End code 36. Each accepts only an acknowledgement with status 0 that
// names its own code, so swapping the two replies makes both fail.
TEST_F(Administration, BeginAndEndSetDeviceIDWantTheirOwnCodeEchoed) {
    Peer.Script(Ack(0x37));
    EXPECT_TRUE(Controller.BeginSetDeviceID());
    Peer.Script(Ack(0x36));
    EXPECT_TRUE(Controller.EndSetDeviceID());
    EXPECT_EQ(Sent(), (std::vector<std::string>{"33 01 37 00 6B", "33 01 36 00 6A"}));

    // Status 0 but another command's code, a refusal, silence: all false.
    Peer.Script(Ack(0x36));
    EXPECT_FALSE(Controller.BeginSetDeviceID());
    Peer.Script(Ack(0x37));
    EXPECT_FALSE(Controller.EndSetDeviceID());
    Peer.Script(Ack(0x37, 1));
    EXPECT_FALSE(Controller.BeginSetDeviceID());
    Peer.Script(TReply::None());
    EXPECT_FALSE(Controller.EndSetDeviceID());
}

TEST_F(Administration, SetDeviceIDSendsValueBFirstAndReadsAfterTwoSeconds) {
    Peer.Script(Ack(0x26));
    EXPECT_EQ(Controller.SendSetDeviceID(1, 2, "ABCDEFGH"), 1);
    EXPECT_EQ(
        Sent(),
        (std::vector<std::string>{ToHex(Frame(1, 0x26, Hex("02 01 41 42 43 44 45 46 47 48")))}));
    EXPECT_EQ(Services.Pauses, (std::vector<int32_t>{2000}));
    EXPECT_EQ(Services.RequestsAtPause, (std::vector<size_t>{1}));

    Peer.Script(Ack(0x26, 1));
    EXPECT_EQ(Controller.SendSetDeviceID(1, 2, "ABCDEFGH"), 0);
    Peer.Script(TReply::None());
    EXPECT_EQ(Controller.SendSetDeviceID(1, 2, "ABCDEFGH"), -1);
}

TEST_F(Administration, TextsAreCutOrFilledWithBlanks) {
    const struct {
        std::string DeviceID, Field;
    } IDs[] = {{"ABCDEFGHIJ", "41 42 43 44 45 46 47 48"},
               {"AB", "41 42 20 20 20 20 20 20"},
               {"", "20 20 20 20 20 20 20 20"},
               {std::string("A\xE9z", 3), "41 E9 7A 20 20 20 20 20"}};
    for (const auto &C : IDs) {
        Peer.ClearRequests();
        Peer.Script(Ack(0x26));
        Controller.SendSetDeviceID(7, 9, C.DeviceID);
        EXPECT_EQ(Sent(),
                  (std::vector<std::string>{ToHex(Frame(1, 0x26, Hex("09 07 " + C.Field)))}))
            << C.DeviceID;
    }

    Peer.ClearRequests();
    Peer.Script(Ack(0x38));
    EXPECT_EQ(Controller.SendSetLCDText("0123456789ABCDEFGHIJ"), 1);
    Peer.Script(Ack(0x38));
    EXPECT_EQ(Controller.SendSetLCDText("Hi"), 1);
    const auto Frames = Sent();
    ASSERT_EQ(Frames.size(), 2u);
    EXPECT_EQ(Frames[0],
              ToHex(Frame(1, 0x38, Hex("00 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46"))));
    EXPECT_EQ(Frames[0].size(), 22u * 3 - 1);
    EXPECT_EQ(Frames[1],
              ToHex(Frame(1, 0x38, Hex("00 48 69 20 20 20 20 20 20 20 20 20 20 20 20 20 20"))));
}

// A 7-byte reply that echoes another code counts as a refusal, 0, even with status 0. A reply of
// six bytes or none at all gives -1.
TEST_F(Administration, LCDTextGivesTheEchoedStatusResult) {
    const struct {
        const char *Name;
        TReply Reply;
        int32_t Result;
    } Cases[] = {
        {"accepted", TReply::Whole(Ack(0x38)), 1},
        {"another code echoed", TReply::Whole(Ack(0x37)), 0},
        {"refused", TReply::Whole(Ack(0x38, 1)), 0},
        {"six bytes", TReply::Whole(Frame(1, 0x38, {0x38})), -1},
        {"none", TReply::None(), -1},
    };
    for (const auto &C : Cases) {
        Peer.Script(C.Reply);
        EXPECT_EQ(Controller.SendSetLCDText("Door 1"), C.Result) << C.Name;
    }
}

TEST_F(Administration, SetControllerIDSendsTwoFramesToAddressZeroWithPauses) {
    // The result is 1 although the first frame got no answer: it rests on the reply to the second
    // frame alone.
    EXPECT_EQ(SetControllerID(5, "ABCDEFGH", TReply::Whole(Identity("ABCDEFGH"))), 1);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"33 00 03 09 05 41 42 43 44 45 46 47 48 68",
                                                "33 00 29 08 41 42 43 44 45 46 47 48 88"}));
    // A pause after each frame, the second before the reply is read.
    EXPECT_EQ(Services.Pauses, (std::vector<int32_t>{1000, 1000}));
    EXPECT_EQ(Services.RequestsAtPause, (std::vector<size_t>{1, 2}));
    // The library still talks to the old address.
    EXPECT_EQ(Controller.ControllerID(), 1);
    Peer.ClearRequests();
    Peer.Script(Ack(0x02));
    Controller.ResetController();
    EXPECT_EQ(Sent(), (std::vector<std::string>{"33 01 02 00 36"}));
}

TEST_F(Administration, SetControllerIDChecksTheIdentityReply) {
    Bytes BadChecksum = Identity("ABCDEFGH");
    BadChecksum[13] ^= 0x01;
    Bytes OtherID = Identity("ABCDEFGX");
    const struct {
        const char *Name;
        std::string DeviceID;
        TReply Reply;
        int32_t Result;
    } Cases[] = {
        {"right echo", "ABCDEFGH", TReply::Whole(Identity("ABCDEFGH")), 1},
        {"another device ID", "ABCDEFGH", TReply::Whole(OtherID), 0},
        {"wrong checksum", "ABCDEFGH", TReply::Whole(BadChecksum), 0},
        {"silence", "ABCDEFGH", TReply::None(), -1},
        {"an acknowledgement instead", "ABCDEFGH", TReply::Whole(Ack(0x29, 1, 0)), 1},
        {"a reply of another length", "ABCDEFGH", TReply::Whole(Frame(0, 0x29, {1, 2, 3})), 1},
        // A short device ID is compared with the field as sent, blanks included.
        {"short ID, blanks echoed", "AB", TReply::Whole(Identity("AB      ")), 1},
        {"short ID, zeros echoed", "AB", TReply::Whole(Identity(std::string("AB\0\0\0\0\0\0", 8))),
         0},
    };
    for (const auto &C : Cases) {
        EXPECT_EQ(SetControllerID(9, C.DeviceID, C.Reply), C.Result) << C.Name;
        EXPECT_EQ(Peer.Requests().size(), 2u) << C.Name;
    }
}

TEST_F(Administration, ControllerInfoCrossesItsFirstTwoValues) {
    Peer.Script(Frame(1, 0x42, Hex("42 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E")));
    TControllerInfo Info{};
    EXPECT_TRUE(Controller.GetControllerInfo(Info));
    // Each value is two bytes, high byte first, after the echoed 42. The pair 01 02 lands in
    // Values[1] and 03 04 in Values[0]; the other five keep their order.
    const uint16_t Expected[7] = {0x0304, 0x0102, 0x0506, 0x0708, 0x090A, 0x0B0C, 0x0D0E};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(Info.Values[i], Expected[i]) << i;
    EXPECT_EQ(Sent(), (std::vector<std::string>{"33 01 42 00 76"}));

    // Any reply but one of exactly 20 bytes leaves the record as it was.
    const TControllerInfo Before = Info;
    // The lengths tried are 7, none and 21 (16 payload bytes and 5 around them). The EE filling
    // would show up in Values if a reply one byte too long were copied.
    for (TReply Reply : {TReply::Whole(Ack(0x42)), TReply::None(),
                         TReply::Whole(Frame(1, 0x42, Bytes(16, 0xEE)))}) {
        Peer.Script(Reply);
        EXPECT_FALSE(Controller.GetControllerInfo(Info));
        for (int i = 0; i < 7; ++i) EXPECT_EQ(Info.Values[i], Before.Values[i]);
    }
}

}  // namespace
}  // namespace virede::test
