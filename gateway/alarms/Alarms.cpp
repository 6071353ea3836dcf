#include "gateway/alarms/Alarms.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "gateway/common/Log.h"
#include "gateway/common/Metrics.h"
#include "gateway/config/Config.h"
#include "gateway/links/CardSync.h"
#include "gateway/links/Ownership.h"

namespace virede::gateway {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int TickMs = 500;
constexpr int ReadEveryMs = 2000;    // a door whose alarm condition holds
constexpr int FreshMs = 1500;        // a door state heard this recently is taken as it is
constexpr int RecountMs = 10000;     // the active counts read again (other gateways' changes)
constexpr size_t MaxNotes = 100000;  // heard and not yet handled; beyond, the oldest go

const std::vector<std::string> &Reasons() {
    static const std::vector<std::string> All = {"held-open", "forced", "controller-alarm",
                                                 "offline", "drift"};
    return All;
}

// A controller's time "YYYY-MM-DDTHH:MM:SS" in seconds, or nothing.
std::optional<int64_t> Seconds(const std::string &Time) {
    std::tm T{};
    if (std::sscanf(Time.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &T.tm_year, &T.tm_mon, &T.tm_mday,
                    &T.tm_hour, &T.tm_min, &T.tm_sec) != 6)
        return std::nullopt;
    T.tm_year -= 1900;
    T.tm_mon -= 1;
    const std::time_t S = timegm(&T);
    if (S == -1) return std::nullopt;
    return static_cast<int64_t>(S);
}

json Nullable(const std::string &Text) { return Text.empty() ? json(nullptr) : json(Text); }

}  // namespace

TAlarms::TAlarms(const TConfig &Config, TStore &Store, TOwnership &Ownership, TObserver &Outlets)
    : FConfig(Config), FStore(Store), FOwnership(Ownership), FOutlets(Outlets) {}

TAlarms::~TAlarms() { Stop(); }

void TAlarms::Start() {
    std::lock_guard Lock(FMutex);
    if (FThread.joinable()) return;
    FStopping = false;
    FThread = std::thread([this] { Loop(); });
}

