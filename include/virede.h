/*
 * virede.h - driver library for a door access controller.
 *
 * The library drives one door controller over a serial line (19200 8N1, no
 * flow control) or over UDP.  A host loads the library (libvirede.so on
 * Linux, virede.dll on Windows) and calls the functions declared here.
 *
 * Conventions shared by every export
 * ----------------------------------
 * Calling convention
 *     VIREDE_API is __stdcall on 32-bit Windows (the form existing hosts
 *     load) and the platform's default elsewhere.  On Windows the names are
 *     exported undecorated with fixed ordinals (given with each function
 *     as "ordinal N").
 *
 * Argument widths
 *     Every argument occupies one 32-bit slot; an 8-bit argument uses only
 *     the low 8 bits of it (SetConnectMethod(257) acts as 1), a 16-bit one
 *     only the low 16 bits (SetHostPort(65537) sets 1).
 *
 * Strings
 *     Null-terminated single-byte texts.  They are read only during the
 *     call; NULL counts as the empty text.  Texts that go to the controller
 *     travel byte for byte, without code-page or case conversion.
 *
 * Results
 *     Most commands give 1 (accepted), 0 (refused, or a malformed reply) or
 *     -1 (no valid reply).  Functions documented as returning a Boolean give
 *     1 or 0 in the whole 32-bit result.  Each command documents its rule:
 *       status result       1: 7-byte acknowledgement with status 0;
 *                           0: 7-byte acknowledgement with another status;
 *                          -1: anything else, silence included.
 *       length result       1: any 7-byte reply; -1: silence; 0: other length.
 *       status flag         1: 7-byte acknowledgement with status 0, else 0.
 *       length flag         1: any 7-byte reply, else 0.
 *       echoed status flag  1: 7-byte acknowledgement with status 0 whose
 *                           byte 4 repeats the command code, else 0.
 *       echoed status result as the echoed status flag, but -1 when the
 *                           reply is not 7 bytes long.
 *
 * Failures
 *     The serial link reports port failures through message boxes (caption
 *     "ZEQ DLL Exception") and goes on; the UDP link never reports them.  A
 *     failure below an export never leaves the library as an exception: the
 *     export gives its failure value instead.  Message boxes go to the
 *     handler set with SetMessageBoxHandler.
 *
 * Threads
 *     The library starts no thread.  Every export runs on the calling thread
 *     and blocks it for the whole exchange, fixed pauses included.  There is
 *     one controller per loaded library and no lock: call the exports from
 *     one thread at a time.
 *
 * Defaults after loading
 *     serial link active, port "COM1", controller address 1, 5 serial read
 *     attempts 100 ms apart, UDP destination 127.0.0.1:1001, UDP read
 *     time-out -2 (wait without limit).
 */
#ifndef VIREDE_H
#define VIREDE_H

#include <stdint.h>

#include "virede_variant.h"

#if defined(_WIN32) && !defined(_WIN64)
#define VIREDE_API __stdcall
#else
#define VIREDE_API
#endif

#if defined(_WIN32) || !defined(VIREDE_BUILDING)
#define VIREDE_EXPORT
#else
#define VIREDE_EXPORT __attribute__((visibility("default")))
#endif

/* The version of this header and of the library built with it (the
 * build checks that they are the project's version). */
