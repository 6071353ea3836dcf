// TBasicCom: the abstract link to one door controller.
//
// It holds the link settings, the send and receive buffers and the frame
// exchange that every command shares; the transports TUART and TTCPIP
// implement its six link operations.  A command states only its code, its
// payload and its result rule:
//
//     uint8_t *p = BeginFrame(ccSendHoliday, 4);
//     p[0] = a; p[1] = b; p[2] = c; p[3] = d;
//     return StatusResult(Exchange());
//
// Frames are built in place in FSendBuf; no command allocates.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "CommandCodes.h"
#include "virede_variant.h"

namespace virede {

// The platform services a link uses, so that a host (or a test) can take
// the place of the pause, of the message box and of the clock that times
// the pause before an acknowledgement.
class TServices {
public:
    virtual ~TServices() = default;
    virtual void Pause(int32_t Milliseconds);
    virtual int32_t MessageBox(const char *Text, const char *Caption, uint32_t Style);
    // Milliseconds of a steady clock (its origin is arbitrary).
    virtual int64_t SteadyMilliseconds();
};

// The services of the platform: the real pause and ShowMessageBox.
TServices &DefaultServices();

// Observes every frame and raw send (direction 0) and every reply as read
// (direction 1).
using TTraceFunction = void (*)(void *Context, int32_t Direction, const uint8_t *Bytes,
                                int32_t Count);
inline constexpr int32_t trSent = 0;
inline constexpr int32_t trReceived = 1;

// What became of the last request and its reply, as the frame exchange
// saw it.  Hosts read it to tell a refusal from silence, which most
// result rules fold together.
enum TReplyOutcome : uint8_t {
    roNone,      // no reply read yet
    roAccepted,  // a whole reply to the request; an acknowledgement with status 0
    roRefused,   // a whole acknowledgement whose status byte is not 0
    roNoReply,   // nothing arrived within the time-out
    roDamaged,   // bytes arrived, but no whole reply to this request: a wrong
                 // length, header, address, code or checksum, or a datagram
                 // that the link did not take (from another sender)
};

struct TReplyReport {
    TReplyOutcome Outcome = roNone;
    // Byte 5 of a reply of 7 bytes (an acknowledgement's status byte),
    // whole or not; 0 for a reply of any other length.
    uint8_t Status = 0;
    // Byte 6 of the last door-state reply that GetDoorStatus took, as the
    // controller sent it (before the library maps it to its four values);
    // kept until the next one.
    uint8_t DoorState = 0;
    // Bytes that arrived in answer to the last request.
    uint32_t Length = 0;
    // Running totals of the link: request frames sent (answered or not),
    // and bytes received (those of DirectReceive too).
    uint64_t Sent = 0;
    uint64_t Received = 0;
};

// The controller's information block: seven 16-bit values.
struct TControllerInfo {
    uint16_t Values[7];
};

inline constexpr int SendBufHigh = 255;
inline constexpr int RecvBufHigh = 255;

// A date-time value: days since 1899-12-30 00:00, local time.
using TDateTime = double;

class TBasicCom {
public:
    TBasicCom();
    virtual ~TBasicCom();
    TBasicCom(const TBasicCom &) = delete;
    TBasicCom &operator=(const TBasicCom &) = delete;

    // --- the six link operations ---------------------------------------
    virtual bool Connect() = 0;
    virtual void Disconnect() = 0;
    virtual int ReceiveFrame() = 0;
    virtual void SendFrame(int Count) = 0;
    virtual void DirectSend(const uint8_t *Buffer, int Count) = 0;
    virtual int DirectReceive(uint8_t *Buffer) = 0;

    // --- settings --------------------------------------------------------
    bool Connected() const { return FConnected; }
    uint8_t ControllerID() const { return FControllerID; }
    void SetControllerID(uint8_t Value) { FControllerID = Value; }
    int32_t RetrySleep() const { return FRetrySleep; }
    void SetRetrySleep(int32_t Value) { FRetrySleep = Value; }
    int32_t RetryTime() const { return FRetryTime; }
    void SetRetryTime(int32_t Value) { FRetryTime = Value; }
    void SetServices(TServices *Services) { FServices = Services ? Services : &DefaultServices(); }
    TServices &Services() const { return *FServices; }
    void SetTrace(TTraceFunction Function, void *Context) {
        FTrace = Function;
        FTraceContext = Context;
    }

