/*
 * Operations.h - the one table of the library's operations.
 *
 * Each row names an operation with its result type, its failure value (what
 * the export gives when its call fails, and what the handle form gives for a
 * NULL or destroyed handle),
 * its parameters and the names of its arguments.  The library defines both
 * forms of every operation from this table, so the two cannot drift apart:
 *
 *   - the export of the single controller,    Name(params)
 *   - the handle form,                        virede_Name(handle, params)
 *
 * VIREDE_SHARED_OPERATIONS rows exist in both forms; the rows of
 * VIREDE_HANDLE_OPERATIONS (the component's own operations, which the 40
 * exports do not reach, and the property getters) exist only as handle
 * forms.  Rows without a result use the result type void and the failure
 * value VIREDE_NOTHING.  The public header declares every form by hand, with
 * its documentation; a form defined here without a declaration there, or
 * with other parameters, does not compile.
 */
#pragma once

#include "Exports.h"

#define VIREDE_NOTHING

/* X(Result, Name, Fail, (Parameters), (Arguments)) */
#define VIREDE_SHARED_OPERATIONS(X)                                                             \
    X(int32_t, About, 0, (), ())                                                                \
    X(int32_t, AddSortedCardA, 0,                                                               \
      (uint16_t ListIndex, const char *CardNo, const void *Value32, uint8_t UseDates,           \
       int32_t Value16, const char *StartDate, const char *EndDate, uint8_t AltCode),           \
      (ListIndex, CardNo, Value32, UseDates, Value16, StartDate, EndDate, AltCode))             \
    X(int32_t, AddSortedCardB, -1, (uint16_t ListIndex, const void *CardRecord),                \
      (ListIndex, CardRecord))                                                                  \
    X(int32_t, AddUnSortedCardA, 0,                                                             \
      (const char *CardNo, const void *Value32, uint8_t UseDates, int32_t Value16,              \
       const char *StartDate, const char *EndDate),                                             \
      (CardNo, Value32, UseDates, Value16, StartDate, EndDate))                                 \
    X(int32_t, AddUnSortedCardB, 0, (const char *CardNo, const void *CardRecord),               \
      (CardNo, CardRecord))                                                                     \
    X(int32_t, Connect, 0, (), ())                                                              \
    X(int32_t, DirectReceive, 0, (void *Buffer), (Buffer))                                      \
    X(void, DirectSend, VIREDE_NOTHING, (const void *Buffer, int32_t Count), (Buffer, Count))   \
    X(void, Disconnect, VIREDE_NOTHING, (), ())                                                 \
    X(int32_t, ReadTransaction, -1, (void *Buffer), (Buffer))                                   \
    X(int32_t, ResetController, 0, (), ())                                                      \
    X(int32_t, SendAntiPassBack, -1, (uint16_t ApbValue, uint8_t ApbParam1, uint8_t ApbParam2), \
      (ApbValue, ApbParam1, ApbParam2))                                                         \
    X(int32_t, SendGroup, -1, (int32_t GroupNo, int32_t GroupBits, const void *GroupTable),     \
      (GroupNo, GroupBits, GroupTable))                                                         \
    X(int32_t, SendHoliday, -1, (uint8_t Byte1, uint8_t Byte2, uint8_t Byte3, uint8_t Byte4),   \
      (Byte1, Byte2, Byte3, Byte4))                                                             \
    X(int32_t, SendPCTime, -1, (), ())                                                          \
    X(int32_t, SendPinDisableTimeTable, -1, (const void *Table), (Table))                       \
    X(int32_t, SendSetControllerID, -1, (int32_t NewControllerID, const char *DeviceID),        \
      (NewControllerID, DeviceID))                                                              \
    X(int32_t, SendSetDeviceID, -1, (uint8_t ValueA, uint8_t ValueB, const char *DeviceID),     \
      (ValueA, ValueB, DeviceID))                                                               \
    X(int32_t, SendTimeTable, 0, (uint8_t TableNo, const void *Table), (TableNo, Table))        \
    X(int32_t, SendTimeZone, 0, (uint8_t Zone, int32_t Count, const VIREDE_VARIANT *Ranges),    \
      (Zone, Count, Ranges))                                                                    \
    X(int32_t, SendTimeZoneMinutes, 0, (uint8_t Zone, int32_t Count, const int32_t *Minutes),   \
      (Zone, Count, Minutes))                                                                   \
    X(void, SetCOM, VIREDE_NOTHING, (int32_t Number), (Number))                                 \
    X(void, SetCOMName, VIREDE_NOTHING, (const char *Name), (Name))                             \
    X(void, SetConnectMethod, VIREDE_NOTHING, (uint8_t Method), (Method))                       \
    X(void, SetControllerID, VIREDE_NOTHING, (uint8_t ID), (ID))                                \
    X(int32_t, SetDoorOpenTime, -1, (uint8_t Door, uint8_t ValueA, uint8_t ValueB),             \
      (Door, ValueA, ValueB))                                                                   \
    X(void, SetHost, VIREDE_NOTHING, (const char *Host), (Host))                                \
    X(void, SetHostPort, VIREDE_NOTHING, (uint16_t Port), (Port))                               \
    X(void, SetReadTimeOut, VIREDE_NOTHING, (int32_t Milliseconds), (Milliseconds))             \
    X(void, SetRetrySleep, VIREDE_NOTHING, (int32_t Milliseconds), (Milliseconds))              \
    X(void, SetRetryTime, VIREDE_NOTHING, (int32_t Count), (Count))                             \
    X(uint8_t, GetControllerID, 0, (), ())                                                      \
    X(int32_t, SetDoorOpenMode, 0, (uint8_t Door, uint8_t Mode), (Door, Mode))                  \
    X(int32_t, BeginSetDeviceID, 0, (), ())                                                     \
    X(int32_t, EndSetDeviceID, 0, (), ())                                                       \
    X(int32_t, ForceCloseDoorNow, 0, (uint8_t Door), (Door))                                    \
    X(int32_t, ForceOpenDoorNow, 0, (uint8_t Door), (Door))                                     \
    X(int32_t, GetDoorStatus, 0, (uint8_t Door, uint8_t * Status), (Door, Status))              \
    X(int32_t, OpenDoorNow, 0, (uint8_t Door, uint8_t ValueA, uint8_t ValueB),                  \
      (Door, ValueA, ValueB))                                                                   \
    X(int32_t, ResumeDoorNormalNow, 0, (uint8_t Door), (Door))                                  \
    X(int32_t, SendSetLCDText, -1, (const char *Text), (Text))                                  \
    X(int32_t, SetAllowAnyCard, 0, (uint8_t Allow), (Allow))                                    \
    X(void, SetTraceHandler, VIREDE_NOTHING, (VIREDE_TRACE_HANDLER Handler), (Handler))

