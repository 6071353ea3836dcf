#include "Commands.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Conversions.h"
#include "Errors.h"
#include "Parse.h"
#include "Record.h"
#include "SerialPort.h"
#include "common/DoorState.h"
#include "common/TimeText.h"

namespace virede::cli {

namespace {

using TRun = std::function<TReport(TSession &)>;

// --- argument forms -----------------------------------------------------
//
// A form is the type shown in --help (HH:MM, HEX*16, ...) and a check that
// names the form in its message.  The forms are made when first used, so
// that a run makes only those of its command.

struct TForm {
    std::string Type;
    CLI::Validator Check;
};

TForm Form(const std::string &Type, std::function<bool(const std::string &)> Ok,
           const std::string &What) {
    return {Type, CLI::Validator(
                      [Ok, What](std::string &Text) {
                          return Ok(Text) ? std::string() : "'" + Text + "' is not " + What;
                      },
                      "", "form")};
}

TForm Number(uint64_t Max) {
    return Form(
        "0.." + std::to_string(Max),
        [Max](const std::string &Text) {
            const auto Value = ParseNumber(Text);
            return Value && *Value <= Max;
        },
        "a number from 0 to " + std::to_string(Max) + " (decimal, or hex behind 0x)");
}

const TForm &Byte() {
    static const TForm F = Number(255);
    return F;
}
const TForm &Word() {
    static const TForm F = Number(65535);
    return F;
}
const TForm &DWord() {
    static const TForm F = Number(0xFFFFFFFFu);
    return F;
}

const TForm &Card() {
    static const TForm F = Form(
        "CARD", [](const std::string &Text) { return ParseCardNumber(Text).has_value(); },
        "a card number (decimal, 0 to 4294967295)");
    return F;
}

const TForm &Range() {
    static const TForm F = {"HH:MM-HH:MM",
                            CLI::Validator(
                                [](std::string &Text) -> std::string {
                                    common::TRangeFault Fault{};
                                    if (ParseMinuteRange(Text, &Fault)) return {};
                                    if (Fault == common::TRangeFault::Reversed)
                                        return "'" + Text + "' ends before it starts";
                                    return "'" + Text +
                                           "' is not a range of times HH:MM-HH:MM (00:00 to "
                                           "23:59; 24:00 as the end means 23:59)";
                                },
                                "", "form")};
    return F;
}

// The card dates travel as two-digit years counted from 2000.
const TForm &CardDate() {
    static const TForm F = Form(
        "YYYY-MM-DD",
        [](const std::string &Text) {
            const auto Date = ParseDate(Text);
            return Date && Date->Year >= 2000 && Date->Year <= 2099;
        },
        "a date YYYY-MM-DD from 2000-01-01 to 2099-12-31");
    return F;
}

// The summer/winter time frame carries year - 2000 in one byte.
const TForm &SeasonDateTime() {
    static const TForm F = Form(
        "\"YYYY-MM-DD HH:MM\"",
        [](const std::string &Text) {
            const auto Value = ParseDateMinute(Text);
            return Value && Value->Date.Year >= 2000 && Value->Date.Year <= 2255;
        },
        "a date and time \"YYYY-MM-DD HH:MM\" (years 2000 to 2255)");
    return F;
}

TForm HexTable(size_t Count) {
    return Form(
        "HEX*" + std::to_string(Count),
        [Count](const std::string &Text) {
            const auto Bytes = ParseHexBytes(Text);
            return Bytes && Bytes->size() == Count;
        },
        "exactly " + std::to_string(Count) + " bytes in hex (e.g. 0102...)");
}

const TForm &HexAny() {
    static const TForm F = Form(
        "HEX",
        [](const std::string &Text) {
            const auto Bytes = ParseHexBytes(Text);
            return Bytes && Bytes->size() <= 255;
        },
        "1 to 255 bytes in hex (e.g. \"33 01 02 00 36\")");
    return F;
}

const TForm &CardRecord() {
    static const TForm F = Form(
        "HEX*16|HEX*20",
        [](const std::string &Text) {
            const auto Bytes = ParseHexBytes(Text);
            return Bytes && (Bytes->size() == 16 || Bytes->size() == 20);
        },
        "a card record: 16 bytes in hex (record bytes 4 to 19), or all 20");
    return F;
}

const TForm &Switch() {
    static const TForm F = Form(
        "on|off", [](const std::string &Text) { return ParseSwitch(Text).has_value(); },
        "on or off");
    return F;
}

TForm Text(size_t Max, const std::string &What) {
    return Form(
        "TEXT", [Max](const std::string &Value) { return !Value.empty() && Value.size() <= Max; },
        What + " (1 to " + std::to_string(Max) + " characters)");
}

uint8_t U8(const std::string &Text) { return static_cast<uint8_t>(*ParseNumber(Text)); }
uint16_t U16(const std::string &Text) { return static_cast<uint16_t>(*ParseNumber(Text)); }
uint32_t U32(const std::string &Text) { return static_cast<uint32_t>(*ParseNumber(Text)); }
std::vector<uint8_t> Hex(const std::string &Text) { return *ParseHexBytes(Text); }

TDateTime SeasonValue(const std::string &Text) {
    const TDateMinute V = *ParseDateMinute(Text);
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
    return common::DateTimeText(static_cast<int>(F.Year), F.Month, F.Day, F.Hour, F.Minute, F.Second,
                                ' ');
}

// The commands that are safe to send again when no reply came, as they
// were registered (for the list in --help).
std::vector<std::string> &RepeatableNames() {
    static std::vector<std::string> Names;
    return Names;
}

// Selects Sub's command when it is on the command line.  A Repeatable
// command may be sent again (--retries on UDP): it reads, or it sets what
// it sets to the same value however often it arrives.
void On(TCommandLine &Line, CLI::App *Sub, const std::string &Name, TRun Run, bool Repeatable,
        std::function<void()> Check = {}) {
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

// --- clock ------------------------------------------------------------------

void AddClock(TCommandLine &L) {
    CLI::App *Clock = Group(L.App, "clock", "The controller's clock and its summer/winter time");

    On(
        L,
        Clock->add_subcommand("set", "Set the controller's clock from this computer's local time"),
        "clock set", [](TSession &S) { return S.FromInteger(S.Controller().SendPCTime()); }, true);

    On(
        L, Clock->add_subcommand("get", "Read the controller's clock"), "clock get",
        [](TSession &S) {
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
        },
        true);

    for (const bool Summer : {true, false}) {
        const std::string Name = Summer ? "summer" : "winter";
        auto Args = std::make_shared<std::pair<std::string, std::string>>();
        CLI::App *Sub =
            Clock->add_subcommand(Name, Summer ? "Send the summer-time setting: two date-times"
                                               : "Send the winter-time setting: two date-times");
        Sub->add_option("first", Args->first, "first date-time, \"YYYY-MM-DD HH:MM\"")
            ->required()
            ->type_name(SeasonDateTime().Type)
            ->check(SeasonDateTime().Check);
        Sub->add_option("second", Args->second, "second date-time, \"YYYY-MM-DD HH:MM\"")
            ->required()
            ->type_name(SeasonDateTime().Type)
            ->check(SeasonDateTime().Check);
        On(
            L, Sub, "clock " + Name,
            [Args, Summer](TSession &S) {
                const TDateTime First = SeasonValue(Args->first);
                const TDateTime Second = SeasonValue(Args->second);
                return S.FromInteger(Summer ? S.Controller().SendSetSummerTime(First, Second)
                                            : S.Controller().SendSetWinterTime(First, Second));
            },
            true);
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
        CLI::App *Sub =
            Cards->add_subcommand(Name, Sorted ? "Put a card at a position of the sorted list"
                                               : "Add a card to the unsorted list");
        if (Sorted)
            Sub->add_option("index", A->Index, "position in the sorted list")
                ->required()
                ->type_name(Word().Type)
                ->check(Word().Check);
        CLI::Option *CardOption = Sub->add_option("card", A->Card, "card number, decimal")
                                      ->type_name(Card().Type)
                                      ->check(Card().Check);
        CLI::Option *Record = Sub->add_option(
            "--record", A->Record,
            "B form: the host's card record in hex, bytes 4 to 19 (16 bytes) or all 20; "
            "the library sends bytes 19 down to 4");
        Record->type_name(CardRecord().Type)->check(CardRecord().Check);
        std::vector<CLI::Option *> AForm;
        AForm.push_back(
            Sub->add_option("--value32", A->Value32, "32-bit value of the card entry (default 0)")
                ->type_name(DWord().Type)
                ->check(DWord().Check));
        AForm.push_back(
            Sub->add_option("--value16", A->Value16, "16-bit value of the card entry (default 0)")
                ->type_name(Word().Type)
                ->check(Word().Check));
        CLI::Option *From = Sub->add_option("--from", A->From,
                                            "first day of validity, YYYY-MM-DD (default: "
                                            "the library's period 2000-01-01 to 2063-12-31)")
                                ->type_name(CardDate().Type)
                                ->check(CardDate().Check);
        CLI::Option *To = Sub->add_option("--to", A->To, "last day of validity, YYYY-MM-DD")
                              ->type_name(CardDate().Type)
                              ->check(CardDate().Check);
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
            if (!A->From.empty() && !A->To.empty() && A->To < A->From)
                throw CLI::ValidationError("--to", "'" + A->To + "' is before --from '" + A->From +
                                                       "': the period of validity is reversed");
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
            Sorted, Check);
    }
    AddImport(L, Cards);
}

// --- transaction log -------------------------------------------------------

volatile std::sig_atomic_t Interrupted = 0;

}  // namespace

bool WasInterrupted() { return Interrupted != 0; }

namespace {

void OnInterrupt(int) { Interrupted = 1; }

// SIGINT and SIGTERM end `log --follow` after the exchange under way.
void CatchInterrupts() {
    struct sigaction Action {};
    Action.sa_handler = OnInterrupt;
    sigemptyset(&Action.sa_mask);
    sigaction(SIGINT, &Action, nullptr);
    sigaction(SIGTERM, &Action, nullptr);
}

// Waits Ms, in short steps so that an interrupt ends the wait at once.
void Wait(int Ms) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    while (!Interrupted && std::chrono::steady_clock::now() < End)
        std::this_thread::sleep_for(std::chrono::milliseconds(Ms < 20 ? Ms : 20));
}

struct TLogArgs {
    unsigned Max = 0;
    bool Follow = false;
    int IntervalMs = 1000;
};

// What one read of the log gave.
enum class TRead { Record, Empty, Refused, Silent, Damaged };

// A damaged or foreign reply to a record request is read again this often
// (on UDP --retries, when given, in its place).
constexpr int DamagedRereads = 3;

TReport DrainLog(TSession &S, const TLogArgs &A) {
    const bool Progress = !S.Tracing() && isatty(STDERR_FILENO);
    const int Rereads = S.Udp() && S.Options().Retries ? *S.Options().Retries : DamagedRereads;
    unsigned Count = 0;
    unsigned Repeated = 0;
    unsigned Damaged = 0;  // damaged replies in a row
    unsigned Silent = 0;   // unanswered requests in a row
    bool HavePrevious = false;
    uint8_t Previous[14] = {};
    uint16_t PreviousTag = 0;
    bool ToldSilent = false;
    const char *End = "empty";
    TOutcome Outcome = TOutcome::Accepted;
    std::optional<uint8_t> RefusedStatus;
    for (;;) {
        if (Interrupted) {
            End = "interrupted";
            break;
        }
        if (A.Max && Count >= A.Max) {
            End = "max";
            break;
        }
        uint8_t Record[14] = {};
        uint16_t Tag = 0;
        bool NeedsAck = false;
        TRead Read = TRead::Record;
        if (S.Controller().PeekTransaction(Record, &Tag, &NeedsAck) != 1) {
            // Only an acknowledgement of the request says that the log is
            // empty; any other bytes are a record damaged on the way (or
            // a reply of something else), which the controller still
            // holds and delivers again.
            if (S.Acknowledgement())
                Read = S.Reply().Status == 0 ? TRead::Empty : TRead::Refused;
            else
                Read = S.Reply().Length == 0 ? TRead::Silent : TRead::Damaged;
        }
        if (Read == TRead::Damaged) {
            Silent = 0;
            if (++Damaged <= static_cast<unsigned>(Rereads)) continue;
            std::fprintf(stderr,
                         "virede: log: %u damaged replies in a row; the record is still in the "
                         "controller's log\n",
                         Damaged);
            End = "damaged";
            Outcome = TOutcome::NoReply;
            break;
        }
        if (Read == TRead::Silent) {
            Damaged = 0;
            if (++Silent <= static_cast<unsigned>(S.Resends())) continue;
            if (A.Follow) {
                if (!ToldSilent) std::fputs("virede: log: no reply, still trying\n", stderr);
                ToldSilent = true;
                Silent = 0;
                Wait(A.IntervalMs);
                continue;
            }
            End = "no reply";
            Outcome = TOutcome::NoReply;
            break;
        }
        Damaged = 0;
        Silent = 0;
        ToldSilent = false;
        if (Read == TRead::Refused) {
            End = "refused";
            Outcome = TOutcome::Refused;
            RefusedStatus = S.Reply().Status;
            break;
        }
        if (Read == TRead::Empty) {
            if (!A.Follow) break;
            Wait(A.IntervalMs);
            continue;
        }
        // A record comes again when its acknowledgement was lost: the same
        // tag, the same bytes.  It is acknowledged again and shown once.
        const bool Again =
            HavePrevious && Tag == PreviousTag && std::memcmp(Record, Previous, sizeof Record) == 0;
        if (Again) {
            ++Repeated;
        } else {
            if (Progress) std::fputs("\r\033[K", stderr);
            nlohmann::json Object = {{"command", "log"}, {"outcome", "accepted"}};
            Object.update(RecordJson(Record));
            // Shown before it is acknowledged: a record that could not be
            // written stays in the controller.
            if (!S.PrintLine(Object, RecordText(Record))) {
                End = "output failed";
                Outcome = TOutcome::NoReply;
                break;
            }
            ++Count;
            if (Progress) {
                std::fprintf(stderr, "reading the log: %u record%s", Count, Count == 1 ? "" : "s");
                std::fflush(stderr);
            }
        }
        std::memcpy(Previous, Record, sizeof Record);
        PreviousTag = Tag;
        HavePrevious = true;
        if (NeedsAck) S.Controller().AcknowledgeTransaction(Tag);
    }
    if (Progress && Count) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    TReport R;
    R.Outcome = Outcome;
    R.Data["records"] = Count;
    R.Data["repeated"] = Repeated;
    R.Data["end"] = End;
    if (RefusedStatus) R.Data["status"] = *RefusedStatus;
    R.Text = std::to_string(Count) + (Count == 1 ? " record" : " records");
    if (std::strcmp(End, "max") == 0) R.Text += " (--max reached)";
    if (std::strcmp(End, "interrupted") == 0) R.Text += " (interrupted)";
    if (Repeated)
        R.Text += ", " + std::to_string(Repeated) + " repeated " +
                  (Repeated == 1 ? "delivery" : "deliveries") + " left out";
    if (Outcome != TOutcome::Accepted) {
        R.Text += ", then " + std::string(End);
        if (RefusedStatus) {
            char Status[16];
            std::snprintf(Status, sizeof Status, " (status %02X)", *RefusedStatus);
            R.Text += Status;
        }
    }
    R.TextAlways = true;
    return R;
}

void AddLog(TCommandLine &L) {
    auto A = std::make_shared<TLogArgs>();
    CLI::App *Sub = L.App.add_subcommand(
        "log", "Drain the transaction log: one line per record until the controller has no more");
    Sub->add_option("--max", A->Max,
                    "stop after N records (default: no limit); the way to take part of the log")
        ->type_name("N")
        ->check(CLI::Range(0u, 1000000u));
    Sub->add_flag("--follow", A->Follow,
                  "keep draining: print records as they come until interrupted");
    Sub->add_option("--interval", A->IntervalMs,
                    "with --follow: pause in MS after the log was found empty (default 1000)")
        ->type_name("MS")
        ->check(CLI::Range(0, 3600000));
    On(
        L, Sub, "log",
        [A](TSession &S) {
            if (A->Follow) CatchInterrupts();
            return DrainLog(S, *A);
        },
        false);
}

// --- doors --------------------------------------------------------------------

void AddDoors(TCommandLine &L) {
    CLI::App *Door =
        Group(L.App, "door", "Open, lock or release a door; its open time, mode and state");

    {
        auto A = std::make_shared<std::vector<std::string>>(3, "0");
        CLI::App *Sub = Door->add_subcommand("open", "Open the door now (OpenDoorNow)");
        Sub->add_option("door", (*A)[0], "door number")
            ->required()
            ->type_name(Byte().Type)
            ->check(Byte().Check);
        Sub->add_option("a", (*A)[1], "first value byte (default 0)")
            ->type_name(Byte().Type)
            ->check(Byte().Check);
        Sub->add_option("b", (*A)[2], "second value byte (default 0)")
            ->type_name(Byte().Type)
            ->check(Byte().Check);
        On(
            L, Sub, "door open",
            [A](TSession &S) {
                return S.FromLengthFlag(
                    S.Controller().OpenDoorNow(U8((*A)[0]), U8((*A)[1]), U8((*A)[2])));
            },
            false);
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
        Sub->add_option("door", *Door8, "door number")
            ->required()
            ->type_name(Byte().Type)
            ->check(Byte().Check);
        const auto Method = Entry.Method;
        On(
            L, Sub, std::string("door ") + Entry.Name,
            [Door8, Method](TSession &S) {
                return S.FromLengthFlag((S.Controller().*Method)(U8(*Door8)));
            },
            true);
    }

    {
        auto Door8 = std::make_shared<std::string>();
        CLI::App *Sub = Door->add_subcommand("status", "Read the door's state");
        Sub->add_option("door", *Door8, "door number")
            ->required()
            ->type_name(Byte().Type)
            ->check(Byte().Check);
        On(
            L, Sub, "door status",
            [Door8](TSession &S) {
                uint8_t Status = 0xFF;
                const uint8_t Number = U8(*Door8);
                TReport R;
                if (!S.Controller().GetDoorStatus(Number, &Status)) {
                    // A 7-byte acknowledgement is the controller's refusal (of
                    // a door it does not have); anything else no valid reply.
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
            },
            true);
    }

    {
        auto A = std::make_shared<std::vector<std::string>>(3);
        CLI::App *Sub =
            Door->add_subcommand("open-time", "Set the door's open time (SetDoorOpenTime)");
        Sub->add_option("door", (*A)[0], "door number")
            ->required()
            ->type_name(Byte().Type)
            ->check(Byte().Check);
        Sub->add_option("a", (*A)[1], "first value byte")
            ->required()
            ->type_name(Byte().Type)
            ->check(Byte().Check);
        Sub->add_option("b", (*A)[2], "second value byte")
            ->required()
            ->type_name(Byte().Type)
            ->check(Byte().Check);
        On(
            L, Sub, "door open-time",
            [A](TSession &S) {
                return S.FromInteger(
                    S.Controller().SetDoorOpenTime(U8((*A)[0]), U8((*A)[1]), U8((*A)[2])));
            },
            true);
    }

    {
        auto A = std::make_shared<std::vector<std::string>>(2);
        CLI::App *Sub = Door->add_subcommand("open-mode", "Set the door's open mode");
        Sub->add_option("door", (*A)[0], "door number")
            ->required()
            ->type_name(Byte().Type)
            ->check(Byte().Check);
        Sub->add_option("mode", (*A)[1], "mode byte")
            ->required()
            ->type_name(Byte().Type)
            ->check(Byte().Check);
        On(
            L, Sub, "door open-mode",
            [A](TSession &S) {
                return S.FromStatusFlag(S.Controller().SetDoorOpenMode(U8((*A)[0]), U8((*A)[1])));
            },
            true);
    }
}

// --- time zones, tables, schedules -------------------------------------------

void AddTables(TCommandLine &L) {
    {
        auto Zone = std::make_shared<std::string>();
        auto Ranges = std::make_shared<std::vector<std::string>>();
        CLI::App *Sub = L.App.add_subcommand(
            "timezone", "Download a time zone: the ranges of the day it covers, at 5-minute steps");
        Sub->add_option("zone", *Zone, "zone number")
            ->required()
            ->type_name(Byte().Type)
            ->check(Byte().Check);
        Sub->add_option("ranges", *Ranges,
                        "ranges HH:MM-HH:MM; each covers the 5-minute slots of its start and end "
                        "and all between (none: an empty zone)")
            ->type_name(Range().Type)
            ->check(Range().Check);
        On(
            L, Sub, "timezone",
            [Zone, Ranges](TSession &S) {
                std::vector<int32_t> Minutes;
                for (const std::string &Text : *Ranges) {
                    const TMinuteRange R = *ParseMinuteRange(Text);
                    Minutes.push_back(R.Start);
                    Minutes.push_back(R.End);
                }
                const int32_t Count = static_cast<int32_t>(Ranges->size());
                return S.FromInteger(
                    S.Controller().SendTimeZoneMinutes(U8(*Zone), Count, Minutes.data()));
            },
            true);
    }

    {
        auto A = std::make_shared<std::pair<std::string, std::string>>();
        CLI::App *Sub = L.App.add_subcommand("timetable", "Download a time table of 11 bytes");
        Sub->add_option("table", A->first, "table number")
            ->required()
            ->type_name(Byte().Type)
            ->check(Byte().Check);
        Sub->add_option("bytes", A->second, "the 11 table bytes in hex")
            ->required()
            ->type_name(HexTable(11).Type)
            ->check(HexTable(11).Check);
        On(
            L, Sub, "timetable",
            [A](TSession &S) {
                const std::vector<uint8_t> Bytes = Hex(A->second);
                return S.FromInteger(S.Controller().SendTimeTable(U8(A->first), Bytes.data()));
            },
            true);
    }

    {
        auto A = std::make_shared<std::vector<std::string>>(4);
        CLI::App *Sub = L.App.add_subcommand("holiday", "Download a holiday entry of 4 bytes");
        for (int i = 0; i < 4; ++i)
            Sub->add_option("byte" + std::to_string(i + 1), (*A)[i],
                            "holiday byte " + std::to_string(i + 1))
                ->required()
                ->type_name(Byte().Type)
                ->check(Byte().Check);
        On(
            L, Sub, "holiday",
            [A](TSession &S) {
                return S.FromInteger(
                    S.Controller().SendHoliday(U8((*A)[0]), U8((*A)[1]), U8((*A)[2]), U8((*A)[3])));
            },
            false);
    }

    {
        auto Bytes = std::make_shared<std::string>();
        CLI::App *Sub = L.App.add_subcommand("pin-disable", "Download the PIN-disable time table");
        Sub->add_option("bytes", *Bytes, "the 16 table bytes in hex")
            ->required()
            ->type_name(HexTable(16).Type)
            ->check(HexTable(16).Check);
        On(
            L, Sub, "pin-disable",
            [Bytes](TSession &S) {
                const std::vector<uint8_t> Table = Hex(*Bytes);
                return S.FromInteger(S.Controller().SendPinDisableTimeTable(Table.data()));
            },
            true);
    }

    for (const bool Open : {true, false}) {
        auto Bytes = std::make_shared<std::string>();
        const std::string Name = Open ? "auto-open" : "auto-close";
        CLI::App *Sub = L.App.add_subcommand(
            Name, Open ? "Download the schedule by which the door opens automatically"
                       : "Download the schedule by which the door is forced closed automatically");
        Sub->add_option("bytes", *Bytes, "the 16 schedule bytes in hex")
            ->required()
            ->type_name(HexTable(16).Type)
            ->check(HexTable(16).Check);
        On(
            L, Sub, Name,
            [Bytes, Open](TSession &S) {
                const std::vector<uint8_t> Schedule = Hex(*Bytes);
                return S.FromStatusFlag(
                    Open ? S.Controller().SendAutoOpenDoorTimeTable(Schedule)
                         : S.Controller().SendAutoForceCloseDoorTimeTable(Schedule));
            },
            true);
    }
}

// --- access rules ---------------------------------------------------------------

void AddRules(TCommandLine &L) {
    {
        auto A = std::make_shared<std::vector<std::string>>(3);
        CLI::App *Sub = L.App.add_subcommand("antipassback", "Send the anti-passback setting");
        Sub->add_option("value", (*A)[0], "16-bit anti-passback value")
            ->required()
            ->type_name(Word().Type)
            ->check(Word().Check);
        Sub->add_option("param1", (*A)[1], "first parameter byte")
            ->required()
            ->type_name(Byte().Type)
            ->check(Byte().Check);
        Sub->add_option("param2", (*A)[2], "second parameter byte")
            ->required()
            ->type_name(Byte().Type)
            ->check(Byte().Check);
        On(
            L, Sub, "antipassback",
            [A](TSession &S) {
                return S.FromInteger(
                    S.Controller().SendAntiPassBack(U16((*A)[0]), U8((*A)[1]), U8((*A)[2])));
            },
            true);
    }

    {
        auto A = std::make_shared<std::vector<std::string>>(3);
        CLI::App *Sub = L.App.add_subcommand("group", "Define a group (sent in two frames)");
        Sub->add_option("number", (*A)[0], "group number")
            ->required()
            ->type_name(Byte().Type)
            ->check(Byte().Check);
        Sub->add_option("bits", (*A)[1], "16-bit group bits")
            ->required()
            ->type_name(Word().Type)
            ->check(Word().Check);
        Sub->add_option("table", (*A)[2], "the 16 group table bytes in hex")
            ->required()
            ->type_name(HexTable(16).Type)
            ->check(HexTable(16).Check);
        On(
            L, Sub, "group",
            [A](TSession &S) {
                const std::vector<uint8_t> Table = Hex((*A)[2]);
                return S.FromLengthResult(
                    S.Controller().SendGroup(U8((*A)[0]), U16((*A)[1]), Table.data()));
            },
            true);
    }

    {
        auto Value = std::make_shared<std::string>();
        CLI::App *Sub =
            L.App.add_subcommand("allow-any-card", "Let any card in, or only known ones");
        Sub->add_option("state", *Value, "on or off")
            ->required()
            ->type_name(Switch().Type)
            ->check(Switch().Check);
        On(
            L, Sub, "allow-any-card",
            [Value](TSession &S) {
                return S.FromStatusFlag(S.Controller().SetAllowAnyCard(*ParseSwitch(*Value)));
            },
            true);
    }
}

// --- device administration ----------------------------------------------------

void AddDevice(TCommandLine &L) {
    On(
        L, L.App.add_subcommand("reset", "Reset the controller"), "reset",
        [](TSession &S) { return S.FromInteger(S.Controller().ResetController()); }, false);

    CLI::App *Device =
        Group(L.App, "device-id", "Write the device ID: begin, set, end (in this order)");
    On(
        L, Device->add_subcommand("begin", "Announce a new device ID (BeginSetDeviceID)"),
        "device-id begin",
        [](TSession &S) { return S.FromStatusFlag(S.Controller().BeginSetDeviceID()); }, false);
    On(
        L, Device->add_subcommand("end", "Conclude the device ID change (EndSetDeviceID)"),
        "device-id end",
        [](TSession &S) { return S.FromStatusFlag(S.Controller().EndSetDeviceID()); }, false);
    {
        auto A = std::make_shared<std::vector<std::string>>(3);
        CLI::App *Sub = Device->add_subcommand(
            "set", "Give the controller at --id its device ID (takes 2 seconds)");
        Sub->add_option("a", (*A)[0], "first value byte")
            ->required()
            ->type_name(Byte().Type)
            ->check(Byte().Check);
        Sub->add_option("b", (*A)[1], "second value byte")
            ->required()
            ->type_name(Byte().Type)
            ->check(Byte().Check);
        Sub->add_option("id", (*A)[2], "device ID, up to 8 characters")
            ->required()
            ->type_name(Text(8, "a device ID").Type)
            ->check(Text(8, "a device ID").Check);
        On(
            L, Sub, "device-id set",
            [A](TSession &S) {
                return S.FromInteger(
                    S.Controller().SendSetDeviceID(U8((*A)[0]), U8((*A)[1]), (*A)[2]));
            },
            false);
    }

    {
        auto A = std::make_shared<std::pair<std::string, std::string>>();
        CLI::App *Sub = L.App.add_subcommand(
            "set-address",
            "Give the controller with this device ID a new address (takes 2 seconds); "
            "then use --id NEW");
        Sub->add_option("new", A->first, "new controller address")
            ->required()
            ->type_name(Byte().Type)
            ->check(Byte().Check);
        Sub->add_option("device-id", A->second, "the controller's device ID")
            ->required()
            ->type_name(Text(8, "a device ID").Type)
            ->check(Text(8, "a device ID").Check);
        On(
            L, Sub, "set-address",
            [A](TSession &S) {
                const uint8_t New = U8(A->first);
                TReport R = S.FromInteger(S.Controller().SendSetControllerID(New, A->second));
                R.Data["address"] = New;
                if (R.Outcome == TOutcome::Accepted)
                    R.Text = "accepted: address " + std::to_string(New) + " (use --id " +
                             std::to_string(New) + " from now on)";
                return R;
            },
            false);
    }

    {
        auto Value = std::make_shared<std::string>();
        CLI::App *Sub = L.App.add_subcommand("lcd", "Write the text of the controller's display");
        Sub->add_option("text", *Value, "up to 16 characters")
            ->required()
            ->type_name(Text(16, "a display text").Type)
            ->check(Text(16, "a display text").Check);
        On(
            L, Sub, "lcd",
            [Value](TSession &S) { return S.FromInteger(S.Controller().SendSetLCDText(*Value)); },
            true);
    }

    On(
        L, L.App.add_subcommand("info", "Read the controller's information block"), "info",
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
        },
        true);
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
        Sub->add_option("bytes", A->Bytes, "the bytes in hex")
            ->required()
            ->type_name(HexAny().Type)
            ->check(HexAny().Check);
        Sub->add_flag("--checksum", A->Checksum, "append the additive checksum of the bytes");
        Sub->add_flag("--receive", A->Receive, "then read what comes back (DirectReceive)");
        On(
            L, Sub, "raw send",
            [A](TSession &S) {
                std::vector<uint8_t> Bytes = Hex(A->Bytes);
                if (A->Checksum)
                    Bytes.push_back(TBasicCom::Checksum(Bytes.data(), int(Bytes.size())));
                S.Controller().DirectSend(Bytes.data(), static_cast<int32_t>(Bytes.size()));
                TReport R;
                R.Data["sent"] = ToHex(Bytes.data(), Bytes.size());
                R.Text = "sent " + ToHex(Bytes.data(), Bytes.size());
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
            },
            false);
    }
    On(
        L, Raw->add_subcommand("receive", "Read whatever arrives (DirectReceive)"), "raw receive",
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
        },
        false);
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

