// The simulated controllers: the state that a door controller keeps and
// its answers to every request frame of the host library.
//
// TSimController is one controller; TSimulator is the line (UDP socket or
// serial bus) with one or more controllers on it, each at its own address.
// Nothing here does I/O: TSimulator::Handle takes one request frame and
// gives the reply frame, if the request gets one.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "SimFrame.h"
#include "SimTime.h"

namespace virede::sim {

using TDeviceID = std::array<uint8_t, 8>;

// "SIM00001" -> its 8 bytes; a shorter text is filled with blanks (0x20),
// as the host fills the device-ID field.  nullopt for a text longer than 8
// bytes.
std::optional<TDeviceID> MakeDeviceID(const std::string &Text);
// The device IDs of Count controllers from the IDs given: the k-th ID given
// is used as it is; controllers beyond them count the trailing decimal
// number of the last ID given on, keeping its width ("SIM00001",
// "SIM00002", ...).  Empty Given means "SIM00001".  Gives nullopt (with a
// reason in Error) when an ID is too long or cannot be counted on.
std::optional<std::vector<TDeviceID>> DeviceIDsFor(size_t Count,
                                                   const std::vector<std::string> &Given,
                                                   std::string &Error);
// Printable form: trailing blanks and zero bytes dropped, other unprintable
// bytes as \xNN.
std::string DeviceIDText(std::span<const uint8_t> ID);

// Transaction records, 14 bytes:
//   0-3   card number, most significant byte first (0 for door commands)
//   4     door
//   5     event code (TEvent)
//   6-9   controller clock at the event: seconds since 2000-01-01 00:00:00,
//         most significant byte first
//   10    AckFlag: 1, the record waits for its acknowledgement
//   11    reason code (TReason; for door commands the command code)
//   12-13 AckTag: running sequence number, most significant byte first
enum TEvent : uint8_t {
    evGranted = 0x01,
    evDenied = 0x02,
    evDoorOpened = 0x10,
    evForcedOpen = 0x11,
    evForcedClosed = 0x12,
    evResumedNormal = 0x13,
    evAlarm = 0x20,
};

enum TReason : uint8_t {
    rsNone = 0x00,
    rsSortedList = 0x01,
    rsUnsortedList = 0x02,
    rsAnyCard = 0x03,
    rsUnknownCard = 0x81,
    rsOutsidePeriod = 0x82,
};

using TRecord = std::array<uint8_t, 14>;

// A date as the card commands carry it: year counted from 2000, month, day.
struct TCardDate {
    uint8_t Year = 0;
    uint8_t Month = 0;
    uint8_t Day = 0;
};

struct TCard {
    uint32_t CardNo = 0;
    uint32_t Value32 = 0;
    uint16_t Value16 = 0;
    TCardDate Start;
    TCardDate End;
    uint8_t Code = 0;  // the command that stored it (0x24, 0x34, 0x25, 0x31, 0x32)
    // The B forms: the 16 record bytes in the order they came on the wire.
    std::optional<std::array<uint8_t, 16>> Record;
};

enum class TDoorMode { Normal, ForcedOpen, ForcedClosed };

struct TDoor {
    TDoorMode Mode = TDoorMode::Normal;
    bool Alarm = false;
    // A momentary opening (OpenDoorNow or a granted card) lasts until this
    // steady-clock millisecond.
    int64_t OpenUntilMs = 0;
    bool Opening = false;
    // The door's contact reads open whatever the lock does (held open, or
    // opened without a grant), until the control command door-close.
    bool ContactOpen = false;
    uint16_t OpenTime = 5;  // seconds
    uint8_t OpenMode = 0;
    // The two value bytes of the last OpenDoorNow, as they came.
    uint8_t LastOpenA = 0;
    uint8_t LastOpenB = 0;
};

// The door state byte of the door-state reply.
inline constexpr uint8_t dsClosed = 0;
inline constexpr uint8_t dsAlarm = 1;
inline constexpr uint8_t dsForcedOpen = 3;
inline constexpr uint8_t dsForcedClosed = 4;
inline constexpr uint8_t dsOpen = 5;

struct TTimeZone {
    std::array<uint8_t, 36> Bitmap{};
    uint8_t Chunks = 0;  // bit k: chunk k arrived
};

struct TGroup {
    uint16_t Bits = 0;
    std::array<uint8_t, 16> Table{};
    uint8_t Halves = 0;  // bit 0: lower half arrived, bit 1: upper half
};

struct TAntiPassBack {
    uint16_t Value = 0;
    uint8_t Param1 = 0;
    uint8_t Param2 = 0;
};

// One of the two season settings (summer time, winter time).
struct TSeason {
    TCalendar First;              // year, month, day, hour, minute (second 0)
    TCalendar Second;             // its year restored from the low 8 bits
    uint8_t SecondYearByte = 0;   // as it came
    uint8_t SecondDayOfWeek = 0;  // as it came, 1 = Monday ... 7 = Sunday
};

struct TSwipeResult {
    bool Done = false;  // false: no such controller or door
    bool Granted = false;
    uint8_t Reason = rsNone;
    bool Logged = false;  // false: the log was full
    uint16_t Tag = 0;
};

inline constexpr size_t LogCapacity = 10000;
inline constexpr size_t UnsortedCapacity = 65536;
inline constexpr size_t HolidayCapacity = 1024;
inline constexpr uint16_t FirmwareVersion = 0x0100;

// Everything one controller keeps.
struct TControllerState {
    uint8_t Address = 1;
    TDeviceID DeviceID{};
    // The clock: milliseconds since 2000-01-01 00:00:00 at the steady
    // instant ClockRefMs.
    int64_t ClockBaseMs = 0;
    int64_t ClockRefMs = 0;
    std::map<uint16_t, TCard> Sorted;
    std::vector<TCard> Unsorted;
    std::map<uint8_t, TTimeZone> TimeZones;
    std::map<uint8_t, std::array<uint8_t, 11>> TimeTables;
    std::vector<std::array<uint8_t, 4>> Holidays;
    std::optional<std::array<uint8_t, 16>> PinDisable;
    std::optional<std::array<uint8_t, 16>> AutoSchedule;
    uint32_t AutoSchedules = 0;  // how many schedule frames arrived
    std::optional<TAntiPassBack> AntiPassBack;
    std::map<uint8_t, TGroup> Groups;
    bool AllowAnyCard = false;
    std::vector<TDoor> Doors;
    std::optional<std::array<uint8_t, 16>> LcdText;
    std::optional<TSeason> Summer;
    std::optional<TSeason> Winter;
    bool DeviceIDWindow = false;  // between BeginSetDeviceID and EndSetDeviceID
    uint8_t DeviceIDValueA = 0;   // the two value bytes of the last SendSetDeviceID
    uint8_t DeviceIDValueB = 0;
    std::optional<uint8_t> PendingAddress;  // from the first address-change frame
    std::deque<TRecord> Log;
    uint16_t NextTag = 1;
    uint32_t EventsLogged = 0;
    uint32_t LogOverflow = 0;
    uint32_t Resets = 0;
};

class TSimController {
public:
    TSimController(uint8_t Address, const TDeviceID &DeviceID, int Doors, TTimeSource &Time);

