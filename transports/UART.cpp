// The serial link: one request frame written to the port, the reply
// collected in up to FRetryTime timed reads with FRetrySleep ms between
// them.  Port failures are told to the user in a message box and the
// operation goes on.
#include "UART.h"

#include "Errors.h"
#include "MessageBox.h"

namespace virede {

TUART::TUART() {
    FSerialPort.SetPort("COM1");
    FConnected = false;
}

TUART::~TUART() { FSerialPort.Close(); }

void TUART::Report(const char *Message) { ShowMessage(Message, SerialCaption, platform::mbOK); }

bool TUART::Connect() {
    if (FConnected) return true;
    try {
        FSerialPort.Open();
    } catch (const EVirede &) {
        Report(OpenPortFailText);
        return false;
    }
    FConnected = true;
    return true;
}

void TUART::Disconnect() {
    FSerialPort.Close();
    FConnected = false;
}

void TUART::Write(const uint8_t *Buffer, int Count) {
    if (Count < 0) Count = 0;
    Trace(trSent, Buffer, Count);
    try {
        FSerialPort.Write(Buffer, Count);
    } catch (const EVirede &E) {
        Report(E.what());
    }
}

void TUART::SendFrame(int Count) {
    // Never more than the send buffer holds.
    if (Count > SendBufHigh + 1) Count = SendBufHigh + 1;
    Write(FSendBuf, Count);
}

// Count 0 writes nothing, but a closed port is reported as by any write.
void TUART::DirectSend(const uint8_t *Buffer, int Count) {
    if (!Buffer || Count < 0) return;
    Write(Buffer, Count);
}

int TUART::DirectReceive(uint8_t *Buffer) {
    if (!Buffer) return 0;
    try {
        const int Count = FSerialPort.Read(Buffer, RecvBufHigh);
        Trace(trReceived, Buffer, Count);
        return Count;
    } catch (const EVirede &E) {
        Report(E.what());
        return 0;
    }
}

int TUART::ReceiveFrame() {
    ClearBuffers(false, true);
    int Total = 0;
    if (FRetryTime <= 0) return 0;
    for (int Attempt = 0; Attempt < FRetryTime; ++Attempt) {
        try {
            const int Count = FSerialPort.Read(FRecvBuf + Total, RecvBufHigh - Total);
            Trace(trReceived, FRecvBuf + Total, Count);
            Total += Count;
        } catch (const EVirede &E) {
            Report(E.what());
        }
        const int Expected = FRecvBuf[3] + 5;
        if (Total == Expected) {
            // Whatever follows the frame is thrown away; a failure here
            // goes to the caller.
            FSerialPort.DiscardInput();
            return Total;
        }
        if (Total > Expected) return 0;
        Pause(FRetrySleep);
    }
    return Total;
}

}  // namespace virede