    // What became of the last exchange (see TReplyReport).
    const TReplyReport &LastReply() const { return FReply; }

    const uint8_t *SendBuf() const { return FSendBuf; }
    const uint8_t *RecvBuf() const { return FRecvBuf; }

    // --- frame exchange --------------------------------------------------
    void ClearBuffers(bool ClearSend, bool ClearRecv);
    // The low 8 bits of the sum of Count bytes; 0 for Count <= 0.
    static uint8_t Checksum(const uint8_t *Data, int Count);

    // --- clock -----------------------------------------------------------
    int32_t SendPCTime();
    TDateTime GetControllerDateTime();
    int32_t SendSetSummerTime(TDateTime First, TDateTime Second);
    int32_t SendSetWinterTime(TDateTime First, TDateTime Second);

    // --- cards -----------------------------------------------------------
    int32_t AddSortedCardA(uint16_t ListIndex, uint32_t CardNo, const uint8_t *Value32,
                           bool UseDates, int32_t Value16, std::string_view StartDate,
                           std::string_view EndDate, bool AltCode);
    int32_t AddSortedCardB(uint16_t ListIndex, const uint8_t *CardRecord);
    int32_t AddUnSortedCardA(uint32_t CardNo, const uint8_t *Value32, bool UseDates,
                             int32_t Value16, std::string_view StartDate, std::string_view EndDate);
    int32_t AddUnSortedCardB(uint32_t CardNo, const uint8_t *CardRecord);

    // --- transaction log -------------------------------------------------
    int32_t ReadTransaction(uint8_t *Buffer);
    // The head record without its acknowledgement, for hosts that keep a
    // record safely before they let the controller forget it: the same
    // checks as ReadTransaction, nothing sent after the read.  1 with the
    // 14 record bytes in Buffer, its tag (record bytes 12-13) in Tag and
    // whether it asks for acknowledgement (record byte 10 nonzero) in
    // NeedsAck; -1 otherwise, nothing written.  Tag and NeedsAck may be
    // null.
    int32_t PeekTransaction(uint8_t *Buffer, uint16_t *Tag, bool *NeedsAck);
    // Acknowledges the record with Tag (FF 03 22 TAG-HI TAG-LO), no reply
    // read.  Waits first until at least 50 ms have passed since the last
    // record was read, as the controller needs.
    void AcknowledgeTransaction(uint16_t Tag);

    // --- door control ----------------------------------------------------
    int32_t SetDoorOpenTime(uint8_t Door, uint8_t ValueA, uint8_t ValueB);
    bool SetDoorOpenMode(uint8_t Door, uint8_t Mode);
    bool ForceCloseDoorNow(uint8_t Door);
    bool ForceOpenDoorNow(uint8_t Door);
    bool GetDoorStatus(uint8_t Door, uint8_t *Status);
    bool OpenDoorNow(uint8_t Door, uint8_t ValueA, uint8_t ValueB);
    bool ResumeDoorNormalNow(uint8_t Door);

    // --- time zones ------------------------------------------------------
    int32_t SendTimeZone(uint8_t Zone, int32_t Count, const VIREDE_VARIANT &Ranges);
    int32_t SendTimeZoneMinutes(uint8_t Zone, int32_t Count, const int32_t *Minutes);

    // --- tables and schedules --------------------------------------------
    int32_t SendTimeTable(uint8_t TableNo, const uint8_t *Table);
    int32_t SendHoliday(uint8_t Byte1, uint8_t Byte2, uint8_t Byte3, uint8_t Byte4);
    int32_t SendPinDisableTimeTable(const uint8_t *Table);
    bool SendAutoOpenDoorTimeTable(std::span<const uint8_t> Schedule);
    bool SendAutoForceCloseDoorTimeTable(std::span<const uint8_t> Schedule);

