// The webhook outlet: every [[webhook]] of the configuration gets a thread
// of its own that holds (or waits for) the lease "outbox:webhook:URL",
// reads the items of each kind it asks for after its cursor in the store,
// in id order, and POSTs each as one signed JSON object, one at a time.  A
// 2xx answer moves the cursor; a failure is tried again with back-off
// until the webhook has failed for retry_s, and then the item is given up
// (a row in webhook_failures, counted) and the cursor moves on.  So every
// item reaches the receiver at least once, or is counted as failed;
// repeats are possible (a lost answer, a stop or a crash before the cursor
// was written), gaps are not.  Nothing here runs on a link worker: a slow
// or absent receiver slows only its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace virede::gateway {

struct TConfig;
class TStore;
class TMetricsWriter;

// One item of a kind, as the outbox hands it to a receiver.
struct TWebhookItem {
    int64_t Id = 0;          // its store id, increasing
    std::string Controller;  // "" when it belongs to none (or to several)
    // Several controllers (a lockdown's): wanted by a webhook with a
    // controllers list when any of them is in it.
    std::vector<std::string> Controllers;
    std::optional<bool> Live;  // unset when the kind has no such flag
    std::string Data;          // the API's JSON of the item, as text
};

// A kind of item that webhooks may carry: the name in the configuration's
// kinds ("events"), the payload's "kind" ("event"), the items after an id
// in id order (at most Limit), and the last id stored now (where a new
// webhook begins).  Read and Last may throw TStoreError.
struct TWebhookSource {
    std::string Kind;
    std::string PayloadKind;
    std::function<std::vector<TWebhookItem>(int64_t After, int Limit)> Read;
    std::function<int64_t()> Last;
};

// The events' source: EventJsonText of every stored event, its live flag
// when the event's JSON has one.
TWebhookSource EventsWebhookSource(TStore &Store);

// The change logs' sources (Store.h, ChangeLogs.cpp): "alarms" (each
// raise and change of an alarm: its API JSON as it was then, the item's id
// that of the change), "lockdown" (each engage and all clear) and "sync"
// (each change of a managed controller's sync state).
TWebhookSource AlarmsWebhookSource(TStore &Store);
TWebhookSource LockdownWebhookSource(TStore &Store);
TWebhookSource SyncWebhookSource(TStore &Store);

// The body of one delivery and its signature header's value.
std::string WebhookBody(const std::string &PayloadKind, const TWebhookItem &Item);
std::string WebhookSignature(const std::string &Secret, int64_t UnixSeconds,
                             const std::string &Body);

class TWebhooks {
public:
    TWebhooks(const TConfig &Config, TStore &Store);
    ~TWebhooks();

    // A kind besides those built in (events, alarms, lockdown, sync),
    // before Start: a webhook that asks for it delivers it from then on; a
    // kind with no source is only waited for.
    void AddSource(TWebhookSource Source);
    // Makes the cursor rows of new webhooks (at the last id stored now)
    // and starts the threads; false with Error when the store cannot be
    // written.  Called before the link workers start, so that a new
    // webhook misses nothing that they store.
    bool Start(std::string &Error);
    // Ends the threads (a delivery in flight is abandoned) and writes
    // the cursors.
    void Stop();
    void WriteMetrics(TMetricsWriter &Out);

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

}  // namespace virede::gateway
