// A UDP link that exposes the frame exchange and the result rules, so that
// they can be driven without a particular command.
#pragma once

#include <initializer_list>

#include "ScriptedPeer.h"
#include "TCPIP.h"

namespace virede::test {

class TProbeLink : public TTCPIP {
public:
    explicit TProbeLink(uint16_t Port, int32_t ReadTimeOut = 300) {
        SetHost("127.0.0.1");
        SetHostPort(Port);
        SetReadTimeOut(ReadTimeOut);
    }
    // Sends one frame with the given code and payload and gives the reply
    // length.
    int Run(uint8_t Code, std::initializer_list<uint8_t> Payload, int32_t PauseMs = 0) {
        uint8_t *P = BeginFrame(Code, static_cast<uint8_t>(Payload.size()));
        for (uint8_t B : Payload) *P++ = B;
        return Exchange(PauseMs);
    }
    using TBasicCom::EchoedStatusFlag;
    using TBasicCom::EchoedStatusResult;
    using TBasicCom::LengthFlag;
    using TBasicCom::LengthResult;
    using TBasicCom::StatusFlag;
    using TBasicCom::StatusResult;
};

}  // namespace virede::test
