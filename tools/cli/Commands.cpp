#include "Commands.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "Conversions.h"
#include "Errors.h"
#include "Parse.h"
#include "Record.h"

namespace virede::cli {

namespace {

using TRun = std::function<TReport(TSession &)>;

// --- argument forms -----------------------------------------------------

CLI::Validator Form(const std::string &Name, std::function<bool(const std::string &)> Ok,
                    const std::string &What) {
    return CLI::Validator(
        [Ok, What](std::string &Text) {
            return Ok(Text) ? std::string() : "'" + Text + "' is not " + What;
        },
        Name, "form");
}

// Shows each argument's form (HH:MM, HEX*16, ...) as its type in --help.
void ShowForms(CLI::App &App) {
    for (CLI::Option *Option : App.get_options()) {
        try {
            CLI::Validator *V = Option->get_validator("form");
            Option->type_name(V->get_description());
            V->description("");
        } catch (const CLI::OptionNotFound &) {
        }
    }
    for (CLI::App *Sub : App.get_subcommands([](CLI::App *) { return true; })) ShowForms(*Sub);
}

CLI::Validator Number(uint64_t Max) {
    return Form(
        "0.." + std::to_string(Max),
        [Max](const std::string &Text) {
            const auto Value = ParseNumber(Text);
            return Value && *Value <= Max;
        },
        "a number from 0 to " + std::to_string(Max) + " (decimal, or hex behind 0x)");
}

const CLI::Validator Byte = Number(255);
const CLI::Validator Word = Number(65535);
const CLI::Validator DWord = Number(0xFFFFFFFFu);

const CLI::Validator Card = Form(
    "CARD", [](const std::string &Text) { return ParseCardNumber(Text).has_value(); },
    "a card number (decimal, 0 to 4294967295)");

const CLI::Validator Range = Form(
    "HH:MM-HH:MM", [](const std::string &Text) { return ParseMinuteRange(Text).has_value(); },
    "a range of times HH:MM-HH:MM (00:00 to 23:59; 24:00 as the end means 23:59)");

// The card dates travel as two-digit years counted from 2000.
const CLI::Validator CardDate = Form(
    "YYYY-MM-DD",
    [](const std::string &Text) {
        const auto Date = ParseDate(Text);
        return Date && Date->Year >= 2000 && Date->Year <= 2099;
    },
    "a date YYYY-MM-DD from 2000-01-01 to 2099-12-31");

// The summer/winter time frame carries year - 2000 in one byte.
const CLI::Validator SeasonDateTime = Form(
    "\"YYYY-MM-DD HH:MM\"",
    [](const std::string &Text) {
        const auto Value = ParseDateTime(Text);
        return Value && Value->Date.Year >= 2000 && Value->Date.Year <= 2255;
    },
    "a date and time \"YYYY-MM-DD HH:MM\" (years 2000 to 2255)");

CLI::Validator HexTable(size_t Count) {
    return Form(
        "HEX*" + std::to_string(Count),
        [Count](const std::string &Text) {
            const auto Bytes = ParseHexBytes(Text);
            return Bytes && Bytes->size() == Count;
        },
        "exactly " + std::to_string(Count) + " bytes in hex (e.g. 0102...)");
}

const CLI::Validator HexAny = Form(
    "HEX",
    [](const std::string &Text) {
        const auto Bytes = ParseHexBytes(Text);
        return Bytes && Bytes->size() <= 255;
    },
    "1 to 255 bytes in hex (e.g. \"33 01 02 00 36\")");

const CLI::Validator CardRecord = Form(
    "HEX*16|HEX*20",
    [](const std::string &Text) {
        const auto Bytes = ParseHexBytes(Text);
        return Bytes && (Bytes->size() == 16 || Bytes->size() == 20);
    },
    "a card record: 16 bytes in hex (record bytes 4 to 19), or all 20");

const CLI::Validator Switch = Form(
    "on|off", [](const std::string &Text) { return ParseSwitch(Text).has_value(); },
    "on or off");

CLI::Validator Text(size_t Max, const std::string &What) {
    return Form(
        "TEXT", [Max](const std::string &Value) { return !Value.empty() && Value.size() <= Max; },
        What + " (1 to " + std::to_string(Max) + " characters)");
}

const CLI::Validator DeviceID = Text(8, "a device ID");
const CLI::Validator LcdText = Text(16, "a display text");

uint8_t U8(const std::string &Text) { return static_cast<uint8_t>(*ParseNumber(Text)); }
uint16_t U16(const std::string &Text) { return static_cast<uint16_t>(*ParseNumber(Text)); }
uint32_t U32(const std::string &Text) { return static_cast<uint32_t>(*ParseNumber(Text)); }
std::vector<uint8_t> Hex(const std::string &Text) { return *ParseHexBytes(Text); }

TDateTime SeasonValue(const std::string &Text) {
    const TDateTimeText V = *ParseDateTime(Text);
    return ComposeDateTime(V.Date.Year, V.Date.Month, V.Date.Day, V.Hour, V.Minute, 0, 0);
}

// YYYY-MM-DD as the YYMMDD text of the card commands.
std::string CardDateText(const std::string &Text) {
    const TDate D = *ParseDate(Text);
    char Buffer[16];
    std::snprintf(Buffer, sizeof Buffer, "%02d%02d%02d", D.Year % 100, D.Month, D.Day);
    return Buffer;
}

std::string FormatDateTime(TDateTime Value) {
    const TDateTimeFields F = SplitDateTime(Value);
    char Buffer[48];
    std::snprintf(Buffer, sizeof Buffer, "%04d-%02u-%02u %02u:%02u:%02u", static_cast<int>(F.Year),
                  F.Month, F.Day, F.Hour, F.Minute, F.Second);
    return Buffer;
}

// Selects Sub's command when it is on the command line.
void On(TCommandLine &Line, CLI::App *Sub, const std::string &Name, TRun Run,
        std::function<void()> Check = {}) {
    Sub->callback([&Line, Name, Run, Check] {
        if (Check) Check();
        Line.Selected = Name;
        Line.Run = Run;
    });
}

CLI::App *Group(CLI::App &Parent, const std::string &Name, const std::string &Description) {
    CLI::App *Sub = Parent.add_subcommand(Name, Description);
    Sub->require_subcommand(1);
    return Sub;
}

// --- clock ------------------------------------------------------------------

void AddClock(TCommandLine &L) {
    CLI::App *Clock = Group(L.App, "clock", "The controller's clock and its summer/winter time");

    On(L, Clock->add_subcommand("set", "Set the controller's clock from this computer's local time"),
       "clock set", [](TSession &S) { return S.FromInteger(S.Controller().SendPCTime()); });

    On(L, Clock->add_subcommand("get", "Read the controller's clock"), "clock get",
       [](TSession &S) {
           const TDateTime Value = S.Controller().GetControllerDateTime();
           TReport R;
           if (S.ReceivedSinceSend() != 12 && Value == NoControllerDateTime) {
               R.Outcome = TOutcome::NoReply;
               return R;
           }
           R.Text = FormatDateTime(Value);
           R.Data["datetime"] = R.Text;
           R.Data["value"] = Value;
           return R;
       });

    for (const bool Summer : {true, false}) {
        const std::string Name = Summer ? "summer" : "winter";
        auto Args = std::make_shared<std::pair<std::string, std::string>>();
        CLI::App *Sub = Clock->add_subcommand(
            Name, Summer ? "Send the summer-time setting: two date-times"
                         : "Send the winter-time setting: two date-times");
        Sub->add_option("first", Args->first, "first date-time, \"YYYY-MM-DD HH:MM\"")
            ->required()
            ->check(SeasonDateTime);
        Sub->add_option("second", Args->second, "second date-time, \"YYYY-MM-DD HH:MM\"")
            ->required()
            ->check(SeasonDateTime);
        On(L, Sub, "clock " + Name, [Args, Summer](TSession &S) {
            const TDateTime First = SeasonValue(Args->first);
            const TDateTime Second = SeasonValue(Args->second);
            return S.FromInteger(Summer ? S.Controller().SendSetSummerTime(First, Second)
                                        : S.Controller().SendSetWinterTime(First, Second));
        });
    }
}

// --- cards ------------------------------------------------------------------

struct TCardArgs {
    std::string Index;
    std::string Card;
    std::string Value32 = "0";
    std::string Value16 = "0";
    std::string From;
    std::string To;
    std::string Record;
    bool Alt = false;
};

void AddCards(TCommandLine &L) {
    CLI::App *Cards = Group(L.App, "card", "Add cards to the sorted or the unsorted list");
    Cards->alias("cards");

    for (const bool Sorted : {true, false}) {
        auto A = std::make_shared<TCardArgs>();
        const std::string Name = Sorted ? "add-sorted" : "add-unsorted";
        CLI::App *Sub = Cards->add_subcommand(
            Name, Sorted ? "Put a card at a position of the sorted list"
                         : "Add a card to the unsorted list");
        if (Sorted)
            Sub->add_option("index", A->Index, "position in the sorted list")
                ->required()
                ->check(Word);
        CLI::Option *CardOption =
            Sub->add_option("card", A->Card, "card number, decimal")->check(Card);
        CLI::Option *Record = Sub->add_option(
            "--record", A->Record,
            "B form: the host's card record in hex, bytes 4 to 19 (16 bytes) or all 20; "
            "the library sends bytes 19 down to 4");
        Record->check(CardRecord);
        std::vector<CLI::Option *> AForm;
        AForm.push_back(Sub->add_option("--value32", A->Value32,
                                        "32-bit value of the card entry (default 0)")
                            ->check(DWord));
        AForm.push_back(Sub->add_option("--value16", A->Value16,
                                        "16-bit value of the card entry (default 0)")
                            ->check(Word));
        CLI::Option *From =
            Sub->add_option("--from", A->From, "first day of validity, YYYY-MM-DD (default: "
                                               "the library's period 2000-01-01 to 2063-12-31)")
                ->check(CardDate);
        CLI::Option *To =
            Sub->add_option("--to", A->To, "last day of validity, YYYY-MM-DD")->check(CardDate);
        From->needs(To);
        To->needs(From);
        AForm.push_back(From);
        AForm.push_back(To);
        if (Sorted)
            AForm.push_back(
                Sub->add_flag("--alt", A->Alt, "send with the alternative command code 0x34"));
        for (CLI::Option *Option : AForm) Record->excludes(Option);
        if (Sorted) Record->excludes(CardOption);

        const std::string Command = "card " + Name;
        auto Check = [A, Sorted] {
            if (A->Card.empty() && (!Sorted || A->Record.empty()))
                throw CLI::ValidationError("card", Sorted ? "a card number is needed (or --record)"
                                                          : "a card number is needed");
        };
        On(
            L, Sub, Command,
            [A, Sorted](TSession &S) {
                TController &C = S.Controller();
                if (!A->Record.empty()) {
                    std::vector<uint8_t> Bytes = Hex(A->Record);
                    uint8_t Rec[20] = {};
                    const size_t Skip = Bytes.size() == 16 ? 4 : 0;
                    for (size_t i = 0; i < Bytes.size(); ++i) Rec[Skip + i] = Bytes[i];
                    return S.FromLengthResult(
                        Sorted ? C.AddSortedCardB(U16(A->Index), Rec)
                               : C.AddUnSortedCardB(*ParseCardNumber(A->Card), Rec));
                }
                // Value32 lies in memory least significant byte first, so it
                // travels most significant byte first.
                const uint32_t V = U32(A->Value32);
                const uint8_t Value32[4] = {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16),
                                            uint8_t(V >> 24)};
                const bool UseDates = !A->From.empty();
                const std::string Start = UseDates ? CardDateText(A->From) : std::string();
                const std::string End = UseDates ? CardDateText(A->To) : std::string();
                const uint32_t CardNo = *ParseCardNumber(A->Card);
                const int32_t Value16 = U16(A->Value16);
                return S.FromLengthResult(
                    Sorted ? C.AddSortedCardA(U16(A->Index), CardNo, Value32, UseDates, Value16,
                                              Start, End, A->Alt)
                           : C.AddUnSortedCardA(CardNo, Value32, UseDates, Value16, Start, End));
            },
            Check);
    }
}

// --- transaction log -------------------------------------------------------

void AddLog(TCommandLine &L) {
    auto Max = std::make_shared<unsigned>(0);
    CLI::App *Sub = L.App.add_subcommand(
        "log", "Drain the transaction log: one line per record until the controller has no more");
    Sub->add_option("--max", *Max, "stop after N records (default: no limit)")
        ->check(CLI::Range(0u, 1000000u));
    On(L, Sub, "log", [Max](TSession &S) {
        const bool Progress = !S.Tracing() && isatty(STDERR_FILENO);
        unsigned Count = 0;
        unsigned Repeated = 0;
        TReport R;
        bool Full = false;
        uint8_t Previous[14] = {};
        for (;;) {
            if (*Max && Count >= *Max) {
                Full = true;
                break;
            }
            uint8_t Record[14] = {};
            if (S.Controller().ReadTransaction(Record) != 1) break;
            // A record comes again when its acknowledgement was lost: the
            // same bytes, the same tag.  It is shown once.
            if (Count && std::memcmp(Record, Previous, sizeof Record) == 0) {
                ++Repeated;
                continue;
            }
            std::memcpy(Previous, Record, sizeof Record);
            ++Count;
            if (Progress) std::fputs("\r\033[K", stderr);
            S.PrintLine(RecordJson(Record), RecordText(Record));
            if (Progress) {
                std::fprintf(stderr, "reading the log: %u record%s", Count, Count == 1 ? "" : "s");
                std::fflush(stderr);
            }
        }
        if (Progress && Count) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
        }
        // The log ends when the controller answers with something other
        // than a record; silence leaves it open whether anything is left.
        const bool Answered = Full || S.ReceivedSinceSend() > 0;
        R.Outcome = Answered ? TOutcome::Accepted : TOutcome::NoReply;
        R.Data["records"] = Count;
        R.Data["repeated"] = Repeated;
        R.Data["end"] = Full ? "max" : Answered ? "empty" : "no reply";
        R.Text = std::to_string(Count) + (Count == 1 ? " record" : " records") +
                 (Full ? " (--max reached)" : "");
        if (Repeated)
            R.Text += ", " + std::to_string(Repeated) + " repeated " +
                      (Repeated == 1 ? "delivery" : "deliveries") + " left out";
        return R;
    });
}

