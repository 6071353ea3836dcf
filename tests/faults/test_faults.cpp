// Fault tests: the component against devices and peers that misbehave.
//
// Every call is timed: no call may take longer than the bound that the
// host's settings give it (RetryTime x (50 ms + RetrySleep) on the serial
// line, ReadTimeOut on UDP, plus the command's fixed pause), with a
// generous margin for loaded machines and sanitizer builds.  Every result
// is checked against what the result rules give for what arrived.
//
// Network traffic stays on loopback: the "unresolvable" host names used
// here fail inside the resolver (a label longer than 63 characters, a
// blank) and never become a DNS query; a name such as nonexistent.invalid
// would be sent to the configured name server, which is not on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Controller.h"
#include "RecordingServices.h"
#include "ScriptedPeer.h"
#include "SimFaults.h"
#include "SimProcess.h"

namespace virede::test {
namespace {

using std::chrono::milliseconds;

// Slack on every upper bound: scheduling, sanitizers, a busy machine.
constexpr int64_t Margin = 400;

int64_t MsSince(Clock::time_point Start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - Start).count();
}

void SleepMs(int Ms) { std::this_thread::sleep_for(milliseconds(Ms)); }

// One command of the component as a test calls it: its name, the call
// (Booleans as 1 and 0), the result of a missing reply, and the fixed
// pause the command makes.
struct TCommand {
    const char *Name;
    std::function<int32_t(TController &)> Run;
    int32_t Missing;
    int PauseMs = 0;
};

uint8_t GCardRecord[20] = {1, 2, 3, 4, 1, 12, 30, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0xD2, 0x04, 0, 0};
int32_t GZone[2] = {480, 540};

std::vector<TCommand> Commands() {
    return {
        {"SendPCTime", [](TController &C) { return C.SendPCTime(); }, -1},
        {"AddSortedCardB", [](TController &C) { return C.AddSortedCardB(3, GCardRecord); }, -1},
        {"SendTimeZoneMinutes", [](TController &C) { return C.SendTimeZoneMinutes(2, 1, GZone); },
         -1},
        {"SendSetLCDText", [](TController &C) { return C.SendSetLCDText("hello"); }, -1},
        {"OpenDoorNow", [](TController &C) { return int32_t{C.OpenDoorNow(1, 0, 0)}; }, 0},
        {"SetAllowAnyCard", [](TController &C) { return int32_t{C.SetAllowAnyCard(true)}; }, 0},
        {"ReadTransaction",
         [](TController &C) {
             uint8_t Buffer[14];
             std::memset(Buffer, 0xEE, sizeof Buffer);
             const int32_t R = C.ReadTransaction(Buffer);
             for (uint8_t B : Buffer)
                 if (R != 1 && B != 0xEE) ADD_FAILURE() << "ReadTransaction wrote the buffer";
             return R;
         },
         -1},
        {"GetDoorStatus",
         [](TController &C) {
             uint8_t Status = 0xEE;
             const bool R = C.GetDoorStatus(1, &Status);
             if (!R) {
                 EXPECT_EQ(Status, 0xEE) << "GetDoorStatus wrote the state";
             }
             return int32_t{R};
         },
         0, 100},
    };
}

// --- a serial device that vanishes --------------------------------------

class SerialDevice : public ::testing::Test {
protected:
    static constexpr int RetryTime = 3;
    static constexpr int RetrySleep = 20;

    void SetUp() override {
        Services.RealPauses = true;
        Controller.SetServices(&Services);
        Controller.SetRetryTime(RetryTime);
        Controller.SetRetrySleep(RetrySleep);
    }

    // The longest a command may take on this line, by the host's settings.
    static int64_t Bound(int PauseMs = 0) {
        return RetryTime * (50 + RetrySleep) + PauseMs + Margin;
    }

    void ExpectOnlySerialBoxes() {
        for (const auto &B : Services.Boxes) EXPECT_EQ(B.Caption, SerialCaption) << B.Text;
    }

