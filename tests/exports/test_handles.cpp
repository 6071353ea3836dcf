// The handle API: independent controllers beside the library's single one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "ExportFixture.h"

namespace virede::test {
namespace {

// Owns one controller for the scope of a test, so an assertion that returns early still destroys
// it. The conversion lets the object be passed straight to the C functions.
class Handle {
public:
    Handle() : H(virede_create()) {}
    ~Handle() { virede_destroy(H); }
    operator virede_handle() const { return H; }
    virede_handle H;
};

// A new handle starts on the serial link, so it has to be switched to UDP before it can reach a
// peer. WaitMs is how long a missing reply may hold up a call.
void PointAt(virede_handle H, const TUdpScriptedPeer &Peer, int32_t WaitMs = 300) {
    virede_SetConnectMethod(H, VIREDE_CM_TCPIP);
    virede_SetHost(H, "127.0.0.1");
    virede_SetHostPort(H, Peer.Port());
    virede_SetReadTimeOut(H, WaitMs);
}

// Good for texts of up to 63 characters. H must be a live handle, since the returned length is not
// looked at.
std::string Text(int32_t (*Get)(virede_handle, char *, int32_t), virede_handle H) {
    char Buf[64];
    Get(H, Buf, sizeof Buf);
    return Buf;
}

TEST(Handles, StartWithTheDefaultsOfAFreshLibrary) {
    Handle H;
    ASSERT_NE(H.H, nullptr);
    EXPECT_EQ(Text(virede_GetCOM, H), "COM1");
    EXPECT_EQ(virede_GetConnectMethod(H), VIREDE_CM_SERIAL);
    EXPECT_EQ(virede_GetControllerID(H), 1);
    EXPECT_EQ(Text(virede_GetHost, H), "127.0.0.1");
    EXPECT_EQ(virede_GetHostPort(H), 1001);
    EXPECT_EQ(virede_GetReadTimeOut(H), -2);
    EXPECT_EQ(virede_GetRetrySleep(H), 100);
    EXPECT_EQ(virede_GetRetryTime(H), 5);
    EXPECT_EQ(Text(virede_GetVersion, H), "1.0");
}

TEST(Handles, PropertiesAreTheirOwnAndTextGettersCutShort) {
    Handle A, B;
    virede_SetCOMName(A, "/dev/ttyUSB3");
    virede_SetCOM(B, 12);
    virede_SetControllerID(A, 9);
    EXPECT_EQ(Text(virede_GetCOM, A), "/dev/ttyUSB3");
    EXPECT_EQ(Text(virede_GetCOM, B), "COM12");
    EXPECT_EQ(virede_GetControllerID(B), 1);
    EXPECT_EQ(GetControllerID(), 1);  // the library's own controller is untouched

    char Small[5] = "xxxx";
    // The getter returns the full length, 12 for "/dev/ttyUSB3", even though 5 bytes hold just
    // four characters and the terminating zero. A host can thus ask without a buffer first, as the
    // last check does, and then provide 12 + 1 bytes.
    EXPECT_EQ(virede_GetCOM(A, Small, sizeof Small), 12);
    EXPECT_STREQ(Small, "/dev");
    EXPECT_EQ(virede_GetCOM(A, nullptr, 0), 12);
}

// A NULL or destroyed handle gives the operation's failure value.
TEST(Handles, NullAndDestroyedHandlesFailWithoutCrashing) {
    virede_handle Gone = virede_create();
    virede_destroy(Gone);
    virede_destroy(Gone);  // twice is harmless
    uint8_t Buf[VIREDE_RAW_BUFFER_SIZE] = {};
    // 0x77 is a marker: it must still be there after the loop, because a failed call may not write
    // the state.
    uint8_t Status = 0x77;
    uint16_t Info[7] = {};
    for (virede_handle H : {static_cast<virede_handle>(nullptr), Gone}) {
        EXPECT_EQ(virede_Connect(H), 0);
        EXPECT_EQ(virede_SendPCTime(H), -1);
        EXPECT_EQ(virede_ReadTransaction(H, Buf), -1);
        EXPECT_EQ(virede_GetDoorStatus(H, 1, &Status), 0);
        EXPECT_EQ(virede_AddUnSortedCardB(H, "1", Buf), 0);
        EXPECT_EQ(virede_SendTimeTable(H, 1, Buf), 0);
        EXPECT_EQ(virede_GetControllerInfo(H, Info), 0);
        EXPECT_EQ(virede_GetControllerDateTime(H), VIREDE_NO_DATE_TIME);
        EXPECT_EQ(virede_GetHostPort(H), 0);
        EXPECT_EQ(virede_GetCOM(H, reinterpret_cast<char *>(Buf), 8), 0);
        virede_SetHostPort(H, 5);
        virede_DirectSend(H, Buf, 3);
        virede_Disconnect(H);
    }
    EXPECT_EQ(Status, 0x77);
    // A new controller does not inherit the old number.
    Handle Fresh;
    // If the number were handed out again at once, a stale handle kept by the host would silently
    // reach the new controller.
    EXPECT_NE(Fresh.H, Gone);
}

TEST(Handles, CommandsGoToTheirOwnDestination) {
    TUdpScriptedPeer PeerA, PeerB;
    Handle A, B;
    PointAt(A, PeerA);
    PointAt(B, PeerB);
    virede_SetControllerID(B, 2);
    PeerA.Script(Ack(0x02));
    // B's peer refuses while A's accepts, so replies that were swapped would show in the two
    // results.
    PeerB.Script(Ack(0x02, 1, 2));
    EXPECT_EQ(virede_ResetController(A), 1);
    EXPECT_EQ(virede_ResetController(B), 0);
    ASSERT_EQ(PeerA.Requests().size(), 1u);
    ASSERT_EQ(PeerB.Requests().size(), 1u);
    EXPECT_EQ(ToHex(PeerA.Requests()[0].Data), "33 01 02 00 36");
    EXPECT_EQ(ToHex(PeerB.Requests()[0].Data), "33 02 02 00 37");
}

TEST(Handles, TheComponentsOwnOperations) {
    TUdpScriptedPeer Peer;
    Handle H;
    PointAt(H, Peer);

    Peer.Script(Frame(1, 0x43, {0x43, 0x18, 0x03, 0x1F, 0x0E, 0x05, 0x09}));
    const double When = virede_GetControllerDateTime(H);
    // Dates count days from 1899-12-30, with the time of day as the fraction. In the reply 0x18 is
    // 24, for 2024, and 0E 05 09 is 14:05:09. The tolerance of 1e-9 day is below 0.1 ms.
    EXPECT_NEAR(When, 45382.0 + (14 * 3600 + 5 * 60 + 9) / 86400.0, 1e-9);  // 2024-03-31 14:05:09
    // A clock reply that is no real date.
    Peer.Script(Frame(1, 0x43, {0x43, 0x18, 0x02, 0x1E, 0, 0, 0}));
    // Month 2, day 0x1E is 30 February. A reply did come, so the result is the no-date value and
    // not the fallback used for silence.
    EXPECT_EQ(virede_GetControllerDateTime(H), VIREDE_NO_DATE_TIME);
    // No reply: the component's fallback, 2001-01-01.
    Peer.Script(TReply::None());
    EXPECT_EQ(virede_GetControllerDateTime(H), 36892.0);

    Peer.Script(Ack(0x39));
    // The two times are not coded alike. The first is 18 03 1F 02 00, for year 24, month, day,
    // hour and minute, whereas the second opens with E8, the low byte of 2024 = 0x07E8.
    EXPECT_EQ(virede_SendSetSummerTime(H, 45382.0 + 2 / 24.0, 45382.0 + 3 / 24.0), 1);
    EXPECT_EQ(ToHex(Peer.Requests().back().Data),
              "33 01 39 0C 01 18 03 1F 02 00 E8 03 1F 07 03 00 CA");

    uint16_t Info[7] = {};
    Peer.Script(Frame(1, 0x42, {0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
    ASSERT_EQ(virede_GetControllerInfo(H, Info), 1);
    // Bytes pair up high byte first, but the first two words come out exchanged: reply bytes 1 2 3
    // 4 give 0x0304 in Info[0] and 0x0102 in Info[1].
    EXPECT_EQ(Info[0], 0x0304);
    EXPECT_EQ(Info[1], 0x0102);
    EXPECT_EQ(Info[6], 0x0D0E);

    uint8_t Schedule[20];
    for (int i = 0; i < 20; ++i) Schedule[i] = static_cast<uint8_t>(i);
    Peer.Script(Ack(0x14));
    // Of the 20 bytes given, the first 16 are sent. The calls below show the lower limit: 15
    // bytes, or no table, give 0 and no frame.
    EXPECT_EQ(virede_SendAutoForceCloseDoorTimeTable(H, Schedule, 20), 1);
    EXPECT_EQ(ToHex(Peer.Requests().back().Data),
              "33 01 14 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F D0");
    const size_t Sent = Peer.Requests().size();
    EXPECT_EQ(virede_SendAutoOpenDoorTimeTable(H, Schedule, 15), 0);
    EXPECT_EQ(virede_SendAutoOpenDoorTimeTable(H, nullptr, 16), 0);
    EXPECT_EQ(Peer.Requests().size(), Sent);
}

// The log in two steps: the record kept first, acknowledged after.
TEST(Handles, PeekThenAcknowledgeTheHeadRecord) {
    TUdpScriptedPeer Peer;
    Handle H;
    PointAt(H, Peer);
    // Byte 0 repeats the command and the record starts at byte 1, so Payload[1] becomes Record[0].
    // Bytes 13 and 14 are the tag, high byte first: 0x1234.
    Bytes Payload(15, 0);
    Payload[0] = 0x22;
    Payload[1] = 0xA1;
    Payload[11] = 0x01;  // asks for acknowledgement
    Payload[13] = 0x12;
    Payload[14] = 0x34;
    Peer.Script(Frame(1, 0x22, Payload));
    uint8_t Record[VIREDE_TRANSACTION_SIZE] = {};
    uint16_t Tag = 0;
    int32_t NeedsAck = 7;
    ASSERT_EQ(virede_PeekTransaction(H, Record, &Tag, &NeedsAck), 1);
    EXPECT_EQ(Record[0], 0xA1);
    EXPECT_EQ(Tag, 0x1234);
    EXPECT_EQ(NeedsAck, 1);
    EXPECT_FALSE(Peer.WaitForRequests(2, 100)) << "acknowledged before the host asked";

    virede_AcknowledgeTransaction(H, Tag);
    ASSERT_TRUE(Peer.WaitForRequests(2));
    EXPECT_EQ(Peer.Requests()[1].Data, Frame(1, 0xFF, {0x22, 0x12, 0x34}));
    // The gap covers the controller's 50 ms, counted from the read.
    EXPECT_GE(Peer.Requests()[1].Time - Peer.Requests()[0].Time, std::chrono::milliseconds(50));

    // A reply of another command is no record: nothing written.
    Peer.Script(Frame(1, 0x42, Payload));
    // 7 is neither yes nor no, so it shows whether the failed call wrote the flag.
    NeedsAck = 7;
    EXPECT_EQ(virede_PeekTransaction(H, Record, &Tag, &NeedsAck), -1);
    EXPECT_EQ(NeedsAck, 7);
    EXPECT_EQ(virede_PeekTransaction(H, nullptr, &Tag, &NeedsAck), -1);
    EXPECT_EQ(virede_PeekTransaction(nullptr, Record, &Tag, &NeedsAck), -1);
    virede_AcknowledgeTransaction(nullptr, 1);
    // Peek, acknowledgement and second peek make three requests; the calls with a null record or
    // handle must not add a fourth.
    EXPECT_FALSE(Peer.WaitForRequests(4, 100));
}

// A host that destroys a handle while another thread is still inside a
// call on it does not pull the controller out from under that call.
TEST(Handles, DestroyingAHandleInUseWaitsForTheCall) {
    TUdpScriptedPeer Peer;
    virede_handle H = virede_create();
    PointAt(H, Peer, 2000);
    Peer.Script(TReply::Whole(Ack(0x02), 300));
    std::atomic<int32_t> Result{99};
    std::thread Caller([&] { Result = virede_ResetController(H); });
    // A request at the peer proves that the other thread is inside its call, so the destroy below
    // really meets a handle in use.
    ASSERT_TRUE(Peer.WaitForRequests(1));
    virede_destroy(H);
    EXPECT_EQ(virede_GetHostPort(H), 0);  // gone for every later call
    Caller.join();
    EXPECT_EQ(Result.load(), 1);
}

// Several controllers on several threads at once: each gets exactly its
// own replies.
TEST(Handles, DistinctHandlesRunOnDistinctThreadsAtOnce) {
    // The peer's request count travels in one byte, so Rounds must not go above 256.
    constexpr int Threads = 6, Rounds = 100;
    std::vector<std::unique_ptr<TUdpScriptedPeer>> Peers;
    for (int t = 0; t < Threads; ++t) {
        Peers.push_back(std::make_unique<TUdpScriptedPeer>());
        // Each peer's records name the peer and count its requests.
        auto Count = std::make_shared<int>(0);
        // Count is a shared pointer captured by value: the local ends with each turn of the loop,
        // while the responder lives on in the peer.
        Peers.back()->SetResponder([t, Count](const Bytes &) {
            Bytes Payload(15, 0);
            Payload[0] = 0x22;
            Payload[1] = static_cast<uint8_t>(t);
            Payload[2] = static_cast<uint8_t>((*Count)++);
            return TReply::Whole(Frame(1, 0x22, Payload));
        });
    }
    std::atomic<int> Wrong{0}, Done{0};
    std::vector<std::thread> Workers;
    for (int t = 0; t < Threads; ++t) {
        Workers.emplace_back([&, t] {
            Handle H;
            // A reply that came after the time-out would answer the next round and put the later
            // counts off by one, hence the long wait.
            PointAt(H, *Peers[t], 2000);
            for (int r = 0; r < Rounds; ++r) {
                uint8_t Record[VIREDE_TRANSACTION_SIZE] = {};
                if (virede_ReadTransaction(H, Record) != 1 || Record[0] != t || Record[1] != r)
                    ++Wrong;
                else
                    ++Done;
            }
        });
    }
    // The workers use the peers and counters by reference, so they must have ended before the
    // totals are read and the peers destroyed.
    for (auto &W : Workers) W.join();
    EXPECT_EQ(Wrong.load(), 0);
    EXPECT_EQ(Done.load(), Threads * Rounds);
    // Payload[11] stays 0, so no record asks for acknowledgement and each round sends exactly one
    // request: 100 per peer.
    for (int t = 0; t < Threads; ++t) EXPECT_EQ(Peers[t]->Requests().size(), size_t{Rounds});
}

}  // namespace
}  // namespace virede::test