// --- doors --------------------------------------------------------------------

// The names of the four door states that the library reports, as the
// simulator's states map onto them: 0 closed, 1 open, 2 forced open or
// forced closed, 3 alarm.
const char *DoorStateName(uint8_t Status) {
    switch (Status) {
    case 0: return "closed";
    case 1: return "open";
    case 2: return "forced";
    case 3: return "alarm";
    default: return "unknown";
    }
}

void AddDoors(TCommandLine &L) {
    CLI::App *Door = Group(L.App, "door", "Open, lock or release a door; its open time, mode and state");

    {
        auto A = std::make_shared<std::vector<std::string>>(3, "0");
        CLI::App *Sub = Door->add_subcommand("open", "Open the door now (OpenDoorNow)");
        Sub->add_option("door", (*A)[0], "door number")->required()->check(Byte);
        Sub->add_option("a", (*A)[1], "first value byte (default 0)")->check(Byte);
        Sub->add_option("b", (*A)[2], "second value byte (default 0)")->check(Byte);
        On(L, Sub, "door open", [A](TSession &S) {
            return S.FromLengthFlag(S.Controller().OpenDoorNow(U8((*A)[0]), U8((*A)[1]), U8((*A)[2])));
        });
    }

    struct TSimple {
        const char *Name;
        const char *Description;
        bool (TController::*Method)(uint8_t);
    };
    static constexpr TSimple Simple[] = {
        {"force-open", "Force the door open until resumed", &TController::ForceOpenDoorNow},
        {"force-close", "Force the door closed until resumed", &TController::ForceCloseDoorNow},
        {"resume", "Return the door to normal operation", &TController::ResumeDoorNormalNow},
    };
    for (const TSimple &Entry : Simple) {
        auto Door8 = std::make_shared<std::string>();
        CLI::App *Sub = Door->add_subcommand(Entry.Name, Entry.Description);
        Sub->add_option("door", *Door8, "door number")->required()->check(Byte);
        const auto Method = Entry.Method;
        On(L, Sub, std::string("door ") + Entry.Name, [Door8, Method](TSession &S) {
            return S.FromLengthFlag((S.Controller().*Method)(U8(*Door8)));
        });
    }

    {
        auto Door8 = std::make_shared<std::string>();
        CLI::App *Sub = Door->add_subcommand("status", "Read the door's state");
        Sub->add_option("door", *Door8, "door number")->required()->check(Byte);
        On(L, Sub, "door status", [Door8](TSession &S) {
            uint8_t Status = 0xFF;
            const uint8_t Number = U8(*Door8);
            TReport R;
            if (!S.Controller().GetDoorStatus(Number, &Status)) {
                R.Outcome = TOutcome::NoReply;
                return R;
            }
            R.Data["door"] = Number;
            R.Data["status"] = Status;
            R.Data["state"] = DoorStateName(Status);
            R.Text = "door " + std::to_string(Number) + ": " + DoorStateName(Status) + " (" +
                     std::to_string(Status) + ")";
            return R;
        });
    }

    {
        auto A = std::make_shared<std::vector<std::string>>(3);
        CLI::App *Sub = Door->add_subcommand("open-time", "Set the door's open time (SetDoorOpenTime)");
        Sub->add_option("door", (*A)[0], "door number")->required()->check(Byte);
        Sub->add_option("a", (*A)[1], "first value byte")->required()->check(Byte);
        Sub->add_option("b", (*A)[2], "second value byte")->required()->check(Byte);
        On(L, Sub, "door open-time", [A](TSession &S) {
            return S.FromInteger(
                S.Controller().SetDoorOpenTime(U8((*A)[0]), U8((*A)[1]), U8((*A)[2])));
        });
    }

    {
        auto A = std::make_shared<std::vector<std::string>>(2);
        CLI::App *Sub = Door->add_subcommand("open-mode", "Set the door's open mode");
        Sub->add_option("door", (*A)[0], "door number")->required()->check(Byte);
        Sub->add_option("mode", (*A)[1], "mode byte")->required()->check(Byte);
        On(L, Sub, "door open-mode", [A](TSession &S) {
            return S.FromStatusFlag(S.Controller().SetDoorOpenMode(U8((*A)[0]), U8((*A)[1])));
        });
    }
}