    TRecordingServices Services;
    TController Controller;
};

TEST_F(SerialDevice, VanishingMidSessionGivesMissingRepliesUntilDisconnectAndConnect) {
    TPtyScriptedPeer Device;
    Controller.SetCOM(Device.SlavePath());
    ASSERT_TRUE(Controller.Connect());
    Device.Script(Ack(0x02));
    EXPECT_EQ(Controller.ResetController(), 1);

    Device.CloseMaster();
    SleepMs(20);
    for (const TCommand &C : Commands()) {
        SCOPED_TRACE(C.Name);
        Services.Boxes.clear();
        const auto Start = Clock::now();
        EXPECT_EQ(C.Run(Controller), C.Missing);
        EXPECT_LE(MsSince(Start), Bound(C.PauseMs));
        // One box from the write, one from each read attempt.
        EXPECT_EQ(Services.Boxes.size(), 1u + RetryTime);
        ExpectOnlySerialBoxes();
    }

    // The link still counts as connected: Connect alone changes nothing.
    Services.Boxes.clear();
    EXPECT_TRUE(Controller.Connect());
    EXPECT_TRUE(Services.Boxes.empty());
    EXPECT_EQ(Controller.SendPCTime(), -1);
    EXPECT_EQ(Services.Boxes.size(), 1u + RetryTime);

    // The device comes back under a new name.
    TPtyScriptedPeer Back;
    Controller.Disconnect();
    Controller.SetCOM(Back.SlavePath());
    Services.Boxes.clear();
    ASSERT_TRUE(Controller.Connect());
    Back.Script(Ack(0x01));
    const auto Start = Clock::now();
    EXPECT_EQ(Controller.SendPCTime(), 1);
    EXPECT_LE(MsSince(Start), Bound());
    EXPECT_TRUE(Services.Boxes.empty());
}

TEST_F(SerialDevice, NamingTheNewDeviceWhileConnectedMovesTheOpenPortToIt) {
    TPtyScriptedPeer Device;
    Controller.SetCOM(Device.SlavePath());
    ASSERT_TRUE(Controller.Connect());
    Device.CloseMaster();
    SleepMs(20);
    EXPECT_EQ(Controller.SendPCTime(), -1);

    TPtyScriptedPeer Back;
    Services.Boxes.clear();
    Controller.SetCOM(Back.SlavePath());  // closes the dead port, opens the new one
    Back.Script(Ack(0x01));
    EXPECT_EQ(Controller.SendPCTime(), 1);
    EXPECT_TRUE(Services.Boxes.empty());
}

TEST_F(SerialDevice, VanishingInTheMiddleOfAReplyGivesTheResultOfAPartialReply) {
    TPtyScriptedPeer Device;
    Controller.SetCOM(Device.SlavePath());
    ASSERT_TRUE(Controller.Connect());
    const Bytes Reply = Ack(0x01);
    Device.Script(TReply::Whole(Bytes(Reply.begin(), Reply.begin() + 3)));
    std::thread Unplug([&] {
        if (Device.WaitForRequests(1)) SleepMs(10);
        Device.CloseMaster();
    });
    const auto Start = Clock::now();
    const int32_t Result = Controller.SendPCTime();
    const int64_t Took = MsSince(Start);
    Unplug.join();
    EXPECT_EQ(Result, -1);  // 3 bytes (or none, if the hang-up flushed them)
    EXPECT_LE(Took, Bound());
    EXPECT_LE(Services.Boxes.size(), static_cast<size_t>(RetryTime));
    ExpectOnlySerialBoxes();
}

TEST_F(SerialDevice, TruncatedAndOverlongRepliesOnTheLine) {
    TPtyScriptedPeer Device;
    Controller.SetCOM(Device.SlavePath());
    ASSERT_TRUE(Controller.Connect());
    const Bytes Reply = Ack(0x01);
    const Bytes Short(Reply.begin(), Reply.begin() + 4);
    Bytes Long = Reply;
    Long.push_back(0x33);
    Long.push_back(0x01);
    Bytes WrongSum = Reply;
    WrongSum.back() ^= 0x5A;
    struct TCase {
        const char *Name;
        Bytes Reply;
        int32_t Status;  // SendPCTime: status result
        int32_t Length;  // AddSortedCardB: length result
    } Cases[] = {
        // 4 of 7 bytes: the partial count after the attempts.
        {"truncated", Short, -1, 0},
        // 9 bytes in one read: more than the reply's own length.
        {"overlong", Long, -1, -1},
        // The checksum is not verified.
        {"wrong checksum", WrongSum, 1, 1},
    };
    for (const TCase &C : Cases) {
        SCOPED_TRACE(C.Name);
        for (int Rule = 0; Rule < 2; ++Rule) {
            Device.Script(C.Reply);
            const auto Start = Clock::now();
            const int32_t R =
                Rule == 0 ? Controller.SendPCTime() : Controller.AddSortedCardB(1, GCardRecord);
            EXPECT_LE(MsSince(Start), Bound());
            EXPECT_EQ(R, Rule == 0 ? C.Status : C.Length);
            SleepMs(40);  // nothing left over on the line
        }
    }
    EXPECT_TRUE(Services.Boxes.empty());
}

TEST_F(SerialDevice, SimulatorStoppedAndStartedAgain) {
    auto Sim = std::make_unique<TSimProcess>(std::vector<std::string>{"--serial", "--seed", "1"});
    Controller.SetCOM(Sim->SerialPath());
    ASSERT_TRUE(Controller.Connect());
    EXPECT_EQ(Controller.SendPCTime(), 1);
    ASSERT_TRUE(Sim->Command("swipe 1234"));
    uint8_t Record[14] = {};
    EXPECT_EQ(Controller.ReadTransaction(Record), 1);

    EXPECT_EQ(Sim->Stop(), 0);
    for (const TCommand &C : Commands()) {
        SCOPED_TRACE(C.Name);
        const auto Start = Clock::now();
        EXPECT_EQ(C.Run(Controller), C.Missing);
        EXPECT_LE(MsSince(Start), Bound(C.PauseMs));
    }
    EXPECT_FALSE(Services.Boxes.empty());
    ExpectOnlySerialBoxes();

    TSimProcess Again({"--serial", "--seed", "2"});
    Controller.Disconnect();
    Controller.SetCOM(Again.SerialPath());
    Services.Boxes.clear();
    ASSERT_TRUE(Controller.Connect());
    EXPECT_EQ(Controller.SendPCTime(), 1);
    uint8_t State = 0xEE;
    EXPECT_TRUE(Controller.GetDoorStatus(1, &State));
    EXPECT_EQ(State, 0);
    // A new controller: its log is empty (the 7-byte answer is no record).
    EXPECT_EQ(Controller.ReadTransaction(Record), -1);
    EXPECT_TRUE(Services.Boxes.empty());
}

TEST_F(SerialDevice, SplitRepliesFromTheSimulatorCompleteWithinTheAttempts) {
    TSimProcess Sim({"--serial", "--seed", "7", "--split", "1:30"});
    Controller.SetRetryTime(5);
    Controller.SetRetrySleep(10);
    Controller.SetCOM(Sim.SerialPath());
    ASSERT_TRUE(Controller.Connect());
    for (int I = 0; I < 10; ++I) {
        const auto Start = Clock::now();
        EXPECT_EQ(Controller.SendPCTime(), 1);
        EXPECT_EQ(Controller.AddSortedCardB(static_cast<uint16_t>(I), GCardRecord), 1);
        EXPECT_LE(MsSince(Start), 2 * (5 * (50 + 10) + Margin));
    }
    EXPECT_TRUE(Services.Boxes.empty());
}

// --- UDP destinations that do not exist ----------------------------------

// A port on 127.0.0.1 that nothing listens on: bound, then closed.
uint16_t ClosedLoopbackPort() {
    const int S = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(S, reinterpret_cast<sockaddr *>(&A), sizeof A);
    socklen_t L = sizeof A;
    ::getsockname(S, reinterpret_cast<sockaddr *>(&A), &L);
    ::close(S);
    return ntohs(A.sin_port);
}

class UdpDestination : public ::testing::Test {
protected:
    static constexpr int ReadTimeOut = 80;

