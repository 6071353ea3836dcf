/*
 * Turns checked arguments into library calls on one controller, and the results of those calls
 * into a TResult. A runner narrows its arguments to the widths the library takes, makes one call
 * and lets a result rule judge what came back. The rules look at C.LastReply(), so no other
 * request may go to that controller between the call and the rule. Fields such as the door or the
 * card are added afterwards, because FromInteger and its like start from an empty TResult. Ranges
 * and lengths are not tested again here: the runners rely on the argument checks.
 */
#include "gateway/operations/Runners.h"

#include <cstdio>
#include <ctime>
#include <cstdint>

#include "Controller.h"
#include "Conversions.h"
#include "common/Hex.h"
#include "common/TimeForms.h"
#include "gateway/operations/ArgumentChecks.h"
#include "gateway/operations/ResultRules.h"

namespace virede::gateway::runners {

using nlohmann::json;
using namespace rules;

namespace {

// The cast keeps the low 8 bits without complaint: 300 would go out as 44, so the range must have
// been checked before. at() throws for a missing name.
uint8_t U8(const json &Args, const char *Name) {
    return static_cast<uint8_t>(Args.at(Name).get<int64_t>());
}
// The same for 16 bits: 65536 would become 0.
uint16_t U16(const json &Args, const char *Name) {
    return static_cast<uint16_t>(Args.at(Name).get<int64_t>());
}

// Validated hex (normalised to plain digit pairs) as bytes.
std::vector<uint8_t> Bytes(const json &Args, const char *Name) {
    // value() throws if the text does not parse, rather than handing on an empty table.
    return common::ParseHex(Args.at(Name).get<std::string>()).value();
}

// ISO 8601 without a zone, such as 2024-03-05T07:08:09.
std::string DateTimeText(TDateTime Value) {
    const TDateTimeFields F = SplitDateTime(Value);
    char Buffer[48];
    std::snprintf(Buffer, sizeof Buffer, "%04d-%02u-%02uT%02u:%02u:%02u", static_cast<int>(F.Year),
                  F.Month, F.Day, F.Hour, F.Minute, F.Second);
    return Buffer;
}

// Door commands: the state the door is in after an accepted command, for
// the observers.
TResult DoorResult(TResult R, uint8_t Door, const char *State) {
    // The door is named whatever the outcome, the state only after an accepted command: a refused
    // or unanswered one says nothing about where the door stands.
    R.Data["door"] = Door;
    if (R.Outcome == TOutcome::Accepted && State) R.Data["state"] = State;
    return R;
}

// Shortens a date to six digits, year first: 5 March 2024 becomes "240305". The parsed date is
// dereferenced without a test, so Text must already be a valid date.
std::string CardDateText(const std::string &Text) {
    const common::TDate D = *common::ParseDate(Text);
    char Buffer[16];
    std::snprintf(Buffer, sizeof Buffer, "%02d%02d%02d", D.Year % 100, D.Month, D.Day);
    return Buffer;
}

}  // namespace

// Tests what no argument shows on its own. RunCardAdd relies on it: there the presence of start is
// taken as proof that end is given too.
std::string CheckCard(const json &Args) {
    const bool Start = Args.contains("start"), End = Args.contains("end");
    if (Start != End)
        return std::string("start and end: give both dates of the validity period or neither (") +
               (Start ? "end" : "start") + " is missing)";
    // Compares the texts, which follows the calendar only for zero-padded, year-first dates. Equal
    // dates pass, so a period of one day is allowed.
    if (Start && Args["start"].get<std::string>() > Args["end"].get<std::string>())
        return "start: " + Args["start"].get<std::string>() + " is after end " +
               Args["end"].get<std::string>();
    // A list given as a string means the unsorted list, as in RunCardAdd; alt goes only with a
    // numeric position.
    if (Args.value("alt", false) && Args["list"].is_string())
        return "alt: only for the sorted list (give list as a position 0..65535)";
    return "";
}

TResult RunCardAdd(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    const uint32_t Card = static_cast<uint32_t>(Args["card"].get<int64_t>());
    // With V = 0x01020304 the array below holds 04 03 02 01. The shifts make this independent of
    // the host's own byte order.
    const uint32_t V = static_cast<uint32_t>(Args["value32"].get<int64_t>());
    // The library sends Value32 from its last byte to its first: least
    // significant byte first in memory puts it on the wire MSB first.
    const uint8_t Value32[4] = {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)};
    // One flag stands for both dates; without them the library gets two empty texts and UseDates
    // false.
    const bool UseDates = Args.contains("start");
    const std::string Start = UseDates ? CardDateText(Args["start"].get<std::string>()) : "";
    const std::string End = UseDates ? CardDateText(Args["end"].get<std::string>()) : "";
    const int32_t Value16 = static_cast<int32_t>(Args["value16"].get<int64_t>());
    TResult R;
    // The type of list picks the call: a string means the unsorted list, a number is the position
    // in the sorted one. For both, a result of 1 means that an acknowledgement came, and its
    // status byte then decides between accepted and refused.
    if (Args["list"].is_string())
        R = FromLengthResult(C, C.AddUnSortedCardA(Card, Value32, UseDates, Value16, Start, End));
    else
        R = FromLengthResult(C, C.AddSortedCardA(U16(Args, "list"), Card, Value32, UseDates,
                                                 Value16, Start, End, Args["alt"].get<bool>()));
    R.Data["card"] = Card;
    return R;
}