// --- link options ------------------------------------------------------------

bool ValidUdp(const std::string &Text) {
    std::string Host;
    uint16_t Port;
    return SplitHostPort(Text, Host, Port);
}

bool ValidSerial(const std::string &Text) {
    return !Text.empty() && !platform::SerialDevicePath(Text).empty();
}

constexpr const char *UdpWhat = "HOST or HOST:PORT with a port from 1 to 65535";
constexpr const char *SerialWhat =
    "a serial port: COMn (n from 1, taken as /dev/ttyS(n-1)) or a device path beginning with /";

// The link and output options, for the subcommands' --help.
constexpr const char *LinkHelp =
    "Link options (before or after the command):\n"
    "  --udp HOST[:PORT]    UDP destination (default 127.0.0.1:1001; env VIREDE_UDP)\n"
    "  --serial PORT        serial port COMn or a device path (env VIREDE_SERIAL)\n"
    "  --id N               controller address 0 to 255 (default 1; env VIREDE_ID)\n"
    "  --timeout MS         give up waiting for a reply after MS (default 1000; env "
    "VIREDE_TIMEOUT)\n"
    "  --retries N          UDP: send a command that is safe to repeat again up to N times\n"
    "                       when nothing came back; serial: read attempts per reply\n"
    "  --retry-sleep MS     serial: pause between read attempts\n"
    "  --trace              every frame in hex on standard error\n"
    "  --json               JSON objects instead of human lines\n"
    "Exit status: 0 accepted, 1 refused, 2 no valid reply, 64 usage error.\n";

