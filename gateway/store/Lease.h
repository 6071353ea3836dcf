// One lease in the store as this gateway uses it: a controller's (see
// TOwnership) or the MQTT outbox's.  The store keeps a lease for LeaseS
// seconds after its last renewal; this gateway renews it every LeaseS/3
// (at least every 100 ms) and uses it until LeaseS minus a margin of at
// least a second after the renewal began, by the local monotonic clock, so
// that it is given up here before the store lets another gateway take it.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace virede::gateway {

class TStore;

class TLease {
public:
    using TSteady = std::chrono::steady_clock;

    TLease(TStore &Store, std::string Name, std::string Owner, int LeaseS);

    const std::string &Name() const { return FName; }
    const std::string &Owner() const { return FOwner; }  // this gateway
    // The time between renewals of a lease of LeaseS seconds.
    static std::chrono::milliseconds RenewEvery(int LeaseS);
    // How long a renewal lets such a lease be used, counted from its start.
    static std::chrono::milliseconds UseFor(int LeaseS);
    std::chrono::milliseconds RenewEvery() const { return RenewEvery(FLeaseS); }
    std::chrono::milliseconds UseFor() const { return UseFor(FLeaseS); }

    // Takes or renews the lease in the store; gives the holder that the
    // store names now.  Held() follows: until UseFor() after the call began
    // when this gateway holds it, not at all when another does.  A store
    // error is thrown as the store throws it and changes nothing here (the
    // lease runs out by itself).
    std::string Renew();
    // A renewal that began at Began took the lease (TOwnership renews all
    // of a gateway's controllers in one round and tells each lease).
    void Renewed(TSteady::time_point Began);
    // Stops using the lease here without telling the store; gives whether
    // the last renewal had taken it (so that it is to be given back).
    bool Drop();
    // Stops using the lease and gives it back in the store; store errors
    // are thrown (the lease then expires by itself).
    void Release();
    // Safe from any thread.
    bool Held(TSteady::time_point Now = TSteady::now()) const;

private:
    TStore &FStore;
    const std::string FName;
    const std::string FOwner;
    const int FLeaseS;
    std::atomic<TSteady::rep> FUsableUntil{0};  // ticks since the clock's epoch; 0: not held
};

}  // namespace virede::gateway
