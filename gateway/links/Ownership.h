// Which controllers this gateway may use: a lease per controller in the
// store (TLease), all renewed together in one round every LeaseS/3 seconds
// by this gateway's own thread (one transaction, TStore::LeaseRound).
//
// A controller is used only while its lease is held by the local monotonic
// clock with a margin (TLease::UseFor), so a gateway that cannot renew
// stops using it before another gateway may take it; the link workers ask
// UsableNow() right before every acknowledgement and command goes out.
//
// On a shared store (PostgreSQL) every round writes this gateway's
// heartbeat too, and the controllers are spread over the live gateways:
// each goes to the gateway that ranks highest for its name (rendezvous
// hashing) among the live gateways that list it and can reach it.  A
// gateway that holds a controller meant for another stops using it at
// once and gives the lease back at its next round, before the other can
// take it.  A gateway that holds a controller it has not heard for longer
// than LeaseS says so in its heartbeat, and the controller goes to another
// live gateway that lists it, if there is one.
//
// On SQLite (one gateway alone) every listed controller is held, and
// nothing is written for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway/store/Lease.h"
#include "gateway/store/Store.h"

namespace virede::gateway {

class TOwnership {
public:
    using TSteady = TLease::TSteady;

    TOwnership(TStore &Store, std::string GatewayId, int LeaseS,
               std::vector<std::string> Resources);
    ~TOwnership();
    void Start();  // one round at once (two on a shared store), then renews in the background
    void Stop();   // gives back every lease held (one transaction)
    bool Owns(const std::string &Resource) const;
    // The fence before a frame goes on the wire: the lease is held now and
    // for Ahead more, by the local monotonic clock.
    bool UsableNow(const std::string &Resource,
                   std::chrono::milliseconds Ahead = std::chrono::milliseconds(0)) const;
    // The gateway that holds the lease, named only while its lease is
    // valid as the last round saw it; never this gateway unless it owns
    // the controller; "" when nobody holds it now.
    std::string Holder(const std::string &Resource) const;
    const std::string &GatewayId() const { return FGatewayId; }
    // Whether this controller answered lately (the link workers' view): a
    // controller silent for longer than LeaseS goes to another gateway.
    void SetReach(std::function<std::map<std::string, bool>()> Online);
    // Every gateway of the store with its heartbeat and what it holds (on
    // SQLite: this one).
    std::vector<TGatewayBeat> Gateways() const;
    bool Shared() const { return FShared; }

    // The rank of Gateway for Resource (rendezvous hashing); the same on
    // every gateway and build.
    static uint64_t Rank(const std::string &Gateway, const std::string &Resource);

private:
    struct TPeer {
        std::string Epoch;
        std::set<std::string> Lists;
        std::set<std::string> Unreachable;
        bool Live = false;
    };
    struct TSeen {
        std::string Holder;
        TSteady::time_point ValidUntil{};
        TSteady::time_point FreeSince{};  // while free
    };
    void Round();
    void Decide(TSteady::time_point Now, const std::map<std::string, bool> &Reach);
    TStore &FStore;
    std::string FGatewayId;
    std::string FEpoch;
    int FLeaseS;
    std::vector<std::string> FResources;
    std::map<std::string, TLease> FLeases;  // built once; each lease is safe from any thread
    mutable std::mutex FMutex;              // everything below
    std::map<std::string, TSeen> FSeen;
    std::map<std::string, TPeer> FPeers;  // other gateways, by id
    std::set<std::string> FWant;          // to take at the next round
    std::set<std::string> FGive;          // dropped, to give back at the next round
    std::map<std::string, TSteady::time_point> FSilentSince;
    std::set<std::string> FUnreachable;  // this gateway's
    bool FListsSent = false;
    bool FFirst = true;
    std::atomic<bool> FShared{true};
    std::function<std::map<std::string, bool>()> FOnline;
    std::condition_variable FWake;
    bool FStopping = false;
    std::thread FThread;
};

}  // namespace virede::gateway
