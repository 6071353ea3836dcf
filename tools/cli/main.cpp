// virede: the command-line tool.  Parses the link options and one
// subcommand, opens the link, runs the command through the controller
// component and reports the outcome in its exit status.
#include <csignal>
#include <cstdio>
#include <exception>

#include "Commands.h"

int main(int argc, char **argv) {
    using namespace virede::cli;
    // A reader that went away (| head) is seen as a failed write, so that
    // the log acknowledges no record it could not show.
    std::signal(SIGPIPE, SIG_IGN);

    TCommandLine Line;
    Register(Line, CommandWord(std::vector<std::string>(argv + 1, argv + argc)));
    try {
        Line.App.parse(argc, argv);
    } catch (const CLI::CallForHelp &E) {
        return Line.App.exit(E);
    } catch (const CLI::CallForAllHelp &E) {
        return Line.App.exit(E);
    } catch (const CLI::CallForVersion &E) {
        return Line.App.exit(E);
    } catch (const CLI::ParseError &E) {
        // A word that names no command shows up as a missing subcommand;
        // name the word instead.
        const std::vector<std::string> Rest = Line.App.remaining();
        if (!Rest.empty() && dynamic_cast<const CLI::RequiredError *>(&E))
            std::fprintf(stderr, "virede: unknown command or argument '%s'\n",
                         Rest.front().c_str());
        else
            std::fprintf(stderr, "virede: %s\n", E.what());
        std::fprintf(stderr, "Run 'virede --help' for the usage.\n");
        return ExitUsage;
    }
    if (!Line.Run) {
        std::fprintf(stderr, "virede: no command given\n");
        return ExitUsage;
    }
    if (const std::string Error = ApplyEnvironment(Line); !Error.empty()) {
        std::fprintf(stderr, "virede: %s\nRun 'virede --help' for the usage.\n", Error.c_str());
        return ExitUsage;
    }

    TSession Session(Line.Link);
    TReport Failed;
    Failed.Outcome = TOutcome::NoReply;
    if (Line.NeedsLink) {
        if (const std::string Error = Session.Open(); !Error.empty()) {
            std::fprintf(stderr, "virede: %s\n", Error.c_str());
            Failed.Data["error"] = Error;
            Session.Print(Line.Selected, Failed);
            return ExitNoReply;
        }
    }
    try {
        const TReport Report = Session.Perform(Line.Run, Line.Repeatable);
        if (!Report.Printed) Session.Print(Line.Selected, Report);
        return Report.Exit ? *Report.Exit : ExitStatus(Report.Outcome);
    } catch (const std::exception &E) {
        // A reply the library cannot take (a clock that is no real date),
        // or a failure of the port or the socket.
        std::fprintf(stderr, "virede: %s\n", E.what());
        Failed.Data["error"] = E.what();
        Session.Print(Line.Selected, Failed);
        return ExitNoReply;
    }
}