// --- time zones, tables, schedules -------------------------------------------

void AddTables(TCommandLine &L) {
    {
        auto Zone = std::make_shared<std::string>();
        auto Ranges = std::make_shared<std::vector<std::string>>();
        CLI::App *Sub = L.App.add_subcommand(
            "timezone", "Download a time zone: the ranges of the day it covers, at 5-minute steps");
        Sub->add_option("zone", *Zone, "zone number")->required()->check(Byte);
        Sub->add_option("ranges", *Ranges,
                        "ranges HH:MM-HH:MM; each covers the 5-minute slots of its start and end "
                        "and all between (none: an empty zone)")
            ->check(Range);
        On(L, Sub, "timezone", [Zone, Ranges](TSession &S) {
            std::vector<int32_t> Minutes;
            for (const std::string &Text : *Ranges) {
                const TMinuteRange R = *ParseMinuteRange(Text);
                Minutes.push_back(R.Start);
                Minutes.push_back(R.End);
            }
            const int32_t Count = static_cast<int32_t>(Ranges->size());
            return S.FromInteger(
                S.Controller().SendTimeZoneMinutes(U8(*Zone), Count, Minutes.data()));
        });
    }

    {
        auto A = std::make_shared<std::pair<std::string, std::string>>();
        CLI::App *Sub = L.App.add_subcommand("timetable", "Download a time table of 11 bytes");
        Sub->add_option("table", A->first, "table number")->required()->check(Byte);
        Sub->add_option("bytes", A->second, "the 11 table bytes in hex")
            ->required()
            ->check(HexTable(11));
        On(L, Sub, "timetable", [A](TSession &S) {
            const std::vector<uint8_t> Bytes = Hex(A->second);
            return S.FromInteger(S.Controller().SendTimeTable(U8(A->first), Bytes.data()));
        });
    }

    {
        auto A = std::make_shared<std::vector<std::string>>(4);
        CLI::App *Sub = L.App.add_subcommand("holiday", "Download a holiday entry of 4 bytes");
        for (int i = 0; i < 4; ++i)
            Sub->add_option("byte" + std::to_string(i + 1), (*A)[i],
                            "holiday byte " + std::to_string(i + 1))
                ->required()
                ->check(Byte);
        On(L, Sub, "holiday", [A](TSession &S) {
            return S.FromInteger(
                S.Controller().SendHoliday(U8((*A)[0]), U8((*A)[1]), U8((*A)[2]), U8((*A)[3])));
        });
    }

    {
        auto Bytes = std::make_shared<std::string>();
        CLI::App *Sub = L.App.add_subcommand("pin-disable", "Download the PIN-disable time table");
        Sub->add_option("bytes", *Bytes, "the 16 table bytes in hex")
            ->required()
            ->check(HexTable(16));
        On(L, Sub, "pin-disable", [Bytes](TSession &S) {
            const std::vector<uint8_t> Table = Hex(*Bytes);
            return S.FromInteger(S.Controller().SendPinDisableTimeTable(Table.data()));
        });
    }

    for (const bool Open : {true, false}) {
        auto Bytes = std::make_shared<std::string>();
        const std::string Name = Open ? "auto-open" : "auto-close";
        CLI::App *Sub = L.App.add_subcommand(
            Name, Open ? "Download the schedule by which the door opens automatically"
                       : "Download the schedule by which the door is forced closed automatically");
        Sub->add_option("bytes", *Bytes, "the 16 schedule bytes in hex")
            ->required()
            ->check(HexTable(16));
        On(L, Sub, Name, [Bytes, Open](TSession &S) {
            const std::vector<uint8_t> Schedule = Hex(*Bytes);
            return S.FromStatusFlag(Open ? S.Controller().SendAutoOpenDoorTimeTable(Schedule)
                                         : S.Controller().SendAutoForceCloseDoorTimeTable(Schedule));
        });
    }
}

