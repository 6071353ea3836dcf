#include "gateway/mqtt/MqttOutbox.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "gateway/config/Config.h"
#include "gateway/common/Log.h"
#include "gateway/mqtt/MqttClient.h"
#include "gateway/mqtt/MqttOutlet.h"
#include "gateway/mqtt/MqttTopics.h"
#include "gateway/store/Store.h"

namespace virede::gateway {

using namespace std::chrono_literals;
using TSteady = std::chrono::steady_clock;

namespace {

constexpr const char *CursorName = "mqtt";
constexpr const char *OutboxLease = "outbox:mqtt";
// Events published and not yet acknowledged, at most.
constexpr size_t Window = 100;
// After the broker refused an event (its access control), wait this long
// before publishing from the cursor again.
constexpr auto RefusedRetryDelay = 5s;
// How often ownership and the controllers' status are looked at.
constexpr auto PollInterval = 1s;
// The cursor is written to the store at most this often while events flow.
constexpr auto CursorWriteInterval = 200ms;

}  // namespace

TMqttOutbox::TMqttOutbox(const TConfig &Config, TStore &Store, TMqttClient &Client,
                         std::function<void()> Poll)
    : Config(Config),
      Store(Store),
      Client(Client),
      Poll(std::move(Poll)),
      Lease(Store, OutboxLease, Config.Gateway.Id, Config.Gateway.LeaseS) {}

void TMqttOutbox::Start() {
    Thread = std::thread([this] { Loop(); });
}

void TMqttOutbox::Join() {
    if (Thread.joinable()) Thread.join();
}

void TMqttOutbox::Rewind() {
    ++Epoch;
    Pending.clear();
    Mids.clear();
    Next = Cursor;
    InFlight = 0;
}

void TMqttOutbox::Published(int Mid, int Reason) {
    const auto It = Mids.find(Mid);
    if (It == Mids.end()) return;
    const int64_t Id = It->second;
    Mids.erase(It);
    if (Reason >= 0x80) {
        // Not taken (the broker's access control, a quota): nothing after
        // this id may count as delivered before it is.
        ++EventsRefused;
        Client.Problem("the broker refused event " + std::to_string(Id) + ": " +
                           TMqttClient::ReasonText(Reason) + "; publishing again from id " +
                           std::to_string(Cursor + 1) + " in a few seconds",
                       true);
        Refused = true;
    } else {
        // A live event goes out twice (events and events/live): delivered
        // once the broker has both.
        if (std::any_of(Mids.begin(), Mids.end(), [&](const auto &M) { return M.second == Id; }))
            return;
        ++EventsAcknowledged;
        Pending[Id] = true;
        while (!Pending.empty() && Pending.begin()->second) {
            Cursor = Pending.begin()->first;
            Pending.erase(Pending.begin());
        }
        InFlight = Mids.size();
    }
}

void TMqttOutbox::Count(TMqttStats &Stats) const {
    Stats.OutboxHolder = Holder;
    Stats.EventsPublished = EventsPublished;
    Stats.EventsAcknowledged = EventsAcknowledged;
    Stats.EventsRefused = EventsRefused;
    Stats.Cursor = Cursor;
    Stats.InFlight = InFlight;
}

bool TMqttOutbox::Leave(int64_t &Cursor_) {
    const bool Was = Holder;
    Cursor_ = Cursor;
    Holder = false;
    return Was;
}

void TMqttOutbox::Finish(int64_t Cursor_) {
    // What was acknowledged up to the end, and the lease for the next
    // gateway at once.
    try {
        Store.SetCursor(CursorName, Cursor_);
        Lease.Release();
    } catch (const TStoreError &E) {
        LogWarning(std::string("mqtt: cannot write the outbox cursor at stop: ") + E.what());
    }
}

// The lease is renewed as the controllers' are (TLease): every LeaseS/3,
// and used until LeaseS minus a margin after the renewal began.
void TMqttOutbox::Loop() {
    const std::string &GatewayId = Config.Gateway.Id;
    const std::string &Prefix = Config.Mqtt.Prefix;
    TSteady::time_point NextRenewal{}, NextPoll{}, LastCursorWrite{};
    std::string LastHolder = "?";
    int64_t Stored = -1;
    int64_t Notified = 0;
    for (;;) {
        const auto Now = TSteady::now();
        {
            std::lock_guard Lock(Client.Mutex);
            if (Client.Stopping) return;
        }
        if (Now >= NextRenewal) {
            std::string Holder_;
            try {
                Holder_ = Lease.Renew();
            } catch (const TStoreError &E) {
                std::lock_guard Lock(Client.Mutex);
                Client.Problem(std::string("cannot renew the outbox lease: ") + E.what(), false);
            }
            if (Holder_ != LastHolder && !Holder_.empty()) {
                if (Holder_ == GatewayId)
                    LogInfo("mqtt: this gateway publishes the events (lease outbox:mqtt)");
                else
                    LogInfo("mqtt: gateway " + Holder_ +
                            " publishes the events (lease outbox:mqtt)");
                LastHolder = Holder_;
            }
            NextRenewal = Now + Lease.RenewEvery();
        }
        const bool Holding = Lease.Held(Now);
        bool Took = false;
        {
            std::lock_guard Lock(Client.Mutex);
            if (Holding != Holder) {
                Holder = Holding;
                Took = Holding;
                if (!Holding) {
                    LogWarning("mqtt: the outbox lease is lost; publishing stops");
                    Rewind();
                }
            }
        }
        if (Took) {
            int64_t FromStore = 0;
            try {
                FromStore = Store.Cursor(CursorName);
            } catch (const TStoreError &E) {
                std::lock_guard Lock(Client.Mutex);
                Client.Problem(std::string("cannot read the outbox cursor: ") + E.what(), false);
                Holder = false;
                Lease.Drop();
                NextRenewal = Now + 1s;
                continue;
            }
            std::lock_guard Lock(Client.Mutex);
            Cursor = FromStore;
            Stored = FromStore;
            Rewind();
            LogInfo("mqtt: publishing events after id " + std::to_string(Cursor));
        }
        if (Now >= NextPoll) {
            Poll();
            NextPoll = Now + PollInterval;
        }

        // The cursor to the store: while holding the lease only.
        int64_t ToStore = -1;
        bool Idle = false;
        {
            std::lock_guard Lock(Client.Mutex);
            if (Holder && Cursor != Stored &&
                (Pending.empty() || Now - LastCursorWrite >= CursorWriteInterval))
                ToStore = Cursor;
            if (Refused) {
                Refused = false;
                Rewind();
                Idle = true;  // wait before publishing again
            }
        }
        if (ToStore >= 0) {
            try {
                Store.SetCursor(CursorName, ToStore);
                Stored = ToStore;
                LastCursorWrite = Now;
            } catch (const TStoreError &E) {
                std::lock_guard Lock(Client.Mutex);
                Client.Problem(std::string("cannot write the outbox cursor: ") + E.what(), false);
            }
        }
        if (Idle) {
            if (!Client.Pause(RefusedRetryDelay)) return;
            continue;
        }

        // Publish what fits in the window.
        TEventFilter Filter;
        uint64_t Epoch_ = 0;
        {
            std::unique_lock Lock(Client.Mutex);
            if (!Holder || !Client.Connected() || Pending.size() >= Window) {
                Client.Changed.wait_for(Lock, 250ms);
                continue;
            }
            Filter.After = Next;
            Filter.Limit = static_cast<int>(Window - Pending.size());
            Epoch_ = Epoch;
        }
        std::vector<TEvent> Events;
        try {
            Events = Store.Events(Filter);
        } catch (const TStoreError &E) {
            {
                std::lock_guard Lock(Client.Mutex);
                Client.Problem(std::string("cannot read events from the store: ") + E.what(),
                               false);
            }
            if (!Client.Pause(1s)) return;
            continue;
        }
        if (Events.empty()) {
            // Caught up: woken by a commit of this process, or polling for
            // commits of other gateways on a shared store.
            Notified = Store.Notifier().WaitAfter(std::max(Filter.After, Notified), 500ms);
            continue;
        }
        std::lock_guard Lock(Client.Mutex);
        if (Epoch_ != Epoch || !Client.Connected() || !Holder) continue;  // started again meanwhile
        for (const TEvent &E : Events) {
            int Mid = 0;
            std::string Error;
            const std::string Payload = EventJsonText(E);
            int LiveMid = 0;
            if (!Client.TryPublish(mqtt::EventsTopic(Prefix, E.Controller), Payload, false, Mid,
                                   Error) ||
                (E.Live.value_or(false) &&
                 !Client.TryPublish(mqtt::LiveEventsTopic(Prefix, E.Controller), Payload, false,
                                    LiveMid, Error))) {
                Client.Problem("cannot publish event " + std::to_string(E.Id) + ": " + Error,
                               false);
                if (Mid != 0) {
                    // The events copy is out, the live one not: the event is
                    // read again (Next stays) and both go out once more.
                    Mids[Mid] = E.Id;
                    Pending[E.Id] = false;
                }
                break;
            }
            Mids[Mid] = E.Id;
            if (LiveMid != 0) Mids[LiveMid] = E.Id;
            Pending[E.Id] = false;
            Next = E.Id;
            ++EventsPublished;
        }
        InFlight = Mids.size();
    }
}

}  // namespace virede::gateway
