// /metrics: the Prometheus text format (version 0.0.4, TMetricsWriter).
// Per controller the exchange counters and its state, per link the queue
// depth, the store's commit time, then the figures of the parts registered
// in TMetrics.
#include <ctime>

#include "gateway/api/ApiInternal.h"
#include "gateway/links/LinkWorker.h"
#include "gateway/common/Metrics.h"
#include "gateway/store/Store.h"

namespace virede::gateway::api {

namespace {

// "YYYY-MM-DDTHH:MM:SS[.mmm]Z" as seconds since 1970; 0 when empty.
double EpochSeconds(const std::string &Iso) {
    // Zeroed, so that tm_isdst and the other fields that sscanf does not fill hold no chance
    // values.
    std::tm Tm{};
    int Milli = 0;
    // 19 is the length of the text up to the seconds. A shorter one, the empty one included, gives
    // 0, which the last-seen gauge shows as never.
    if (Iso.size() < 19) return 0;
    if (std::sscanf(Iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &Tm.tm_year, &Tm.tm_mon, &Tm.tm_mday,
                    &Tm.tm_hour, &Tm.tm_min, &Tm.tm_sec) != 6)
        return 0;
    // The fraction is optional and begins behind the dot at index 19. "2026-12-24T10:00:00.250Z"
    // has 24 characters and gives Milli 250, so 0.25 is added below.
    if (Iso.size() >= 23 && Iso[19] == '.') std::sscanf(Iso.c_str() + 20, "%3d", &Milli);
    // std::tm counts years from 1900 and months from 0: 2026-12 becomes 126 and 11. timegm then
    // reads the fields as UTC, where mktime would apply the host's time zone.
    Tm.tm_year -= 1900;
    Tm.tm_mon -= 1;
    return static_cast<double>(timegm(&Tm)) + Milli / 1000.0;
}

}  // namespace

// The controllers' status is read once, so the families made from it describe the same moment.
std::string MetricsText(TContext &Context) {
    TMetricsWriter Out;
    const std::vector<TControllerStatus> Status = Context.Workers.Status();
    // Writes one family whole before the next, because the text format wants a metric's samples
    // together under its HELP and TYPE lines. Hence a pass over the controllers for each metric.
    const auto PerController = [&](const char *Name, const char *Type, const char *Help,
                                   auto Value) {
        Out.Family(Name, Type, Help);
        for (const TControllerStatus &S : Status) Out.Sample(Name, "controller", S.Name, Value(S));
    };
    PerController("virede_exchanges_total", "counter", "Exchanges with the controller.",
                  [](const TControllerStatus &S) { return S.Exchanges; });
    PerController("virede_failures_total", "counter",
                  "Exchanges that the controller refused or answered malformed.",
                  [](const TControllerStatus &S) { return S.Failures; });
    PerController("virede_no_replies_total", "counter", "Exchanges without a valid reply.",
                  [](const TControllerStatus &S) { return S.NoReplies; });
    PerController("virede_events_stored_total", "counter",
                  "Events of the controller that this process stored.",
                  [](const TControllerStatus &S) { return S.EventsStored; });
    PerController("virede_last_seen_timestamp_seconds", "gauge",
                  "When the controller last answered (0: never).",
                  [](const TControllerStatus &S) { return EpochSeconds(S.LastSeen); });
    PerController("virede_online", "gauge", "1 while the controller answers.",
                  [](const TControllerStatus &S) { return S.Online ? 1 : 0; });
    PerController("virede_owned", "gauge", "1 while this gateway holds the controller's lease.",
                  [](const TControllerStatus &S) { return S.Owned ? 1 : 0; });

    // The card sync of the managed controllers.
    std::vector<json> Sync;
    // A controller for which SyncJson gives null is left out, so it has no card sync sample at
    // all, not a zero. The rest are computed once and shared by the families below.
    for (const TControllerStatus &S : Status)
        if (json J = SyncJson(Context, S); !J.is_null()) Sync.push_back(std::move(J));
    // Like PerController, but over Sync and with the type fixed to gauge.
    const auto PerSync = [&](const char *Name, const char *Help, auto Value) {
        Out.Family(Name, "gauge", Help);
        for (const json &J : Sync)
            Out.Sample(Name, "controller", J["controller"].get<std::string>(), Value(J));
    };
    // This gauge and the failed and drifted ones below compare the same "state", so at most one of
    // the three is 1 for a controller. In another state all three are 0.
    PerSync("virede_card_sync_in_sync", "1 while the controller holds its computed card list.",
            [](const json &J) { return J["state"] == "in-sync" ? 1 : 0; });
    PerSync("virede_card_sync_failed",
            "1 while the controller's card sync has failed (retried with back-off).",
            [](const json &J) { return J["state"] == "failed" ? 1 : 0; });
    // J is const, so [] does not add a missing key, and get throws on null. SyncJson must give
    // "writes_left" and "entries" as numbers whenever it gives an object.
    PerSync("virede_card_sync_writes_left", "Card list positions still to write.",
            [](const json &J) { return J["writes_left"].get<uint64_t>(); });
    PerSync("virede_card_sync_entries", "Entries the controller must hold.",
            [](const json &J) { return J["entries"].get<uint64_t>(); });
    PerSync("virede_card_sync_drifted",
            "1 while the controller's list is written again after a drift seen in its swipes.",
            [](const json &J) { return J["state"] == "drifted" ? 1 : 0; });
    // Written out because PerSync makes gauges and this is a counter. A null "drift" counts as 0,
    // so the series exists before the first drift.
    Out.Family("virede_card_sync_drifts_total", "counter",
               "Drifts seen in the controller's swipes since the start.");
    for (const json &J : Sync)
        Out.Sample("virede_card_sync_drifts_total", "controller",
                   J["controller"].get<std::string>(),
                   J["drift"].is_null() ? uint64_t{0} : J["drift"]["count"].get<uint64_t>());

    Out.Family("virede_link_queue_depth", "gauge", "Commands waiting for the link's worker.");
    for (const TWorkers::TLinkStatus &L : Context.Workers.Links())
        Out.Sample("virede_link_queue_depth", "link", L.Key, L.QueueDepth);
    Out.Family("virede_link_running", "gauge", "1 while the link's worker runs.");
    for (const TWorkers::TLinkStatus &L : Context.Workers.Links())
        Out.Sample("virede_link_running", "link", L.Key, L.Running ? 1 : 0);

    // These values stand if the store throws. Should Commits() throw, the seconds already read are
    // kept, the commits stay 0 and healthy is 0; the rest of the page is still written.
    double CommitSeconds = 0;
    uint64_t Commits = 0;
    bool Healthy = false;
    try {
        CommitSeconds = Context.Store.CommitSecondsTotal();
        Commits = Context.Store.Commits();
        Healthy = Context.Store.Healthy();
    } catch (const std::exception &) {
        Healthy = false;
    }
    Out.Single("virede_store_commit_seconds_total", "counter", "Time spent in event commits.",
               CommitSeconds);
    Out.Single("virede_store_commits_total", "counter", "Event commits (transactions).", Commits);
    Out.Single("virede_store_healthy", "gauge",
               "1 while the store is open and its last write succeeded.", Healthy ? 1 : 0);
    Out.Single("virede_http_event_streams", "gauge", "Open event streams.", Context.Streams.load());
    // Without SignIns its figures are missing from the page; they are not written as zeros.
    if (Context.SignIns) Context.SignIns->WriteMetrics(Out);
    // The other parts' figures (the MQTT outlet's), as the service wired them.
    Context.Metrics.Write(Out);
    return Out.Text();
}

}  // namespace virede::gateway::api