    void SetUp() override {
        Controller.SetServices(&Services);
        Controller.SetConnectMethod(cmTCPIP);
        Controller.SetReadTimeOut(ReadTimeOut);
    }

    void PointAtPeer() {
        Controller.SetHost("127.0.0.1");
        Controller.SetHostPort(Peer.Port());
    }

    TUdpScriptedPeer Peer;
    TRecordingServices Services;
    TController Controller;
};

TEST_F(UdpDestination, MissingDestinationsGiveMissingRepliesWithinTheReadTimeOut) {
    struct TCase {
        const char *Name;
        std::string Host;
        uint16_t Port;
    } Cases[] = {
        {"closed port (port unreachable)", "127.0.0.1", ClosedLoopbackPort()},
        {"port 0 (refused by the system)", "127.0.0.1", 0},
        {"unresolvable name", std::string(70, 'x') + ".invalid", Peer.Port()},
        {"name with a blank", "no such host", Peer.Port()},
        {"empty host", "", Peer.Port()},
    };
    for (const TCase &D : Cases) {
        SCOPED_TRACE(D.Name);
        // Once on a fresh socket, once on one that has already exchanged.
        for (int Round = 0; Round < 2; ++Round) {
            if (Round == 1) {
                PointAtPeer();
                Peer.Script(Ack(0x01));
                ASSERT_EQ(Controller.SendPCTime(), 1);
            }
            Controller.SetHost(D.Host);
            Controller.SetHostPort(D.Port);
            for (const TCommand &C : Commands()) {
                SCOPED_TRACE(C.Name);
                const auto Start = Clock::now();
                EXPECT_EQ(C.Run(Controller), C.Missing);
                EXPECT_LE(MsSince(Start), ReadTimeOut + C.PauseMs + Margin);
            }
            uint8_t Raw[255];
            const auto Start = Clock::now();
            Controller.DirectSend(Raw, 3);
            EXPECT_EQ(Controller.DirectReceive(Raw), 0);
            EXPECT_LE(MsSince(Start), ReadTimeOut + Margin);
            Controller.Disconnect();
        }
        // Back to the live destination, without reconnecting.
        PointAtPeer();
        Peer.Script(Ack(0x01));
        EXPECT_EQ(Controller.SendPCTime(), 1);
    }
    EXPECT_TRUE(Services.Boxes.empty());
}

// --- replies that break the rules: queued datagrams, one per command ------

// A plain UDP socket on a loopback address.
class TLoopbackSocket {
public:
    TLoopbackSocket(const char *Address, uint16_t Port) {
        FFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        ::inet_pton(AF_INET, Address, &A.sin_addr);
        A.sin_port = htons(Port);
        if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr *>(&A), sizeof A) != 0) {
            if (FFd >= 0) ::close(FFd);
            FFd = -1;
            return;
        }
        socklen_t L = sizeof A;
        ::getsockname(FFd, reinterpret_cast<sockaddr *>(&A), &L);
        FPort = ntohs(A.sin_port);
    }
    ~TLoopbackSocket() {
        if (FFd >= 0) ::close(FFd);
    }
    bool Ok() const { return FFd >= 0; }
    uint16_t Port() const { return FPort; }
    void SendTo(const sockaddr_in &To, const Bytes &Data) {
        ::sendto(FFd, Data.data(), Data.size(), 0, reinterpret_cast<const sockaddr *>(&To),
                 sizeof To);
    }
    // The next datagram within TimeoutMs, with its sender; nullopt: none.
    std::optional<Bytes> Receive(int TimeoutMs, sockaddr_in *From = nullptr) {
        pollfd P{FFd, POLLIN, 0};
        if (::poll(&P, 1, TimeoutMs) <= 0) return std::nullopt;
        uint8_t Buf[2048];
        sockaddr_in A{};
        socklen_t L = sizeof A;
        const ssize_t N = ::recvfrom(FFd, Buf, sizeof Buf, 0, reinterpret_cast<sockaddr *>(&A), &L);
        if (N < 0) return std::nullopt;
        if (From) *From = A;
        return Bytes(Buf, Buf + N);
    }