// --- access rules ---------------------------------------------------------------

void AddRules(TCommandLine &L) {
    {
        auto A = std::make_shared<std::vector<std::string>>(3);
        CLI::App *Sub = L.App.add_subcommand("antipassback", "Send the anti-passback setting");
        Sub->add_option("value", (*A)[0], "16-bit anti-passback value")->required()->check(Word);
        Sub->add_option("param1", (*A)[1], "first parameter byte")->required()->check(Byte);
        Sub->add_option("param2", (*A)[2], "second parameter byte")->required()->check(Byte);
        On(L, Sub, "antipassback", [A](TSession &S) {
            return S.FromInteger(
                S.Controller().SendAntiPassBack(U16((*A)[0]), U8((*A)[1]), U8((*A)[2])));
        });
    }

    {
        auto A = std::make_shared<std::vector<std::string>>(3);
        CLI::App *Sub = L.App.add_subcommand("group", "Define a group (sent in two frames)");
        Sub->add_option("number", (*A)[0], "group number")->required()->check(Byte);
        Sub->add_option("bits", (*A)[1], "16-bit group bits")->required()->check(Word);
        Sub->add_option("table", (*A)[2], "the 16 group table bytes in hex")
            ->required()
            ->check(HexTable(16));
        On(L, Sub, "group", [A](TSession &S) {
            const std::vector<uint8_t> Table = Hex((*A)[2]);
            return S.FromLengthResult(
                S.Controller().SendGroup(U8((*A)[0]), U16((*A)[1]), Table.data()));
        });
    }

    {
        auto Value = std::make_shared<std::string>();
        CLI::App *Sub = L.App.add_subcommand("allow-any-card", "Let any card in, or only known ones");
        Sub->add_option("state", *Value, "on or off")->required()->check(Switch);
        On(L, Sub, "allow-any-card", [Value](TSession &S) {
            return S.FromStatusFlag(S.Controller().SetAllowAnyCard(*ParseSwitch(*Value)));
        });
    }
}

