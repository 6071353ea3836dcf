// The MQTT outlet: every stored event published at QoS 1 from the store
// (an outbox whose cursor, the last id the broker acknowledged, is kept in
// the store), the retained status and door-state topics, the gateway's own
// status with a last will, door commands when configured (each one in the
// store's audit table), doors left unsure at the broker read again, and
// optional Home Assistant discovery.  A broker that is down delays events and loses
// none.  With several gateways on one store only the holder of the lease
// "outbox:mqtt" publishes events.  See docs/gateway/MQTT.md.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "gateway/links/Observer.h"

namespace virede::gateway {

struct TConfig;
class TStore;
class TWorkers;
class TOwnership;
class TMetricsWriter;

// What the outlet has done so far, for /metrics.
struct TMqttStats {
    bool Connected = false;           // a connection the broker accepted is up
    bool OutboxHolder = false;        // this gateway holds "outbox:mqtt"
    uint64_t Connects = 0;            // connections the broker accepted
    uint64_t ConnectFailures = 0;     // refused or failed connection attempts
    uint64_t EventsPublished = 0;     // event messages handed to the broker (repeats included)
    uint64_t EventsAcknowledged = 0;  // ... and acknowledged by it
    uint64_t EventsRefused = 0;       // acknowledged with a failure reason (access control)
    uint64_t Commands = 0;            // door commands answered
    int64_t Cursor = 0;               // last event id delivered in order
    size_t InFlight = 0;              // events published and not yet acknowledged
};

class TMqttOutlet : public TObserver {
public:
    TMqttOutlet(const TConfig &Config, TStore &Store, TWorkers &Workers, TOwnership &Ownership);
    ~TMqttOutlet() override;
    // Reads the password file and starts the client and the outbox thread;
    // a broker that cannot be reached is no error (it is retried and
    // reported), a missing password file is.
    bool Start(std::string &Error);
    void Stop();
    bool Connected() const;
    TMqttStats Stats() const;
    // The stats for /metrics (the virede_mqtt_* families).
    void WriteMetrics(TMetricsWriter &Out) const;

    void ControllerStatus(const std::string &Controller, bool Online,
                          const std::string &LastSeen) override;
    void DoorState(const std::string &Controller, int Door, const std::string &State) override;
    // Retained on PREFIX/gateway/ID/lockdown.
    void Lockdown(const std::string &State) override;
    // PREFIX/CONTROLLER/alarms (each raise or change), and the count of
    // active alarms retained on PREFIX/gateway/ID/alarms/active.
    void Alarm(const std::string &Controller, const std::string &Json, int64_t Active) override;
    // Retained on PREFIX/CONTROLLER/sync (TCardSync::DriftNotice).
    void OnDrift(const std::string &Controller, const std::string &Detail) override;
    void OnDriftEnded(const std::string &Controller) override;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

}  // namespace virede::gateway
