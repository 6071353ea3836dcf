// Time zones through the controller component: the bitmap of five-minute
// slots, the three chunk frames and the stop at the first chunk that is
// not accepted.
#include <gtest/gtest.h>

#include "ControllerFixture.h"
#include "RangeList.h"

#include <string>
#include <vector>

#include "Controller.h"
#include "Errors.h"
#include "RecordingServices.h"
#include "ScriptedPeer.h"

namespace virede::test {
namespace {

// Downloads time zones to a scripted peer and compares the frames it received, as hex text, with
// literal ones. Replies are queued before the call that uses them, one per chunk, and requests are
// cleared between calls so that the recorded list holds one download only. A result of 1 means all
// three chunks were accepted, 0 a refusal or a missing minute array, and -1 an absent or short
// reply. Range lists that cannot be read raise instead, before any traffic.
const std::string Zeros12 = "00 00 00 00 00 00 00 00 00 00 00 00";
const std::string Ones12 = "FF FF FF FF FF FF FF FF FF FF FF FF";

// Zone 3's chunk frames with no slot set.
const std::string Empty0 = "33 01 0E 0E 03 00 " + Zeros12 + " 53";
// The last byte is the low byte of the sum of those before it: 33+01+0E+0E+03 is 53, and the chunk
// number adds 1 here.
const std::string Empty1 = "33 01 0E 0E 03 01 " + Zeros12 + " 54";
const std::string Empty2 = "33 01 0E 0E 03 02 " + Zeros12 + " 55";

using TMinutes = TRangeList;

class TimeZones : public ControllerOnPeer<> {
protected:
    void AcceptAll(int Frames = 3) {
        for (int i = 0; i < Frames; ++i) Peer.Script(Ack(0x0E));
    }
    // Count is in ranges, not minutes. -100 is a marker for the list's own count, so a test of
    // negative counts has to call the controller directly.
    int32_t Send(const TMinutes &M, int32_t Count = -100) {
        return Controller.SendTimeZone(3, Count == -100 ? M.Count() : Count, M.Variant);
    }
};

TEST_F(TimeZones, NoRangesSendThreeEmptyChunksAndIgnoreTheVariant) {
    AcceptAll();
    const VIREDE_VARIANT Empty{};
    EXPECT_EQ(Controller.SendTimeZone(3, 0, Empty), 1);
    EXPECT_EQ(Sent(), (std::vector<std::string>{Empty0, Empty1, Empty2}));

    // A negative count counts as none.
    Peer.ClearRequests();
    // The first download used up the three earlier replies.
    AcceptAll();
    EXPECT_EQ(Controller.SendTimeZone(3, -4, Empty), 1);
    EXPECT_EQ(Sent(), (std::vector<std::string>{Empty0, Empty1, Empty2}));
}

// Minutes holds start and end pairs; Frames holds the expected chunks in sending order.
struct TZoneCase {
    const char *Name;
    std::vector<int32_t> Minutes;
    std::vector<std::string> Frames;
};

// A minute's slot is minute / 5, its chunk slot / 96, and the first slot of a byte is its top bit.
// For 1020-1079, slots 204-215 are bits 12-23 of chunk 2, hence 00 0F FF.
TEST_F(TimeZones, RangesBecomeFiveMinuteSlotsInThreeChunks) {
    const std::string Morning = "33 01 0E 0E 03 01 FF F8 00 00 00 00 00 00 00 00 00 00 4B";
    // The cases outside the day guard against clamping each end separately: 2000-3000 would shrink
    // to 1439-1439 and wrongly set slot 287, and -100 to -50 would set slot 0.
    const TZoneCase Cases[] = {
        // 08:00-09:00 sets slots 96-108: the end minute's whole slot.
        {"480-540", {480, 540}, {Empty0, Morning, Empty2}},
        {"482-538",
         {482, 538},
         {Empty0, "33 01 0E 0E 03 01 FF F0 00 00 00 00 00 00 00 00 00 00 43", Empty2}},
        {"whole day",
         {0, 1439},
         {"33 01 0E 0E 03 00 " + Ones12 + " 47", "33 01 0E 0E 03 01 " + Ones12 + " 48",
          "33 01 0E 0E 03 02 " + Ones12 + " 49"}},
        {"two ranges",
         {480, 540, 1020, 1079},
         {Empty0, Morning, "33 01 0E 0E 03 02 00 0F FF 00 00 00 00 00 00 00 00 00 63"}},
        {"reversed sets nothing", {540, 480}, {Empty0, Empty1, Empty2}},
        {"repeated and overlapping",
         {480, 540, 500, 520, 480, 540, 484, 480},
         {Empty0, Morning, Empty2}},
        // Only the part of a range within the day counts.
        {"clipped",
         {-100, 10, 1430, 5000},
         {"33 01 0E 0E 03 00 E0 00 00 00 00 00 00 00 00 00 00 00 33", Empty1,
          "33 01 0E 0E 03 02 00 00 00 00 00 00 00 00 00 00 00 03 58"}},
        {"beyond the day on both sides",
         {-5000, 5000},
         {"33 01 0E 0E 03 00 " + Ones12 + " 47", "33 01 0E 0E 03 01 " + Ones12 + " 48",
          "33 01 0E 0E 03 02 " + Ones12 + " 49"}},
        {"reversed beyond the day", {5000, 2000}, {Empty0, Empty1, Empty2}},
        {"wholly after the day", {2000, 3000}, {Empty0, Empty1, Empty2}},
        {"wholly before the day", {-100, -50}, {Empty0, Empty1, Empty2}},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        TMinutes M(C.Minutes);
        Peer.ClearRequests();
        AcceptAll();
        EXPECT_EQ(Send(M), 1);
        EXPECT_EQ(Sent(), C.Frames);

        // The plain-array form builds the same frames.
        Peer.ClearRequests();
        AcceptAll();
        EXPECT_EQ(Controller.SendTimeZoneMinutes(3, M.Count(), M.Values.data()), 1);
        EXPECT_EQ(Sent(), C.Frames);
    }
}

// The full day sets all 288 bits first, so any bit kept between calls would show up in the empty
// download.
TEST_F(TimeZones, NothingOfAnEarlierCallSurvives) {
    TMinutes Day({0, 1439});
    AcceptAll();
    ASSERT_EQ(Send(Day), 1);
    Peer.ClearRequests();
    TMinutes None({});
    AcceptAll();
    EXPECT_EQ(Send(None, 0), 1);
    EXPECT_EQ(Sent(), (std::vector<std::string>{Empty0, Empty1, Empty2}));
}

// Each case scripts exactly as many replies as frames it expects, so none is left over to answer
// the next case. Frames includes the chunk that failed.
TEST_F(TimeZones, TheFirstChunkNotAcceptedEndsTheDownload) {
    struct {
        const char *Name;
        std::vector<TReply> Replies;
        int32_t Result;
        size_t Frames;
    } const Cases[] = {
        {"chunk 0 refused", {TReply::Whole(Ack(0x0E, 1))}, 0, 1},
        {"chunk 0 short", {TReply::Whole(Frame(1, 0x0E, {0x0E}))}, -1, 1},
        {"chunk 1 unanswered", {TReply::Whole(Ack(0x0E)), TReply::None()}, -1, 2},
        {"chunk 2 refused",
         {TReply::Whole(Ack(0x0E)), TReply::Whole(Ack(0x0E)), TReply::Whole(Ack(0x0E, 7))},
         0,
         3},
        {"all accepted, whatever byte 4 holds",
         {TReply::Whole(Ack(0x55)), TReply::Whole(Ack(0x0E)), TReply::Whole(Ack(0x0E))},
         1,
         3},
    };
    TMinutes M({480, 540});
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        Peer.ClearRequests();
        for (const auto &R : C.Replies) Peer.Script(R);
        EXPECT_EQ(Send(M), C.Result);
        // Give a frame that should not have been sent the time to arrive.
        Peer.WaitForRequests(C.Frames + 1, 60);
        const auto Frames = Sent();
        ASSERT_EQ(Frames.size(), C.Frames);
        // Six bytes as hex with five spaces are 17 characters, ending in the chunk number.
        for (size_t i = 0; i < Frames.size(); ++i)
            EXPECT_EQ(Frames[i].substr(0, 17), "33 01 0E 0E 03 0" + std::to_string(i));
    }
}

TEST_F(TimeZones, AnUnreadableRangeListRaisesBeforeAnythingIsSent) {
    TMinutes FromOne({480, 540}, 1);
    EXPECT_THROW(Send(FromOne), EVariantError);
    // Two ranges need four minutes, and this list has three.
    TMinutes TooFew({480, 540, 600});
    EXPECT_THROW(Send(TooFew, 2), EVariantError);

    // The second range's element fails after the first range was read.
    VIREDE_VARIANT Elements[4] = {};
    // The first range is valid and covers the whole day, so sending chunks while still reading the
    // list would be noticed.
    Elements[0].vt = Elements[1].vt = VIREDE_VT_I4;
    Elements[0].u.lVal = 0;
    Elements[1].u.lVal = 1439;
    Elements[2].vt = Elements[3].vt = VIREDE_VT_NULL;
    VIREDE_SAFEARRAY Array{};
    Array.cDims = 1;
    Array.cbElements = sizeof(VIREDE_VARIANT);
    Array.pvData = Elements;
    Array.rgsabound[0] = {4, 0};
    VIREDE_VARIANT V{};
    V.vt = VIREDE_VT_ARRAY | VIREDE_VT_VARIANT;
    V.u.parray = &Array;
    EXPECT_THROW(Controller.SendTimeZone(3, 2, V), EVariantError);

    // One check serves all three calls, as the requests were not cleared in between.
    EXPECT_FALSE(Peer.WaitForRequests(1, 60));
}

TEST_F(TimeZones, PlainMinutesWithoutAnArraySendNothing) {
    // A null array is refused only when the count asks for data; with a count of 0 it is an
    // ordinary empty zone.
    EXPECT_EQ(Controller.SendTimeZoneMinutes(3, 1, nullptr), 0);
    EXPECT_FALSE(Peer.WaitForRequests(1, 60));
    AcceptAll();
    EXPECT_EQ(Controller.SendTimeZoneMinutes(3, 0, nullptr), 1);
    EXPECT_EQ(Sent(), (std::vector<std::string>{Empty0, Empty1, Empty2}));
}

TEST_F(TimeZones, ZoneAndAddressGoIntoEveryChunk) {
    Controller.SetControllerID(0x20);
    // Minutes 0 and 4 share slot 0, giving 80 as the first bitmap byte. The sum is 1ED, so the
    // checksum is ED.
    TMinutes M({0, 4});
    AcceptAll();
    EXPECT_EQ(Controller.SendTimeZone(0xFE, M.Count(), M.Variant), 1);
    const auto Frames = Sent();
    ASSERT_EQ(Frames.size(), 3u);
    EXPECT_EQ(Frames[0],
              "33 20 0E 0E FE 00 80 00 00 00 00 00 00 00 00 00 00 00 " +
                  ToHex({static_cast<uint8_t>(0x33 + 0x20 + 0x0E + 0x0E + 0xFE + 0x80)}));
    EXPECT_EQ(Frames[2].substr(0, 17), "33 20 0E 0E FE 02");
    EXPECT_TRUE(Services.Pauses.empty());
}

}  // namespace
}  // namespace virede::test
