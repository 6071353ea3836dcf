// The controller's command codes: one per request frame.
#pragma once

#include <cstdint>

namespace virede {

// One byte wide, because a code travels as a single byte of the frame, at index 2 in received
// frames. The numbers are protocol values, so keep each one explicit: the sequence has gaps.
enum TCommandCode : uint8_t {
    ccSendPCTime = 0x01,
    ccResetController = 0x02,
    ccSetControllerIDFirst = 0x03,
    ccSetDoorOpenTime = 0x04,
    ccOpenDoorNow = 0x09,
    ccForceOpenDoorNow = 0x0A,
    ccForceCloseDoorNow = 0x0B,
    ccResumeDoorNormalNow = 0x0C,
    ccSendTimeTable = 0x0D,
    ccSendTimeZone = 0x0E,
    ccSendGroup = 0x0F,
    ccSendHoliday = 0x10,
    ccSendAutoDoorTimeTable = 0x14,
    ccSendPinDisableTimeTable = 0x15,
    ccGetDoorStatus = 0x20,
    ccReadTransaction = 0x22,
    ccAddSortedCardA = 0x24,
    ccAddUnSortedCardA = 0x25,
    ccSendSetDeviceID = 0x26,
    ccSetControllerIDSecond = 0x29,
    ccSendAntiPassBack = 0x30,
    ccAddSortedCardB = 0x31,
    ccAddUnSortedCardB = 0x32,
    ccAddSortedCardAAlt = 0x34,
    ccEndSetDeviceID = 0x36,
    ccBeginSetDeviceID = 0x37,
    ccSendSetLCDText = 0x38,
    ccSendSetSeasonTime = 0x39,
    ccSetAllowAnyCard = 0x41,
    ccGetControllerInfo = 0x42,
    ccGetControllerDateTime = 0x43,
    ccSetDoorOpenMode = 0x47,
    ccAcknowledgeTransaction = 0xFF,
};

// Frame constants.
inline constexpr uint8_t FrameHeader = 0x33;
// A frame is its payload plus 5 bytes: a time zone chunk with 14 payload bytes makes 19.
inline constexpr int FrameOverhead = 5;  // header, address, code, length, checksum
// The 5 bytes of overhead and 2 of payload.
inline constexpr int AckReplyLength = 7;

// Fixed pauses of the commands, in milliseconds.
inline constexpr int32_t TransactionAckPause = 50;
// GetDoorStatus passes this to Exchange, so the reply is read that long after the request.
inline constexpr int32_t DoorStatusPause = 100;
inline constexpr int32_t SetDeviceIDPause = 2000;
inline constexpr int32_t SetControllerIDPause = 1000;

}  // namespace virede