// --- device administration ----------------------------------------------------

void AddDevice(TCommandLine &L) {
    On(L, L.App.add_subcommand("reset", "Reset the controller"), "reset",
       [](TSession &S) { return S.FromInteger(S.Controller().ResetController()); });

    CLI::App *Device = Group(L.App, "device-id",
                             "Write the device ID: begin, set, end (in this order)");
    On(L, Device->add_subcommand("begin", "Announce a new device ID (BeginSetDeviceID)"),
       "device-id begin",
       [](TSession &S) { return S.FromStatusFlag(S.Controller().BeginSetDeviceID()); });
    On(L, Device->add_subcommand("end", "Conclude the device ID change (EndSetDeviceID)"),
       "device-id end",
       [](TSession &S) { return S.FromStatusFlag(S.Controller().EndSetDeviceID()); });
    {
        auto A = std::make_shared<std::vector<std::string>>(3);
        CLI::App *Sub = Device->add_subcommand(
            "set", "Give the controller at --id its device ID (takes 2 seconds)");
        Sub->add_option("a", (*A)[0], "first value byte")->required()->check(Byte);
        Sub->add_option("b", (*A)[1], "second value byte")->required()->check(Byte);
        Sub->add_option("id", (*A)[2], "device ID, up to 8 characters")
            ->required()
            ->check(DeviceID);
        On(L, Sub, "device-id set", [A](TSession &S) {
            return S.FromInteger(S.Controller().SendSetDeviceID(U8((*A)[0]), U8((*A)[1]), (*A)[2]));
        });
    }

    {
        auto A = std::make_shared<std::pair<std::string, std::string>>();
        CLI::App *Sub = L.App.add_subcommand(
            "set-address",
            "Give the controller with this device ID a new address (takes 2 seconds); "
            "then use --id NEW");
        Sub->add_option("new", A->first, "new controller address")->required()->check(Byte);
        Sub->add_option("device-id", A->second, "the controller's device ID")
            ->required()
            ->check(DeviceID);
        On(L, Sub, "set-address", [A](TSession &S) {
            const uint8_t New = U8(A->first);
            TReport R = S.FromInteger(S.Controller().SendSetControllerID(New, A->second));
            R.Data["address"] = New;
            if (R.Outcome == TOutcome::Accepted)
                R.Text = "accepted: address " + std::to_string(New) + " (use --id " +
                         std::to_string(New) + " from now on)";
            return R;
        });
    }

    {
        auto Value = std::make_shared<std::string>();
        CLI::App *Sub = L.App.add_subcommand("lcd", "Write the text of the controller's display");
        Sub->add_option("text", *Value, "up to 16 characters")->required()->check(LcdText);
        On(L, Sub, "lcd", [Value](TSession &S) {
            return S.FromInteger(S.Controller().SendSetLCDText(*Value));
        });
    }

    On(L, L.App.add_subcommand("info", "Read the controller's information block"), "info",
       [](TSession &S) {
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
       });
}