void AddLinkOptions(TCommandLine &L) {
    CLI::App &App = L.App;
    const std::string Links = "Link";
    L.UdpOption = App.add_option("--udp", L.Link.Udp,
                                 "UDP destination HOST[:PORT] (default 127.0.0.1:1001; "
                                 "environment VIREDE_UDP)")
                      ->group(Links)
                      ->type_name("HOST[:PORT]")
                      ->check(Form("", ValidUdp, UdpWhat).Check);
    L.SerialOption = App.add_option("--serial", L.Link.Serial,
                                    "serial port: COMn or a device path such as /dev/pts/5 "
                                    "(environment VIREDE_SERIAL)")
                         ->type_name("PORT")
                         ->group(Links)
                         ->check(Form("", ValidSerial, SerialWhat).Check)
                         ->excludes("--udp");
    L.IdOption =
        App.add_option("--id", L.Link.Id, "controller address (default 1; environment VIREDE_ID)")
            ->type_name("N")
            ->group(Links)
            ->check(CLI::Range(0, 255));
    L.TimeoutOption =
        App.add_option("--timeout", L.Link.TimeoutMs,
                       "give up waiting for a reply after MS milliseconds (default 1000; "
                       "environment VIREDE_TIMEOUT)")
            ->type_name("MS")
            ->group(Links)
            ->check(CLI::Range(0, 3600000));
    App.add_option("--retries", L.Link.Retries,
                   "UDP: send a command that is safe to repeat (listed below) again up to N "
                   "times when nothing came back (default 0); serial link: read attempts per "
                   "reply (default: from --timeout)")
        ->type_name("N")
        ->group(Links)
        ->check(CLI::Range(0, 100000));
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
}

