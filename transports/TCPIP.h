// TTCPIP: the UDP link.  Each request frame goes out as one datagram to
// Host:HostPort; each reply is taken from one datagram, from that sender
// only.  One read per reply, no message boxes: every failure of sending is
// swallowed and every failure of reading is a missing reply.
#pragma once

#include <string>
#include <string_view>

#include "BasicCom.h"
#include "UdpSocket.h"

namespace virede {

class TTCPIP : public TBasicCom {
public:
    TTCPIP();
    ~TTCPIP() override;

    bool Connect() override;
    void Disconnect() override;
    int ReceiveFrame() override;
    void SendFrame(int Count) override;
    void DirectSend(const uint8_t *Buffer, int Count) override;
    int DirectReceive(uint8_t *Buffer) override;

    const std::string &Host() const { return FHost; }
    void SetHost(std::string_view Value);
    uint16_t HostPort() const { return static_cast<uint16_t>(FPort); }
    void SetHostPort(uint16_t Value) { FPort = Value; }
    int32_t ReadTimeOut() const { return FReadTimeOut; }
    void SetReadTimeOut(int32_t Value) { FReadTimeOut = Value; }

private:
    void Send(const uint8_t *Buffer, int Count);
    // Waits for and reads one datagram from the destination; 0 for none.
    int Receive(uint8_t *Buffer);

    platform::TUdpSocket FEndpoint;
    std::string FHost = "127.0.0.1";
    // The address of a host given as "localhost" or a dotted quad, read
    // once when it is set; any other name is looked up before every send.
    bool FHostIsLiteral = true;
    uint32_t FHostAddress = 0x7F000001u;
    int32_t FPort = 1001;
    int32_t FReadTimeOut = -2;
    platform::TUdpPeer FLastDestination{0, 0};
};

}  // namespace virede