// --- raw frames and the rest ------------------------------------------------------

void AddRaw(TCommandLine &L) {
    CLI::App *Raw = Group(L.App, "raw", "Send and receive bytes as they are");
    {
        struct TArgs {
            std::string Bytes;
            bool Checksum = false;
            bool Receive = false;
        };
        auto A = std::make_shared<TArgs>();
        CLI::App *Sub = Raw->add_subcommand("send", "Send bytes (DirectSend)");
        Sub->add_option("bytes", A->Bytes, "the bytes in hex")->required()->check(HexAny);
        Sub->add_flag("--checksum", A->Checksum, "append the additive checksum of the bytes");
        Sub->add_flag("--receive", A->Receive, "then read what comes back (DirectReceive)");
        On(L, Sub, "raw send", [A](TSession &S) {
            std::vector<uint8_t> Bytes = Hex(A->Bytes);
            if (A->Checksum) Bytes.push_back(TBasicCom::Checksum(Bytes.data(), int(Bytes.size())));
            S.Controller().DirectSend(Bytes.data(), static_cast<int32_t>(Bytes.size()));
            TReport R;
            R.Data["sent"] = ToHex(Bytes.data(), int(Bytes.size()));
            R.Text = "sent " + ToHex(Bytes.data(), int(Bytes.size()));
            if (A->Receive) {
                uint8_t Buffer[RecvBufHigh + 1] = {};
                const int32_t Count = S.Controller().DirectReceive(Buffer);
                if (Count <= 0) {
                    R.Outcome = TOutcome::NoReply;
                } else {
                    R.Data["received"] = ToHex(Buffer, Count);
                    R.Text = ToHex(Buffer, Count);
                }
            }
            return R;
        });
    }
    On(L, Raw->add_subcommand("receive", "Read whatever arrives (DirectReceive)"), "raw receive",
       [](TSession &S) {
           uint8_t Buffer[RecvBufHigh + 1] = {};
           const int32_t Count = S.Controller().DirectReceive(Buffer);
           TReport R;
           if (Count <= 0) {
               R.Outcome = TOutcome::NoReply;
               return R;
           }
           R.Data["received"] = ToHex(Buffer, Count);
           R.Text = ToHex(Buffer, Count);
           return R;
       });
}