void TAlarms::Stop() {
    {
        std::lock_guard Lock(FMutex);
        FStopping = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
}

json TAlarms::Json(const TAlarmRow &A) {
    return {{"id", A.Id},
            {"reason", A.Reason},
            {"controller", A.Controller},
            {"door", A.Door > 0 ? json(A.Door) : json(nullptr)},
            {"state", A.State},
            {"condition", A.ConditionEndedAt.empty() ? "present" : "ended"},
            {"detail", A.Detail},
            {"raised_at", A.RaisedAt},
            {"condition_ended_at", Nullable(A.ConditionEndedAt)},
            {"acknowledged_at", Nullable(A.AcknowledgedAt)},
            {"acknowledged_by", Nullable(A.AcknowledgedBy)},
            {"note", Nullable(A.Note)},
            {"cleared_at", Nullable(A.ClearedAt)},
            {"cleared_by", Nullable(A.ClearedBy)},
            {"events", A.Events}};
}

void TAlarms::WriteMetrics(TMetricsWriter &Out) const {
    std::map<std::string, int64_t> Active;
    {
        std::lock_guard Lock(FMutex);
        Active = FActive;
    }
    Out.Family("virede_gateway_alarms_active", "gauge", "alarms not yet acknowledged, by reason");
    for (const std::string &R : Reasons())
        Out.Sample("virede_gateway_alarms_active", "reason", R,
                   Active.count(R) ? Active.at(R) : int64_t{0});
}

// --- what the observers hear ------------------------------------------------

void TAlarms::Queue(TNote Note) {
    {
        std::lock_guard Lock(FMutex);
        if (FNotes.size() >= MaxNotes) FNotes.pop_front();
        FNotes.push_back(std::move(Note));
    }
    FWake.notify_all();
}

void TAlarms::ControllerStatus(const std::string &Controller, bool Online,
                               const std::string &LastSeen) {
    Queue({TNote::TKind::Status, Controller, 0, LastSeen, Online, 0, ""});
}

void TAlarms::DoorState(const std::string &Controller, int Door, const std::string &State) {
    Queue({TNote::TKind::State, Controller, Door, State, false, 0, ""});
}

void TAlarms::DoorCommanded(const std::string &Controller, int Door, const std::string &State) {
    Queue({TNote::TKind::Commanded, Controller, Door, State, false, 0, ""});
}

void TAlarms::EventStored(const std::string &Controller, int64_t Id, const TDecoded &Decoded,
                          bool Live) {
    static const std::vector<std::string> Wanted = {"granted", "door-opened", "forced-open",
                                                    "resumed", "alarm"};
    if (!Decoded.Door || std::find(Wanted.begin(), Wanted.end(), Decoded.Event) == Wanted.end())
        return;
    if (Decoded.Event == "granted" && !Decoded.Granted.value_or(false)) return;
    Queue({TNote::TKind::Event, Controller, *Decoded.Door, Decoded.Event, Live, Id, Decoded.Time});
}

void TAlarms::Drift(const std::string &Controller, bool Present, const std::string &Detail) {
    Queue({TNote::TKind::Drift, Controller, 0, Detail, Present, 0, ""});
}

// --- the operators' side ------------------------------------------------------

TAlarmRow TAlarms::Acknowledge(int64_t Id, const std::string &By, const std::string &Note) {
    const TAlarmRow A = FStore.AcknowledgeAlarm(Id, By, Note);
    Tell(A);
    return A;
}

TAlarmRow TAlarms::Clear(int64_t Id, const std::string &By) {
    const TAlarmRow A = FStore.ClearAlarm(Id, By);
    {
        // Cleared while its condition lasts: not raised again until the
        // condition ends.
        // The store keeps it (suppressed), for a restart and the other
        // gateways; an alarm another gateway raised is held back here too.
        std::lock_guard Lock(FMutex);
        const TKey Key{A.Reason, A.Controller, A.Door};
        const auto It = FOpen.find(Key);
        if (It != FOpen.end() && It->second == A.Id)
            It->second = 0;
        else if (It == FOpen.end() && A.ConditionEndedAt.empty())
            FOpen[Key] = 0;
    }
    Tell(A);
    return A;
}

// --- the thread -----------------------------------------------------------------

bool TAlarms::Open(const TKey &Key) const {
    std::lock_guard Lock(FMutex);
    return FOpen.count(Key) > 0;
}

// Tells the outlets, with the active count as the store has it now.
void TAlarms::Tell(const TAlarmRow &A) {
    int64_t Active = 0;
    try {
        const std::map<std::string, int64_t> Counts = FStore.ActiveAlarms();
        for (const auto &[Reason, N] : Counts) Active += N;
        std::lock_guard Lock(FMutex);
        FActive = Counts;
    } catch (const std::exception &E) {
        LogError(std::string("alarms: store: ") + E.what());
        std::lock_guard Lock(FMutex);
        for (const auto &[Reason, N] : FActive) Active += N;
    }
    FOutlets.Alarm(A.Controller, Json(A).dump(-1, ' ', false, json::error_handler_t::replace),
                   Active);
}

void TAlarms::Raise(TAlarmRow Alarm) {
    const TKey Key{Alarm.Reason, Alarm.Controller, Alarm.Door};
    try {
        auto [Stored, New] = FStore.RaiseAlarm(Alarm);
        {
            std::lock_guard Lock(FMutex);
            const auto It = FOpen.find(Key);
            // An operator's clear since it was seen open stays as it is;
            // the store's suppression (cleared here before a restart, or
            // by another gateway) is taken up.
            if (Stored.State == "cleared")
                FOpen[Key] = 0;
            else if (It == FOpen.end() || It->second != 0)
                FOpen[Key] = Stored.Id;
        }
        if (Stored.State == "cleared") return;
        if (New) {
            LogWarning("alarm " + std::to_string(Stored.Id) + " (" + Stored.Reason +
                       ") controller " + Stored.Controller + ": " + Stored.Detail);
            Tell(Stored);
        } else if (Stored.Events != Alarm.Events && !Alarm.Events.empty()) {
            Tell(Stored);
        }
    } catch (const std::exception &E) {
        LogError(std::string("alarms: store: ") + E.what() + " (tried again)");
        FRaiseLater.push_back(std::move(Alarm));
    }
}

void TAlarms::End(const std::string &Reason, const std::string &Controller, int Door) {
    const TKey Key{Reason, Controller, Door};
    int64_t Id = -1;
    {
        std::lock_guard Lock(FMutex);
        const auto It = FOpen.find(Key);
        if (It == FOpen.end()) return;
        Id = It->second;
        FOpen.erase(It);
    }
    // Cleared by an operator (Id 0): the store's suppression ends.
    try {
        if (std::optional<TAlarmRow> A = FStore.EndAlarmCondition(Reason, Controller, Door))
            Tell(*A);
    } catch (const std::exception &E) {
        LogError(std::string("alarms: store: ") + E.what() + " (tried again)");
        {
            std::lock_guard Lock(FMutex);
            FOpen[Key] = Id;
        }
        FEndLater.push_back(Key);
    }
}

bool TAlarms::LoadOpen() {
    std::vector<TAlarmRow> Rows, Held;
    std::map<std::string, int64_t> Counts;
    try {
        Rows = FStore.OpenAlarms();
        Held = FStore.SuppressedAlarms();
        Counts = FStore.ActiveAlarms();
    } catch (const std::exception &E) {
        LogError(std::string("alarms: store: ") + E.what() + " (read again shortly)");
        return false;
    }
    const auto Now = TClock::now();
    std::lock_guard Lock(FMutex);
    FActive = Counts;
    // The operators' clears whose conditions lasted: held back, and their
    // conditions looked at again like those of the open alarms, so that
    // the first sight of one ended (the door read closed, the controller
    // answering, ...) ends its suppression.
    for (const TAlarmRow &A : Held) {
        const TKey Key{A.Reason, A.Controller, A.Door};
        if (FOpen.count(Key)) continue;
        FOpen[Key] = 0;
        if (A.Reason == "drift") FHeldDrift.insert(A.Controller);
        Rows.push_back(A);
    }
    for (const TAlarmRow &A : Rows) {
        const TKey Key{A.Reason, A.Controller, A.Door};
        if (A.State != "cleared") FOpen[Key] = A.Id;
        if (A.Door > 0) {
            // Its condition is looked at again: the door is read at once.
            TDoor &D = FDoors[{A.Controller, A.Door}];
            D.NextRead = Now;
            if (A.Reason == "held-open" || A.Reason == "forced") {
                D.Open = true;
                D.OpenSince = Now;
            }
        } else if (A.Reason == "offline") {
            TController &C = FControllers[A.Controller];
            C.Offline = true;
            C.OfflineSince = Now;
        }
    }
    FLoaded = true;
    return true;
}

void TAlarms::HeardState(const std::string &Controller, int Door, const std::string &State) {
    TDoor &D = FDoors[{Controller, Door}];
    const auto Now = TClock::now();
    D.LastState = State;
    D.LastHeard = Now;
    if (State == "open") {
        if (!D.Open) {
            D.Open = true;
            D.OpenSince = Now;
            D.OpenEvents.clear();
        }
    } else {
        D.Open = false;
        D.OpenEvents.clear();
        End("held-open", Controller, Door);
        End("forced", Controller, Door);
    }
    if (State != "alarm") End("controller-alarm", Controller, Door);
    if (State == "forced-open") D.ForcedMode = true;
    if (State == "closed" || State == "forced-closed") D.ForcedMode = false;
}

void TAlarms::Handle(const TNote &N) {
    const auto Now = TClock::now();
    switch (N.Kind) {
        case TNote::TKind::Status: {
            TController &C = FControllers[N.Controller];
            if (N.Flag) {
                C.Offline = false;
                End("offline", N.Controller, 0);
            } else if (!C.Offline) {
                C.Offline = true;
                C.OfflineSince = Now;
                C.LastSeen = N.Text;
            }
            return;
        }
        case TNote::TKind::State: HeardState(N.Controller, N.Door, N.Text); return;
        case TNote::TKind::Commanded: {
            TDoor &D = FDoors[{N.Controller, N.Door}];
            D.LastCommand = Now;
            D.Commanded = true;
            HeardState(N.Controller, N.Door, N.Text);
            return;
        }
        case TNote::TKind::Drift:
            if (N.Flag) {
                // Seen here: the card sync writes the list again already.
                FResumedDrift.insert(N.Controller);
                TAlarmRow A;
                A.Reason = "drift";
                A.Controller = N.Controller;
                A.Detail = N.Text.empty() ? "the controller's card list differs from the gateway's"
                                          : N.Text;
                if (!Open({A.Reason, A.Controller, 0})) Raise(std::move(A));
            } else {
                End("drift", N.Controller, 0);
            }
            return;
        case TNote::TKind::Event: break;
    }
    TDoor &D = FDoors[{N.Controller, N.Door}];
    const std::string Where = "door " + std::to_string(N.Door);
    if (N.Text == "granted") {
        D.LastGrant = Now;
        D.Granted = true;
        D.GrantTime = N.Time;
        // The door opens for its open time: followed from now on.
        if (!D.Open) {
            D.Open = true;
            D.OpenSince = Now;
            D.OpenEvents = {N.Id};
            D.NextRead = Now + seconds(FConfig.HeldOpenLimitS(*FConfig.Find(N.Controller), N.Door));
        }
        return;
    }
    if (N.Text == "forced-open") {
        D.ForcedMode = true;
        return;
    }
    if (N.Text == "resumed") {
        D.ForcedMode = false;
        End("controller-alarm", N.Controller, N.Door);
        return;
    }
    if (N.Text == "alarm") {
        TAlarmRow A;
        A.Reason = "controller-alarm";
        A.Controller = N.Controller;
        A.Door = N.Door;
        A.Detail = "the controller logged an alarm at " + Where +
                   (N.Time.empty() ? "" : " (its time " + N.Time + ")");
        A.Events = {N.Id};
        D.NextRead = Now + milliseconds(ReadEveryMs);
        Raise(std::move(A));
        return;
    }
    // door-opened: the door was shut before it, so that a live one ends
    // an operator's suppression of the door's held-open and forced
    // conditions (a record read from a backlog may be older than the clear).
    if (N.Flag) {
        for (const char *Reason : {"held-open", "forced"}) {
            bool Held = false;
            {
                std::lock_guard Lock(FMutex);
                const auto It = FOpen.find({Reason, N.Controller, N.Door});
                Held = It != FOpen.end() && It->second == 0;
            }
            if (Held) End(Reason, N.Controller, N.Door);
        }
    }
    // Explained by a grant or an open command shortly before it, or by the
    // door's forced-open mode.
    const auto Window = seconds(FConfig.Alarms.ForcedWindowS);
    bool Explained = D.ForcedMode || (D.Commanded && Now - D.LastCommand <= Window);
    if (D.Granted && !Explained) {
        const auto Opened = Seconds(N.Time), Grant = Seconds(D.GrantTime);
        if (Opened && Grant)
            Explained = *Opened >= *Grant && *Opened - *Grant <= FConfig.Alarms.ForcedWindowS;
        else
            Explained = Now - D.LastGrant <= Window;
    }
    if (!D.Open) {
        D.Open = true;
        D.OpenSince = Now;
        D.OpenEvents.clear();
    }
    D.OpenEvents.push_back(N.Id);
    if (Explained) return;
    TAlarmRow A;
    A.Reason = "forced";
    A.Controller = N.Controller;
    A.Door = N.Door;
    A.Detail = Where + " opened with no grant and no open command before it" +
               (N.Time.empty() ? "" : " (its time " + N.Time + ")") +
               (N.Flag ? "" : "; read from a backlog");
    A.Events = {N.Id};
    D.NextRead = Now + milliseconds(ReadEveryMs);
    Raise(std::move(A));
}

// The suppressions whose conditions this gateway knows ended: an offline
// one of a controller it owns and hears, and a drift one read from the
// store (the card sync keeps drift in memory: a gateway that starts or
// takes a controller over knows of none).  The door conditions end with
// the door's reads (HeardState).
void TAlarms::EndHeld() {
    std::vector<TKey> Held;
    {
        std::lock_guard Lock(FMutex);
        for (const auto &[Key, Id] : FOpen)
            if (Id == 0 && (std::get<0>(Key) == "offline" || std::get<0>(Key) == "drift"))
                Held.push_back(Key);
    }
    for (const TKey &K : Held) {
        const auto &[Reason, Name, Door] = K;
        if (!FOwnership.Owns(Name)) continue;
        const auto C = FControllers.find(Name);
        const bool Ended = Reason == "offline" ? C != FControllers.end() && !C->second.Offline
                                               : FHeldDrift.erase(Name) > 0;
        if (Ended) End(Reason, Name, Door);
    }
}

// The open drift alarms of controllers this gateway holds that no drift
// seen in this process explains: the card sync writes their lists again
// and tells the end (Drift, not present), or says the controller is no
// longer managed, which ends the drift at once.
void TAlarms::ResumeDrifts() {
    if (!FSync) return;
    std::vector<std::string> Names;
    {
        std::lock_guard Lock(FMutex);
        for (const auto &[Key, Id] : FOpen)
            if (Id != 0 && std::get<0>(Key) == "drift") Names.push_back(std::get<1>(Key));
    }
    std::erase_if(FResumedDrift, [&](const std::string &Name) {
        return std::find(Names.begin(), Names.end(), Name) == Names.end() || !FOwnership.Owns(Name);
    });
    for (const std::string &Name : Names) {
        if (FResumedDrift.count(Name) || !FOwnership.Owns(Name)) continue;
        switch (FSync->ResumeDrift(Name)) {
            case TCardSync::TResume::Started: FResumedDrift.insert(Name); break;
            case TCardSync::TResume::NotManaged: End("drift", Name, 0); break;
            case TCardSync::TResume::NotYet: break;
        }
    }
}

void TAlarms::Tick() {
    const auto Now = TClock::now();
    for (size_t N = FRaiseLater.size(); N > 0; --N) {
        TAlarmRow A = std::move(FRaiseLater.front());
        FRaiseLater.pop_front();
        Raise(std::move(A));
    }
    for (size_t N = FEndLater.size(); N > 0; --N) {
        const TKey K = FEndLater.front();
        FEndLater.pop_front();
        End(std::get<0>(K), std::get<1>(K), std::get<2>(K));
    }
    for (auto &[Name, C] : FControllers) {
        if (!C.Offline) continue;
        const TControllerConfig *K = FConfig.Find(Name);
        if (!K || !FOwnership.Owns(Name)) continue;
        const int Limit = FConfig.OfflineLimitS(*K);
        const auto For = std::chrono::duration_cast<seconds>(Now - C.OfflineSince).count();
        if (For < Limit || Open({"offline", Name, 0})) continue;
        TAlarmRow A;
        A.Reason = "offline";
        A.Controller = Name;
        A.Detail = "no reply for " + std::to_string(For) + " s (limit " + std::to_string(Limit) +
                   " s)" + (C.LastSeen.empty() ? "; never seen" : "; last seen " + C.LastSeen);
        Raise(std::move(A));
    }
    for (auto &[Where, D] : FDoors) {
        const auto &[Name, Door] = Where;
        const TControllerConfig *K = FConfig.Find(Name);
        if (!K || !FOwnership.Owns(Name)) continue;
        const bool Watched = Open({"held-open", Name, Door}) || Open({"forced", Name, Door}) ||
                             Open({"controller-alarm", Name, Door});
        const int Limit = FConfig.HeldOpenLimitS(*K, Door);
        const bool Due = D.Open && Now - D.OpenSince >= seconds(Limit);
        if (!Watched && !Due) continue;
        const bool Fresh = Now - D.LastHeard <= milliseconds(FreshMs);
        if (!Fresh && D.NextRead <= Now && FReadDoor) {
            D.NextRead = Now + milliseconds(ReadEveryMs);
            if (std::optional<std::string> State = FReadDoor(Name, Door)) {
                HeardState(Name, Door, *State);
            }
            continue;  // looked at again on the next tick, with what was read
        }
        if (Due && Fresh && D.LastState == "open" && !Open({"held-open", Name, Door}) &&
            !Open({"forced", Name, Door})) {
            const auto For = std::chrono::duration_cast<seconds>(Now - D.OpenSince).count();
            TAlarmRow A;
            A.Reason = "held-open";
            A.Controller = Name;
            A.Door = Door;
            A.Detail = "door " + std::to_string(Door) + " open for " + std::to_string(For) +
                       " s (limit " + std::to_string(Limit) + " s)";
            A.Events = D.OpenEvents;
            Raise(std::move(A));
        }
    }
    if (Now - FCountAt >= milliseconds(RecountMs)) {
        FCountAt = Now;
        try {
            const std::map<std::string, int64_t> Counts = FStore.ActiveAlarms();
            const std::vector<TAlarmRow> Held = FStore.SuppressedAlarms();
            std::lock_guard Lock(FMutex);
            FActive = Counts;
            // Another gateway's operators' clears: held back here too (for
            // a controller taken over), their conditions looked at.
            for (const TAlarmRow &A : Held) {
                const TKey Key{A.Reason, A.Controller, A.Door};
                if (FOpen.count(Key)) continue;
                FOpen[Key] = 0;
                if (A.Door > 0) FDoors[{A.Controller, A.Door}].NextRead = Now;
                if (A.Reason == "drift") FHeldDrift.insert(A.Controller);
            }
        } catch (const std::exception &) {
            // Said by the next write that fails; the counts stay.
        }
    }
    EndHeld();
    ResumeDrifts();
}

void TAlarms::Loop() {
    FCountAt = TClock::now();
    auto NextTick = TClock::now();
    std::unique_lock Lock(FMutex);
    while (!FStopping) {
        if (!FLoaded) {
            Lock.unlock();
            const bool Loaded = LoadOpen();
            Lock.lock();
            if (!Loaded) {
                FWake.wait_for(Lock, milliseconds(1000), [this] { return FStopping; });
                continue;
            }
        }
        // The timed checks first when they are due, so that a flood of
        // notes (a controller's backlog read out) cannot put them off.
        if (TClock::now() >= NextTick) {
            Lock.unlock();
            try {
                Tick();
            } catch (const std::exception &E) {
                LogError(std::string("alarms: ") + E.what());
            }
            Lock.lock();
            NextTick = TClock::now() + milliseconds(TickMs);
            continue;
        }
        if (!FNotes.empty()) {
            std::deque<TNote> Notes;
            Notes.swap(FNotes);
            Lock.unlock();
            for (const TNote &N : Notes) {
                try {
                    Handle(N);
                } catch (const std::exception &E) {
                    LogError(std::string("alarms: ") + E.what());
                }
            }
            Lock.lock();
            continue;
        }
        FWake.wait_until(Lock, NextTick, [this] { return FStopping || !FNotes.empty(); });
    }
}

}  // namespace virede::gateway
