#include "CommandTable.h"

#include "common/DoorState.h"

#include <cstdio>
#include <memory>

#include "Conversions.h"
#include "Parse.h"

namespace virede::cli {

std::vector<std::string> &RepeatableNames() {
    static std::vector<std::string> Names;
    return Names;
}

void On(TCommandLine &Line, CLI::App *Sub, const std::string &Name, TRun Run, bool Repeatable,
        std::function<void()> Check) {
    if (Repeatable) RepeatableNames().push_back(Name);
    Sub->callback([&Line, Name, Run, Check, Repeatable] {
        if (Check) Check();
        Line.Selected = Name;
        Line.Run = Run;
        Line.Repeatable = Repeatable;
    });
}

CLI::App *Group(CLI::App &Parent, const std::string &Name, const std::string &Description) {
    CLI::App *Sub = Parent.add_subcommand(Name, Description);
    Sub->require_subcommand(1);
    return Sub;
}

namespace {

// --- the reports of their own -------------------------------------------------

// A 12-byte reply may still hold no real date: NoControllerDateTime with
// any other length is no reply.
TReport ClockGet(TSession &S, const TWords &) {
    const TDateTime Value = S.Controller().GetControllerDateTime();
    TReport R;
    if (S.Reply().Length != 12 && Value == NoControllerDateTime) {
        R.Outcome = TOutcome::NoReply;
        return R;
    }
    R.Text = FormatDateTime(Value);
    R.Data["datetime"] = R.Text;
    R.Data["value"] = Value;
    return R;
}

TReport DoorStatus(TSession &S, const TWords &V) {
    uint8_t Status = 0xFF;
    const uint8_t Number = U8(V[0]);
    TReport R;
    if (!S.Controller().GetDoorStatus(Number, &Status)) {
        // A 7-byte acknowledgement is the controller's refusal (of a door
        // it does not have); anything else no valid reply.
        if (S.Acknowledgement()) {
            R.Outcome = TOutcome::Refused;
            R.Data["status"] = S.Reply().Status;
        } else {
            R.Outcome = TOutcome::NoReply;
        }
        return R;
    }
    R.Data["door"] = Number;
    R.Data["state_code"] = Status;
    R.Data["state"] = common::DoorStatusName(Status);
    R.Text = "door " + std::to_string(Number) + ": " + common::DoorStatusName(Status) + " (" +
             std::to_string(Status) + ")";
    return R;
}

TReport SetAddress(TSession &S, const TWords &V) {
    const uint8_t New = U8(V[0]);
    TReport R = S.FromInteger(S.Controller().SendSetControllerID(New, V[1]));
    R.Data["address"] = New;
    if (R.Outcome == TOutcome::Accepted)
        R.Text = "accepted: address " + std::to_string(New) + " (use --id " + std::to_string(New) +
                 " from now on)";
    return R;
}

TReport Info(TSession &S, const TWords &) {
    TControllerInfo Info{};
    TReport R;
    if (!S.Controller().GetControllerInfo(Info)) {
        R.Outcome = TOutcome::NoReply;
        return R;
    }
    nlohmann::json Values = nlohmann::json::array();
    R.Text = "info:";
    for (uint16_t V : Info.Values) {
        Values.push_back(V);
        char Buffer[8];
        std::snprintf(Buffer, sizeof Buffer, " %04X", V);
        R.Text += Buffer;
    }
    R.Data["values"] = Values;
    return R;
}

// --- the tables -------------------------------------------------------------

using TCtl = TController;
using W = const TWords &;

constexpr TArgumentRow DoorNumber{"door", "door number", Byte};
constexpr TArgumentRow ValueA{"a", "first value byte", Byte};
constexpr TArgumentRow ValueB{"b", "second value byte", Byte};

constexpr TCommandRow ClockRows[] = {
    {"set",
     "Set the controller's clock from this computer's local time",
     {},
     Repeatable,
     rrInteger,
     [](TCtl &C, W) { return C.SendPCTime(); }},
    {"get", "Read the controller's clock", {}, Repeatable, rrOwn, nullptr, ClockGet},
    {"summer",
     "Send the summer-time setting: two date-times",
     {{"first", "first date-time, \"YYYY-MM-DD HH:MM\"", SeasonDateTime},
      {"second", "second date-time, \"YYYY-MM-DD HH:MM\"", SeasonDateTime}},
     Repeatable,
     rrInteger,
     [](TCtl &C, W V) { return C.SendSetSummerTime(SeasonValue(V[0]), SeasonValue(V[1])); }},
    {"winter",
     "Send the winter-time setting: two date-times",
     {{"first", "first date-time, \"YYYY-MM-DD HH:MM\"", SeasonDateTime},
      {"second", "second date-time, \"YYYY-MM-DD HH:MM\"", SeasonDateTime}},
     Repeatable,
     rrInteger,
     [](TCtl &C, W V) { return C.SendSetWinterTime(SeasonValue(V[0]), SeasonValue(V[1])); }},
};

// The library counts any acknowledgement of the immediate door commands
// as accepted (a length flag); the rule reads its status byte.
constexpr TCommandRow DoorRows[] = {
    {"open",
     "Open the door now (OpenDoorNow)",
     {DoorNumber,
      {"a", "first value byte (default 0)", Byte, "0"},
      {"b", "second value byte (default 0)", Byte, "0"}},
     Once,
     rrLengthFlag,
     [](TCtl &C, W V) -> int32_t { return C.OpenDoorNow(U8(V[0]), U8(V[1]), U8(V[2])); }},
    {"force-open",
     "Force the door open until resumed",
     {DoorNumber},
     Repeatable,
     rrLengthFlag,
     [](TCtl &C, W V) -> int32_t { return C.ForceOpenDoorNow(U8(V[0])); }},
    {"force-close",
     "Force the door closed until resumed",
     {DoorNumber},
     Repeatable,
     rrLengthFlag,
     [](TCtl &C, W V) -> int32_t { return C.ForceCloseDoorNow(U8(V[0])); }},
    {"resume",
     "Return the door to normal operation",
     {DoorNumber},
     Repeatable,
     rrLengthFlag,
     [](TCtl &C, W V) -> int32_t { return C.ResumeDoorNormalNow(U8(V[0])); }},
    {"status", "Read the door's state", {DoorNumber}, Repeatable, rrOwn, nullptr, DoorStatus},
    {"open-time",
     "Set the door's open time (SetDoorOpenTime)",
     {DoorNumber, ValueA, ValueB},
     Repeatable,
     rrInteger,
     [](TCtl &C, W V) { return C.SetDoorOpenTime(U8(V[0]), U8(V[1]), U8(V[2])); }},
    {"open-mode",
     "Set the door's open mode",
     {DoorNumber, {"mode", "mode byte", Byte}},
     Repeatable,
     rrStatusFlag,
     [](TCtl &C, W V) -> int32_t { return C.SetDoorOpenMode(U8(V[0]), U8(V[1])); }},
};

constexpr TCommandRow TableRows[] = {
    {"timetable",
     "Download a time table of 11 bytes",
     {{"table", "table number", Byte}, {"bytes", "the 11 table bytes in hex", Hex11}},
     Repeatable,
     rrInteger,
     [](TCtl &C, W V) { return C.SendTimeTable(U8(V[0]), Hex(V[1]).data()); }},
    {"holiday",
     "Download a holiday entry of 4 bytes",
     {{"byte1", "holiday byte 1", Byte},
      {"byte2", "holiday byte 2", Byte},
      {"byte3", "holiday byte 3", Byte},
      {"byte4", "holiday byte 4", Byte}},
     Once,
     rrInteger,
     [](TCtl &C, W V) { return C.SendHoliday(U8(V[0]), U8(V[1]), U8(V[2]), U8(V[3])); }},
    {"pin-disable",
     "Download the PIN-disable time table",
     {{"bytes", "the 16 table bytes in hex", Hex16}},
     Repeatable,
     rrInteger,
     [](TCtl &C, W V) { return C.SendPinDisableTimeTable(Hex(V[0]).data()); }},
    {"auto-open",
     "Download the schedule by which the door opens automatically",
     {{"bytes", "the 16 schedule bytes in hex", Hex16}},
     Repeatable,
     rrStatusFlag,
     [](TCtl &C, W V) -> int32_t { return C.SendAutoOpenDoorTimeTable(Hex(V[0])); }},
    {"auto-close",
     "Download the schedule by which the door is forced closed automatically",
     {{"bytes", "the 16 schedule bytes in hex", Hex16}},
     Repeatable,
     rrStatusFlag,
     [](TCtl &C, W V) -> int32_t { return C.SendAutoForceCloseDoorTimeTable(Hex(V[0])); }},
};

constexpr TCommandRow RuleRows[] = {
    {"antipassback",
     "Send the anti-passback setting",
     {{"value", "16-bit anti-passback value", Word},
      {"param1", "first parameter byte", Byte},
      {"param2", "second parameter byte", Byte}},
     Repeatable,
     rrInteger,
     [](TCtl &C, W V) { return C.SendAntiPassBack(U16(V[0]), U8(V[1]), U8(V[2])); }},
    {"group",
     "Define a group (sent in two frames)",
     {{"number", "group number", Byte},
      {"bits", "16-bit group bits", Word},
      {"table", "the 16 group table bytes in hex", Hex16}},
     Repeatable,
     rrLengthResult,
     [](TCtl &C, W V) { return C.SendGroup(U8(V[0]), U16(V[1]), Hex(V[2]).data()); }},
    {"allow-any-card",
     "Let any card in, or only known ones",
     {{"state", "on or off", Switch}},
     Repeatable,
     rrStatusFlag,
     [](TCtl &C, W V) -> int32_t { return C.SetAllowAnyCard(*ParseSwitch(V[0])); }},
};

constexpr TCommandRow ResetRows[] = {
    {"reset",
     "Reset the controller",
     {},
     Once,
     rrInteger,
     [](TCtl &C, W) { return C.ResetController(); }},
};

constexpr TCommandRow DeviceIdRows[] = {
    {"begin",
     "Announce a new device ID (BeginSetDeviceID)",
     {},
     Once,
     rrStatusFlag,
     [](TCtl &C, W) -> int32_t { return C.BeginSetDeviceID(); }},
    {"end",
     "Conclude the device ID change (EndSetDeviceID)",
     {},
     Once,
     rrStatusFlag,
     [](TCtl &C, W) -> int32_t { return C.EndSetDeviceID(); }},
    {"set",
     "Give the controller at --id its device ID (takes 2 seconds)",
     {ValueA, ValueB, {"id", "device ID, up to 8 characters", DeviceIdText}},
     Once,
     rrInteger,
     [](TCtl &C, W V) { return C.SendSetDeviceID(U8(V[0]), U8(V[1]), V[2]); }},
};

constexpr TCommandRow DeviceRows[] = {
    {"set-address",
     "Give the controller with this device ID a new address (takes 2 seconds); then use --id NEW",
     {{"new", "new controller address", Byte},
      {"device-id", "the controller's device ID", DeviceIdText}},
     Once,
     rrOwn,
     nullptr,
     SetAddress},
    {"lcd",
     "Write the text of the controller's display",
     {{"text", "up to 16 characters", DisplayText}},
     Repeatable,
     rrInteger,
     [](TCtl &C, W V) { return C.SendSetLCDText(V[0]); }},
    {"info", "Read the controller's information block", {}, Repeatable, rrOwn, nullptr, Info},
};

TReport Perform(const TCommandRow &Row, TSession &S, const TWords &Words) {
    if (Row.Rule == rrOwn) return Row.Report(S, Words);
    const int32_t Result = Row.Call(S.Controller(), Words);
    switch (Row.Rule) {
        case rrLengthResult: return S.FromLengthResult(Result);
        case rrLengthFlag: return S.FromLengthFlag(Result != 0);
        case rrStatusFlag: return S.FromStatusFlag(Result != 0);
        default: break;
    }
    return S.FromInteger(Result);
}

}  // namespace

TCommandRows ClockCommands() { return ClockRows; }
TCommandRows DoorCommands() { return DoorRows; }
TCommandRows TableCommands() { return TableRows; }
TCommandRows RuleCommands() { return RuleRows; }
TCommandRows ResetCommands() { return ResetRows; }
TCommandRows DeviceIdCommands() { return DeviceIdRows; }
TCommandRows DeviceCommands() { return DeviceRows; }

void AddRows(TCommandLine &L, CLI::App *Parent, TCommandRows Rows) {
    const std::string Prefix = Parent == &L.App ? "" : Parent->get_name() + " ";
    for (const TCommandRow &Row : Rows) {
        size_t Count = 0;
        while (Count < std::size(Row.Args) && Row.Args[Count].Name) ++Count;
        auto Words = std::make_shared<TWords>(Count);
        CLI::App *Sub = Parent->add_subcommand(Row.Name, Row.Help);
        for (size_t i = 0; i < Count; ++i) {
            const TArgumentRow &A = Row.Args[i];
            if (A.Default) (*Words)[i] = A.Default;
            const TForm &F = A.Form();
            CLI::Option *Option = Sub->add_option(A.Name, (*Words)[i], A.Help);
            if (!A.Default) Option->required();
            Option->type_name(F.Type)->check(F.Check);
        }
        const TCommandRow *R = &Row;  // the tables are static
        On(
            L, Sub, Prefix + Row.Name, [R, Words](TSession &S) { return Perform(*R, S, *Words); },
            Row.Repeatable);
    }
}

}  // namespace virede::cli
