// The transaction log over the UDP link against a scripted controller.
#include <cstring>

#include "CommandLink.h"

namespace virede::test::commands {
namespace {

using Transactions = CommandLink;

// A 20-byte record reply: record bytes 0..9 and 11 distinct, AckFlag and
// AckTag as given.
Bytes RecordReply(uint8_t AckFlag, uint8_t Tag1, uint8_t Tag2) {
    return Frame(1, 0x22, {0x22, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
                           AckFlag, 0xFB, Tag1, Tag2});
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
    Peer.Script(RecordReply(0xFF, 0xBE, 0xEF));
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

TEST_F(Transactions, TheHeaderOfARecordIsNotChecked) {
    Bytes Reply = RecordReply(0x00, 0, 0);
    Reply[0] = 0x44;
    Reply[2] = 0x99;
    Reply[19] = static_cast<uint8_t>(TBasicCom::Checksum(Reply.data(), 19));
    Peer.Script(Reply);
    uint8_t Buffer[14] = {};
    EXPECT_EQ(Link.ReadTransaction(Buffer), 1);
    EXPECT_EQ(Buffer[0], 0xA0);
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
        TReply::None(),
        TReply::Whole(Ack(0x22)),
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
