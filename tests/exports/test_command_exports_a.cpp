// The clock, card, transaction and door exports, called through the shared
// library exactly as a host calls them, against a scripted controller on
// 127.0.0.1.  The pauses here are the library's real ones.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "ExportFixture.h"

namespace virede::test {
namespace {

using std::chrono::milliseconds;

// Whole milliseconds with the fraction dropped, so a lower bound is strict: 49.9 ms counts as 49
// and fails a bound of 50.
int64_t MsBetween(Clock::time_point A, Clock::time_point B) {
    return std::chrono::duration_cast<milliseconds>(B - A).count();
}

// The card frames below carry these bytes in reverse order, 04 03 02 01. Four different values
// make a wrong order show.
const uint8_t Value32[4] = {0x01, 0x02, 0x03, 0x04};
constexpr uint32_t InfoBox = VIREDE_MB_OK | VIREDE_MB_ICONINFORMATION;

using ClockExport = ExportTest;
using CardExports = ExportTest;
using TransactionExport = ExportTest;
using DoorExports = ExportTest;

// --- clock ----------------------------------------------------------------------

TEST_F(ClockExport, SendPCTimeSendsTheClockFrameAndGivesTheStatusResult) {
    // The reply is scripted before the call because the call blocks until it has an answer or
    // gives up. Status 0 becomes 1, status 1 becomes 0 and silence becomes -1.
    Peer.Script(Ack(0x01));
    EXPECT_EQ(SendPCTime(), 1);
    Peer.Script(Ack(0x01, 1));
    EXPECT_EQ(SendPCTime(), 0);
    Peer.Script(TReply::None());
    EXPECT_EQ(SendPCTime(), -1);
    auto All = Sent();
    ASSERT_EQ(All.size(), 3u);
    // The frames hold the time of the call, so no fixed payload can be expected. Rebuilding the
    // frame from its own seven payload bytes still checks header, length and checksum: 4 + 7 + 1 =
    // 12 bytes.
    for (const Bytes &F : All) {
        ASSERT_EQ(F.size(), 12u);
        EXPECT_EQ(ToHex(Bytes(F.begin(), F.begin() + 4)), "33 01 01 07");
        EXPECT_EQ(F, Frame(1, 0x01, Bytes(F.begin() + 4, F.end() - 1)));
        EXPECT_LE(F[5], 12);  // month
        EXPECT_LT(F[10], 7);  // Sunday-based day of week
    }
}

// --- cards ----------------------------------------------------------------------

TEST_F(CardExports, WorkedFrames) {
    // 305419896 is 0x12345678, sent high byte first after a 00. 258 is 0x102 and leaves as its low
    // byte 02. With 0 as the third argument null dates are accepted, and the frame carries 00 01
    // 01 and 3F 0C 1F in their place.
    Peer.Script(Ack(0x25));
    EXPECT_EQ(AddUnSortedCardA("305419896", Value32, 0, 258, nullptr, nullptr), 1);
    // The sorted form puts the index 5 in front as 00 05. 300 is 0x12C and is cut to 2C. The date
    // 240315 becomes the numbers 24, 3 and 15, which are 18 03 0F.
    Peer.Script(Ack(0x24));
    EXPECT_EQ(AddSortedCardA(5, "305419896", Value32, 1, 300, "240315", "251231", 0), 1);
    auto All = Sent();
    ASSERT_EQ(All.size(), 2u);
    EXPECT_EQ(ToHex(All[0]), "33 01 25 11 00 12 34 56 78 04 03 02 01 01 02 00 01 01 3F 0C 1F F7");
    EXPECT_EQ(ToHex(All[1]),
              "33 01 24 13 00 05 00 12 34 56 78 04 03 02 01 01 2C 18 03 0F 19 0C 1F 29");
    EXPECT_TRUE(RecordedBoxes().empty());
}

// Numbers wider than 32 bits are cut, not refused: 0x0102030405 loses its top byte 01. Leading
// blanks, a minus sign and the hexadecimal prefixes $ and 0x are accepted too.
TEST_F(CardExports, CardTextsBecomeTheLow32Bits) {
    const struct {
        const char *Text, *Bytes;
    } Cases[] = {
        {"4294967297", "00 00 00 01"},  // 2^32 + 1
        {"4294967296", "00 00 00 00"}, {"4294967295", "FF FF FF FF"},   {"-1", "FF FF FF FF"},
        {"  $12AB", "00 00 12 AB"},    {"0x0102030405", "02 03 04 05"},
    };
    uint8_t Record[20] = {};
    for (const auto &C : Cases) {
        // Dropping the earlier requests keeps the list at this case's three frames, so the indexes
        // below stay right.
        Peer.ClearRequests();
        Peer.Script(Ack(0x32));
        EXPECT_EQ(AddUnSortedCardB(C.Text, Record), 1) << C.Text;
        Peer.Script(Ack(0x24));
        EXPECT_EQ(AddSortedCardA(0, C.Text, Value32, 0, 0, "", "", 0), 1) << C.Text;
        Peer.Script(Ack(0x25));
        EXPECT_EQ(AddUnSortedCardA(C.Text, Value32, 0, 0, "", ""), 1) << C.Text;
        auto All = Sent();
        ASSERT_EQ(All.size(), 3u);
        // In the unsorted frames the number follows four header bytes and a 00, so it starts at
        // offset 5. The sorted frame has a two-byte index before that, which moves it to 7.
        EXPECT_EQ(ToHex(Bytes(All[0].begin() + 5, All[0].begin() + 9)), C.Bytes) << C.Text;
        EXPECT_EQ(ToHex(Bytes(All[1].begin() + 7, All[1].begin() + 11)), C.Bytes) << C.Text;
        EXPECT_EQ(ToHex(Bytes(All[2].begin() + 5, All[2].begin() + 9)), C.Bytes) << C.Text;
    }
}

// A null text is reported like an empty one. A date of the wrong length is quoted whole, while a
// bad digit pair is quoted alone: 24AB15 gives 'AB'. The twenty nines do not fit in 64 bits, so
// that number is refused instead of cut.
TEST_F(CardExports, BadTextInSortedAShowsOneBoxAndSendsNothing) {
    const struct {
        const char *CardNo, *Start, *End, *Message;
    } Cases[] = {
        {"12AB", "240315", "251231", "'12AB' is not a valid integer value"},
        {"12x", "240315", "251231", "'12x' is not a valid integer value"},
        {"", "240315", "251231", "'' is not a valid integer value"},
        {nullptr, "240315", "251231", "'' is not a valid integer value"},
        {"99999999999999999999", "240315", "251231",
         "'99999999999999999999' is not a valid integer value"},
        {"1", "24AB15", "251231", "'AB' is not a valid integer value"},
        {"1", "240315", "2403", "'2403' is not a valid date"},
        {"1", nullptr, "251231", "'' is not a valid date"},
    };
    for (const auto &C : Cases) {
        // The box list is static and outlives a case, so it is emptied first; otherwise the count
        // of one would fail from the second case on.
        RecordedBoxes().clear();
        EXPECT_EQ(AddSortedCardA(1, C.CardNo, Value32, 1, 0, C.Start, C.End, 0), 0) << C.Message;
        ASSERT_EQ(RecordedBoxes().size(), 1u) << C.Message;
        EXPECT_EQ(RecordedBoxes()[0].Text, C.Message);
        EXPECT_EQ(RecordedBoxes()[0].Caption, "VIREDE Exception");
        EXPECT_EQ(RecordedBoxes()[0].Style, InfoBox);
    }
    // The peer keeps what it receives, so one wait after the loop covers all the cases.
    EXPECT_FALSE(Peer.WaitForRequests(1, 60));
}

TEST_F(CardExports, BadTextInTheOtherCardExportsGivesZeroSilently) {
    uint8_t Record[20] = {};
    EXPECT_EQ(AddUnSortedCardA("12AB", Value32, 0, 0, "", ""), 0);
    EXPECT_EQ(AddUnSortedCardA("12x", Value32, 1, 0, "240315", "251231"), 0);
    // With 1 as the third argument the dates are read, so a valid card number with a short or
    // non-numeric date gives 0 as well.
    EXPECT_EQ(AddUnSortedCardA("1", Value32, 1, 0, "2403", "251231"), 0);
    EXPECT_EQ(AddUnSortedCardA("1", Value32, 1, 0, "240315", "25123x"), 0);
    EXPECT_EQ(AddUnSortedCardA(nullptr, Value32, 0, 0, "", ""), 0);
    EXPECT_EQ(AddUnSortedCardB("12AB", Record), 0);
    EXPECT_EQ(AddUnSortedCardB("", Record), 0);
    EXPECT_EQ(AddUnSortedCardB(nullptr, Record), 0);
    EXPECT_TRUE(RecordedBoxes().empty());
    EXPECT_FALSE(Peer.WaitForRequests(1, 60));
}

// The other arguments would pass, so the null pointer alone causes the 0. Even AddSortedCardA
// shows no box here, unlike for bad text.
TEST_F(CardExports, NullBytesGiveZeroWithoutBoxOrFrame) {
    EXPECT_EQ(AddSortedCardA(1, "1", nullptr, 0, 0, "", "", 0), 0);
    EXPECT_EQ(AddUnSortedCardA("1", nullptr, 0, 0, "", ""), 0);
    EXPECT_EQ(AddSortedCardB(1, nullptr), 0);
    EXPECT_EQ(AddUnSortedCardB("1", nullptr), 0);
    EXPECT_TRUE(RecordedBoxes().empty());
    EXPECT_FALSE(Peer.WaitForRequests(1, 60));
}

TEST_F(CardExports, RecordFormsAndTheLengthResult) {
    uint8_t Record[20];
    // Each byte holds its own index, so the frames show where their bytes came from: 19 down to 4
    // are sent, and the record's first four are left out.
    for (int I = 0; I < 20; ++I) Record[I] = static_cast<uint8_t>(I);
    Peer.Script(Ack(0x31, 1));  // refused still counts
    EXPECT_EQ(AddSortedCardB(0x0203, Record), 1);
    // The length result goes by the size of the answer: the seven-byte refusal above gives 1,
    // these eight bytes give 0, and silence gives -1.
    Peer.Script(Frame(1, 0x32, {0x32, 0, 0}));  // 8 bytes
    EXPECT_EQ(AddUnSortedCardB("258", Record), 0);
    Peer.Script(TReply::None());
    EXPECT_EQ(AddSortedCardB(0x0203, Record), -1);
    auto All = Sent();
    ASSERT_EQ(All.size(), 3u);
    EXPECT_EQ(
        All[0],
        Frame(1, 0x31, {0x02, 0x03, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4}));
    EXPECT_EQ(All[1], Frame(1, 0x32, {0x00, 0x00, 0x00, 0x01, 0x02, 19, 18, 17, 16, 15, 14,
                                      13,   12,   11,   10,   9,    8,  7,  6,  5,  4}));
}

TEST_F(CardExports, AltCodeAndSilence) {
    Peer.Script(Ack(0x34));
    EXPECT_EQ(AddSortedCardA(1, "1", Value32, 0, 0, nullptr, nullptr, 7), 1);
    Peer.Script(TReply::None());
    EXPECT_EQ(AddSortedCardA(1, "1", Value32, 0, 0, nullptr, nullptr, 0), -1);
    Peer.Script(TReply::None());
    EXPECT_EQ(AddUnSortedCardA("1", Value32, 0, 0, nullptr, nullptr), -1);
    auto All = Sent();
    ASSERT_EQ(All.size(), 3u);
    EXPECT_EQ(All[0][2], 0x34);
    EXPECT_EQ(All[1][2], 0x24);
    // The slices leave out the command byte and the checksum, which changes with it. A last
    // argument of 7 selects 0x34 instead of 0x24 and alters nothing else.
    EXPECT_EQ(Bytes(All[0].begin() + 3, All[0].end() - 1),
              Bytes(All[1].begin() + 3, All[1].end() - 1));
    EXPECT_TRUE(RecordedBoxes().empty());
}

// --- transaction log -------------------------------------------------------------

TEST_F(TransactionExport, AcknowledgementFollowsTheRealPause) {
    const Bytes Reply = Frame(1, 0x22, {0x22, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x01, 12, 0x00, 0x07});
    Peer.Script(Reply);
    // The acknowledgement is left unanswered, and ReadTransaction still gives 1.
    Peer.Script(TReply::None());
    uint8_t Buffer[VIREDE_TRANSACTION_SIZE] = {};
    EXPECT_EQ(ReadTransaction(Buffer), 1);
    // The second request may reach the peer after the call has returned, so the test waits for it
    // before reading the list.
    ASSERT_TRUE(Peer.WaitForRequests(2));
    auto Requests = Peer.Requests();
    ASSERT_EQ(Requests.size(), 2u);
    EXPECT_EQ(ToHex(Requests[0].Data), "33 01 22 00 56");
    // The acknowledgement repeats the last two bytes of the record, 00 07.
    EXPECT_EQ(ToHex(Requests[1].Data), "33 01 FF 03 22 00 07 5F");
    EXPECT_GE(MsBetween(Requests[0].Time, Requests[1].Time), 50);
    EXPECT_EQ(Bytes(Buffer, Buffer + 14), Bytes(Reply.begin() + 5, Reply.begin() + 19));
}

TEST_F(TransactionExport, NoRecordAndNullBuffer) {
    uint8_t Buffer[VIREDE_TRANSACTION_SIZE];
    // The pattern makes a stray write visible. The short answer holds no record, so the buffer
    // must keep it and no acknowledgement may follow.
    std::memset(Buffer, 0x5A, sizeof Buffer);
    Peer.Script(Ack(0x22));
    EXPECT_EQ(ReadTransaction(Buffer), -1);
    EXPECT_EQ(Bytes(Buffer, Buffer + 14), Bytes(14, 0x5A));
    EXPECT_EQ(Sent().size(), 1u);
    Peer.ClearRequests();
    EXPECT_EQ(ReadTransaction(nullptr), -1);
    EXPECT_FALSE(Peer.WaitForRequests(1, 60));
}

// --- door control ----------------------------------------------------------------

TEST_F(DoorExports, FramesAndBooleanResults) {
    Peer.Script(Ack(0x0B, 1));
    EXPECT_EQ(ForceCloseDoorNow(1), 1);  // length flag: a refusal still counts
    Peer.Script(Ack(0x0A));
    EXPECT_EQ(ForceOpenDoorNow(1), 1);
    Peer.Script(TReply::None());
    // Silence is 0 here, the same as a failure, while SetDoorOpenTime below tells it apart with
    // -1.
    EXPECT_EQ(ResumeDoorNormalNow(2), 0);
    Peer.Script(Ack(0x09));
    EXPECT_EQ(OpenDoorNow(2, 7, 9), 1);
    Peer.Script(Ack(0x47, 1));
    EXPECT_EQ(SetDoorOpenMode(1, 2), 0);
    Peer.Script(Ack(0x04, 3));
    EXPECT_EQ(SetDoorOpenTime(1, 5, 10), 0);
    Peer.Script(TReply::None());
    EXPECT_EQ(SetDoorOpenTime(1, 5, 10), -1);
    auto All = Sent();
    ASSERT_EQ(All.size(), 7u);
    EXPECT_EQ(ToHex(All[0]), "33 01 0B 01 01 41");
    EXPECT_EQ(ToHex(All[1]), "33 01 0A 01 01 40");
    EXPECT_EQ(ToHex(All[2]), "33 01 0C 01 02 43");
    // OpenDoorNow sends door 2 as 04, whereas ResumeDoorNormalNow above sends it as 02.
    EXPECT_EQ(ToHex(All[3]), "33 01 09 03 04 07 09 54");
    EXPECT_EQ(ToHex(All[4]), "33 01 47 03 01 02 00 81");
    // The last two arguments change places: 5, 10 leaves as 0A 05.
    EXPECT_EQ(ToHex(All[5]), "33 01 04 03 01 0A 05 4B");
}

TEST_F(DoorExports, GetDoorStatusWaitsTheRealPauseBeforeReading) {
    Peer.Script(Frame(1, 0x20, {0x20, 0x03, 0x05}));
    uint8_t Status = 0xEE;
    // The reply is available at once, so the 100 ms measured here come from the export's own
    // pause.
    const auto Start = Clock::now();
    EXPECT_EQ(GetDoorStatus(3, &Status), 1);
    EXPECT_GE(MsBetween(Start, Clock::now()), 100);
    EXPECT_EQ(Status, VIREDE_DOOR_OPEN);
    EXPECT_EQ(ToHex(Sent().at(0)), "33 01 20 01 03 58");
}

TEST_F(DoorExports, GetDoorStatusFailures) {
    uint8_t Status = 0xEE;
    // The answer names door 4 although door 3 was asked for, so it is refused and the caller's
    // byte stays as it was.
    Peer.Script(Frame(1, 0x20, {0x20, 0x04, 0x05}));  // another door
    EXPECT_EQ(GetDoorStatus(3, &Status), 0);
    EXPECT_EQ(Status, 0xEE);
    Peer.ClearRequests();
    EXPECT_EQ(GetDoorStatus(3, nullptr), 0);
    EXPECT_FALSE(Peer.WaitForRequests(1, 60));
}

}  // namespace
}  // namespace virede::test
