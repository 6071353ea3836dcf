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

#include "ArgumentForms.h"
#include "CommandTable.h"
#include "Conversions.h"
#include "Errors.h"
#include "Parse.h"
#include "Record.h"
#include "SerialPort.h"
#include "common/DoorState.h"
#include "common/TimeText.h"

namespace virede::cli {

namespace {

// --- the groups of the tables ------------------------------------------------
//
// The commands of a common shape are rows of the tables (CommandTable.cpp);
// a group adds its rows, and its irregular commands, in the order of its
// --help.

void AddClock(TCommandLine &L) {
    AddRows(L, Group(L.App, "clock", "The controller's clock and its summer/winter time"),
            ClockCommands());
}

// --- cards ------------------------------------------------------------------

struct TCardArgs {
    // The arguments stay texts until the command runs, so an empty one means that it was not
    // given. Index is filled for the sorted list only.
    std::string Index;
    std::string Card;
    // The "0" here and in Value16 gives the number helpers something to read when the option is
    // left out.
    std::string Value32 = "0";
    std::string Value16 = "0";
    std::string From;
    std::string To;
    // A non-empty record selects the B form; otherwise the card is sent in the A form from the
    // separate fields.
    std::string Record;
    bool Alt = false;
};

// Registers both variants from one loop body. The sorted one takes a position and may take --alt,
// and a record replaces its card number; the unsorted one has neither position nor --alt and needs
// the card number even beside a record.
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
        // Not marked as required, because on the sorted list --record can stand in for it. Check
        // below enforces the rule for both lists.
        CLI::Option *CardOption = Sub->add_option("card", A->Card, "card number, decimal")
                                      ->type_name(Card().Type)
                                      ->check(Card().Check);
        CLI::Option *Record = Sub->add_option(
            "--record", A->Record,
            "B form: the host's card record in hex, bytes 4 to 19 (16 bytes) or all 20; "
            "the library sends bytes 19 down to 4");
        Record->type_name(CardRecord().Type)->check(CardRecord().Check);
        // Collects the options that only the A form sends, so that one loop can exclude them all
        // from --record. A new A-form option has to be added here too, or it would be accepted
        // beside a record and then ignored.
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
        // Set in both directions, so that either date alone is a usage error. The closure relies
        // on this when it looks at From only.
        From->needs(To);
        To->needs(From);
        AForm.push_back(From);
        AForm.push_back(To);
        if (Sorted)
            AForm.push_back(
                Sub->add_flag("--alt", A->Alt, "send with the alternative command code 0x34"));
        // An exclusion counts options given on the command line; the "0" defaults of the value
        // options do not clash with --record.
        for (CLI::Option *Option : AForm) Record->excludes(Option);
        // On the unsorted list the card number is passed together with the record, so there the
        // two have to be allowed side by side.
        if (Sorted) Record->excludes(CardOption);

