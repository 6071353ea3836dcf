// Inside the MQTT outlet: the outbox.  Its thread holds (or waits for) the
// lease "outbox:mqtt", reads events in id order from the store and
// publishes them at QoS 1, at most Window unacknowledged at once, and
// moves the cursor (the last id the broker acknowledged, kept in the store
// as "mqtt") over every id acknowledged without a hole before it.  A new
// connection, a lost lease or a refused message start again from the
// cursor, so repeats are possible and gaps are not.  The thread also calls
// Poll about once a second (the retained state's look at the controllers).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "gateway/store/Lease.h"

namespace virede::gateway {

struct TConfig;
struct TMqttStats;
class TStore;
class TMqttClient;

class TMqttOutbox {
public:
    TMqttOutbox(const TConfig &Config, TStore &Store, TMqttClient &Client,
                std::function<void()> Poll);
    void Start();
    void Join();  // after the client's Stopping was set

    // --- under the client's Mutex ------------------------------------------
    // Publishing starts again from the cursor (a new connection).
    void Rewind();
    // An acknowledgement of the client; an id that is not an event's is
    // ignored.
    void Published(int Mid, int Reason);
    bool Settled() const { return Mids.empty(); }
    void Count(TMqttStats &Stats) const;
    // At stop: whether this gateway held the lease, and the cursor; it no
    // longer does.
    bool Leave(int64_t &Cursor_);

    // At stop, without Mutex: the cursor to the store and the lease given
    // back, when Leave() said so.
    void Finish(int64_t Cursor_);

private:
    void Loop();

    const TConfig &Config;
    TStore &Store;
    TMqttClient &Client;
    const std::function<void()> Poll;
    TLease Lease;

    bool Holder = false;
    uint64_t Epoch = 0;               // changes whenever publishing starts again from Cursor
    int64_t Cursor = 0;               // every event up to this id was acknowledged
    int64_t Next = 0;                 // the last event id handed to the client
    std::map<int64_t, bool> Pending;  // id -> acknowledged, for ids after Cursor
    std::map<int, int64_t> Mids;      // message id -> event id
    bool Refused = false;             // the broker refused an event: start again later
    uint64_t EventsPublished = 0;
    uint64_t EventsAcknowledged = 0;
    uint64_t EventsRefused = 0;
    size_t InFlight = 0;  // as counted: Mids.size() after a publish or acknowledgement

    std::thread Thread;
};

}  // namespace virede::gateway