// The options of the main command line that take a value.
bool TakesValue(std::string_view Option) {
    for (const char *Name :
         {"--udp", "--serial", "--id", "--timeout", "--retries", "--retry-sleep"})
        if (Option == Name) return true;
    return false;
}

struct TCommandGroup {
    const char *Names[7];
    void (*Add)(TCommandLine &);
};

constexpr TCommandGroup Groups[] = {
    {{"clock"}, AddClock},
    {{"card", "cards"}, AddCards},
    {{"log"}, AddLog},
    {{"door"}, AddDoors},
    {{"timezone", "timetable", "holiday", "pin-disable", "auto-open", "auto-close"}, AddTables},
    {{"antipassback", "group", "allow-any-card"}, AddRules},
    {{"reset", "device-id", "set-address", "lcd", "info"}, AddDevice},
    {{"raw"}, AddRaw},
    {{"about"}, AddAbout},
    {{"batch"}, AddBatch},
};

// Shows the link options in the --help of every subcommand.
void LinkFooters(CLI::App &App) {
    for (CLI::App *Sub : App.get_subcommands([](CLI::App *) { return true; })) {
        Sub->footer(LinkHelp);
        LinkFooters(*Sub);
    }
}

std::optional<std::string> Environment(const char *Name) {
    const char *Value = std::getenv(Name);
    if (!Value) return std::nullopt;
    return std::string(Value);
}

}  // namespace