        const std::string Command = "card " + Name;
        // Holds the rules that involve several arguments at once, which the check of a single
        // option cannot see. On runs it at the end of the parse, so a violation is reported as a
        // usage error before anything is sent.
        auto Check = [A, Sorted] {
            if (A->Card.empty() && (!Sorted || A->Record.empty()))
                throw CLI::ValidationError("card", Sorted ? "a card number is needed (or --record)"
                                                          : "a card number is needed");
            // Compares the texts. In the zero-padded form YYYY-MM-DD their order is the calendar
            // order: "2024-12-31" sorts before "2025-01-01". Equal dates pass, for a card valid on
            // one day.
            if (!A->From.empty() && !A->To.empty() && A->To < A->From)
                throw CLI::ValidationError("--to", "'" + A->To + "' is before --from '" + A->From +
                                                       "': the period of validity is reversed");
        };
        // Sorted serves as the repeat flag as well: putting a card at a given position again
        // leaves the same entry, while an addition to the unsorted list is not registered as
        // repeatable.
        On(
            L, Sub, Command,
            [A, Sorted](TSession &S) {
                TController &C = S.Controller();
                if (!A->Record.empty()) {
                    std::vector<uint8_t> Bytes = Hex(A->Record);
                    uint8_t Rec[20] = {};
                    // Sixteen bytes are record bytes 4 to 19: Bytes[0] goes to Rec[4], Bytes[15]
                    // to Rec[19], and Rec[0] to Rec[3] stay zero. A full record of 20 bytes starts
                    // at Rec[0].
                    const size_t Skip = Bytes.size() == 16 ? 4 : 0;
                    for (size_t i = 0; i < Bytes.size(); ++i) Rec[Skip + i] = Bytes[i];
                    return S.FromLengthResult(
                        Sorted ? C.AddSortedCardB(U16(A->Index), Rec)
                               : C.AddUnSortedCardB(*ParseCardNumber(A->Card), Rec));
                }
                // Value32 lies in memory least significant byte first, so it
                // travels most significant byte first.
                const uint32_t V = U32(A->Value32);
                // For example 0x12345678 is stored as 78 56 34 12.
                const uint8_t Value32[4] = {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16),
                                            uint8_t(V >> 24)};
                // One test is enough, since the parse lets neither date through without the other.
                // Without dates, empty texts go along with a false flag.
                const bool UseDates = !A->From.empty();
                const std::string Start = UseDates ? CardDateText(A->From) : std::string();
                const std::string End = UseDates ? CardDateText(A->To) : std::string();
                const uint32_t CardNo = *ParseCardNumber(A->Card);
                // Goes through an unsigned 16-bit value into a wider signed one, so 65535 stays
                // 65535 and does not turn into -1.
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

// Nothing in this file clears the flag, so once a signal has come the answer stays true for the
// rest of the run.
bool WasInterrupted() { return Interrupted != 0; }

namespace {

// Does no more than set a volatile sig_atomic_t, which a signal handler may do at any moment.
// Printing or ending the program here could break into the middle of an exchange or an output
// line; the loops look at the flag instead.
void OnInterrupt(int) { Interrupted = 1; }

// SIGINT and SIGTERM end `log --follow` after the exchange under way.
void CatchInterrupts() {
    // The empty braces zero the structure, flags included. SA_RESTART is therefore not set, and a
    // system call that the signal interrupts may return early with EINTR.
    struct sigaction Action {};
    Action.sa_handler = OnInterrupt;
    sigemptyset(&Action.sa_mask);
    sigaction(SIGINT, &Action, nullptr);
    sigaction(SIGTERM, &Action, nullptr);
}

// Waits Ms, in short steps so that an interrupt ends the wait at once.
void Wait(int Ms) {
    // Uses the steady clock, so that a change of the computer's time neither stretches nor cuts
    // the wait. The flag is looked at between steps of at most 20 ms: a wait of 50 ms takes up to
    // three of them, and a wait of 0 returns without sleeping.
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    while (!Interrupted && std::chrono::steady_clock::now() < End)
        std::this_thread::sleep_for(std::chrono::milliseconds(Ms < 20 ? Ms : 20));
}

struct TLogArgs {
    // 0 means no limit.
    unsigned Max = 0;
    bool Follow = false;
    // The pause between requests while following, used after an empty log and also when the
    // controller has stopped answering.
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
    // Registered as not repeatable because DrainLog does its own repeating, request by request,
    // with a separate count for silence and for damage.
    On(
        L, Sub, "log",
        [A](TSession &S) {
            // The handlers are installed for --follow alone; a plain `log` leaves the signals as
            // they were.
            if (A->Follow) CatchInterrupts();
            return DrainLog(S, *A);
        },
        false);
}

void AddDoors(TCommandLine &L) {
    AddRows(L, Group(L.App, "door", "Open, lock or release a door; its open time, mode and state"),
            DoorCommands());
}

// --- time zones, tables, schedules -------------------------------------------

// The time zone takes any number of ranges: code of its own.
void AddTimeZone(TCommandLine &L) {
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

void AddTables(TCommandLine &L) {
    AddTimeZone(L);
    AddRows(L, &L.App, TableCommands());
}

void AddRules(TCommandLine &L) { AddRows(L, &L.App, RuleCommands()); }

void AddDevice(TCommandLine &L) {
    AddRows(L, &L.App, ResetCommands());
    AddRows(L, Group(L.App, "device-id", "Write the device ID: begin, set, end (in this order)"),
            DeviceIdCommands());
    AddRows(L, &L.App, DeviceCommands());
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
    // Sets its callback directly and not through On, because it also has to clear NeedsLink: the
    // versions can be shown without a controller. Repeatable is left as it was.
    Sub->callback([&L] {
        L.Selected = "about";
        L.NeedsLink = false;
        L.Run = [](TSession &S) {
            S.Controller().About();
            TReport R;
            R.Data["version"] = S.Controller().Version();
            R.Data["tool"] = VIREDE_CLI_VERSION;
            // The version macro is joined to the texts around it by the compiler, so it has to be
            // a string literal.
            R.Text = std::string("virede " VIREDE_CLI_VERSION ", controller component ver ") +
                     S.Controller().Version();
            return R;
        };
    });
}

// --- link options ------------------------------------------------------------

bool ValidUdp(const std::string &Text) {
    // Host and port are thrown away; the verdict alone counts. The option --udp and the variable
    // VIREDE_UDP both come through here and so follow one rule.
    std::string Host;
    uint16_t Port;
    return SplitHostPort(Text, Host, Port);
}

bool ValidSerial(const std::string &Text) {
    // An empty path is how a name that cannot be mapped to a device shows itself.
    return !Text.empty() && !platform::SerialDevicePath(Text).empty();
}

// These two texts follow "is not " both in the option checks and in the messages of
// ApplyEnvironment, so they have to fit that sentence.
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
    // The option pointers are kept in L because ApplyEnvironment needs their count(): the value
    // alone does not tell a given default from an option left out. The type in Form is empty since
    // type_name sets it here.
    L.UdpOption = App.add_option("--udp", L.Link.Udp,
                                 "UDP destination HOST[:PORT] (default 127.0.0.1:1001; "
                                 "environment VIREDE_UDP)")
                      ->group(Links)
                      ->type_name("HOST[:PORT]")
                      ->check(Form("", ValidUdp, UdpWhat).Check);
    // Has to come after --udp: excludes looks the other option up by name and CLI11 throws when it
    // does not exist yet.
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
    // One option with two meanings, by the kind of link. 0 is accepted here because it is valid on
    // UDP; the minimum of 1 for a serial link is checked in ApplyEnvironment, when the link is
    // known.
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
    // Has to list the options of AddLinkOptions that take a value. If one is missing, CommandWord
    // takes its value for the command. The form --id=5 does not match, and rightly so, since its
    // value is in the same word.
    for (const char *Name :
         {"--udp", "--serial", "--id", "--timeout", "--retries", "--retry-sleep"})
        if (Option == Name) return true;
    return false;
}

struct TCommandGroup {
    // Unused places are null, and Register skips them. The longest entry has six names, so there
    // is room for one more before the size has to grow.
    const char *Names[7];
    void (*Add)(TCommandLine &);
};

// The names have to match the subcommands and aliases that the functions register, because
// Register chooses by them. A command whose name is missing here still works, but at the cost of
// registering every group.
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
    // The filter that accepts everything is needed: without an argument get_subcommands returns
    // the subcommands that were parsed, and none have been at this point. The recursion reaches
    // commands below a group, such as `door open`.
    for (CLI::App *Sub : App.get_subcommands([](CLI::App *) { return true; })) {
        Sub->footer(LinkHelp);
        LinkFooters(*Sub);
    }
}

// Tells an unset variable from an empty one: the first gives no value, the second an empty text
// that is then checked like any other. The copy keeps the text independent of later changes to the
// environment.
std::optional<std::string> Environment(const char *Name) {
    const char *Value = std::getenv(Name);
    if (!Value) return std::nullopt;
    return std::string(Value);
}

}  // namespace

// Finds the command before the real parse, so that Register can add its group alone. It need not
// be exact: an empty result or an unknown word makes Register add every group, and the parse then
// decides.
std::string CommandWord(const std::vector<std::string> &Args) {
    for (size_t i = 0; i < Args.size(); ++i) {
        const std::string &A = Args[i];
        // Help asked for before any command has to list them all, which the empty result brings
        // about.
        if (A == "--help" || A == "-h" || A == "--") return {};
        if (A == "--version") return A;
        // A lone "-" is too short to be an option and is returned as a word.
        if (A.size() > 1 && A[0] == '-') {
            // Skips the value too: in `--id 5 door open` both --id and 5 are passed over and
            // "door" is returned. A value missing at the end just ends the loop.
            if (TakesValue(A)) ++i;
            continue;
        }
        return A;
    }
    return {};
}

// Builds the command line in L and has to run before the parse. LinkOptions is false for a line of
// a batch, which then has neither link options nor the long help texts.
void Register(TCommandLine &L, std::string_view Command, bool LinkOptions) {
    CLI::App &App = L.App;
    App.require_subcommand(1);
    if (LinkOptions) {
        // Lets the link options stand behind the command as well. CLI11 hands this setting to
        // subcommands when they are created, so it has to come before the groups are added.
        App.fallthrough();
        App.set_version_flag("--version", "virede " VIREDE_CLI_VERSION);
        AddLinkOptions(L);
    }
    const TCommandGroup *Only = nullptr;
    for (const TCommandGroup &G : Groups)
        for (const char *Name : G.Names)
            if (Name && Command == Name) Only = &G;
    // The list outlives a single call, and a process can register many times, once per batch line.
    // Without this the names would pile up.
    RepeatableNames().clear();
    if (Only) {
        Only->Add(L);
    } else if (Command == "--version") {
        // Nothing but the version to show.
    } else {
        // For an empty or unknown word, so that the help and the error messages rest on the full
        // set of commands.
        for (const TCommandGroup &G : Groups) G.Add(L);
    }
    if (!LinkOptions) return;
    // Joins the names with ", ". It has to follow the registration above, which fills the list.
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
    // Comes last because it walks the subcommands that exist at this moment.
    LinkFooters(App);
}

// Fills in the link options that the command line left out; to be called after the parse. Returns
// an empty text on success, or the message of the first problem.
std::string ApplyEnvironment(TCommandLine &L) {
    // Without link options there is nothing to fill in, and the option pointers used below were
    // not set by Register.
    if (!L.UdpOption) return {};
    // Either option on the command line switches off both variables. Otherwise --serial together
    // with VIREDE_UDP would leave two links set, which the parse itself forbids.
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
            // The range checks of the options do not run for variables, so the limits are repeated
            // here and below. They have to change together with those in AddLinkOptions.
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
    // Stands at the end because the serial port may have come from the environment just above.
    // --retries 0 fails here on a serial link and passes on UDP.
    if (!L.Link.Serial.empty() && L.Link.Retries && *L.Link.Retries < 1)
        return "--retries: the serial link needs at least 1 read attempt";
    return {};
}

// Registers and parses one line of a batch; an empty result means that L holds the command to run.
// L has to be new for each line, since CLI11 refuses to add a subcommand of the same name twice.
std::string ParseBatchLine(TCommandLine &L, const std::string &Text) {
    // Keeps quoted words together: `lcd "Door 1"` gives two words. A line without words is
    // registered with an empty command.
    std::vector<std::string> Words = CLI::detail::split_up(Text);
    // Has to come before the reversal below, as the command is the first word only until then.
    Register(L, Words.empty() ? std::string_view() : std::string_view(Words.front()), false);
    // CLI11 expects a vector of arguments last word first: `door open 3` is passed as 3, open,
    // door.
    std::reverse(Words.begin(), Words.end());
    // CallForHelp is itself a ParseError, so its handler has to stand first or the general one
    // would take it.
    try {
        L.App.parse(Words);
    } catch (const CLI::CallForHelp &) {
        return "--help is not for a batch: run 'virede COMMAND --help'";
    } catch (const CLI::ParseError &E) {
        // For an unknown first word CLI11 complains that a subcommand is missing. The words left
        // over name the real cause, so `dor open 3` is reported as unknown 'dor'.
        const std::vector<std::string> Rest = L.App.remaining();
        if (!Rest.empty() && dynamic_cast<const CLI::RequiredError *>(&E))
            return "unknown command or argument '" + Rest.front() + "'";
        return E.what();
    }
    // The parse has only stored the choice, so a batch within a batch is turned down before it
    // could run.
    if (L.Selected == "batch") return "a batch cannot run a batch";
    return {};
}

}  // namespace virede::cli
