// The subcommands of the tool: one per operation of the controller
// component, and the batch commands.  Register() adds them to the command
// line; after a successful parse, Selected names the chosen one and Run
// performs it.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Session.h"

namespace virede::cli {

struct TCommandLine {
    CLI::App App{"virede: drive a door controller over UDP or a serial line", "virede"};
    TLinkOptions Link;
    std::string Selected;  // "door open", "clock get", ...
    TRun Run;
    bool NeedsLink = true;    // false for commands that send nothing
    bool Repeatable = false;  // safe to send again when no reply came
    // The link options as given on the command line (absent for the lines
    // of a batch, which use the batch's link).
    CLI::Option *UdpOption = nullptr;
    CLI::Option *SerialOption = nullptr;
    CLI::Option *IdOption = nullptr;
    CLI::Option *TimeoutOption = nullptr;
};

// The word that names the command in Args (the arguments after the
// program name): the first that is neither an option nor the value of a
// link option.  Empty when there is none.
std::string CommandWord(const std::vector<std::string> &Args);

// Adds the commands to Line.App: only the one that Command names when it
// names one (the tool builds no more than its command line needs), none
// for "--version", else all of them, as --help and the messages about
// unknown words need.  With
// LinkOptions the link and output options are added as well; a line of a
// batch has none of its own.
void Register(TCommandLine &Line, std::string_view Command, bool LinkOptions = true);

// Takes VIREDE_UDP, VIREDE_SERIAL, VIREDE_ID and VIREDE_TIMEOUT for the
// link options that the command line does not give.  Empty, or the usage
// error (a variable that is set but empty or not of its form, or both
// link variables set).
std::string ApplyEnvironment(TCommandLine &Line);

// Parses one line of a batch into Line (which gets Register()ed for the
// line's command); empty, or the usage error.
std::string ParseBatchLine(TCommandLine &Line, const std::string &Text);

// True once `log --follow` was ended by SIGINT or SIGTERM (a batch then
// runs no further lines).
bool WasInterrupted();

// --- parts of Register in their own files ------------------------------
void AddImport(TCommandLine &Line, CLI::App *Cards);
void AddBatch(TCommandLine &Line);

}  // namespace virede::cli
