/*
 * Polls the sync states through FStates on a thread of its own and has the store record those that
 * changed. Loop runs a Round, then sleeps for IntervalMs or until Stop wakes it. FRecorded holds
 * the last state stored per controller, which Round compares with.
 */
#include "gateway/webhooks/SyncWatch.h"

#include "gateway/common/Log.h"
#include "gateway/store/Store.h"

namespace virede::gateway {

TSyncWatch::TSyncWatch(TStore &Store, TStates States) : FStore(Store), FStates(std::move(States)) {}

TSyncWatch::~TSyncWatch() { Stop(); }

void TSyncWatch::Start() {
    std::lock_guard Lock(FMutex);
    if (FThread.joinable()) return;
    FStopping = false;
    FThread = std::thread([this] { Loop(); });
}

void TSyncWatch::Stop() {
    {
        // Loop needs FMutex to see the flag and end, so the lock is released before the join.
        std::lock_guard Lock(FMutex);
        FStopping = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
}

void TSyncWatch::Loop() {
    std::unique_lock Lock(FMutex);
    while (!FStopping) {
        // Stop can set its flag during a round, but its join waits for that round to end.
        Lock.unlock();
        Round();
        Lock.lock();
        FWake.wait_for(Lock, std::chrono::milliseconds(IntervalMs), [this] { return FStopping; });
    }
}

void TSyncWatch::Round() {
    for (const nlohmann::json &J : FStates()) {
        if (!J.is_object() || !J.contains("controller") || !J.contains("state")) continue;
        const std::string Controller = J["controller"].get<std::string>();
        const std::string State = J["state"].get<std::string>();
        // Another gateway holds it: its state is that gateway's to record.
        if (State == "not-owned") {
            // Forgotten, so that the state is recorded afresh when the controller comes back, even
            // if unchanged.
            FRecorded.erase(Controller);
            continue;
        }
        const auto It = FRecorded.find(Controller);
        if (It != FRecorded.end() && It->second == State) continue;
        try {
            FStore.RecordSyncState(Controller, State, J.dump());
            FRecorded[Controller] = State;
            FSaid.clear();
        } catch (const TStoreError &E) {
            // Tried again next round: the change is recorded late, not lost.
            if (FSaid != E.what())
                LogWarning(std::string("webhooks: a sync state cannot be recorded: ") + E.what());
            // A repeated message is logged once, until a successful record clears it.
            FSaid = E.what();
        }
    }
}

}  // namespace virede::gateway
