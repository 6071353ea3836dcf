/*
 * Keeps the local deadline up to which this gateway may act on a store lease, and works through a
 * round of several leases one call at a time. Renew() asks the store and sets or clears the
 * deadline, Held() compares it with the clock, and Drop() and Release() clear it. The deadline is
 * a single atomic value, so no lock is needed.
 */
#include "gateway/store/Lease.h"

#include <algorithm>
#include <map>
#include <utility>

#include "gateway/store/Store.h"

namespace virede::gateway {

TLease::TLease(TStore &Store, std::string Name, std::string Owner, int LeaseS)
    : FStore(Store), FName(std::move(Name)), FOwner(std::move(Owner)), FLeaseS(LeaseS) {}

std::chrono::milliseconds TLease::RenewEvery(int LeaseS) {
    return std::chrono::milliseconds(std::max(100, LeaseS * 1000 / 3));
}

std::chrono::milliseconds TLease::UseFor(int LeaseS) {
    // LeaseS 15 has a margin of 5000 ms and leaves 10000; LeaseS 2 has the 1000 ms floor and
    // leaves 1000.
    const int Ms = LeaseS * 1000;
    return std::chrono::milliseconds(Ms - std::max(1000, Ms / 3));
}

std::string TLease::Renew() {
    // Read before the call, so that a slow answer shortens the local span.
    const TSteady::time_point Began = TSteady::now();
    std::string Holder = FStore.TryLease(FName, FOwner, FLeaseS);
    if (Holder == FOwner)
        Renewed(Began);
    else
        FUsableUntil = 0;
    return Holder;
}

void TLease::Renewed(TSteady::time_point Began) {
    FUsableUntil = (Began + UseFor()).time_since_epoch().count();
}

bool TLease::Drop() { return FUsableUntil.exchange(0) != 0; }

void TLease::Release() {
    Drop();
    FStore.ReleaseLease(FName, FOwner);
}

bool TLease::Held(TSteady::time_point Now) const {
    // Loaded once, so that both tests see the same value.
    const TSteady::rep Until = FUsableUntil;
    return Until != 0 && Now.time_since_epoch().count() < Until;
}

}  // namespace virede::gateway

namespace virede::gateway {

TLeaseRoundResult TStore::LeaseRound(const TLeaseRound &Round) {
    TLeaseRoundResult Result;
    // Given back first: a resource in both Give and Take is released, then tried anew.
    for (const std::string &Resource : Round.Give) ReleaseLease(Resource, Round.Owner);
    std::map<std::string, std::string> Took;
    for (const std::string &Resource : Round.Take)
        Took[Resource] = TryLease(Resource, Round.Owner, Round.LeaseS);
    for (const std::string &Resource : Round.Watch) {
        const auto It = Took.find(Resource);
        TLeaseSeen Seen{Resource, It != Took.end() ? It->second : LeaseHolder(Resource), 0};
        // Without the expiry at hand: valid for the renewal's span.
        if (!Seen.Holder.empty()) Seen.RemainingMs = int64_t{Round.LeaseS} * 1000;
        Result.Leases.push_back(std::move(Seen));
    }
    return Result;
}

}  // namespace virede::gateway
