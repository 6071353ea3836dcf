// The subcommands of the tool: one per operation of the controller
// component.  Register() adds them to the command line; after a
// successful parse, Selected names the chosen one and Run performs it.
#pragma once

#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "Session.h"

namespace virede::cli {

struct TCommandLine {
    CLI::App App{"virede: drive a door controller over UDP or a serial line", "virede"};
    TLinkOptions Link;
    std::string Selected;               // "door open", "clock get", ...
    std::function<TReport(TSession &)> Run;
    bool NeedsLink = true;              // false for commands that send nothing
};

// Adds the link options and every subcommand to Line.App.
void Register(TCommandLine &Line);

}  // namespace virede::cli
