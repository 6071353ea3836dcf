#include "Ownership.h"

#include <algorithm>

#include "Store.h"

namespace virede::gateway {

namespace {

using TSteady = std::chrono::steady_clock;

// Renewal every LeaseS/3; a lease is used until LeaseS minus a margin of
// at least a second after the renewal began (by the local monotonic
// clock), so that it is given up here before the store lets another
// gateway take it.
std::chrono::milliseconds RenewEvery(int LeaseS) {
    return std::chrono::milliseconds(std::max(100, LeaseS * 1000 / 3));
}

std::chrono::milliseconds UseFor(int LeaseS) {
    const int Ms = LeaseS * 1000;
    return std::chrono::milliseconds(Ms - std::max(1000, Ms / 3));
}

}  // namespace

TOwnership::TOwnership(TStore &Store, std::string GatewayId, int LeaseS,
                       std::vector<std::string> Resources)
    : FStore(Store), FGatewayId(std::move(GatewayId)), FLeaseS(LeaseS),
      FResources(std::move(Resources)) {}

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
            FWake.wait_for(Lock, RenewEvery(FLeaseS), [this] { return FStopping; });
            if (FStopping) break;
            Lock.unlock();
            Renew();
            Lock.lock();
        }
    });
}

void TOwnership::Renew() {
    for (const std::string &Resource : FResources) {
        const TSteady::time_point Began = TSteady::now();
        std::string Holder;
        try {
            Holder = FStore.TryLease(Resource, FGatewayId, FLeaseS);
        } catch (const std::exception &) {
            // The lease runs out by itself; another try at the next round.
            continue;
        }
        std::lock_guard Lock(FMutex);
        if (FStopping) return;
        FHolders[Resource] = Holder;
        if (Holder == FGatewayId)
            FOwnedUntil[Resource] = Began + UseFor(FLeaseS);
        else
            FOwnedUntil.erase(Resource);
    }
}

void TOwnership::Stop() {
    {
        std::lock_guard Lock(FMutex);
        FStopping = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
    std::vector<std::string> Held;
    {
        std::lock_guard Lock(FMutex);
        for (const auto &[Resource, Until] : FOwnedUntil) Held.push_back(Resource);
        FOwnedUntil.clear();
        for (const std::string &R : Held) FHolders[R] = "";
    }
    for (const std::string &Resource : Held) {
        try {
            FStore.ReleaseLease(Resource, FGatewayId);
        } catch (const std::exception &) {
            // It expires by itself.
        }
    }
}

bool TOwnership::Owns(const std::string &Resource) const {
    std::lock_guard Lock(FMutex);
    const auto It = FOwnedUntil.find(Resource);
    return It != FOwnedUntil.end() && TSteady::now() < It->second;
}

std::string TOwnership::Holder(const std::string &Resource) const {
    std::lock_guard Lock(FMutex);
    const auto It = FHolders.find(Resource);
    return It == FHolders.end() ? std::string() : It->second;
}

}  // namespace virede::gateway
