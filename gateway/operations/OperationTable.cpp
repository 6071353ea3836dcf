#include "gateway/operations/OperationTable.h"

#include "gateway/operations/Runners.h"

namespace virede::gateway {

using nlohmann::json;
using namespace runners;

namespace {

TArgument Arg(const std::string &Name, TArgKind Kind, const std::string &Description) {
    TArgument A;
    A.Name = Name;
    A.Kind = Kind;
    A.Description = Description;
    return A;
}

TArgument Int(const std::string &Name, int64_t Min, int64_t Max, const std::string &Description,
              bool Target = false) {
    TArgument A = Arg(Name, TArgKind::Integer, Description);
    A.Min = Min;
    A.Max = Max;
    A.Target = Target;
    return A;
}

TArgument Door() { return Int("door", 1, 255, "door number, 1 to 255", true); }

TArgument Optional(TArgument A, json Default) {
    A.Required = false;
    A.Default = std::move(Default);
    return A;
}

TArgument HexArg(const std::string &Name, size_t Count, const std::string &Description) {
    TArgument A = Arg(Name, TArgKind::Hex, Description);
    A.MinItems = A.MaxItems = Count;
    return A;
}

TArgument Bool(const std::string &Name, const std::string &Description) {
    return Arg(Name, TArgKind::Boolean, Description);
}

TArgument CardDate(const std::string &Name, const std::string &Description) {
    TArgument A = Arg(Name, TArgKind::Date, Description);
    A.Min = 2000;
    A.Max = 2099;
    A.Required = false;
    return A;
}

std::vector<TOperation> MakeOperations() {
    std::vector<TOperation> Ops;
    auto Add = [&Ops](std::string Name, std::string Summary, std::vector<TArgument> Args,
                      bool Writes,
                      TResult (*Run)(TController &, const TCheckedArguments &)) -> TOperation & {
        TOperation Op;
        Op.Name = std::move(Name);
        Op.Summary = std::move(Summary);
        Op.Arguments = std::move(Args);
        Op.Writes = Writes;
        Op.Run = Run;
        Ops.push_back(std::move(Op));
        return Ops.back();
    };

    Add("clock", "Read the controller's clock (its local wall-clock time, \"YYYY-MM-DDTHH:MM:SS\")",
        {}, false, &RunClock);
    Add("clock-sync", "Set the controller's clock from the gateway's local time", {}, true,
        &RunClockSync);
    Add("info", "Read the controller's information block: seven 16-bit values", {}, false,
        &RunInfo);
    Add("door-status",
        "Read a door's state: closed, open, forced-open, forced-closed, alarm (or state-NN)",
        {Door()}, false, &RunDoorStatus);
    Add("door-open", "Open the door now, for its open time",
        {Door(), Optional(Int("value_a", 0, 255, "first value byte sent with the command"), 0),
         Optional(Int("value_b", 0, 255, "second value byte sent with the command"), 0)},
        true, &RunDoorOpen);
    Add("door-force-open", "Force the door open until resumed", {Door()}, true, &RunForceOpen);
    Add("door-force-close", "Force the door closed until resumed", {Door()}, true, &RunForceClose);
    Add("door-resume", "Return the door to normal operation", {Door()}, true, &RunResume);
    Add("door-open-time", "Set how long the door opens",
        {Door(), Int("seconds", 0, 65535, "open time in seconds")}, true, &RunOpenTime);
    Add("door-open-mode", "Set the door's open mode byte",
        {Door(), Int("mode", 0, 255, "the mode byte")}, true, &RunOpenMode);

    {
        TArgument Card = Int("card", 0, 4294967295LL, "card number");
        TArgument List;
        List.Name = "list";
        List.Kind = TArgKind::Choice;
        List.Choices = {"unsorted"};
        List.Min = 0;
        List.Max = 65535;
        List.Description =
            "\"unsorted\" (appended to the unsorted list) or a position 0..65535 in the sorted "
            "list";
        TArgument Value32 = Optional(Int("value32", 0, 4294967295LL,
                                         "32-bit value of the card entry (default 0): a number, or "
                                         "a text, decimal or hex behind 0x (\"0x01020304\")"),
                                     0);
        Value32.NumberText = true;
        TArgument Alt = Optional(
            Bool("alt", "sorted list only: send with the alternative command code (default false)"),
            false);
        TOperation &Op = Add(
            "card-add",
            "Add one card, or an array of cards (answered per card), to the sorted or the unsorted "
            "list",
            {Card, List,
             CardDate("start",
                      "first day of validity, YYYY-MM-DD (2000-2099); with end, or neither "
                      "for the library's default period"),
             CardDate("end", "last day of validity, YYYY-MM-DD, not before start"),
             Optional(Int("value16", 0, 65535, "16-bit value of the card entry (default 0)"), 0),
             Value32, Alt},
            true, &RunCardAdd);
        Op.Batch = true;
        Op.Check = &CheckCard;
    }
    {
        TArgument Ranges;
        Ranges.Name = "ranges";
        Ranges.Kind = TArgKind::RangeList;
        Ranges.MinItems = 0;
        Ranges.MaxItems = 288;
        Ranges.Description =
            "ranges \"HH:MM-HH:MM\" (24:00 as an end means 23:59); each covers the 5-minute slots "
            "of its start and end and all between; an empty array gives an empty zone";
        Add("time-zone", "Download a time zone", {Int("zone", 0, 255, "zone number", true), Ranges},
            true, &RunTimeZone);
    }
    Add("time-table", "Download a time table of 11 bytes",
        {Int("table", 0, 255, "table number", true),
         HexArg("bytes", 11, "the 11 table bytes in hex")},
        true, &RunTimeTable);
    Add("holiday", "Download a holiday entry of 4 bytes",
        {HexArg("bytes", 4, "the 4 holiday bytes in hex")}, true, &RunHoliday);
    Add("pin-disable", "Download the PIN-disable time table",
        {HexArg("table", 16, "the 16 table bytes in hex")}, true, &RunPinDisable);
    Add("group", "Define a group (sent in two frames)",
        {Int("group", 0, 255, "group number", true), Int("bits", 0, 65535, "16-bit group bits"),
         HexArg("table", 16, "the 16 group table bytes in hex")},
        true, &RunGroup);
    Add("anti-passback", "Send the anti-passback setting",
        {Int("value", 0, 65535, "16-bit anti-passback value"),
         Int("param1", 0, 255, "first parameter byte"),
         Int("param2", 0, 255, "second parameter byte")},
        true, &RunAntiPassBack);
    Add("allow-any-card", "Let any card in, or only known ones",
        {Bool("allow", "true: any card is granted")}, true, &RunAllowAnyCard);
    Add("schedule-auto-open", "Download the schedule by which doors open automatically",
        {HexArg("schedule", 16, "the 16 schedule bytes in hex")}, true, &RunAutoOpen);
    Add("schedule-auto-force-close",
        "Download the schedule by which doors are forced closed automatically",
        {HexArg("schedule", 16, "the 16 schedule bytes in hex")}, true, &RunAutoForceClose);
    return Ops;
}

}  // namespace

const std::vector<TOperation> &Operations() {
    static const std::vector<TOperation> All = MakeOperations();
    return All;
}

const TOperation *FindOperation(const std::string &Name) {
    for (const TOperation &Op : Operations())
        if (Op.Name == Name) return &Op;
    return nullptr;
}

}  // namespace virede::gateway