std::string CommandWord(const std::vector<std::string> &Args) {
    for (size_t i = 0; i < Args.size(); ++i) {
        const std::string &A = Args[i];
        if (A == "--help" || A == "-h" || A == "--") return {};
        if (A == "--version") return A;
        if (A.size() > 1 && A[0] == '-') {
            if (TakesValue(A)) ++i;
            continue;
        }
        return A;
    }
    return {};
}

void Register(TCommandLine &L, std::string_view Command, bool LinkOptions) {
    CLI::App &App = L.App;
    App.require_subcommand(1);
    if (LinkOptions) {
        App.fallthrough();
        App.set_version_flag("--version", "virede " VIREDE_CLI_VERSION);
        AddLinkOptions(L);
    }
    const TCommandGroup *Only = nullptr;
    for (const TCommandGroup &G : Groups)
        for (const char *Name : G.Names)
            if (Name && Command == Name) Only = &G;
    RepeatableNames().clear();
    if (Only) {
        Only->Add(L);
    } else if (Command == "--version") {
        // Nothing but the version to show.
    } else {
        for (const TCommandGroup &G : Groups) G.Add(L);
    }
    if (!LinkOptions) return;
    std::string Repeatable;
    for (const std::string &Name : RepeatableNames())
        Repeatable += (Repeatable.empty() ? "" : ", ") + Name;
    App.footer(
        "Exit status: 0 accepted, 1 refused, 2 no valid reply, 64 usage error.\n"
        "Environment: VIREDE_UDP, VIREDE_SERIAL, VIREDE_ID and VIREDE_TIMEOUT give the "
        "link options that the command line does not.\n"
        "Safe to repeat, so sent again with --retries on UDP when nothing came back: " +
        Repeatable +
        ". The log reads a record again by itself; the other commands are sent once.\n"
        "Run 'virede COMMAND --help' for the arguments of a command.\n");
    LinkFooters(App);
}

