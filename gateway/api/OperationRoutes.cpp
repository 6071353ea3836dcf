#include "gateway/api/OperationRoutes.h"

namespace virede::gateway::api {

namespace {

constexpr TOperationRoute AllRoutes[] = {
    {"clock", "GET", "/clock"},
    {"clock-sync", "POST", "/clock/sync"},
    {"info", "GET", "/info"},
    {"door-status", "GET", "/doors/{door}"},
    {"door-open", "POST", "/doors/{door}/open"},
    {"door-force-open", "POST", "/doors/{door}/force-open"},
    {"door-force-close", "POST", "/doors/{door}/force-close"},
    {"door-resume", "POST", "/doors/{door}/resume"},
    {"door-open-time", "PUT", "/doors/{door}/open-time"},
    {"door-open-mode", "PUT", "/doors/{door}/open-mode"},
    {"card-add", "POST", "/cards"},
    {"time-zone", "PUT", "/time-zones/{zone}"},
    {"time-table", "PUT", "/time-tables/{table}"},
    {"holiday", "PUT", "/holidays"},
    {"pin-disable", "PUT", "/pin-disable"},
    {"group", "PUT", "/groups/{group}"},
    {"anti-passback", "PUT", "/anti-passback"},
    {"allow-any-card", "PUT", "/allow-any-card"},
    {"schedule-auto-open", "PUT", "/schedules/auto-open"},
    {"schedule-auto-force-close", "PUT", "/schedules/auto-force-close"},
};

}  // namespace

const TOperationRoute *OperationRoute(const std::string &Operation) {
    for (const TOperationRoute &R : AllRoutes)
        if (Operation == R.Operation) return &R;
    return nullptr;
}

}  // namespace virede::gateway::api
