// The right that each route needs, in one table: the fixed routes by
// method and path, the controller operations' routes by the operation's
// name.  The dispatcher checks it before any handler runs (Routing.cpp)
// and the OpenAPI document names it per route.  A route that is not
// here has no rule: everyone is refused it, and the route table's test
// (test_api_units.cpp) fails, so a new route cannot go out without one.
#include <map>

#include "gateway/api/ApiInternal.h"

namespace virede::gateway::api {

namespace {

using enum TRight;

const std::map<std::string, TRight> &FixedRights() {
    static const std::map<std::string, TRight> Table = {
        {"GET /metrics", Read},
        {"GET /api/v1/whoami", Read},
        {"GET /api/v1/openapi.json", Read},
        {"GET /api/v1/controllers", Read},
        {"GET /api/v1/controllers/{name}", Read},
        {"GET /api/v1/events", Read},
        {"GET /api/v1/events.csv", Read},
        {"GET /api/v1/events/stream", Read},
        {"GET /api/v1/gateways", Read},
        {"GET /api/v1/webhooks", Read},
        {"GET /api/v1/stats/hourly", Read},
        {"GET /api/v1/attendance", Read},
        {"GET /api/v1/attendance.csv", Read},
        {"GET /api/v1/lockdown", Read},
        {"POST /api/v1/lockdown", DoorCommand},
        {"DELETE /api/v1/lockdown", DoorCommand},
        {"GET /api/v1/people", Read},
        {"POST /api/v1/people", ManagePeopleCards},
        {"POST /api/v1/people/import", ManagePeopleCards},
        {"GET /api/v1/people.csv", Read},
        {"GET /api/v1/people/{id}", Read},
        {"PUT /api/v1/people/{id}", ManagePeopleCards},
        {"DELETE /api/v1/people/{id}", ManagePeopleCards},
        {"GET /api/v1/groups", Read},
        {"PUT /api/v1/groups/{name}", Configure},
        {"DELETE /api/v1/groups/{name}", Configure},
        {"GET /api/v1/controllers/{name}/access", Read},
        {"GET /api/v1/sync", Read},
        {"POST /api/v1/controllers/{name}/sync", Configure},
        {"GET /api/v1/directory", Read},
        {"POST /api/v1/directory/sync", Configure},
        {"POST /api/v1/directory/confirm", Configure},
        // Every signed-in caller may ask who it is and sign out.
        {"GET /api/v1/session", Read},
        {"DELETE /api/v1/session", Read},
        {"GET /api/v1/accounts", ManageAccounts},
        {"POST /api/v1/accounts", ManageAccounts},
        {"POST /api/v1/accounts/{name}/disable", ManageAccounts},
        {"POST /api/v1/accounts/{name}/enable", ManageAccounts},
        {"PUT /api/v1/accounts/{name}/password", ManageAccounts},
        {"PUT /api/v1/accounts/{name}/role", ManageAccounts},
        {"GET /api/v1/alarms", Read},
        {"POST /api/v1/alarms/{id}/acknowledge", AcknowledgeAlarm},
        {"POST /api/v1/alarms/{id}/clear", AcknowledgeAlarm},
        // The audit trail and a person's export (personal data with the
        // audit entries that name them) are an admin's.
        {"GET /api/v1/audit", ManageAccounts},
        {"GET /api/v1/audit.csv", ManageAccounts},
        {"POST /api/v1/retention/run", Configure},
        {"GET /api/v1/people/{id}/export", ManageAccounts},
        // An erasure rewrites door history for good: an admin's, like the
        // export.
        {"POST /api/v1/people/{id}/erase", ManageAccounts},
        // SCIM: reached only with a SCIM token (Routing.cpp), which reads
        // and keeps people and their cards.
        {"GET /scim/v2/Users", Read},
        {"POST /scim/v2/Users", ManagePeopleCards},
        {"GET /scim/v2/Users/{id}", Read},
        {"PUT /scim/v2/Users/{id}", ManagePeopleCards},
        {"PATCH /scim/v2/Users/{id}", ManagePeopleCards},
        {"DELETE /scim/v2/Users/{id}", ManagePeopleCards},
        {"GET /scim/v2/Groups", Read},
        {"POST /scim/v2/Groups", ManagePeopleCards},
        {"GET /scim/v2/Groups/{id}", Read},
        {"PUT /scim/v2/Groups/{id}", ManagePeopleCards},
        {"PATCH /scim/v2/Groups/{id}", ManagePeopleCards},
        {"DELETE /scim/v2/Groups/{id}", ManagePeopleCards},
        {"GET /scim/v2/ServiceProviderConfig", Read},
        {"GET /scim/v2/ResourceTypes", Read},
        {"GET /scim/v2/ResourceTypes/{id}", Read},
        {"GET /scim/v2/Schemas", Read},
        {"GET /scim/v2/Schemas/{id}", Read},
    };
    return Table;
}

const std::map<std::string, TRight> &OperationRights() {
    static const std::map<std::string, TRight> Table = {
        {"clock", Read},
        {"clock-sync", Configure},
        {"info", Read},
        {"door-status", Read},
        {"door-open", DoorCommand},
        {"door-force-open", DoorCommand},
        {"door-force-close", DoorCommand},
        {"door-resume", DoorCommand},
        {"door-open-time", Configure},
        {"door-open-mode", Configure},
        {"card-add", ManagePeopleCards},
        {"time-zone", Configure},
        {"time-table", Configure},
        {"holiday", Configure},
        {"pin-disable", Configure},
        {"group", Configure},
        {"anti-passback", Configure},
        {"allow-any-card", Configure},
        {"schedule-auto-open", Configure},
        {"schedule-auto-force-close", Configure},
    };
    return Table;
}

}  // namespace

std::optional<TRight> OperationRight(const std::string &Operation) {
    const auto It = OperationRights().find(Operation);
    if (It == OperationRights().end()) return std::nullopt;
    return It->second;
}

std::optional<TRight> RouteRight(const TRoute &Route) {
    if (Route.Operation) return OperationRight(Route.Operation->Name);
    const auto It = FixedRights().find(Route.Method + " " + Route.Path);
    if (It == FixedRights().end()) return std::nullopt;
    return It->second;
}

}  // namespace virede::gateway::api
