// The UDP link.
#include "TCPIP.h"

#include "Errors.h"

namespace virede {

TTCPIP::TTCPIP() = default;

TTCPIP::~TTCPIP() = default;

bool TTCPIP::Connect() {
    if (FConnected) return true;
    try {
        FEndpoint.Open();
    } catch (const EVirede &) {
        return false;  // the system refused a socket: the link stays unconnected
    }
    FConnected = true;
    return true;
}

void TTCPIP::Disconnect() {
    FEndpoint.Close();
    FConnected = false;
}

void TTCPIP::SetHost(std::string_view Value) {
    FHost.assign(Value);
    FHostIsLiteral = platform::LiteralHostAddress(FHost, FHostAddress);
}

void TTCPIP::Send(const uint8_t *Buffer, int Count) {
    Trace(trSent, Buffer, Count);
    // Every failure of sending is dropped: the caller learns of it only
    // because the following read finds no reply.
    try {
        FEndpoint.Open();
        const platform::TUdpPeer To{FHostIsLiteral ? FHostAddress : platform::ResolveHost(FHost),
                                    HostPort()};
        FEndpoint.SendTo(To, Buffer, Count);
        // Only a datagram that went out moves the address that replies
        // must come from: a send that the system refused (a broadcast
        // address, say) leaves the last one in place.
        FLastDestination = To;
    } catch (const EVirede &) {}
}

int TTCPIP::Receive(uint8_t *Buffer) {
    try {
        FEndpoint.Open();
        // A socket that has sent nothing has no local port yet, so nothing
        // can arrive: give up at once instead of waiting out the time-out.
        if (!FEndpoint.HasSent()) return 0;
        if (!FEndpoint.WaitReadable(FReadTimeOut)) return 0;
        platform::TUdpPeer From{};
        const int Count = FEndpoint.ReceiveFrom(Buffer, RecvBufHigh, From);
        Trace(trReceived, Buffer, Count);
        if (From.Address != FLastDestination.Address || From.Port != HostPort()) return 0;
        return Count;
    } catch (const EVirede &) {
        return 0;
    }
}

void TTCPIP::SendFrame(int Count) { Send(FSendBuf, Count); }

// Count 0 sends one empty datagram.
void TTCPIP::DirectSend(const uint8_t *Buffer, int Count) {
    if (!Buffer || Count < 0) return;
    Send(Buffer, Count);
}

int TTCPIP::ReceiveFrame() {
    ClearBuffers(false, true);
    const int Count = Receive(FRecvBuf);
    return Count == FRecvBuf[3] + FrameOverhead ? Count : 0;
}

int TTCPIP::DirectReceive(uint8_t *Buffer) {
    if (!Buffer) return 0;
    return Receive(Buffer);
}

}  // namespace virede
