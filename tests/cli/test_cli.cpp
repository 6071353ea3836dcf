// The command-line tool, run as a child process: against the scripted
// peer for the exact frames its arguments give and for its exit statuses,
// and against the simulator for a whole session.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ScriptedPeer.h"
#ifdef VIREDE_SIM_PATH
#include "SimProcess.h"
#endif

// RunProgram builds the child's environment from this, leaving out the names that start with
// VIREDE_.
extern char **environ;

namespace {

using namespace virede::test;
using namespace std::chrono;

// What one child process left behind. Exit is its exit status; -2 means that the time limit ran
// out and it was killed, -1 that it could not be started or that another signal ended it. A
// program that could not be executed shows as 127.
struct TRun {
    int Exit = -1;
    std::string Out;
    std::string Err;
    // Counted from just before the fork until the child has been collected, so the start of the
    // process is part of it. Bounds on it therefore need some slack above the tool's own timeout.
    int64_t ElapsedMs = 0;
};

// With the defaults the child reads an empty standard input, writes both outputs into pipes and
// has 20 seconds.
struct TRunOptions {
    std::vector<std::string> Env;  // NAME=VALUE, on top of the test's own (less VIREDE_*)
    std::string Stdin;
    int LimitMs = 20000;
    // A negative value means no signal. It is sent once at most, and LimitMs goes on counting
    // after it, so a child that ignores the interrupt is still killed.
    int InterruptAfterMs = -1;    // SIGINT after this long
    // Without root this changes nothing: the child then runs as the user of the test.
    bool AsNobody = false;        // when run as root: as the user nobody
    bool StderrTerminal = false;  // standard error on a pseudo-terminal
};

// Runs Program with Args; kills it (by its PID) if it outlives LimitMs.
TRun RunProgram(const std::string &Program, const std::vector<std::string> &Args,
                const TRunOptions &O = {}) {
    std::vector<std::string> Argv{Program};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    // These point into the strings of Argv, so Argv must not grow or change from here to the exec.
    // The null at the end is how the exec finds the end of the list; EnvPtrs and Env below follow
    // the same rule.
    std::vector<char *> Ptrs;
    for (std::string &A : Argv) Ptrs.push_back(A.data());
    Ptrs.push_back(nullptr);
    std::vector<std::string> Env;
    // A VIREDE_UDP or VIREDE_ID set in the shell that runs the tests would otherwise pick a link
    // or an address for the tool and change the frames the tests compare.
    for (char **E = environ; *E; ++E)
        if (std::strncmp(*E, "VIREDE_", 7) != 0) Env.push_back(*E);
    // Added after the filter, so a test can hand over VIREDE_* names of its own.
    Env.insert(Env.end(), O.Env.begin(), O.Env.end());
    std::vector<char *> EnvPtrs;
    for (std::string &E : Env) EnvPtrs.push_back(E.data());
    EnvPtrs.push_back(nullptr);

    int InPipe[2], OutPipe[2], ErrPipe[2];
    // Close-on-exec keeps the parent's ends out of the program: if it held a copy of InPipe[1], it
    // would never see the end of its own input. The copies that dup2 makes as 0, 1 and 2 do not
    // carry the flag and so survive the exec.
    if (pipe2(InPipe, O_CLOEXEC) != 0 || pipe2(OutPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    if (O.StderrTerminal) {
        // The master side is read like the pipe; it reports EIO (the end)
        // once the program has closed the slave side.
        ErrPipe[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (ErrPipe[0] < 0 || grantpt(ErrPipe[0]) != 0 || unlockpt(ErrPipe[0]) != 0)
            throw std::runtime_error("pseudo-terminal");
        // The slave side plays the part of the pipe's writing end, so the code below need not know
        // which of the two it has. O_NOCTTY keeps it from becoming the controlling terminal of the
        // test.
        ErrPipe[1] = open(ptsname(ErrPipe[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (ErrPipe[1] < 0) throw std::runtime_error("pseudo-terminal");
    } else if (pipe2(ErrPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    const auto Start = steady_clock::now();
    const pid_t Pid = fork();
    // In the child. The strings and pointer lists were made before the fork, so nothing here has
    // to allocate memory before the exec.
    if (Pid == 0) {
        dup2(InPipe[0], 0);
        dup2(OutPipe[1], 1);
        dup2(ErrPipe[1], 2);
        // The group has to go first: once setuid has given up root, the process may no longer
        // change its group. 126 keeps this failure apart from an exec that failed.
        if (O.AsNobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
        // A name without a slash, such as "rm" or "bash", is looked up in the PATH of this
        // process, not in the one that EnvPtrs passes on.
        execvpe(Argv[0].c_str(), Ptrs.data(), EnvPtrs.data());
        // Reached only when the exec failed. _exit ends the copy of the test without running its
        // exit handlers or flushing its buffers a second time.
        _exit(127);
    }
    // The parent lets go of the child's ends. As long as it held a writer of OutPipe or ErrPipe
    // itself, reading them would never come to an end. This also runs when the fork failed, which
    // leaves just the other three to close below.
    close(InPipe[0]);
    close(OutPipe[1]);
    close(ErrPipe[1]);
    TRun R;
    if (Pid < 0) {
        close(InPipe[1]);
        close(OutPipe[0]);
        close(ErrPipe[0]);
        ADD_FAILURE() << "cannot start " << Argv[0];
        return R;
    }
    // The inputs of these tests fit into the pipe.
    if (!O.Stdin.empty() && write(InPipe[1], O.Stdin.data(), O.Stdin.size()) < 0)
        ADD_FAILURE() << "cannot write the standard input";
    // Gives the child the end of its input, on which a batch read from standard input finishes.
    close(InPipe[1]);
    pollfd Fds[2] = {{OutPipe[0], POLLIN, 0}, {ErrPipe[0], POLLIN, 0}};
    // Outputs that have not reached their end; the loop runs until both have, or until the limit.
    int Open = 2;
    bool Killed = false;
    bool Interrupted = false;
    // Both outputs are read as they fill. Reading one to its end first could leave the child
    // blocked on the other once that pipe is full.
    while (Open > 0) {
        const auto Elapsed = duration_cast<milliseconds>(steady_clock::now() - Start).count();
        // Checked on each round, so a child that keeps writing is stopped as well as one that
        // hangs.
        if (Elapsed >= O.LimitMs) {
            kill(Pid, SIGKILL);
            Killed = true;
            break;
        }
        if (O.InterruptAfterMs >= 0 && !Interrupted && Elapsed >= O.InterruptAfterMs) {
            kill(Pid, SIGINT);
            Interrupted = true;
        }
        // Sleeps no longer than to the next deadline. With a limit of 20000, an interrupt due at
        // 1500 and 200 elapsed, the first value is 19800 and the wait becomes 1300.
        int Wait = static_cast<int>(O.LimitMs - Elapsed);
        if (O.InterruptAfterMs >= 0 && !Interrupted)
            Wait = std::min<int>(Wait, static_cast<int>(O.InterruptAfterMs - Elapsed));
        // A timeout or an interrupted wait goes back to the deadline checks above. The lower bound
        // matters because a negative wait would mean no timeout at all.
        if (poll(Fds, 2, std::max(Wait, 1)) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can come without POLLIN once the writer is gone, and only the read that
            // follows shows the end. An entry set to -1 is passed over by poll, so a finished
            // output does not wake the loop again.
            if (Fds[i].fd < 0 || !(Fds[i].revents & (POLLIN | POLLHUP))) continue;
            char Buffer[4096];
            const ssize_t N = read(Fds[i].fd, Buffer, sizeof Buffer);
            // 0 is the end of a pipe, a negative result the end of the pseudo-terminal. Either one
            // retires the entry.
            if (N <= 0) {
                close(Fds[i].fd);
                Fds[i].fd = -1;
                --Open;
            } else {
                (i == 0 ? R.Out : R.Err).append(Buffer, static_cast<size_t>(N));
            }
        }
    }
    // After a normal end both are closed already; only the way out through the time limit leaves
    // descriptors open here.
    for (pollfd &F : Fds)
        if (F.fd >= 0) close(F.fd);
    int Status = 0;
    // Needed after a kill too, or the dead child would stay in the process table until the test
    // program ends.
    waitpid(Pid, &Status, 0);
    R.ElapsedMs = duration_cast<milliseconds>(steady_clock::now() - Start).count();
    R.Exit = Killed ? -2 : WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    return R;
}

TRun RunCli(const std::vector<std::string> &Args, const TRunOptions &O = {}) {
    return RunProgram(VIREDE_CLI_PATH, Args, O);
}

// Splits at line feeds and drops them. "a\n\nb" gives "a", "" and "b"; a last line counts with or
// without its line feed, and an empty text gives no lines at all. Tests that count output lines
// rely on this.
std::vector<std::string> Lines(const std::string &Text) {
    std::vector<std::string> Out;
    std::istringstream In(Text);
    for (std::string Line; std::getline(In, Line);) Out.push_back(Line);
    return Out;
}

// A controller that acknowledges every request (status 0, echoing the
// code) and never answers a transaction acknowledgement.
TReply AcceptAll(const Bytes &Request) {
    // Four bytes are the least a request needs before its address, code and data length can be
    // read. FF is the code with which the tool acknowledges a record.
    if (Request.size() < 4 || Request[2] == 0xFF) return TReply::None();
    const uint8_t Address = Request[1];
    switch (Request[2]) {
        // A status of 0, then the year since 2000, month, day, hour, minute and second: 2024-03-31
        // 14:05:09.
        case 0x43: return TReply::Whole(Frame(Address, 0x43, {0, 24, 3, 31, 14, 5, 9}));
        // The door is echoed from the request's first data byte. The tool takes a reply that names
        // another door for no reply, so a fixed number here would break door status.
        case 0x20: return TReply::Whole(Frame(Address, 0x20, {0, Request[4], 0}));
        // Fifteen bytes: the status and the fourteen that info prints.
        case 0x42: return TReply::Whole(Frame(Address, 0x42, Bytes(15, 0)));
        default: return TReply::Whole(Ack(Request[2], 0, Address));
    }
}

// Gives each test a peer of its own on a UDP port. The tests build on one order: replies queued
// with Script are used up first, one for each request that arrives, and after that the responder
// answers. Requests collect until ClearRequests, so a test with several runs clears them in
// between.
class CliPeer : public ::testing::Test {
protected:
    void SetUp() override { Peer.SetResponder(AcceptAll); }

    std::vector<std::string> Udp(std::vector<std::string> Args) {
        Args.insert(Args.begin(), {"--udp", "127.0.0.1:" + std::to_string(Peer.Port())});
        return Args;
    }
    // The requests in the order of their arrival, as text such as "33 01 02 00 36", so that a
    // mismatch prints frames that can be read.
    std::vector<std::string> Sent() {
        std::vector<std::string> Out;
        for (const TRequest &R : Peer.Requests()) Out.push_back(ToHex(R.Data));
        return Out;
    }

    TUdpScriptedPeer Peer;
};

// A socket on the tool's default destination, 127.0.0.1:1001, counting
// what arrives there (when the port is free to be bound).
class TDefaultPortWatch {
public:
    TDefaultPortWatch() {
        // Non-blocking, so that Received can take what is there and return instead of waiting for
        // a datagram that should never come.
        FSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        A.sin_port = htons(1001);
        // The port may be in use, or be closed to a user without root rights, being below 1024.
        // FSocket is then -1 and Received gives 0, so the tests run on such a machine too.
        if (bind(FSocket, reinterpret_cast<sockaddr *>(&A), sizeof A) != 0) {
            close(FSocket);
            FSocket = -1;
        }
    }
    ~TDefaultPortWatch() {
        if (FSocket >= 0) close(FSocket);
    }
    // Takes the datagrams off the socket, so a second call counts only what came in between.
    int Received() {
        int Count = 0;
        char Buffer[512];
        while (FSocket >= 0 && recv(FSocket, Buffer, sizeof Buffer, 0) > 0) ++Count;
        return Count;
    }

private:
    int FSocket = -1;
};

// --- frames from arguments ----------------------------------------------------

struct TFrameCase {
    // Without the link option, which Udp adds.
    std::vector<std::string> Args;
    // The requests expected, complete and in order, written as Sent gives them.
    std::vector<std::string> Frames;
};

// One third of a time zone, as sent to controller 1: the zone, the index 0 to 2 and twelve bytes,
// which makes 14 data bytes. The three chunks together hold 36 bytes or 288 bits, one for each
// five minutes of a day.
std::string Chunk(uint8_t Zone, uint8_t Index, const Bytes &Twelve) {
    Bytes P{Zone, Index};
    P.insert(P.end(), Twelve.begin(), Twelve.end());
    return ToHex(Frame(1, 0x0E, P));
}

// Runs the tool once for each case against a peer that accepts everything, and compares the bytes
// that left it. A frame is 33, the address, the code, the number of data bytes, the data, and the
// low byte of the sum of all of these: 33 + 01 + 02 + 00 gives the 36 that ends "33 01 02 00 36".
TEST_F(CliPeer, ArgumentsBecomeTheExactFrames) {
    // 08:00 is 480 minutes, five-minute slot 96, which is the first bit of chunk 1, since a chunk
    // holds 96 bits. 09:00 is slot 108, and the slot at which the range ends is set as well: 13
    // bits from the top, FF F8. Chunks 0 and 2 stay zero but are sent all the same.
    Bytes Chunk1(12, 0);
    Chunk1[0] = 0xFF;
    Chunk1[1] = 0xF8;
    // Arguments do not always go out as typed. door open sends a bit for the door, 04 for door 2
    // and 02 for door 1, while open-time sends the number itself and swaps the two values after
    // it, 5 10 becoming 0A 05. A card without --from and --to gets 00 01 01 to 3F 0C 1F,
    // 2000-01-01 to 2063-12-31. The second time of clock summer splits its year: 2024 is 07E8,
    // with E8 before month and day and 07 after them. group sends the high half first, 80 with
    // bytes 08 to 0F, then 01 with 00 to 07.
    const TFrameCase Cases[] = {
        {{"timezone", "3", "08:00-09:00"},
         {Chunk(3, 0, Bytes(12, 0)), Chunk(3, 1, Chunk1), Chunk(3, 2, Bytes(12, 0))}},
        {{"timezone", "3"},
         {"33 01 0E 0E 03 00 00 00 00 00 00 00 00 00 00 00 00 00 53",
          "33 01 0E 0E 03 01 00 00 00 00 00 00 00 00 00 00 00 00 54",
          "33 01 0E 0E 03 02 00 00 00 00 00 00 00 00 00 00 00 00 55"}},
        {{"timezone", "3", "00:00-24:00"},
         {Chunk(3, 0, Bytes(12, 0xFF)), Chunk(3, 1, Bytes(12, 0xFF)),
          Chunk(3, 2, Bytes(12, 0xFF))}},
        {{"door", "open", "2", "7", "9"}, {ToHex(Frame(1, 0x09, {0x04, 0x07, 0x09}))}},
        {{"door", "open", "1"}, {ToHex(Frame(1, 0x09, {0x02, 0x00, 0x00}))}},
        {{"door", "open-time", "1", "5", "10"}, {ToHex(Frame(1, 0x04, {0x01, 0x0A, 0x05}))}},
        {{"door", "open-mode", "1", "2"}, {ToHex(Frame(1, 0x47, {0x01, 0x02, 0x00}))}},
        {{"door", "force-close", "1"}, {"33 01 0B 01 01 41"}},
        {{"door", "force-open", "0x03"}, {ToHex(Frame(1, 0x0A, {0x03}))}},
        {{"door", "resume", "4"}, {ToHex(Frame(1, 0x0C, {0x04}))}},
        {{"card", "add-unsorted", "305419896", "--value32", "0x04030201", "--value16", "258"},
         {"33 01 25 11 00 12 34 56 78 04 03 02 01 01 02 00 01 01 3F 0C 1F F7"}},
        {{"cards", "add-sorted", "5", "305419896", "--value32", "67305985", "--value16", "300",
          "--from", "2024-03-15", "--to", "2025-12-31"},
         {"33 01 24 13 00 05 00 12 34 56 78 04 03 02 01 01 2C 18 03 0F 19 0C 1F 29"}},
        {{"card", "add-sorted", "5", "4294967295", "--alt"},
         {ToHex(Frame(1, 0x34,
                      {0, 5, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x01, 0x3F,
                       0x0C, 0x1F}))}},
        // B form: the record's bytes 4 to 19 go out in reverse order.
        {{"card", "add-sorted", "258", "--record", "000102030405060708090a0b0c0d0e0f"},
         {ToHex(Frame(1, 0x31,
                      {0x01, 0x02, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07, 0x06, 0x05,
                       0x04, 0x03, 0x02, 0x01, 0x00}))}},
        {{"card", "add-unsorted", "7", "--record",
          "ffffffff 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"},
         {ToHex(Frame(1, 0x32, {0x00, 0x00, 0x00, 0x00, 0x07, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A,
                                0x09, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00}))}},
        {{"clock", "summer", "2024-03-31 02:00", "2024-03-31 03:00"},
         {"33 01 39 0C 01 18 03 1F 02 00 E8 03 1F 07 03 00 CA"}},
        {{"clock", "winter", "2024-10-27 03:00", "2024-10-27T02:00"},
         {"33 01 39 0C 00 18 0A 1B 03 00 E8 0A 1B 07 02 00 CF"}},
        {{"clock", "get"}, {"33 01 43 00 77"}},
        {{"door", "status", "2"}, {ToHex(Frame(1, 0x20, {0x02}))}},
        {{"info"}, {"33 01 42 00 76"}},
        {{"lcd", "HELLO"}, {}},  // checked apart: the padding is the library's
        {{"--id", "7", "reset"}, {"33 07 02 00 3C"}},
        {{"timetable", "2", "0102030405060708090a0b"},
         {"33 01 0D 0C 02 01 02 03 04 05 06 07 08 09 0A 0B 91"}},
        {{"timetable", "2", "0x01,02,03,04,05,06,07,08,09,0a,\t0b"},
         {"33 01 0D 0C 02 01 02 03 04 05 06 07 08 09 0A 0B 91"}},
        {{"holiday", "1", "2", "3", "4"}, {"33 01 10 04 01 02 03 04 52"}},
        {{"pin-disable", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
         {"33 01 15 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F D1"}},
        {{"auto-open", "000102030405060708090a0b0c0d0e0f"},
         {"33 01 14 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F D0"}},
        {{"auto-close", "000102030405060708090a0b0c0d0e0f"},
         {"33 01 14 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F D0"}},
        {{"antipassback", "258", "3", "4"}, {"33 01 30 04 01 02 03 04 72"}},
        {{"group", "2", "0x8001", "000102030405060708090a0b0c0d0e0f"},
         {"33 01 0F 0B 01 02 80 08 09 0A 0B 0C 0D 0E 0F 2D",
          "33 01 0F 0B 00 02 01 00 01 02 03 04 05 06 07 6D"}},
        {{"allow-any-card", "on"}, {"33 01 41 05 01 00 00 00 01 7C"}},
        {{"allow-any-card", "off"}, {"33 01 41 05 01 00 00 00 00 7B"}},
        {{"device-id", "begin"}, {"33 01 37 00 6B"}},
        {{"device-id", "end"}, {"33 01 36 00 6A"}},
        {{"raw", "send", "33 01 02 00", "--checksum"}, {"33 01 02 00 36"}},
    };
    for (const TFrameCase &Case : Cases) {
        // The peer outlives the case, so the frames of the case before have to go or they would be
        // compared again.
        Peer.ClearRequests();
        const std::string Name = ::testing::PrintToString(Case.Args);
        const TRun R = RunCli(Udp(Case.Args));
        EXPECT_EQ(R.Exit, 0) << Name << "\n" << R.Out << R.Err;
        // raw send reads nothing: the peer's answer is of no concern.
        Peer.WaitForRequests(Case.Frames.size(), 500);
        if (Case.Args[0] == "lcd") {
            // 0, then the text in a field of 16 bytes.
            ASSERT_EQ(Sent().size(), 1u);
            const std::string Frame = Sent()[0];
            // A byte takes three characters here, two digits and a blank, so this compares ten
            // bytes: the header with its length of 11, a 0 and the five letters. What fills the
            // rest of the field is left open.
            EXPECT_EQ(Frame.substr(0, 3 * 10), "33 01 38 11 00 48 45 4C 4C 4F ") << Frame;
            // 4 bytes of header, 17 of data and the checksum make 22; the last one has no blank
            // after it, which gives 65 characters.
            EXPECT_EQ(Frame.size(), 22u * 3 - 1);
            continue;
        }
        EXPECT_EQ(Sent(), Case.Frames) << Name;
    }
}

TEST_F(CliPeer, DeviceIdAndAddressCommands) {
    TRun R = RunCli(Udp({"device-id", "set", "1", "2", "ABCDEFGH"}));
    EXPECT_EQ(R.Exit, 0) << R.Err;
    // The two numbers go out in the opposite order, 02 before 01, followed by the eight characters
    // of the ID.
    EXPECT_EQ(Sent(), std::vector<std::string>{ToHex(
                          Frame(1, 0x26, {0x02, 0x01, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}))});

    // The address change names the controller by its device ID at address
    // 0; the second frame's identity reply echoes the ID with a checksum.
    Peer.ClearRequests();
    // Only the question for the identity, code 29, is answered. The address change itself, code
    // 03, meets silence, and the command must still succeed on the strength of the second reply.
    Peer.SetResponder([](const Bytes &Request) {
        if (Request[2] == 0x29)
            return TReply::Whole(Frame(0, 0x29, {0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}));
        return TReply::None();
    });
    R = RunCli(Udp({"set-address", "5", "ABCDEFGH"}));
    EXPECT_EQ(R.Exit, 0) << R.Err;
    // From now on the controller listens at its new address, so the output has to tell the user
    // which option reaches it.
    EXPECT_NE(R.Out.find("--id 5"), std::string::npos) << R.Out;
    EXPECT_EQ(Sent(), (std::vector<std::string>{"33 00 03 09 05 41 42 43 44 45 46 47 48 68",
                                                "33 00 29 08 41 42 43 44 45 46 47 48 88"}));
}

// --- outcomes and exit statuses -------------------------------------------------

struct TOutcomeCase {
    std::vector<std::string> Args;
    // The answer to the first request; a further one would meet silence.
    TReply Reply;
    // 0 for accepted, 1 for refused by the controller, 2 for no valid reply. Usage errors, which
    // are tested further down, give 64.
    int Exit;
    std::string Out;  // the first line of standard output
};

TEST_F(CliPeer, OutcomesMapToExitStatuses) {
    // Replies are checked for shape and not just for their code: an acknowledgement of reset with
    // three data bytes instead of two counts as no reply, and so does a clock reply of two. The
    // state byte of a door is not printed raw, 05 being shown as 1. info prints its bytes in pairs
    // with the first two pairs swapped, so 01 02 03 04 appears as 0304 0102.
    const TOutcomeCase Cases[] = {
        {{"door", "open-time", "1", "5", "10"}, TReply::Whole(Ack(0x04, 0)), 0, "accepted"},
        {{"door", "open-time", "1", "5", "10"},
         TReply::Whole(Ack(0x04, 1)),
         1,
         "refused (status 01)"},
        // The library counts any acknowledgement of a door command as
        // accepted; the tool reports the controller's refusal.
        {{"door", "force-open", "1"}, TReply::Whole(Ack(0x0A, 2)), 1, "refused (status 02)"},
        {{"card", "add-unsorted", "1"}, TReply::Whole(Ack(0x25, 1)), 1, "refused (status 01)"},
        {{"card", "add-unsorted", "1"}, TReply::Whole(Frame(1, 0x25, {0, 0, 0})), 2, "no reply"},
        // A flag that is false for a refusal and for silence alike.
        {{"allow-any-card", "on"}, TReply::Whole(Ack(0x41, 1)), 1, "refused (status 01)"},
        {{"allow-any-card", "on"}, TReply::None(), 2, "no reply"},
        {{"device-id", "begin"}, TReply::Whole(Ack(0x36, 0)), 1, "refused (status 00)"},
        {{"reset"}, TReply::None(), 2, "no reply"},
        {{"reset"}, TReply::Whole(Frame(1, 0x02, {0x02, 0x00, 0x00})), 2, "no reply"},
        {{"clock", "get"},
         TReply::Whole(Frame(1, 0x43, {0, 0x18, 0x03, 0x1F, 0x0E, 0x05, 0x09})),
         0,
         "2024-03-31 14:05:09"},
        {{"clock", "get"}, TReply::Whole(Ack(0x43, 0)), 2, "no reply"},
        // A clock that is no real date (month 13) is no valid reply either.
        {{"clock", "get"},
         TReply::Whole(Frame(1, 0x43, {0, 0x18, 0x0D, 0x01, 0, 0, 0})),
         2,
         "no reply"},
        {{"door", "status", "2"}, TReply::Whole(Frame(1, 0x20, {0, 2, 5})), 0, "door 2: open (1)"},
        {{"door", "status", "2"}, TReply::Whole(Frame(1, 0x20, {0, 3, 5})), 2, "no reply"},
        // A door that the controller does not have.
        {{"door", "status", "9"}, TReply::Whole(Ack(0x20, 1)), 1, "refused (status 01)"},
        // An acknowledgement, but of another command: a late reply.
        {{"door", "status", "9"}, TReply::Whole(Ack(0x02, 1)), 2, "no reply"},
        {{"info"},
         TReply::Whole(Frame(1, 0x42, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14})),
         0,
         "info: 0304 0102 0506 0708 090A 0B0C 0D0E"},
        {{"raw", "send", "33 01 02 00 36", "--receive"},
         TReply::Whole(Ack(0x02, 0)),
         0,
         "33 01 02 02 02 00 3A"},
    };
    for (const TOutcomeCase &Case : Cases) {
        // Silent behind the scripted reply, so that a tool which asked again could not get a
        // better answer than the case intends.
        Peer.SetResponder([](const Bytes &) { return TReply::None(); });
        Peer.Script(Case.Reply);
        const std::string Name = ::testing::PrintToString(Case.Args);
        const TRun R = RunCli(Udp([&] {
            auto A = Case.Args;
            // Cuts the wait in the cases that end without a valid reply. Udp then puts the link
            // option in front of it.
            A.insert(A.begin(), {"--timeout", "300"});
            return A;
        }()));
        EXPECT_EQ(R.Exit, Case.Exit) << Name << "\n" << R.Out << R.Err;
        const auto Out = Lines(R.Out);
        ASSERT_FALSE(Out.empty()) << Name;
        // Only the first line is compared; a command may print more below it.
        EXPECT_EQ(Out[0], Case.Out) << Name;
        Peer.ClearRequests();
    }
}

TEST_F(CliPeer, NoReplyGivesUpWithinTheTimeout) {
    // Takes the place of AcceptAll, which would answer the first chunk.
    Peer.SetResponder([](const Bytes &) { return TReply::None(); });
    const TRun R = RunCli(Udp({"--timeout", "400", "timezone", "3", "08:00-09:00"}));
    EXPECT_EQ(R.Exit, 2) << R.Err;
    // 50 ms of slack below the 400 asked for, and much more above it, since the time includes
    // starting the process.
    EXPECT_GE(R.ElapsedMs, 350);
    EXPECT_LT(R.ElapsedMs, 2000);
    // The unanswered first chunk ends the download.
    EXPECT_EQ(Sent().size(), 1u);

    // Silence on a partly answered download: the first chunk accepted, the
    // second refused.
    Peer.ClearRequests();
    // One reply for each chunk. The refusal of the second ends the download just as silence does,
    // so the third is never sent, but the exit status is 1 because the controller did answer.
    Peer.Script(Ack(0x0E, 0));
    Peer.Script(Ack(0x0E, 1));
    const TRun Refused = RunCli(Udp({"--timeout", "400", "timezone", "3", "08:00-09:00"}));
    EXPECT_EQ(Refused.Exit, 1);
    EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(CliPeer, TraceShowsSentAndReceivedFrames) {
    const TRun R = RunCli(Udp({"--trace", "reset"}));
    EXPECT_EQ(R.Exit, 0);
    const auto Err = Lines(R.Err);
    // The trace goes to standard error with > for sent and < for received, which leaves standard
    // output with nothing but the outcome for a script to read. The reply carries two data bytes,
    // the acknowledged code 02 and the status 00.
    EXPECT_EQ(Err, (std::vector<std::string>{"> 33 01 02 00 36", "< 33 01 02 02 02 00 3A"}));
    EXPECT_EQ(R.Out, "accepted\n");
}

TEST_F(CliPeer, LogDrainsAndAcknowledges) {
    // Two records asking for acknowledgement, then the log is empty.
    Bytes First{0, 0, 0, 42, 1, 0x01, 0, 0, 0x0E, 0x10, 1, 0x02, 0x00, 0x07};
    // Door 2 opened, with no card, one second after the first record (0E11 against 0E10). The 1 in
    // byte 10 asks for an acknowledgement and the last two bytes are the tag 0008 that it must
    // name.
    Bytes Second{0, 0, 0, 0, 2, 0x10, 0, 0, 0x0E, 0x11, 1, 0x09, 0x00, 0x08};
    // Wraps a record as the controller delivers it: code 22, a status of 0, then the 14 bytes.
    auto Record = [](const Bytes &R) {
        Bytes P{0};
        P.insert(P.end(), R.begin(), R.end());
        return Frame(1, 0x22, P);
    };
    Peer.SetResponder([](const Bytes &) { return TReply::None(); });
    Peer.Script(Record(First));
    // The tool's acknowledgement reaches the peer as a request like any other and uses up one
    // entry of the script. Without this silent entry, every later reply would answer the wrong
    // frame. The frame is 33 01 FF 03 22 00 07 5F: the code it answers, then the tag 0007; its
    // bytes add up to 15F, of which the checksum keeps 5F.
    Peer.Script(TReply::None());  // the acknowledgement
    Peer.Script(Record(First));   // as if that acknowledgement had been lost
    Peer.Script(TReply::None());
    Peer.Script(Record(Second));
    Peer.Script(TReply::None());
    Peer.Script(Ack(0x22, 0));
    const TRun R = RunCli(Udp({"--json", "log"}));
    EXPECT_EQ(R.Exit, 0) << R.Err;
    const auto Out = Lines(R.Out);
    // Two records and the summary: the repeated delivery is not printed a second time.
    ASSERT_EQ(Out.size(), 3u) << R.Out;
    const auto J0 = nlohmann::json::parse(Out[0]);
    EXPECT_EQ(J0["command"], "log");
    EXPECT_EQ(J0["outcome"], "accepted");
    EXPECT_EQ(J0["record"], "00 00 00 2A 01 01 00 00 0E 10 01 02 00 07");
    EXPECT_EQ(J0["card"], 42);
    EXPECT_EQ(J0["door"], 1);
    EXPECT_EQ(J0["event_name"], "granted");
    // The clock bytes 00 00 0E 10 are 3600 seconds after 2000-01-01 00:00:00.
    EXPECT_EQ(J0["time"], "2000-01-01 01:00:00");
    EXPECT_EQ(J0["tag"], 7);
    EXPECT_EQ(nlohmann::json::parse(Out[1])["event_name"], "door-opened");
    const auto Summary = nlohmann::json::parse(Out[2]);
    EXPECT_EQ(Summary["command"], "log");
    EXPECT_EQ(Summary["outcome"], "accepted");
    EXPECT_EQ(Summary["records"], 2);
    // First came twice, which makes one record and one repetition.
    EXPECT_EQ(Summary["repeated"], 1);
    // Each delivery is acknowledged, the repeated one too.
    EXPECT_EQ(Sent(), (std::vector<std::string>{
                          "33 01 22 00 56", "33 01 FF 03 22 00 07 5F", "33 01 22 00 56",
                          "33 01 FF 03 22 00 07 5F", "33 01 22 00 56",
                          ToHex(Frame(1, 0xFF, {0x22, 0, 8})), "33 01 22 00 56"}));

    // --max bounds the drain; silence at the end is no valid reply.
    Peer.ClearRequests();
    // The bound is reached with this record, but it is still acknowledged before the tool stops:
    // two requests, and no read to find out whether more is waiting. The output has the record and
    // the summary.
    Peer.Script(Record(First));
    Peer.Script(TReply::None());
    const TRun Bounded = RunCli(Udp({"log", "--max", "1"}));
    EXPECT_EQ(Bounded.Exit, 0);
    EXPECT_EQ(Lines(Bounded.Out).size(), 2u);
    EXPECT_EQ(Sent().size(), 2u);
    Peer.ClearRequests();
    // The script is used up and the responder is silent, so the first read already fails. The
    // summary must say so, because "0 records" alone would look like an empty log.
    const TRun Silent = RunCli(Udp({"--timeout", "200", "log"}));
    EXPECT_EQ(Silent.Exit, 2);
    EXPECT_EQ(Lines(Silent.Out), std::vector<std::string>{"0 records, then no reply"});
}

TEST_F(CliPeer, JsonObjectsCarryTheOutcome) {
    Peer.SetResponder([](const Bytes &) { return TReply::None(); });
    // Status 0, door 2 and a state byte of 03, which the tool reports as state code 2.
    Peer.Script(Frame(1, 0x20, {0, 2, 3}));
    // --json stands behind the command here and in front of it in the runs below; both must work.
    TRun R = RunCli(Udp({"door", "status", "2", "--json"}));
    EXPECT_EQ(R.Exit, 0);
    auto J = nlohmann::json::parse(R.Out);
    EXPECT_EQ(J["command"], "door status");
    EXPECT_EQ(J["outcome"], "accepted");
    EXPECT_EQ(J["door"], 2);
    EXPECT_EQ(J["state"], "forced");
    EXPECT_EQ(J["state_code"], 2);
    // "status" is the status byte of an acknowledgement, and only that.
    EXPECT_FALSE(J.contains("status")) << J;

    Peer.Script(Ack(0x04, 1));
    R = RunCli(Udp({"--json", "door", "open-time", "1", "5", "10"}));
    EXPECT_EQ(R.Exit, 1);
    J = nlohmann::json::parse(R.Out);
    EXPECT_EQ(J["outcome"], "refused");
    EXPECT_EQ(J["result"], 0);

    R = RunCli(Udp({"--json", "--timeout", "200", "reset"}));
    EXPECT_EQ(R.Exit, 2);
    EXPECT_EQ(nlohmann::json::parse(R.Out)["outcome"], "no reply");
}

// A transaction reply carrying Record; Damage flips a bit of its checksum.
Bytes RecordReply(const Bytes &Record, bool Damage = false) {
    Bytes P{0};
    P.insert(P.end(), Record.begin(), Record.end());
    Bytes F = Frame(1, 0x22, P);
    // The checksum is the last byte. With one bit of it wrong, the frame still has the right
    // length, code and record, so nothing but the checksum tells the tool that it is damaged.
    if (Damage) F.back() ^= 0x01;
    return F;
}

// Card 42, granted at door 1, with a request for acknowledgement under tag 0007.
const Bytes LogFirst{0, 0, 0, 42, 1, 0x01, 0, 0, 0x0E, 0x10, 1, 0x02, 0x00, 0x07};
// Door 2 opened, tag 0008. It differs from LogFirst in its tag, so the tool has no reason to take
// it for a repetition.
const Bytes LogSecond{0, 0, 0, 0, 2, 0x10, 0, 0, 0x0E, 0x11, 1, 0x09, 0x00, 0x08};
// Code 22 without data. Counting the frames equal to this one tells how often the log was asked
// for, whatever acknowledgements lie between.
const std::string ReadRequest = "33 01 22 00 56";

// Only an acknowledgement of the record request means that the log is
// empty.  Any other reply is a damaged delivery: read again (the
// controller still holds the record) up to the limit, then exit 2.
TEST_F(CliPeer, LogEndsOnlyWhenTheControllerSaysItIsEmpty) {
    struct TCase {
        const char *Name;
        std::vector<TReply> Script;  // after the first record and its acknowledgement
        std::vector<std::string> Args;
        int Exit;
        // Whole records printed, LogFirst included, so it is 1 even where nothing else arrives.
        int Records;
        // The word in the summary's "end" that says why the drain stopped.
        const char *End;
        size_t Reads;  // record requests sent
    };
    // Reads includes the read that fetched LogFirst. In the first case that is one read, one with
    // a damaged copy, one with the record and one that finds the log empty: 4. Damaged four times
    // gives 1 + 1 + 3 repeats = 5, and --retries 1 cuts the repeats to one: 3. The two foreign
    // replies are read past in the same way, as neither proves the log empty.
    const TCase Cases[] = {
        {"a damaged copy, then the record",
         {TReply::Whole(RecordReply(LogSecond, true)), TReply::Whole(RecordReply(LogSecond)),
          TReply::None(), TReply::Whole(Ack(0x22, 0))},
         {},
         0,
         2,
         "empty",
         4},
        {"a late acknowledgement of another command is no end",
         {TReply::Whole(Ack(0x02, 0)), TReply::Whole(Ack(0x22, 0))},
         {},
         0,
         1,
         "empty",
         3},
        {"a record from another address is no record and no end",
         {TReply::Whole(Frame(2, 0x22, Bytes(15, 0))), TReply::Whole(Ack(0x22, 0))},
         {},
         0,
         1,
         "empty",
         3},
        {"damaged four times: three reads again, then the tool gives up",
         {TReply::Whole(RecordReply(LogSecond, true)), TReply::Whole(RecordReply(LogSecond, true)),
          TReply::Whole(RecordReply(LogSecond, true)), TReply::Whole(RecordReply(LogSecond, true))},
         {},
         2,
         1,
         "damaged",
         5},
        {"--retries sets how often on UDP",
         {TReply::Whole(RecordReply(LogSecond, true)), TReply::Whole(RecordReply(LogSecond, true))},
         {"--retries", "1"},
         2,
         1,
         "damaged",
         3},
        {"the controller refuses to read its log",
         {TReply::Whole(Ack(0x22, 1))},
         {},
         1,
         1,
         "refused",
         2},
        {"silence once, read again with --retries",
         {TReply::None(), TReply::Whole(Ack(0x22, 0))},
         {"--retries", "2"},
         0,
         1,
         "empty",
         3},
    };
    for (const TCase &Case : Cases) {
        Peer.SetResponder([](const Bytes &) { return TReply::None(); });
        Peer.ClearRequests();
        Peer.Script(RecordReply(LogFirst));
        Peer.Script(TReply::None());  // its acknowledgement
        // These follow the first record and the silence that meets its acknowledgement. A case
        // that delivers a second record needs a silent entry of its own after it.
        for (const TReply &Reply : Case.Script) Peer.Script(Reply);
        std::vector<std::string> Args{"--json", "--timeout", "300", "log"};
        Args.insert(Args.end(), Case.Args.begin(), Case.Args.end());
        const TRun R = RunCli(Udp(Args));
        EXPECT_EQ(R.Exit, Case.Exit) << Case.Name << "\n" << R.Out << R.Err;
        const auto Out = Lines(R.Out);
        ASSERT_FALSE(Out.empty()) << Case.Name;
        // The records come first, one to a line; the summary is the last line however many there
        // are.
        const auto Summary = nlohmann::json::parse(Out.back());
        EXPECT_EQ(Summary["records"], Case.Records) << Case.Name;
        EXPECT_EQ(Summary["end"], Case.End) << Case.Name;
        // The local name hides the method of the fixture, hence the this->.
        const auto Sent = this->Sent();
        EXPECT_EQ(static_cast<size_t>(std::count(Sent.begin(), Sent.end(), ReadRequest)),
                  Case.Reads)
            << Case.Name;
        // Nothing damaged is ever acknowledged: the only acknowledgements
        // are those of the whole records shown.
        const size_t Acks =
            static_cast<size_t>(std::count_if(Sent.begin(), Sent.end(), [](const std::string &F) {
                // The first three bytes with their blanks are eight characters: start, address and
                // the acknowledgement code FF.
                return F.substr(0, 8) == "33 01 FF";
            }));
        EXPECT_EQ(Acks, static_cast<size_t>(Case.Records)) << Case.Name;
        // In this table exit status 2 occurs only where damaged replies used up the limit, so the
        // message has to name them.
        if (Case.Exit == 2) {
            EXPECT_NE(R.Err.find("damaged"), std::string::npos) << R.Err;
        }
    }
    // The human summary says how the drain ended.
    Peer.ClearRequests();
    Peer.Script(Ack(0x22, 1));
    const TRun Refused = RunCli(Udp({"log"}));
    EXPECT_EQ(Lines(Refused.Out), std::vector<std::string>{"0 records, then refused (status 01)"});
}

// --retries on UDP sends a command again when nothing came back, but only
// a command that is safe to repeat.
TEST_F(CliPeer, RetriesOnUdpRepeatOnlyWhatIsSafeToRepeat) {
    struct TCase {
        std::vector<std::string> Args;
        // Each of them uses up one silent entry of the script before AcceptAll gets to answer.
        int Silent;  // requests left unanswered first
        int Exit;
        // The first attempt and its repeats together.
        size_t Sent;
    };
    // --retries 2 allows three attempts. With two unanswered the third succeeds, 3 sent and exit
    // 0; with three unanswered the limit is reached, 3 sent and exit 2. Without the option one
    // silent request is the end. In the last three cases the option is given and must be ignored:
    // one request, exit 2.
    const TCase Cases[] = {
        {{"--retries", "2", "door", "status", "1"}, 2, 0, 3},
        {{"--retries", "2", "door", "status", "1"}, 3, 2, 3},
        {{"--retries", "1", "card", "add-sorted", "3", "77"}, 1, 0, 2},
        {{"door", "status", "1"}, 1, 2, 1},
        // A second opening, a second unsorted entry, a second reset: never.
        {{"--retries", "2", "door", "open", "1"}, 1, 2, 1},
        {{"--retries", "2", "card", "add-unsorted", "77"}, 1, 2, 1},
        {{"--retries", "2", "reset"}, 1, 2, 1},
    };
    for (const TCase &Case : Cases) {
        const std::string Name = ::testing::PrintToString(Case.Args);
        Peer.ClearRequests();
        Peer.SetResponder(AcceptAll);
        for (int i = 0; i < Case.Silent; ++i) Peer.Script(TReply::None());
        std::vector<std::string> Args{"--timeout", "200"};
        Args.insert(Args.end(), Case.Args.begin(), Case.Args.end());
        const TRun R = RunCli(Udp(Args));
        EXPECT_EQ(R.Exit, Case.Exit) << Name << "\n" << R.Out << R.Err;
        EXPECT_EQ(Sent().size(), Case.Sent) << Name;
    }
    // --help tells which commands these are.
    const TRun Help = RunCli({"--help"});
    EXPECT_NE(Help.Out.find("Safe to repeat"), std::string::npos);
    EXPECT_NE(Help.Out.find("door status"), std::string::npos);
}

// Link options from the environment; the command line overrides them, and
// an unusable value is a usage error, never a fall-back.
TEST_F(CliPeer, LinkOptionsFromTheEnvironment) {
    // A host name, looked up by the tool.
    const std::string Here = "localhost:" + std::to_string(Peer.Port());
    TRunOptions O;
    // The runs with these options do not go through Udp, so the link comes from VIREDE_UDP alone.
    // The address 7 shows up in the second byte of the frame and in its checksum, 33 + 07 + 02 =
    // 3C.
    O.Env = {"VIREDE_UDP=" + Here, "VIREDE_ID=7", "VIREDE_TIMEOUT=300"};
    TRun R = RunCli({"reset"}, O);
    EXPECT_EQ(R.Exit, 0) << R.Err;
    EXPECT_EQ(Sent(), std::vector<std::string>{"33 07 02 00 3C"});

    Peer.ClearRequests();
    // The address now comes from the command line, while the link is still the one from the
    // environment.
    R = RunCli({"--id", "3", "reset"}, O);
    EXPECT_EQ(R.Exit, 0) << R.Err;
    EXPECT_EQ(Sent(), std::vector<std::string>{ToHex(Frame(3, 0x02, {}))});

    // --serial on the command line wins over VIREDE_UDP.
    Peer.ClearRequests();
    R = RunCli({"--serial", "/nonexistent/tty", "reset"}, O);
    // Exit status 2 is that of a link that cannot be opened. Had the tool gone back to VIREDE_UDP,
    // the peer would have answered and the status would be 0.
    EXPECT_EQ(R.Exit, 2);
    EXPECT_TRUE(Sent().empty());

    // Has to exist before the runs below, or a datagram sent to the default destination would go
    // unnoticed.
    TDefaultPortWatch Default;
    // In each row the last variable is the one the message must name, which the check below relies
    // on. The second row gives two links at once, each of them well formed.
    const std::vector<std::vector<std::string>> Bad = {
        {"VIREDE_SERIAL="},      {"VIREDE_UDP=" + Here, "VIREDE_SERIAL=/dev/ttyS0"},
        {"VIREDE_UDP=host:0"},   {"VIREDE_ID=256"},
        {"VIREDE_TIMEOUT=soon"},
    };
    for (const auto &Env : Bad) {
        TRunOptions B;
        B.Env = Env;
        R = RunCli({"reset"}, B);
        EXPECT_EQ(R.Exit, 64) << ::testing::PrintToString(Env) << R.Err;
        // The part before the equals sign: for VIREDE_ID=256 the message must contain VIREDE_ID.
        EXPECT_NE(R.Err.find(Env.back().substr(0, Env.back().find('='))), std::string::npos)
            << R.Err;
    }
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Default.Received(), 0);
}

// log --follow prints records as they come and ends on SIGINT with its
// summary.
TEST_F(CliPeer, LogFollowKeepsDrainingUntilInterrupted) {
    // Once the script is used up, each read finds the log empty and acknowledgements stay
    // unanswered.
    Peer.SetResponder([](const Bytes &Request) {
        return Request[2] == 0x22 ? TReply::Whole(Ack(0x22, 0)) : TReply::None();
    });
    Peer.Script(RecordReply(LogFirst));
    Peer.Script(TReply::None());
    Peer.Script(Ack(0x22, 0));  // empty for now
    Peer.Script(Ack(0x22, 0));
    // Comes after two empty answers, so it is only printed if the tool kept asking. A plain log
    // would have ended at the first of them.
    Peer.Script(RecordReply(LogSecond));
    TRunOptions O;
    // Leaves time for about a dozen reads at an interval of 100 ms, with room for a slow start.
    O.InterruptAfterMs = 1500;
    const TRun R = RunCli(Udp({"--json", "log", "--follow", "--interval", "100"}), O);
    // The tool has to catch the interrupt and finish by itself; a process ended by the signal
    // would show -1 here and have no summary.
    EXPECT_EQ(R.Exit, 0) << R.Err;
    const auto Out = Lines(R.Out);
    ASSERT_EQ(Out.size(), 3u) << R.Out;
    EXPECT_EQ(nlohmann::json::parse(Out[0])["card"], 42);
    EXPECT_EQ(nlohmann::json::parse(Out[1])["tag"], 8);
    const auto Summary = nlohmann::json::parse(Out[2]);
    EXPECT_EQ(Summary["records"], 2);
    EXPECT_EQ(Summary["end"], "interrupted");
    // It kept asking after the log was empty, at the interval.
    const auto Sent = this->Sent();
    // Four reads use up the script: a record, empty twice, a record. Six or more show that it went
    // on asking afterwards.
    EXPECT_GE(std::count(Sent.begin(), Sent.end(), ReadRequest), 6) << Sent.size();
}

// --- batch work -----------------------------------------------------------------

std::string WriteFile(const std::string &Text) {
    // mkstemp writes the name it chose over the X's, so this must be an array of its own and not a
    // pointer to a literal. The caller removes the file.
    char Path[] = "/tmp/virede-cli-test-XXXXXX";
    const int Fd = mkstemp(Path);
    if (Fd < 0) throw std::runtime_error("mkstemp");
    if (write(Fd, Text.data(), Text.size()) != static_cast<ssize_t>(Text.size()))
        throw std::runtime_error("write");
    close(Fd);
    return Path;
}

// A controller that refuses card 666 and acknowledges everything else.
TReply RefuseCard666(const Bytes &Request) {
    // The highest byte read below is Request[10], for an add-sorted request with At = 7, hence
    // more than 10 bytes.
    if ((Request[2] == 0x24 || Request[2] == 0x25) && Request.size() > 10) {
        // Where the card number begins. An add-unsorted request has one byte between the header
        // and the number, so it starts at 5. An add-sorted request has the two bytes of the list
        // position before that: in 33 01 24 13 00 05 00 12 34 56 78 the 12 is at 7.
        const size_t At = Request[2] == 0x24 ? 7 : 5;
        const uint32_t Card = uint32_t{Request[At]} << 24 | uint32_t{Request[At + 1]} << 16 |
                              uint32_t{Request[At + 2]} << 8 | Request[At + 3];
        if (Card == 666) return TReply::Whole(Ack(Request[2], 1));
    }
    return AcceptAll(Request);
}

TEST_F(CliPeer, CardImportSendsTheGoodRowsAndSumsUp) {
    Peer.SetResponder(RefuseCard666);
    const std::string File = WriteFile(
        "# cards of the north door\n"
        "card,list,start,end,value16,value32,alt\n"
        "305419896,5,2024-03-15,2025-12-31,300,67305985,\n"
        "305419896,unsorted,,,258,0x04030201,no\n"
        "12AB,unsorted,,,,,\n"            // line 5: not a card number
        "666,unsorted,,,,,\n"             // refused
        "7,3,2024-05-01,2024-04-30,,,\n"  // line 7: reversed period
        "\n"
        "4294967295,5,,,,,yes\n");
    const TRun R = RunCli(Udp({"card", "import", File}));
    unlink(File.c_str());
    // Bad rows make it a usage error, the worst outcome.
    EXPECT_EQ(R.Exit, 64) << R.Out << R.Err;
    EXPECT_EQ(Lines(R.Out),
              std::vector<std::string>{
                  "6 cards: 3 accepted, 1 refused, 0 no reply, 2 bad rows (lines 5, 7)"});
    // The message names the line and the column, which is what a user needs to find the cell in a
    // long file.
    EXPECT_NE(R.Err.find(":5: card: '12AB'"), std::string::npos) << R.Err;
    EXPECT_NE(R.Err.find(":7: end: '2024-04-30' is before"), std::string::npos) << R.Err;
    // The same frames as the single commands give; the bad rows not at all.
    EXPECT_EQ(Sent(), (std::vector<std::string>{
                          "33 01 24 13 00 05 00 12 34 56 78 04 03 02 01 01 2C 18 03 0F 19 0C 1F 29",
                          "33 01 25 11 00 12 34 56 78 04 03 02 01 01 02 00 01 01 3F 0C 1F F7",
                          ToHex(Frame(1, 0x25,
                                      {0x00, 0x00, 0x00, 0x02, 0x9A, 0, 0, 0, 0, 0, 0, 0x00, 0x01,
                                       0x01, 0x3F, 0x0C, 0x1F})),
                          ToHex(Frame(1, 0x34,
                                      {0, 5, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0x00,
                                       0x01, 0x01, 0x3F, 0x0C, 0x1F}))}));

    // Without bad rows the refusal is the worst; JSON has every count.
    Peer.ClearRequests();
    // Other columns in another order: the header decides what a column means, and columns that are
    // not needed may be left out.
    const std::string Good = WriteFile("list,card\nunsorted,1\n2,666\n");
    TRun J = RunCli(Udp({"--json", "card", "import", Good}));
    // One accepted and one refused card: a single refusal is enough to decide the exit status.
    EXPECT_EQ(J.Exit, 1) << J.Err;
    const auto Summary = nlohmann::json::parse(J.Out);
    EXPECT_EQ(Summary["command"], "card import");
    EXPECT_EQ(Summary["outcome"], "refused");
    EXPECT_EQ(Summary["accepted"], 1);
    EXPECT_EQ(Summary["refused"], 1);
    EXPECT_EQ(Summary["bad_rows"], nlohmann::json::array());

    // A silent controller: three cards in a row without a reply stop it.
    Peer.ClearRequests();
    Peer.SetResponder([](const Bytes &) { return TReply::None(); });
    const std::string Many = WriteFile("card\n1\n2\n3\n4\n5\n");
    // Cards 1 to 3 are sent and get no answer; 4 and 5 are then given up unsent, so not_sent is 2
    // and the peer sees three requests.
    J = RunCli(Udp({"--json", "--timeout", "200", "card", "import", Many}));
    EXPECT_EQ(J.Exit, 2);
    EXPECT_EQ(nlohmann::json::parse(J.Out)["not_sent"], 2);
    EXPECT_EQ(Sent().size(), 3u);

    // A file without a header (or unreadable) is a usage error before
    // anything is sent.
    Peer.ClearRequests();
    const std::string NoHeader = WriteFile("1,unsorted\n");
    // One file has data where its header should be, the other cannot be opened. Both messages must
    // name the file.
    for (const std::string &Path : {NoHeader, std::string("/nonexistent/cards.csv")}) {
        J = RunCli(Udp({"card", "import", Path}));
        EXPECT_EQ(J.Exit, 64) << Path;
        EXPECT_NE(J.Err.find(Path), std::string::npos) << J.Err;
    }
    EXPECT_TRUE(Sent().empty());
    for (const std::string &Path : {Good, Many, NoHeader}) unlink(Path.c_str());
}

// The progress of an import and of a drain is shown on a terminal only.
TEST_F(CliPeer, ProgressIsShownOnATerminalOnly) {
    const std::string File = WriteFile("card\n1\n2\n3\n");
    TRunOptions Terminal;
    Terminal.StderrTerminal = true;
    TRun R = RunCli(Udp({"card", "import", File}), Terminal);
    EXPECT_EQ(R.Exit, 0) << R.Err;
    EXPECT_NE(R.Err.find("3/3 cards"), std::string::npos) << R.Err;
    // Without bad rows the summary leaves that part out; compare the longer line in the test
    // above.
    EXPECT_EQ(Lines(R.Out), std::vector<std::string>{"3 cards: 3 accepted, 0 refused, 0 no reply"});
    R = RunCli(Udp({"card", "import", File}));
    // Standard error is a pipe in this run, so no progress may end up in a log file or a script's
    // capture.
    EXPECT_EQ(R.Err, "");
    unlink(File.c_str());

    Peer.SetResponder([](const Bytes &) { return TReply::None(); });
    Peer.Script(RecordReply(LogFirst));
    Peer.Script(TReply::None());
    Peer.Script(Ack(0x22, 0));
    R = RunCli(Udp({"log"}), Terminal);
    EXPECT_EQ(R.Exit, 0) << R.Err;
    // The count is of records read so far, and follows the singular for one.
    EXPECT_NE(R.Err.find("reading the log: 1 record"), std::string::npos) << R.Err;
}

TEST_F(CliPeer, BatchRunsOneCommandPerLineOverOneLink) {
    const std::string Commands =
        "# a comment, then commands\n"
        "door open 2 7 9\n"
        "\n"
        "clock summer \"2024-03-31 02:00\" '2024-03-31 03:00'\n"
        "door open 300\n"    // line 5: a usage error, skipped
        "--id 3 reset\n"     // line 6: link options belong to the batch
        "batch other.txt\n"  // line 7
        "card add-unsorted 1\n";
    TRunOptions O;
    O.Stdin = Commands;
    // batch without a file name reads its commands from standard input.
    const TRun R = RunCli(Udp({"--json", "batch"}), O);
    EXPECT_EQ(R.Exit, 64) << R.Err;
    const auto Out = Lines(R.Out);
    // One object for each command that ran. The bad lines appear only as messages on standard
    // error.
    ASSERT_EQ(Out.size(), 3u) << R.Out;
    const auto First = nlohmann::json::parse(Out[0]);
    EXPECT_EQ(First["command"], "door open");
    EXPECT_EQ(First["line"], 2);
    EXPECT_EQ(nlohmann::json::parse(Out[1])["command"], "clock summer");
    EXPECT_EQ(nlohmann::json::parse(Out[2])["line"], 8);
    for (const char *Line : {"line 5:", "line 6:", "line 7:"})
        EXPECT_NE(R.Err.find(Line), std::string::npos) << Line << "\n" << R.Err;
    EXPECT_EQ(
        Sent(),
        (std::vector<std::string>{
            ToHex(Frame(1, 0x09, {0x04, 0x07, 0x09})),
            "33 01 39 0C 01 18 03 1F 02 00 E8 03 1F 07 03 00 CA",
            ToHex(Frame(1, 0x25,
                        {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0x3F, 0x0C, 0x1F}))}));

    // From a file; the exit status is the worst of the lines.
    Peer.ClearRequests();
    // Refuses open-time alone, so the reset after it shows that a refusal does not stop the batch.
    Peer.SetResponder(
        [](const Bytes &R) { return R[2] == 0x04 ? TReply::Whole(Ack(0x04, 1)) : AcceptAll(R); });
    const std::string File = WriteFile("reset\ndoor open-time 1 5 0\nreset\n");
    const TRun FromFile = RunCli(Udp({"batch", File}));
    unlink(File.c_str());
    // The lines give 0, 1 and 0. The status is the worst of them and not that of the last line.
    EXPECT_EQ(FromFile.Exit, 1);
    EXPECT_EQ(Lines(FromFile.Out),
              (std::vector<std::string>{"accepted", "refused (status 01)", "accepted"}));
}

// --- usage errors ------------------------------------------------------------------

struct TUsageCase {
    std::vector<std::string> Args;
    std::string Mentions;  // part of the message on standard error
};

TEST_F(CliPeer, UsageErrorsExit64WithAMessageAndSendNothing) {
    // Each message must quote the part that is wrong, or say what is needed, so that the user can
    // find it in a long command line. Some values are well formed but out of range, such as
    // 4294967296, one more than 32 bits hold, or 2024-02-30, a day that does not exist.
    const TUsageCase Cases[] = {
        {{}, "subcommand"},
        {{"frobnicate"}, "frobnicate"},
        {{"door"}, "subcommand"},
        {{"door", "open"}, "door"},
        {{"door", "open", "300"}, "300"},
        {{"door", "open", "1", "2", "3", "4"}, "4"},
        {{"timezone", "3", "25:00-26:00"}, "25:00-26:00"},
        {{"timezone", "3", "8-9"}, "8-9"},
        {{"card", "add-unsorted", "12AB"}, "12AB"},
        {{"card", "add-unsorted", "4294967296"}, "4294967296"},
        {{"card", "add-unsorted", "1", "--from", "2024-02-30", "--to", "2024-12-31"}, "2024-02-30"},
        {{"card", "add-unsorted", "1", "--from", "2024-01-01"}, "--to"},
        {{"card", "add-sorted", "5"}, "card number"},
        {{"card", "add-sorted", "5", "1", "--record", "000102030405060708090a0b0c0d0e0f"},
         "excludes"},
        {{"timetable", "1", "0102"}, "11 bytes"},
        {{"timetable", "1", "zz02030405060708090a0b"}, "11 bytes"},
        {{"clock", "summer", "2024-03-31", "2024-03-31 03:00"}, "2024-03-31"},
        {{"allow-any-card", "maybe"}, "maybe"},
        {{"lcd", "this text is longer than sixteen"}, "16"},
        {{"--id", "256", "reset"}, "256"},
        {{"--udp", "127.0.0.1:99999", "reset"}, "99999"},
        {{"--serial", "/dev/null", "--udp", "127.0.0.1", "reset"}, "excludes"},
        {{"--timeout", "-5", "reset"}, "-5"},
        // Reversed periods and ranges.
        {{"timezone", "3", "09:00-08:00"}, "ends before it starts"},
        {{"card", "add-sorted", "1", "2", "--from", "2024-05-01", "--to", "2024-04-30"},
         "reversed"},
        // Link options that name no link: never a fall-back to the default.
        {{"--serial", "", "reset"}, "--serial"},
        {{"--serial", "ttyS0", "reset"}, "ttyS0"},
        {{"--udp", "", "reset"}, "--udp"},
        {{"--udp", ":4001", "reset"}, ":4001"},
    };
    // Nothing may go to the default destination either.
    TDefaultPortWatch Default;
    for (const TUsageCase &Case : Cases) {
        const std::string Name = ::testing::PrintToString(Case.Args);
        // True when the case is about the link itself. Adding the peer's --udp to such a case
        // would make it fail for a second link and hide the error it is meant to show.
        const bool OwnLink =
            std::find(Case.Args.begin(), Case.Args.end(), "--udp") != Case.Args.end() ||
            std::find(Case.Args.begin(), Case.Args.end(), "--serial") != Case.Args.end();
        const TRun R = RunCli(OwnLink ? Case.Args : Udp(Case.Args));
        EXPECT_EQ(R.Exit, 64) << Name << "\n" << R.Out << R.Err;
        EXPECT_NE(R.Err.find(Case.Mentions), std::string::npos) << Name << "\n" << R.Err;
        // A script that reads standard output must not find a usage message there.
        EXPECT_TRUE(R.Out.empty()) << Name;
    }
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Default.Received(), 0) << "datagrams to 127.0.0.1:1001";
}

TEST_F(CliPeer, HelpForEveryCommand) {
    // Help is asked for without a link; it must not need one.
    TRun R = RunCli({"--help"});
    EXPECT_EQ(R.Exit, 0);
    for (const char *Command : {"clock",
                                "card",
                                "log",
                                "door",
                                "timezone",
                                "timetable",
                                "holiday",
                                "pin-disable",
                                "auto-open",
                                "auto-close",
                                "antipassback",
                                "group",
                                "allow-any-card",
                                "reset",
                                "device-id",
                                "set-address",
                                "lcd",
                                "info",
                                "raw",
                                "about"})
        EXPECT_NE(R.Out.find(Command), std::string::npos) << Command;
    R = RunCli({"door", "open", "--help"});
    EXPECT_EQ(R.Exit, 0);
    EXPECT_NE(R.Out.find("door number"), std::string::npos) << R.Out;
    // The link options are there too, with their variables.
    EXPECT_NE(R.Out.find("--udp HOST[:PORT]"), std::string::npos) << R.Out;
    EXPECT_NE(R.Out.find("VIREDE_SERIAL"), std::string::npos) << R.Out;
    R = RunCli({"about"});
    EXPECT_EQ(R.Exit, 0);
    // This text comes out on standard error, unlike the help.
    EXPECT_NE(R.Err.find("ZEQ: WUD Controller Component ver 1.0"), std::string::npos) << R.Err;
}

// --- the serial link ---------------------------------------------------------------

TEST(CliSerial, FramesOverAPseudoTerminalAndTheTimeoutBound) {
    TPtyScriptedPeer Peer;
    Peer.SetResponder(AcceptAll);
    TRun R = RunCli({"--serial", Peer.SlavePath(), "door", "open", "2", "7", "9"});
    EXPECT_EQ(R.Exit, 0) << R.Err;
    // Stops the test here if nothing arrived, since the next line reads the first request.
    ASSERT_TRUE(Peer.WaitForRequests(1));
    EXPECT_EQ(ToHex(Peer.Requests()[0].Data), ToHex(Frame(1, 0x09, {0x04, 0x07, 0x09})));

    Peer.SetResponder([](const Bytes &) { return TReply::None(); });
    R = RunCli({"--serial", Peer.SlavePath(), "--timeout", "600", "reset"});
    EXPECT_EQ(R.Exit, 2);
    // Bounds instead of an exact time: they show that the 600 ms were waited for and not
    // multiplied by repeats.
    EXPECT_GE(R.ElapsedMs, 400);
    EXPECT_LT(R.ElapsedMs, 2000);
}

// A port that is missing, busy or denied, a host that does not resolve and
// an address that the system will not send to: each is named with its
// reason, exit status 2.
TEST(CliLink, FailuresToOpenTheLinkAreNamedWithTheReason) {
    TPtyScriptedPeer Busy;
    // Stands in for another program that uses the port. It has to stay open to the end of the
    // cases, since closing it gives up the lock.
    const int Holder = open(Busy.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(Holder, 0);
    // LOCK_NB turns a lock that cannot be had into a failed check at once instead of a test that
    // hangs.
    ASSERT_EQ(flock(Holder, LOCK_EX | LOCK_NB), 0);
    char Denied[] = "/tmp/virede-cli-denied-XXXXXX";
    const int DeniedFd = mkstemp(Denied);
    ASSERT_GE(DeniedFd, 0);
    close(DeniedFd);
    // Mode 0 keeps ordinary users out but not root, which is why the case that uses this file sets
    // AsNobody.
    chmod(Denied, 0);

    const std::string Unresolvable = std::string(70, 'x') + ".invalid";
    struct TCase {
        std::vector<std::string> Args;
        std::string Mentions;
        bool AsNobody = false;
    };
    const TCase Cases[] = {
        {{"--serial", "/nonexistent/tty", "reset"},
         "/nonexistent/tty: " + std::string(std::strerror(ENOENT))},
        {{"--serial", Busy.SlavePath(), "reset"}, std::strerror(EBUSY)},
        {{"--serial", Denied, "reset"}, std::strerror(EACCES), true},
        // A label longer than 63 characters: the resolver refuses the name
        // before any query, so nothing leaves the machine.
        {{"--udp", Unresolvable + ":4001", "reset"},
         "cannot resolve the host '" + Unresolvable + "'"},
        {{"--udp", "255.255.255.255:4001", "reset"},
         "255.255.255.255:4001: " + std::string(std::strerror(EACCES))},
    };
    for (const TCase &Case : Cases) {
        const std::string Name = ::testing::PrintToString(Case.Args);
        TRunOptions O;
        O.AsNobody = Case.AsNobody;
        const TRun R = RunCli(Case.Args, O);
        EXPECT_EQ(R.Exit, 2) << Name << "\n" << R.Err;
        EXPECT_NE(R.Err.find(Case.Mentions), std::string::npos) << Name << "\n" << R.Err;
        // Holds for the cases on other links as well: none of them may end up on this port.
        EXPECT_EQ(Busy.Requests().size(), 0u) << Name;
    }
    close(Holder);
    unlink(Denied);
}

// --- against the simulator ------------------------------------------------------

#ifdef VIREDE_SIM_PATH

std::vector<nlohmann::json> JsonLines(const std::string &Text) {
    std::vector<nlohmann::json> Out;
    // A line that is not a JSON object by itself makes parse throw, which fails the test.
    for (const std::string &Line : Lines(Text)) Out.push_back(nlohmann::json::parse(Line));
    return Out;
}

TEST(CliSimulator, ASessionOverUdpAndSerial) {
    // One simulator on an ephemeral UDP port and a pseudo-terminal, which
    // refuses SetDoorOpenMode.
    TSimProcess Sim({"--udp", "127.0.0.1:0", "--serial", "--refuse", "0x47"});
    // Both links must be there before any run, as the argument lists below are built from them.
    ASSERT_NE(Sim.UdpPort(), 0);
    ASSERT_FALSE(Sim.SerialPath().empty());
    const std::vector<std::string> Udp{"--udp", "127.0.0.1:" + std::to_string(Sim.UdpPort()),
                                       "--json"};
    // Leads to the same simulated controller as Udp. The test changes between the two on purpose,
    // so that what is set over one link is read back over the other.
    const std::vector<std::string> Serial{"--serial", Sim.SerialPath(), "--json"};
    // Takes the link by value, so Udp and Serial stay as they are for the next run. With(Udp,
    // {"info"}) gives --udp, the address, --json and info.
    auto With = [](std::vector<std::string> Link, std::initializer_list<std::string> Args) {
        Link.insert(Link.end(), Args);
        return Link;
    };

    // The clock, set from this computer and read back.
    EXPECT_EQ(RunCli(With(Udp, {"clock", "set"})).Exit, 0);
    const time_t Now = time(nullptr);
    tm Local{};
    localtime_r(&Now, &Local);
    char Today[16];
    strftime(Today, sizeof Today, "%Y-%m-%d", &Local);
    TRun R = RunCli(With(Serial, {"clock", "get"}));
    ASSERT_EQ(R.Exit, 0) << R.Err;
    // Compares the date only, the first ten characters, because the clock has gone on since it was
    // set.
    EXPECT_EQ(nlohmann::json::parse(R.Out)["datetime"].get<std::string>().substr(0, 10), Today);

    // Cards: one valid, one whose period is over; a time zone.
    EXPECT_EQ(RunCli(With(Udp, {"card", "add-unsorted", "1234"})).Exit, 0);
    EXPECT_EQ(RunCli(With(Serial, {"card", "add-sorted", "1", "5678", "--from", "2000-01-01",
                                   "--to", "2000-12-31"}))
                  .Exit,
              0);
    EXPECT_EQ(RunCli(With(Udp, {"timezone", "1", "08:00-09:00", "13:00-17:30"})).Exit, 0);

    // Cards presented at door 1.
    EXPECT_NE(Sim.Command("swipe 1234 1").value_or("").find("granted"), std::string::npos);
    // The card is in the controller's list, but its period ended with the year 2000. The log below
    // must give that as the reason, not an unknown card.
    EXPECT_NE(Sim.Command("swipe 5678 1").value_or("").find("denied"), std::string::npos);

    // The doors: opened and read back, forced closed and read back; a
    // refused command.
    EXPECT_EQ(RunCli(With(Udp, {"door", "open", "2"})).Exit, 0);
    R = RunCli(With(Udp, {"door", "status", "2"}));
    EXPECT_EQ(nlohmann::json::parse(R.Out)["state"], "open") << R.Out;
    EXPECT_EQ(RunCli(With(Serial, {"door", "force-close", "3"})).Exit, 0);
    R = RunCli(With(Serial, {"door", "status", "3"}));
    EXPECT_EQ(nlohmann::json::parse(R.Out)["state"], "forced") << R.Out;
    R = RunCli(With(Udp, {"door", "open-mode", "1", "2"}));
    // The simulator was started to refuse code 47, which is the one that open-mode sends.
    EXPECT_EQ(R.Exit, 1);
    EXPECT_EQ(nlohmann::json::parse(R.Out)["outcome"], "refused");

    // The log, drained with acknowledgements: nothing is left afterwards.
    R = RunCli(With(Udp, {"log"}));
    ASSERT_EQ(R.Exit, 0) << R.Err;
    const auto Records = JsonLines(R.Out);
    // Two swipes, one opening and one forced closing make four records, and the summary is the
    // fifth line. Settings, status requests and the refused command leave no trace in the log.
    ASSERT_EQ(Records.size(), 5u) << R.Out;
    EXPECT_EQ(Records[0]["card"], 1234);
    EXPECT_EQ(Records[0]["event_name"], "granted");
    EXPECT_EQ(Records[1]["card"], 5678);
    EXPECT_EQ(Records[1]["reason_name"], "outside-period");
    EXPECT_EQ(Records[2]["event_name"], "door-opened");
    EXPECT_EQ(Records[3]["event_name"], "forced-closed");
    EXPECT_EQ(Records[4]["records"], 4);
    R = RunCli(With(Serial, {"log"}));
    EXPECT_EQ(R.Exit, 0);
    // Read over the other link: the log belongs to the controller, so the acknowledgements sent
    // over UDP emptied it for the serial side too.
    EXPECT_EQ(JsonLines(R.Out).back()["records"], 0);

    // A new address by device ID; the old address is silent afterwards.
    R = RunCli(With(Udp, {"set-address", "9", "SIM00001"}));
    ASSERT_EQ(R.Exit, 0) << R.Out << R.Err;
    EXPECT_EQ(RunCli(With(Udp, {"--id", "9", "info"})).Exit, 0);
    EXPECT_EQ(RunCli(With(Serial, {"--id", "9", "door", "status", "1"})).Exit, 0);
    // Without --id the tool addresses controller 1, the old address.
    R = RunCli(With(Udp, {"--timeout", "300", "reset"}));
    EXPECT_EQ(R.Exit, 2);
    EXPECT_EQ(nlohmann::json::parse(R.Out)["outcome"], "no reply");
}

#endif

// --- manual pages, completion, the README ---------------------------------------

std::string ReadFile(const std::string &Path) {
    // A file that cannot be opened gives an empty text and no error.
    std::ifstream In(Path, std::ios::binary);
    std::ostringstream Text;
    Text << In.rdbuf();
    return Text.str();
}

// Makes a new, empty directory. The caller removes it with RemoveTree.
std::string TempDir() {
    char Path[] = "/tmp/virede-cli-dir-XXXXXX";
    if (!mkdtemp(Path)) throw std::runtime_error("mkdtemp");
    return Path;
}

// Runs rm directly, so no shell interprets the path, and the -- keeps a path that begins with a
// dash from being read as an option.
void RemoveTree(const std::string &Path) { RunProgram("rm", {"-rf", "--", Path}); }

TEST(CliInstall, ManualPagesAndTheCompletionAreInstalled) {
    const std::string Prefix = TempDir();
    // Installs the tools component alone, below Prefix, so the test needs no special rights and
    // leaves the system's own directories untouched.
    const TRun R = RunProgram(VIREDE_CMAKE_COMMAND, {"--install", VIREDE_BUILD_DIR, "--prefix",
                                                     Prefix, "--component", "tools"});
    ASSERT_EQ(R.Exit, 0) << R.Out << R.Err;
    EXPECT_EQ(ReadFile(Prefix + "/share/bash-completion/completions/virede"),
              ReadFile(VIREDE_COMPLETION_PATH));
#ifndef VIREDE_HAVE_MAN
    // The tidying comes first because GTEST_SKIP returns from the test, and the end of the
    // function is not reached.
    RemoveTree(Prefix);
    GTEST_SKIP() << "help2man was not found: no manual pages were made";
#endif
    const std::string Tool = ReadFile(Prefix + "/share/man/man1/virede.1");
    const std::string Sim = ReadFile(Prefix + "/share/man/man1/virede-sim.1");
    EXPECT_NE(Tool.find(".TH VIREDE \"1\""), std::string::npos) << Tool.substr(0, 300);
    // In the source of a manual page a dash that must stay a dash is written with a backslash, so
    // --udp appears in this form.
    EXPECT_NE(Tool.find("\\-\\-udp"), std::string::npos);
    EXPECT_NE(Tool.find("VIREDE_TIMEOUT"), std::string::npos);
    EXPECT_NE(Sim.find(".TH VIREDE-SIM \"1\""), std::string::npos) << Sim.substr(0, 300);
    EXPECT_NE(Sim.find("\\-\\-serial"), std::string::npos);
    RemoveTree(Prefix);
}

// The words the completion offers after Words (the last one is being typed).
std::vector<std::string> Complete(const std::vector<std::string> &Words) {
    std::string Array;
    // The words are put in single quotes for the shell, so none of them may contain one. An empty
    // word stays a word, '', which is how a test asks for what can follow.
    for (const std::string &W : Words) Array += " '" + W + "'";
    // Does what bash does on the Tab key: fill COMP_WORDS and COMP_CWORD, call the completion
    // function and look at COMPREPLY, here printed one word to a line. COMP_CWORD counts from 0,
    // so {"virede", "do"} gives 1, the word being typed.
    const std::string Script = "source '" + std::string(VIREDE_COMPLETION_PATH) +
                               "'; COMP_WORDS=(" + Array +
                               "); COMP_CWORD=" + std::to_string(Words.size() - 1) +
                               "; _virede; printf '%s\\n' \"${COMPREPLY[@]}\"";
    const TRun R = RunProgram("bash", {"-c", Script});
    EXPECT_EQ(R.Exit, 0) << R.Err;
    std::vector<std::string> Out;
    // With nothing to offer, printf still prints one empty line, which must not count as a word.
    for (const std::string &Line : Lines(R.Out))
        if (!Line.empty()) Out.push_back(Line);
    // Sorted because the callers compare with sorted lists and use binary_search, which needs the
    // order.
    std::sort(Out.begin(), Out.end());
    return Out;
}

// The names of a --help section ("Subcommands:" or "Options:"): the first
// word of each entry up to the next section.
std::vector<std::string> HelpSection(const std::string &Help, const std::string &Title) {
    std::vector<std::string> Names;
    bool In = false;
    for (const std::string &Line : Lines(Help)) {
        // The title has to be the whole line, so the same word within a description does not start
        // a section.
        if (Line == Title) {
            In = true;
            continue;
        }
        if (!In) continue;
        // An empty line or one without indentation ends the section; entries of the sections after
        // it are not wanted.
        if (Line.empty() || Line[0] != ' ') break;
        // A description that goes on is indented further.
        if (Line.find_first_not_of(' ') != 2) continue;
        // The entry starts after two blanks and its first word ends at the next one. "-h,--help"
        // stays whole and is cut behind its last comma, while "card, cards" gives "card," and then
        // "card".
        std::string Word = Line.substr(2);
        Word = Word.substr(0, Word.find(' '));
        // "-h,--help": the long name; "card, cards": the name.
        if (Word[0] == '-' && Word.find(',') != std::string::npos)
            Word = Word.substr(Word.rfind(',') + 1);
        else
            Word = Word.substr(0, Word.find(','));
        if (Word != "--help") Names.push_back(Word);
    }
    std::sort(Names.begin(), Names.end());
    return Names;
}

TEST(CliCompletion, OffersWhatTheHelpShows) {
    // The help is the measure here: a command that is added to the tool but not to the completion
    // script makes this test fail.
    std::vector<std::string> Top = HelpSection(RunCli({"--help"}).Out, "Subcommands:");
    // Guards the parsing itself. If the format of the help changed and no names were found, the
    // loop below would have nothing to check.
    ASSERT_GT(Top.size(), 20u);
    // HelpSection keeps only the name before the comma, so the second name has to be added by
    // hand, and the list sorted again.
    Top.push_back("cards");  // the alias
    std::sort(Top.begin(), Top.end());
    EXPECT_EQ(Complete({"virede", ""}), Top);
    // The value after --udp must not be taken for the command; otherwise "do" would be completed
    // as an argument of it.
    EXPECT_EQ(Complete({"virede", "--udp", "127.0.0.1:4001", "do"}),
              std::vector<std::string>{"door"});

    // Every command and subcommand: the subcommands, and the options that
    // its help lists (the completion offers the link options as well).
    for (const std::string &Command : Top) {
        const std::vector<std::string> Subs =
            HelpSection(RunCli({Command, "--help"}).Out, "Subcommands:");
        if (!Subs.empty()) {
            EXPECT_EQ(Complete({"virede", Command, ""}), Subs) << Command;
        }
        // The commands that take options themselves: the command when it has no subcommands,
        // otherwise each of its subcommands. clock becomes {clock, get}, {clock, set} and so on.
        std::vector<std::vector<std::string>> Leaves;
        if (Subs.empty()) Leaves.push_back({Command});
        for (const std::string &Sub : Subs) Leaves.push_back({Command, Sub});
        for (const auto &Leaf : Leaves) {
            std::vector<std::string> HelpArgs = Leaf;
            HelpArgs.push_back("--help");
            std::vector<std::string> Words{"virede"};
            Words.insert(Words.end(), Leaf.begin(), Leaf.end());
            // Two dashes as the word being typed ask the completion for option names.
            Words.push_back("--");
            const std::vector<std::string> Offered = Complete(Words);
            for (const std::string &Option : HelpSection(RunCli(HelpArgs).Out, "Options:"))
                EXPECT_TRUE(std::binary_search(Offered.begin(), Offered.end(), Option))
                    << ::testing::PrintToString(Leaf) << " " << Option;
            // A link option is offered after each command, whether or not the section that was
            // just read lists it.
            EXPECT_TRUE(std::binary_search(Offered.begin(), Offered.end(), "--udp"));
        }
    }
}

#ifdef VIREDE_SIM_PATH

// The examples of tools/cli/README.md, run as they are written (through
// the shell, with the simulator's port and pseudo-terminal in place of
// the ones shown), give the output shown.
TEST(CliReadme, TheExamplesRunAsWritten) {
    const std::string Readme = ReadFile(VIREDE_CLI_README);
    const size_t Examples = Readme.find("## Examples");
    ASSERT_NE(Examples, std::string::npos);
    // The first fenced block after the heading that carries no language name; the 4 skips the
    // three back quotes and the line feed.
    const size_t Start = Readme.find("```\n", Examples) + 4;
    const std::string Block = Readme.substr(Start, Readme.find("```", Start) - Start);
    // The table of cards is in the block marked csv, whose opening line has 7 characters with its
    // line feed.
    const size_t Csv = Readme.find("```csv\n") + 7;
    const std::string Cards = Readme.substr(Csv, Readme.find("```", Csv) - Csv);

    TSimProcess Sim({"--udp", "127.0.0.1:0", "--serial", "--refuse", "0x47"});
    const std::string Port = std::to_string(Sim.UdpPort());
    auto Replace = [](std::string Text, const std::string &From, const std::string &To) {
        // Goes on behind the inserted text, so a replacement that contains From is not replaced
        // again and the loop ends.
        for (size_t At = 0; (At = Text.find(From, At)) != std::string::npos; At += To.size())
            Text.replace(At, From.size(), To);
        return Text;
    };
    // The transcript: each command echoed as it is shown, then its output.
    std::string Script = "set -u\n";
    for (const std::string &Line : Lines(Block)) {
        // The other lines are the output that the README shows. They take no part in the script
        // and are compared at the end.
        if (Line.rfind("$ ", 0) != 0) continue;
        const std::string Command = Line.substr(2);
        std::string Quoted;
        // A single-quoted shell string cannot hold a single quote, so each one closes the string,
        // adds an escaped quote and opens it again.
        for (char C : Line) Quoted += C == '\'' ? std::string("'\\''") : std::string(1, C);
        // The status of the command before stays $? for this one.
        Script += "s=$?; printf '%s\\n' '" + Quoted + "'; (exit $s); ";
        // Only the command that runs gets the real port and terminal; the line echoed before it
        // keeps those of the README, or the comparison would fail. Standard error joins the output
        // in the order in which a terminal would show it.
        Script += Replace(Replace(Command, "127.0.0.1:40123", "127.0.0.1:" + Port), "/dev/pts/5",
                          Sim.SerialPath()) +
                  " 2>&1\n";
    }
    const std::string Dir = TempDir();
    {
        // The block around this closes the file at its end, so its contents are complete before
        // the shell starts.
        std::ofstream Out(Dir + "/cards.csv");
        Out << Cards;
    }
    TRunOptions O;
    const std::string Tool = VIREDE_CLI_PATH;
    O.Env = {"PATH=" + Tool.substr(0, Tool.rfind('/')) + ":/usr/bin:/bin"};
    // The examples run inside Dir, where cards.csv is found by its bare name.
    const TRun R = RunProgram("sh", {"-c", "cd '" + Dir + "' && " + Script}, O);
    RemoveTree(Dir);
    EXPECT_EQ(R.Err, "");
    // Compares the whole transcript character by character, commands and output together, so a
    // changed message in the tool has to be changed in the README as well.
    EXPECT_EQ(Block, R.Out);
}

#endif

}  // namespace