private:
    int FFd = -1;
    uint16_t FPort = 0;
};

// The library sends to Controller (127.0.0.1:P), which never answers by
// itself; the test queues datagrams on the library's socket from there,
// from another port and from another loopback address with the same port,
// before the commands run.
class QueuedReplies : public ::testing::Test {
protected:
    static constexpr int ReadTimeOut = 200;

    void SetUp() override {
        ASSERT_TRUE(Device.Ok());
        ASSERT_TRUE(OtherPort.Ok());
        Controller.SetServices(&Services);
        Controller.SetConnectMethod(cmTCPIP);
        Controller.SetHost("127.0.0.1");
        Controller.SetHostPort(Device.Port());
        Controller.SetReadTimeOut(ReadTimeOut);
        // A raw datagram tells where the library receives.
        const uint8_t Probe = 0;
        Controller.DirectSend(&Probe, 1);
        auto Got = Device.Receive(1000, &Library);
        ASSERT_TRUE(Got);
    }

    // The requests that reached the device so far.
    std::vector<Bytes> Requests() {
        std::vector<Bytes> Out;
        while (auto R = Device.Receive(0)) Out.push_back(*R);
        return Out;
    }

    TLoopbackSocket Device{"127.0.0.1", 0};
    TLoopbackSocket OtherPort{"127.0.0.1", 0};
    TLoopbackSocket OtherAddress{"127.0.0.2", Device.Port()};
    sockaddr_in Library{};
    TRecordingServices Services;
    TController Controller;
};

