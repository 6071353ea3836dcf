// TUART: the serial link.  Writes each request frame to the serial port
// and collects the reply in up to RetryTime timed reads, RetrySleep ms
// apart.  The only link that tells the user about failures: message boxes
// with the caption "ZEQ DLL Exception".
#pragma once

#include <string>
#include <string_view>

#include "BasicCom.h"
#include "SerialPort.h"

namespace virede {

inline constexpr const char *SerialCaption = "ZEQ DLL Exception";
inline constexpr const char *OpenPortFailText = "Open COM Port Fail.";

class TUART : public TBasicCom {
public:
    TUART();
    ~TUART() override;

    bool Connect() override;
    void Disconnect() override;
    int ReceiveFrame() override;
    void SendFrame(int Count) override;
    void DirectSend(const uint8_t *Buffer, int Count) override;
    int DirectReceive(uint8_t *Buffer) override;

    // The port name (the controller's COM property).  Writing it while the
    // port is open reopens the port; an error of that opening is raised.
    const std::string &Port() const { return FSerialPort.Port(); }
    void SetPort(std::string_view Name) { FSerialPort.SetPort(Name); }

private:
    void Write(const uint8_t *Buffer, int Count);
    void Report(const char *Message);

    platform::TSerialPort FSerialPort;
};

}  // namespace virede
