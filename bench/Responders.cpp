// Responder threads and raw exchanges of the benchmarks.
#include "Responders.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace virede::bench {

namespace {

// The cast keeps the low byte, so the sum is taken modulo 256. For ResetRequest, 33 + 01 + 02 + 00
// gives 36 hex, its last byte.
uint8_t Sum(const uint8_t *Bytes, int Count) {
    unsigned S = 0;
    for (int i = 0; i < Count; ++i) S += Bytes[i];
    return static_cast<uint8_t>(S);
}

// 33 ADDR CODE N CODE data... CHK, N = 1 + DataLength.
int Frame(uint8_t *Reply, uint8_t Address, uint8_t Code, const uint8_t *Data, int DataLength) {
    Reply[0] = 0x33;
    Reply[1] = Address;
    Reply[2] = Code;
    // The length byte covers the repeated code and the data, so a whole frame is always this byte
    // plus 5. An acknowledgement with one status byte has 2 here and is 7 bytes long; the clients
    // and the frame cutter rely on that relation.
    Reply[3] = static_cast<uint8_t>(1 + DataLength);
    Reply[4] = Code;
    if (DataLength > 0) std::memcpy(Reply + 5, Data, static_cast<size_t>(DataLength));
    Reply[5 + DataLength] = Sum(Reply, 5 + DataLength);
    return 6 + DataLength;
}

// Reads errno, so it has to be called directly after the failed call, before anything else can
// change the value.
[[noreturn]] void Fail(const char *What) {
    throw std::runtime_error(std::string(What) + ": " + std::strerror(errno));
}

sockaddr_in Loopback(uint16_t Port) {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(Port);
    return A;
}

}  // namespace

// Reply must hold the longest answer built here, 14 data bytes in a frame of 20. A request under 5
// bytes lacks a header, address, code, length or checksum and gets no answer, which also covers
// the one-byte datagram that wakes the UDP responder.
int BuildReply(TReplies Mode, const uint8_t *Request, int Length, uint8_t *Reply) {
    if (Length < 5) return 0;
    const uint8_t Address = Request[1];
    const uint8_t Code = Request[2];
    const uint8_t *Payload = Request + 4;
    const uint8_t Accepted = 0;
    // In this mode the code is not looked at, so even 0x03 and 0xFF are answered.
    if (Mode == TReplies::Acknowledge) return Frame(Reply, Address, Code, &Accepted, 1);
    switch (Code) {
        case 0x03:  // first frame of an address change
        case 0xFF:  // transaction acknowledgement
            return 0;
        case 0x22: {  // a record that asks to be acknowledged, tag 0x0102
            const uint8_t Record[14] = {0, 0, 0x04, 0xD2, 1, 0x01, 0, 0, 0, 1, 1, 0x01, 0x01, 0x02};
            return Frame(Reply, Address, Code, Record, 14);
        }
        case 0x20: {  // the door named, closed
            // More than 5 bytes means that the request carries a payload, whose first byte names
            // the door; without one, door 1 is reported.
            const uint8_t State[2] = {Length > 5 ? Payload[0] : uint8_t{1}, 0};
            return Frame(Reply, Address, Code, State, 2);
        }
        case 0x43: {  // 2024-05-17 12:30:15
            const uint8_t Clock[6] = {24, 5, 17, 12, 30, 15};
            return Frame(Reply, Address, Code, Clock, 6);
        }
        case 0x42: {
            const uint8_t Info[14] = {0, 4, 1, 0, 0, 10, 0, 20, 0, 3, 0, 2, 0, 99};
            return Frame(Reply, Address, Code, Info, 14);
        }
        case 0x29: {  // the identity reply echoes the 8-byte device ID
            uint8_t Id[8] = {};
            // Four leading bytes, 8 of ID and the checksum make 13. A shorter request is answered
            // with an ID of zeros, so nothing is read past its end.
            if (Length >= 13) std::memcpy(Id, Payload, 8);
            return Frame(Reply, Address, Code, Id, 8);
        }
        default: return Frame(Reply, Address, Code, &Accepted, 1);
    }
}

// --- UDP responder -------------------------------------------------------------

