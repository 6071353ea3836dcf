// A simulated controller's whole state as JSON, for the control
// protocol's "status" command.
#pragma once

#include <nlohmann/json.hpp>

#include "SimController.h"

namespace virede::sim {

nlohmann::ordered_json ControllerJson(const TSimController &C);

}  // namespace virede::sim
