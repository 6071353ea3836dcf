// virede-sim: one or more simulated door controllers on a UDP socket and/or
// a pseudo-terminal.  See README.md beside this file.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "SimOptions.h"
#include "SimServer.h"

namespace {
constexpr int UsageExit = 64;
}

int main(int argc, char **argv) {
    using namespace virede::sim;
    CLI::App App{
        "virede-sim: simulated door controllers on UDP and/or a pseudo-terminal.\n"
        "Prints 'virede-sim ready udp=HOST:PORT serial=PATH ...' when it is ready, then reads\n"
        "commands on standard input (while in the foreground; not with --no-stdin) and on "
        "--control:\n"
        "swipe, swipe-burst, swipe-rate, alarm, log-count, logged-total, unplug, replug, status, "
        "help,\n"
        "quit (see 'help').  Ends on quit, SIGINT or SIGTERM.",
        "virede-sim"};
    TOptions Options;
    try {
        Options = ParseOptions(App, argc, argv);
    } catch (const CLI::CallForHelp &E) {
        return App.exit(E);
    } catch (const CLI::CallForVersion &E) {
        return App.exit(E);
    } catch (const CLI::ParseError &E) {
        std::fprintf(stderr, "virede-sim: %s\n", E.what());
        return UsageExit;
    }
    try {
        TServer Server(Options);
        return Server.Run();
    } catch (const CLI::ParseError &E) {
        std::fprintf(stderr, "virede-sim: %s\n", E.what());
        return UsageExit;
    } catch (const std::exception &E) {
        std::fprintf(stderr, "virede-sim: %s\n", E.what());
        return 1;
    }
}
