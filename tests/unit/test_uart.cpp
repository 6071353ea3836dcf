// The serial link over real pseudo-terminals, with a scripted controller
// on the master side and recorded pauses and message boxes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <thread>

#include "Errors.h"
#include "RecordingServices.h"
#include "ScriptedPeer.h"
#include "SerialPort.h"
#include "UART.h"

namespace virede::test {
namespace {

using std::chrono::milliseconds;

// Fractional milliseconds, so that lower bounds such as 50.0 are not blurred by rounding.
double MsSince(Clock::time_point Start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - Start).count();
}

// A serial link that can send a frame of its own, without a command.
class TProbeUART : public TUART {
public:
    // BeginFrame gets the payload size first and returns the place where the payload goes; exactly
    // that many bytes are written there before SendRequest sends the frame.
    void Send(uint8_t Code, std::initializer_list<uint8_t> Payload) {
        uint8_t *P = BeginFrame(Code, static_cast<uint8_t>(Payload.size()));
        for (uint8_t B : Payload) *P++ = B;
        SendRequest();
    }
    // One full exchange. The result is ReceiveFrame's byte count: the whole frame's size, a
    // partial count when the reply stays incomplete, or 0 when there is none or it is too long.
    int Run(uint8_t Code, std::initializer_list<uint8_t> Payload = {}) {
        Send(Code, Payload);
        return ReceiveFrame();
    }
    // Copies from the link's receive buffer, so call it before the next exchange overwrites the
    // bytes. Count should be what Run returned.
    Bytes Reply(int Count) const { return Bytes(RecvBuf(), RecvBuf() + Count); }
};

// Everything the link hands to its trace hook, and an optional action run
// on each entry.
struct TTraceLog {
    struct TEntry {
        int32_t Direction;
        Bytes Data;
    };
    std::vector<TEntry> Entries;
    // Runs inside the hook, on the link's own call path. A test can thus act between a read and
    // the step the link takes next.
    std::function<void(const TEntry &)> OnEntry;

    // Static because the hook is a plain function with a context pointer; Context must be the log
    // given to SetTrace. The bytes are copied, so an entry stays valid after the link reuses its
    // buffer.
    static void Record(void *Context, int32_t Direction, const uint8_t *Data, int32_t Count) {
        auto *Log = static_cast<TTraceLog *>(Context);
        Log->Entries.push_back({Direction, Bytes(Data, Data + Count)});
        if (Log->OnEntry) Log->OnEntry(Log->Entries.back());
    }
    // One element per read that delivered bytes. A read that times out empty leaves no entry, so
    // the size is not the number of attempts.
    std::vector<Bytes> Received() const {
        std::vector<Bytes> R;
        for (const auto &E : Entries)
            if (E.Direction == trReceived) R.push_back(E.Data);
        return R;
    }
};

class SerialLink : public ::testing::Test {
protected:
    // The link is still closed here, so SetPort only stores the name. Each test decides itself
    // whether and when to connect.
    void SetUp() override {
        Link.SetServices(&Services);
        Link.SetTrace(&TTraceLog::Record, &Trace);
        Link.SetPort(Peer.SlavePath());
    }
    // The fatal check on the count leaves only this helper, not the calling test, which goes on
    // after a failure.
    void ExpectBoxes(size_t Count, const std::string &Text) {
        ASSERT_EQ(Services.Boxes.size(), Count);
        for (const auto &B : Services.Boxes) {
            EXPECT_EQ(B.Text, Text);
            EXPECT_EQ(B.Caption, "ZEQ DLL Exception");
            EXPECT_EQ(B.Style, 0u);
        }
    }

