// The one table of controller operations.  Each row names an operation,
// its arguments with their types and ranges, whether it writes, and how it
// runs on a controller with the result rule that turns the library's result
// into an outcome.  The outlets make their commands from this table (the
// API its routes and its document, by operation name), so a new operation
// is one row here and one line in each outlet that offers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/operations/Outcome.h"
#include "common/DoorState.h"

namespace virede {
class TController;
}

namespace virede::gateway {

enum class TArgKind {
    Integer,      // JSON number, Min..Max (text too: see TArgument::NumberText)
    Boolean,      // JSON true/false
    Text,         // JSON string, MinItems..MaxItems bytes
    Hex,          // JSON string of hex digit pairs, MinItems..MaxItems bytes
    Date,         // JSON string YYYY-MM-DD, years Min..Max
    DateTime,     // JSON string "YYYY-MM-DD HH:MM" or "YYYY-MM-DDTHH:MM", years Min..Max
    MinuteRange,  // JSON string "HH:MM-HH:MM", start not after end
    RangeList,    // JSON array of MinuteRange strings, MinItems..MaxItems
    Choice,       // JSON string, one of Choices; or a number Min..Max when Min<=Max
};

struct TArgument {
    std::string Name;
    TArgKind Kind = TArgKind::Integer;
    int64_t Min = 0;
    int64_t Max = 0;
    size_t MinItems = 0;
    size_t MaxItems = 0;
    bool Required = true;
    // Names what the operation acts on (a door, a zone, a table): an outlet
    // may take it apart from the other fields, as text.
    bool Target = false;
    nlohmann::json Default;  // used when not Required and absent
    std::vector<std::string> Choices;
    std::string Description;
    // An Integer may also come as text: decimal, or hex behind "0x" (as
    // the command-line tool takes numbers).  A Target always may, in
    // decimal.
    bool NumberText = false;
};

class TCheckedArguments;

struct TOperation {
    std::string Name;  // "door-open", "clock-sync", ...
    std::string Summary;
    std::vector<TArgument> Arguments;
    bool Writes = true;  // changes the controller: needs a read-write token; audited
    bool Batch = false;  // may be given a list of argument objects (cards)
    // Runs on the link's worker thread, with the link already pointed at
    // the controller, on arguments checked (defaults filled in) for this
    // operation: Arguments.Operation().Run(Controller, Arguments).
    TResult (*Run)(TController &Controller, const TCheckedArguments &Arguments);
    // Checks that span several fields (a start date needs an end date),
    // after each field passed its own: "" or the message.  May be null.
    std::string (*Check)(const nlohmann::json &Args) = nullptr;
};

const std::vector<TOperation> &Operations();
const TOperation *FindOperation(const std::string &Name);

// Checks Args (every field in one object) against the operation's
// arguments, fills in defaults and writes each value in its normal form,
// and gives "" or a message a person can act on ("door: 300 is outside
// 1..255").  Unknown fields are refused too.
std::string ValidateArguments(const TOperation &Operation, nlohmann::json &Args);

// Arguments that passed ValidateArguments for their operation, in their
// normal form.  Only CheckArguments makes them, so whatever runs an
// operation (the link workers) takes them as they are and checks nothing
// again.
class TCheckedArguments {
public:
    const TOperation &Operation() const { return *FOperation; }
    const nlohmann::json &Values() const { return FValues; }

private:
    friend std::optional<TCheckedArguments> CheckArguments(const TOperation &, nlohmann::json,
                                                           std::string &);
    TCheckedArguments(const TOperation &Operation, nlohmann::json Values)
        : FOperation(&Operation), FValues(std::move(Values)) {}
    const TOperation *FOperation;
    nlohmann::json FValues;
};

// Args checked for Operation (ValidateArguments), or nothing with Error
// set to the message.
std::optional<TCheckedArguments> CheckArguments(const TOperation &Operation, nlohmann::json Args,
                                                std::string &Error);

// The controller's door-state byte as text ("closed", "open", ...,
// "state-NN"): common/DoorState.h.
using common::DoorStateText;

}  // namespace virede::gateway