/* Operations of the component that no export reaches, and the property
 * getters.  Text getters copy the value NUL-terminated into Buffer (Size
 * bytes, cut short if needed) and give the length of the whole value.
 * X(Result, Name, Fail, (Parameters), (Arguments)) */
#define VIREDE_HANDLE_OPERATIONS(X)                                                       \
    X(double, GetControllerDateTime, VIREDE_NO_DATE_TIME, (), ())                         \
    X(int32_t, SendSetSummerTime, -1, (double First, double Second), (First, Second))     \
    X(int32_t, SendSetWinterTime, -1, (double First, double Second), (First, Second))     \
    X(int32_t, GetControllerInfo, 0, (uint16_t * Info), (Info))                           \
    X(int32_t, SendAutoOpenDoorTimeTable, 0, (const void *Schedule, int32_t Count),       \
      (Schedule, Count))                                                                  \
    X(int32_t, SendAutoForceCloseDoorTimeTable, 0, (const void *Schedule, int32_t Count), \
      (Schedule, Count))                                                                  \
    X(int32_t, GetCOM, 0, (char *Buffer, int32_t Size), (Buffer, Size))                   \
    X(uint8_t, GetConnectMethod, 0, (), ())                                               \
    X(int32_t, GetHost, 0, (char *Buffer, int32_t Size), (Buffer, Size))                  \
    X(uint16_t, GetHostPort, 0, (), ())                                                   \
    X(int32_t, GetReadTimeOut, 0, (), ())                                                 \
    X(int32_t, GetRetrySleep, 0, (), ())                                                  \
    X(int32_t, GetRetryTime, 0, (), ())                                                   \
    X(int32_t, GetVersion, 0, (char *Buffer, int32_t Size), (Buffer, Size))               \
    X(int32_t, PeekTransaction, -1, (void *Buffer, uint16_t *Tag, int32_t *NeedsAck),     \
      (Buffer, Tag, NeedsAck))                                                            \
    X(void, AcknowledgeTransaction, VIREDE_NOTHING, (uint16_t Tag), (Tag))

// Macro helpers: VIREDE_PREPEND(First, VIREDE_STRIP (a, b)) gives (First, a, b),
// and (First) for an empty list.
#define VIREDE_STRIP(...) __VA_ARGS__
#define VIREDE_PREPEND_(First, ...) (First __VA_OPT__(, ) __VA_ARGS__)
#define VIREDE_PREPEND(First, ...) VIREDE_PREPEND_(First, __VA_ARGS__)

namespace virede::library::op {

// One function per operation, on a given controller: what the export or
// the handle form does, failure handling included.
#define VIREDE_DECLARE_OPERATION(Result, Name, Fail, Parameters, Arguments) \
    Result Name VIREDE_PREPEND(TController &C, VIREDE_STRIP Parameters);
VIREDE_SHARED_OPERATIONS(VIREDE_DECLARE_OPERATION)
VIREDE_HANDLE_OPERATIONS(VIREDE_DECLARE_OPERATION)
#undef VIREDE_DECLARE_OPERATION

}  // namespace virede::library::op
