#include "gateway/links/Ownership.h"

#include <random>

#include "common/TimeText.h"

namespace virede::gateway {

namespace {

std::string Joined(const std::set<std::string> &Names) {
    std::string Text;
    for (const std::string &N : Names) Text += (Text.empty() ? "" : "\n") + N;
    return Text;
}

std::set<std::string> Split(const std::string &Text) {
    std::set<std::string> Out;
    size_t Start = 0;
    while (Start < Text.size()) {
        size_t End = Text.find('\n', Start);
        if (End == std::string::npos) End = Text.size();
        if (End > Start) Out.insert(Text.substr(Start, End - Start));
        Start = End + 1;
    }
    return Out;
}

std::string NewEpoch() {
    std::random_device Random;
    const uint64_t Value = (uint64_t{Random()} << 32) ^ Random();
    char Text[17];
    std::snprintf(Text, sizeof Text, "%016llx", static_cast<unsigned long long>(Value));
    return Text;
}

}  // namespace

uint64_t TOwnership::Rank(const std::string &Gateway, const std::string &Resource) {
    // FNV-1a over "gateway\nresource", then the splitmix64 finaliser.
    uint64_t H = 14695981039346656037ull;
    const auto Mix = [&H](const std::string &Text) {
        for (unsigned char C : Text) {
            H ^= C;
            H *= 1099511628211ull;
        }
    };
    Mix(Gateway);
    Mix("\n");
    Mix(Resource);
    H ^= H >> 30;
    H *= 0xbf58476d1ce4e5b9ull;
    H ^= H >> 27;
    H *= 0x94d049bb133111ebull;
    H ^= H >> 31;
    return H;
}

TOwnership::TOwnership(TStore &Store, std::string GatewayId, int LeaseS,
                       std::vector<std::string> Resources)
    : FStore(Store),
      FGatewayId(std::move(GatewayId)),
      FEpoch(NewEpoch()),
      FLeaseS(LeaseS),
      FResources(std::move(Resources)) {
    for (const std::string &Resource : FResources)
        FLeases.try_emplace(Resource, FStore, Resource, FGatewayId, FLeaseS);
}

TOwnership::~TOwnership() { Stop(); }

void TOwnership::SetReach(std::function<std::map<std::string, bool>()> Online) {
    std::lock_guard Lock(FMutex);
    FOnline = std::move(Online);
}

void TOwnership::Start() {
    {
        std::lock_guard Lock(FMutex);
        if (FThread.joinable()) return;
        FStopping = false;
    }
    // The first round takes nothing: it tells the others that this gateway
    // is here and reads who else is, so that the second takes this
    // gateway's share only, not everything that happens to be free.
    Round();
    Round();
    FThread = std::thread([this] {
        std::unique_lock Lock(FMutex);
        while (!FStopping) {
            FWake.wait_for(Lock, TLease::RenewEvery(FLeaseS), [this] { return FStopping; });
            if (FStopping) break;
            Lock.unlock();
            Round();
            Lock.lock();
        }
    });
}

void TOwnership::Round() {
    std::function<std::map<std::string, bool>()> Online;
    TLeaseRound R;
    R.Owner = FGatewayId;
    R.Epoch = FEpoch;
    R.LeaseS = FLeaseS;
    R.Watch = FResources;
    {
        std::lock_guard Lock(FMutex);
        if (FStopping) return;
        Online = FOnline;
        R.Give.assign(FGive.begin(), FGive.end());
        for (const std::string &Resource : FWant)
            if (!FGive.count(Resource)) R.Take.push_back(Resource);
        if (!FListsSent)
            R.Lists = Joined(std::set<std::string>(FResources.begin(), FResources.end()));
        R.Unreachable = Joined(FUnreachable);
        for (const auto &[Id, Peer] : FPeers)
            if (!Peer.Epoch.empty()) R.Known.push_back(Id + "\n" + Peer.Epoch);
    }
    std::map<std::string, bool> Reach;
    if (Online) Reach = Online();
    const TSteady::time_point Began = TSteady::now();
    TLeaseRoundResult Result;
    try {
        Result = FStore.LeaseRound(R);
    } catch (const std::exception &) {
        // The leases run out by themselves; another try at the next round.
        return;
    }
    std::lock_guard Lock(FMutex);
    if (FStopping) return;
    FShared = Result.Shared;
    if (R.Lists) FListsSent = true;
    for (const std::string &Resource : R.Give) FGive.erase(Resource);
    const std::set<std::string> Took(R.Take.begin(), R.Take.end());
    for (const TLeaseSeen &Seen : Result.Leases) {
        const auto It = FLeases.find(Seen.Resource);
        if (It == FLeases.end()) continue;
        if (Seen.Holder == FGatewayId && Took.count(Seen.Resource))
            It->second.Renewed(Began);
        else
            It->second.Drop();
        TSeen &S = FSeen[Seen.Resource];
        if (Seen.Holder.empty() && (!S.Holder.empty() || FFirst)) S.FreeSince = Began;
        S.Holder = Seen.Holder;
        S.ValidUntil = Began + std::chrono::milliseconds(Seen.RemainingMs);
    }
    std::set<std::string> Present;
    for (const TGatewayBeat &G : Result.Gateways) {
        if (G.Id == FGatewayId) continue;
        Present.insert(G.Id);
        TPeer &P = FPeers[G.Id];
        if (G.Lists) {
            P.Lists = Split(*G.Lists);
            P.Epoch = G.Epoch;
        } else if (P.Epoch != G.Epoch) {
            P.Lists.clear();  // a new run of that gateway: its lists come next round
            P.Epoch.clear();
        }
        P.Unreachable = Split(G.Unreachable.value_or(""));
        P.Live = G.AgeMs < int64_t{FLeaseS} * 1000;
    }
    for (auto It = FPeers.begin(); It != FPeers.end();)
        It = Present.count(It->first) ? std::next(It) : FPeers.erase(It);
    FFirst = false;
    Decide(Began, Reach);
}

void TOwnership::Decide(TSteady::time_point Now, const std::map<std::string, bool> &Reach) {
    const auto Lease = std::chrono::seconds(FLeaseS);
    for (const std::string &Resource : FResources) {
        TLease &L = FLeases.at(Resource);
        const TSeen &S = FSeen[Resource];
        const bool Mine = L.Held(Now) || S.Holder == FGatewayId;
        const auto Heard = Reach.find(Resource);
        if (Mine && Heard != Reach.end()) {
            // Held: is it reached?  Silent for longer than a lease, it is
            // said to be out of this gateway's reach.
            if (Heard->second) {
                FSilentSince.erase(Resource);
                FUnreachable.erase(Resource);
            } else {
                const auto Since = FSilentSince.try_emplace(Resource, Now).first->second;
                if (Now - Since > Lease) FUnreachable.insert(Resource);
            }
        } else if (!Mine) {
            FSilentSince.erase(Resource);
            // The mark stands while another gateway has it; free for a
            // whole lease, it is tried here again.
            if (S.Holder.empty() && Now - S.FreeSince > Lease) FUnreachable.erase(Resource);
        }
        // The live gateways that list it and reach it; when none does, the
        // live ones that list it.
        const auto Winner = [&](bool ByReach) {
            std::string Best;
            uint64_t BestRank = 0;
            const auto Consider = [&](const std::string &Id) {
                const uint64_t Rank_ = Rank(Id, Resource);
                if (Best.empty() || Rank_ > BestRank || (Rank_ == BestRank && Id < Best)) {
                    Best = Id;
                    BestRank = Rank_;
                }
            };
            if (!ByReach || !FUnreachable.count(Resource)) Consider(FGatewayId);
            for (const auto &[Id, Peer] : FPeers)
                if (Peer.Live && Peer.Lists.count(Resource) &&
                    (!ByReach || !Peer.Unreachable.count(Resource)))
                    Consider(Id);
            return Best;
        };
        std::string Owner = Winner(true);
        if (Owner.empty()) Owner = Winner(false);
        bool Want = Owner == FGatewayId;
        // Views differ for a moment while gateways come and go: what
        // nobody took for a whole lease is taken by any gateway listing it.
        if (!Want && S.Holder.empty() && Now - S.FreeSince > Lease && !FUnreachable.count(Resource))
            Want = true;
        if (Want) {
            FWant.insert(Resource);
            continue;
        }
        FWant.erase(Resource);
        if (Mine) {
            // The hand-over: not used from now on, given back at the next
            // round, so that an exchange in flight ends before the new
            // owner can take it.
            L.Drop();
            FGive.insert(Resource);
        }
    }
}

void TOwnership::Stop() {
    {
        std::lock_guard Lock(FMutex);
        FStopping = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
    TLeaseRound R;
    R.Owner = FGatewayId;
    R.Epoch = FEpoch;
    R.LeaseS = FLeaseS;
    R.Leaving = true;
    {
        std::lock_guard Lock(FMutex);
        if (FFirst && FGive.empty()) return;  // never started, or stopped before
        for (auto &[Resource, Lease] : FLeases) {
            const bool Was = Lease.Drop();
            if (Was || FSeen[Resource].Holder == FGatewayId || FGive.count(Resource))
                R.Give.push_back(Resource);
            FSeen[Resource] = TSeen{};
        }
        FGive.clear();
        FWant.clear();
        FFirst = true;
    }
    try {
        FStore.LeaseRound(R);
    } catch (const std::exception &) {
        // They expire by themselves.
    }
}

bool TOwnership::Owns(const std::string &Resource) const { return UsableNow(Resource); }

bool TOwnership::UsableNow(const std::string &Resource, std::chrono::milliseconds Ahead) const {
    const auto It = FLeases.find(Resource);
    return It != FLeases.end() && It->second.Held(TSteady::now() + Ahead);
}

std::string TOwnership::Holder(const std::string &Resource) const {
    if (Owns(Resource)) return FGatewayId;
    std::lock_guard Lock(FMutex);
    const auto It = FSeen.find(Resource);
    if (It == FSeen.end() || It->second.Holder == FGatewayId ||
        TSteady::now() >= It->second.ValidUntil)
        return "";
    return It->second.Holder;
}

std::vector<TGatewayBeat> TOwnership::Gateways() const {
    if (FShared) return FStore.GatewayStatus();
    TGatewayBeat Self;
    Self.Id = FGatewayId;
    Self.Epoch = FEpoch;
    Self.HeartbeatAt = common::UtcNow();
    Self.LeaseS = FLeaseS;
    for (const std::string &Resource : FResources)
        if (Owns(Resource)) Self.Holds.push_back(Resource);
    return {Self};
}

}  // namespace virede::gateway