Bytes WithByte(Bytes Data, size_t Index, uint8_t Value) {
    Data[Index] = Value;
    return Data;
}

Bytes Record(uint8_t AckFlag, uint8_t TagHi, uint8_t TagLo) {
    return Frame(1, 0x22, {0x22, 0, 0, 4, 0xD2, 1, 0x01, 0, 0, 0, 1, AckFlag, 0x01, TagHi, TagLo});
}

TEST_F(QueuedReplies, EachCommandTakesTheNextDatagramWhateverItHolds) {
    const bool HaveOtherAddress = OtherAddress.Ok();
    const Bytes Good = Ack(0x01);
    uint8_t RecordBuffer[14];
    std::memset(RecordBuffer, 0xEE, sizeof RecordBuffer);
    const Bytes WrongSumRecord = WithByte(Record(1, 0x00, 0x07), 19, 0x00);
    Bytes Truncated = Record(1, 0, 8);
    Truncated.pop_back();
    struct TRow {
        const char *What;
        TLoopbackSocket *From;
        Bytes Datagram;
        const char *Command;
        std::function<int32_t()> Run;
        int32_t Expected;
    };
    auto PCTime = [&] { return Controller.SendPCTime(); };
    auto CardB = [&] { return Controller.AddSortedCardB(1, GCardRecord); };
    auto Door = [&] { return int32_t{Controller.OpenDoorNow(1, 0, 0)}; };
    auto Transaction = [&] { return Controller.ReadTransaction(RecordBuffer); };
    auto DoorStatus = [&] {
        uint8_t S = 0xEE;
        return int32_t{Controller.GetDoorStatus(1, &S)};
    };
    std::vector<TRow> Rows = {
        {"a reply from another port", &OtherPort, Good, "SendPCTime", PCTime, -1},
        {"a stale acknowledgement of another command", &Device, Ack(0x02), "SendPCTime", PCTime, 1},
        {"a wrong checksum", &Device, WithByte(Good, 6, 0x00), "SendPCTime", PCTime, 1},
        {"a wrong length byte", &Device, WithByte(Good, 3, 3), "SendPCTime", PCTime, -1},
        {"a wrong length byte", &Device, WithByte(Good, 3, 1), "AddSortedCardB", CardB, -1},
        {"truncated to 6 bytes", &Device, Bytes(Good.begin(), Good.end() - 1), "SendPCTime", PCTime,
         -1},
        {"a whole 8-byte frame", &Device, Frame(1, 0x01, {0x01, 0, 0}), "AddSortedCardB", CardB, 0},
        {"a refusal", &Device, Ack(0x01, 1), "SendPCTime", PCTime, 0},
        {"a refusal", &Device, Ack(0x09, 1), "OpenDoorNow", Door, 1},
        {"a record", &Device, Record(1, 0, 9), "SendPCTime", PCTime, -1},
        {"an acknowledgement", &Device, Good, "ReadTransaction", Transaction, -1},
        {"a record truncated to 19 bytes", &Device, Truncated, "ReadTransaction", Transaction, -1},
        // A damaged record is neither taken nor acknowledged; the intact
        // one that follows is.
        {"a record with a wrong checksum", &Device, WrongSumRecord, "ReadTransaction", Transaction,
         -1},
        {"the record again, intact", &Device, Record(1, 0x00, 0x07), "ReadTransaction", Transaction,
         1},
        {"the state of another door", &Device, Frame(1, 0x20, {0x20, 2, 0}), "GetDoorStatus",
         DoorStatus, 0},
        {"an empty datagram", &Device, Bytes{}, "SendPCTime", PCTime, -1},
        {"256 bytes", &Device, WithByte(Bytes(256, 0), 3, 251), "SendPCTime", PCTime, -1},
        {"300 bytes", &Device, Bytes(300, 0x33), "AddSortedCardB", CardB, -1},
        {"a valid frame of 255 bytes", &Device, Frame(1, 0x01, Bytes(250, 0)), "AddSortedCardB",
         CardB, 0},
        {"the reply it expects", &Device, Good, "SendPCTime", PCTime, 1},
    };
    if (HaveOtherAddress)
        Rows.insert(Rows.begin() + 1, TRow{"a reply from 127.0.0.2, same port", &OtherAddress, Good,
                                           "SendPCTime", PCTime, -1});

    for (TRow &R : Rows) R.From->SendTo(Library, R.Datagram);
    for (TRow &R : Rows) {
        SCOPED_TRACE(std::string(R.Command) + " after " + R.What);
        const auto Start = Clock::now();
        EXPECT_EQ(R.Run(), R.Expected);
        // The datagram was waiting: nothing waits for the time-out.
        EXPECT_LT(MsSince(Start), ReadTimeOut);
    }
    // Only the intact record was taken, and acknowledged.
    const Bytes Intact = Record(1, 0x00, 0x07);
    EXPECT_EQ(Bytes(RecordBuffer, RecordBuffer + 14),
              Bytes(Intact.begin() + 5, Intact.begin() + 19));
    std::vector<Bytes> Sent = Requests();
    ASSERT_EQ(Sent.size(), Rows.size() + 1);  // one frame each, one acknowledgement
    size_t Acks = 0;
    for (const Bytes &S : Sent)
        if (S.size() > 2 && S[2] == 0xFF) {
            ++Acks;
            EXPECT_EQ(ToHex(S), "33 01 FF 03 22 00 07 5F");
        }
    EXPECT_EQ(Acks, 1u);

    // The queue is empty now: the next command waits out its time-out.
    const auto Start = Clock::now();
    EXPECT_EQ(Controller.SendPCTime(), -1);
    EXPECT_GE(MsSince(Start), ReadTimeOut - 10);
    EXPECT_LE(MsSince(Start), ReadTimeOut + Margin);
    EXPECT_TRUE(Services.Boxes.empty());
}