    // Answers one request addressed to this controller (the frame is whole
    // and its checksum right).  Codes 0x03 and 0x29 are the line's
    // (TSimulator); 0xFF gets no reply.
    std::optional<Bytes> Handle(std::span<const uint8_t> Frame);

    // A card presented at a door.
    TSwipeResult Swipe(uint32_t CardNo, uint8_t Door);
    // Raises the alarm of a door (until ResumeDoorNormalNow or a reset).
    bool RaiseAlarm(uint8_t Door);
    // The door's contact: Open (logging a door-opened record without a
    // command code when Log) or closed again.  False for no such door.
    bool SetContact(uint8_t Door, bool Open, bool Log);
    // Records the log holds at most (default LogCapacity); events beyond
    // are counted as overflow.
    void SetLogCapacity(size_t Capacity) { FLogCapacity = Capacity; }
    size_t LogCapacityLimit() const { return FLogCapacity; }

    const TControllerState &State() const { return FState; }
    TControllerState &State() { return FState; }
    TCalendar Clock() const;
    bool HasDoor(uint8_t Door) const { return Door >= 1 && Door <= FState.Doors.size(); }
    uint8_t DoorStateByte(uint8_t Door) const;
    // The seven values of the information reply, in the order of the
    // reply's bytes 5-6, 7-8, ..., 17-18.
    std::array<uint16_t, 7> InfoValues() const;

    // Address-change frames, the line's part.
    bool MatchesDeviceID(std::span<const uint8_t> ID) const;
    Bytes IdentityReply() const;

private:
    Bytes Ack(uint8_t Code, uint8_t Status) const { return MakeAck(FState.Address, Code, Status); }
    Bytes Reply(uint8_t Code, std::span<const uint8_t> Data) const;
    int64_t ClockMs() const;
    bool CardValid(const TCard &Card, const TCalendar &Today) const;
    std::optional<uint16_t> Append(uint32_t CardNo, uint8_t Door, uint8_t Event, uint8_t Reason);
    TDoor *DoorAt(uint8_t Door);

    TControllerState FState;
    TTimeSource &FTime;
    size_t FLogCapacity = LogCapacity;
};

struct TSimOptions {
    std::vector<uint8_t> Addresses{1};
    std::vector<TDeviceID>
        DeviceIDs;  // one per address; missing ones from MakeDeviceID("SIM0000k")
    int Doors = 4;
    std::set<uint8_t> Refused;                      // command codes answered with status 1
    size_t LogCapacity = virede::sim::LogCapacity;  // records per controller's log
};

struct TSimCounters {
    uint64_t Frames = 0;      // whole frames handled
    uint64_t BadFrames = 0;   // not a whole frame or a wrong checksum
    uint64_t Unanswered = 0;  // no controller at the address, or no reply due
    uint64_t Refused = 0;     // answered with status 1 by --refuse
};

class TSimulator {
public:
    TSimulator(const TSimOptions &Options, TTimeSource &Time);

    // One request frame in, the reply frame out (nullopt: nothing is sent).
    std::optional<Bytes> Handle(std::span<const uint8_t> Frame);

    TSimController *Find(uint8_t Address);
    const std::vector<std::unique_ptr<TSimController>> &Controllers() const { return FControllers; }
    const TSimCounters &Counters() const { return FCounters; }
    int Doors() const { return FDoors; }

private:
    std::optional<Bytes> SetAddressFirst(std::span<const uint8_t> Frame);
    std::optional<Bytes> SetAddressSecond(std::span<const uint8_t> Frame);

    std::vector<std::unique_ptr<TSimController>> FControllers;
    std::set<uint8_t> FRefused;
    TSimCounters FCounters;
    int FDoors;
};

}  // namespace virede::sim
