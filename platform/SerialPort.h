// The serial port support of the serial link: one port, 19200 baud 8N1,
// no flow control, DTR and RTS held inactive, reads under the link's
// time-outs (a read ends 20 ms after its last byte and at the latest 50 ms
// after it started), writes bounded by 1000 ms + 100 ms per byte.
//
// Every failure is reported as an EComPortError with a message text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace virede::platform {

class TSerialPort {
public:
    // Time-outs of the port, in milliseconds.
    static constexpr int ReadIntervalTimeout = 20;
    static constexpr int ReadTotalTimeoutConstant = 50;
    static constexpr int WriteTotalTimeoutMultiplier = 100;
    static constexpr int WriteTotalTimeoutConstant = 1000;

    TSerialPort();
    ~TSerialPort();
    TSerialPort(const TSerialPort &) = delete;
    TSerialPort &operator=(const TSerialPort &) = delete;

    // The port name: "COMn", or on POSIX a device path beginning with "/".
    const std::string &Port() const { return FPort; }
    // Stores the name; if the port is open and the name differs, closes it
    // and opens it again under the new name (an error of that opening is
    // raised, leaving the port closed).
    void SetPort(std::string_view Name);

    // Opens the named port exclusively and applies the settings.
    void Open();
    // Cancels pending transfers and closes the port; nothing if closed.
    void Close();
    bool IsOpen() const;

    // Writes Count bytes and waits until they are written or the write
    // time-out expires.  Gives the count written.
    int Write(const uint8_t *Buffer, int Count);
    // Waits for up to Count bytes under the read time-outs; 0 included.
    int Read(uint8_t *Buffer, int Count);
    // Throws away every byte waiting in the input queue.
    void DiscardInput();

private:
    std::string FPort;
#ifdef _WIN32
    void *FHandle;
#else
    int FFd;
#endif
};

// The device path that a port name opens ("COM3" -> "/dev/ttyS2" on POSIX,
// "\\.\COM3" on Windows); empty when the name names no port.
std::string SerialDevicePath(std::string_view Name);

}  // namespace virede::platform
