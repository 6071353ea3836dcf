// TController: the object through which all work reaches a door
// controller.  It owns the serial link and the UDP link, keeps one of them
// active and forwards every command, unchanged, to the active link.
//
// COM belongs to the serial link and Host, HostPort and ReadTimeOut to the
// UDP link, whichever is active; ControllerID, RetrySleep and RetryTime
// are kept by each link and read and written on the active one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "BasicCom.h"
#include "TCPIP.h"
#include "UART.h"
#include "WUD_Include.h"

namespace virede {

// Gives a host program one object with a command interface that stays the same over a serial or a
// UDP link. Nearly everything goes through FLink, which points at one of the two link members, so
// a call acts on whichever link is active at that moment. The usual order is therefore to choose
// the connect method, set that link's port or host, set the controller ID and retry values,
// connect, and then send commands. LastReply also reads the active link, so look at it before
// switching.
inline constexpr const char *AboutCaption = "ZEQ";

class TController {
public:
    TController();
    virtual ~TController();
    // Copying is ruled out because FLink points into the object itself: a memberwise copy would
    // send its commands through the links of the object it was copied from.
    TController(const TController &) = delete;
    TController &operator=(const TController &) = delete;

    // --- properties -------------------------------------------------------
    const std::string &COM() const { return FSerialLink.Port(); }
    void SetCOM(std::string_view Name) { FSerialLink.SetPort(Name); }
    TConnectMethod ConnectMethod() const { return FConnectMethod; }
    void SetConnectMethod(TConnectMethod Value);
    uint8_t ControllerID() const { return FLink->ControllerID(); }
    // Writes to the active link alone. After a change of connect method the getter reads the other
    // link's own value, so set the ID once the method is chosen.
    void SetControllerID(uint8_t Value) { FLink->SetControllerID(Value); }
    const std::string &Host() const { return FNetLink.Host(); }
    void SetHost(std::string_view Value) { FNetLink.SetHost(Value); }
    uint16_t HostPort() const { return FNetLink.HostPort(); }
    void SetHostPort(uint16_t Value) { FNetLink.SetHostPort(Value); }
    int32_t ReadTimeOut() const { return FNetLink.ReadTimeOut(); }
    void SetReadTimeOut(int32_t Value) { FNetLink.SetReadTimeOut(Value); }
    int32_t RetrySleep() const { return FLink->RetrySleep(); }
    void SetRetrySleep(int32_t Value) { FLink->SetRetrySleep(Value); }
    int32_t RetryTime() const { return FLink->RetryTime(); }
    void SetRetryTime(int32_t Value) { FLink->SetRetryTime(Value); }
    const std::string &Version() const { return FVersion; }
    int Width() const { return FWidth; }
    int Height() const { return FHeight; }

    // The pause and message box of both links (nullptr: the platform's).
    void SetServices(TServices *Services);
    // Every frame and raw send, and every reply as read, of both links.
    void SetTrace(TTraceFunction Function, void *Context);

    // What became of the last exchange of the active link.
    const TReplyReport &LastReply() const { return FLink->LastReply(); }

    // The links, for hosts and tests that need to look inside.
    TBasicCom &Link() { return *FLink; }
    // Reaches the serial link even while the UDP link is active. Commands given to this reference
    // bypass FLink and leave the active link as it is.
    TUART &SerialLink() { return FSerialLink; }
    TTCPIP &NetLink() { return FNetLink; }

    // --- published methods ------------------------------------------------
    // Shows "WUD Controller Component ver " + Version, caption "ZEQ".
    virtual void About();
#ifdef _WIN32
    // Draws an ellipse filling the control with the DC's pen and brush.
    void PaintWindow(void *DC);
#endif

