// The checks of an operation's arguments (ValidateArguments and
// CheckArguments, declared with the table in OperationTable.h) and the
// parsers of their text forms that the runners use again on checked
// values.
#pragma once

#include <string>

namespace virede::gateway {

// "" or why the text is no range "HH:MM-HH:MM"; Start and End (minutes of
// the day) set when it is one.
std::string ParseRange(const std::string &T, int &Start, int &End);

}  // namespace virede::gateway