TEST_F(QueuedReplies, AFloodOfStrayRepliesIsAnsweredOneCommandAtATime) {
    // A hundred refusals queued before the host asks: each command takes
    // one of them, whatever it sent, until they are used up.
    constexpr int Flood = 100;
    for (int I = 0; I < Flood; ++I) Device.SendTo(Library, Ack(0x02, 1));
    const auto Start = Clock::now();
    for (int I = 0; I < Flood; ++I) {
        ASSERT_EQ(Controller.SendPCTime(), 0) << "command " << I;
    }
    EXPECT_LT(MsSince(Start), ReadTimeOut + Margin);
    EXPECT_EQ(Controller.SendPCTime(), -1);
    EXPECT_EQ(Requests().size(), static_cast<size_t>(Flood + 1));
}

TEST_F(QueuedReplies, AReplyFromAnotherPortHidesTheRealReplyBehindIt) {
    // A spoofed datagram that arrives first ends the read at once; the
    // real reply stays queued and answers the next command.
    OtherPort.SendTo(Library, Ack(0x01));
    Device.SendTo(Library, Ack(0x01, 1));
    const auto Start = Clock::now();
    EXPECT_EQ(Controller.SendPCTime(), -1);
    EXPECT_LT(MsSince(Start), ReadTimeOut);
    EXPECT_EQ(Controller.SendPCTime(), 0);
    EXPECT_EQ(Controller.SendPCTime(), -1);
}

// --- the simulator's faults over UDP -------------------------------------

class SimulatorFaults : public ::testing::Test {
protected:
    static constexpr int ReadTimeOut = 100;

    void Start(std::vector<std::string> Args) {
        Args.insert(Args.begin(), {"--udp", "127.0.0.1:0"});
        Sim = std::make_unique<TSimProcess>(Args);
        Controller.SetServices(&Services);
        Controller.SetConnectMethod(cmTCPIP);
        Controller.SetHost("127.0.0.1");
        Controller.SetHostPort(Sim->UdpPort());
        Controller.SetReadTimeOut(ReadTimeOut);
    }

    nlohmann::json Status() {
        auto Line = Sim->Command("status");
        return Line ? nlohmann::json::parse(*Line) : nlohmann::json();
    }