TResult RunClock(TController &C, const TCheckedArguments &) {
    const TDateTime Value = C.GetControllerDateTime();
    TResult R;
    // Both signs must agree before this counts as silence: a 12-byte reply is reported even if its
    // time equals NoControllerDateTime, and any other time is reported whatever the length.
    if (C.LastReply().Length != 12 && Value == NoControllerDateTime) return NoReply(R);
    R.Data["datetime"] = DateTimeText(Value);
    return R;
}

TResult RunClockSync(TController &C, const TCheckedArguments &) {
    // The gateway's own local time, taken just before the call and not read back from the
    // controller. It is in the result even when the command was refused or not answered.
    const std::time_t Now = std::time(nullptr);
    std::tm Local{};
    localtime_r(&Now, &Local);
    char Sent[32];
    std::strftime(Sent, sizeof Sent, "%Y-%m-%dT%H:%M:%S", &Local);
    TResult R = FromInteger(C, C.SendPCTime());
    R.Data["sent"] = Sent;
    return R;
}

TResult RunInfo(TController &C, const TCheckedArguments &) {
    TControllerInfo Info{};
    TResult R;
    // Without a reply Info may hold nothing but its initial zeros, so no values are reported at
    // all.
    if (!C.GetControllerInfo(Info)) return NoReply(R);
    json Values = json::array();
    for (uint16_t V : Info.Values) Values.push_back(V);
    R.Data["values"] = Values;
    return R;
}

TResult RunDoorStatus(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    const uint8_t Door = U8(Args, "door");
    uint8_t Status = 0xFF;
    TResult R;
    if (!C.GetDoorStatus(Door, &Status)) return NoReply(R);
    // The state text and state_byte come from the last reply, not from Status, so this must be
    // read before another request replaces that reply.
    const uint8_t Raw = C.LastReply().DoorState;
    R.Data["door"] = Door;
    R.Data["state"] = DoorStateText(Raw);
    R.Data["status"] = Status;
    R.Data["state_byte"] = Raw;
    return R;
}

// "open" is what an accepted command implies, not a state read from the door. FromLengthFlag
// accepts only an acknowledgement whose status byte is 0.
TResult RunDoorOpen(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    const uint8_t Door = U8(Args, "door");
    return DoorResult(
        FromLengthFlag(C, C.OpenDoorNow(Door, U8(Args, "value_a"), U8(Args, "value_b"))), Door,
        "open");
}

TResult RunForceOpen(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    const uint8_t Door = U8(Args, "door");
    return DoorResult(FromLengthFlag(C, C.ForceOpenDoorNow(Door)), Door, "forced-open");
}

