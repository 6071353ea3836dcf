// The serial port support on Windows: a communications handle opened by
// its device path, used with synchronous I/O.  The read and write
// time-outs are those of the link; the comm driver applies them.
#include <windows.h>

#include <string>

#include "Errors.h"
#include "SerialPort.h"

namespace virede::platform {

namespace {

constexpr DWORD QueueSize = 100;  // driver input and output queues

HANDLE AsHandle(void *Handle) { return static_cast<HANDLE>(Handle); }

// "<What> (Windows error <code>: <system text>)".
std::string ErrorText(const std::string &What, DWORD Code) {
    std::string Text = What + " (Windows error " + std::to_string(Code);
    char System[256] = {};
    DWORD Length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, Code, 0, System, sizeof System, nullptr);
    while (Length > 0 && (System[Length - 1] == '\n' || System[Length - 1] == '\r' ||
                          System[Length - 1] == ' ' || System[Length - 1] == '.'))
        System[--Length] = '\0';
    if (Length > 0) Text += std::string(": ") + System;
    return Text + ")";
}

[[noreturn]] void Fail(const std::string &What, DWORD Code) {
    throw EComPortError(ErrorText(What, Code));
}

// The same for the call that has just failed; its error code is taken
// before the message is built.
#define VIREDE_FAIL_LAST(What)             \
    do {                                   \
        DWORD LastError_ = GetLastError(); \
        Fail(What, LastError_);            \
    } while (0)

// 19200 baud 8N1, binary, no parity check, DTR and RTS held inactive, no
// hardware or software flow control, every byte (nulls included) kept.
void ApplyState(HANDLE Handle, const std::string &Port) {
    DCB State{};
    State.DCBlength = sizeof State;
    if (!GetCommState(Handle, &State)) VIREDE_FAIL_LAST("Could not read the settings of " + Port);
    State.BaudRate = CBR_19200;
    State.fBinary = TRUE;
    State.fParity = FALSE;
    State.fOutxCtsFlow = FALSE;
    State.fOutxDsrFlow = FALSE;
    State.fDtrControl = DTR_CONTROL_DISABLE;
    State.fDsrSensitivity = FALSE;
    State.fTXContinueOnXoff = FALSE;
    State.fOutX = FALSE;
    State.fInX = FALSE;
    State.fErrorChar = FALSE;
    State.fNull = FALSE;
    State.fRtsControl = RTS_CONTROL_DISABLE;
    State.fAbortOnError = FALSE;
    State.XonLim = QueueSize / 4;
    State.XoffLim = QueueSize / 4;
    State.ByteSize = 8;
    State.Parity = NOPARITY;
    State.StopBits = ONESTOPBIT;
    State.XonChar = 0x11;
    State.XoffChar = 0x13;
    State.ErrorChar = 0;
    State.EofChar = 0;
    State.EvtChar = 0;
    if (!SetCommState(Handle, &State)) VIREDE_FAIL_LAST("Could not apply the settings of " + Port);
}

void ApplyTimeouts(HANDLE Handle, const std::string &Port) {
    COMMTIMEOUTS Timeouts{};
    Timeouts.ReadIntervalTimeout = TSerialPort::ReadIntervalTimeout;
    Timeouts.ReadTotalTimeoutMultiplier = 0;
    Timeouts.ReadTotalTimeoutConstant = TSerialPort::ReadTotalTimeoutConstant;
    Timeouts.WriteTotalTimeoutMultiplier = TSerialPort::WriteTotalTimeoutMultiplier;
    Timeouts.WriteTotalTimeoutConstant = TSerialPort::WriteTotalTimeoutConstant;
    if (!SetCommTimeouts(Handle, &Timeouts))
        VIREDE_FAIL_LAST("Could not set the time-outs of " + Port);
}

}  // namespace

std::string SerialDevicePath(std::string_view Name) {
    if (Name.empty()) return {};
    if (Name.substr(0, 4) == "\\\\.\\") return std::string(Name);
    return "\\\\.\\" + std::string(Name);
}

TSerialPort::TSerialPort() : FPort("COM1"), FHandle(INVALID_HANDLE_VALUE) {}

TSerialPort::~TSerialPort() {
    try {
        Close();
    } catch (...) {}
}

bool TSerialPort::IsOpen() const { return AsHandle(FHandle) != INVALID_HANDLE_VALUE; }

void TSerialPort::SetPort(std::string_view Name) {
    if (FPort == Name) return;
    FPort = std::string(Name);
    if (IsOpen()) {
        Close();
        Open();
    }
}

void TSerialPort::Open() {
    if (IsOpen()) return;
    std::string Path = SerialDevicePath(FPort);
    if (Path.empty()) Fail("No serial port is named \"" + FPort + "\"", ERROR_FILE_NOT_FOUND);
    HANDLE Handle = CreateFileA(Path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (Handle == INVALID_HANDLE_VALUE) VIREDE_FAIL_LAST("Could not open " + FPort);
    try {
        if (!SetupComm(Handle, QueueSize, QueueSize))
            VIREDE_FAIL_LAST("Could not size the queues of " + FPort);
        ApplyState(Handle, FPort);
        ApplyTimeouts(Handle, FPort);
    } catch (...) {
        CloseHandle(Handle);
        throw;
    }
    // DTR_CONTROL_DISABLE and RTS_CONTROL_DISABLE already hold the lines
    // inactive; a port without modem lines (a pseudo-terminal under Wine)
    // refuses these two, which does not make the open fail.
    EscapeCommFunction(Handle, CLRDTR);
    EscapeCommFunction(Handle, CLRRTS);
    FHandle = Handle;
}

void TSerialPort::Close() {
    if (!IsOpen()) return;
    HANDLE Handle = AsHandle(FHandle);
    FHandle = INVALID_HANDLE_VALUE;
    PurgeComm(Handle, PURGE_TXABORT | PURGE_RXABORT);
    CloseHandle(Handle);
}

int TSerialPort::Write(const uint8_t *Buffer, int Count) {
    if (!IsOpen()) Fail("Serial port " + FPort + " is not open", ERROR_INVALID_HANDLE);
    if (Count <= 0) return 0;
    DWORD Written = 0;
    if (!WriteFile(AsHandle(FHandle), Buffer, static_cast<DWORD>(Count), &Written, nullptr))
        VIREDE_FAIL_LAST("Could not write to " + FPort);
    if (Written < static_cast<DWORD>(Count))
        Fail("Write time-out on " + FPort + " after " + std::to_string(Written) + " of " +
                 std::to_string(Count) + " bytes",
             ERROR_TIMEOUT);
    return static_cast<int>(Written);
}

int TSerialPort::Read(uint8_t *Buffer, int Count) {
    if (!IsOpen()) Fail("Serial port " + FPort + " is not open", ERROR_INVALID_HANDLE);
    if (Count <= 0) return 0;
    DWORD Read = 0;
    if (!ReadFile(AsHandle(FHandle), Buffer, static_cast<DWORD>(Count), &Read, nullptr))
        VIREDE_FAIL_LAST("Could not read from " + FPort);
    return static_cast<int>(Read);
}

void TSerialPort::DiscardInput() {
    if (!IsOpen()) Fail("Serial port " + FPort + " is not open", ERROR_INVALID_HANDLE);
    if (!PurgeComm(AsHandle(FHandle), PURGE_RXCLEAR))
        VIREDE_FAIL_LAST("Could not discard the input of " + FPort);
}

}  // namespace virede::platform