    std::unique_ptr<TSimProcess> Sim;
    TRecordingServices Services;
    TController Controller;
};

TEST_F(SimulatorFaults, EveryReplyFromAnotherPortIsRefusedAtOnce) {
    Start({"--other-port", "1", "--seed", "3"});
    const auto Cs = Commands();
    for (const TCommand &C : Cs) {
        SCOPED_TRACE(C.Name);
        const auto Began = Clock::now();
        EXPECT_EQ(C.Run(Controller), C.Missing);
        EXPECT_LE(MsSince(Began), ReadTimeOut + Margin);
    }
    // The controller did see and answer every request.
    EXPECT_EQ(Status()["frames"]["handled"].get<int>(), static_cast<int>(Cs.size()));
}

TEST_F(SimulatorFaults, EveryRequestLostGivesMissingRepliesAfterTheReadTimeOut) {
    Start({"--drop", "1", "--seed", "4"});
    const auto Cs = Commands();
    for (const TCommand &C : Cs) {
        SCOPED_TRACE(C.Name);
        const auto Began = Clock::now();
        EXPECT_EQ(C.Run(Controller), C.Missing);
        EXPECT_GE(MsSince(Began), ReadTimeOut - 10);
        EXPECT_LE(MsSince(Began), ReadTimeOut + Margin);
    }
    const auto S = Status();
    EXPECT_EQ(S["frames"]["dropped"].get<int>(), static_cast<int>(Cs.size()));
    EXPECT_EQ(S["frames"]["handled"].get<int>(), 0);
}

TEST_F(SimulatorFaults, ALateReplyAnswersTheNextCommand) {
    Start({"--delay", "1:300", "--seed", "5"});
    uint8_t Record[14];
    // The log is empty: the 7-byte answer to 0x22 comes 300 ms late.
    auto Began = Clock::now();
    EXPECT_EQ(Controller.ReadTransaction(Record), -1);
    EXPECT_LE(MsSince(Began), ReadTimeOut + Margin);
    SleepMs(350);
    // That acknowledgement (status 0) is taken as the clock's answer.
    Began = Clock::now();
    EXPECT_EQ(Controller.SendPCTime(), 1);
    EXPECT_LT(MsSince(Began), ReadTimeOut);
    // The clock's own answer is still on its way; it is the next one read.
    Controller.SetReadTimeOut(1000);
    uint8_t Raw[255];
    ASSERT_EQ(Controller.DirectReceive(Raw), 7);
    EXPECT_EQ(Raw[2], 0x01);
}

TEST_F(SimulatorFaults, CorruptedRepliesGiveWhatTheRulesGiveForTheFlippedBit) {
    // Every reply has one bit flipped.  The decisions are replayed from the
    // seed: one draw per frame the simulator receives.
    constexpr uint64_t Seed = 11;
    Start({"--corrupt", "1", "--seed", std::to_string(Seed)});
    sim::TFaultConfig Config;
    Config.Corrupt = 1;
    sim::TFaults Faults(Config, Seed);
    int Seen[3] = {};
    for (int I = 0; I < 60; ++I) {
        const sim::TFaultPlan Plan = Faults.Plan(7);
        ASSERT_TRUE(Plan.Corrupt);
        const bool LengthByte = Plan.CorruptIndex == 3;
        const bool StatusByte = Plan.CorruptIndex == 5;
        SCOPED_TRACE("command " + std::to_string(I) + ", byte " +
                     std::to_string(Plan.CorruptIndex));
        const auto Began = Clock::now();
        if (I % 2 == 0) {
            // Status result: the length byte loses the reply, the status
            // byte turns it into a refusal, any other byte is not looked at.
            const int32_t R = Controller.SendPCTime();
            EXPECT_EQ(R, LengthByte ? -1 : StatusByte ? 0 : 1);
            ++Seen[R + 1];
        } else {
            // Length result: only the length byte matters.
            EXPECT_EQ(Controller.AddSortedCardB(static_cast<uint16_t>(I), GCardRecord),
                      LengthByte ? -1 : 1);
        }
        EXPECT_LE(MsSince(Began), ReadTimeOut + Margin);
    }
    // The seed gave all three outcomes.
    EXPECT_GT(Seen[0], 0);
    EXPECT_GT(Seen[1], 0);
    EXPECT_GT(Seen[2], 0);
}

}  // namespace
}  // namespace virede::test
