// The MQTT outlet: every stored event published at QoS 1 from the store
// (an outbox whose cursor, the last id the broker acknowledged, is kept in
// the store), the retained status and door-state topics, the gateway's own
// status with a last will, door commands when configured, and optional
// Home Assistant discovery.  A broker that is down delays events and loses
// none.
#pragma once

#include <memory>
#include <string>

#include "Observer.h"

namespace virede::gateway {

struct TConfig;
class TStore;
class TWorkers;
class TOwnership;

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

    void ControllerStatus(const std::string &Controller, bool Online,
                          const std::string &LastSeen) override;
    void DoorState(const std::string &Controller, int Door, const std::string &State) override;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

}  // namespace virede::gateway