    // --- access rules ----------------------------------------------------
    int32_t SendAntiPassBack(uint16_t ApbValue, uint8_t ApbParam1, uint8_t ApbParam2);
    int32_t SendGroup(int32_t GroupNo, int32_t GroupBits, const uint8_t *GroupTable);
    bool SetAllowAnyCard(bool Allow);

    // --- device administration -------------------------------------------
    int32_t ResetController();
    int32_t SendSetDeviceID(uint8_t ValueA, uint8_t ValueB, std::string_view DeviceID);
    bool BeginSetDeviceID();
    bool EndSetDeviceID();
    int32_t SendSetControllerID(uint8_t NewControllerID, std::string_view DeviceID);
    int32_t SendSetLCDText(std::string_view Text);
    bool GetControllerInfo(TControllerInfo &Info);

protected:
    // Starts a request frame in FSendBuf (header, address, code, payload
    // length) and gives the payload area, FSendBuf + 4.
    uint8_t *BeginFrame(uint8_t Code, uint8_t PayloadLength);
    uint8_t *BeginFrame(uint8_t Code, uint8_t PayloadLength, uint8_t Address);
    // Puts the checksum behind the frame begun last and sends it whole.
    void SendRequest();
    // The common exchange: SendRequest, the command's pause (if any), then
    // ReceiveFrame.  Gives the reply length.
    int Exchange(int32_t PauseMs = 0);

    // Result rules; Length is what ReceiveFrame gave, the status byte is
    // FRecvBuf[5].
    int32_t StatusResult(int Length) const;
    int32_t LengthResult(int Length) const;
    bool StatusFlag(int Length) const;
    bool LengthFlag(int Length) const;
    bool EchoedStatusFlag(int Length, uint8_t Code) const;
    int32_t EchoedStatusResult(int Length, uint8_t Code) const;

    void Pause(int32_t Milliseconds) { FServices->Pause(Milliseconds); }
    int32_t ShowMessage(const char *Text, const char *Caption, uint32_t Style) {
        return FServices->MessageBox(Text, Caption, Style);
    }
    // Hands bytes to the trace observer (nothing when tracing is off) and
    // counts those that arrive, for the reply report.
    void Trace(int32_t Direction, const uint8_t *Bytes, int Count) {
        if (Count <= 0) return;
        if (Direction == trReceived) {
            FArrived += static_cast<uint32_t>(Count);
            FReply.Received += static_cast<uint64_t>(Count);
        }
        if (FTrace) FTrace(FTraceContext, Direction, Bytes, Count);
    }

    bool FConnected = false;
    uint8_t FControllerID = 1;
    int32_t FRetrySleep = 100;
    int32_t FRetryTime = 5;
    uint8_t FRecvBuf[RecvBufHigh + 1] = {};
    uint8_t FSendBuf[SendBufHigh + 1] = {};

private:
    // Sends the three chunk frames of a 36-byte time-zone bitmap.
    int32_t SendTimeZoneBitmap(uint8_t Zone, const uint8_t *Bitmap);
    int32_t SendTimeZoneChunk(uint8_t Zone, uint8_t Chunk, const uint8_t *Bitmap, int Offset);
    int32_t SendSeasonTime(uint8_t Summer, TDateTime First, TDateTime Second);
    bool SendAutoDoorTimeTable(std::span<const uint8_t> Schedule);
    // Reads the head record into FRecvBuf: true when the 20-byte reply
    // answers the transaction request and its checksum is right.
    bool ReceiveRecord();
    void SendAcknowledgement(uint8_t TagHigh, uint8_t TagLow);

    // Fills in the report of the exchange that ReceiveFrame ended with
    // Length.
    void ReportReply(int Length);

    // When the last record was read (milliseconds of a steady clock).
    int64_t FRecordReadAt = 0;

    TReplyReport FReply;
    // Bytes that arrived since the last request went out.
    uint32_t FArrived = 0;

    TServices *FServices;
    TTraceFunction FTrace = nullptr;
    void *FTraceContext = nullptr;
};

}  // namespace virede
