// The commands of a common shape, as tables: a subcommand with typed
// arguments that calls one TController method and reports its result by
// one of the result rules (or by a report of its own).  AddRows registers
// a table's rows in their order; the irregular commands are code of their
// own (Commands.cpp) and register with On() as the rows do.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ArgumentForms.h"
#include "Commands.h"

namespace virede::cli {

// The texts of a command's arguments, in their order, once they passed
// their forms.
using TWords = std::vector<std::string>;

// How a row's result becomes its report (the TSession rules).
enum TResultRule : uint8_t {
    rrInteger,       // 1 / 0 / -1: FromInteger
    rrLengthResult,  // FromLengthResult
    rrLengthFlag,    // FromLengthFlag
    rrStatusFlag,    // FromStatusFlag
    rrOwn,           // the row's own Report
};

struct TArgumentRow {
    const char *Name = nullptr;
    const char *Help = nullptr;
    const TForm &(*Form)() = nullptr;
    const char *Default = nullptr;  // null: required
};

inline constexpr bool Repeatable = true;  // safe to send again (--retries on UDP)
inline constexpr bool Once = false;

struct TCommandRow {
    const char *Name;
    const char *Help;
    TArgumentRow Args[4];
    bool Repeatable;
    TResultRule Rule;
    // The call, for the rules; a flag comes back as 0 or 1.
    int32_t (*Call)(TController &Controller, const TWords &Words);
    // The report, for rrOwn.
    TReport (*Report)(TSession &Session, const TWords &Words) = nullptr;
};

using TCommandRows = std::span<const TCommandRow>;

// The tables, each in the order of its --help.
TCommandRows ClockCommands();     // under "clock"
TCommandRows DoorCommands();      // under "door"
TCommandRows TableCommands();     // top level, behind "timezone"
TCommandRows RuleCommands();      // top level
TCommandRows ResetCommands();     // top level, before "device-id"
TCommandRows DeviceIdCommands();  // under "device-id"
TCommandRows DeviceCommands();    // top level, behind "device-id"

// Adds each row as a subcommand of Parent (L.App or a group).
void AddRows(TCommandLine &L, CLI::App *Parent, TCommandRows Rows);

// The commands that are safe to send again when no reply came, as they
// were registered (for the list in --help).
std::vector<std::string> &RepeatableNames();

// Selects Sub's command when it is on the command line.  A Repeatable
// command may be sent again (--retries on UDP): it reads, or it sets what
// it sets to the same value however often it arrives.
void On(TCommandLine &Line, CLI::App *Sub, const std::string &Name, TRun Run, bool Repeatable,
        std::function<void()> Check = {});

// A subcommand that takes one subcommand of its own.
CLI::App *Group(CLI::App &Parent, const std::string &Name, const std::string &Description);

}  // namespace virede::cli