TResult RunForceClose(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    const uint8_t Door = U8(Args, "door");
    return DoorResult(FromLengthFlag(C, C.ForceCloseDoorNow(Door)), Door, "forced-closed");
}

// Observers are told "closed" once the door is back to normal, again without asking the
// controller.
TResult RunResume(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    const uint8_t Door = U8(Args, "door");
    return DoorResult(FromLengthFlag(C, C.ResumeDoorNormalNow(Door)), Door, "closed");
}

TResult RunOpenTime(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    const uint8_t Door = U8(Args, "door");
    // For example, 300 seconds is 0x012C: the second argument gets 0x2C (44) and the third 0x01.
    const uint16_t Seconds = U16(Args, "seconds");
    // The library puts its third argument first on the wire, and the
    // controller reads the first as the high byte.
    TResult R = FromInteger(C, C.SetDoorOpenTime(Door, static_cast<uint8_t>(Seconds & 0xFF),
                                                 static_cast<uint8_t>(Seconds >> 8)));
    R.Data["door"] = Door;
    R.Data["seconds"] = Seconds;
    return R;
}

TResult RunOpenMode(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    const uint8_t Door = U8(Args, "door");
    // A false result does not tell a refusal from silence; the rule takes a 7-byte last reply as a
    // refusal and anything else as no reply.
    TResult R = FromStatusFlag(C, C.SetDoorOpenMode(Door, U8(Args, "mode")));
    R.Data["door"] = Door;
    return R;
}

TResult RunTimeZone(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    std::vector<int32_t> Minutes;
    for (const json &Text : Args["ranges"]) {
        int S = 0, E = 0;
        ParseRange(Text.get<std::string>(), S, E);
        Minutes.push_back(S);
        Minutes.push_back(E);
    }
    // The count is of ranges, not of numbers: two ranges put four numbers in Minutes, each start
    // before its end, and Count is 2.
    const int32_t Count = static_cast<int32_t>(Minutes.size() / 2);
    return FromInteger(C, C.SendTimeZoneMinutes(U8(Args, "zone"), Count, Minutes.data()));
}

TResult RunTimeTable(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    // The library gets a bare pointer without a length, so the argument checks must have settled
    // the number of bytes.
    const std::vector<uint8_t> Table = Bytes(Args, "bytes");
    return FromInteger(C, C.SendTimeTable(U8(Args, "table"), Table.data()));
}

TResult RunHoliday(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    const std::vector<uint8_t> B = Bytes(Args, "bytes");
    // Indexing does not test the size: at least four bytes must have come through the argument
    // checks.
    return FromInteger(C, C.SendHoliday(B[0], B[1], B[2], B[3]));
}

TResult RunPinDisable(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    const std::vector<uint8_t> Table = Bytes(Args, "table");
    return FromInteger(C, C.SendPinDisableTimeTable(Table.data()));
}

TResult RunGroup(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    const std::vector<uint8_t> Table = Bytes(Args, "table");
    return FromLengthResult(C, C.SendGroup(U8(Args, "group"), U16(Args, "bits"), Table.data()));
}

TResult RunAntiPassBack(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    return FromInteger(
        C, C.SendAntiPassBack(U16(Args, "value"), U8(Args, "param1"), U8(Args, "param2")));
}

TResult RunAllowAnyCard(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    // The flag returned says whether the command was taken, not whether any card is now allowed.
    return FromStatusFlag(C, C.SetAllowAnyCard(Args["allow"].get<bool>()));
}

TResult RunAutoOpen(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    const std::vector<uint8_t> S = Bytes(Args, "schedule");
    // The vector goes over whole, so its length is known to the library, unlike in RunTimeTable.
    return FromStatusFlag(C, C.SendAutoOpenDoorTimeTable(S));
}

TResult RunAutoForceClose(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    const std::vector<uint8_t> S = Bytes(Args, "schedule");
    return FromStatusFlag(C, C.SendAutoForceCloseDoorTimeTable(S));
}

}  // namespace virede::gateway::runners