void AddAbout(TCommandLine &L) {
    CLI::App *Sub = L.App.add_subcommand("about", "Show the component's About text and versions");
    Sub->callback([&L] {
        L.Selected = "about";
        L.NeedsLink = false;
        L.Run = [](TSession &S) {
            S.Controller().About();
            TReport R;
            R.Data["version"] = S.Controller().Version();
            R.Data["tool"] = VIREDE_CLI_VERSION;
            R.Text = std::string("virede " VIREDE_CLI_VERSION ", controller component ver ") +
                     S.Controller().Version();
            return R;
        };
    });
}

}  // namespace

void Register(TCommandLine &L) {
    CLI::App &App = L.App;
    App.fallthrough();
    App.require_subcommand(1);
    App.set_version_flag("--version", "virede " VIREDE_CLI_VERSION);
    App.footer(
        "Exit status: 0 accepted, 1 refused, 2 no valid reply, 64 usage error.\n"
        "Run 'virede COMMAND --help' for the arguments of a command.\n");

    const std::string Links = "Link";
    App.add_option("--udp", L.Link.Udp, "UDP destination HOST[:PORT] (default 127.0.0.1:1001)")
        ->group(Links)
        ->check(Form(
            "HOST[:PORT]",
            [](const std::string &Text) {
                std::string Host;
                uint16_t Port;
                return SplitHostPort(Text, Host, Port);
            },
            "HOST or HOST:PORT with a port from 1 to 65535"));
    App.add_option("--serial", L.Link.Serial, "serial port: COMn or a device path such as /dev/pts/5")
        ->type_name("PORT")
        ->group(Links)
        ->excludes("--udp");
    App.add_option("--id", L.Link.Id, "controller address (default 1)")->type_name("N")
        ->group(Links)
        ->check(CLI::Range(0, 255));
    App.add_option("--timeout", L.Link.TimeoutMs,
                   "give up waiting for a reply after MS milliseconds (default 1000)")
        ->type_name("MS")
        ->group(Links)
        ->check(CLI::Range(0, 3600000));
    App.add_option("--retries", L.Link.Retries,
                   "serial link: read attempts per reply (default: from --timeout)")
        ->type_name("N")
        ->group(Links)
        ->check(CLI::Range(1, 100000));
    App.add_option("--retry-sleep", L.Link.RetrySleepMs,
                   "serial link: pause in MS between read attempts (default: from --timeout)")
        ->type_name("MS")
        ->group(Links)
        ->check(CLI::Range(0, 60000));
    App.add_flag("--trace", L.Link.Trace,
                 "show every frame in hex on standard error: '>' sent, '<' received")
        ->group("Output");
    App.add_flag("--json", L.Link.Json, "print JSON objects instead of human lines")
        ->group("Output");

    AddClock(L);
    AddCards(L);
    AddLog(L);
    AddDoors(L);
    AddTables(L);
    AddRules(L);
    AddDevice(L);
    AddRaw(L);
    AddAbout(L);
    ShowForms(App);
}

}  // namespace virede::cli
