// The transaction log over the UDP link against a scripted controller.
#include <cstring>

#include "CommandLink.h"

namespace virede::test::commands {
namespace {

using Transactions = CommandLink;

// A 20-byte record reply: record bytes 0..9 and 11 distinct, AckFlag and
// AckTag as given.
Bytes RecordReply(uint8_t AckFlag, uint8_t Tag1, uint8_t Tag2) {
    return Frame(1, 0x22,
                 {0x22, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, AckFlag, 0xFB,
                  Tag1, Tag2});
}

TEST_F(Transactions, RecordThatAsksForAnAcknowledgement) {
    const Bytes Reply = RecordReply(0x01, 0x00, 0x07);
    ASSERT_EQ(Reply.size(), 20u);
    Peer.Script(Reply);
    Peer.Script(TReply::None());  // the acknowledgement is not answered
    uint8_t Buffer[14] = {};
    EXPECT_EQ(Link.ReadTransaction(Buffer), 1);

    auto All = Sent(2);
    ASSERT_EQ(All.size(), 2u);
    EXPECT_EQ(ToHex(All[0]), "33 01 22 00 56");
    EXPECT_EQ(ToHex(All[1]), "33 01 FF 03 22 00 07 5F");
    EXPECT_EQ(Services.Pauses, std::vector<int32_t>{50});
    EXPECT_EQ(Bytes(Buffer, Buffer + 14), Bytes(Reply.begin() + 5, Reply.begin() + 19));
}

TEST_F(Transactions, AcknowledgementEchoesTheTagInTheOrderReceived) {
    Link.SetControllerID(9);
    Bytes Reply = RecordReply(0xFF, 0xBE, 0xEF);
    Reply[1] = 9;  // from controller 9
    Reply[19] = TBasicCom::Checksum(Reply.data(), 19);
    Peer.Script(Reply);
    Peer.Script(TReply::None());
    uint8_t Buffer[14];
    EXPECT_EQ(Link.ReadTransaction(Buffer), 1);
    auto All = Sent(2);
    ASSERT_EQ(All.size(), 2u);
    EXPECT_EQ(All[0], Frame(9, 0x22, {}));
    EXPECT_EQ(All[1], Frame(9, 0xFF, {0x22, 0xBE, 0xEF}));
}

TEST_F(Transactions, RecordWithoutAckFlagIsCopiedWithoutAcknowledgementOrPause) {
    const Bytes Reply = RecordReply(0x00, 0x12, 0x34);
    Peer.Script(Reply);
    uint8_t Buffer[14] = {};
    EXPECT_EQ(Link.ReadTransaction(Buffer), 1);
    EXPECT_EQ(Bytes(Buffer, Buffer + 14), Bytes(Reply.begin() + 5, Reply.begin() + 19));
    EXPECT_TRUE(Services.Pauses.empty());
    EXPECT_FALSE(Peer.WaitForRequests(2, 100));
    EXPECT_EQ(Sent().size(), 1u);
}

// A 20-byte reply is a record only when it answers the transaction
// request: a late reply of another command (the information block) or of
// another controller is neither taken nor acknowledged.  The frame header
// byte and the first payload byte are not looked at.
TEST_F(Transactions, ARecordMustComeFromTheAddressAskedWithTheTransactionCode) {
    struct TCase {
        const char *Name;
        uint8_t RequestTo;  // the link's controller address
        int Offset;         // the reply byte changed
        uint8_t Value;
        bool Taken;
    };
    const TCase Cases[] = {
        {"as asked", 1, 1, 0x01, true},
        {"information block code", 1, 2, 0x42, false},
        {"another code", 1, 2, 0x99, false},
        {"another controller", 1, 1, 0x02, false},
        {"address 0 in the reply", 1, 1, 0x00, false},
        {"request to address 0, reply from 5", 0, 1, 0x05, true},
        {"first payload byte not the code", 1, 4, 0x42, true},
        {"frame header not 33", 1, 0, 0x44, true},
    };
    for (const TCase &C : Cases) {
        SCOPED_TRACE(C.Name);
        Reset();
        Link.SetControllerID(C.RequestTo);
        Bytes Reply = RecordReply(0x01, 0x12, 0x34);
        Reply[C.Offset] = C.Value;
        Reply[19] = TBasicCom::Checksum(Reply.data(), 19);
        Peer.Script(Reply);
        uint8_t Buffer[14];
        std::memset(Buffer, 0x5A, sizeof Buffer);
        EXPECT_EQ(Link.ReadTransaction(Buffer), C.Taken ? 1 : -1);
        EXPECT_EQ(Buffer[0], C.Taken ? 0xA0 : 0x5A);
        if (C.Taken) {
            ASSERT_TRUE(Peer.WaitForRequests(2));
            EXPECT_EQ(Peer.Requests()[1].Data, Frame(C.RequestTo, 0xFF, {0x22, 0x12, 0x34}));
        } else {
            EXPECT_TRUE(Services.Pauses.empty());
            EXPECT_FALSE(Peer.WaitForRequests(2, 60)) << "acknowledgement sent";
        }
    }
}

// Acknowledging a record damaged on the way would make the controller
// forget the intact one: a record with a wrong checksum is neither taken
// nor acknowledged, and its next delivery is.
TEST_F(Transactions, ADamagedRecordIsNotAcknowledgedSoItComesAgain) {
    const Bytes Intact = RecordReply(0x01, 0x00, 0x07);
    Bytes Damaged = Intact;
    Damaged[8] ^= 0x10;  // a flipped bit in the record, the checksum as sent
    Peer.Script(Damaged);
    uint8_t Buffer[14];
    std::memset(Buffer, 0x5A, sizeof Buffer);
    EXPECT_EQ(Link.ReadTransaction(Buffer), -1);
    EXPECT_EQ(Buffer[3], 0x5A);
    EXPECT_TRUE(Services.Pauses.empty());
    EXPECT_FALSE(Peer.WaitForRequests(2, 100));

    Peer.Script(Intact);
    Peer.Script(TReply::None());
    EXPECT_EQ(Link.ReadTransaction(Buffer), 1);
    EXPECT_EQ(Bytes(Buffer, Buffer + 14), Bytes(Intact.begin() + 5, Intact.begin() + 19));
    ASSERT_TRUE(Peer.WaitForRequests(3));
    EXPECT_EQ(ToHex(Sent()[2]), "33 01 FF 03 22 00 07 5F");
}

TEST_F(Transactions, AnyOtherReplyGivesMinusOneAndLeavesTheBufferAlone) {
    const TReply Replies[] = {
        TReply::None(), TReply::Whole(Ack(0x22)),
        TReply::Whole(Frame(1, 0x22, Bytes(14, 0x01))),  // 19 bytes, AckFlag would be set
        TReply::Whole(Frame(1, 0x22, Bytes(16, 0x01))),  // 21 bytes
    };
    for (const TReply &R : Replies) {
        Reset();
        Peer.Script(R);
        uint8_t Buffer[14];
        std::memset(Buffer, 0xAA, sizeof Buffer);
        EXPECT_EQ(Link.ReadTransaction(Buffer), -1);
        EXPECT_EQ(Bytes(Buffer, Buffer + 14), Bytes(14, 0xAA));
        EXPECT_TRUE(Services.Pauses.empty());
        EXPECT_FALSE(Peer.WaitForRequests(2, 60)) << "acknowledgement sent";
    }
}

TEST_F(Transactions, NullBufferGivesMinusOneAndSendsNothing) {
    EXPECT_EQ(Link.ReadTransaction(nullptr), -1);
    EXPECT_TRUE(NothingSent());
}

// Services with a clock that moves only when the test says so.
class TClockedServices : public TRecordingServices {
public:
    int64_t SteadyMilliseconds() override { return Now; }
    int64_t Now = 1000000;
};

class TwoStepTransactions : public CommandLink {
protected:
    void SetUp() override {
        CommandLink::SetUp();
        Link.SetServices(&Clocked);
    }
    TClockedServices Clocked;
};

TEST_F(TwoStepTransactions, PeekGivesTheRecordItsTagAndFlagAndSendsNoAcknowledgement) {
    for (uint8_t Flag : {uint8_t{0x01}, uint8_t{0x00}}) {
        SCOPED_TRACE(int{Flag});
        Peer.ClearRequests();
        const Bytes Reply = RecordReply(Flag, 0xBE, 0xEF);
        Peer.Script(Reply);
        uint8_t Buffer[14] = {};
        uint16_t Tag = 0;
        bool NeedsAck = Flag == 0;
        EXPECT_EQ(Link.PeekTransaction(Buffer, &Tag, &NeedsAck), 1);
        EXPECT_EQ(Bytes(Buffer, Buffer + 14), Bytes(Reply.begin() + 5, Reply.begin() + 19));
        EXPECT_EQ(Tag, 0xBEEF);
        EXPECT_EQ(NeedsAck, Flag != 0);
        EXPECT_TRUE(Clocked.Pauses.empty());
        EXPECT_FALSE(Peer.WaitForRequests(2, 60)) << "acknowledgement sent";
    }
    // Tag and NeedsAck may be left out.
    Peer.Script(RecordReply(0x01, 0, 7));
    uint8_t Buffer[14];
    EXPECT_EQ(Link.PeekTransaction(Buffer, nullptr, nullptr), 1);
}

TEST_F(TwoStepTransactions, PeekRefusesWhatReadRefusesAndWritesNothing) {
    Bytes OtherCommand = RecordReply(0x01, 0, 7);
    OtherCommand[2] = 0x42;
    OtherCommand[19] = TBasicCom::Checksum(OtherCommand.data(), 19);
    Bytes OtherController = RecordReply(0x01, 0, 7);
    OtherController[1] = 2;
    OtherController[19] = TBasicCom::Checksum(OtherController.data(), 19);
    Bytes Damaged = RecordReply(0x01, 0, 7);
    Damaged[8] ^= 0x10;
    for (const Bytes &Reply : {OtherCommand, OtherController, Damaged, Ack(0x22)}) {
        Peer.ClearRequests();
        Peer.Script(Reply);
        uint8_t Buffer[14];
        std::memset(Buffer, 0x5A, sizeof Buffer);
        uint16_t Tag = 0x1111;
        bool NeedsAck = false;
        EXPECT_EQ(Link.PeekTransaction(Buffer, &Tag, &NeedsAck), -1);
        EXPECT_EQ(Bytes(Buffer, Buffer + 14), Bytes(14, 0x5A));
        EXPECT_EQ(Tag, 0x1111);
        EXPECT_FALSE(NeedsAck);
        EXPECT_FALSE(Peer.WaitForRequests(2, 60)) << "acknowledgement sent";
    }
    Peer.ClearRequests();
    EXPECT_EQ(Link.PeekTransaction(nullptr, nullptr, nullptr), -1);
    EXPECT_TRUE(NothingSent());
}

// The acknowledgement goes out 50 ms after the record was read at the
// earliest; the time the host spent keeping the record counts towards it.
TEST_F(TwoStepTransactions, AcknowledgePausesOnlyTheRestOfFiftyMilliseconds) {
    struct TCase {
        int64_t HostTookMs;
        std::vector<int32_t> Pauses;
    };
    const TCase Cases[] = {{0, {50}}, {20, {30}}, {49, {1}}, {50, {}}, {5000, {}}};
    for (const TCase &C : Cases) {
        SCOPED_TRACE(C.HostTookMs);
        Peer.ClearRequests();
        Clocked.Pauses.clear();
        Peer.Script(RecordReply(0x01, 0x01, 0x02));
        uint8_t Buffer[14];
        uint16_t Tag = 0;
        ASSERT_EQ(Link.PeekTransaction(Buffer, &Tag, nullptr), 1);
        Clocked.Now += C.HostTookMs;
        Link.AcknowledgeTransaction(Tag);
        EXPECT_EQ(Clocked.Pauses, C.Pauses);
        auto All = Sent(2);
        ASSERT_EQ(All.size(), 2u);
        EXPECT_EQ(All[1], Frame(1, 0xFF, {0x22, 0x01, 0x02}));
    }
}

TEST_F(TwoStepTransactions, AcknowledgeSendsAnyTagMostSignificantByteFirst) {
    Link.SetControllerID(7);
    Link.AcknowledgeTransaction(0xA55A);
    auto All = Sent(1);
    ASSERT_EQ(All.size(), 1u);
    EXPECT_EQ(All[0], Frame(7, 0xFF, {0x22, 0xA5, 0x5A}));
    EXPECT_TRUE(Clocked.Pauses.empty());  // no record read: nothing to wait for
}

}  // namespace
}  // namespace virede::test::commands

namespace virede::test::commands {
namespace {

using SerialTransactions = SerialCommandLink;

TEST_F(SerialTransactions, RecordAndAcknowledgementOverTheSerialLine) {
    const Bytes Reply = RecordReply(0x01, 0x00, 0x07);
    Peer.Script(Reply);
    Peer.Script(TReply::None());
    uint8_t Buffer[14] = {};
    EXPECT_EQ(Link.ReadTransaction(Buffer), 1);
    auto All = Sent(2);
    ASSERT_EQ(All.size(), 2u);
    EXPECT_EQ(ToHex(All[0]), "33 01 22 00 56");
    EXPECT_EQ(ToHex(All[1]), "33 01 FF 03 22 00 07 5F");
    EXPECT_EQ(PausesOf(50), 1u);
    EXPECT_EQ(Bytes(Buffer, Buffer + 14), Bytes(Reply.begin() + 5, Reply.begin() + 19));
}

}  // namespace
}  // namespace virede::test::commands
