#include "Ownership.h"

#include "Store.h"

namespace virede::gateway {

TOwnership::TOwnership(TStore &Store, std::string GatewayId, int LeaseS,
                       std::vector<std::string> Resources)
    : FStore(Store), FGatewayId(std::move(GatewayId)), FLeaseS(LeaseS),
      FResources(std::move(Resources)) {
    for (const std::string &Resource : FResources)
        FLeases.try_emplace(Resource, FStore, Resource, FGatewayId, FLeaseS);
}

TOwnership::~TOwnership() { Stop(); }

void TOwnership::Start() {
    {
        std::lock_guard Lock(FMutex);
        if (FThread.joinable()) return;
        FStopping = false;
    }
    Renew();
    FThread = std::thread([this] {
        std::unique_lock Lock(FMutex);
        while (!FStopping) {
            FWake.wait_for(Lock, TLease::RenewEvery(FLeaseS), [this] { return FStopping; });
            if (FStopping) break;
            Lock.unlock();
            Renew();
            Lock.lock();
        }
    });
}

void TOwnership::Renew() {
    for (const std::string &Resource : FResources) {
        std::string Holder;
        try {
            Holder = FLeases.at(Resource).Renew();
        } catch (const std::exception &) {
            // The lease runs out by itself; another try at the next round.
            continue;
        }
        std::lock_guard Lock(FMutex);
        if (FStopping) return;
        FHolders[Resource] = Holder;
    }
}

void TOwnership::Stop() {
    {
        std::lock_guard Lock(FMutex);
        FStopping = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
    std::vector<TLease *> Held;
    {
        std::lock_guard Lock(FMutex);
        for (auto &[Resource, Lease] : FLeases)
            if (Lease.Drop()) Held.push_back(&Lease);
        for (const TLease *L : Held) FHolders[L->Name()] = "";
    }
    for (TLease *Lease : Held) {
        try {
            Lease->Release();
        } catch (const std::exception &) {
            // It expires by itself.
        }
    }
}

bool TOwnership::Owns(const std::string &Resource) const {
    std::lock_guard Lock(FMutex);
    const auto It = FLeases.find(Resource);
    return It != FLeases.end() && It->second.Held();
}

std::string TOwnership::Holder(const std::string &Resource) const {
    std::lock_guard Lock(FMutex);
    const auto It = FHolders.find(Resource);
    return It == FHolders.end() ? std::string() : It->second;
}

}  // namespace virede::gateway
