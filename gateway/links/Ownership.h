// Which controllers this gateway may use: a lease per controller in the
// store (TLease), renewed every LeaseS/3 seconds by this gateway's own
// thread and taken over when another gateway's lease has expired.  A
// controller is used only while the lease is held, by the local monotonic
// clock with a margin, so a gateway that cannot renew stops using it before
// another gateway may take it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Lease.h"

namespace virede::gateway {

class TStore;

class TOwnership {
public:
    TOwnership(TStore &Store, std::string GatewayId, int LeaseS,
               std::vector<std::string> Resources);
    ~TOwnership();
    void Start();          // takes what it can at once, then renews in the background
    void Stop();           // releases every lease held
    bool Owns(const std::string &Resource) const;
    std::string Holder(const std::string &Resource) const;  // last known holder
    const std::string &GatewayId() const { return FGatewayId; }

private:
    void Renew();
    TStore &FStore;
    std::string FGatewayId;
    int FLeaseS;
    std::vector<std::string> FResources;
    mutable std::mutex FMutex;
    std::map<std::string, TLease> FLeases;
    std::map<std::string, std::string> FHolders;
    std::condition_variable FWake;
    bool FStopping = false;
    std::thread FThread;
};

}  // namespace virede::gateway
