// The built virede-sim as a child process: its ready line, frames over a
// real UDP socket on 127.0.0.1 and over its pseudo-terminal, commands on
// standard input and on the control socket, faults, and a clean end on
// SIGTERM and SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "SimFrame.h"
#include "SimProcess.h"

namespace virede::test {
namespace {

using sim::Bytes;
using sim::MakeFrame;
using sim::ToHex;
using Clock = std::chrono::steady_clock;

// The acknowledgement for a transaction read with code 0x22 from controller 1. Hi and Lo are the
// tag from the record's last two bytes, and the simulator sends no reply to it.
Bytes Ack22(uint8_t Hi, uint8_t Lo) { return MakeFrame(1, 0xFF, {0x22, Hi, Lo}); }

// Keeps the sender's port beside the bytes, because tests check whether a reply came from the port
// that was asked or, with --other-port, from a different one.
struct TReceived {
    Bytes Data;
    uint16_t FromPort = 0;
};

// A UDP socket on 127.0.0.1 playing the host.
class TUdpHost {
public:
    TUdpHost() {
        FFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The zeroed port lets the system choose a free one, so test processes running side by
        // side do not collide.
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FFd, reinterpret_cast<sockaddr *>(&A), sizeof A);
    }
    ~TUdpHost() { ::close(FFd); }
    void Send(uint16_t Port, const Bytes &Frame) {
        sockaddr_in To{};
        To.sin_family = AF_INET;
        To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        To.sin_port = htons(Port);
        ::sendto(FFd, Frame.data(), Frame.size(), 0, reinterpret_cast<sockaddr *>(&To), sizeof To);
    }
    // Waits for the next datagram from any sender and gives nullopt on a timeout or an error. With
    // TimeoutMs 0 it merely looks whether one is already there.
    std::optional<TReceived> Receive(int TimeoutMs) {
        pollfd P{FFd, POLLIN, 0};
        if (::poll(&P, 1, TimeoutMs) <= 0) return std::nullopt;
        // The length byte limits a frame to 255 + 5 = 260 bytes, so the buffer holds any of them
        // whole.
        uint8_t Buf[512];
        sockaddr_in From{};
        socklen_t Len = sizeof From;
        const ssize_t N =
            ::recvfrom(FFd, Buf, sizeof Buf, 0, reinterpret_cast<sockaddr *>(&From), &Len);
        if (N < 0) return std::nullopt;
        return TReceived{Bytes(Buf, Buf + N), ntohs(From.sin_port)};
    }
    // Takes the next datagram as the answer without comparing it to the request. A reply left
    // unread from an earlier request would be returned here instead, so tests read what they asked
    // for.
    std::optional<TReceived> Exchange(uint16_t Port, const Bytes &Frame, int TimeoutMs = 2000) {
        Send(Port, Frame);
        return Receive(TimeoutMs);
    }

private:
    int FFd = -1;
};

// The host's end of the pseudo-terminal.
class TSerialHost {
public:
    explicit TSerialHost(const std::string &Path) {
        // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal.
        // O_NONBLOCK lets ReadFrame call read without getting stuck when nothing has arrived.
        FFd = ::open(Path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (FFd >= 0) {
            // Raw mode is needed because frames hold arbitrary bytes. Otherwise the terminal layer
            // would echo them, hold them back until a newline or treat values such as 03 as
            // control characters.
            termios T{};
            ::tcgetattr(FFd, &T);
            ::cfmakeraw(&T);
            ::tcsetattr(FFd, TCSANOW, &T);
        }
    }
    ~TSerialHost() {
        if (FFd >= 0) ::close(FFd);
    }
    bool Open() const { return FFd >= 0; }
    void Send(const Bytes &Frame) {
        EXPECT_EQ(::write(FFd, Frame.data(), Frame.size()), ssize_t(Frame.size()));
    }
    // Reads until a whole frame (by its length byte) is there, or until
    // TimeoutMs; gives what arrived.
    Bytes ReadFrame(int TimeoutMs = 2000) {
        // Collects bytes over as many reads as it takes, since a reply may arrive in pieces. On a
        // timeout the incomplete bytes are returned, so that a failing test can print them.
        Bytes Got;
        const auto End = Clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (Clock::now() < End) {
            // The fourth byte is the payload length, and five more bytes belong to the frame: 02
            // makes 7, 0F makes 20. Before four bytes are there, the length is unknown.
            if (Got.size() >= 4 && Got.size() >= size_t{Got[3]} + 5) break;
            pollfd P{FFd, POLLIN, 0};
            ::poll(&P, 1, 10);
            uint8_t Buf[256];
            // With nothing to read this returns -1 at once, which is ignored. The loop then goes
            // on until the frame is complete or the time is up.
            const ssize_t N = ::read(FFd, Buf, sizeof Buf);
            if (N > 0) Got.insert(Got.end(), Buf, Buf + N);
        }
        return Got;
    }

private:
    int FFd = -1;
};

// A private directory for links and sockets.
class TTempDir {
public:
    TTempDir() {
        // A writable array and not a pointer to a literal, because mkdtemp replaces the X
        // characters in place.
        char Template[] = "/tmp/virede-sim-test-XXXXXX";
        FPath = ::mkdtemp(Template);
    }
    // Tests declare the directory before the simulator, so the process is gone before its links
    // and sockets are removed with the directory.
    ~TTempDir() { std::filesystem::remove_all(FPath); }
    std::string operator/(const std::string &Name) const { return FPath + "/" + Name; }

private:
    std::string FPath;
};

bool Exists(const std::string &Path) {
    // lstat looks at the link itself. With stat, a link left behind to a pseudo-terminal that no
    // longer exists would count as absent, and the cleanup checks would pass by mistake.
    struct stat St {};
    return ::lstat(Path.c_str(), &St) == 0;
}

// Opens a connection for this one command and returns the first line of the answer without its
// newline. nullopt stands for no connection, no answer in time, or an answer cut off before the
// newline.
std::optional<std::string> ControlCommand(const std::string &Path, const std::string &Line) {
    const int Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    // The structure is zeroed and the copy stops one byte short of the field, so the path stays
    // terminated even when it is too long and gets cut.
    std::strncpy(A.sun_path, Path.c_str(), sizeof A.sun_path - 1);
    if (::connect(Fd, reinterpret_cast<sockaddr *>(&A), sizeof A) != 0) {
        ::close(Fd);
        return std::nullopt;
    }
    const std::string Text = Line + "\n";
    ::write(Fd, Text.data(), Text.size());
    std::string Got;
    // A long answer such as status may come in several reads, so reading goes on until the
    // newline. The 3 seconds apply to each wait, not to the whole.
    while (Got.find('\n') == std::string::npos) {
        pollfd P{Fd, POLLIN, 0};
        if (::poll(&P, 1, 3000) <= 0) break;
        char Buf[65536];
        const ssize_t N = ::read(Fd, Buf, sizeof Buf);
        if (N <= 0) break;
        Got.append(Buf, static_cast<size_t>(N));
    }
    ::close(Fd);
    if (Got.find('\n') == std::string::npos) return std::nullopt;
    return Got.substr(0, Got.find('\n'));
}

// Runs the simulator to its end with standard input and output closed off;
// gives its exit status.
int RunToEnd(const std::vector<std::string> &Args) {
    std::vector<std::string> All{TSimProcess::DefaultProgram()};
    All.insert(All.end(), Args.begin(), Args.end());
    // The pointers refer into the strings of All, so they are taken once All is complete; a later
    // insertion could move the strings. execv needs the null pointer at the end.
    std::vector<char *> Argv;
    for (std::string &A : All) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    const pid_t Pid = ::fork();
    if (Pid == 0) {
        const int Null = ::open("/dev/null", O_RDWR);
        ::dup2(Null, STDIN_FILENO);
        ::dup2(Null, STDOUT_FILENO);
        ::dup2(Null, STDERR_FILENO);
        ::execv(Argv[0], Argv.data());
        ::_exit(127);
    }
    int Status = 0;
    ::waitpid(Pid, &Status, 0);
    // 128 plus the signal number marks a child that was killed, so a crash cannot pass for exit
    // status 64 or 0. Status 127 means that the program could not be started.
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

TEST(SimProcess, AnswersOnUdpAndSerialTakesCommandsAndEndsCleanlyOnSigterm) {
    TTempDir Dir;
    const std::string Link = Dir / "controller", Control = Dir / "control";
    // Port 0 and the serial line's path are settled when the simulator starts, so the test takes
    // both from the ready line through UdpPort and SerialPath.
    TSimProcess Sim(
        {"--udp", "127.0.0.1:0", "--serial", "--link", Link, "--control", Control, "--seed", "1"});
    ASSERT_NE(Sim.UdpPort(), 0);
    ASSERT_FALSE(Sim.SerialPath().empty());
    EXPECT_EQ(Sim.Field("link"), Link);
    EXPECT_EQ(Sim.Field("seed"), "1");
    EXPECT_EQ(Sim.Field("controllers"), "1");
    EXPECT_EQ(std::filesystem::read_symlink(Link).string(), Sim.SerialPath());

    // UDP: the clock is set and read back; the reply comes from the port asked.
    TUdpHost Udp;
    auto R = Udp.Exchange(Sim.UdpPort(), MakeFrame(1, 0x01, {24, 3, 31, 14, 5, 9, 0}));
    ASSERT_TRUE(R);
    EXPECT_EQ(ToHex(R->Data), "33 01 01 02 01 00 38");
    EXPECT_EQ(R->FromPort, Sim.UdpPort());
    R = Udp.Exchange(Sim.UdpPort(), sim::FromHex("33 01 43 00 77").value());
    ASSERT_TRUE(R);
    ASSERT_EQ(R->Data.size(), 12u);
    // Only the date is compared. The clock runs on with real time, so the seconds may have moved
    // between the two requests.
    EXPECT_EQ(ToHex(Bytes(R->Data.begin() + 5, R->Data.begin() + 8)), "18 03 1F");

    // A card presented on standard input becomes a transaction.
    EXPECT_EQ(Sim.Command("swipe 77 2").value_or("(none)"),
              "ok swipe controller=1 door=2 card=77 denied reason=unknown-card tag=1");
    // rfind with start position 0 can match nowhere but at the beginning, so this tests for the
    // prefix "error" whatever the message says after it.
    EXPECT_EQ(Sim.Command("swipe twelve").value_or("(none)").rfind("error", 0), 0u);

    // Serial, through the link: the record, which stays until acknowledged.
    TSerialHost Serial(Link);
    ASSERT_TRUE(Serial.Open());
    // Reads twice without acknowledging: the second read must give the same record, not an empty
    // log.
    for (int Read = 0; Read < 2; ++Read) {
        Serial.Send(sim::FromHex("33 01 22 00 56").value());
        const Bytes Record = Serial.ReadFrame();
        ASSERT_EQ(Record.size(), 20u) << ToHex(Record);
        // Card 77 is 00 00 00 4D, followed by door 02 and event 02 for the denied swipe.
        EXPECT_EQ(ToHex(Bytes(Record.begin() + 5, Record.begin() + 11)), "00 00 00 4D 02 02");
    }
    // The acknowledgement takes it off the log (the check follows on the
    // same line, so that it cannot overtake the acknowledgement).
    Serial.Send(Ack22(0, 1));
    Serial.Send(sim::FromHex("33 01 22 00 56").value());
    // The acknowledgement itself has no reply, so the first frame on the line belongs to the read
    // that followed it.
    EXPECT_EQ(ToHex(Serial.ReadFrame()), "33 01 22 02 22 00 7A");
    // The same question over UDP finds the log empty too, since both ways lead to the same
    // controller and not to one each.
    R = Udp.Exchange(Sim.UdpPort(), sim::FromHex("33 01 22 00 56").value());
    ASSERT_TRUE(R);
    EXPECT_EQ(ToHex(R->Data), "33 01 22 02 22 00 7A");

    // The control socket answers status as one JSON line.
    const auto Status = ControlCommand(Control, "status");
    ASSERT_TRUE(Status);
    const auto J = nlohmann::json::parse(*Status);
    EXPECT_EQ(J["controllers"][0]["address"], 1);
    EXPECT_EQ(J["controllers"][0]["device_id"], "SIM00001");
    // "count" is what still waits and is 0 after the acknowledgement; "events" is what was ever
    // logged and stays at 1.
    EXPECT_EQ(J["controllers"][0]["log"]["count"], 0);
    EXPECT_EQ(J["controllers"][0]["log"]["events"], 1);
    EXPECT_EQ(ControlCommand(Control, "swipe 5 1").value_or("").rfind("ok swipe", 0), 0u);

    EXPECT_EQ(Sim.Stop(SIGTERM), 0);
    // Link and control socket are checked while Dir still exists, so it is the simulator that
    // removed them and not the test's own cleanup.
    EXPECT_FALSE(Exists(Link));
    EXPECT_FALSE(Exists(Control));
}

TEST(SimProcess, EndsCleanlyOnSigintAndOnQuit) {
    TTempDir Dir;
    {
        TSimProcess Sim({"--serial", "--link", Dir / "a"});
        EXPECT_EQ(Sim.Field("udp"), "");  // serial only
        EXPECT_EQ(Sim.Stop(SIGINT), 0);
        EXPECT_FALSE(Exists(Dir / "a"));
    }
    {
        TSimProcess Sim({"--udp", "127.0.0.1:0", "--serial", "--link", Dir / "b"});
        // The answer to quit must arrive before the process ends. Wait then collects the exit
        // status without a signal being sent, unlike Stop.
        EXPECT_EQ(Sim.Command("quit").value_or(""), "ok quit");
        EXPECT_EQ(Sim.Wait(), 0);
        EXPECT_FALSE(Exists(Dir / "b"));
    }
}

TEST(SimProcess, UsageErrorsExitWith64) {
    // The lists cover values out of range (1.5, 0x100, a log capacity of 0), options that
    // contradict each other, options that need another one, and the reasons given beside some
    // lines.
    const std::vector<std::vector<std::string>> Cases = {
        {"--drop", "1.5"},
        {"--delay", "0.5"},
        {"--link", "/tmp/x"},  // without --serial
        {"--controllers", "2", "--id", "3"},
        {"--id", "3", "--id", "3"},
        {"--refuse", "0x100"},
        {"--udp", "127.0.0.1"},
        {"--device-id", "TOOLONGID"},
        {"--controllers", "2", "--device-id", "NODIGIT"},
        {"--no-such-option"},
        {"--udp", "127.0.0.1:5-4"},                       // reversed range
        {"--udp", "127.0.0.1:0-3"},                       // a range starts at 1
        {"--udp", "127.0.0.1:5000", "--udp-count", "2"},  // a count needs port 0
        {"--udp-count", "2"},                             // without --udp
        {"--udp", "127.0.0.1:0", "--udp-count", "0"},
        {"--rate", "-1"},
        {"--rate", "1e-9"},
        {"--log-capacity", "0"},
    };
    for (const auto &Args : Cases) {
        std::string Text;
        for (const auto &A : Args) Text += A + " ";
        // RunToEnd waits for the exit without a time limit. The arguments are printed on a failure
        // because the status alone does not tell which list it was.
        EXPECT_EQ(RunToEnd(Args), 64) << Text;
    }
    EXPECT_EQ(RunToEnd({"--help"}), 0);
    EXPECT_EQ(RunToEnd({"--version"}), 0);
}

TEST(SimProcess, SeveralControllersAnswerAtTheirOwnAddresses) {
    // One device ID is given for two controllers, so the second gets GATE0002 by counting on. The
    // identity request below uses it to reach the controller at address 9.
    TSimProcess Sim({"--udp", "127.0.0.1:0", "--id", "3", "--id", "9", "--device-id", "GATE0001"});
    EXPECT_EQ(Sim.Field("controllers"), "3,9");
    TUdpHost Udp;
    for (uint8_t Address : {3, 9}) {
        const auto R = Udp.Exchange(Sim.UdpPort(), MakeFrame(Address, 0x02, Bytes{}));
        ASSERT_TRUE(R);
        EXPECT_EQ(R->Data[1], Address);
    }
    // No controller has address 1, and silence is the expected result. The shorter limit keeps the
    // test from waiting the full two seconds for it.
    EXPECT_FALSE(Udp.Exchange(Sim.UdpPort(), MakeFrame(1, 0x02, Bytes{}), 200));
    // Swipes go to the controller named.
    EXPECT_EQ(Sim.Command("swipe 1 1 9").value_or("").rfind("ok swipe controller=9", 0), 0u);
    EXPECT_EQ(Sim.Command("swipe 1 1 4").value_or(""), "error no controller at address 4");
    // The second controller's device ID counts on from the first.
    const auto Id = Udp.Exchange(Sim.UdpPort(),
                                 MakeFrame(0, 0x29, Bytes{'G', 'A', 'T', 'E', '0', '0', '0', '2'}));
    ASSERT_TRUE(Id);
    // Five frame bytes, the repeated code and the eight characters of the ID: 14.
    EXPECT_EQ(Id->Data.size(), 14u);
    EXPECT_EQ(Id->Data[1], 9);
    EXPECT_EQ(Sim.Stop(), 0);
}

// Which of Count requests got an answer.
std::string AnswerPattern(const std::vector<std::string> &Args, int Count) {
    TSimProcess Sim(Args);
    TUdpHost Udp;
    std::string Pattern;
    for (int I = 0; I < Count; ++I) {
        // On loopback the datagram is queued before the command line is
        // written; the simulator serves its UDP socket first and sends a
        // reply before it serves anything else.  So once the command is
        // answered, a reply that is not there was dropped.
        Udp.Send(Sim.UdpPort(), MakeFrame(1, 0x02, Bytes{}));
        // The command serves as a marker in time. Its answer means that the datagram sent before
        // it has been dealt with, so no waiting time has to be guessed.
        EXPECT_TRUE(Sim.Command("help"));
        // A timeout of 0 is enough because a reply would already be queued. It also empties the
        // socket, so that no reply is counted for the next request.
        Pattern += Udp.Receive(0) ? 'r' : '-';
    }
    EXPECT_EQ(Sim.Stop(), 0);
    return Pattern;
}

TEST(SimProcess, FaultsAreReproducibleBySeed) {
    const std::vector<std::string> Args = {"--udp", "127.0.0.1:0", "--drop", "0.5", "--seed", "9"};
    const std::string First = AnswerPattern(Args, 24);
    EXPECT_EQ(AnswerPattern(Args, 24), First);
    // Two equal patterns would prove little if nothing or everything had been dropped. At a rate
    // of 0.5, both marks must turn up among the 24 requests.
    EXPECT_NE(First.find('r'), std::string::npos);
    EXPECT_NE(First.find('-'), std::string::npos);
}

TEST(SimProcess, UdpFaultsRefuseAndAnswerFromAnotherPort) {
    // Three faults at once on a single request: refused code, wrong sender port and a delay of 150
    // ms. A refusal passes through the reply faults like any other reply.
    TSimProcess Sim(
        {"--udp", "127.0.0.1:0", "--refuse", "0x43", "--other-port", "1", "--delay", "1:150"});
    TUdpHost Udp;
    const auto Start = Clock::now();
    const auto R = Udp.Exchange(Sim.UdpPort(), sim::FromHex("33 01 43 00 77").value());
    const auto Ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count();
    ASSERT_TRUE(R);
    EXPECT_EQ(ToHex(R->Data), "33 01 43 02 43 01 BD");
    EXPECT_NE(R->FromPort, Sim.UdpPort());
    // Ten milliseconds below the delay asked for, to allow for rounding in the timers on either
    // side.
    EXPECT_GE(Ms, 140);
    EXPECT_EQ(Sim.Stop(), 0);
}

TEST(SimProcess, SerialRepliesInPaceAndInPiecesStillArriveWhole) {
    TSimProcess Sim({"--serial", "--split", "1:60", "--pace", "--seed", "3"});
    TSerialHost Serial(Sim.SerialPath());
    ASSERT_TRUE(Serial.Open());
    // A record makes the longest reply used here, 20 bytes, which gives the split and the pacing
    // something to work on.
    Sim.Command("swipe 1 1");
    // Taken before the request is written, so the measured time covers the whole reply. At 10 bits
    // a byte, 20 bytes take 10.4 ms at 19200 baud; with the 60 ms gap that is about 70, a little
    // above the limit checked below.
    const auto Start = Clock::now();
    Serial.Send(sim::FromHex("33 01 22 00 56").value());
    const Bytes Record = Serial.ReadFrame();
    const auto Ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count();
    ASSERT_EQ(Record.size(), 20u) << ToHex(Record);
    EXPECT_EQ(Record.back(), sim::Checksum(std::span<const uint8_t>(Record).first(19)));
    // At least one 60 ms gap and 20 bytes at 19200 baud (about 10 ms).
    EXPECT_GE(Ms, 65);
    EXPECT_EQ(Sim.Stop(), 0);
}

TEST(SimProcess, CorruptedReplyDiffersInOneBit) {
    TSimProcess Sim({"--udp", "127.0.0.1:0", "--corrupt", "1", "--seed", "5"});
    TUdpHost Udp;
    const auto R = Udp.Exchange(Sim.UdpPort(), MakeFrame(1, 0x02, Bytes{}));
    ASSERT_TRUE(R);
    const Bytes Good = sim::MakeAck(1, 0x02, 0);
    // Must stop the test on a difference, since the loop below indexes both frames by the length
    // of Good.
    ASSERT_EQ(R->Data.size(), Good.size());
    int Bits = 0;
    // XOR leaves a 1 where the two frames differ, and the sum over the frame counts those bits.
    // One single bit means that no other byte was touched, not even the checksum to match.
    for (size_t I = 0; I < Good.size(); ++I) Bits += __builtin_popcount(Good[I] ^ R->Data[I]);
    EXPECT_EQ(Bits, 1);
    EXPECT_EQ(Sim.Stop(), 0);
}

// --- many ports, bursts, rates, counts, the line unplugged -----------------

// The ports of a ready line's "udp=127.0.0.1:P1,P2,...".
std::vector<uint16_t> ReadyPorts(const TSimProcess &Sim) {
    std::vector<uint16_t> Ports;
    std::string Udp = Sim.Field("udp");
    Udp = Udp.substr(Udp.rfind(':') + 1);
    std::istringstream In(Udp);
    for (std::string P; std::getline(In, P, ',');)
        Ports.push_back(static_cast<uint16_t>(std::stoi(P)));
    return Ports;
}

Bytes ReadRequest(uint8_t Address) { return MakeFrame(Address, 0x22, Bytes{}); }
// Tells the two answers to a read apart by size: 7 bytes for the acknowledgement of an empty log,
// 20 for a record.
bool IsEmptyLogAck(const Bytes &B) { return B.size() == 7 && B[2] == 0x22; }
// Needs a record reply, since it reads up to byte 8. The bytes are widened first because a uint8_t
// shifted as a plain int by 24 could run into the sign bit.
uint32_t RecordCard(const Bytes &Reply) {
    return uint32_t{Reply[5]} << 24 | uint32_t{Reply[6]} << 16 | uint32_t{Reply[7]} << 8 | Reply[8];
}

// Gives "(no answer)" when the simulator stays silent, which matches neither an "ok" nor an
// "error" expectation and shows up readably in a failure.
std::string Answer(TSimProcess &Sim, const std::string &Line) {
    return Sim.Command(Line).value_or("(no answer)");
}

TEST(SimPorts, EveryPortHasItsOwnControllersAndCommandsPickThemByPort) {
    // Three ports with two controllers each make six, and addresses 1 and 2 occur on each port.
    // The ready line lists the addresses once.
    TSimProcess Sim({"--udp", "127.0.0.1:0", "--udp-count", "3", "--controllers", "2"});
    const std::vector<uint16_t> Ports = ReadyPorts(Sim);
    ASSERT_EQ(Ports.size(), 3u) << Sim.ReadyLine();
    EXPECT_EQ(Sim.Field("controllers"), "1,2");
    const std::string P1 = std::to_string(Ports[1]);

    EXPECT_EQ(
        Answer(Sim, "swipe 77 1 @" + P1 + "/2"),
        "ok swipe controller=2 port=" + P1 + " door=1 card=77 denied reason=unknown-card tag=1");
    // @PORT alone is that port's first controller; a plain address is on the first port.
    EXPECT_EQ(Answer(Sim, "swipe 78 1 @" + P1).rfind("ok swipe controller=1 port=" + P1 + " ", 0),
              0u);
    EXPECT_EQ(Answer(Sim, "swipe 79 1 2")
                  .rfind("ok swipe controller=2 port=" + std::to_string(Ports[0]) + " ", 0),
              0u);
    EXPECT_EQ(Answer(Sim, "log-count @" + P1 + "/2"), "ok log-count 1");
    EXPECT_EQ(Answer(Sim, "log-count @" + P1), "ok log-count 1");
    // The plain address 1 means the first port, whose controller 1 had no swipe. The three records
    // lie at P1/2, P1/1 and controller 2 of the first port.
    EXPECT_EQ(Answer(Sim, "log-count 1"), "ok log-count 0");
    EXPECT_EQ(Answer(Sim, "log-count all"), "ok log-count 3");
    EXPECT_EQ(Answer(Sim, "logged-total"), "ok logged-total 3");

    // On the wire: each port's controller 2 has its own log, and the reply
    // comes from the port asked.
    TUdpHost Udp;
    auto R = Udp.Exchange(Ports[1], ReadRequest(2));
    ASSERT_TRUE(R);
    EXPECT_EQ(R->FromPort, Ports[1]);
    ASSERT_EQ(R->Data.size(), 20u);
    EXPECT_EQ(RecordCard(R->Data), 77u);
    // The same address on another port is another controller with an empty log.
    R = Udp.Exchange(Ports[2], ReadRequest(2));
    ASSERT_TRUE(R);
    EXPECT_TRUE(IsEmptyLogAck(R->Data)) << ToHex(R->Data);
    // The acknowledgement empties that log only.
    Udp.Send(Ports[1], MakeFrame(2, 0xFF, {0x22, 0, 1}));
    R = Udp.Exchange(Ports[1], ReadRequest(2));
    ASSERT_TRUE(R);
    EXPECT_TRUE(IsEmptyLogAck(R->Data));
    // One of the three records has been acknowledged, so two wait, while logged-total in the next
    // line keeps counting all three.
    EXPECT_EQ(Answer(Sim, "log-count all"), "ok log-count 2");
    EXPECT_EQ(Answer(Sim, "logged-total"), "ok logged-total 3");  // ever logged

    const auto J = nlohmann::json::parse(Answer(Sim, "status"));
    ASSERT_EQ(J["ports"].size(), 3u);
    EXPECT_EQ(J["ports"][1]["udp"], "127.0.0.1:" + P1);
    EXPECT_EQ(J["ports"][1]["controllers"][0]["log"]["events"], 1);

    // Covers a port without a socket, a port that is no number or above 65535, "all" where a
    // single controller is needed, a missing port after @, and an address that no controller has.
    for (const char *Bad : {"swipe 1 1 @1", "swipe 1 1 @x",
                            "swipe 1 1 @"
                            "70000",
                            "swipe 1 1 all", "log-count @1/9", "alarm 1 @", "log-count 3"})
        EXPECT_EQ(Answer(Sim, Bad).rfind("error ", 0), 0u) << Bad;
    EXPECT_EQ(Sim.Stop(), 0);
}

TEST(SimPorts, APortRangeGivesOneSocketPerPort) {
    // A free range: the ports of a few sockets the system gave, if they
    // happen to be free together.  Tried a bounded number of times.
    for (int Attempt = 0; Attempt < 20; ++Attempt) {
        // Holds a port of its own for the whole attempt. If that port falls into the range, the
        // simulator cannot start there and the next attempt follows.
        TUdpHost Probe;
        // Asks the system for a free port, reads its number and closes the socket again, so that
        // the simulator can take it. Another process may get there first, hence the repeated
        // attempts.
        const int Fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(Fd, reinterpret_cast<sockaddr *>(&A), sizeof A);
        socklen_t Len = sizeof A;
        ::getsockname(Fd, reinterpret_cast<sockaddr *>(&A), &Len);
        ::close(Fd);
        const int First = ntohs(A.sin_port);
        // Leaves room for five ports: the highest start allowed is 65530, which ends at 65534.
        if (First > 65530) continue;
        const std::string Range =
            "127.0.0.1:" + std::to_string(First) + "-" + std::to_string(First + 4);
        // Held by pointer so that the process outlives the try block, which is there for a failed
        // start alone.
        std::unique_ptr<TSimProcess> Sim;
        try {
            Sim = std::make_unique<TSimProcess>(
                std::vector<std::string>{"--udp", Range, "--id", "7"});
        } catch (const std::runtime_error &) {
            continue;  // a port of the range was taken
        }
        EXPECT_EQ(ReadyPorts(*Sim),
                  (std::vector<uint16_t>{uint16_t(First), uint16_t(First + 1), uint16_t(First + 2),
                                         uint16_t(First + 3), uint16_t(First + 4)}));
        for (int P = First; P <= First + 4; ++P) {
            const auto R = Probe.Exchange(static_cast<uint16_t>(P), MakeFrame(7, 0x02, Bytes{}));
            ASSERT_TRUE(R) << P;
            EXPECT_EQ(R->Data[1], 7);
        }
        EXPECT_EQ(Sim->Stop(), 0);
        return;
    }
    // Reached when no attempt found a free range. That says something about the machine and not
    // about the simulator, so the test is skipped and does not fail.
    GTEST_SKIP() << "no five free consecutive UDP ports found";
}

TEST(SimPorts, AThousandPortsInOneProcessAllAnswer) {
    TSimProcess Sim({"--udp", "127.0.0.1:0", "--udp-count", "1000"}, TSimProcess::DefaultProgram(),
                    20000);
    const std::vector<uint16_t> Ports = ReadyPorts(Sim);
    ASSERT_EQ(Ports.size(), 1000u);
    // Three swipes on each of 1000 controllers. None is acknowledged, so the first card of the
    // burst stays at the head of each log for the reads below.
    EXPECT_EQ(Answer(Sim, "swipe-burst 3 1 all"),
              "ok swipe-burst controllers=1000 swipes=3000 logged=3000");
    // Every port answers with its own controller's head record; sent in
    // windows so that the host's receive buffer never overflows.
    TUdpHost Udp;
    size_t Answered = 0, Records = 0;
    for (size_t Start = 0; Start < Ports.size(); Start += 50) {
        for (size_t I = Start; I < std::min(Ports.size(), Start + 50); ++I)
            Udp.Send(Ports[I], ReadRequest(1));
        // Takes in as many replies as were sent in this window. They may arrive in any order, so
        // they are counted and not matched to ports.
        for (size_t I = Start; I < std::min(Ports.size(), Start + 50); ++I) {
            const auto R = Udp.Receive(3000);
            // A missing reply ends the window after its timeout instead of costing three seconds
            // for each one outstanding; the totals below then fall short.
            if (!R) break;
            ++Answered;
            // Numbered cards start at 1000001, so that is the head record of a controller that has
            // had just this burst.
            Records += R->Data.size() == 20 && RecordCard(R->Data) == 1000001;
        }
    }
    EXPECT_EQ(Answered, 1000u);
    EXPECT_EQ(Records, 1000u);
    EXPECT_EQ(Sim.Stop(), 0);
}

TEST(SimPorts, SwipeBurstPresentsNumberedCards) {
    TSimProcess Sim(
        {"--udp", "127.0.0.1:0", "--udp-count", "2", "--controllers", "2", "--log-capacity", "5"});
    const std::vector<uint16_t> Ports = ReadyPorts(Sim);
    ASSERT_EQ(Ports.size(), 2u);
    // Without a target, the burst goes to the first controller of the first port, at door 1.
    EXPECT_EQ(Answer(Sim, "swipe-burst 3"), "ok swipe-burst controllers=1 swipes=3 logged=3");
    EXPECT_EQ(Answer(Sim, "swipe-burst 2 2 @" + std::to_string(Ports[1]) + "/2 card=500"),
              "ok swipe-burst controllers=1 swipes=2 logged=2");
    // Beyond the log's capacity the swipes are not logged.
    EXPECT_EQ(Answer(Sim, "swipe-burst 4 1 all"),
              "ok swipe-burst controllers=4 swipes=16 logged=13");
    // The logs held 3, 2, 0 and 0 of 5 records. Four more swipes each add 2, 3, 4 and 4, which is
    // the 13 above; with the earlier 5 that makes 18, and swipes that were not logged are not
    // counted.
    EXPECT_EQ(Answer(Sim, "logged-total"), "ok logged-total 18");
    EXPECT_EQ(Answer(Sim, "log-count all"), "ok log-count 18");

    // The first port's first controller: 1000001..1000003, then 1000001, 1000002.
    TUdpHost Udp;
    std::vector<uint32_t> Cards;
    // One read more than the five records the log can hold, so the loop also meets the empty log
    // and ends there.
    for (int I = 0; I < 6; ++I) {
        const auto R = Udp.Exchange(Ports[0], ReadRequest(1));
        ASSERT_TRUE(R);
        if (IsEmptyLogAck(R->Data)) break;
        Cards.push_back(RecordCard(R->Data));
        // Repeats the tag from bytes 17 and 18 of the record. Without it, the next read would give
        // the same card again.
        Udp.Send(Ports[0], MakeFrame(1, 0xFF, {0x22, R->Data[17], R->Data[18]}));
    }
    // Each burst starts numbering anew at 1000001. Of the second one, the first two cards found
    // room.
    EXPECT_EQ(Cards, (std::vector<uint32_t>{1000001, 1000002, 1000003, 1000001, 1000002}));
    const auto R = Udp.Exchange(Ports[1], ReadRequest(2));
    ASSERT_TRUE(R);
    ASSERT_EQ(R->Data.size(), 20u);
    EXPECT_EQ(RecordCard(R->Data), 500u);
    EXPECT_EQ(R->Data[9], 2);  // door

    // No count, a count of 0, one above a million, a door that does not exist, unknown or
    // unreadable extras, and a number too large to hold.
    for (const char *Bad : {"swipe-burst", "swipe-burst 0", "swipe-burst 1000001",
                            "swipe-burst 2 9", "swipe-burst 2 1 all x", "swipe-burst 2 card=x",
                            "swipe-burst 2 door=2", "swipe-burst 99999999999999999999"})
        EXPECT_EQ(Answer(Sim, Bad).rfind("error ", 0), 0u) << Bad;
    EXPECT_EQ(Answer(Sim, "logged-total"), "ok logged-total 18");  // nothing half-done
    EXPECT_EQ(Sim.Stop(), 0);
}

// logged-total, asked until it reaches At or a bounded number of tries pass.
uint64_t LoggedTotalReaching(TSimProcess &Sim, uint64_t At) {
    uint64_t N = 0;
    for (int Try = 0; Try < 200; ++Try) {
        const std::string A = Answer(Sim, "logged-total");
        // An answer of another form ends the search with 0, which fails the caller's lower bound.
        // The prefix is 16 characters long, and the number behind it is read next.
        if (A.rfind("ok logged-total ", 0) != 0) return 0;
        N = std::stoull(A.substr(16));
        if (N >= At) break;
        // 200 tries at 25 ms give up after about five seconds. With At 0 the first answer is
        // enough and there is no pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return N;
}

TEST(SimPorts, SwipeRateRunsUntilSetToZero) {
    // The large log keeps the total growing for as long as swipes come in. With a full log it
    // would stand still, and the check for the stop would mean nothing.
    TSimProcess Sim({"--udp", "127.0.0.1:0", "--udp-count", "2", "--log-capacity", "100000"});
    EXPECT_EQ(Answer(Sim, "swipe-rate 400 all door=3"), "ok swipe-rate controllers=2 rate=400");
    EXPECT_GE(LoggedTotalReaching(Sim, 40), 40u);
    EXPECT_EQ(Answer(Sim, "swipe-rate 0 all"), "ok swipe-rate controllers=2 rate=0");
    const uint64_t Stopped = LoggedTotalReaching(Sim, 0);
    // Gives a rate that had not really stopped the time to show itself in the total.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(LoggedTotalReaching(Sim, 0), Stopped);
    // Both ports' controllers took part, at door 3, with cards counted on.
    const auto J = nlohmann::json::parse(Answer(Sim, "status"));
    for (const auto &P : J["ports"]) {
        EXPECT_GT(P["controllers"][0]["log"]["count"].get<int>(), 0);
        const std::string Head = P["controllers"][0]["log"]["head"];
        // The first 14 characters are five bytes with blanks between them: 00 0F 42 41 is 1000001,
        // and 03 is the door.
        EXPECT_EQ(Head.substr(0, 14), "00 0F 42 41 03") << Head;  // card 1000001, door 3
    }
    for (const char *Bad : {"swipe-rate", "swipe-rate -1", "swipe-rate x", "swipe-rate 1e-300",
                            "swipe-rate 1 all door=0", "swipe-rate 1 @1"})
        EXPECT_EQ(Answer(Sim, Bad).rfind("error ", 0), 0u) << Bad;
    EXPECT_EQ(Sim.Stop(), 0);

    // --rate: every controller from the start.
    TSimProcess Rated({"--udp", "127.0.0.1:0", "--controllers", "3", "--rate", "200"});
    EXPECT_GE(LoggedTotalReaching(Rated, 30), 30u);
    EXPECT_EQ(Rated.Stop(), 0);
}

TEST(SimPorts, UnplugTakesTheLineAwayAndReplugBringsItBackAtTheLink) {
    TTempDir Dir;
    const std::string Link = Dir / "line";
    TSimProcess Sim({"--serial", "--link", Link});
    const std::string First = Sim.SerialPath();
    {
        // Host stays open across the unplug on purpose, so the line is taken away while somebody
        // is using it.
        TSerialHost Host(Link);
        ASSERT_TRUE(Host.Open());
        Host.Send(MakeFrame(1, 0x02, Bytes{}));
        EXPECT_EQ(Host.ReadFrame(), sim::MakeAck(1, 0x02, 0));

        EXPECT_EQ(Answer(Sim, "unplug"), "ok unplug serial=" + First);
        EXPECT_FALSE(Exists(Link));
        // The host sees a hang-up on the port it holds.
        int HostFd = ::open(First.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        // The old path must no longer open, although Host still holds its descriptor. Should it
        // open after all, the descriptor is closed again so that it does not affect the rest.
        EXPECT_LT(HostFd, 0);
        if (HostFd >= 0) ::close(HostFd);
        EXPECT_EQ(Answer(Sim, "unplug"), "error already unplugged");
    }
    // The new line may have another path, so the test checks the start of the path and that the
    // same link points to it. A host that opens the link need not know the difference.
    const std::string Back = Answer(Sim, "replug");
    EXPECT_EQ(Back.rfind("ok replug serial=/dev/", 0), 0u) << Back;
    EXPECT_NE(Back.find(" link=" + Link), std::string::npos);
    ASSERT_TRUE(Exists(Link));
    TSerialHost Host(Link);
    ASSERT_TRUE(Host.Open());
    // The controller works on while lines come and go. The record of this swipe is then read over
    // the new line.
    EXPECT_EQ(Answer(Sim, "swipe 9"),
              "ok swipe controller=1 door=1 card=9 denied reason=unknown-card tag=1");
    Host.Send(ReadRequest(1));
    const Bytes Record = Host.ReadFrame();
    ASSERT_EQ(Record.size(), 20u) << ToHex(Record);
    EXPECT_EQ(Answer(Sim, "replug"), "error not unplugged");
    EXPECT_EQ(Sim.Stop(), 0);
    EXPECT_FALSE(Exists(Link));

    TSimProcess NoLine({"--udp", "127.0.0.1:0"});
    EXPECT_EQ(Answer(NoLine, "unplug"), "error no serial line (start with --serial)");
}

// --- its own input ----------------------------------------------------------

TEST(SimInput, EveryLineGetsOneAnswerAndNothingEndsTheSimulator) {
    TTempDir Dir;
    const std::string Control = Dir / "control";
    TSimProcess Sim({"--udp", "127.0.0.1:0", "--control", Control});
    // Empty and blank lines, numbers beyond 64 bits (18446744073709551616 is 2 to the power of
    // 64), a rate beyond the range of a double, an extra word and an unknown command. Each must be
    // answered with an error, not with silence.
    const std::vector<std::string> Lines = {
        "",
        "   ",
        "swipe 99999999999999999999",
        "swipe 18446744073709551616",
        "swipe 1 99999999999999999999999999",
        "swipe 1 1 99999999999999999999",
        "swipe 1 1 @99999999999999999999/1",
        "alarm 99999999999999999999",
        "log-count @1/99999999999999999999",
        "swipe-rate 1e999",
        "swipe-burst 5 1 1 extra",
        "no-such-command",
    };
    // Goes through both inputs with the same simulator. As each call takes the next line as its
    // answer, a missing or surplus answer would also upset the lines that follow.
    for (const std::string &Line : Lines) {
        EXPECT_EQ(Answer(Sim, Line).rfind("error ", 0), 0u) << "stdin: '" << Line << "'";
        EXPECT_EQ(ControlCommand(Control, Line).value_or("(no answer)").rfind("error ", 0), 0u)
            << "control: '" << Line << "'";
    }
    // Several lines in one write get their answers in order.
    EXPECT_EQ(Answer(Sim, "\nlogged-total"), "error empty command (try help)");
    // The write above held an empty line and a command. Its first answer was taken by Command, and
    // the second is fetched here without sending anything.
    EXPECT_EQ(Sim.ReadLine(3000).value_or(""), "ok logged-total 0");
    EXPECT_EQ(Sim.Stop(), 0);
}

TEST(SimInput, VersionAndNoStdin) {
    FILE *P = ::popen((TSimProcess::DefaultProgram() + " --version").c_str(), "r");
    ASSERT_TRUE(P);
    char Line[128] = "";
    ASSERT_TRUE(std::fgets(Line, sizeof Line, P));
    // pclose gives the wait status of the command, and 0 stands for a normal exit with status 0.
    EXPECT_EQ(::pclose(P), 0);
    EXPECT_EQ(std::string(Line).rfind("virede-sim 1.", 0), 0u) << Line;

    TTempDir Dir;
    TSimProcess Sim({"--udp", "127.0.0.1:0", "--no-stdin", "--control", Dir / "c"});
    // With --no-stdin the command must stay unanswered. The control socket in the next line shows
    // that the simulator is running and still takes commands.
    EXPECT_FALSE(Sim.Command("logged-total", 300));
    EXPECT_EQ(ControlCommand(Dir / "c", "logged-total").value_or(""), "ok logged-total 0");
    EXPECT_EQ(Sim.Stop(), 0);
}

// A connection that cannot be accepted for want of descriptors waits; the
// simulator neither spins on it nor loses it, and keeps a reserve of
// descriptors for its own work.
TEST(SimInput, AcceptBacksOffWhenOutOfDescriptors) {
    TTempDir Dir;
    const std::string Control = Dir / "control", Log = Dir / "log";
    // A hard limit of 24 descriptors, which the simulator cannot raise.
    TSimProcess Sim(
        {"-c", "ulimit -n 24 && exec \"$0\" \"$@\" 2>" + Log, TSimProcess::DefaultProgram(),
         "--udp", "127.0.0.1:0", "--control", Control, "-v"},
        "/bin/sh");
    // The shell takes the words after its script as $0 and $@, that is the program and its
    // options. Because of exec the simulator replaces the shell under the same process ID, so Stop
    // signals the simulator itself. Its messages go to Log.
    std::vector<int> Clients;
    auto Connect = [&] {
        // Never blocks: with the backlog full, connect fails at once.
        const int Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un A{};
        A.sun_family = AF_UNIX;
        std::strncpy(A.sun_path, Control.c_str(), sizeof A.sun_path - 1);
        EXPECT_EQ(::connect(Fd, reinterpret_cast<sockaddr *>(&A), sizeof A), 0);
        return Fd;
    };
    // Thirty connections exceed the 24 descriptors. connect succeeds as soon as the connection is
    // queued, so each call passes whether or not the simulator has accepted it.
    for (int I = 0; I < 30; ++I) Clients.push_back(Connect());
    // The simulator serves standard input meanwhile.
    for (int I = 0; I < 10; ++I) {
        EXPECT_EQ(Answer(Sim, "logged-total"), "ok logged-total 0");
        // Ten rounds of 50 ms stretch the shortage over half a second, the time to which the
        // bounds for the attempts below refer.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    size_t BackOffs = 0;
    {
        std::ifstream In(Log);
        // Counts the messages the simulator wrote with -v when it could not accept; find at
        // position 0 means that the line begins with the text.
        for (std::string L; std::getline(In, L);) BackOffs += L.find("# accept:") == 0;
    }
    // About one attempt per 100 ms over half a second; a spinning loop makes
    // thousands.
    EXPECT_GE(BackOffs, 1u);
    EXPECT_LT(BackOffs, 100u);
    // The reserve: the simulator still has descriptors for its own work.
    EXPECT_EQ(Answer(Sim, "status").rfind("{", 0), 0u);
    // With descriptors free again, the waiting connections are served.
    for (size_t I = 0; I + 1 < Clients.size(); ++I) ::close(Clients[I]);
    // The connection made last stands at the end of the queue, so an answer on it shows that the
    // waiting ones were not lost.
    const int Last = Clients.back();
    const std::string Line = "logged-total\n";
    ASSERT_EQ(::write(Last, Line.data(), Line.size()), ssize_t(Line.size()));
    pollfd P{Last, POLLIN, 0};
    ASSERT_EQ(::poll(&P, 1, 5000), 1);
    // The buffer is zeroed and one byte is left out of the read, so the text stays terminated for
    // the comparison below.
    char Buf[64] = "";
    EXPECT_GT(::read(Last, Buf, sizeof Buf - 1), 0);
    EXPECT_EQ(std::string(Buf), "ok logged-total 0\n");
    ::close(Last);
    EXPECT_EQ(Sim.Stop(), 0);
}

// An interactive shell on a pseudo-terminal, with job control, as a user
// has it.
class TInteractiveShell {
public:
    TInteractiveShell() {
        // The child gets the new pseudo-terminal as its controlling terminal and as standard
        // input, output and error, which bash needs for job control. FFd is the side on which the
        // test types and reads.
        FPid = ::forkpty(&FFd, nullptr, nullptr, nullptr);
        if (FPid == 0) {
            ::setenv("PS1", "$ ", 1);
            ::setenv("TERM", "dumb", 1);
            ::execl("/bin/bash", "bash", "--norc", "--noprofile", "-i",
                    static_cast<char *>(nullptr));
            ::_exit(127);
        }
    }
    // Asks the shell to leave, waits about two seconds for it and then kills it, so that a test
    // that stopped halfway leaves no shell behind.
    ~TInteractiveShell() {
        if (FPid > 0) {
            Type("exit");
            for (int I = 0; I < 100 && ::waitpid(FPid, nullptr, WNOHANG) == 0; ++I)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // If the loop has already collected the shell, this returns -1 and not 0, so no signal
            // goes to a process ID that may be in use again.
            if (::waitpid(FPid, nullptr, WNOHANG) == 0) {
                ::kill(FPid, SIGKILL);
                ::waitpid(FPid, nullptr, 0);
            }
        }
        if (FFd >= 0) ::close(FFd);
    }
    bool Started() const { return FPid > 0 && FFd >= 0; }
    void Type(const std::string &Line) {
        const std::string Text = Line + "\n";
        EXPECT_EQ(::write(FFd, Text.data(), Text.size()), ssize_t(Text.size()));
    }
    // Everything the terminal showed since the last call that found Text,
    // up to and including Text; nullopt when it does not show within TimeoutMs.
    std::optional<std::string> Until(const std::string &Text, int TimeoutMs = 5000) {
        const auto End = Clock::now() + std::chrono::milliseconds(TimeoutMs);
        for (;;) {
            // Searches what was read earlier before waiting for more, since one read can bring the
            // output of several commands.
            const size_t At = FScreen.find(Text);
            if (At != std::string::npos) {
                std::string Shown = FScreen.substr(0, At + Text.size());
                // Removes the text up to the match, so the next call cannot find the same output
                // again. What follows it is kept.
                FScreen.erase(0, At + Text.size());
                return Shown;
            }
            const auto Left =
                std::chrono::duration_cast<std::chrono::milliseconds>(End - Clock::now()).count();
            if (Left <= 0) return std::nullopt;
            pollfd P{FFd, POLLIN, 0};
            // On a timeout or an interrupted call the loop goes round again, and the check of the
            // remaining time decides whether to give up.
            if (::poll(&P, 1, static_cast<int>(Left)) <= 0) continue;
            char Buf[4096];
            const ssize_t N = ::read(FFd, Buf, sizeof Buf);
            // The terminal reports an end or an error once nothing has its other side open any
            // more, so further waiting would be pointless.
            if (N <= 0) return std::nullopt;
            FScreen.append(Buf, static_cast<size_t>(N));
        }
    }

private:
    pid_t FPid = -1;
    int FFd = -1;
    std::string FScreen;
};

// The README's "virede-sim --udp 127.0.0.1:4001 &" (on a free port here):
// typing at the shell does not stop it, it answers, `kill %1` ends it; and
// after `fg` it takes commands from the terminal.
TEST(SimInput, RunsInTheBackgroundOfAnInteractiveShell) {
    TInteractiveShell Shell;
    ASSERT_TRUE(Shell.Started());
    // Waits for the first prompt, so that bash is ready to read before the first command is typed.
    ASSERT_TRUE(Shell.Until("$ "));
    const std::string Sim = TSimProcess::DefaultProgram();
    Shell.Type(Sim + " --udp 127.0.0.1:0 &");
    const auto Ready = Shell.Until("controllers=1");
    ASSERT_TRUE(Ready);
    const size_t Udp = Ready->find("udp=127.0.0.1:");
    ASSERT_NE(Udp, std::string::npos) << *Ready;
    const auto Port = static_cast<uint16_t>(std::stoi(Ready->substr(Udp + 14)));

    // Terminal input for the shell, while the simulator waits on its socket.
    for (int I = 0; I < 3; ++I) {
        Shell.Type("echo typed-" + std::to_string(I) + "-done");
        // The terminal also echoes what was typed, so the text appears within the command line
        // first. The newline in front picks the output of echo, which begins a line.
        ASSERT_TRUE(Shell.Until("\ntyped-" + std::to_string(I) + "-done"))
            << "the shell did not get the line";
    }
    Shell.Type("jobs -l; echo jobs-listed");
    const auto Jobs = Shell.Until("\njobs-listed");
    ASSERT_TRUE(Jobs);
    EXPECT_NE(Jobs->find("Running"), std::string::npos) << *Jobs;
    // A background job that reads from its terminal is stopped by the system. "Stopped" in the
    // list would mean that the simulator had tried to.
    EXPECT_EQ(Jobs->find("Stopped"), std::string::npos) << *Jobs;
    TUdpHost Host;
    EXPECT_TRUE(Host.Exchange(Port, MakeFrame(1, 0x02, Bytes{})));
    // wait gives the shell the exit status of the job, and $? prints it. The typed line holds the
    // characters $? and not the number, so the number can come from the output alone.
    Shell.Type("kill %1; wait %1; echo \"ended-$?\"");
    const auto Ended = Shell.Until("\nended-");
    ASSERT_TRUE(Ended);
    EXPECT_TRUE(Shell.Until("0\r\n")) << "the simulator did not end cleanly on kill %1";

    // In the background, then brought to the foreground: it reads the terminal.
    Shell.Type(Sim + " --udp 127.0.0.1:0 &");
    ASSERT_TRUE(Shell.Until("controllers=1"));
    Shell.Type("echo between");
    ASSERT_TRUE(Shell.Until("\nbetween"));
    Shell.Type("fg");
    // Gives the shell and the simulator time to notice the change to the foreground, so that the
    // next line goes to the simulator.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Shell.Type("swipe 42");
    EXPECT_TRUE(Shell.Until("ok swipe controller=1 door=1 card=42"));
    Shell.Type("quit");
    EXPECT_TRUE(Shell.Until("ok quit"));
    // After quit the shell reads the terminal again. $? is then the status of the job that fg
    // brought forward, and 0 stands for a clean end.
    Shell.Type("echo \"after-$?\"");
    EXPECT_TRUE(Shell.Until("\nafter-0"));
}

}  // namespace
}  // namespace virede::test
