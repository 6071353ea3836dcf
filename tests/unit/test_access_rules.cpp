// Anti-passback, groups and the allow-any-card switch, through the
// controller component.
#include <gtest/gtest.h>

#include "ControllerFixture.h"

#include <string>
#include <vector>

#include "Controller.h"
#include "RecordingServices.h"
#include "ScriptedPeer.h"

namespace virede::test {
namespace {

// Each test scripts the peer's replies before the call that consumes them, then checks the result,
// the frames sent, or both. A frame reads 33, address, code, payload length, payload, and last the
// low byte of the sum of everything before it.
class AccessRules : public ControllerOnPeer<> {
protected:
    void SetUp() override {
        // The base has to run, since it points the controller at the peer. Table then holds its
        // own indexes, so a byte in a frame tells which entry it came from.
        ControllerOnPeer::SetUp();
        for (int i = 0; i < 16; ++i) Table[i] = static_cast<uint8_t>(i);
    }
    // Waits a little for frames that should not come, then gives all.
    std::vector<std::string> SentAfterQuiet(size_t Expected) {
        // Waiting for one frame more than expected gives a surplus one time to show up. With the
        // right count the wait simply runs out.
        Peer.WaitForRequests(Expected + 1, 60);
        return Sent();
    }

    uint8_t Table[16];
};

// The 11 payload bytes are the half (01 upper, 00 lower), the group number, one byte of the 16-bit
// value and eight table entries. From 0x8001 the upper frame takes 80 and the lower 01.
const std::string GroupUpper = "33 01 0F 0B 01 02 80 08 09 0A 0B 0C 0D 0E 0F 2D";
const std::string GroupLower = "33 01 0F 0B 00 02 01 00 01 02 03 04 05 06 07 6D";

TEST_F(AccessRules, AntiPassBackSendsItsValueHighByteFirst) {
    Peer.Script(Ack(0x30));
    // 258 is 0x0102, hence the bytes 01 02 ahead of 03 and 04.
    EXPECT_EQ(Controller.SendAntiPassBack(258, 3, 4), 1);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"33 01 30 04 01 02 03 04 72"}));
}

TEST_F(AccessRules, AntiPassBackGivesTheStatusResult) {
    Peer.Script(Ack(0x30, 1));
    EXPECT_EQ(Controller.SendAntiPassBack(1, 2, 3), 0);
    // Status 0 does not help a reply of eight bytes: it gives -1 like silence, while a refusal
    // gives 0.
    Peer.Script(Frame(1, 0x30, {0x30, 0, 0}));
    EXPECT_EQ(Controller.SendAntiPassBack(1, 2, 3), -1);
    Peer.Script(TReply::None());
    EXPECT_EQ(Controller.SendAntiPassBack(1, 2, 3), -1);
}

TEST_F(AccessRules, GroupGoesOutUpperHalfFirst) {
    Peer.Script(Ack(0x0F));
    Peer.Script(Ack(0x0F));
    EXPECT_EQ(Controller.SendGroup(2, 0x8001, Table), 1);
    EXPECT_EQ(Sent(), (std::vector<std::string>{GroupUpper, GroupLower}));
}

TEST_F(AccessRules, GroupSendsOnlyTheLowBitsOfItsNumbers) {
    Peer.Script(Ack(0x0F));
    Peer.Script(Ack(0x0F));
    EXPECT_EQ(Controller.SendGroup(0x1FF, 0x12345, Table), 1);
    const auto Frames = Sent();
    ASSERT_EQ(Frames.size(), 2u);
    // Twenty characters cover seven bytes (7 * 3 - 1), up to the value byte. 0x1FF is cut to FF,
    // and 0x12345 to 0x2345, split into 23 and 45.
    EXPECT_EQ(Frames[0].substr(0, 20), "33 01 0F 0B 01 FF 23");
    EXPECT_EQ(Frames[1].substr(0, 20), "33 01 0F 0B 00 FF 45");
}

TEST_F(AccessRules, GroupCountsEachFrameByItsLength) {
    const struct {
        const char *Name;
        std::vector<TReply> Replies;
        int32_t Result;
        size_t Frames;
    } Cases[] = {
        // A refusal is still a 7-byte reply: the second frame follows.
        {"first refused", {TReply::Whole(Ack(0x0F, 1)), TReply::Whole(Ack(0x0F))}, 1, 2},
        {"both refused", {TReply::Whole(Ack(0x0F, 1)), TReply::Whole(Ack(0x0F, 1))}, 1, 2},
        {"first eight bytes", {TReply::Whole(Frame(1, 0x0F, {0x0F, 0, 0}))}, 0, 1},
        {"first missing", {TReply::None()}, -1, 1},
        {"second missing", {TReply::Whole(Ack(0x0F)), TReply::None()}, -1, 2},
        {"second six bytes",
         {TReply::Whole(Ack(0x0F)), TReply::Whole(Frame(1, 0x0F, {0x0F}))},
         0,
         2},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        Peer.ClearRequests();
        for (const auto &R : C.Replies) Peer.Script(R);
        EXPECT_EQ(Controller.SendGroup(2, 0x8001, Table), C.Result);
        const auto Frames = SentAfterQuiet(C.Frames);
        ASSERT_EQ(Frames.size(), C.Frames);
        EXPECT_EQ(Frames[0], GroupUpper);
        if (C.Frames == 2) {
            EXPECT_EQ(Frames[1], GroupLower);
        }
    }
}

TEST_F(AccessRules, GroupWithoutATableSendsNothing) {
    EXPECT_EQ(Controller.SendGroup(2, 0x8001, nullptr), -1);
    EXPECT_FALSE(Peer.WaitForRequests(1, 60));
}

TEST_F(AccessRules, AllowAnyCardFrames) {
    Peer.Script(Ack(0x41));
    EXPECT_TRUE(Controller.SetAllowAnyCard(true));
    Peer.Script(Ack(0x41));
    EXPECT_TRUE(Controller.SetAllowAnyCard(false));
    // Only the last of the five payload bytes carries the switch, so the checksums differ by one.
    EXPECT_EQ(Sent(), (std::vector<std::string>{"33 01 41 05 01 00 00 00 01 7C",
                                                "33 01 41 05 01 00 00 00 00 7B"}));
}

// Refusal, silence and a six-byte reply all come back as false, so a caller cannot tell them
// apart.
TEST_F(AccessRules, AllowAnyCardGivesTheStatusFlag) {
    Peer.Script(Ack(0x41, 1));
    EXPECT_FALSE(Controller.SetAllowAnyCard(true));
    Peer.Script(TReply::None());
    EXPECT_FALSE(Controller.SetAllowAnyCard(true));
    Peer.Script(Frame(1, 0x41, {0x41}));
    EXPECT_FALSE(Controller.SetAllowAnyCard(true));
}

}  // namespace
}  // namespace virede::test
