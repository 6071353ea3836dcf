// The HTTP outlet: the REST API under /api/v1 (JSON), the event stream
// (Server-Sent Events), /healthz, /readyz, /metrics, the OpenAPI document
// and the web page at /.  It reads from the store and sends commands to the
// workers' queues; it never talks to a controller itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace virede::gateway {

struct TConfig;
class TStore;
class TWorkers;
class TTokenFile;
class TOwnership;
class TMetrics;
class TLockdown;
class TAlarms;
class TRetention;
class TObserver;

class THttpApi {
public:
    // Metrics: the other parts' figures that /metrics shows after its own.
    THttpApi(const TConfig &Config, TStore &Store, TWorkers &Workers, TTokenFile &Tokens,
             TOwnership &Ownership, const TMetrics &Metrics);
    ~THttpApi();
    // Binds the listening socket (TLS when configured) and starts serving;
    // false with Error when it cannot.
    bool Start(std::string &Error);
    // Stops accepting, ends open event streams, waits for requests in
    // flight.
    void Stop();
    uint16_t Port() const;  // the bound port (useful with port 0)
    // The lockdown that /api/v1/lockdown serves; before Start.
    void SetLockdown(TLockdown &Lockdown);
    // The alarms that /api/v1/alarms serves; before Start.
    void SetAlarms(TAlarms &Alarms);
    // An alarm raised or changed, to the open event streams (any thread,
    // while the server runs).
    void PublishAlarm(const std::string &Controller, const std::string &Json);
    // The retention job that POST /api/v1/retention/run starts; its
    // streams' floor is given to it (EventHub.h).
    void SetRetention(TRetention &Retention);
    // What the event stream hears from the workers (a card list's drift:
    // "event: sync" messages); valid as long as this object.
    TObserver &Observer();

    struct TImpl;  // HttpApi.cpp's

private:
    std::unique_ptr<TImpl> FImpl;
};

}  // namespace virede::gateway
