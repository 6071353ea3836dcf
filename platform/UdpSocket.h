// The UDP socket support of the UDP link: one IPv4 datagram socket, never
// bound to a chosen address and never connected.  Failures are reported as
// ESocketError.  One source serves BSD sockets and Winsock.
#pragma once

#include <cstdint>
#include <string_view>

namespace virede::platform {

// An IPv4 address in host byte order and a port.
struct TUdpPeer {
    uint32_t Address;
    uint16_t Port;
};

class TUdpSocket {
public:
    // The largest datagram a read takes.
    static constexpr int MaxDatagram = 255;

    TUdpSocket();
    ~TUdpSocket();  // closes the socket, releases the socket interface
    TUdpSocket(const TUdpSocket &) = delete;
    TUdpSocket &operator=(const TUdpSocket &) = delete;

    // Creates the socket (broadcast off); nothing if it is open.
    void Open();
    // Shuts down the send direction and closes; nothing if closed.  On
    // Windows it also releases Winsock, which the next Open takes again.
    void Close();
    bool IsOpen() const;
    // True once a datagram went out of the current socket, so that the
    // system has given it a local port to receive on.
    bool HasSent() const { return FHasSent; }

    // Sends Count bytes as one datagram.  A short send is an error.
    void SendTo(const TUdpPeer &To, const uint8_t *Buffer, int Count);
    // Waits until a datagram can be read: -2 (or any negative value) without
    // limit, 0 only what is queued, t > 0 at most t ms.  False on expiry
    // and on an error of the wait.
    bool WaitReadable(int32_t TimeoutMs);
    // Reads one datagram of at most Capacity bytes.  A longer datagram is
    // consumed and raises an error, as does an error that the system
    // reports for the socket.
    int ReceiveFrom(uint8_t *Buffer, int Capacity, TUdpPeer &From);

private:
#ifdef _WIN32
    uintptr_t FSocket;
#else
    int FSocket;
#endif
    bool FHasSent = false;
#ifdef _WIN32
    bool FStarted = false;
#endif
};

// Resolves a destination: "localhost" in any case is 127.0.0.1 without a
// look-up; a strict dotted quad (four decimal numbers 0..255) is taken as
// it is; any other text is looked up and the first IPv4 address is used.
// A failed look-up raises ESocketError.
uint32_t ResolveHost(std::string_view Host);

// Called when the library is being unloaded under the Windows loader lock,
// where Winsock must not be called: from then on a socket object that is
// destroyed abandons its socket instead of closing it, and does not release
// Winsock.  Nothing on other systems.
void SetUnloading();

// The address that Host names without a look-up: "localhost" in any case
// (127.0.0.1) or a strict dotted quad; false for any other text.
bool LiteralHostAddress(std::string_view Host, uint32_t &Address);

// Parses a strict dotted quad; false when the text is not one.
bool ParseDottedQuad(std::string_view Text, uint32_t &Address);

}  // namespace virede::platform
