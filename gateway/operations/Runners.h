// How each operation of the table runs on a controller: the library call
// made from the checked arguments, and the result rule that turns its
// result into an outcome.  Each runs on the link's worker thread with the
// link already pointed at the controller.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "gateway/operations/OperationTable.h"

namespace virede::gateway::runners {

// The card's fields together (its validity period, the list): "" or the
// message.
std::string CheckCard(const nlohmann::json &Args);

TResult RunCardAdd(TController &C, const TCheckedArguments &Checked);
TResult RunClock(TController &C, const TCheckedArguments &Checked);
TResult RunClockSync(TController &C, const TCheckedArguments &Checked);
TResult RunInfo(TController &C, const TCheckedArguments &Checked);
TResult RunDoorStatus(TController &C, const TCheckedArguments &Checked);
TResult RunDoorOpen(TController &C, const TCheckedArguments &Checked);
TResult RunForceOpen(TController &C, const TCheckedArguments &Checked);
TResult RunForceClose(TController &C, const TCheckedArguments &Checked);
TResult RunResume(TController &C, const TCheckedArguments &Checked);
TResult RunOpenTime(TController &C, const TCheckedArguments &Checked);
TResult RunOpenMode(TController &C, const TCheckedArguments &Checked);
TResult RunTimeZone(TController &C, const TCheckedArguments &Checked);
TResult RunTimeTable(TController &C, const TCheckedArguments &Checked);
TResult RunHoliday(TController &C, const TCheckedArguments &Checked);
TResult RunPinDisable(TController &C, const TCheckedArguments &Checked);
TResult RunGroup(TController &C, const TCheckedArguments &Checked);
TResult RunAntiPassBack(TController &C, const TCheckedArguments &Checked);
TResult RunAllowAnyCard(TController &C, const TCheckedArguments &Checked);
TResult RunAutoOpen(TController &C, const TCheckedArguments &Checked);
TResult RunAutoForceClose(TController &C, const TCheckedArguments &Checked);

}  // namespace virede::gateway::runners