std::string ApplyEnvironment(TCommandLine &L) {
    if (!L.UdpOption) return {};
    if (!L.UdpOption->count() && !L.SerialOption->count()) {
        const auto Udp = Environment("VIREDE_UDP");
        const auto Serial = Environment("VIREDE_SERIAL");
        if (Udp && Serial)
            return "VIREDE_UDP and VIREDE_SERIAL are both set: unset one, or give --udp or "
                   "--serial";
        if (Udp) {
            if (!ValidUdp(*Udp)) return "VIREDE_UDP: '" + *Udp + "' is not " + UdpWhat;
            L.Link.Udp = *Udp;
        }
        if (Serial) {
            if (!ValidSerial(*Serial))
                return "VIREDE_SERIAL: '" + *Serial + "' is not " + SerialWhat;
            L.Link.Serial = *Serial;
        }
    }
    if (!L.IdOption->count()) {
        if (const auto Id = Environment("VIREDE_ID")) {
            const auto Value = ParseNumber(*Id);
            if (!Value || *Value > 255)
                return "VIREDE_ID: '" + *Id + "' is not a controller address from 0 to 255";
            L.Link.Id = static_cast<int>(*Value);
        }
    }
    if (!L.TimeoutOption->count()) {
        if (const auto Timeout = Environment("VIREDE_TIMEOUT")) {
            const auto Value = ParseNumber(*Timeout);
            if (!Value || *Value > 3600000)
                return "VIREDE_TIMEOUT: '" + *Timeout +
                       "' is not a time in milliseconds from 0 to 3600000";
            L.Link.TimeoutMs = static_cast<int>(*Value);
        }
    }
    if (!L.Link.Serial.empty() && L.Link.Retries && *L.Link.Retries < 1)
        return "--retries: the serial link needs at least 1 read attempt";
    return {};
}

std::string ParseBatchLine(TCommandLine &L, const std::string &Text) {
    std::vector<std::string> Words = CLI::detail::split_up(Text);
    Register(L, Words.empty() ? std::string_view() : std::string_view(Words.front()), false);
    std::reverse(Words.begin(), Words.end());
    try {
        L.App.parse(Words);
    } catch (const CLI::CallForHelp &) {
        return "--help is not for a batch: run 'virede COMMAND --help'";
    } catch (const CLI::ParseError &E) {
        const std::vector<std::string> Rest = L.App.remaining();
        if (!Rest.empty() && dynamic_cast<const CLI::RequiredError *>(&E))
            return "unknown command or argument '" + Rest.front() + "'";
        return E.what();
    }
    if (L.Selected == "batch") return "a batch cannot run a batch";
    return {};
}

}  // namespace virede::cli
