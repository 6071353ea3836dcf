// Card registration over the UDP link against a scripted controller.
#include <cstring>
#include <string>

#include "CommandLink.h"
#include "Errors.h"

namespace virede::test::commands {
namespace {

using Cards = CommandLink;

// The frames below carry these bytes last to first, as 04 03 02 01, so the order of the array
// shows in each expected text.
const uint8_t Value32[4] = {0x01, 0x02, 0x03, 0x04};

// A record whose bytes 4..19 are 0x40 + index and whose bytes 0..3 hold Junk.
struct TRecord {
    // After construction bytes 4 to 19 hold 0x44 to 0x53, the values RecordReversed lists from the
    // last to the first.
    uint8_t Bytes[20];
    explicit TRecord(uint8_t Junk) {
        for (int I = 0; I < 20; ++I) Bytes[I] = static_cast<uint8_t>(0x40 + I);
        // This has to follow the loop, which fills all 20 bytes. It overwrites the first four, so
        // a frame that took bytes from the wrong end of the record would show Junk.
        std::memset(Bytes, Junk, 4);
    }
};
const char *RecordReversed = "53 52 51 50 4F 4E 4D 4C 4B 4A 49 48 47 46 45 44";

TEST_F(Cards, UnsortedAWorkedFrame) {
    Peer.Script(Ack(0x25));
    // 305419896 is 0x12345678 and goes high byte first after a zero byte; 258 goes as 01 02. The
    // last byte is the low byte of the sum of all bytes before it: the sum here is 0x1F7, so F7 is
    // sent.
    EXPECT_EQ(Link.AddUnSortedCardA(305419896, Value32, false, 258, "", ""), 1);
    EXPECT_EQ(Only(), "33 01 25 11 00 12 34 56 78 04 03 02 01 01 02 00 01 01 3F 0C 1F F7");
}

TEST_F(Cards, SortedAWorkedFrame) {
    Peer.Script(Ack(0x24));
    // The sorted form puts the index in front as two bytes, 00 05, which makes the payload 19
    // bytes (0x13) instead of 17. The value 300 goes as 01 2C, and the two dates follow as three
    // bytes each.
    EXPECT_EQ(Link.AddSortedCardA(5, 0x12345678, Value32, true, 300, "240315", "251231", false), 1);
    EXPECT_EQ(Only(), "33 01 24 13 00 05 00 12 34 56 78 04 03 02 01 01 2C 18 03 0F 19 0C 1F 29");
}

TEST_F(Cards, SortedAAltCodeChangesOnlyTheCommandCode) {
    Peer.Script(Ack(0x34));
    EXPECT_EQ(Link.AddSortedCardA(0x1234, 0xCAFEBABE, Value32, true, 300, "240315", "251231", true),
              1);
    EXPECT_EQ(Sent().at(0), Frame(1, 0x34,
                                  {0x12, 0x34, 0x00, 0xCA, 0xFE, 0xBA, 0xBE, 0x04, 0x03, 0x02, 0x01,
                                   0x01, 0x2C, 0x18, 0x03, 0x0F, 0x19, 0x0C, 0x1F}));
}

TEST_F(Cards, DefaultPeriodIgnoresTheCallersDates) {
    // With UseDates clear the texts are not looked at, however malformed.
    Peer.Script(Ack(0x25));
    EXPECT_EQ(Link.AddUnSortedCardA(1, Value32, false, 0, "xx", "2403"), 1);
    Peer.Script(Ack(0x24));
    EXPECT_EQ(Link.AddSortedCardA(1, 1, Value32, false, 0, "garbage!", "", false), 1);
    auto All = Sent(2);
    ASSERT_EQ(All.size(), 2u);
    // The dates start at offset 15: 4 header bytes, a zero byte, 4 card bytes, 4 value bytes and
    // the 2 bytes of the 16-bit value. The fixed period runs from 00 01 01 to 3F 0C 1F, which is
    // year 63, month 12, day 31.
    EXPECT_EQ(ToHex(Bytes(All[0].begin() + 15, All[0].begin() + 21)), "00 01 01 3F 0C 1F");
    // The two index bytes of the sorted form move the dates from offset 15 to 17.
    EXPECT_EQ(ToHex(Bytes(All[1].begin() + 17, All[1].begin() + 23)), "00 01 01 3F 0C 1F");
}

TEST_F(Cards, DateTextsGoAsThePlainNumbersOfTheirPairs) {
    const struct {
        const char *Text, *Bytes;
    } Cases[] = {
        {"240315", "18 03 0F"},
        {"2403151234", "18 03 0F"},  // after the sixth character nothing counts
        {"991399", "63 0D 63"},      // no range check
        {"000000", "00 00 00"},
        {" 1 2 3", "01 02 03"},  // each pair by the integer conversion
        {"$F$A-1", "0F 0A FF"},
    };
    for (const auto &C : Cases) {
        Reset();
        Peer.Script(Ack(0x25));
        EXPECT_EQ(Link.AddUnSortedCardA(1, Value32, true, 0, C.Text, "251231"), 1) << C.Text;
        const Bytes F = Sent().at(0);
        EXPECT_EQ(ToHex(Bytes(F.begin() + 15, F.begin() + 21)), std::string(C.Bytes) + " 19 0C 1F")
            << C.Text;
    }
}

// Two kinds of message are told apart. A text of fewer than six characters is quoted whole as no
// date, while in a longer one only the failing pair is quoted. "2 0315" fails on "2 " because a
// blank may lead a number but not follow it.
TEST_F(Cards, BadDateTextRaisesAndSendsNothing) {
    const struct {
        const char *Start, *End, *Message;
    } Cases[] = {
        {"24AB15", "251231", "'AB' is not a valid integer value"},
        {"240315", "2512x1", "'x1' is not a valid integer value"},
        {"24031", "251231", "'24031' is not a valid date"},
        {"240315", "2403", "'2403' is not a valid date"},
        {"", "251231", "'' is not a valid date"},
        {"2 0315", "251231", "'2 ' is not a valid integer value"},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(std::string(C.Start) + " / " + C.End);
        try {
            Link.AddUnSortedCardA(1, Value32, true, 0, C.Start, C.End);
            ADD_FAILURE() << "unsorted: no error";
        } catch (const EConvertError &E) {
            EXPECT_STREQ(E.what(), C.Message);
        }
        try {
            Link.AddSortedCardA(1, 1, Value32, true, 0, C.Start, C.End, false);
            ADD_FAILURE() << "sorted: no error";
        } catch (const EConvertError &E) {
            EXPECT_STREQ(E.what(), C.Message);
        }
    }
    // One check after the loop covers both calls of every case: the texts are converted before
    // anything goes out.
    EXPECT_TRUE(NothingSent());
}

TEST_F(Cards, Value16TravelsAsTwoBytesWithTruncatingDivision) {
    const struct {
        int32_t Value;
        const char *Bytes;
    } Cases[] = {
        {300, "01 2C"},   {258, "01 02"},  {-1, "00 FF"},   {65535, "FF FF"},
        {65536, "00 00"}, {-256, "FF 00"}, {-257, "FF FF"}, {0x12345, "23 45"},
    };
    for (const auto &C : Cases) {
        Reset();
        Peer.Script(Ack(0x25));
        EXPECT_EQ(Link.AddUnSortedCardA(1, Value32, false, C.Value, "", ""), 1);
        const Bytes F = Sent().at(0);
        EXPECT_EQ(ToHex(Bytes(F.begin() + 13, F.begin() + 15)), C.Bytes) << C.Value;
    }
}

TEST_F(Cards, SortedBWorkedFrameLeavesRecordBytes0To3Out) {
    // Both fillings must lead to the same frame, which proves that the first four record bytes
    // have no influence.
    for (uint8_t Junk : {0x00, 0xEE}) {
        Reset();
        TRecord R(Junk);
        Peer.Script(Ack(0x31));
        EXPECT_EQ(Link.AddSortedCardB(0x0102, R.Bytes), 1);
        const Bytes Expected = Frame(1, 0x31, Hex(std::string("01 02 ") + RecordReversed));
        EXPECT_EQ(Only(), ToHex(Expected));
        // 2 index bytes and 16 record bytes, plus 4 header bytes and the checksum.
        EXPECT_EQ(Expected.size(), 23u);
    }
}

TEST_F(Cards, UnsortedBWorkedFrame) {
    TRecord R(0xEE);
    Peer.Script(Ack(0x32));
    EXPECT_EQ(Link.AddUnSortedCardB(0x12345678, R.Bytes), 1);
    const Bytes Expected = Frame(1, 0x32, Hex(std::string("00 12 34 56 78 ") + RecordReversed));
    EXPECT_EQ(Only(), ToHex(Expected));
    // A zero byte, 4 card bytes and 16 record bytes make a payload of 21, and the framing adds 5.
    EXPECT_EQ(Expected.size(), 26u);
}

// The length result looks at the size of the reply, not at its verdict, so a refusal still gives
// 1. A reply of the wrong size gives 0 and silence gives -1.
TEST_F(Cards, AllFourGiveTheLengthResult) {
    const int32_t Expected[] = {1, 1, 0, 0, -1};  // accepted refused short long missing
    TRecord R(0);
    for (TReplyKind Kind : AllKinds) {
        SCOPED_TRACE(KindName(Kind));
        Peer.Script(ReplyOf(Kind, 0x24));
        // The reply kind is used directly as the index, so Expected must keep the order of the
        // enumeration.
        EXPECT_EQ(Link.AddSortedCardA(1, 1, Value32, false, 0, "", "", false), Expected[Kind]);
        Peer.Script(ReplyOf(Kind, 0x31));
        EXPECT_EQ(Link.AddSortedCardB(1, R.Bytes), Expected[Kind]);
        Peer.Script(ReplyOf(Kind, 0x25));
        EXPECT_EQ(Link.AddUnSortedCardA(1, Value32, false, 0, "", ""), Expected[Kind]);
        Peer.Script(ReplyOf(Kind, 0x32));
        EXPECT_EQ(Link.AddUnSortedCardB(1, R.Bytes), Expected[Kind]);
    }
}

// A null pointer gives 0, the same number as a reply of the wrong size, and not the -1 of a
// missing reply. The second call passes valid dates, so the pointer alone decides.
TEST_F(Cards, NullBytesGiveZeroAndSendNothing) {
    EXPECT_EQ(Link.AddSortedCardA(1, 1, nullptr, false, 0, "", "", false), 0);
    EXPECT_EQ(Link.AddUnSortedCardA(1, nullptr, true, 0, "240315", "251231"), 0);
    EXPECT_EQ(Link.AddSortedCardB(1, nullptr), 0);
    EXPECT_EQ(Link.AddUnSortedCardB(1, nullptr), 0);
    EXPECT_TRUE(NothingSent());
}

// The longer frame goes first on purpose. If its length or tail carried over, the second datagram
// would have 26 bytes instead of 22.
TEST_F(Cards, ShorterFrameAfterALongerOneSendsExactlyItsOwnBytes) {
    TRecord R(0);
    Peer.Script(Ack(0x32));
    Link.AddUnSortedCardB(7, R.Bytes);  // 26 bytes
    Peer.Script(Ack(0x25));
    Link.AddUnSortedCardA(7, Value32, false, 0, "", "");  // 22 bytes
    auto All = Sent(2);
    ASSERT_EQ(All.size(), 2u);
    EXPECT_EQ(All[0].size(), 26u);
    EXPECT_EQ(All[1].size(), 22u);
}

}  // namespace
}  // namespace virede::test::commands

namespace virede::test::commands {
namespace {

using SerialCards = SerialCommandLink;

TEST_F(SerialCards, WorkedFrameOverTheSerialLine) {
    Peer.Script(Ack(0x24, 1));  // a refusal is still 1 under the length result
    // The arguments and the expected bytes equal those of the sorted worked frame over UDP, so
    // both links must build the same frame.
    EXPECT_EQ(Link.AddSortedCardA(5, 0x12345678, Value32, true, 300, "240315", "251231", false), 1);
    auto All = Sent();
    ASSERT_EQ(All.size(), 1u);
    EXPECT_EQ(ToHex(All[0]),
              "33 01 24 13 00 05 00 12 34 56 78 04 03 02 01 01 2C 18 03 0F 19 0C 1F 29");
}

}  // namespace
}  // namespace virede::test::commands
