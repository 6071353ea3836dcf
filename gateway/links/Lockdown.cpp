/*
 * Keeps the set of controllers whose doors must stay shut, refuses opening commands for them, and
 * sends the close and resume commands. The store holds the lasting record; FLocked is its copy in
 * memory, which Refresh replaces as a whole. Engage and Clear change the store first, then the
 * copy, then command the doors through RunAll, while Loop compares FLocked with FApplied and makes
 * up the difference. FApplyMutex puts these in a row and is taken before FMutex, which is released
 * while commands run because the command path locks it again in Refusal.
 */
#include "gateway/links/Lockdown.h"

#include <algorithm>
#include <latch>
#include <system_error>

#include "gateway/config/Config.h"
#include "gateway/links/LinkWorker.h"
#include "gateway/common/Log.h"
#include "gateway/operations/OperationTable.h"
#include "gateway/links/Ownership.h"
#include "common/TimeText.h"

namespace virede::gateway {

using nlohmann::json;
using std::chrono::milliseconds;

namespace {

constexpr int RefreshMs = 1000;  // the stored lockdown read again
constexpr int RetryMs = 5000;    // a controller whose doors did not all confirm: tried again

// door-force-close is not listed, so RunAll can send it to a controller already locked.
// door-resume is, so a lockdown must leave FLocked before its doors can be resumed.
bool Opens(const std::string &Operation) {
    return Operation == "door-open" || Operation == "door-force-open" || Operation == "door-resume";
}

int64_t MsSince(TClock::time_point Start) {
    return std::chrono::duration_cast<milliseconds>(TClock::now() - Start).count();
}

}  // namespace

TLockdown::TLockdown(const TConfig &Config, TStore &Store, TWorkers &Workers, TOwnership &Ownership,
                     TObserver &Outlets, int CommandDeadlineMs)
    : FConfig(Config),
      FStore(Store),
      FWorkers(Workers),
      FOwnership(Ownership),
      FOutlets(Outlets),
      FCommandDeadlineMs(CommandDeadlineMs) {}

TLockdown::~TLockdown() { Stop(); }

void TLockdown::Load() {
    try {
        Refresh(FStore.Lockdowns());
    } catch (const std::exception &E) {
        LogError(
            std::string("lockdown: the stored lockdown cannot be read (read again shortly): ") +
            E.what());
    }
    // Taken only now because Refresh locks FMutex itself and the mutex is not recursive.
    std::lock_guard Lock(FMutex);
    if (!FLocked.empty())
        LogWarning("lockdown holds for " + std::to_string(FLocked.size()) +
                   " controller(s): " + FLocked.begin()->second.Reason);
}

void TLockdown::Start() {
    std::lock_guard Lock(FMutex);
    // A second Start while the thread exists does nothing; after Stop has joined it, a new one can
    // be started.
    if (FThread.joinable()) return;
    FStopping = false;
    FThread = std::thread([this] { Loop(); });
}

void TLockdown::Stop() {
    {
        std::lock_guard Lock(FMutex);
        FStopping = true;
    }
    FWake.notify_all();
    // Joined without FMutex, which Loop must take again to see FStopping and end.
    if (FThread.joinable()) FThread.join();
}

std::optional<TResult> TLockdown::Refusal(const std::string &Controller,
                                          const TCheckedArguments &Arguments) const {
    if (!Opens(Arguments.Operation().Name)) return std::nullopt;
    std::lock_guard Lock(FMutex);
    const auto It = FLocked.find(Controller);
    if (It == FLocked.end()) return std::nullopt;
    TResult R;
    R.Outcome = TOutcome::Refused;
    R.Data["lockdown"] = {
        {"reason", It->second.Reason}, {"by", It->second.By}, {"since", It->second.Since}};
    R.Message = "controller " + Controller + " is in lockdown (" + It->second.Reason + ", since " +
                It->second.Since + " by " + It->second.By +
                "): its doors stay closed until all clear (DELETE /api/v1/lockdown)";
    return R;
}

// Replaces the lockdown held in memory by the stored one; the outlets hear
// of a change.  Under FMutex inside.
void TLockdown::Refresh(const std::vector<TLockdownRow> &Rows) {
    // Filled under the lock and sent after it, so that no observer runs while FMutex is held.
    std::string Changed;
    {
        std::lock_guard Lock(FMutex);
        FLocked.clear();
        // Rows for controllers that this configuration does not name are left out.
        for (const TLockdownRow &R : Rows)
            if (FConfig.Find(R.Controller)) FLocked[R.Controller] = R;
        // A controller whose lease is lost is forgotten here, so that its doors are forced closed
        // anew if it is owned again while locked.
        for (auto It = FApplied.begin(); It != FApplied.end();)
            It = FOwnership.Owns(*It) ? std::next(It) : FApplied.erase(It);
        // FLocked is ordered by name, so equal contents give equal text and an unchanged lockdown
        // is not announced again. FPublished starts empty, so the first call announces even an
        // inactive state.
        const std::string Now = Summary().dump();
        if (Now != FPublished) Changed = FPublished = Now;
    }
    if (!Changed.empty()) FOutlets.Lockdown(Changed);
}

TLockdown::TApplied TLockdown::RunAll(const std::string &Operation,
                                      const std::vector<std::string> &Controllers,
                                      const std::string &By) {
    const auto Start = TClock::now();
    const TOperation *Op = FindOperation(Operation);
    TApplied All;
    for (const std::string &Name : Controllers) {
        const TControllerConfig *K = FConfig.Find(Name);
        if (!K) continue;
        // Doors count from 1. The list is completed before pointers into it are taken below;
        // growing it later would leave them dangling.
        for (int Door = 1; Door <= K->Doors; ++Door) All.Doors.push_back({Name, Door, {}, 0});
    }
    // One job per link: its doors in a row (a link works through one
    // exchange at a time, and a door's command is queued while the link
    // gives capture its share after the one before), the links in
    // parallel, all started together.
    std::map<std::string, size_t> LinkOf;
    for (size_t L = 0; L < FConfig.Links.size(); ++L)
        for (size_t C : FConfig.Links[L].Controllers) LinkOf[FConfig.Controllers[C].Name] = L;
    std::vector<std::vector<TDoorOutcome *>> Groups;
    std::map<size_t, size_t> GroupOf;  // link -> its place in Groups
    for (TDoorOutcome &D : All.Doors) {
        const auto It = LinkOf.find(D.Controller);
        // Controllers on no link share the index one past the last link. With links 0 and 1, that
        // is 2, so they form one more group.
        const size_t L = It == LinkOf.end() ? FConfig.Links.size() : It->second;
        const auto [G, New] = GroupOf.try_emplace(L, Groups.size());
        if (New) Groups.emplace_back();
        // For example, A with two doors and B with one on link 0, and C with one on link 1, give
        // the groups {A1, A2, B1} and {C1}, hence two threads.
        Groups[G->second].push_back(&D);
    }
    std::vector<std::thread> Jobs;
    // Reserved before the first thread starts, so that the vector need not grow while jobs are
    // running.
    Jobs.reserve(Groups.size());
    // Each job waits here until all groups are counted, so the count must reach zero even when
    // some threads cannot be started.
    std::latch Ready(static_cast<std::ptrdiff_t>(Groups.size()));
    // One point in time shared by all doors, at least 1 ms after the start. With 3000 ms allowed,
    // a first door that takes 1200 ms leaves 1800 ms for the next one on its link.
    const auto Deadline = Start + milliseconds(std::max(1, FCommandDeadlineMs));
    size_t Started = 0;
    try {
        for (const std::vector<TDoorOutcome *> &Doors : Groups) {
            // Link points at the group itself, which outlives the thread because all jobs are
            // joined before Groups goes away. Each job writes only its own doors' entries, so they
            // need no lock.
            Jobs.emplace_back([&, Op, Link = &Doors] {
                Ready.arrive_and_wait();
                for (TDoorOutcome *Door : *Link) {
                    std::string Invalid;
                    const auto Checked =
                        Op ? CheckArguments(*Op, json{{"door", Door->Door}}, Invalid)
                           : std::nullopt;
                    const auto Target = FWorkers.Find(Door->Controller);
                    if (!Checked || !Target)
                        Door->Result = {TOutcome::BadInput, json::object(),
                                        Invalid.empty() ? "no such door" : Invalid};
                    else
                        Door->Result = FWorkers.Run(*Target, *Checked, Deadline, By);
                    // Counted from the common start, so it includes the wait for the doors before
                    // it on the link.
                    Door->Ms = MsSince(Start);
                }
            });
            ++Started;
        }
    } catch (const std::system_error &E) {
        // No thread for the rest: those links' doors are named busy, and
        // the threads started do not wait for them.
        LogError(std::string("lockdown: cannot start a thread per link: ") + E.what());
        // Groups from Started on have no thread. If the third of four fails, Started is 2: groups
        // 2 and 3 are marked busy and counted down here, and with the two running jobs the latch
        // gets its four.
        for (size_t k = Started; k < Groups.size(); ++k) {
            for (TDoorOutcome *Door : Groups[k])
                Door->Result = {TOutcome::Busy, json::object(),
                                "the gateway could not start the command (out of threads)"};
            Ready.count_down();
        }
    }
    for (std::thread &T : Jobs) T.join();
    All.Ms = MsSince(Start);
    const std::string At = UtcNow();
    // Locked only after the joins: the jobs' commands pass through Refusal, which needs FMutex, so
    // holding it earlier would block them.
    std::lock_guard Lock(FMutex);
    for (const TDoorOutcome &D : All.Doors) {
        if (D.Result.Outcome != TOutcome::Accepted) All.Complete = false;
        // Only the latest outcome per door is kept, so a resume overwrites the close before it.
        FLast[{D.Controller, D.Door}] = {Operation, OutcomeName(D.Result.Outcome), D.Result.Message,
                                         At};
    }
    return All;
}

// A controller whose doors all confirmed is locked by this gateway; one
// that did not is tried again after RetryMs, or at once when it comes back
// online.
void TLockdown::Settle(const TApplied &Applied) {
    std::map<std::string, bool> Confirmed;
    for (const TDoorOutcome &D : Applied.Doors) {
        auto [It, New] = Confirmed.try_emplace(D.Controller, true);
        // One door that did not confirm is enough: door 1 accepted and door 2 busy leave the
        // controller unconfirmed.
        It->second = It->second && D.Result.Outcome == TOutcome::Accepted;
    }
    const auto RetryAt = TClock::now() + milliseconds(RetryMs);
    std::lock_guard Lock(FMutex);
    for (const auto &[Name, All] : Confirmed) {
        if (All) {
            FApplied.insert(Name);
            FRetryAt.erase(Name);
        } else if (FOwnership.Owns(Name)) {
            FRetryAt[Name] = RetryAt;
        }
    }
}

TLockdown::TApplied TLockdown::Engage(const std::vector<std::string> &Controllers,
                                      const std::string &Reason, const std::string &By) {
    std::vector<std::string> Names = Controllers;
    if (Names.empty())
        for (const TControllerConfig &K : FConfig.Controllers) Names.push_back(K.Name);
    // Held until the doors have answered, so neither Clear nor a pass of Loop can send opposite
    // commands in between.
    std::lock_guard Apply(FApplyMutex);
    std::vector<TLockdownRow> Rows;
    const std::string Since = UtcNow();
    for (const std::string &N : Names) Rows.push_back({N, Reason, By, Since});
    // Stored before any door is touched: the gate holds from here on.
    FStore.SetLockdown(Rows);
    // Read back from the store, not taken from Rows: Refresh replaces the whole set, and the new
    // rows alone would drop controllers locked earlier.
    Refresh(FStore.Lockdowns());
    LogWarning("lockdown engaged by '" + By + "' for " + std::to_string(Names.size()) +
               " controller(s): " + Reason);
    TApplied Result = RunAll("door-force-close", Names, By);
    Settle(Result);
    return Result;
}

TLockdown::TApplied TLockdown::Clear(const std::string &By) {
    std::lock_guard Apply(FApplyMutex);
    std::vector<std::string> Names;
    {
        // The names are copied first because Refresh({}) below empties FLocked.
        std::lock_guard Lock(FMutex);
        for (const auto &[Name, Row] : FLocked) Names.push_back(Name);
    }
    FStore.ClearLockdown(By);
    // Must come before RunAll, as the gate would otherwise refuse door-resume. If the store throws
    // above, this is not reached and the lockdown in memory still holds.
    Refresh({});
    LogWarning("lockdown: all clear by '" + By + "' for " + std::to_string(Names.size()) +
               " controller(s)");
    TApplied Result = RunAll("door-resume", Names, By);
    // Removed whatever the doors answered; a name left in FApplied but no longer in FLocked would
    // make Loop send door-resume again.
    std::lock_guard Lock(FMutex);
    for (const std::string &N : Names) {
        FApplied.erase(N);
        FRetryAt.erase(N);
    }
    return Result;
}

json TLockdown::OutcomeJson(const TDoorOutcome &D) {
    json J = {{"controller", D.Controller},
              {"door", D.Door},
              {"outcome", OutcomeName(D.Result.Outcome)},
              {"confirmed", D.Result.Outcome == TOutcome::Accepted},
              {"ms", D.Ms}};
    if (D.Result.Outcome == TOutcome::Accepted) {
        if (D.Result.Data.contains("state")) J["state"] = D.Result.Data["state"];
    } else {
        // An empty message falls back to the outcome's name, so a door that did not confirm still
        // carries an error text.
        J["error"] = D.Result.Message.empty() ? OutcomeName(D.Result.Outcome) : D.Result.Message;
        if (D.Result.Data.contains("owner")) J["owner"] = D.Result.Data["owner"];
    }
    return J;
}

// Under FMutex.
json TLockdown::Summary() const {
    json J = {{"active", !FLocked.empty()}};
    const TLockdownRow *Latest = nullptr;
    json List = json::array();
    for (const auto &[Name, Row] : FLocked) {
        List.push_back(
            {{"controller", Name}, {"reason", Row.Reason}, {"by", Row.By}, {"since", Row.Since}});
        // The top-level reason and time come from the row with the greatest Since, compared as
        // text; on a tie the first by name stays. With no rows both are null.
        if (!Latest || Row.Since > Latest->Since) Latest = &Row;
    }
    J["reason"] = Latest ? json(Latest->Reason) : json(nullptr);
    J["since"] = Latest ? json(Latest->Since) : json(nullptr);
    J["controllers"] = std::move(List);
    return J;
}

json TLockdown::State() const {
    std::lock_guard Lock(FMutex);
    json J = Summary();
    for (json &C : J["controllers"]) {
        const std::string Name = C["controller"].get<std::string>();
        C["owned"] = FOwnership.Owns(Name);
        // True once all its doors confirmed the close to this gateway; a locked controller can
        // show false while a retry is pending.
        C["applied"] = FApplied.count(Name) != 0;
        json Doors = json::array();
        // Ordered by controller and door, so the doors come out in ascending order. FLast lives in
        // memory only: a door not commanded since this object was made is absent.
        for (const auto &[Key, Last] : FLast) {
            if (Key.first != Name) continue;
            json D = {{"door", Key.second},
                      {"operation", Last.Operation},
                      {"outcome", Last.Outcome},
                      {"at", Last.At}};
            if (!Last.Message.empty()) D["error"] = Last.Message;
            Doors.push_back(std::move(D));
        }
        C["doors"] = std::move(Doors);
    }
    return J;
}

void TLockdown::ControllerStatus(const std::string &Controller, bool Online, const std::string &) {
    if (!Online) return;
    {
        std::lock_guard Lock(FMutex);
        // Back online: its doors may have lost the lockdown (a power cut);
        // forced closed again.
        FRetryAt.erase(Controller);
        // Wakes the thread only when a confirmed lockdown has to be applied again. A controller
        // not yet confirmed has just lost its retry time and is taken by the next timed pass.
        if (!FApplied.erase(Controller) || !FLocked.count(Controller)) return;
    }
    FWake.notify_all();
}

void TLockdown::Loop() {
    std::unique_lock Lock(FMutex);
    while (!FStopping) {
        // Released for the whole pass, because Refresh, RunAll and Settle each lock FMutex
        // themselves.
        Lock.unlock();
        {
            std::lock_guard Apply(FApplyMutex);
            std::vector<std::string> Close, Resume;
            try {
                // If the read fails, both lists stay empty: this pass commands no door, and the
                // lockdown already in memory goes on holding.
                Refresh(FStore.Lockdowns());
                std::lock_guard Inner(FMutex);
                const auto Now = TClock::now();
                for (const auto &[Name, Row] : FLocked) {
                    const auto Retry = FRetryAt.find(Name);
                    // Due when not yet confirmed, owned here, and without a retry time still
                    // ahead. After a failed close, the passes of the next 5000 ms skip the
                    // controller unless it comes back online.
                    if (!FApplied.count(Name) && FOwnership.Owns(Name) &&
                        (Retry == FRetryAt.end() || Retry->second <= Now))
                        Close.push_back(Name);
                }
                // Refresh has just dropped the controllers not owned, so only the owner sends the
                // resume.
                for (const std::string &Name : FApplied)
                    if (!FLocked.count(Name)) Resume.push_back(Name);
            } catch (const std::exception &E) {
                LogError(std::string("lockdown: the stored lockdown cannot be read: ") + E.what());
            }
            if (!Close.empty()) {
                const TApplied R = RunAll("door-force-close", Close);
                std::string Unconfirmed;
                for (const TDoorOutcome &D : R.Doors)
                    if (D.Result.Outcome != TOutcome::Accepted)
                        Unconfirmed += (Unconfirmed.empty() ? "" : ", ") + D.Controller + " door " +
                                       std::to_string(D.Door) + ": " +
                                       OutcomeName(D.Result.Outcome);
                LogInfo("lockdown: applied to " + std::to_string(Close.size()) + " controller(s)" +
                        (Unconfirmed.empty() ? "" : "; not confirmed: " + Unconfirmed));
                Settle(R);
            }
            if (!Resume.empty()) {
                // Cleared by another gateway of the store.
                RunAll("door-resume", Resume);
                std::lock_guard Inner(FMutex);
                for (const std::string &N : Resume) FApplied.erase(N);
            }
        }
        Lock.lock();
        // Wakes early for Stop or a returning controller. A notice that comes during a pass finds
        // nobody waiting, and the time limit then bounds the delay to about RefreshMs.
        FWake.wait_for(Lock, milliseconds(RefreshMs));
    }
}

}  // namespace virede::gateway