#define VIREDE_VERSION_MAJOR 1
#define VIREDE_VERSION_MINOR 0
#define VIREDE_VERSION_PATCH 0
/* The three parts in one number: 0x00MMmmpp. */
#define VIREDE_VERSION                                                                \
    (((uint32_t)VIREDE_VERSION_MAJOR << 16) | ((uint32_t)VIREDE_VERSION_MINOR << 8) | \
     (uint32_t)VIREDE_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the loaded library as VIREDE_VERSION gives it, so that a
 * host can compare the library it loaded with the header it was built
 * with.  On Windows exported by name after the handle API. */
VIREDE_EXPORT uint32_t VIREDE_API virede_version(void);

/* Message box styles, the Win32 values. */
#define VIREDE_MB_OK 0x00000000u
#define VIREDE_MB_ICONINFORMATION 0x00000040u

/* Link choice of SetConnectMethod. */
#define VIREDE_CM_SERIAL 0
#define VIREDE_CM_TCPIP 1
#define VIREDE_CM_MODEM 2

/* Door states written by GetDoorStatus. */
#define VIREDE_DOOR_CLOSED 0
#define VIREDE_DOOR_OPEN 1
#define VIREDE_DOOR_FORCED 2
#define VIREDE_DOOR_ALARM 3

/* Sizes of the host buffers that commands read or write. */
#define VIREDE_TRANSACTION_SIZE 14
#define VIREDE_CARD_RECORD_SIZE 20
#define VIREDE_RAW_BUFFER_SIZE 255

/* ---------------------------------------------------------------------
 * Connection and settings
 * ------------------------------------------------------------------- */

/* Shows "WUD Controller Component ver 1.11" (caption "ZEQ", information
 * icon) and returns the button id of the box, 1 for OK.  Ordinal 40. */
VIREDE_EXPORT int32_t VIREDE_API About(void);

/* Sets the serial port name to "COM" followed by Number in decimal
 * (SetCOM(3) gives "COM3", SetCOM(-1) "COM-1").  On Linux "COMn" opens
 * /dev/ttyS(n-1).  If the serial port is open under another name it is
 * closed and opened again under the new one.  Ordinal 20. */
VIREDE_EXPORT void VIREDE_API SetCOM(int32_t Number);

/* Sets the serial port name to any text: a device path such as
 * "/dev/ttyUSB0" on Linux, "COM10" on Windows.  NULL is the empty text.
 * Same reopening rule as SetCOM.  Ordinal 41. */
VIREDE_EXPORT void VIREDE_API SetCOMName(const char *Name);

/* Chooses the active link: 0 serial, 1 UDP, 2 (modem) keeps the current
 * link.  A change closes the link that was active; the new one is opened
 * by Connect (the UDP link also opens itself on demand).  The same value
 * again changes nothing.  Ordinal 19. */
VIREDE_EXPORT void VIREDE_API SetConnectMethod(uint8_t Method);

/* Sets the controller address written into every request, on the active
 * link only: each link keeps its own address.  Ordinal 18. */
VIREDE_EXPORT void VIREDE_API SetControllerID(uint8_t ID);

/* The controller address of the active link.  Ordinal 11. */
VIREDE_EXPORT uint8_t VIREDE_API GetControllerID(void);

/* UDP destination host: "localhost" (any case), a dotted IPv4 address, or
 * a host name looked up before every send.  A reply counts only when it
 * comes from the address and port of the last datagram that went out (a
 * send that the system refused does not change them).  Ordinal 16. */
VIREDE_EXPORT void VIREDE_API SetHost(const char *Host);

/* UDP destination port.  Ordinal 15. */
VIREDE_EXPORT void VIREDE_API SetHostPort(uint16_t Port);

/* How long the UDP link waits for a reply datagram, in milliseconds;
 * 0 takes only a datagram already queued, -2 (the default) waits without
 * limit.  Ordinal 14. */
VIREDE_EXPORT void VIREDE_API SetReadTimeOut(int32_t Milliseconds);

/* Pause between two serial read attempts (active link only; default 100).
 * Ordinal 13. */
VIREDE_EXPORT void VIREDE_API SetRetrySleep(int32_t Milliseconds);

/* Serial read attempts per reply (active link only; default 5).  Each
 * attempt reads for at most 50 ms, ending 20 ms after the last byte.
 * Ordinal 12. */
VIREDE_EXPORT void VIREDE_API SetRetryTime(int32_t Count);

/* Opens the active link.  1 when it is open afterwards (also when it was
 * open already), 0 when opening failed; a serial port that cannot be
 * opened shows "Open COM Port Fail.".  Ordinal 35. */
VIREDE_EXPORT int32_t VIREDE_API Connect(void);

/* Closes the active link.  Ordinal 32. */
VIREDE_EXPORT void VIREDE_API Disconnect(void);

/* Sends Count bytes from Buffer as they are, without a frame: one datagram
 * on UDP (Count 0 sends one empty datagram), one write on the serial line
 * (Count 0 writes nothing, but a closed port is reported in a message box
 * as by any write).  NULL or a negative Count sends nothing.  Ordinal 33. */
VIREDE_EXPORT void VIREDE_API DirectSend(const void *Buffer, int32_t Count);

/* Reads raw bytes into Buffer (which must hold 255 bytes): one serial
 * read, or one datagram from the destination.  Returns the count, 0 when
 * nothing arrived or Buffer is NULL.  Ordinal 34. */
VIREDE_EXPORT int32_t VIREDE_API DirectReceive(void *Buffer);

/* Every message box of the library goes to Handler, which returns the
 * button id (1 for OK).  style uses the Win32 values (VIREDE_MB_*).  NULL
 * restores the default: MessageBoxA on Windows; on Linux one line
 * "caption: text" on standard error, result 1.  Ordinal 42. */
typedef int32_t(VIREDE_API *VIREDE_MESSAGE_BOX_HANDLER)(const char *text, const char *caption,
                                                        uint32_t style);
VIREDE_EXPORT void VIREDE_API SetMessageBoxHandler(VIREDE_MESSAGE_BOX_HANDLER Handler);

/* Observes the wire: every frame and raw send (direction 0) and every reply
 * as it was read (direction 1) reach Handler, on the calling thread,
 * before the export returns.  The bytes are valid only during the call.
 * NULL turns tracing off; tracing costs nothing while it is off.
 * Ordinal 44. */
#define VIREDE_TRACE_SENT 0
#define VIREDE_TRACE_RECEIVED 1
typedef void(VIREDE_API *VIREDE_TRACE_HANDLER)(int32_t direction, const uint8_t *bytes,
                                               int32_t count);
VIREDE_EXPORT void VIREDE_API SetTraceHandler(VIREDE_TRACE_HANDLER Handler);

/* ---------------------------------------------------------------------
 * Clock
 * ------------------------------------------------------------------- */

/* Sets the controller's clock from the computer's local clock (seconds
 * precision, Sunday-based day of week).  Status result.  Ordinal 26. */
VIREDE_EXPORT int32_t VIREDE_API SendPCTime(void);

/* ---------------------------------------------------------------------
 * Cards
 * ------------------------------------------------------------------- */

/* Places a card in the sorted list at ListIndex.  CardNo is decimal text
 * (or "$"/"0x" hexadecimal, leading blanks and a sign allowed), of which
 * the low 32 bits are sent.  Value32 points at 4 bytes sent from offset 3
 * down to 0; of Value16 two bytes are sent.  With UseDates 0 the validity
 * period is 2000-01-01 to 2063-12-31, otherwise StartDate and EndDate as
 * YYMMDD texts (each two-character pair converted like CardNo and sent as
 * one byte; characters after the sixth are ignored).  AltCode nonzero sends
 * command 0x34 instead of 0x24.  Length result.  A text that does not
 * convert (the card number, a date pair, a date text shorter than six
 * characters while UseDates is set) shows a message box with the
 * conversion message (caption "VIREDE Exception", information icon) and
 * gives 0 with nothing sent.  NULL Value32 gives 0 with nothing sent.
 * Ordinal 39. */
VIREDE_EXPORT int32_t VIREDE_API AddSortedCardA(uint16_t ListIndex, const char *CardNo,
                                                const void *Value32, uint8_t UseDates,
                                                int32_t Value16, const char *StartDate,
                                                const char *EndDate, uint8_t AltCode);

/* Places a host-built record in the sorted list: bytes 19 down to 4 of the
 * 20-byte CardRecord are sent.  Length result; NULL gives 0.  Ordinal 38. */
VIREDE_EXPORT int32_t VIREDE_API AddSortedCardB(uint16_t ListIndex, const void *CardRecord);

/* As AddSortedCardA, for the unsorted list; a text that does not convert
 * gives 0 silently.  Ordinal 37. */
VIREDE_EXPORT int32_t VIREDE_API AddUnSortedCardA(const char *CardNo, const void *Value32,
                                                  uint8_t UseDates, int32_t Value16,
                                                  const char *StartDate, const char *EndDate);

/* As AddSortedCardB, for the unsorted list, with the card number of its
 * own.  Length result; a card number that does not convert gives 0
 * silently.  Ordinal 36. */
VIREDE_EXPORT int32_t VIREDE_API AddUnSortedCardB(const char *CardNo, const void *CardRecord);

/* ---------------------------------------------------------------------
 * Transaction log
 * ------------------------------------------------------------------- */

/* Reads the next transaction record (14 bytes) into Buffer and, 50 ms
 * later, acknowledges it when the record asks for it (record byte 10
 * nonzero); the acknowledgement is not answered.  A record whose checksum
 * is wrong was damaged on the way: it is neither taken nor acknowledged,
 * and the controller delivers it again.
 * 1 with a record, -1 otherwise (Buffer untouched; NULL sends nothing).
 * Ordinal 31. */
VIREDE_EXPORT int32_t VIREDE_API ReadTransaction(void *Buffer);

/* ---------------------------------------------------------------------
 * Door control
 * ------------------------------------------------------------------- */

/* Payload Door, ValueB, ValueA (the last two swapped).  Status result.
 * Ordinal 17. */
VIREDE_EXPORT int32_t VIREDE_API SetDoorOpenTime(uint8_t Door, uint8_t ValueA, uint8_t ValueB);

/* Status flag.  Ordinal 10. */
VIREDE_EXPORT int32_t VIREDE_API SetDoorOpenMode(uint8_t Door, uint8_t Mode);

/* Length flag.  Ordinal 7. */
VIREDE_EXPORT int32_t VIREDE_API ForceCloseDoorNow(uint8_t Door);

/* Length flag.  Ordinal 6. */
VIREDE_EXPORT int32_t VIREDE_API ForceOpenDoorNow(uint8_t Door);

/* Reads the state of Door after a 100 ms pause; on success writes one of
 * VIREDE_DOOR_* to *Status and gives 1.  A missing reply, a reply of
 * another length or for another door gives 0 and leaves *Status as it
 * was; NULL Status gives 0 with nothing sent.  Ordinal 5. */
VIREDE_EXPORT int32_t VIREDE_API GetDoorStatus(uint8_t Door, uint8_t *Status);

/* Opens the door now; the frame carries twice the door number.  Length
 * flag.  Ordinal 4. */
VIREDE_EXPORT int32_t VIREDE_API OpenDoorNow(uint8_t Door, uint8_t ValueA, uint8_t ValueB);

/* Length flag.  Ordinal 3. */
VIREDE_EXPORT int32_t VIREDE_API ResumeDoorNormalNow(uint8_t Door);

/* ---------------------------------------------------------------------
 * Time zones, tables and access rules
 * ------------------------------------------------------------------- */

/* Downloads time zone Zone, a set of five-minute slots of the day, from
 * Count minute ranges.
 *
 * Ranges holds a one-dimensional array of 2*Count minute values taken in
 * pairs: element 2k is the start and element 2k+1 the end of range k,
 * counted from midnight (0 = 00:00, 1439 = 23:59).  The array is held
 * directly (VT_ARRAY | type), by reference (VT_ARRAY | VT_BYREF | type) or
 * through variants that refer to another variant (VT_VARIANT | VT_BYREF).
 * It is indexed absolutely: elements 0 .. 2*Count-1 must exist, so an
 * array whose lower bound is 1 is refused; further elements are ignored.
 * Elements may be of any integer type, BOOL, R4, R8, DATE, CY or DECIMAL
 * (rounded to the nearest integer, halves to even) or numeric BSTR texts,
 * or an array of VARIANTs holding these.  Ranges is only read.
 *
 * Numeric texts: on Windows the system's conversion reads them in the
 * user's locale; elsewhere the library reads the same forms as that
 * conversion does in the C locale: blanks around the text; "&H" and
 * hexadecimal digits or "&O" and octal digits (either letter in any case)
 * for the 32 bits of the value ("&H1E0" is 480, "&HFFFFFFFF" is -1);
 * otherwise decimal digits with ',' thousands separators after any digit
 * of the whole part ("0,480", "1,440"), an optional '.' fraction and an
 * optional exponent ("4.8e2"), with at most one sign: '+' or '-' before
 * the number or behind it ("480-"), or parentheses for a negative value
 * ("(480)"); blanks may stand between a sign or parenthesis and the
 * digits.  Fractions are rounded as above. 
 *
 * A range covers the slots from its start minute's to its end minute's,
 * both included (480-540 reaches 09:04); a range ending in an earlier slot
 * than it starts sets nothing; ranges may overlap.  Only the part of a
 * range inside the day (00:00-23:59) counts: a range wholly outside it sets
 * nothing.  A Count below 1 sends an empty zone
 * without looking at Ranges.
 *
 * The 36-byte bitmap (slot i is bit 0x80 >> (i % 8) of byte i / 8) goes
 * out in three frames, code 0x0E, of 12 bytes each: 00:00-07:59,
 * 08:00-15:59, 16:00-23:59.  Status result per frame; the first frame not
 * accepted ends the download and gives its result (0 or -1).  0 for any
 * failure: a range list that cannot be read, or NULL Ranges, gives 0 with
 * nothing sent.  Ordinal 21. */
VIREDE_EXPORT int32_t VIREDE_API SendTimeZone(uint8_t Zone, int32_t Count,
                                              const VIREDE_VARIANT *Ranges);

/* As SendTimeZone with a plain array of 2*Count minute values (start, end,
 * start, end, ...).  NULL with a Count above 0 gives 0 with nothing sent.
 * Ordinal 43. */
VIREDE_EXPORT int32_t VIREDE_API SendTimeZoneMinutes(uint8_t Zone, int32_t Count,
                                                     const int32_t *Minutes);

/* Sends the 11 bytes of Table, as they are (zero bytes included), under
 * TableNo: code 0x0D.  Status result; 0 for any failure, NULL Table
 * included (nothing is sent).  Ordinal 22. */
VIREDE_EXPORT int32_t VIREDE_API SendTimeTable(uint8_t TableNo, const void *Table);

/* Sends one holiday entry: the four bytes in the order given, code 0x10.
 * Status result.  Ordinal 27. */
VIREDE_EXPORT int32_t VIREDE_API SendHoliday(uint8_t Byte1, uint8_t Byte2, uint8_t Byte3,
                                             uint8_t Byte4);

/* Sends the 16 bytes of the PIN-disable table as they are, code 0x15.
 * Status result; NULL gives -1 with nothing sent.  Ordinal 25. */
VIREDE_EXPORT int32_t VIREDE_API SendPinDisableTimeTable(const void *Table);

/* Sends the anti-passback setting, code 0x30: ApbValue high byte first,
 * then ApbParam1 and ApbParam2.  Status result.  Ordinal 29. */
VIREDE_EXPORT int32_t VIREDE_API SendAntiPassBack(uint16_t ApbValue, uint8_t ApbParam1,
                                                  uint8_t ApbParam2);

/* Sends group GroupNo (low 8 bits) in two frames, code 0x0F: the upper
 * half of the 16-byte GroupTable (bytes 8-15) with GroupBits bits 8-15,
 * then the lower half (bytes 0-7) with bits 0-7.  Length result per frame:
 * any 7-byte reply counts as accepted, a refusal included; the second
 * frame is sent only when the first gave 1.  NULL GroupTable gives -1 with
 * nothing sent.  Ordinal 28. */
VIREDE_EXPORT int32_t VIREDE_API SendGroup(int32_t GroupNo, int32_t GroupBits,
                                           const void *GroupTable);

/* Makes the controller accept any card (Allow nonzero) or not, code 0x41.
 * Status flag: 0 also when nothing answers.  Ordinal 1. */
VIREDE_EXPORT int32_t VIREDE_API SetAllowAnyCard(uint8_t Allow);

/* ---------------------------------------------------------------------
 * Device administration
 *
 * Texts go to the controller in fixed fields, byte for byte: a device ID
 * as 8 bytes, a display text as 16.  A longer text is cut; a shorter one
 * (NULL and the empty text included) is filled with blanks (0x20), which
 * a character display shows as empty.
 * ------------------------------------------------------------------- */

/* Resets the controller, code 0x02.  Status result; 0 for any failure.
 * Ordinal 30. */
VIREDE_EXPORT int32_t VIREDE_API ResetController(void);

/* Writes the device ID of the controller at the current address, code
 * 0x26: payload ValueB, ValueA (in that order), then the 8-byte ID field.
 * Waits 2000 ms before reading the reply.  Status result.  Use between
 * BeginSetDeviceID and EndSetDeviceID.  Ordinal 23. */
VIREDE_EXPORT int32_t VIREDE_API SendSetDeviceID(uint8_t ValueA, uint8_t ValueB,
                                                 const char *DeviceID);

/* Code 0x37.  Echoed status flag: 1 only for an acknowledgement with
 * status 0 that repeats 0x37.  Ordinal 9. */
VIREDE_EXPORT int32_t VIREDE_API BeginSetDeviceID(void);

/* Code 0x36.  Echoed status flag: 1 only for an acknowledgement with
 * status 0 that repeats 0x36.  Ordinal 8. */
VIREDE_EXPORT int32_t VIREDE_API EndSetDeviceID(void);

/* Gives the controller named by DeviceID the address NewControllerID (low
 * 8 bits).  Two frames go to address 0: code 0x03 with the new address and
 * the ID field, whose reply is not read, then, 1000 ms later, code 0x29
 * with the ID field; the reply is read 1000 ms after that.  Result: -1
 * when nothing answers; 0 for a 14-byte identity reply whose echoed ID
 * (bytes 5-12) differs from the field as sent, blanks included, or whose
 * checksum (byte 13) is wrong; 1 otherwise, a reply of any other length
 * included.  Takes at least 2 seconds.  The library's own address is not
 * changed: call SetControllerID afterwards.  Ordinal 24. */
VIREDE_EXPORT int32_t VIREDE_API SendSetControllerID(int32_t NewControllerID, const char *DeviceID);

/* Writes Text to the display, code 0x38: a 0 byte, then the 16-byte text
 * field.  Echoed status result: 1 for an acknowledgement with status 0
 * that repeats 0x38, 0 for another acknowledgement, -1 for silence or a
 * reply of another length.  Ordinal 2. */
VIREDE_EXPORT int32_t VIREDE_API SendSetLCDText(const char *Text);

/* ---------------------------------------------------------------------
 * Many controllers: the handle API
 *
 * The exports above drive the one controller that the library creates
 * when it is loaded.  virede_create gives a handle to a new, independent
 * controller with the defaults of a freshly loaded library, and every
 * operation exists as virede_<Name>(handle, ...) with the same arguments,
 * results and failure handling as its export.  The component's own
 * operations, which no export reaches, and the property getters exist
 * only in this form.
 *
 * A NULL or destroyed handle does nothing and gives the operation's
 * failure value: what the export gives when its call fails (for most
 * commands the missing-reply value -1; 0 for the exports that turn every
 * failure into 0 and for Booleans and getters; VIREDE_NO_DATE_TIME for
 * virede_GetControllerDateTime).  Distinct handles may be used from
 * distinct threads at the same time; one handle is used by one thread at a
 * time.  A handle destroyed while a call on it is still running stays alive
 * until that call returns.  Message boxes go to
 * the one process-wide handler of SetMessageBoxHandler; trace handlers are
 * per handle.
 * ------------------------------------------------------------------- */

typedef struct virede_controller *virede_handle;

/* A new controller: serial link active on "COM1", address 1, UDP
 * destination 127.0.0.1:1001, ...  NULL only when memory ran out. */
VIREDE_EXPORT virede_handle VIREDE_API virede_create(void);
/* Closes the controller's links and frees it; NULL and a handle destroyed
 * before are ignored. */
VIREDE_EXPORT void VIREDE_API virede_destroy(virede_handle Handle);

/* The value of virede_GetControllerDateTime for a NULL handle and for a
 * clock reply that is no real date and time (a missing reply gives
 * 2001-01-01 00:00, 36892.0, as the component does). */
#define VIREDE_NO_DATE_TIME (-657435.0 - 1.0)

/* Connection and settings (the property setters are these). */
VIREDE_EXPORT int32_t VIREDE_API virede_About(virede_handle Handle);
VIREDE_EXPORT void VIREDE_API virede_SetCOM(virede_handle Handle, int32_t Number);
VIREDE_EXPORT void VIREDE_API virede_SetCOMName(virede_handle Handle, const char *Name);
VIREDE_EXPORT void VIREDE_API virede_SetConnectMethod(virede_handle Handle, uint8_t Method);
VIREDE_EXPORT void VIREDE_API virede_SetControllerID(virede_handle Handle, uint8_t ID);
VIREDE_EXPORT uint8_t VIREDE_API virede_GetControllerID(virede_handle Handle);
VIREDE_EXPORT void VIREDE_API virede_SetHost(virede_handle Handle, const char *Host);
VIREDE_EXPORT void VIREDE_API virede_SetHostPort(virede_handle Handle, uint16_t Port);
VIREDE_EXPORT void VIREDE_API virede_SetReadTimeOut(virede_handle Handle, int32_t Milliseconds);
VIREDE_EXPORT void VIREDE_API virede_SetRetrySleep(virede_handle Handle, int32_t Milliseconds);
VIREDE_EXPORT void VIREDE_API virede_SetRetryTime(virede_handle Handle, int32_t Count);
VIREDE_EXPORT int32_t VIREDE_API virede_Connect(virede_handle Handle);
VIREDE_EXPORT void VIREDE_API virede_Disconnect(virede_handle Handle);
VIREDE_EXPORT void VIREDE_API virede_DirectSend(virede_handle Handle, const void *Buffer,
                                                int32_t Count);
VIREDE_EXPORT int32_t VIREDE_API virede_DirectReceive(virede_handle Handle, void *Buffer);
VIREDE_EXPORT void VIREDE_API virede_SetTraceHandler(virede_handle Handle,
                                                     VIREDE_TRACE_HANDLER Handler);

/* Property getters.  The text getters copy the value NUL-terminated into
 * Buffer (Size bytes; cut short when it does not fit) and return the
 * length of the whole value; Buffer may be NULL with Size 0 to ask for the
 * length. */
VIREDE_EXPORT int32_t VIREDE_API virede_GetCOM(virede_handle Handle, char *Buffer, int32_t Size);
VIREDE_EXPORT uint8_t VIREDE_API virede_GetConnectMethod(virede_handle Handle);
VIREDE_EXPORT int32_t VIREDE_API virede_GetHost(virede_handle Handle, char *Buffer, int32_t Size);
VIREDE_EXPORT uint16_t VIREDE_API virede_GetHostPort(virede_handle Handle);
VIREDE_EXPORT int32_t VIREDE_API virede_GetReadTimeOut(virede_handle Handle);
VIREDE_EXPORT int32_t VIREDE_API virede_GetRetrySleep(virede_handle Handle);
VIREDE_EXPORT int32_t VIREDE_API virede_GetRetryTime(virede_handle Handle);
VIREDE_EXPORT int32_t VIREDE_API virede_GetVersion(virede_handle Handle, char *Buffer,
                                                   int32_t Size);

/* The transaction log in two steps, for hosts that keep each record safely
 * (a database commit, say) before the controller may forget it.
 * virede_PeekTransaction reads the head record as ReadTransaction does,
 * with the same checks (a 20-byte reply that answers the request, with a
 * right checksum), but sends no acknowledgement: 1 with the 14 record
 * bytes in Buffer, the record's tag (bytes 12-13, most significant first)
 * in *Tag and 1 in *NeedsAck when the record asks for acknowledgement
 * (byte 10 nonzero), else 0; -1 for any other reply, nothing written.  Tag
 * and NeedsAck may be NULL; a NULL Buffer gives -1 with nothing sent.
 * Until it is acknowledged the controller delivers the same record again.
 * virede_AcknowledgeTransaction sends FF 03 22 TAG-HI TAG-LO, whose reply
 * is not read, after waiting until at least 50 ms have passed since the
 * last record was read.  Records that do not ask for acknowledgement are
 * gone from the controller once read. */
VIREDE_EXPORT int32_t VIREDE_API virede_PeekTransaction(virede_handle Handle, void *Buffer,
                                                        uint16_t *Tag, int32_t *NeedsAck);
VIREDE_EXPORT void VIREDE_API virede_AcknowledgeTransaction(virede_handle Handle, uint16_t Tag);

/* Commands: as their exports. */
VIREDE_EXPORT int32_t VIREDE_API virede_SendPCTime(virede_handle Handle);
VIREDE_EXPORT int32_t VIREDE_API virede_AddSortedCardA(virede_handle Handle, uint16_t ListIndex,
                                                       const char *CardNo, const void *Value32,
                                                       uint8_t UseDates, int32_t Value16,
                                                       const char *StartDate, const char *EndDate,
                                                       uint8_t AltCode);
VIREDE_EXPORT int32_t VIREDE_API virede_AddSortedCardB(virede_handle Handle, uint16_t ListIndex,
                                                       const void *CardRecord);
VIREDE_EXPORT int32_t VIREDE_API virede_AddUnSortedCardA(virede_handle Handle, const char *CardNo,
                                                         const void *Value32, uint8_t UseDates,
                                                         int32_t Value16, const char *StartDate,
                                                         const char *EndDate);
VIREDE_EXPORT int32_t VIREDE_API virede_AddUnSortedCardB(virede_handle Handle, const char *CardNo,
                                                         const void *CardRecord);
VIREDE_EXPORT int32_t VIREDE_API virede_ReadTransaction(virede_handle Handle, void *Buffer);
VIREDE_EXPORT int32_t VIREDE_API virede_SetDoorOpenTime(virede_handle Handle, uint8_t Door,
                                                        uint8_t ValueA, uint8_t ValueB);
VIREDE_EXPORT int32_t VIREDE_API virede_SetDoorOpenMode(virede_handle Handle, uint8_t Door,
                                                        uint8_t Mode);
VIREDE_EXPORT int32_t VIREDE_API virede_ForceCloseDoorNow(virede_handle Handle, uint8_t Door);
VIREDE_EXPORT int32_t VIREDE_API virede_ForceOpenDoorNow(virede_handle Handle, uint8_t Door);
VIREDE_EXPORT int32_t VIREDE_API virede_GetDoorStatus(virede_handle Handle, uint8_t Door,
                                                      uint8_t *Status);
VIREDE_EXPORT int32_t VIREDE_API virede_OpenDoorNow(virede_handle Handle, uint8_t Door,
                                                    uint8_t ValueA, uint8_t ValueB);
VIREDE_EXPORT int32_t VIREDE_API virede_ResumeDoorNormalNow(virede_handle Handle, uint8_t Door);
VIREDE_EXPORT int32_t VIREDE_API virede_SendTimeZone(virede_handle Handle, uint8_t Zone,
                                                     int32_t Count, const VIREDE_VARIANT *Ranges);
VIREDE_EXPORT int32_t VIREDE_API virede_SendTimeZoneMinutes(virede_handle Handle, uint8_t Zone,
                                                            int32_t Count, const int32_t *Minutes);
VIREDE_EXPORT int32_t VIREDE_API virede_SendTimeTable(virede_handle Handle, uint8_t TableNo,
                                                      const void *Table);
VIREDE_EXPORT int32_t VIREDE_API virede_SendHoliday(virede_handle Handle, uint8_t Byte1,
                                                    uint8_t Byte2, uint8_t Byte3, uint8_t Byte4);
VIREDE_EXPORT int32_t VIREDE_API virede_SendPinDisableTimeTable(virede_handle Handle,
                                                                const void *Table);
VIREDE_EXPORT int32_t VIREDE_API virede_SendAntiPassBack(virede_handle Handle, uint16_t ApbValue,
                                                         uint8_t ApbParam1, uint8_t ApbParam2);
VIREDE_EXPORT int32_t VIREDE_API virede_SendGroup(virede_handle Handle, int32_t GroupNo,
                                                  int32_t GroupBits, const void *GroupTable);
VIREDE_EXPORT int32_t VIREDE_API virede_SetAllowAnyCard(virede_handle Handle, uint8_t Allow);
VIREDE_EXPORT int32_t VIREDE_API virede_ResetController(virede_handle Handle);
VIREDE_EXPORT int32_t VIREDE_API virede_SendSetDeviceID(virede_handle Handle, uint8_t ValueA,
                                                        uint8_t ValueB, const char *DeviceID);
VIREDE_EXPORT int32_t VIREDE_API virede_BeginSetDeviceID(virede_handle Handle);
VIREDE_EXPORT int32_t VIREDE_API virede_EndSetDeviceID(virede_handle Handle);
VIREDE_EXPORT int32_t VIREDE_API virede_SendSetControllerID(virede_handle Handle,
                                                            int32_t NewControllerID,
                                                            const char *DeviceID);
VIREDE_EXPORT int32_t VIREDE_API virede_SendSetLCDText(virede_handle Handle, const char *Text);

/* The component's own operations. */

/* The controller's clock as a date-time value (days since 1899-12-30,
 * local time); 36892.0 (2001-01-01) when no valid reply came;
 * VIREDE_NO_DATE_TIME for a reply that is no real date and time. */
VIREDE_EXPORT double VIREDE_API virede_GetControllerDateTime(virede_handle Handle);
/* Summer and winter time settings, each as two date-time values.  Status
 * result. */
VIREDE_EXPORT int32_t VIREDE_API virede_SendSetSummerTime(virede_handle Handle, double First,
                                                          double Second);
VIREDE_EXPORT int32_t VIREDE_API virede_SendSetWinterTime(virede_handle Handle, double First,
                                                          double Second);
/* Fills Info[0..6] with the controller's information block (the first two
 * values crossed as the controller sends them).  1 on success, 0 with Info
 * untouched otherwise. */
VIREDE_EXPORT int32_t VIREDE_API virede_GetControllerInfo(virede_handle Handle, uint16_t *Info);
/* Sends the first 16 of Count schedule bytes.  Status flag; fewer than 16
 * bytes (or NULL) give 0 with nothing sent. */
VIREDE_EXPORT int32_t VIREDE_API virede_SendAutoOpenDoorTimeTable(virede_handle Handle,
                                                                  const void *Schedule,
                                                                  int32_t Count);
VIREDE_EXPORT int32_t VIREDE_API virede_SendAutoForceCloseDoorTimeTable(virede_handle Handle,
                                                                        const void *Schedule,
                                                                        int32_t Count);

#ifdef __cplusplus
}
#endif

#endif /* VIREDE_H */