    // Value32 must point to four readable bytes. With UseDates each date text needs at least six
    // characters, read as three two-character integers; a text that fails raises EConvertError
    // before anything is sent. AltCode selects command code 0x34 in place of 0x24.
    int32_t AddSortedCardA(uint16_t ListIndex, uint32_t CardNo, const uint8_t *Value32,
                           bool UseDates, int32_t Value16, std::string_view StartDate,
                           std::string_view EndDate, bool AltCode) {
        return FLink->AddSortedCardA(ListIndex, CardNo, Value32, UseDates, Value16, StartDate,
                                     EndDate, AltCode);
    }
    // CardRecord must hold 20 bytes. Sixteen of them go out in reverse, from byte 19 down to byte
    // 4.
    int32_t AddSortedCardB(uint16_t ListIndex, const uint8_t *CardRecord) {
        return FLink->AddSortedCardB(ListIndex, CardRecord);
    }
    // Judged by reply length alone, as the other card commands are: 1 for a 7-byte reply, 0 for
    // another length and -1 for silence.
    int32_t AddUnSortedCardA(uint32_t CardNo, const uint8_t *Value32, bool UseDates,
                             int32_t Value16, std::string_view StartDate,
                             std::string_view EndDate) {
        return FLink->AddUnSortedCardA(CardNo, Value32, UseDates, Value16, StartDate, EndDate);
    }
    int32_t AddUnSortedCardB(uint32_t CardNo, const uint8_t *CardRecord) {
        return FLink->AddUnSortedCardB(CardNo, CardRecord);
    }
    bool Connect() { return FLink->Connect(); }
    int32_t DirectReceive(uint8_t *Buffer) { return FLink->DirectReceive(Buffer); }
    void DirectSend(const uint8_t *Buffer, int32_t Count) { FLink->DirectSend(Buffer, Count); }
    void Disconnect() { FLink->Disconnect(); }
    // Buffer needs room for 14 bytes and is written only when a valid record arrives. A record
    // that asks for it is acknowledged within this call, after a 50 ms pause.
    int32_t ReadTransaction(uint8_t *Buffer) { return FLink->ReadTransaction(Buffer); }
    int32_t PeekTransaction(uint8_t *Buffer, uint16_t *Tag, bool *NeedsAck) {
        return FLink->PeekTransaction(Buffer, Tag, NeedsAck);
    }
    void AcknowledgeTransaction(uint16_t Tag) { FLink->AcknowledgeTransaction(Tag); }
    int32_t ResetController() { return FLink->ResetController(); }
    int32_t SendAntiPassBack(uint16_t ApbValue, uint8_t ApbParam1, uint8_t ApbParam2) {
        return FLink->SendAntiPassBack(ApbValue, ApbParam1, ApbParam2);
    }
    // GroupTable must hold 16 bytes. Bytes 8 to 15 go first, and bytes 0 to 7 follow only if that
    // frame is accepted, so a failure can leave half a group sent.
    int32_t SendGroup(int32_t GroupNo, int32_t GroupBits, const uint8_t *GroupTable) {
        return FLink->SendGroup(GroupNo, GroupBits, GroupTable);
    }
    int32_t SendHoliday(uint8_t Byte1, uint8_t Byte2, uint8_t Byte3, uint8_t Byte4) {
        return FLink->SendHoliday(Byte1, Byte2, Byte3, Byte4);
    }
    int32_t SendPCTime() { return FLink->SendPCTime(); }
    int32_t SendPinDisableTimeTable(const uint8_t *Table) {
        return FLink->SendPinDisableTimeTable(Table);
    }
    // Both of its frames go to address 0 instead of the current ControllerID, and the call pauses
    // twice for 1000 ms.
    int32_t SendSetControllerID(uint8_t NewControllerID, std::string_view DeviceID) {
        return FLink->SendSetControllerID(NewControllerID, DeviceID);
    }
    int32_t SendSetDeviceID(uint8_t ValueA, uint8_t ValueB, std::string_view DeviceID) {
        return FLink->SendSetDeviceID(ValueA, ValueB, DeviceID);
    }
    int32_t SendTimeTable(uint8_t TableNo, const uint8_t *Table) {
        return FLink->SendTimeTable(TableNo, Table);
    }
    // Ranges holds Count pairs of start and end minutes, marked in five-minute slots with the end
    // slot included: 60 to 70 covers slots 12, 13 and 14.
    int32_t SendTimeZone(uint8_t Zone, int32_t Count, const VIREDE_VARIANT &Ranges) {
        return FLink->SendTimeZone(Zone, Count, Ranges);
    }
    int32_t SendTimeZoneMinutes(uint8_t Zone, int32_t Count, const int32_t *Minutes) {
        return FLink->SendTimeZoneMinutes(Zone, Count, Minutes);
    }
    int32_t SetDoorOpenTime(uint8_t Door, uint8_t ValueA, uint8_t ValueB) {
        return FLink->SetDoorOpenTime(Door, ValueA, ValueB);
    }
    bool BeginSetDeviceID() { return FLink->BeginSetDeviceID(); }
    bool EndSetDeviceID() { return FLink->EndSetDeviceID(); }
    int32_t SendSetLCDText(std::string_view Text) { return FLink->SendSetLCDText(Text); }
    int32_t SendSetSummerTime(TDateTime First, TDateTime Second) {
        return FLink->SendSetSummerTime(First, Second);
    }
    int32_t SendSetWinterTime(TDateTime First, TDateTime Second) {
        return FLink->SendSetWinterTime(First, Second);
    }
    // A schedule shorter than 16 bytes returns false with nothing sent; from a longer one the
    // first 16 bytes are used.
    bool SendAutoOpenDoorTimeTable(std::span<const uint8_t> Schedule) {
        return FLink->SendAutoOpenDoorTimeTable(Schedule);
    }
    bool SendAutoForceCloseDoorTimeTable(std::span<const uint8_t> Schedule) {
        return FLink->SendAutoForceCloseDoorTimeTable(Schedule);
    }
    bool OpenDoorNow(uint8_t Door, uint8_t ValueA, uint8_t ValueB) {
        return FLink->OpenDoorNow(Door, ValueA, ValueB);
    }
    bool ForceOpenDoorNow(uint8_t Door) { return FLink->ForceOpenDoorNow(Door); }
    bool ForceCloseDoorNow(uint8_t Door) { return FLink->ForceCloseDoorNow(Door); }
    bool ResumeDoorNormalNow(uint8_t Door) { return FLink->ResumeDoorNormalNow(Door); }
    bool SetAllowAnyCard(bool Allow) { return FLink->SetAllowAnyCard(Allow); }
    // Returns NoControllerDateTime unless a 12-byte reply arrives, and raises EConvertError when
    // such a reply holds no real date and time.
    TDateTime GetControllerDateTime() { return FLink->GetControllerDateTime(); }
    bool GetControllerInfo(TControllerInfo &Info) { return FLink->GetControllerInfo(Info); }
    bool GetDoorStatus(uint8_t Door, uint8_t *Status) { return FLink->GetDoorStatus(Door, Status); }
    bool SetDoorOpenMode(uint8_t Door, uint8_t Mode) { return FLink->SetDoorOpenMode(Door, Mode); }

private:
    TUART FSerialLink;
    TTCPIP FNetLink;
    // Non-owning: it refers to one of the two members above, so it must not be deleted and must
    // not be null when a forwarding method runs.
    TBasicCom *FLink;
    std::string FVersion = "1.0";
    TConnectMethod FConnectMethod = cmSerial;
    int FWidth = 28;
    int FHeight = 28;
};

}  // namespace virede
