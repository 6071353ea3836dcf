// GET /api/v1/gateways: the gateways of the store as their heartbeats in
// the table gateways say (on SQLite: this one), and the leases each holds.
#include "gateway/api/ApiInternal.h"
#include "gateway/links/Ownership.h"

namespace virede::gateway::api {

void HandleGateways(TContext &Context, TCall &Call) {
    json List = json::array();
    for (const TGatewayBeat &G : Context.Ownership.Gateways()) {
        json Unreachable = json::array();
        size_t Start = 0;
        const std::string Text = G.Unreachable.value_or("");
        while (Start < Text.size()) {
            size_t End = Text.find('\n', Start);
            if (End == std::string::npos) End = Text.size();
            if (End > Start) Unreachable.push_back(Text.substr(Start, End - Start));
            Start = End + 1;
        }
        List.push_back({{"id", G.Id},
                        {"this", G.Id == Context.Ownership.GatewayId()},
                        {"heartbeat_at", G.HeartbeatAt},
                        {"heartbeat_age_ms", G.AgeMs},
                        {"live", G.AgeMs < int64_t{G.LeaseS} * 1000},
                        {"lease_s", G.LeaseS},
                        {"holds", G.Holds},
                        {"unreachable", Unreachable}});
    }
    SendJson(Call.Response, 200, json{{"shared", Context.Ownership.Shared()}, {"gateways", List}});
}

}  // namespace virede::gateway::api