    // Members are destroyed in reverse order, so Link goes first while the peer, the services and
    // the trace log it points to still exist. Keep it last.
    TPtyScriptedPeer Peer;
    TRecordingServices Services;
    TTraceLog Trace;
    TProbeUART Link;
};

TEST(SerialLinkDefaults, StartsClosedOnCom1) {
    TUART Link;
    EXPECT_EQ(Link.Port(), "COM1");
    EXPECT_FALSE(Link.Connected());
    EXPECT_EQ(Link.RetryTime(), 5);
    EXPECT_EQ(Link.RetrySleep(), 100);
}

TEST_F(SerialLink, ConnectOpensThePortOnceAndDisconnectClosesIt) {
    ASSERT_TRUE(Link.Connect());
    EXPECT_TRUE(Link.Connected());
    // A second Connect succeeds without opening again; an actual second open would meet the
    // exclusive hold and show a box.
    EXPECT_TRUE(Link.Connect());
    EXPECT_TRUE(Services.Boxes.empty());

    // Held exclusively: neither a port nor a second link gets it.
    platform::TSerialPort Other;
    Other.SetPort(Peer.SlavePath());
    // The port class reports the failure by exception, whereas the link below turns the same
    // failure into a message box and a false result.
    EXPECT_THROW(Other.Open(), EComPortError);
    TRecordingServices OtherServices;
    TUART OtherLink;
    OtherLink.SetServices(&OtherServices);
    OtherLink.SetPort(Peer.SlavePath());
    EXPECT_FALSE(OtherLink.Connect());
    EXPECT_EQ(OtherServices.Boxes.size(), 1u);

    Link.Disconnect();
    EXPECT_FALSE(Link.Connected());
    Other.Open();  // released
    Other.Close();
    Link.Disconnect();  // closing twice does nothing
    EXPECT_FALSE(Link.Connected());
    EXPECT_TRUE(Link.Connect());
}

TEST_F(SerialLink, ConnectToAPortThatCannotOpenShowsOneBox) {
    // The names fail in different ways: a path that does not exist, a name that is no port, a port
    // number of zero, and a device that exists but is not a terminal.
    for (const char *Name : {"/nonexistent/tty0", "NOPE", "COM0", "/dev/null"}) {
        Services.Boxes.clear();
        Link.SetPort(Name);  // closed: only stored
        EXPECT_EQ(Link.Port(), Name);
        EXPECT_FALSE(Link.Connect()) << Name;
        EXPECT_FALSE(Link.Connected());
        ExpectBoxes(1, "Open COM Port Fail.");
    }
    // The next Connect tries again.
    Link.SetPort(Peer.SlavePath());
    EXPECT_TRUE(Link.Connect());
    // The one box is left from the last failing name; the successful Connect added none.
    EXPECT_EQ(Services.Boxes.size(), 1u);
}

TEST_F(SerialLink, FrameGoesOutWholeAndAnAcknowledgementCompletesAtOnce) {
    ASSERT_TRUE(Link.Connect());
    Peer.Script(Ack(0x0A, 0));
    // The acknowledgement has a payload of two bytes, and five more for header and checksum make
    // 7. The request's checksum is 33+01+0A+01+01 = 40.
    EXPECT_EQ(Link.Run(0x0A, {1}), 7);
    ASSERT_TRUE(Peer.WaitForRequests(1));
    EXPECT_EQ(ToHex(Peer.Requests()[0].Data), "33 01 0A 01 01 40");
    EXPECT_EQ(ToHex(Link.Reply(7)), ToHex(Ack(0x0A, 0)));
    EXPECT_TRUE(Services.Pauses.empty());
    EXPECT_TRUE(Services.Boxes.empty());
    ASSERT_EQ(Trace.Entries.size(), 2u);
    EXPECT_EQ(Trace.Entries[0].Direction, trSent);
    EXPECT_EQ(ToHex(Trace.Entries[0].Data), "33 01 0A 01 01 40");
    EXPECT_EQ(Trace.Entries[1].Direction, trReceived);
    EXPECT_EQ(ToHex(Trace.Entries[1].Data), ToHex(Ack(0x0A, 0)));
}

TEST_F(SerialLink, ReplyInTwoPiecesCompletesInTheSecondAttempt) {
    ASSERT_TRUE(Link.Connect());
    // Pauses are normally only recorded. Here the sleep must really pass, and 150 ms outlasts the
    // 80 ms delay, so the second piece is waiting when the next attempt reads.
    Services.RealPauses = true;
    Link.SetRetrySleep(150);
    const Bytes Reply = Ack(0x02, 1);
    // The second piece arrives during the sleep after the first read.
    Peer.Script(TReply{{{Bytes(Reply.begin(), Reply.begin() + 3), 0},
                        {Bytes(Reply.begin() + 3, Reply.end()), 80}}});
    EXPECT_EQ(Link.Run(0x02), 7);
    EXPECT_EQ(ToHex(Link.Reply(7)), ToHex(Reply));
    // One sleep, after the incomplete attempt; the attempt that completes the frame does not
    // sleep.
    EXPECT_EQ(Services.Pauses, std::vector<int32_t>{150});
    const auto Reads = Trace.Received();
    ASSERT_EQ(Reads.size(), 2u);
    EXPECT_EQ(ToHex(Reads[0]), "33 01 02");
    EXPECT_EQ(ToHex(Reads[1]), ToHex(Bytes(Reply.begin() + 3, Reply.end())));
}

// The length byte announces 7 bytes in total but 9 arrive in one read. The link gives up at once
// instead of cutting the frame to size.
TEST_F(SerialLink, ReplyLongerThanItsLengthGivesNothing) {
    ASSERT_TRUE(Link.Connect());
    Bytes Long = Ack(0x02, 0);
    Long.push_back(0xAA);
    Long.push_back(0xBB);
    Peer.Script(Long);
    EXPECT_EQ(Link.Run(0x02), 0);
    EXPECT_TRUE(Services.Pauses.empty());  // no sleep, no further attempt
    EXPECT_EQ(Trace.Received().size(), 1u);
}

TEST_F(SerialLink, BytesAfterACompleteReplyAreDiscarded) {
    ASSERT_TRUE(Link.Connect());
    // Two stray bytes reach the input queue after the read that completed
    // the reply, before the link looks at it.
    Trace.OnEntry = [&](const TTraceLog::TEntry &E) {
        // The hook also fires for the sent request, where stray bytes would arrive ahead of the
        // reply.
        if (E.Direction != trReceived) return;
        Peer.SendRaw(Hex("AA BB"));
        std::this_thread::sleep_for(milliseconds(30));
    };
    Peer.Script(Ack(0x02, 0));
    EXPECT_EQ(Link.Run(0x02), 7);
    Trace.OnEntry = nullptr;
    uint8_t Buf[255];
    // An empty read shows that the two stray bytes were dropped, so they cannot be taken for the
    // start of the next reply.
    EXPECT_EQ(Link.DirectReceive(Buf), 0);
    EXPECT_TRUE(Services.Boxes.empty());
}

TEST_F(SerialLink, FailingDiscardAfterACompleteReplyReachesTheCaller) {
    ASSERT_TRUE(Link.Connect());
    Trace.OnEntry = [&](const TTraceLog::TEntry &E) {
        if (E.Direction != trReceived) return;
        Peer.CloseMaster();  // the hang-up reaches the terminal shortly after
        std::this_thread::sleep_for(milliseconds(100));
    };
    Peer.Script(Ack(0x02, 0));
    // Unlike a failing read or write, which ends in a message box, a failure while discarding
    // leaves ReceiveFrame as an exception, although the reply itself was complete.
    EXPECT_THROW(Link.Run(0x02), EComPortError);
    EXPECT_TRUE(Services.Boxes.empty());
}

// A length of zero leaves four header bytes and the checksum, 33+01+02+00 = 36, so the smallest
// complete frame has five bytes.
TEST_F(SerialLink, ReplyWithLengthZeroCompletesAtFiveBytes) {
    ASSERT_TRUE(Link.Connect());
    Peer.Script(Hex("33 01 02 00 36"));
    EXPECT_EQ(Link.Run(0x02), 5);
    EXPECT_TRUE(Services.Pauses.empty());
}

// RetryTime is the number of attempts, and each one is followed by a sleep, the last included.
// Five attempts thus record five pauses and spend at least 5 x 50 = 250 ms reading.
TEST_F(SerialLink, WithoutAReplyEveryAttemptReadsAndSleeps) {
    ASSERT_TRUE(Link.Connect());
    struct {
        int32_t RetryTime;
        size_t Sleeps;
    } Cases[] = {{5, 5}, {1, 1}, {3, 3}};
    for (const auto &C : Cases) {
        Services.Pauses.clear();
        Link.SetRetryTime(C.RetryTime);
        Link.SetRetrySleep(70);
        Peer.Script(TReply::None());
        const auto Start = Clock::now();
        EXPECT_EQ(Link.Run(0x02), 0);
        const double Elapsed = MsSince(Start);
        EXPECT_EQ(Services.Pauses, std::vector<int32_t>(C.Sleeps, 70));
        EXPECT_GE(Elapsed, 50.0 * C.RetryTime);  // one 50 ms read per attempt
        EXPECT_LT(Elapsed, 3000.0);
    }
    EXPECT_TRUE(Services.Boxes.empty());
}

TEST_F(SerialLink, NoAttemptsReadNothing) {
    ASSERT_TRUE(Link.Connect());
    for (int32_t RetryTime : {0, -1}) {
        Link.SetRetryTime(RetryTime);
        // A reply is waiting; it must stay in the queue.
        Peer.Script(Ack(0x02, 0));
        // Sending and receiving are split here so that the reply can settle in the input queue
        // before ReceiveFrame is called.
        Link.Send(0x02, {});
        ASSERT_TRUE(Peer.WaitForRequests(1));
        Peer.ClearRequests();
        std::this_thread::sleep_for(milliseconds(30));
        EXPECT_EQ(Link.ReceiveFrame(), 0);
        // The receive buffer is cleared even when no attempt is made, so a caller does not see
        // bytes of an earlier reply.
        EXPECT_EQ(Link.RecvBuf()[0], 0);  // cleared all the same
        EXPECT_TRUE(Services.Pauses.empty());
        uint8_t Buf[255];
        // All 7 bytes are still there. Reading them also empties the queue for the second pass.
        EXPECT_EQ(Link.DirectReceive(Buf), 7) << RetryTime;
    }
}

// Length 2 announces 7 bytes and only 5 come. The partial count is returned as it is, so a caller
// has to compare it with the size it needs. A sleep time of 0 still goes through the pause
// service, hence two recorded pauses.
TEST_F(SerialLink, IncompleteReplyGivesItsPartialCount) {
    ASSERT_TRUE(Link.Connect());
    Link.SetRetryTime(2);
    Link.SetRetrySleep(0);
    Peer.Script(Hex("33 01 02 02 02"));  // two bytes short
    EXPECT_EQ(Link.Run(0x02), 5);
    EXPECT_EQ(Services.Pauses.size(), 2u);
}

TEST_F(SerialLink, CommandBeforeConnectShowsABoxForTheWriteAndEachRead) {
    Link.SetRetryTime(3);
    EXPECT_EQ(Link.Run(0x02), 0);
    // One box for the write and one for each of the three reads. A failed write does not stop the
    // link from trying to read.
    ExpectBoxes(4, "Serial port " + Peer.SlavePath() + " is not open");
    EXPECT_EQ(Services.Pauses.size(), 3u);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(Peer.Requests().empty());
    EXPECT_FALSE(Link.Connected());

    Services.Boxes.clear();
    uint8_t Buf[255];
    Link.DirectSend(Hex("01").data(), 1);
    EXPECT_EQ(Link.DirectReceive(Buf), 0);
    Link.DirectSend(Buf, 0);  // nothing to write, still a write to a closed port
    ExpectBoxes(3, "Serial port " + Peer.SlavePath() + " is not open");
}

TEST_F(SerialLink, RawBytesTravelUnframed) {
    ASSERT_TRUE(Link.Connect());
    // These values would suffer first if the terminal were not in raw mode, for example 0D, which
    // line processing may turn into a newline.
    const Bytes Raw = Hex("00 33 FF 0D");
    Link.DirectSend(Raw.data(), static_cast<int>(Raw.size()));
    ASSERT_TRUE(Peer.WaitForRequests(1));
    EXPECT_EQ(ToHex(Peer.Requests()[0].Data), ToHex(Raw));

    // One read, into the caller's buffer as it is, nothing discarded.
    uint8_t Buf[255];
    // The filler shows that a read of three bytes leaves the fourth untouched.
    std::fill(std::begin(Buf), std::end(Buf), 0xEE);
    Peer.SendRaw(Hex("01 02 03"));
    std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(Link.DirectReceive(Buf), 3);
    EXPECT_EQ(ToHex(Bytes(Buf, Buf + 4)), "01 02 03 EE");
    const auto Start = Clock::now();
    EXPECT_EQ(Link.DirectReceive(Buf), 0);
    EXPECT_GE(MsSince(Start), 50.0);
    EXPECT_TRUE(Services.Pauses.empty());
    EXPECT_TRUE(Services.Boxes.empty());
    // The second, empty read is not traced, which leaves one entry sent and one received.
    ASSERT_EQ(Trace.Entries.size(), 2u);
    EXPECT_EQ(ToHex(Trace.Entries[0].Data), ToHex(Raw));
    EXPECT_EQ(ToHex(Trace.Entries[1].Data), "01 02 03");
}

// On an open link SetPort closes the old port and opens the new one at once, without another
// Connect.
TEST_F(SerialLink, PortNameChangeWhileOpenReopens) {
    ASSERT_TRUE(Link.Connect());
    TPtyScriptedPeer Other;
    Link.SetPort(Other.SlavePath());
    EXPECT_TRUE(Link.Connected());
    EXPECT_EQ(Link.Port(), Other.SlavePath());
    Other.Script(Ack(0x02, 0));
    EXPECT_EQ(Link.Run(0x02), 7);
    EXPECT_TRUE(Peer.Requests().empty());
    platform::TSerialPort Probe;  // the first terminal is free again
    Probe.SetPort(Peer.SlavePath());
    Probe.Open();
    Probe.Close();

    // A name that opens nothing: the error reaches the caller, the port is
    // closed while the link still counts as connected.
    EXPECT_THROW(Link.SetPort("NOPE"), EComPortError);
    EXPECT_TRUE(Link.Connected());
    // Connect trusts the link's connected state and does not try the port again. That is why the
    // command below fails with three boxes, one write and two reads, until Disconnect resets the
    // state.
    EXPECT_TRUE(Link.Connect());
    EXPECT_TRUE(Services.Boxes.empty());
    Link.SetRetryTime(2);
    Link.SetRetrySleep(0);
    EXPECT_EQ(Link.Run(0x02), 0);
    ExpectBoxes(3, "Serial port NOPE is not open");

    // Disconnect and Connect open the port again.
    Link.Disconnect();
    // The link is closed now, so the name is only stored and Connect does the opening.
    Link.SetPort(Peer.SlavePath());
    ASSERT_TRUE(Link.Connect());
    Peer.Script(Ack(0x02, 0));
    EXPECT_EQ(Link.Run(0x02), 7);
}

TEST_F(SerialLink, VanishedDeviceGivesBoxesNotAHang) {
    ASSERT_TRUE(Link.Connect());
    Link.SetRetrySleep(10);
    Peer.CloseMaster();
    std::this_thread::sleep_for(milliseconds(100));  // the hang-up arrives
    const auto Start = Clock::now();
    EXPECT_EQ(Link.Run(0x02), 0);
    EXPECT_LT(MsSince(Start), 5000.0);
    // One box for the write, one per read attempt.
    ASSERT_EQ(Services.Boxes.size(), 6u);
    // Searching backwards from position 0 tests for a prefix. The rest of the text is not
    // compared.
    EXPECT_EQ(Services.Boxes[0].Text.rfind("Cannot write to serial port ", 0), 0u)
        << Services.Boxes[0].Text;
    for (size_t i = 1; i < Services.Boxes.size(); ++i)
        EXPECT_EQ(Services.Boxes[i].Text.rfind("Cannot read from serial port ", 0), 0u)
            << Services.Boxes[i].Text;
    for (const auto &B : Services.Boxes) EXPECT_EQ(B.Caption, "ZEQ DLL Exception");
    EXPECT_EQ(Services.Pauses.size(), 5u);

    Services.Boxes.clear();
    uint8_t Buf[255];
    EXPECT_EQ(Link.DirectReceive(Buf), 0);
    EXPECT_EQ(Services.Boxes.size(), 1u);
    // Closing must also work when the device behind the port is gone.
    Link.Disconnect();
    EXPECT_FALSE(Link.Connected());
}

}  // namespace
}  // namespace virede::test
