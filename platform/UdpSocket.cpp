// The UDP socket support over BSD sockets and Winsock, from one source
// where they agree.
#include "UdpSocket.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "Errors.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using TSocketLength = int;
using TIoLength = int;
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using TSocketLength = socklen_t;
using TIoLength = size_t;
#endif

namespace virede::platform {

namespace {

#ifdef _WIN32
// The handle is kept as uintptr_t, so that the header can declare it without winsock2.h.
constexpr uintptr_t NoSocket = static_cast<uintptr_t>(INVALID_SOCKET);
int LastError() { return WSAGetLastError(); }
bool IsMessageTooLong(int Error) { return Error == WSAEMSGSIZE; }
bool IsInterrupted(int Error) { return Error == WSAEINTR; }
void CloseSocket(uintptr_t S) { closesocket(static_cast<SOCKET>(S)); }
int PollSocket(uintptr_t S, int TimeoutMs) {
    WSAPOLLFD P{};
    P.fd = static_cast<SOCKET>(S);
    P.events = POLLRDNORM;
    return WSAPoll(&P, 1, TimeoutMs);
}
std::string ErrorText(int Error) { return "socket error " + std::to_string(Error); }
#else
constexpr int NoSocket = -1;
int LastError() { return errno; }
// Here recvfrom cuts an overlong datagram off without an error; ReceiveFrom notices it by its
// extra byte instead.
bool IsMessageTooLong(int) { return false; }
bool IsInterrupted(int Error) { return Error == EINTR; }
void CloseSocket(int S) { ::close(S); }
int PollSocket(int S, int TimeoutMs) {
    pollfd P{S, POLLIN, 0};
    return ::poll(&P, 1, TimeoutMs);
}
std::string ErrorText(int Error) { return std::strerror(Error); }
#endif

// Folds ASCII letters only, so the result does not depend on the locale.
bool EqualsIgnoringCase(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) return false;
    for (size_t i = 0; i < A.size(); ++i) {
        char X = A[i], Y = B[i];
        if (X >= 'A' && X <= 'Z') X = static_cast<char>(X - 'A' + 'a');
        if (Y >= 'A' && Y <= 'Z') Y = static_cast<char>(Y - 'A' + 'a');
        if (X != Y) return false;
    }
    return true;
}

}  // namespace

bool ParseDottedQuad(std::string_view Text, uint32_t &Address) {
    uint32_t Result = 0;
    size_t i = 0;
    for (int Part = 0; Part < 4; ++Part) {
        if (Part > 0) {
            if (i >= Text.size() || Text[i] != '.') return false;
            ++i;
        }
        size_t Start = i;
        uint32_t Value = 0;
        // Stopping after three digits keeps Value at 999 or less, so it cannot overflow. Leading
        // zeros are decimal, not octal: "010" is 10.
        while (i < Text.size() && Text[i] >= '0' && Text[i] <= '9' && i - Start < 3) {
            Value = Value * 10 + static_cast<uint32_t>(Text[i] - '0');
            ++i;
        }
        if (i == Start || Value > 255) return false;
        if (i < Text.size() && Text[i] >= '0' && Text[i] <= '9') return false;  // four digits
        Result = (Result << 8) | Value;
    }
    // Refuses anything after the fourth number, such as a fifth part or a trailing space.
    if (i != Text.size()) return false;
    Address = Result;
    return true;
}

bool LiteralHostAddress(std::string_view Host, uint32_t &Address) {
    if (EqualsIgnoringCase(Host, "localhost")) {
        Address = 0x7F000001u;
        return true;
    }
    return ParseDottedQuad(Host, Address);
}

