// The simulated controller through TSimulator::Handle: replies byte for
// byte, the state each command leaves, the address change, the
// at-least-once transaction log, the serial frame parser and the faults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimController.h"
#include "SimFaults.h"
#include "SimFrame.h"
#include "SimTime.h"

namespace virede::sim {
namespace {

// Text that is not hex fails the running test through EXPECT_TRUE and then yields empty Bytes. An
// ASSERT cannot stand here because it returns void from a function that has to give a value.
Bytes H(const std::string &Text) {
    auto B = FromHex(Text);
    EXPECT_TRUE(B.has_value()) << Text;
    return B.value_or(Bytes{});
}

// Turns silence into the text "(none)", which hex text cannot equal, so one string comparison
// covers both a reply byte for byte and the absence of a reply.
std::string Reply(const std::optional<Bytes> &R) { return R ? ToHex(*R) : std::string("(none)"); }

class SimModel : public ::testing::Test {
protected:
    // Sets the address and the device ID and leaves the other options at their defaults. The four
    // doors and the log capacity that later tests count on come from those defaults.
    static TSimOptions OneController() {
        TSimOptions O;
        O.Addresses = {1};
        O.DeviceIDs = {*MakeDeviceID("SIM00001")};
        return O;
    }

    // The clock that a controller has before anybody sets it.
    TManualTime Time{{2024, 3, 31, 14, 5, 9}};
    // Declared after Time because members are constructed in order and the simulator works on this
    // very clock: Time.Advance in a test shows up in the controller's replies.
    TSimulator Sim{OneController(), Time};