TUdpResponder::TUdpResponder(TReplies Mode) : FMode(Mode) {
    FSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (FSocket < 0) Fail("socket");
    // Port 0 lets the kernel pick a free port; getsockname below tells which one it was.
    sockaddr_in A = Loopback(0);
    if (::bind(FSocket, reinterpret_cast<sockaddr *>(&A), sizeof A) != 0) Fail("bind");
    socklen_t L = sizeof A;
    ::getsockname(FSocket, reinterpret_cast<sockaddr *>(&A), &L);
    FPort = ntohs(A.sin_port);
    // Started last, because Run uses the bound socket at once, and a Fail above then throws while
    // no thread is running.
    FThread = std::thread([this] { Run(); });
}

TUdpResponder::~TUdpResponder() {
    // Set before the datagram is sent, so that the thread finds the flag when recvfrom returns.
    // The socket is closed only after the join, since the thread still reads from it.
    FStop = true;
    // Wake the blocked read with a datagram of one byte.
    const int S = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in A = Loopback(FPort);
    const uint8_t Byte = 0;
    ::sendto(S, &Byte, 1, 0, reinterpret_cast<const sockaddr *>(&A), sizeof A);
    ::close(S);
    FThread.join();
    ::close(FSocket);
}

void TUdpResponder::Run() {
    uint8_t Request[512];
    uint8_t Reply[256];
    while (!FStop.load()) {
        sockaddr_in From{};
        socklen_t L = sizeof From;
        const ssize_t N = ::recvfrom(FSocket, Request, sizeof Request, 0,
                                     reinterpret_cast<sockaddr *>(&From), &L);
        // After a stop request, continue leads to the loop condition, which ends the thread
        // without answering the wake-up datagram.
        if (N <= 0 || FStop.load()) continue;
        const int R = BuildReply(FMode, Request, static_cast<int>(N), Reply);
        if (R > 0) {
            ::sendto(FSocket, Reply, static_cast<size_t>(R), 0,
                     reinterpret_cast<const sockaddr *>(&From), L);
            // Relaxed order is enough for a plain tally that guards no other data.
            FAnswered.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

// --- pseudo-terminal responder ------------------------------------------------

TPtyResponder::TPtyResponder(TReplies Mode) : FMode(Mode) {
    FMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (FMaster < 0) Fail("posix_openpt");
    if (::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0) Fail("grantpt");
    char Name[128];
    if (::ptsname_r(FMaster, Name, sizeof Name) != 0) Fail("ptsname");
    FSlavePath = Name;
    if (::pipe2(FWake, O_CLOEXEC) != 0) Fail("pipe");
    // Started last, since Run needs the master, the slave path and the wake pipe.
    FThread = std::thread([this] { Run(); });
}

TPtyResponder::~TPtyResponder() {
    // The byte makes the read end of the pipe ready and so ends the poll in Run, which waits
    // without a time limit. The descriptors are closed after the join because the thread polls
    // them until then.
    const char Byte = 0;
    [[maybe_unused]] const ssize_t W = ::write(FWake[1], &Byte, 1);
    FThread.join();
    ::close(FWake[0]);
    ::close(FWake[1]);
    ::close(FMaster);
}

void TPtyResponder::Run() {
    // The slave side stays open here, in raw mode, so that the master
    // never sees a hang-up between the host's opens and closes and nothing
    // is echoed or translated before the host sets its own mode.
    const int Slave = ::open(FSlavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Slave >= 0) {
        termios T{};
        ::tcgetattr(Slave, &T);
        ::cfmakeraw(&T);
        ::tcsetattr(Slave, TCSANOW, &T);
    }
    uint8_t Input[1024];
    int Have = 0;
    uint8_t Reply[256];
    for (;;) {
        pollfd P[2] = {{FMaster, POLLIN, 0}, {FWake[0], POLLIN, 0}};
        if (::poll(P, 2, -1) < 0) continue;
        // Looked at before the input, so that pending requests cannot delay the end.
        if (P[1].revents) break;
        if (!(P[0].revents & POLLIN)) continue;
        // A terminal is a byte stream: one read may bring part of a frame or several frames, so
        // new bytes are appended to what is left from before.
        const ssize_t N = ::read(FMaster, Input + Have, sizeof Input - static_cast<size_t>(Have));
        if (N <= 0) continue;
        Have += static_cast<int>(N);
        // Cut the input into frames: header, length byte, payload, checksum.
        for (;;) {
            // Bytes ahead of the next 0x33 belong to no frame and are dropped, which brings the
            // cutter back in step after stray input.
            int Skip = 0;
            while (Skip < Have && Input[Skip] != 0x33) ++Skip;
            if (Skip) {
                std::memmove(Input, Input + Skip, static_cast<size_t>(Have - Skip));
                Have -= Skip;
            }
            // The length byte can be read only once 4 bytes are there. A frame is at most 255 + 5
            // = 260 bytes, so an incomplete one leaves ample room in the 1024-byte buffer for the
            // next read.
            if (Have < 4 || Have < Input[3] + 5) break;
            const int Length = Input[3] + 5;
            const int R = BuildReply(FMode, Input, Length, Reply);
            if (R > 0) {
                [[maybe_unused]] const ssize_t W = ::write(FMaster, Reply, static_cast<size_t>(R));
            }
            // Moves the rest to the front and goes round again, since another complete frame may
            // already be waiting.
            std::memmove(Input, Input + Length, static_cast<size_t>(Have - Length));
            Have -= Length;
        }
        if (Have == static_cast<int>(sizeof Input)) Have = 0;
    }
    if (Slave >= 0) ::close(Slave);
}

// --- raw UDP exchange ---------------------------------------------------------

TRawUdpClient::TRawUdpClient(uint16_t Port) : FPort(Port) {
    FSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (FSocket < 0) Fail("socket");
}

TRawUdpClient::~TRawUdpClient() { ::close(FSocket); }

// Makes one attempt and reads one datagram: silence, another sender or a wrong length gives 0,
// with no retry.
int TRawUdpClient::Exchange(const uint8_t *Request, int Count) {
    const sockaddr_in To = Loopback(FPort);
    if (::sendto(FSocket, Request, static_cast<size_t>(Count), 0,
                 reinterpret_cast<const sockaddr *>(&To), sizeof To) != Count)
        return 0;
    pollfd P{FSocket, POLLIN, 0};
    if (::poll(&P, 1, 1000) <= 0) return 0;
    sockaddr_in From{};
    socklen_t L = sizeof From;
    const ssize_t N =
        ::recvfrom(FSocket, FReply, sizeof FReply, 0, reinterpret_cast<sockaddr *>(&From), &L);
    if (N <= 0 || From.sin_addr.s_addr != To.sin_addr.s_addr || From.sin_port != To.sin_port)
        return 0;
    // The datagram must be exactly as long as its length byte says: 2 in that byte asks for 7
    // bytes in all.
    return N == FReply[3] + 5 ? static_cast<int>(N) : 0;
}

// --- raw serial exchange ------------------------------------------------------

TRawSerialClient::TRawSerialClient(const std::string &Path) {
    FFd = ::open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (FFd < 0) Fail("open pty");
    termios T{};
    ::tcgetattr(FFd, &T);
    ::cfmakeraw(&T);
    ::cfsetispeed(&T, B19200);
    ::cfsetospeed(&T, B19200);
    // CLOCAL ignores the modem control lines and CREAD enables receiving.
    T.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(FFd, TCSANOW, &T);
}

TRawSerialClient::~TRawSerialClient() { ::close(FFd); }

int TRawSerialClient::Exchange(const uint8_t *Request, int Count) {
    using Clock = std::chrono::steady_clock;
    if (::write(FFd, Request, static_cast<size_t>(Count)) != Count) return 0;
    // The limit for the whole reply, counted from the end of the write. With no byte at all, the
    // exchange takes these 50 ms.
    const auto Total = Clock::now() + std::chrono::milliseconds(50);
    auto Deadline = Total;
    int Got = 0;
    for (;;) {
        const ssize_t N = ::read(FFd, FReply + Got, sizeof FReply - 1 - static_cast<size_t>(Got));
        if (N > 0) {
            Got += static_cast<int>(N);
            const auto Interval = Clock::now() + std::chrono::milliseconds(20);
            // Each arrival moves the deadline 20 ms on, but not past the total: after a byte at 10
            // ms it is 30 ms, after one at 40 ms it is 50 ms and not 60.
            Deadline = Interval < Total ? Interval : Total;
            continue;
        }
        if (N < 0 && errno == EINTR) continue;
        if (N == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        const auto Left = Deadline - Clock::now();
        if (Left <= Clock::duration::zero()) break;
        // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and the loop
        // spin until the deadline.
        const int Ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(Left).count());
        // The result of poll is not needed: the loop reads again in either case, so a byte that
        // arrives just at the deadline is still taken.
        pollfd P{FFd, POLLIN, 0};
        ::poll(&P, 1, Ms);
    }
    return Got;
}

}  // namespace virede::bench
