// Batch work over one link: `card import FILE` and `batch [FILE]`.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "CardCsv.h"
#include "Commands.h"

namespace virede::cli {

namespace {

// The card's YYMMDD text as the library takes it.
std::string CardDateText(const TDate &D) {
    // Six digits and the terminator fit easily; 2024-03-07 becomes "240307". The century is
    // dropped, which loses nothing because ValidateCard lets through only the years 2000 to 2099.
    char Buffer[16];
    std::snprintf(Buffer, sizeof Buffer, "%02d%02d%02d", D.Year % 100, D.Month, D.Day);
    return Buffer;
}

// Expects an entry that ValidateCard has passed. A sorted position selects the sorted call, the
// only one of the two that carries Alt.
TReport SendCard(TSession &S, const TCardEntry &E) {
    // Value32 lies in memory least significant byte first, so that it
    // travels most significant byte first.
    const uint8_t Value32[4] = {uint8_t(E.Value32), uint8_t(E.Value32 >> 8),
                                uint8_t(E.Value32 >> 16), uint8_t(E.Value32 >> 24)};
    // The start date alone decides for both, since ValidateCard accepts two dates or none. An
    // entry with just a start would make *E.End read an empty optional, which is undefined.
    const bool UseDates = E.Start.has_value();
    const std::string Start = UseDates ? CardDateText(*E.Start) : std::string();
    const std::string End = UseDates ? CardDateText(*E.End) : std::string();
    TController &C = S.Controller();
    return S.FromLengthResult(
        E.SortedIndex ? C.AddSortedCardA(*E.SortedIndex, E.Card, Value32, UseDates, E.Value16,
                                         Start, End, E.Alt)
                      : C.AddUnSortedCardA(E.Card, Value32, UseDates, E.Value16, Start, End));
}

// When the file cannot be opened, returns false with the reason in Error and leaves Text
// untouched. An empty file gives an empty Text and true; ParseCardCsv then reports the missing
// header.
bool ReadWhole(const std::string &Path, std::string &Text, std::string &Error) {
    // Binary mode keeps the bytes as they are, so carriage returns reach ParseCardCsv, where Trim
    // takes them off the line ends.
    std::ifstream In(Path, std::ios::binary);
    if (!In) {
        Error = "cannot read '" + Path + "': " + std::strerror(errno);
        return false;
    }
    std::ostringstream Buffer;
    Buffer << In.rdbuf();
    Text = Buffer.str();
    return true;
}

// A bar on standard error while a terminal shows it.
class TProgress {
public:
    TProgress(bool On, size_t Total) : FOn(On), FTotal(Total) {}
    void Show(size_t Done) {
        // The test for zero also guards the division below, for a file without one good row.
        if (!FOn || FTotal == 0) return;
        constexpr size_t Width = 30;
        // Multiplies before dividing, since Done / FTotal would be 0 until the end: 7 of 20 cards
        // give 7 * 30 / 20 = 10 marks. Done must not exceed FTotal, or Width - Filled wraps round
        // to a huge length.
        const size_t Filled = Done * Width / FTotal;
        std::fprintf(stderr, "\r[%s%s] %zu/%zu cards", std::string(Filled, '#').c_str(),
                     std::string(Width - Filled, '.').c_str(), Done, FTotal);
        std::fflush(stderr);
    }
    void Clear() {
        if (!FOn) return;
        // Back to the start of the line, then erase to its end, so that the next message does not
        // land on the rest of the bar.
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }

private:
    bool FOn;
    size_t FTotal;
};

// Three cards in a row without any reply: the controller is taken to be
// gone, and the rest is not sent (each would wait out the time-out).
constexpr int SilentCardsToStop = 3;

// Shared by the steps of `card import`: the option fills Path, the callback fills Cards, and the
// run only reads both.
struct TImport {
    std::string Path;
    TCsvCards Cards;
};

TReport Import(TSession &S, const TImport &A) {
    std::vector<int> BadLines;
    std::vector<const TCardEntry *> Good;
    for (const TCsvCardRow &Row : A.Cards.Rows) {
        if (Row.Entry) {
            Good.push_back(&*Row.Entry);
            continue;
        }
        BadLines.push_back(Row.Line);
        std::string Text;
        for (const std::string &E : Row.Errors) Text += (Text.empty() ? "" : "; ") + E;
        std::fprintf(stderr, "virede: %s:%d: %s (row skipped)\n", A.Path.c_str(), Row.Line,
                     Text.c_str());
    }
    TProgress Progress(!S.Tracing() && isatty(STDERR_FILENO), Good.size());
    size_t Accepted = 0, Refused = 0, NoReply = 0, Sent = 0;
    int Silent = 0;
    int Exit = BadLines.empty() ? ExitAccepted : ExitUsage;
    TOutcome Worst = TOutcome::Accepted;
    for (const TCardEntry *E : Good) {
        if (Silent >= SilentCardsToStop) break;
        const TReport R = S.Perform([E](TSession &Session) { return SendCard(Session, *E); },
                                    E->SortedIndex.has_value());
        ++Sent;
        switch (R.Outcome) {
            case TOutcome::Accepted: ++Accepted; break;
            case TOutcome::Refused: ++Refused; break;
            case TOutcome::NoReply: ++NoReply; break;
        }
        Silent = R.Outcome == TOutcome::NoReply && S.Reply().Length == 0 ? Silent + 1 : 0;
        if (ExitStatus(R.Outcome) > ExitStatus(Worst)) Worst = R.Outcome;
        Exit = WorseExit(Exit, ExitStatus(R.Outcome));
        Progress.Show(Sent);
    }
    Progress.Clear();
    const size_t NotSent = Good.size() - Sent;
    if (NotSent)
        std::fprintf(stderr,
                     "virede: %d cards in a row got no reply: the other %zu were not sent\n",
                     SilentCardsToStop, NotSent);

    TReport R;
    R.Outcome = Worst;
    R.Exit = Exit;
    R.TextAlways = true;
    R.Data["cards"] = A.Cards.Rows.size();
    R.Data["accepted"] = Accepted;
    R.Data["refused"] = Refused;
    R.Data["no_reply"] = NoReply;
    R.Data["not_sent"] = NotSent;
    R.Data["bad_rows"] = BadLines;
    R.Text = std::to_string(A.Cards.Rows.size()) + " cards: " + std::to_string(Accepted) +
             " accepted, " + std::to_string(Refused) + " refused, " + std::to_string(NoReply) +
             " no reply";
    if (NotSent) R.Text += ", " + std::to_string(NotSent) + " not sent";
    if (!BadLines.empty()) {
        R.Text += ", " + std::to_string(BadLines.size()) + " bad row" +
                  (BadLines.size() == 1 ? "" : "s") + " (line";
        R.Text += BadLines.size() == 1 ? " " : "s ";
        for (size_t i = 0; i < BadLines.size(); ++i)
            R.Text += (i ? ", " : "") + std::to_string(BadLines[i]);
        R.Text += ")";
    }
    return R;
}

}  // namespace

void AddImport(TCommandLine &L, CLI::App *Cards) {
    auto A = std::make_shared<TImport>();
    CLI::App *Sub =
        Cards->add_subcommand("import",
                              "Load cards from a CSV file over one link (header line: "
                              "card,list,start,end,value16,value32,alt; see the README)");
    Sub->add_option("file", A->Path, "the CSV file")->type_name("FILE")->required();
    // L is held by reference and must still exist when the callback runs. A is a shared pointer,
    // held by the callbacks after this function has returned.
    Sub->callback([&L, A] {
        // The whole file is read and checked before anything is sent.
        std::string Text, Error;
        if (!ReadWhole(A->Path, Text, Error)) throw CLI::ValidationError("file", Error);
        // Only a fault of the header ends the command here. Faulty rows stay in Cards, and Import
        // reports and skips them.
        A->Cards = ParseCardCsv(Text);
        if (!A->Cards.Error.empty())
            throw CLI::ValidationError("file", A->Path + ": " + A->Cards.Error);
        L.Selected = "card import";
        L.Repeatable = false;  // each card is repeated, or not, on its own
        L.Run = [A](TSession &S) { return Import(S, *A); };
    });
}

// The run parses each line into a command of its own and performs it on the one session. A line
// that fails does not end the batch; it only worsens the final exit status.
void AddBatch(TCommandLine &L) {
    auto Path = std::make_shared<std::string>();
    CLI::App *Sub = L.App.add_subcommand(
        "batch",
        "Run one command per line (from FILE, or standard input) over one link; "
        "'#' starts a comment line");
    Sub->add_option("file", *Path, "the file of commands (default: standard input)")
        ->type_name("FILE");
    Sub->callback([&L, Path] {
        L.Selected = "batch";
        L.Repeatable = false;
        L.Run = [Path](TSession &S) {
            std::ifstream File;
            // Both no name and "-" mean standard input.
            if (!Path->empty() && *Path != "-") {
                File.open(*Path);
                if (!File) {
                    std::fprintf(stderr, "virede: batch: cannot read '%s': %s\n", Path->c_str(),
                                 std::strerror(errno));
                    TReport R;
                    // The message is already out, so the caller is told not to print this report.
                    R.Printed = true;
                    R.Exit = ExitUsage;
                    return R;
                }
            }
            std::istream &In = File.is_open() ? static_cast<std::istream &>(File) : std::cin;
            int Exit = ExitAccepted;
            // Counts blank and comment lines too, so that the numbers in messages match the file.
            int Number = 0;
            // The interrupt is looked at before each read, so no further line is taken once it is
            // seen.
            for (std::string Text; !WasInterrupted() && std::getline(In, Text);) {
                ++Number;
                // The carriage return is in the set so that an empty line ending in CR LF still
                // counts as blank.
                const size_t First = Text.find_first_not_of(" \t\r");
                if (First == std::string::npos || Text[First] == '#') continue;
                // A fresh object for each line keeps the options of one command from leaking into
                // the next; only the link options come from the session.
                TCommandLine Line;
                Line.Link = S.Options();
                if (const std::string Error = ParseBatchLine(Line, Text); !Error.empty()) {
                    std::fprintf(stderr, "virede: line %d: %s\n", Number, Error.c_str());
                    Exit = WorseExit(Exit, ExitUsage);
                    continue;
                }
                TReport R;
                try {
                    R = S.Perform(Line.Run, Line.Repeatable);
                } catch (const std::exception &E) {
                    std::fprintf(stderr, "virede: line %d: %s\n", Number, E.what());
                    // An exception is turned into a NoReply report, so that the line still gets
                    // its printed result and exit status and the loop goes on.
                    R = TReport();
                    R.Outcome = TOutcome::NoReply;
                    R.Data["error"] = E.what();
                }
                if (!R.Printed) S.Print(Line.Selected, R, {{"line", Number}});
                // An exit status set by the command goes before the one derived from its outcome,
                // as Import needs for its bad rows.
                Exit = WorseExit(Exit, R.Exit ? *R.Exit : ExitStatus(R.Outcome));
            }
            TReport R;
            // Each line has printed its own report, so this one only carries the exit status.
            R.Printed = true;
            R.Exit = Exit;
            return R;
        };
    });
}

}  // namespace virede::cli