    // MakeFrame supplies the length byte and the checksum, so a request sent this way is well
    // formed whatever its payload. Tests of damaged frames go through Raw instead.
    std::optional<Bytes> Send(uint8_t Code, const Bytes &Payload = {}, uint8_t Address = 1) {
        return Sim.Handle(MakeFrame(Address, Code, Payload));
    }
    std::string Ask(uint8_t Code, const Bytes &Payload = {}, uint8_t Address = 1) {
        return Reply(Send(Code, Payload, Address));
    }
    // Hands the bytes over exactly as written, checksum included. For "33 01 02 00 36" the last
    // byte is the low 8 bits of the sum 33 + 01 + 02 + 00.
    std::string Raw(const std::string &Frame) { return Reply(Sim.Handle(H(Frame))); }
    // Dereferences the result of Find directly, so a controller must still be at address 1. Tests
    // that move a controller to another address use the simulator of SimAddress and look it up
    // themselves.
    TSimController &C() { return *Sim.Find(1); }
    // Gives a reference to the live state, not a snapshot: S() read after a command shows what
    // that command left.
    const TControllerState &S() { return C().State(); }
};

// --- replies byte for byte -----------------------------------------------

TEST_F(SimModel, EveryAcknowledgedCommandEchoesItsCodeWithStatusZero) {
    struct Case {
        const char *Request;  // the whole request frame, as the host sends it
        const char *Ack;
    };
    // The requests run in this order against one simulator, so each meets the state left by those
    // before it. An acknowledgement carries two payload bytes, the code and the status: for code
    // 02 it is 33 01 02 02 02 00, and their sum gives the checksum 3A.
    const Case Cases[] = {
        {"33 01 01 07 18 03 1F 0E 05 09 00 92", "33 01 01 02 01 00 38"},
        {"33 01 02 00 36", "33 01 02 02 02 00 3A"},
        {"33 01 04 03 01 0A 05 4B", "33 01 04 02 04 00 3E"},
        {"33 01 09 03 04 07 09 54", "33 01 09 02 09 00 48"},
        {"33 01 0A 01 01 40", "33 01 0A 02 0A 00 4A"},
        {"33 01 0B 01 01 41", "33 01 0B 02 0B 00 4C"},
        {"33 01 0C 01 01 42", "33 01 0C 02 0C 00 4E"},
        {"33 01 0D 0C 02 01 02 03 04 05 06 07 08 09 0A 0B 91", "33 01 0D 02 0D 00 50"},
        {"33 01 0E 0E 03 01 FF F8 00 00 00 00 00 00 00 00 00 00 4B", "33 01 0E 02 0E 00 52"},
        {"33 01 0F 0B 01 02 80 08 09 0A 0B 0C 0D 0E 0F 2D", "33 01 0F 02 0F 00 54"},
        {"33 01 10 04 01 02 03 04 52", "33 01 10 02 10 00 56"},
        {"33 01 14 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F D0", "33 01 14 02 14 00 5E"},
        {"33 01 15 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F D1", "33 01 15 02 15 00 60"},
        {"33 01 24 13 00 05 00 12 34 56 78 04 03 02 01 01 2C 18 03 0F 19 0C 1F 29",
         "33 01 24 02 24 00 7E"},
        {"33 01 25 11 00 12 34 56 78 04 03 02 01 01 02 00 01 01 3F 0C 1F F7",
         "33 01 25 02 25 00 80"},
        {"33 01 26 0A 02 01 41 42 43 44 45 46 47 48 8B", "33 01 26 02 26 00 82"},
        {"33 01 30 04 01 02 03 04 72", "33 01 30 02 30 00 96"},
        {"33 01 36 00 6A", "33 01 36 02 36 00 A2"},
        {"33 01 37 00 6B", "33 01 37 02 37 00 A4"},
        {"33 01 39 0C 01 18 03 1F 02 00 E8 03 1F 07 03 00 CA", "33 01 39 02 39 00 A8"},
        {"33 01 41 05 01 00 00 00 01 7C", "33 01 41 02 41 00 B8"},
        {"33 01 47 03 01 02 00 81", "33 01 47 02 47 00 C4"},
    };
    for (const Case &K : Cases) EXPECT_EQ(Raw(K.Request), K.Ack) << K.Request;

    // Frames built here: the sorted B form, the unsorted B form, the
    // alternative sorted code and the display text.
    Bytes Record(16, 0x11);
    // The sorted B form is a two-byte index, here 9, followed by the 16-byte record: 18 payload
    // bytes.
    Bytes SortedB = {0x00, 0x09};
    SortedB.insert(SortedB.end(), Record.begin(), Record.end());
    EXPECT_EQ(Ask(0x31, SortedB), "33 01 31 02 31 00 98");
    // The unsorted B form has one leading byte and a four-byte card number in front of the 16-byte
    // record, 21 payload bytes in all.
    Bytes UnsortedB = {0x00, 0x12, 0x34, 0x56, 0x78};
    UnsortedB.insert(UnsortedB.end(), Record.begin(), Record.end());
    EXPECT_EQ(Ask(0x32, UnsortedB), "33 01 32 02 32 00 9A");
    EXPECT_EQ(Raw("33 01 34 13 00 05 00 12 34 56 78 04 03 02 01 01 2C 18 03 0F 19 0C 1F 39"),
              "33 01 34 02 34 00 9E");
    // One leading byte and then the 16 characters of the text make 17 payload bytes. The text is
    // exactly as long as the field, so nothing has to be padded.
    Bytes Lcd = {0x00};
    for (char Ch : std::string("Hello, door one!")) Lcd.push_back(static_cast<uint8_t>(Ch));
    EXPECT_EQ(Ask(0x38, Lcd), "33 01 38 02 38 00 A6");
}

TEST_F(SimModel, DataRepliesHaveTheLengthsAndFieldsTheHostReads) {
    // The clock: 12 bytes, the fields in bytes 5-10.
    EXPECT_EQ(Raw("33 01 01 07 18 03 1F 0E 05 09 00 92"), "33 01 01 02 01 00 38");
    // The manual time does not move between setting and reading, so the seconds can be compared
    // exactly. Seven bytes were sent and six come back: 18 03 1F 0E 05 09 is 2024-03-31 14:05:09,
    // and the seventh is not returned.
    EXPECT_EQ(Raw("33 01 43 00 77"), "33 01 43 07 43 18 03 1F 0E 05 09 17");
    // Door state: 8 bytes, the door in byte 5, the state byte in 6.
    EXPECT_EQ(Ask(0x20, {1}), "33 01 20 03 20 01 00 78");
    // The empty log: the 7-byte acknowledgement.
    EXPECT_EQ(Raw("33 01 22 00 56"), "33 01 22 02 22 00 7A");
    // The information block: 20 bytes.
    C().Swipe(42, 1);
    // The one swipe shows up twice, as a record waiting (bytes 13-14) and as a record logged
    // (bytes 17-18). Bytes 5-6 hold the four doors; the card lists and time zones are still empty.
    EXPECT_EQ(Ask(0x42), "33 01 42 0F 42 00 04 01 00 00 00 00 00 00 01 00 00 00 01 CE");
    // A transaction: 20 bytes, the record in bytes 5-18.
    const auto R = Send(0x22);
    ASSERT_TRUE(R);
    ASSERT_EQ(R->size(), 20u);
    // The length byte counts the code and the 14-byte record. The whole frame is five bytes
    // longer, for header, address, code, length and checksum: 15 + 5 = 20.
    EXPECT_EQ((*R)[3], 15);
    EXPECT_EQ((*R)[4], 0x22);
    EXPECT_EQ(R->back(), Checksum(std::span<const uint8_t>(*R).first(19)));
}

TEST_F(SimModel, InformationBlockHoldsTheDocumentedCounts) {
    // A different number of entries goes into neighbouring counters, one unsorted card against two
    // sorted ones, so that two swapped fields would show in the reply.
    Ask(0x25, H("00 00 00 00 07 00 00 00 00 00 00 00 01 01 3F 0C 1F"));
    Ask(0x24, H("00 01 00 00 00 00 08 00 00 00 00 00 00 00 01 01 3F 0C 1F"));
    Ask(0x24, H("00 02 00 00 00 00 09 00 00 00 00 00 00 00 01 01 3F 0C 1F"));
    // One chunk of zone 5 is enough for the zone to be counted, although a full bitmap takes three
    // chunks.
    Ask(0x0E, H("05 00 00 00 00 00 00 00 00 00 00 00 00 00"));
    C().Swipe(7, 1);
    C().Swipe(8, 2);
    // Bytes 5-6 doors, 7-8 firmware, 9-10 sorted, 11-12 unsorted, 13-14
    // records waiting, 15-16 time zones, 17-18 records logged.
    EXPECT_EQ(Ask(0x42), "33 01 42 0F 42 00 04 01 00 00 02 00 01 00 02 00 01 00 02 D4");
}

// --- state -----------------------------------------------------------------

TEST_F(SimModel, ClockIsSetReadAndRunsOnWithRealTime) {
    Raw("33 01 01 07 18 03 1F 0E 05 09 00 92");
    // The half second is cut off, not rounded: 14:05:09 plus 61.5 s reads as 14:06:10, which is 0E
    // 06 0A on the wire.
    Time.Advance(61'500);
    EXPECT_EQ(Raw("33 01 43 00 77"), "33 01 43 07 43 18 03 1F 0E 06 0A 19");
    // Across midnight and the end of February in a leap year.
    Ask(0x01, {24, 2, 28, 23, 59, 59, 3});
    Time.Advance(1000);
    EXPECT_EQ(C().Clock(), (TCalendar{2024, 2, 29, 0, 0, 0}));
}

TEST_F(SimModel, ImpossibleClockIsRefusedAndLeavesTheClock) {
    const TCalendar Before = C().Clock();
    // Each payload has one impossible field: month 0, month 13, 29 February in a year that is not
    // a leap year, hour 24 and minute 60. The refusal is an ordinary acknowledgement with status
    // 1.
    for (const Bytes &P :
         {Bytes{24, 0, 1, 0, 0, 0, 0}, Bytes{24, 13, 1, 0, 0, 0, 0}, Bytes{23, 2, 29, 0, 0, 0, 0},
          Bytes{24, 1, 1, 24, 0, 0, 0}, Bytes{24, 1, 1, 0, 60, 0, 0}}) {
        EXPECT_EQ(Ask(0x01, P), ToHex(MakeAck(1, 0x01, 1))) << ToHex(P);
    }
    // The manual time has not been advanced, so the clock must be equal to the second. A partly
    // applied payload, such as a new year with the old month, would show here.
    EXPECT_EQ(C().Clock(), Before);
}

TEST_F(SimModel, CardsAreDecodedIntoBothLists) {
    Raw("33 01 24 13 00 05 00 12 34 56 78 04 03 02 01 01 2C 18 03 0F 19 0C 1F 29");
    Raw("33 01 25 11 00 12 34 56 78 04 03 02 01 01 02 00 01 01 3F 0C 1F F7");
    // The index 00 05 at the front of the sorted frame becomes the key of the map. ASSERT is
    // needed because at(5) below would throw if the card were missing.
    ASSERT_EQ(S().Sorted.count(5), 1u);
    const TCard &A = S().Sorted.at(5);
    EXPECT_EQ(A.CardNo, 0x12345678u);
    EXPECT_EQ(A.Value32, 0x04030201u);
    // Multi-byte values travel high byte first: 01 2C is 256 + 44 = 300.
    EXPECT_EQ(A.Value16, 300);
    // The years in a card stay as the byte that was sent, 24 for 2024, unlike the controller's
    // clock, which gives the full year.
    EXPECT_EQ(A.Start.Year, 24);
    EXPECT_EQ(A.Start.Month, 3);
    EXPECT_EQ(A.Start.Day, 15);
    EXPECT_EQ(A.End.Year, 25);
    EXPECT_EQ(A.End.Month, 12);
    EXPECT_EQ(A.End.Day, 31);
    EXPECT_EQ(A.Code, 0x24);
    ASSERT_EQ(S().Unsorted.size(), 1u);
    EXPECT_EQ(S().Unsorted[0].Value16, 258);
    EXPECT_EQ(S().Unsorted[0].End.Year, 63);

    // B forms: card (4), Value32 (4), Value16 (2), start (3), end (3) in
    // wire order; the unsorted form takes the frame's own card number.
    Ask(0x31, H("00 05 00 00 00 63 AA BB CC DD 01 2C 18 01 01 18 0C 1F"));
    const TCard &B = S().Sorted.at(5);  // the same index: replaced
    // The record starts after the index 00 05: 00 00 00 63 is card 99, AA BB CC DD is Value32 and
    // 01 2C is Value16.
    EXPECT_EQ(B.CardNo, 99u);
    EXPECT_EQ(B.Value32, 0xAABBCCDDu);
    EXPECT_EQ(B.Value16, 300);
    EXPECT_EQ(B.End.Month, 12);
    ASSERT_TRUE(B.Record);
    // The B form also keeps the 16 record bytes as they came, without the index in front of them.
    EXPECT_EQ(ToHex(*B.Record), "00 00 00 63 AA BB CC DD 01 2C 18 01 01 18 0C 1F");
    Ask(0x32, H("00 00 00 01 00 FF FF FF FF 00 00 00 00 00 00 18 01 01 18 0C 1F"));
    // The unsorted write must not touch the sorted list, which still holds one entry because index
    // 5 was overwritten and not added.
    EXPECT_EQ(S().Sorted.size(), 1u);
    ASSERT_EQ(S().Unsorted.size(), 2u);
    // The frame names card 00 00 01 00, which is 256, while the record inside it says FF FF FF FF.
    // The different numbers show which of the two is used.
    EXPECT_EQ(S().Unsorted[1].CardNo, 256u);
    // Code remembers which command wrote the entry, 0x32 here and 0x24 for the first sorted card.
    EXPECT_EQ(S().Unsorted[1].Code, 0x32);
}

TEST_F(SimModel, TablesAndSettingsAreKeptAsTheyCame) {
    // A time zone assembled from its three chunks (08:00-09:00 in chunk 1).
    Raw("33 01 0E 0E 03 00 00 00 00 00 00 00 00 00 00 00 00 00 53");
    Raw("33 01 0E 0E 03 01 FF F8 00 00 00 00 00 00 00 00 00 00 4B");
    Raw("33 01 0E 0E 03 02 00 00 00 00 00 00 00 00 00 00 00 00 55");
    const TTimeZone &Z = S().TimeZones.at(3);
    // Chunks is a bit mask of the chunks received: 1 + 2 + 4 = 7 means that chunks 0, 1 and 2 have
    // arrived.
    EXPECT_EQ(Z.Chunks, 7);
    // Each chunk fills 12 bytes, so chunk 1 starts at byte 12. The 36 bytes hold 288 bits, one for
    // five minutes of a day, and 08:00 is bit 96, the first of byte 12. FF F8 sets 13 bits, 96 to
    // 108.
    EXPECT_EQ(Z.Bitmap[12], 0xFF);
    EXPECT_EQ(Z.Bitmap[13], 0xF8);
    // 36 bytes less the two set above leaves 34 zeros, so this checks both the size of the bitmap
    // and that no chunk wrote outside its own place.
    EXPECT_EQ(std::count(Z.Bitmap.begin(), Z.Bitmap.end(), 0), 34);
    // Chunk numbers run from 0 to 2, so chunk 3 is refused and has no place in the bitmap.
    EXPECT_EQ(Ask(0x0E, H("03 03 00 00 00 00 00 00 00 00 00 00 00 00")),
              ToHex(MakeAck(1, 0x0E, 1)));

    // A group from its two halves.
    Raw("33 01 0F 0B 01 02 80 08 09 0A 0B 0C 0D 0E 0F 2D");
    Raw("33 01 0F 0B 00 02 01 00 01 02 03 04 05 06 07 6D");
    const TGroup &G = S().Groups.at(2);
    // The half sent first is number 1. It gives the high byte 80 and the last eight table entries;
    // half 0 gives the low byte 01 and the first eight. The result does not depend on the order of
    // arrival.
    EXPECT_EQ(G.Bits, 0x8001);
    EXPECT_EQ(ToHex(G.Table), "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
    // A bit mask again: 1 for half 0 and 2 for half 1, so 3 means that the group is complete.
    EXPECT_EQ(G.Halves, 3);

    // Summer and winter time; the second year comes as its low 8 bits.
    Raw("33 01 39 0C 01 18 03 1F 02 00 E8 03 1F 07 03 00 CA");
    Raw("33 01 39 0C 00 18 0A 1B 03 00 E8 0A 1B 07 02 00 CF");
    // The first payload byte picks the season, 01 for summer and 00 for winter. Both are optional
    // until their command arrives, hence the ASSERT before they are dereferenced.
    ASSERT_TRUE(S().Summer && S().Winter);
    EXPECT_EQ(S().Summer->First, (TCalendar{2024, 3, 31, 2, 0, 0}));
    // 2024 is 0x07E8, of which the frame carries E8. The controller has to restore the upper byte
    // to arrive at the full year.
    EXPECT_EQ(S().Summer->Second, (TCalendar{2024, 3, 31, 3, 0, 0}));
    EXPECT_EQ(S().Summer->SecondDayOfWeek, 7);
    EXPECT_EQ(S().Winter->Second, (TCalendar{2024, 10, 27, 2, 0, 0}));

    Raw("33 01 0D 0C 02 01 02 03 04 05 06 07 08 09 0A 0B 91");
    // The first payload byte, 02, is the key of the table, and the 11 bytes after it are stored
    // unchanged.
    EXPECT_EQ(ToHex(S().TimeTables.at(2)), "01 02 03 04 05 06 07 08 09 0A 0B");
    Raw("33 01 10 04 01 02 03 04 52");
    Raw("33 01 10 04 01 02 03 04 52");  // the same holiday once
    EXPECT_EQ(S().Holidays.size(), 1u);
    Raw("33 01 15 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F D1");
    ASSERT_TRUE(S().PinDisable);
    EXPECT_EQ((*S().PinDisable)[15], 0x0F);
    Raw("33 01 14 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F D0");
    // The 0x14 payload equals the 0x15 payload above, so the code alone separates the two. Of this
    // command the test checks a count.
    EXPECT_EQ(S().AutoSchedules, 1u);
    Raw("33 01 30 04 01 02 03 04 72");
    ASSERT_TRUE(S().AntiPassBack);
    // The first two bytes form one value, high byte first: 01 02 is 258. The fourth byte is
    // Param2.
    EXPECT_EQ(S().AntiPassBack->Value, 258);
    EXPECT_EQ(S().AntiPassBack->Param2, 4);
    Raw("33 01 41 05 01 00 00 00 01 7C");
    EXPECT_TRUE(S().AllowAnyCard);
    // The last payload byte is the switch, 01 for on and 00 for off. Sending both shows that the
    // setting can be taken back.
    Raw("33 01 41 05 01 00 00 00 00 7B");
    EXPECT_FALSE(S().AllowAnyCard);

    // Code 0x37 opens the device ID window and 0x36 closes it. Here the new ID is sent while the
    // window is open.
    Raw("33 01 37 00 6B");
    EXPECT_TRUE(S().DeviceIDWindow);
    Raw("33 01 26 0A 02 01 41 42 43 44 45 46 47 48 8B");
    EXPECT_EQ(DeviceIDText(S().DeviceID), "ABCDEFGH");
    // The two values stand in front of the ID in reverse order: the frame begins 02 01, and ValueB
    // is the first of them.
    EXPECT_EQ(S().DeviceIDValueA, 1);
    EXPECT_EQ(S().DeviceIDValueB, 2);
    Raw("33 01 36 00 6A");
    EXPECT_FALSE(S().DeviceIDWindow);
    Bytes Lcd = {0x00};
    for (char Ch : std::string("Hello, door one!")) Lcd.push_back(static_cast<uint8_t>(Ch));
    Ask(0x38, Lcd);
    ASSERT_TRUE(S().LcdText);
    // The leading 00 of the payload is not part of the stored text, which is the 16 characters
    // alone.
    EXPECT_EQ(DeviceIDText(*S().LcdText), "Hello, door one!");
}

// --- doors -----------------------------------------------------------------

TEST_F(SimModel, DoorStatesMapOntoTheStateByteTheHostReads) {
    // Asks over the wire, not in the state, so the mapping to the host's byte is tested too. A
    // lambda that returns a value cannot use ASSERT, so a reply of the wrong size fails the test
    // and gives 0xEE instead of being read past its end.
    auto State = [&](uint8_t Door) {
        const auto R = Send(0x20, {Door});
        EXPECT_TRUE(R && R->size() == 8);
        return R && R->size() == 8 ? (*R)[6] : 0xEE;
    };
    EXPECT_EQ(State(2), dsClosed);
    // SetDoorOpenTime: door, then the open time in seconds, high byte first.
    Ask(0x04, {2, 0, 3});
    // Doors are numbered from 1 on the wire and stored from index 0, so door 2 is Doors[1].
    EXPECT_EQ(S().Doors[1].OpenTime, 3);
    // OpenDoorNow carries the door number doubled: 04 is door 2.
    EXPECT_EQ(Ask(0x09, {4, 0, 0}), "33 01 09 02 09 00 48");
    EXPECT_EQ(State(2), dsOpen);
    EXPECT_EQ(State(1), dsClosed);
    // The open time ends exactly at 3000 ms: at 2999 the door is still open, one millisecond later
    // it is closed. Asking for the state in between does not prolong it.
    Time.Advance(2999);
    EXPECT_EQ(State(2), dsOpen);
    Time.Advance(1);
    EXPECT_EQ(State(2), dsClosed);

    Ask(0x0A, {2});
    EXPECT_EQ(State(2), dsForcedOpen);
    Ask(0x0B, {2});
    EXPECT_EQ(State(2), dsForcedClosed);
    // A forced-closed door does not open on command.
    EXPECT_EQ(Ask(0x09, {4, 0, 0}), ToHex(MakeAck(1, 0x09, 1)));
    // An alarm can be raised on a door that is forced closed, and it then hides that state from
    // the host. Code 0x0C clears both, so the door reads closed and not forced closed.
    EXPECT_TRUE(C().RaiseAlarm(2));
    EXPECT_EQ(State(2), dsAlarm);
    Ask(0x0C, {2});
    EXPECT_EQ(State(2), dsClosed);

    Ask(0x47, {3, 2, 0});
    EXPECT_EQ(S().Doors[2].OpenMode, 2);

    // A reset returns every door to normal operation.
    Ask(0x0A, {1});
    Ask(0x02);
    EXPECT_EQ(State(1), dsClosed);
    // Door 1 was forced open just before, so a closed door here shows that code 0x02 cleared the
    // override. The reset itself is counted once.
    EXPECT_EQ(S().Resets, 1u);
}

TEST_F(SimModel, UnknownDoorsAreRefused) {
    const std::string Refused20 = ToHex(MakeAck(1, 0x20, 1));
    // The refusal is the 7-byte acknowledgement with status 1, not the 8-byte door reply, so a
    // host can tell them apart by length.
    EXPECT_EQ(Ask(0x20, {0}), Refused20);
    EXPECT_EQ(Ask(0x20, {5}), Refused20);  // four doors
    for (uint8_t Code : {0x0A, 0x0B, 0x0C})
        EXPECT_EQ(Ask(Code, {9}), ToHex(MakeAck(1, Code, 1))) << int(Code);
    EXPECT_EQ(Ask(0x04, {0, 0, 5}), ToHex(MakeAck(1, 0x04, 1)));
    EXPECT_EQ(Ask(0x47, {7, 1, 0}), ToHex(MakeAck(1, 0x47, 1)));
    // Door 128 travels as 00; odd values cannot come from a doubled door.
    EXPECT_EQ(Ask(0x09, {0, 0, 0}), ToHex(MakeAck(1, 0x09, 1)));
    EXPECT_EQ(Ask(0x09, {3, 0, 0}), ToHex(MakeAck(1, 0x09, 1)));
    // An accepted door command leaves a record, as RecordLayoutAndDoorCommandEvents shows. The
    // empty log therefore proves that the refused ones had no effect there.
    EXPECT_TRUE(S().Log.empty());
}

// --- transactions -----------------------------------------------------------

TEST_F(SimModel, SwipesAreGrantedFromListsValidityAndAllowAnyCard) {
    // The clock reads 2024-03-31.  Card 10 valid 2024-03-15..2025-12-31 in
    // the sorted list; card 11 expired in the unsorted list; card 12 not
    // yet valid; card 13 valid in the unsorted list; card 14 valid through
    // today only.
    Ask(0x24, H("00 01 00 00 00 00 0A 00 00 00 00 00 00 18 03 0F 19 0C 1F"));
    // Card 11 ran from 2023-01-01 to 2023-12-31. Card 12 in the next line begins on 2024-04-01,
    // one day after the clock.
    Ask(0x25, H("00 00 00 00 0B 00 00 00 00 00 00 17 01 01 17 0C 1F"));
    Ask(0x25, H("00 00 00 00 0C 00 00 00 00 00 00 18 04 01 19 0C 1F"));
    Ask(0x25, H("00 00 00 00 0D 00 00 00 00 00 00 00 01 01 3F 0C 1F"));
    Ask(0x25, H("00 00 00 00 0E 00 00 00 00 00 00 18 03 1F 18 03 1F"));
    struct Case {
        uint32_t Card;
        bool AnyCard;
        bool Granted;
        uint8_t Reason;
    };
    // Card 14 covers the edge of the period: start and end are both today, and it is granted, so
    // both days are inclusive. With AllowAnyCard on, even the expired card 11 is granted, and the
    // reason becomes rsAnyCard.
    const Case Cases[] = {
        {10, false, true, rsSortedList},     {13, false, true, rsUnsortedList},
        {14, false, true, rsUnsortedList},   {11, false, false, rsOutsidePeriod},
        {12, false, false, rsOutsidePeriod}, {99, false, false, rsUnknownCard},
        {99, true, true, rsAnyCard},         {11, true, true, rsAnyCard},
    };
    for (const Case &K : Cases) {
        // Writes the setting straight into the state, so the loop can switch it for each swipe
        // without a 0x41 frame.
        C().State().AllowAnyCard = K.AnyCard;
        const TSwipeResult R = C().Swipe(K.Card, 1);
        EXPECT_TRUE(R.Done);
        EXPECT_EQ(R.Granted, K.Granted) << K.Card;
        EXPECT_EQ(R.Reason, K.Reason) << K.Card;
        // Denied swipes are recorded as well as granted ones, which is why the log ends with one
        // record for each case.
        EXPECT_TRUE(R.Logged);
    }
    // A door that does not exist makes the swipe not happen at all: Done is false and no record is
    // added, as the count in the next line confirms.
    EXPECT_FALSE(C().Swipe(10, 9).Done);  // no door 9
    EXPECT_EQ(S().Log.size(), std::size(Cases));
}

TEST_F(SimModel, RecordLayoutAndDoorCommandEvents) {
    Raw("33 01 01 07 18 03 1F 0E 05 09 00 92");  // 2024-03-31 14:05:09
    // Seconds since 2000-01-01: 8856 days + 14:05:09 = 765 209 109 = 2D 9C 2A 15.
    C().Swipe(0x12345678, 3);
    // A door command adds a record of its own behind the swipe, so two records wait from here on.
    Ask(0x0A, {2});
    auto R = Send(0x22);
    ASSERT_TRUE(R);
    // The swipe record reads card 12 34 56 78, door 3, event 02 for a denied card, then the
    // seconds. Byte 17 and 18 of the reply, 00 01, are the tag that an acknowledgement has to
    // repeat.
    EXPECT_EQ(ToHex(*R),
              "33 01 22 0F 22 12 34 56 78 03 02 2D 9C 2A 15 01 81 00 01 " +
                  ToHex(std::vector<uint8_t>{Checksum(std::span<const uint8_t>(*R).first(19))}));
    // The payload names the acknowledged code 22 and the tag 00 01. Without it the next read would
    // give the swipe again instead of the door command.
    Send(0xFF, {0x22, 0x00, 0x01});
    R = Send(0x22);
    ASSERT_TRUE(R && R->size() == 20);
    // Door command: card 0, door 2, forced open, reason = the command code, tag 2.
    EXPECT_EQ(ToHex(Bytes(R->begin() + 5, R->begin() + 19)),
              "00 00 00 00 02 11 2D 9C 2A 15 01 0A 00 02");
}

TEST_F(SimModel, RecordStaysUntilItsAcknowledgementArrives) {
    C().Swipe(1, 1);
    C().Swipe(2, 1);
    // The cards are numbered 1 and 2, so the low byte of the card number tells the records apart.
    // An empty log answers with 7 bytes and gives -1.
    auto Head = [&] {
        const auto R = Send(0x22);
        return R && R->size() == 20 ? int((*R)[8]) : -1;  // the card's low byte
    };
    // Read without an acknowledgement (it was lost): the same record again.
    EXPECT_EQ(Head(), 1);
    EXPECT_EQ(Head(), 1);
    // Acknowledgements are never answered; a wrong tag or a wrong code
    // pops nothing.
    EXPECT_FALSE(Send(0xFF, {0x22, 0x00, 0x02}));
    EXPECT_FALSE(Send(0xFF, {0x21, 0x00, 0x01}));
    EXPECT_EQ(Head(), 1);
    // The tag matches the record at the head, so that record is removed and the next read gives
    // card 2. Acknowledging stays silent even when it succeeds.
    EXPECT_FALSE(Send(0xFF, {0x22, 0x00, 0x01}));
    EXPECT_EQ(Head(), 2);
    // A duplicate of the first acknowledgement does not pop the second record.
    Send(0xFF, {0x22, 0x00, 0x01});
    EXPECT_EQ(Head(), 2);
    Send(0xFF, {0x22, 0x00, 0x02});
    EXPECT_EQ(Ask(0x22), "33 01 22 02 22 00 7A");
    // An acknowledgement on an empty log is harmless.
    EXPECT_FALSE(Send(0xFF, {0x22, 0x00, 0x02}));
    // EventsLogged counts what was ever written. Removing records by acknowledgement does not
    // lower it.
    EXPECT_EQ(S().EventsLogged, 2u);
}

TEST_F(SimModel, FullLogKeepsItsRecordsAndCountsTheLostEvents) {
    // LogCapacity swipes fill the log to its last place. ASSERT ends the test at the first swipe
    // that is not logged, since the checks below need a full log.
    for (size_t I = 0; I < LogCapacity; ++I) ASSERT_TRUE(C().Swipe(1, 1).Logged);
    const TSwipeResult R = C().Swipe(2, 1);
    // The swipe itself still takes place when the log is full; what is lost is its record, and
    // LogOverflow counts it.
    EXPECT_TRUE(R.Done);
    EXPECT_FALSE(R.Logged);
    EXPECT_EQ(S().Log.size(), LogCapacity);
    EXPECT_EQ(S().LogOverflow, 1u);
    // Bytes 17-18 hold the tag. It is still 00 01, so the newest event was turned away and the
    // oldest was not overwritten.
    EXPECT_EQ((*Send(0x22))[17], 0x00);
    EXPECT_EQ((*Send(0x22))[18], 0x01);  // the oldest is still at the head
}

// --- address 0 --------------------------------------------------------------

class SimAddress : public SimModel {
protected:
    // Two controllers on one simulator, so a test can see that a change meant for one leaves the
    // other alone and that their addresses cannot collide.
    static TSimOptions TwoControllers() {
        TSimOptions O;
        O.Addresses = {1, 2};
        O.DeviceIDs = {*MakeDeviceID("SIM00001"), *MakeDeviceID("SIM00002")};
        return O;
    }
    // Shares Time with the simulator inherited from SimModel. The tests of this class send their
    // frames to Two.
    TSimulator Two{TwoControllers(), Time};
    // The first half of an address change, sent to address 0: the new address, then the eight
    // characters of the device ID that picks the controller.
    static Bytes First(uint8_t New, const std::string &ID) {
        Bytes P = {New};
        P.insert(P.end(), ID.begin(), ID.end());
        return MakeFrame(0, 0x03, P);
    }
    // The second half carries the device ID alone. The controller with that ID answers, and a
    // change announced by First has taken effect by then.
    static Bytes Second(const std::string &ID) {
        return MakeFrame(0, 0x29, Bytes(ID.begin(), ID.end()));
    }
};

TEST_F(SimAddress, MatchingControllerTakesTheNewAddressAndAnswersWithItsIdentity) {
    EXPECT_FALSE(Two.Handle(First(7, "SIM00001")));  // never answered
    EXPECT_EQ(Reply(Two.Handle(Second("SIM00001"))), "33 07 29 09 29 53 49 4D 30 30 30 30 31 6F");
    // The controller has moved, not been copied: nothing is left at address 1, and the reset frame
    // sent there below gets no answer.
    EXPECT_EQ(Two.Find(1), nullptr);
    ASSERT_NE(Two.Find(7), nullptr);
    EXPECT_EQ(DeviceIDText(Two.Find(7)->State().DeviceID), "SIM00001");
    EXPECT_EQ(Two.Find(2)->State().Address, 2);
    EXPECT_FALSE(Two.Handle(MakeFrame(1, 0x02, Bytes{})));
    EXPECT_EQ(Reply(Two.Handle(MakeFrame(7, 0x02, Bytes{}))), ToHex(MakeAck(7, 0x02, 0)));
}

TEST_F(SimAddress, OtherDeviceIDsAndConflictsChangeNothing) {
    // Nobody has this device ID: silence, no change.
    EXPECT_FALSE(Two.Handle(First(9, "NOBODY00")));
    EXPECT_FALSE(Two.Handle(Second("NOBODY00")));
    // The address of the other controller is not taken, nor address 0.
    Two.Handle(First(2, "SIM00001"));
    // The device ID matches, yet there is no identity reply, because the address asked for belongs
    // to the other controller. The host learns of a refused change by silence.
    EXPECT_FALSE(Two.Handle(Second("SIM00001")));
    Two.Handle(First(0, "SIM00001"));
    EXPECT_FALSE(Two.Handle(Second("SIM00001")));
    EXPECT_EQ(Two.Find(1)->State().Address, 1);
    EXPECT_EQ(Two.Find(2)->State().Address, 2);
    // The second frame alone confirms the identity and changes nothing.
    EXPECT_EQ(Reply(Two.Handle(Second("SIM00002"))), ToHex(Two.Find(2)->IdentityReply()));
    EXPECT_EQ(Two.Find(2)->State().Address, 2);
    // Other commands at address 0 get no answer.
    EXPECT_FALSE(Two.Handle(MakeFrame(0, 0x02, Bytes{})));
    EXPECT_FALSE(Two.Handle(MakeFrame(0, 0x43, Bytes{})));
}

TEST_F(SimAddress, EachControllerAnswersOnlyItsOwnAddress) {
    // Only the controller at address 2 has a record, so the empty-log answer from address 1 shows
    // that logs are not shared.
    Two.Find(2)->Swipe(5, 1);
    EXPECT_EQ(Reply(Two.Handle(MakeFrame(1, 0x22, Bytes{}))), "33 01 22 02 22 00 7A");
    const auto R = Two.Handle(MakeFrame(2, 0x22, Bytes{}));
    ASSERT_TRUE(R && R->size() == 20);
    EXPECT_EQ((*R)[1], 2);
    EXPECT_FALSE(Two.Handle(MakeFrame(3, 0x22, Bytes{})));
}

// --- malformed requests and refusals ------------------------------------------

TEST_F(SimModel, MalformedFramesAreIgnoredAndUnknownRequestsRefused) {
    EXPECT_EQ(Raw("33 01 02 00 37"), "(none)");                       // checksum
    EXPECT_EQ(Raw("33 01 02 01 00 37"), ToHex(MakeAck(1, 0x02, 1)));  // payload length
    EXPECT_EQ(Raw("33 01 02 00"), "(none)");                          // short
    EXPECT_EQ(Raw("33 01 02 00 36 00"), "(none)");                    // over-long
    EXPECT_EQ(Raw("34 01 02 00 37"), "(none)");                       // header
    EXPECT_EQ(Ask(0x55), ToHex(MakeAck(1, 0x55, 1)));                 // unknown code
    EXPECT_EQ(Ask(0x22, {}, 9), "(none)");                            // nobody at address 9
    // The four are the wrong checksum, the short frame, the over-long one and the wrong header. A
    // frame with a good checksum but an unsuitable payload, an unknown code or an address without
    // a controller is not counted as bad.
    EXPECT_EQ(Sim.Counters().BadFrames, 4u);
}

TEST(SimRefuse, RefusedCodesGetStatusOneAndChangeNothing) {
    TManualTime Time;
    TSimOptions O;
    // One code of each kind: a setting, a read that otherwise returns a record, the
    // acknowledgement that is never answered, and the identity request at address 0.
    O.Refused = {0x01, 0x22, 0xFF, 0x29};
    TSimulator Sim(O, Time);
    // Presents the card directly on the controller, so there is a record that the refused read and
    // the refused acknowledgement could have touched.
    Sim.Find(1)->Swipe(1, 1);
    EXPECT_EQ(Reply(Sim.Handle(MakeFrame(1, 0x01, {24, 1, 1, 0, 0, 0, 1}))),
              ToHex(MakeAck(1, 0x01, 1)));
    EXPECT_EQ(Sim.Find(1)->Clock(), Time.LocalNow());  // still the clock it started with
    EXPECT_EQ(Reply(Sim.Handle(MakeFrame(1, 0x22, Bytes{}))), "33 01 22 02 22 01 7B");
    // A refused acknowledgement is ignored: the record stays.
    EXPECT_FALSE(Sim.Handle(MakeFrame(1, 0xFF, {0x22, 0x00, 0x01})));
    EXPECT_EQ(Sim.Find(1)->State().Log.size(), 1u);
    // Others are answered as usual.
    EXPECT_EQ(Reply(Sim.Handle(MakeFrame(1, 0x02, Bytes{}))), ToHex(MakeAck(1, 0x02, 0)));
    // Although the request goes to address 0, the refusal comes from the controller's own address
    // 1.
    EXPECT_EQ(Reply(Sim.Handle(MakeFrame(0, 0x29, Bytes{'S', 'I', 'M', '0', '0', '0', '0', '1'}))),
              ToHex(MakeAck(1, 0x29, 1)));
}

// --- device IDs ---------------------------------------------------------------

TEST(SimDeviceIDs, BaseIsCountedOnAndGivenIDsAreKept) {
    std::string Error;
    // With no ID given, counting starts at SIM00001.
    auto Ids = DeviceIDsFor(3, {}, Error);
    ASSERT_TRUE(Ids);
    EXPECT_EQ(DeviceIDText((*Ids)[0]), "SIM00001");
    EXPECT_EQ(DeviceIDText((*Ids)[2]), "SIM00003");
    // Given IDs are used as they are, and the missing ones count on from the last: GATE0098 leads
    // to GATE0099. DOOR has no digits, which does no harm because nothing has to be counted on
    // from it.
    Ids = DeviceIDsFor(3, {"DOOR", "GATE0098"}, Error);
    ASSERT_TRUE(Ids);
    EXPECT_EQ(ToHex((*Ids)[0]), "44 4F 4F 52 20 20 20 20");  // shorter: blank-filled
    EXPECT_EQ(DeviceIDText((*Ids)[1]), "GATE0098");
    EXPECT_EQ(DeviceIDText((*Ids)[2]), "GATE0099");
    // The number keeps its width of two digits, so 99 has no successor. The other refusals are an
    // ID without digits to count on, one of nine characters where eight fit, and more IDs than
    // controllers.
    EXPECT_FALSE(DeviceIDsFor(2, {"GATE99"}, Error).has_value());  // runs out of digits
    EXPECT_FALSE(DeviceIDsFor(2, {"NODIGIT"}, Error).has_value());
    EXPECT_FALSE(DeviceIDsFor(1, {"NINEBYTES"}, Error).has_value());
    EXPECT_FALSE(DeviceIDsFor(1, {"A", "B"}, Error).has_value());
}

// --- the serial frame parser -------------------------------------------------

std::vector<std::string> ParseAll(TFrameParser &P, const Bytes &Data, size_t Piece) {
    std::vector<std::string> Frames;
    // Feeds the data in pieces of the given size, the last one possibly shorter, and takes out the
    // finished frames after each piece, since one piece may complete several.
    for (size_t I = 0; I < Data.size(); I += Piece) {
        const size_t N = std::min(Piece, Data.size() - I);
        P.Feed(std::span<const uint8_t>(Data.data() + I, N));
        while (auto F = P.Next()) Frames.push_back(ToHex(*F));
    }
    return Frames;
}

TEST(SimFrameParser, FindsFramesInPiecesAndBehindGarbage) {
    const std::string A = "33 01 22 00 56", B = "33 01 0A 01 01 40";
    struct Case {
        std::string Stream;
        std::vector<std::string> Frames;
    };
    const Case Cases[] = {
        {A + " " + B, {A, B}},
        {"00 FF 12 " + A, {A}},
        // A header with a wrong checksum costs one byte; the frame inside
        // the bad one is still found.
        {"33 01 22 00 57 " + B, {B}},
        // A header whose length byte is impossible.
        {"33 01 22 FF " + A, {A}},
    };
    for (const Case &K : Cases) {
        // Pieces of 1 and 3 bytes leave the parser with incomplete headers and frames between
        // calls; 64 delivers each of these streams in one call. The frames found must be the same.
        for (size_t Piece : {size_t{1}, size_t{3}, size_t{64}}) {
            // A new parser for each run, so bytes left over from one stream cannot complete a
            // frame of the next.
            TFrameParser P;
            EXPECT_EQ(ParseAll(P, H(K.Stream), Piece), K.Frames)
                << K.Stream << " in pieces of " << Piece;
        }
    }
}

TEST(SimFrameParser, QuietLineGivesUpAPartialFrameButNotTheFramesBehindIt) {
    TFrameParser P;
    // A false header that asks for 240 more bytes swallows the real frame
    // until the line goes quiet.
    EXPECT_TRUE(ParseAll(P, H("33 00 00 F0 33 01 22 00 56"), 9).empty());
    const auto Frames = P.Idle();
    ASSERT_EQ(Frames.size(), 1u);
    EXPECT_EQ(ToHex(Frames[0]), "33 01 22 00 56");
    EXPECT_EQ(P.Pending(), 0u);
    // Exactly the false header 33 00 00 F0 was thrown away, four bytes. Idle gives up as little as
    // it can and searches on right behind it.
    EXPECT_EQ(P.Discarded(), 4u);
    // A stray header byte right before a frame.
    EXPECT_TRUE(ParseAll(P, H("33 33 01 22 00 56"), 2).empty());
    // Read from the first 33, the frame would have length byte 22, 34 payload bytes, and would
    // wait for 39 in total. Idle drops that one byte, and the real frame begins at the next.
    ASSERT_EQ(P.Idle().size(), 1u);
}

// --- faults --------------------------------------------------------------------

std::vector<TFaultPlan> Plans(const TFaultConfig &Config, uint64_t Seed, size_t Count) {
    TFaults F(Config, Seed);
    std::vector<TFaultPlan> Out;
    // Reply lengths run from 7 to 20, from a plain acknowledgement to a full record. The plans
    // come from one generator in sequence, so the order of the calls belongs to the result.
    for (size_t I = 0; I < Count; ++I) Out.push_back(F.Plan(7 + I % 14));
    return Out;
}

// Compares the fields that make up a plan one by one. A field added to TFaultPlan has to be added
// here, or the reproducibility tests will not notice it.
bool Same(const TFaultPlan &A, const TFaultPlan &B) {
    return A.Drop == B.Drop && A.DelayMs == B.DelayMs && A.Corrupt == B.Corrupt &&
           A.CorruptIndex == B.CorruptIndex && A.CorruptMask == B.CorruptMask &&
           A.SplitAt == B.SplitAt && A.OtherPort == B.OtherPort;
}

TEST(SimFaults, SameSeedGivesTheSameFaultsAndEachRateIsHonoured) {
    TFaultConfig Config;
    Config.Drop = 0.2;
    Config.Delay = 0.3;
    Config.DelayMs = 150;
    Config.Corrupt = 0.25;
    Config.Split = 0.5;
    Config.OtherPort = 0.1;
    const auto A = Plans(Config, 42, 4000), B = Plans(Config, 42, 4000),
               C = Plans(Config, 43, 4000);
    size_t Drops = 0, Delays = 0, Corrupts = 0, Splits = 0, Others = 0, Differ = 0;
    for (size_t I = 0; I < A.size(); ++I) {
        ASSERT_TRUE(Same(A[I], B[I])) << I;
        Differ += !Same(A[I], C[I]);
        Drops += A[I].Drop;
        // A dropped reply has no other faults to count, so the remaining rates are measured
        // against the replies kept, about 3200 of 4000.
        if (A[I].Drop) continue;
        Delays += A[I].DelayMs == 150;
        Corrupts += A[I].Corrupt;
        Splits += !A[I].SplitAt.empty();
        Others += A[I].OtherPort;
        // Must repeat the length formula of Plans, because the bounds for the damaged byte and the
        // cuts below refer to that length.
        const size_t Length = 7 + I % 14;
        if (A[I].Corrupt) {
            EXPECT_LT(A[I].CorruptIndex, Length);
            EXPECT_EQ(__builtin_popcount(A[I].CorruptMask), 1);
        }
        // A cut lies between 1 and Length - 1, so no piece is empty. With two cuts at most, a
        // reply goes out in up to three pieces.
        for (size_t Cut : A[I].SplitAt) {
            EXPECT_GE(Cut, 1u);
            EXPECT_LT(Cut, Length);
        }
        EXPECT_LE(A[I].SplitAt.size(), 2u);
    }
    EXPECT_GT(Differ, 1000u);
    const double Kept = static_cast<double>(A.size() - Drops);
    // With fixed seeds these figures come out the same in each run. The tolerance covers the
    // scatter of the sample: a rate of 0.2 over 4000 draws has a standard deviation of about
    // 0.006.
    EXPECT_NEAR(Drops / 4000.0, 0.2, 0.03);
    EXPECT_NEAR(Delays / Kept, 0.3, 0.04);
    EXPECT_NEAR(Corrupts / Kept, 0.25, 0.04);
    EXPECT_NEAR(Splits / Kept, 0.5, 0.04);
    EXPECT_NEAR(Others / Kept, 0.1, 0.03);
}

TEST(SimFaults, DecisionsOfOneFaultDoNotDependOnTheOthersBeingOn) {
    TFaultConfig DropOnly;
    DropOnly.Drop = 0.5;
    TFaultConfig All = DropOnly;
    All.Corrupt = 1;
    All.Split = 1;
    // The same seed with different faults switched on. Equal Drop decisions at each position mean
    // that switching on corruption or splitting does not shift the random numbers that drops are
    // taken from.
    const auto A = Plans(DropOnly, 7, 500), B = Plans(All, 7, 500);
    for (size_t I = 0; I < A.size(); ++I) {
        EXPECT_EQ(A[I].Drop, B[I].Drop) << I;
        EXPECT_FALSE(A[I].Corrupt);
        EXPECT_TRUE(A[I].SplitAt.empty());
        if (!B[I].Drop) {
            EXPECT_TRUE(B[I].Corrupt);
            EXPECT_FALSE(B[I].SplitAt.empty());
        }
    }
    // Nothing on: nothing happens, and a frame without a reply gets no
    // reply faults.
    for (const TFaultPlan &P : Plans(TFaultConfig{}, 7, 200)) EXPECT_TRUE(Same(P, TFaultPlan{}));
    TFaults F(All, 1);
    // Draw takes the random decisions before the reply is known, and Resolve fits them to its
    // length. At length 0 there is no byte to damage and no place to cut, although both rates are
    // 1.
    const TFaultPlan P = F.Resolve(F.Draw(), 0);
    EXPECT_FALSE(P.Corrupt);
    EXPECT_TRUE(P.SplitAt.empty());
}

// --- calendar -------------------------------------------------------------------

TEST(SimTime, SecondsCountAndCalendarAgree) {
    struct Case {
        TCalendar When;
        int64_t Seconds;
        int Weekday;
    };
    // Weekdays count from Sunday as 0. The second row crosses 29 February 2000 (31 + 29 = 60
    // days), the 2100 row needs more than 31 bits, and the last lies one second before the epoch,
    // where plain truncating division would give the wrong day.
    const Case Cases[] = {
        {{2000, 1, 1, 0, 0, 0}, 0, 6},           {{2000, 3, 1, 0, 0, 0}, 60 * 86400, 3},
        {{2024, 3, 31, 14, 5, 9}, 765209109, 0}, {{2100, 3, 1, 0, 0, 1}, 3160857601, 1},
        {{1999, 12, 31, 23, 59, 59}, -1, 5},
    };
    for (const Case &K : Cases) {
        EXPECT_EQ(ToSeconds2000(K.When), K.Seconds) << Format(K.When);
        // The way back from the same seconds must give the same calendar, so the two conversions
        // are checked against fixed values and not merely against each other.
        EXPECT_EQ(FromSeconds2000(K.Seconds), K.When) << K.Seconds;
        EXPECT_EQ(DayOfWeek(K.When), K.Weekday) << Format(K.When);
    }
    // 2100 is divisible by 100 but not by 400 and has no 29 February; 2000 is divisible by 400 and
    // has one.
    EXPECT_FALSE(IsValid({2100, 2, 29, 0, 0, 0}));
    EXPECT_TRUE(IsValid({2000, 2, 29, 0, 0, 0}));
}

}  // namespace
}  // namespace virede::sim