uint32_t ResolveHost(std::string_view Host) {
    uint32_t Address;
    if (LiteralHostAddress(Host, Address)) return Address;
    // getaddrinfo needs a terminated string, which a string_view does not promise.
    const std::string Name(Host);
    // Asking for AF_INET alone is what makes the cast of ai_addr to sockaddr_in below valid. On
    // Windows the look-up needs Winsock started, as Open does; a literal address does not.
    addrinfo Hints{};
    Hints.ai_family = AF_INET;
    Hints.ai_socktype = SOCK_DGRAM;
    addrinfo *Found = nullptr;
    if (Name.empty() || getaddrinfo(Name.c_str(), nullptr, &Hints, &Found) != 0 || !Found)
        throw ESocketError("Host not found: " + Name);
    Address = ntohl(reinterpret_cast<const sockaddr_in *>(Found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(Found);
    return Address;
}

namespace {
// Atomic, because the thread that sets it need not be the one that destroys a socket. Once set, it
// is not cleared again.
std::atomic<bool> Unloading{false};
}

void SetUnloading() { Unloading = true; }

// Winsock is taken by Open and released by Close, never while the library
// is being loaded or unloaded: both run under the loader lock.
TUdpSocket::TUdpSocket() : FSocket(NoSocket) {}

TUdpSocket::~TUdpSocket() {
#ifdef _WIN32
    if (Unloading) return;  // abandoned: see SetUnloading
#endif
    Close();
}

bool TUdpSocket::IsOpen() const { return FSocket != NoSocket; }

void TUdpSocket::Open() {
    if (IsOpen()) return;
#ifdef _WIN32
    // Winsock counts its start-ups, and each needs one WSACleanup. FStarted keeps them paired: if
    // creating the socket fails below, it stays true, and the next Open does not start Winsock
    // twice.
    if (!FStarted) {
        WSADATA Data;
        if (WSAStartup(MAKEWORD(2, 2), &Data) != 0) throw ESocketError("Winsock not available");
        FStarted = true;
    }
#endif
    auto S = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (S == NoSocket) throw ESocketError("Cannot create socket: " + ErrorText(LastError()));
    FSocket = S;
    // A fresh socket has no local port until its first send.
    FHasSent = false;
}

void TUdpSocket::Close() {
    if (IsOpen()) {
#ifdef _WIN32
        ::shutdown(static_cast<SOCKET>(FSocket), SD_SEND);
#else
        ::shutdown(FSocket, SHUT_WR);
#endif
        CloseSocket(FSocket);
        FSocket = NoSocket;
        FHasSent = false;
    }
#ifdef _WIN32
    // Tested apart from the socket, so that Winsock is also released after an Open that started it
    // but got no socket. It comes last because closing the socket still needs Winsock.
    if (FStarted) {
        WSACleanup();
        FStarted = false;
    }
#endif
}

void TUdpSocket::SendTo(const TUdpPeer &To, const uint8_t *Buffer, int Count) {
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(To.Address);
    Address.sin_port = htons(To.Port);
    const auto Sent =
        ::sendto(FSocket, reinterpret_cast<const char *>(Buffer), static_cast<TIoLength>(Count), 0,
                 reinterpret_cast<const sockaddr *>(&Address), sizeof Address);
    if (Sent < 0) throw ESocketError("Cannot send datagram: " + ErrorText(LastError()));
    FHasSent = true;
    if (Sent != Count) throw ESocketError("Datagram sent short");
}

// A wait interrupted by a signal goes on until the deadline set at the
// start, not for the whole time-out again: a host that receives signals
// more often than its time-out would otherwise wait without end.
bool TUdpSocket::WaitReadable(int32_t TimeoutMs) {
    if (!IsOpen()) return false;
    using Clock = std::chrono::steady_clock;
    const auto Deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs);
    int Wait = TimeoutMs < 0 ? -1 : TimeoutMs;
    for (;;) {
        const int R = PollSocket(FSocket, Wait);
        if (R > 0) return true;
        if (R == 0) return false;
        if (!IsInterrupted(LastError())) return false;
        if (TimeoutMs >= 0) {
            const auto Left = Deadline - Clock::now();
            // Rounded up, so that the wait never ends early.
            Wait =
                Left <= Clock::duration::zero()
                    ? 0
                    : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(Left).count());
        }
    }
}

int TUdpSocket::ReceiveFrom(uint8_t *Buffer, int Capacity, TUdpPeer &From) {
    // One byte more than asked for tells a datagram that is too long; the
    // system consumes the whole datagram either way.
    uint8_t Local[MaxDatagram + 1];
    const int Asked = Capacity < MaxDatagram ? Capacity : MaxDatagram;
    sockaddr_in Sender{};
    TSocketLength Length = sizeof Sender;
    const auto Got =
        ::recvfrom(FSocket, reinterpret_cast<char *>(Local), static_cast<TIoLength>(Asked + 1), 0,
                   reinterpret_cast<sockaddr *>(&Sender), &Length);
    if (Got < 0) {
        const int Error = LastError();
        if (IsMessageTooLong(Error)) throw ESocketError("Datagram too long");
        throw ESocketError("Cannot read datagram: " + ErrorText(Error));
    }
    if (Got > Asked) throw ESocketError("Datagram too long");
    From.Address = ntohl(Sender.sin_addr.s_addr);
    From.Port = ntohs(Sender.sin_port);
    std::memcpy(Buffer, Local, static_cast<size_t>(Got));
    return static_cast<int>(Got);
}

}  // namespace virede::platform
