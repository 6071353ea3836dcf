#include "gateway/operations/OperationTable.h"

#include <cstdio>
#include <ctime>
#include <cstdint>
#include <optional>
#include <set>

#include "CommandCodes.h"
#include "Controller.h"
#include "Conversions.h"
#include "common/Hex.h"
#include "common/TimeForms.h"

namespace virede::gateway {

using nlohmann::json;

namespace {

// --- result rules, as the command-line tool reads the library's results ------------

// A reply of acknowledgement size (7 bytes, whole or not) to the last
// request: its status byte says whether the controller took the command.
bool Acknowledged(TController &C) { return C.LastReply().Length == AckReplyLength; }

uint8_t ReplyStatus(TController &C) { return C.LastReply().Status; }

std::string StatusHex(uint8_t Status) {
    char Buffer[8];
    std::snprintf(Buffer, sizeof Buffer, "0x%02x", Status);
    return Buffer;
}

TResult Refused(TResult R, uint8_t Status) {
    R.Outcome = TOutcome::Refused;
    R.Data["status"] = Status;
    R.Message = "the controller refused the command (status " + StatusHex(Status) + ")";
    return R;
}

TResult NoReply(TResult R) {
    R.Outcome = TOutcome::NoReply;
    R.Message =
        "no valid reply from the controller within its time-out: check that it is powered, "
        "connected, and at the configured address";
    return R;
}

// 1 accepted, 0 refused, -1 no reply.
TResult FromInteger(TController &C, int32_t Result) {
    TResult R;
    R.Data["result"] = Result;
    if (Result == 1) return R;
    if (Result == 0) {
        if (Acknowledged(C)) return Refused(R, ReplyStatus(C));
        R.Outcome = TOutcome::Refused;
        R.Message = "the controller refused the command";
        return R;
    }
    return NoReply(R);
}

// Results that count any acknowledgement as accepted: the status byte of
// the acknowledgement says whether the controller took it.
TResult FromAcknowledgement(TController &C, TResult R, bool Acknowledged) {
    if (!Acknowledged) return NoReply(R);
    const uint8_t Status = ReplyStatus(C);
    R.Data["status"] = Status;
    return Status == 0 ? R : Refused(R, Status);
}

TResult FromLengthResult(TController &C, int32_t Result) {
    TResult R;
    R.Data["result"] = Result;
    return FromAcknowledgement(C, R, Result == 1);  // 0: a reply, but no acknowledgement
}

TResult FromLengthFlag(TController &C, bool Result) {
    TResult R;
    R.Data["result"] = Result;
    return FromAcknowledgement(C, R, Result);
}

// False both for a refusal and for a missing reply: a 7-byte
// acknowledgement means refused.
TResult FromStatusFlag(TController &C, bool Result) {
    TResult R;
    R.Data["result"] = Result;
    if (Result) return R;
    if (Acknowledged(C)) return Refused(R, ReplyStatus(C));
    return NoReply(R);
}

// --- argument helpers -----------------------------------------------------------------

uint8_t U8(const json &Args, const char *Name) {
    return static_cast<uint8_t>(Args.at(Name).get<int64_t>());
}
uint16_t U16(const json &Args, const char *Name) {
    return static_cast<uint16_t>(Args.at(Name).get<int64_t>());
}

// Validated hex (normalised to plain digit pairs) as bytes.
std::vector<uint8_t> Bytes(const json &Args, const char *Name) {
    return common::ParseHex(Args.at(Name).get<std::string>()).value();
}

std::string DateTimeText(TDateTime Value) {
    const TDateTimeFields F = SplitDateTime(Value);
    char Buffer[48];
    std::snprintf(Buffer, sizeof Buffer, "%04d-%02u-%02uT%02u:%02u:%02u", static_cast<int>(F.Year),
                  F.Month, F.Day, F.Hour, F.Minute, F.Second);
    return Buffer;
}

// --- parsing of the text forms --------------------------------------------------------

// "" or why the text is no range; Start and End set when it is one.
std::string ParseRange(const std::string &T, int &Start, int &End) {
    common::TRangeFault Fault = common::TRangeFault::None;
    const auto Range = common::ParseMinuteRange(T, &Fault);
    if (Fault == common::TRangeFault::Reversed) return "'" + T + "' ends before it starts";
    if (!Range) return "'" + T + "' is not a range HH:MM-HH:MM (00:00 to 23:59; 24:00 as the end)";
    Start = Range->Start;
    End = Range->End;
    return "";
}

// Hex digit pairs, blanks, colons and dashes between pairs allowed;
// normalised to plain lower-case digits.
std::optional<std::string> NormaliseHex(const std::string &T) {
    const auto Bytes = common::ParseHex(T);
    if (!Bytes) return std::nullopt;
    return common::ToHex(Bytes->data(), Bytes->size());
}

// A decimal number, or hex behind 0x.
std::optional<int64_t> NumberFromText(const std::string &T, bool AllowHex) {
    if (T.empty() || T.size() > 20) return std::nullopt;
    try {
        size_t Used = 0;
        if (AllowHex && T.size() > 2 && T[0] == '0' && (T[1] == 'x' || T[1] == 'X')) {
            const std::string Rest = T.substr(2);
            if (Rest.size() > 16 ||
                Rest.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return std::nullopt;
            const auto V = std::stoull(Rest, &Used, 16);
            if (V > uint64_t(INT64_MAX)) return std::nullopt;
            return static_cast<int64_t>(V);
        }
        if (T.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        const auto V = std::stoull(T, &Used, 10);
        if (V > uint64_t(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(V);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::string Range(int64_t Min, int64_t Max) {
    return std::to_string(Min) + ".." + std::to_string(Max);
}

// "" or the message for one field; Value may be rewritten to its normal
// form (a number from text, hex without separators).
std::string CheckValue(const TArgument &A, json &Value) {
    const std::string &N = A.Name;
    switch (A.Kind) {
        case TArgKind::Integer: {
            std::optional<int64_t> V;
            if (Value.is_number_integer())
                V = Value.get<int64_t>();
            else if (Value.is_number_unsigned())
                V = Value.get<uint64_t>() > uint64_t(INT64_MAX) ? std::optional<int64_t>()
                                                                : int64_t(Value.get<uint64_t>());
            else if (Value.is_string() && (A.NumberText || A.Target))
                V = NumberFromText(Value.get<std::string>(), A.NumberText);
            if (!V)
                return N + ": must be a whole number from " + Range(A.Min, A.Max) +
                       (A.NumberText ? " (a JSON number, or a text: decimal or hex behind 0x)"
                                     : "");
            if (*V < A.Min || *V > A.Max)
                return N + ": " + std::to_string(*V) + " is outside " + Range(A.Min, A.Max);
            Value = *V;
            return "";
        }
        case TArgKind::Boolean:
            if (!Value.is_boolean()) return N + ": must be true or false";
            return "";
        case TArgKind::Text: {
            if (!Value.is_string()) return N + ": must be a text";
            const size_t Size = Value.get<std::string>().size();
            if (Size < A.MinItems || Size > A.MaxItems)
                return N + ": must be " + std::to_string(A.MinItems) + " to " +
                       std::to_string(A.MaxItems) + " bytes long";
            return "";
        }
        case TArgKind::Hex: {
            const auto Hex =
                Value.is_string() ? NormaliseHex(Value.get<std::string>()) : std::nullopt;
            const std::string Want =
                A.MinItems == A.MaxItems
                    ? "exactly " + std::to_string(A.MinItems)
                    : std::to_string(A.MinItems) + " to " + std::to_string(A.MaxItems);
            if (!Hex)
                return N + ": must be a text of " + Want +
                       " bytes in hex (pairs of hex digits, e.g. \"0a1b...\")";
            const size_t Count = Hex->size() / 2;
            if (Count < A.MinItems || Count > A.MaxItems)
                return N + ": " + std::to_string(Count) + " bytes given, " + Want + " needed";
            Value = *Hex;
            return "";
        }
        case TArgKind::Date: {
            const auto D =
                Value.is_string() ? common::ParseDate(Value.get<std::string>()) : std::nullopt;
            if (!D) return N + ": must be a date YYYY-MM-DD";
            if (D->Year < A.Min || D->Year > A.Max)
                return N + ": the year " + std::to_string(D->Year) + " is outside " +
                       Range(A.Min, A.Max);
            return "";
        }
        case TArgKind::DateTime: {
            const auto D = Value.is_string() ? common::ParseDateMinute(Value.get<std::string>())
                                             : std::nullopt;
            if (!D) return N + ": must be a date and time \"YYYY-MM-DD HH:MM\"";
            if (D->Date.Year < A.Min || D->Date.Year > A.Max)
                return N + ": the year " + std::to_string(D->Date.Year) + " is outside " +
                       Range(A.Min, A.Max);
            return "";
        }
        case TArgKind::MinuteRange: {
            if (!Value.is_string()) return N + ": must be a text HH:MM-HH:MM";
            int S = 0, E = 0;
            const std::string Why = ParseRange(Value.get<std::string>(), S, E);
            return Why.empty() ? "" : N + ": " + Why;
        }
        case TArgKind::RangeList: {
            if (!Value.is_array()) return N + ": must be an array of texts HH:MM-HH:MM";
            if (Value.size() < A.MinItems || Value.size() > A.MaxItems)
                return N + ": " + std::to_string(Value.size()) + " ranges given, " +
                       std::to_string(A.MinItems) + " to " + std::to_string(A.MaxItems) +
                       " allowed";
            for (size_t i = 0; i < Value.size(); ++i) {
                const std::string Where = N + "[" + std::to_string(i) + "]";
                if (!Value[i].is_string()) return Where + ": must be a text HH:MM-HH:MM";
                int S = 0, E = 0;
                const std::string Why = ParseRange(Value[i].get<std::string>(), S, E);
                if (!Why.empty()) return Where + ": " + Why;
            }
            return "";
        }
        case TArgKind::Choice: {
            std::string Names;
            for (const std::string &C : A.Choices)
                Names += (Names.empty() ? "\"" : ", \"") + C + "\"";
            const bool Numbers = A.Min <= A.Max;
            const std::string Want =
                Names + (Numbers ? (Names.empty() ? "" : " or ") + std::string("a number ") +
                                       Range(A.Min, A.Max)
                                 : "");
            if (Value.is_string()) {
                for (const std::string &C : A.Choices)
                    if (Value.get<std::string>() == C) return "";
                return N + ": '" + Value.get<std::string>() + "' is not one of " + Want;
            }
            if (Numbers && (Value.is_number_integer() || Value.is_number_unsigned())) {
                const bool Big =
                    Value.is_number_unsigned() && Value.get<uint64_t>() > uint64_t(INT64_MAX);
                const int64_t V = Big ? INT64_MAX : Value.get<int64_t>();
                if (V < A.Min || V > A.Max)
                    return N + ": " + Value.dump() + " is outside " + Range(A.Min, A.Max) +
                           " (or give " + Names + ")";
                return "";
            }
            return N + ": must be " + Want;
        }
    }
    return N + ": of an unknown kind";
}

// --- the operations -------------------------------------------------------------------------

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

// Door commands: the state the door is in after an accepted command, for
// the observers.
TResult DoorResult(TResult R, uint8_t Door, const char *State) {
    R.Data["door"] = Door;
    if (R.Outcome == TOutcome::Accepted && State) R.Data["state"] = State;
    return R;
}

std::string CardDateText(const std::string &Text) {
    const common::TDate D = *common::ParseDate(Text);
    char Buffer[16];
    std::snprintf(Buffer, sizeof Buffer, "%02d%02d%02d", D.Year % 100, D.Month, D.Day);
    return Buffer;
}

std::string CheckCard(const json &Args) {
    const bool Start = Args.contains("start"), End = Args.contains("end");
    if (Start != End)
        return std::string("start and end: give both dates of the validity period or neither (") +
               (Start ? "end" : "start") + " is missing)";
    if (Start && Args["start"].get<std::string>() > Args["end"].get<std::string>())
        return "start: " + Args["start"].get<std::string>() + " is after end " +
               Args["end"].get<std::string>();
    if (Args.value("alt", false) && Args["list"].is_string())
        return "alt: only for the sorted list (give list as a position 0..65535)";
    return "";
}

TResult RunCardAdd(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    const uint32_t Card = static_cast<uint32_t>(Args["card"].get<int64_t>());
    const uint32_t V = static_cast<uint32_t>(Args["value32"].get<int64_t>());
    // The library sends Value32 from its last byte to its first: least
    // significant byte first in memory puts it on the wire MSB first.
    const uint8_t Value32[4] = {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)};
    const bool UseDates = Args.contains("start");
    const std::string Start = UseDates ? CardDateText(Args["start"].get<std::string>()) : "";
    const std::string End = UseDates ? CardDateText(Args["end"].get<std::string>()) : "";
    const int32_t Value16 = static_cast<int32_t>(Args["value16"].get<int64_t>());
    TResult R;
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
    if (C.LastReply().Length != 12 && Value == NoControllerDateTime) return NoReply(R);
    R.Data["datetime"] = DateTimeText(Value);
    return R;
}

TResult RunClockSync(TController &C, const TCheckedArguments &) {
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
    const uint8_t Raw = C.LastReply().DoorState;
    R.Data["door"] = Door;
    R.Data["state"] = DoorStateText(Raw);
    R.Data["status"] = Status;
    R.Data["state_byte"] = Raw;
    return R;
}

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

TResult RunResume(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    const uint8_t Door = U8(Args, "door");
    return DoorResult(FromLengthFlag(C, C.ResumeDoorNormalNow(Door)), Door, "closed");
}

TResult RunOpenTime(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    const uint8_t Door = U8(Args, "door");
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
    const int32_t Count = static_cast<int32_t>(Minutes.size() / 2);
    return FromInteger(C, C.SendTimeZoneMinutes(U8(Args, "zone"), Count, Minutes.data()));
}

TResult RunTimeTable(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    const std::vector<uint8_t> Table = Bytes(Args, "bytes");
    return FromInteger(C, C.SendTimeTable(U8(Args, "table"), Table.data()));
}

TResult RunHoliday(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    const std::vector<uint8_t> B = Bytes(Args, "bytes");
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
    return FromStatusFlag(C, C.SetAllowAnyCard(Args["allow"].get<bool>()));
}

TResult RunAutoOpen(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    const std::vector<uint8_t> S = Bytes(Args, "schedule");
    return FromStatusFlag(C, C.SendAutoOpenDoorTimeTable(S));
}

TResult RunAutoForceClose(TController &C, const TCheckedArguments &Checked) {
    const json &Args = Checked.Values();
    const std::vector<uint8_t> S = Bytes(Args, "schedule");
    return FromStatusFlag(C, C.SendAutoForceCloseDoorTimeTable(S));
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

std::string ValidateArguments(const TOperation &Operation, nlohmann::json &Args) {
    if (Args.is_null()) Args = json::object();
    if (!Args.is_object()) return "the arguments must be a JSON object";
    std::set<std::string> Known;
    std::string Names;
    for (const TArgument &A : Operation.Arguments) {
        Known.insert(A.Name);
        Names += (Names.empty() ? "" : ", ") + A.Name;
    }
    for (const auto &[Key, Value] : Args.items())
        if (!Known.count(Key))
            return "unknown field '" + Key + "'" +
                   (Names.empty() ? " (this operation takes no fields)"
                                  : " (fields: " + Names + ")");
    for (const TArgument &A : Operation.Arguments) {
        if (!Args.contains(A.Name) || Args[A.Name].is_null()) {
            if (A.Required) return A.Name + ": missing (" + A.Description + ")";
            Args.erase(A.Name);
            if (!A.Default.is_null()) Args[A.Name] = A.Default;
            continue;
        }
        if (std::string Why = CheckValue(A, Args[A.Name]); !Why.empty()) return Why;
    }
    if (Operation.Check) return Operation.Check(Args);
    return "";
}

std::optional<TCheckedArguments> CheckArguments(const TOperation &Operation, nlohmann::json Args,
                                                std::string &Error) {
    Error = ValidateArguments(Operation, Args);
    if (!Error.empty()) return std::nullopt;
    return TCheckedArguments(Operation, std::move(Args));
}

}  // namespace virede::gateway
