#include "gateway/links/CardSync.h"

#include <algorithm>
#include <optional>

#include "gateway/access/AccessModel.h"
#include "CommandCodes.h"
#include "Controller.h"
#include "gateway/common/Log.h"
#include "gateway/links/Observer.h"
#include "gateway/links/Ownership.h"
#include "gateway/store/Store.h"
#include "common/TimeText.h"

namespace virede::gateway {

namespace {

using std::chrono::milliseconds;

constexpr int FirstBackoffMs = 1000;
constexpr int MaxBackoffMs = 60000;

// A "YYYY-MM-DD" day as the controller's YYMMDD, inside the years it
// takes (2000-2099); an open end is the first or the last of them.
std::string WireDay(const access::TDay &Day, bool Start) {
    std::string D = Day ? *Day : (Start ? "2000-01-01" : "2099-12-31");
    D = std::clamp(D, std::string("2000-01-01"), std::string("2099-12-31"));
    return D.substr(2, 2) + D.substr(5, 2) + D.substr(8, 2);
}

THeldEntry Wire(const access::TEntry &E) {
    return {E.Card, E.Value16, E.Value32, WireDay(E.ValidFrom, true), WireDay(E.ValidUntil, false),
            true};
}

// What a position past the end of the list gets: never granted (its
// period ended before 2000-01-02), and the highest number, so that the
// list stays in order.
const THeldEntry &Filler() {
    static const THeldEntry F{4294967295u, 0, 0, "000101", "000101", true};
    return F;
}

}  // namespace

TCardSync::TCardSync(const TConfig &Config, TStore &Store, TOwnership &Ownership)
    : FConfig(Config), FStore(Store), FOwnership(Ownership) {}

TCardSync::~TCardSync() { Stop(); }

void TCardSync::Start() {
    std::lock_guard Lock(FLoopMutex);
    if (FThread.joinable()) return;
    FStopping = false;
    FDirty = true;
    FThread = std::thread([this] { Loop(); });
}

void TCardSync::Stop() {
    {
        std::lock_guard Lock(FLoopMutex);
        FStopping = true;
    }
    FLoopWake.notify_all();
    if (FThread.joinable()) FThread.join();
}

void TCardSync::Changed() {
    {
        std::lock_guard Lock(FLoopMutex);
        FDirty = true;
    }
    FLoopWake.notify_all();
}

void TCardSync::Loop() {
    std::unique_lock Lock(FLoopMutex);
    std::string Said;  // the failure said in the log, until it reads again
    while (!FStopping) {
        FDirty = false;
        Lock.unlock();
        try {
            Reload();
            Said.clear();
        } catch (const std::exception &E) {
            if (Said != E.what())
                LogWarning(std::string("card sync: the access data could not be read: ") +
                           E.what());
            Said = E.what();
        }
        Lock.lock();
        // Changed() wakes it (this process's changes, and on PostgreSQL
        // the other gateways' ones: TStore::Listen); store.poll_ms is the
        // fallback's pace, and a failed read is tried again within ReloadMs.
        const int PollMs = FConfig.Store.PollMs > 0 ? FConfig.Store.PollMs : ReloadMs;
        FLoopWake.wait_for(Lock, milliseconds(Said.empty() ? PollMs : std::min(PollMs, ReloadMs)),
                           [this] { return FStopping || FDirty; });
    }
}

void TCardSync::Recompute(TState &S) {
    ++S.Generation;
    S.Writes.clear();
    for (size_t I = 0; I < S.Target.size(); ++I) {
        const auto It = S.Held.find(static_cast<int>(I));
        if (It == S.Held.end() || !It->second.Sure || !(It->second == S.Target[I]))
            S.Writes.push_back(static_cast<int>(I));
    }
    for (auto It = S.Held.lower_bound(static_cast<int>(S.Target.size())); It != S.Held.end(); ++It)
        if (!It->second.Sure || !(It->second == Filler())) S.Writes.push_back(It->first);
    if (!S.Writes.empty())
        S.InSyncSince = TClock::time_point::max();
    else if (S.InSyncSince == TClock::time_point::max())
        S.InSyncSince = TClock::now();
}

void TCardSync::Doubt(TState &S) {
    // What was acknowledged but not stored is not worth keeping: the
    // controller is in doubt as a whole.
    S.Unstored.clear();
    S.DoubtedFrom = S.DoubtedTo = -1;
    for (auto &[Position, E] : S.Held) E.Sure = false;
    // Positions never written are written too: the target's.
    Recompute(S);
    S.Failed = false;
    S.BackoffMs = 0;
    S.RetryAt = TClock::time_point{};
}

void TCardSync::Reload() {
    const access::TAccessData Data = FStore.AccessData();
    std::set<std::string> Named;
    for (const access::TGroup &G : Data.Groups)
        for (const std::string &C : G.Controllers)
            if (FConfig.Find(C)) Named.insert(C);
    std::vector<std::string> Woken, Ended;
    for (const std::string &Name : Named) {
        std::vector<THeldEntry> Target;
        for (const access::TEntry &E : access::ComputeList(Data, Name).Entries)
            Target.push_back(Wire(E));
        // What the controller holds is read from the store at the start,
        // and again when this gateway takes its lease: its last owner wrote
        // to it meanwhile (Share writes nothing before that).
        const bool Owned = FOwnership.Owns(Name);
        bool Load;
        {
            std::lock_guard Lock(FMutex);
            TState &S = FStates[Name];
            if (!Owned) S.LoadedOwned = false;
            Load = !S.Loaded || (Owned && !S.LoadedOwned);
        }
        std::map<int, THeldEntry> Held;
        if (Load) Held = FStore.HeldEntries(Name);
        std::lock_guard Lock(FMutex);
        TState &S = FStates[Name];
        if (Load && (!S.Loaded || (Owned && !S.LoadedOwned))) {
            S.Held = std::move(Held);
            S.Unstored.clear();
            S.DoubtedFrom = S.DoubtedTo = -1;
            S.Loaded = true;
            S.LoadedOwned = Owned;
        }
        if (S.Target == Target && !Load) continue;
        S.Target = std::move(Target);
        Recompute(S);
        if (!S.Writes.empty()) {
            // A change is tried at once, also after a failure.
            S.RetryAt = TClock::time_point{};
            Woken.push_back(Name);
        }
    }
    {
        // A controller that no group names any more keeps what it holds
        // and is the operator's again.
        std::lock_guard Lock(FMutex);
        FReloaded = true;
        for (auto It = FStates.begin(); It != FStates.end();) {
            if (Named.count(It->first)) {
                ++It;
                continue;
            }
            if (It->second.Drifted) Ended.push_back(It->first);
            It = FStates.erase(It);
        }
    }
    if (FObserver)
        for (const std::string &Name : Ended) FObserver->OnDriftEnded(Name);
    if (FWake)
        for (const std::string &Name : Woken) FWake(Name);
}

bool TCardSync::Managed(const std::string &Controller) const {
    std::lock_guard Lock(FMutex);
    return FStates.count(Controller) > 0;
}

std::vector<std::string> TCardSync::ManagedControllers() const {
    std::lock_guard Lock(FMutex);
    std::vector<std::string> Names;
    for (const TControllerConfig &C : FConfig.Controllers)
        if (FStates.count(C.Name)) Names.push_back(C.Name);
    return Names;
}

TCardSync::TClock::time_point TCardSync::DueAt(const std::string &Controller) const {
    std::lock_guard Lock(FMutex);
    const auto It = FStates.find(Controller);
    if (It == FStates.end() || !It->second.Loaded || It->second.Writes.empty())
        return TClock::time_point::max();
    return It->second.RetryAt;
}

void TCardSync::Share(const std::string &Controller, TController &C, milliseconds Timeout) {
    std::vector<std::pair<int, THeldEntry>> Batch;
    uint64_t Generation = 0;
    std::optional<std::pair<int, int>> Doubt;  // positions to doubt in the store first
    bool Reread = false;
    {
        std::lock_guard Lock(FMutex);
        const auto It = FStates.find(Controller);
        if (It == FStates.end() || !It->second.Loaded || TClock::now() < It->second.RetryAt) return;
        TState &S = It->second;
        if (S.Writes.empty()) return;
        Reread = !S.LoadedOwned;
        if (Reread) {
            // Taken over since the store was read: it is read again first.
            S.RetryAt = TClock::now() + milliseconds(100);
        }
        Generation = S.Generation;
        if (!Reread && (S.Writes.front() < S.DoubtedFrom || S.Writes.front() > S.DoubtedTo)) {
            // The next window: its positions unsure in the store before
            // any of them is written, so that a crash before the window's
            // flush cannot leave the store believing what a position held
            // before its write.
            const size_t Last = std::min(S.Writes.size(), size_t{FlushEntries}) - 1;
            Doubt = std::make_pair(S.Writes.front(), S.Writes[Last]);
        }
        const int Until = Reread ? -1 : Doubt ? Doubt->second : S.DoubtedTo;
        for (int Position : S.Writes) {
            if (static_cast<int>(Batch.size()) >= MaxWritesPerShare || Position > Until) break;
            Batch.emplace_back(Position, static_cast<size_t>(Position) < S.Target.size()
                                             ? S.Target[static_cast<size_t>(Position)]
                                             : Filler());
        }
    }
    if (Reread) {
        Changed();
        return;
    }
    std::vector<std::pair<int, THeldEntry>> Done;
    std::string Error;
    if (Doubt) {
        try {
            FStore.DoubtHeldRange(Controller, Doubt->first, Doubt->second);
            std::lock_guard Lock(FMutex);
            const auto It = FStates.find(Controller);
            if (It == FStates.end()) return;
            It->second.DoubtedFrom = Doubt->first;
            It->second.DoubtedTo = Doubt->second;
        } catch (const std::exception &E) {
            Error = std::string("the store failed: ") + E.what();
            Batch.clear();
        }
    }
    for (const auto &[Position, E] : Batch) {
        if (Position > 65535) {
            Error = "the list has more entries than the sorted list's 65536 positions";
            break;
        }
        if (!FOwnership.UsableNow(Controller, Timeout)) break;  // its next owner goes on
        const uint8_t Value32[4] = {uint8_t(E.Value32), uint8_t(E.Value32 >> 8),
                                    uint8_t(E.Value32 >> 16), uint8_t(E.Value32 >> 24)};
        C.AddSortedCardA(static_cast<uint16_t>(Position), E.Card, Value32, true, E.Value16, E.Start,
                         E.End, false);
        const TReplyReport &R = C.LastReply();
        if (R.Outcome == roAccepted && R.Length == AckReplyLength) {
            Done.emplace_back(Position, E);
            continue;
        }
        char Status[8];
        std::snprintf(Status, sizeof Status, "0x%02x", R.Status);
        Error = R.Outcome == roRefused ? "the controller refused the entry at position " +
                                             std::to_string(Position) + " (status " + Status + ")"
                : R.Outcome == roNoReply
                    ? "no reply to the entry at position " + std::to_string(Position)
                    : "a malformed reply to the entry at position " + std::to_string(Position);
        break;
    }
    // What was acknowledged is held (in memory at once); the store gets it
    // a window at a time: FlushEntries entries, FlushMs after the first, at
    // the end of the writes, or with a failure.
    std::vector<std::pair<int, THeldEntry>> Flush;
    {
        std::lock_guard Lock(FMutex);
        const auto It = FStates.find(Controller);
        if (It == FStates.end()) return;
        TState &S = It->second;
        if (Done.empty() && Error.empty()) {
            // The lease is running out: its next holder goes on.
            S.RetryAt = TClock::now() + milliseconds(FirstBackoffMs);
        }
        for (const auto &[Position, E] : Done) S.Held[Position] = E;
        if (S.Unstored.empty() && !Done.empty()) S.UnstoredSince = TClock::now();
        S.Unstored.insert(S.Unstored.end(), Done.begin(), Done.end());
        // The batch was the front of Writes: unless the list changed
        // meanwhile, those positions are done, and nothing else moved.
        if (S.Generation == Generation && Done.size() <= S.Writes.size() &&
            std::equal(Done.begin(), Done.end(), S.Writes.begin(),
                       [](const auto &D, int P) { return D.first == P; })) {
            S.Writes.erase(S.Writes.begin(),
                           S.Writes.begin() + static_cast<std::ptrdiff_t>(Done.size()));
            if (S.Writes.empty() && S.InSyncSince == TClock::time_point::max())
                S.InSyncSince = TClock::now();
        } else {
            Recompute(S);
        }
        if (!S.Unstored.empty() &&
            (S.Unstored.size() >= FlushEntries || S.Writes.empty() || !Error.empty() ||
             TClock::now() - S.UnstoredSince >= milliseconds(FlushMs))) {
            Flush.swap(S.Unstored);
            S.DoubtedFrom = S.DoubtedTo = -1;
        }
    }
    if (!Flush.empty()) {
        try {
            FStore.SetHeldEntries(Controller, Flush);
        } catch (const std::exception &E) {
            // Not kept: those entries are written again.
            Error = std::string("the store failed: ") + E.what();
            std::lock_guard Lock(FMutex);
            const auto It = FStates.find(Controller);
            if (It == FStates.end()) return;
            for (const auto &[Position, Entry] : Flush) It->second.Held[Position].Sure = false;
            Recompute(It->second);
        }
    }
    std::unique_lock Lock(FMutex);
    const auto It = FStates.find(Controller);
    if (It == FStates.end()) return;
    TState &S = It->second;
    if (Done.empty() && Error.empty()) return;
    if (!Error.empty()) {
        if (!S.Failed) LogWarning("card sync of " + Controller + " failed: " + Error);
        S.Failed = true;
        S.LastError = Error;
        S.BackoffMs = S.BackoffMs ? std::min(S.BackoffMs * 2, MaxBackoffMs) : FirstBackoffMs;
        S.RetryAt = TClock::now() + milliseconds(S.BackoffMs);
        return;
    }
    if (S.Failed) LogInfo("card sync of " + Controller + " goes on");
    S.Failed = false;
    S.BackoffMs = 0;
    S.RetryAt = TClock::time_point{};
    if (!S.Writes.empty()) return;
    S.SyncedAt = UtcNow();
    if (!S.Drifted) return;
    S.Drifted = false;
    LogInfo("card sync of " + Controller + ": its list was written again after the drift");
    Lock.unlock();
    if (FObserver) FObserver->OnDriftEnded(Controller);
}

bool TCardSync::ForceFull(const std::string &Controller) {
    {
        std::lock_guard Lock(FMutex);
        if (!FStates.count(Controller)) return false;
    }
    FStore.DoubtHeldEntries(Controller);
    {
        std::lock_guard Lock(FMutex);
        const auto It = FStates.find(Controller);
        if (It == FStates.end()) return false;
        Doubt(It->second);
    }
    if (FWake) FWake(Controller);
    return true;
}

TCardSync::TResume TCardSync::ResumeDrift(const std::string &Controller) {
    {
        std::lock_guard Lock(FMutex);
        const auto It = FStates.find(Controller);
        if (It == FStates.end()) return FReloaded ? TResume::NotManaged : TResume::NotYet;
        if (!It->second.LoadedOwned) return TResume::NotYet;
        if (It->second.Drifted) return TResume::Started;
    }
    FStore.DoubtHeldEntries(Controller);
    {
        std::lock_guard Lock(FMutex);
        const auto It = FStates.find(Controller);
        if (It == FStates.end()) return TResume::NotManaged;
        TState &S = It->second;
        S.Drifted = true;
        if (S.DriftDetail.empty()) {
            S.DriftDetail = "a drift alarm open from before";
            S.DriftAt = UtcNow();
        }
        Doubt(S);
    }
    LogInfo("card sync of " + Controller +
            ": its drift alarm is still open: its whole list is written again");
    if (FWake) FWake(Controller);
    return TResume::Started;
}

void TCardSync::Seen(const std::string &Controller, const TDecoded &Event, bool Live) {
    if (!Event.Card || !Event.Granted || !Live) return;
    const uint32_t Card = *Event.Card;
    std::string Detail;
    {
        std::lock_guard Lock(FMutex);
        const auto It = FStates.find(Controller);
        if (It == FStates.end()) return;
        TState &S = It->second;
        // Only a list believed in step, for a while, is judged.
        if (!S.Loaded || S.Drifted || S.Failed || !S.Writes.empty() ||
            TClock::now() - S.InSyncSince < milliseconds(DriftGraceMs))
            return;
        const auto At =
            std::lower_bound(S.Target.begin(), S.Target.end(), Card,
                             [](const THeldEntry &E, uint32_t Number) { return E.Card < Number; });
        const bool Should = At != S.Target.end() && At->Card == Card;
        const std::string Number = std::to_string(Card);
        if (!*Event.Granted && Event.Reason == "unknown-card" && Should)
            Detail = "card " + Number + " was denied as unknown, yet the controller should hold it";
        else if (*Event.Granted && (Event.Reason == "sorted-list" || Event.Reason.empty()) &&
                 !Should)
            Detail = "card " + Number + " was granted, yet the controller should not hold it";
        else
            return;
        S.Drifted = true;
        S.DriftDetail = Detail;
        S.DriftAt = UtcNow();
        ++S.Drifts;
        if (*Event.Granted) {
            // The card sits at a position the gateway never wrote (beyond
            // every one it knows): the never-granted entry goes to the next
            // DriftClearSpan positions too, and a drift seen again goes
            // further.
            const int End = std::max(static_cast<int>(S.Target.size()),
                                     S.Held.empty() ? 0 : S.Held.rbegin()->first + 1);
            for (int P = End; P < std::min(End + DriftClearSpan, 65536); ++P) {
                THeldEntry Unsure = Filler();
                Unsure.Sure = false;
                S.Held[P] = Unsure;
            }
        }
        Doubt(S);
    }
    LogWarning("card sync of " + Controller + ": drift: " + Detail +
               "; its whole list is written again");
    try {
        FStore.DoubtHeldEntries(Controller);
    } catch (const std::exception &E) {
        // The entries are written again all the same; a restart before
        // they are may believe the store's older word.
        LogWarning("card sync of " + Controller + ": the store failed: " + E.what());
    }
    if (FObserver) FObserver->OnDrift(Controller, Detail);
    if (FWake) FWake(Controller);
}

std::string TCardSync::DriftNotice(const std::string &Controller, const std::string *Detail) {
    const nlohmann::json J = {{"controller", Controller},
                              {"state", Detail ? "drifted" : "in-sync"},
                              {"detail", Detail ? nlohmann::json(*Detail) : nlohmann::json()},
                              {"at", UtcNow()}};
    return J.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json TCardSync::Status(const std::string &Controller, bool Online) const {
    std::lock_guard Lock(FMutex);
    const auto It = FStates.find(Controller);
    if (It == FStates.end()) return nullptr;
    const TState &S = It->second;
    const char *State = !FOwnership.Owns(Controller)     ? "not-owned"
                        : !Online                        ? "offline"
                        : S.Failed                       ? "failed"
                        : S.Drifted                      ? "drifted"
                        : !S.Loaded || !S.Writes.empty() ? "pending"
                                                         : "in-sync";
    nlohmann::json J = {
        {"controller", Controller},
        {"state", State},
        {"entries", S.Target.size()},
        {"writes_left", S.Writes.size()},
        {"last_error", S.LastError.empty() ? nlohmann::json() : nlohmann::json(S.LastError)},
        {"synced_at", S.SyncedAt.empty() ? nlohmann::json() : nlohmann::json(S.SyncedAt)},
        {"drift",
         S.Drifts == 0
             ? nlohmann::json()
             : nlohmann::json{{"detail", S.DriftDetail}, {"at", S.DriftAt}, {"count", S.Drifts}}}};
    return J;
}

}  // namespace virede::gateway
