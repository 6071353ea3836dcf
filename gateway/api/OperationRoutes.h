// The HTTP form of the controller operations: each operation's method and
// its path below /api/v1/controllers/{name}, keyed by the operation's name
// in the operations table.  Routing.cpp makes the operations' routes from
// it, in the table's order, and the OpenAPI document follows those routes.
#pragma once

#include <string>

namespace virede::gateway::api {

struct TOperationRoute {
    const char *Operation;  // its name in the operations table
    const char *Method;     // "GET", "POST", "PUT"
    const char *Path;       // e.g. "/doors/{door}/open"; {segments} are Target arguments
};

// The route of the operation named Operation, or nullptr when it has none.
const TOperationRoute *OperationRoute(const std::string &Operation);

}  // namespace virede::gateway::api
