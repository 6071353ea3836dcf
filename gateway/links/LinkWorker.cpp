#include "gateway/links/LinkWorker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <utility>

#include "CommandCodes.h"
#include "Controller.h"
#include "gateway/common/Log.h"
#include "gateway/links/Observer.h"
#include "gateway/links/Ownership.h"
#include "RecordLayout.h"
#include "gateway/store/Store.h"

namespace virede::gateway {

namespace {

using std::chrono::milliseconds;

constexpr int OfflineAfter = 3;          // consecutive exchanges without a reply
constexpr int MaxBackoffMs = 30000;      // polling an offline controller
constexpr int StoreRetryMs = 500;        // after the store failed
constexpr int NotOwnedRecheckMs = 1000;  // while no controller of the link is ours
constexpr int SerialReadMs = 50;         // first wait of one serial read attempt
constexpr int FollowFirstMs = 1000;      // first read of a door seen open
constexpr int FollowMaxMs = 30000;       // longest pause between those reads
constexpr int FollowMaxReads = 40;       // then the door is left to the next command
constexpr int StepsAfterCommand = 2;     // log steps of the commanded controller after a command
constexpr int DoorStateFreshMs = 1000;   // a door state read this recently is answered as it is

// Message boxes of the library (port failures of the serial link) become
// the link's last error; nobody is there to press OK.
class TLinkServices : public TServices {
public:
    // Returns at once, where a dialog would block the worker thread. If several messages come
    // before Take, the last text is kept. A null text gets a fixed one, since a string cannot be
    // assigned from null.
    int32_t MessageBox(const char *Text, const char *, uint32_t) override {
        std::lock_guard Lock(FMutex);
        FText = Text ? Text : "serial port failure";
        FFailed = true;
        return 1;  // OK
    }
    // The failure reported since the last call, or "".
    std::string Take() {
        std::lock_guard Lock(FMutex);
        if (!FFailed) return "";
        // Taking clears the flag, so one failure closes the port once.
        FFailed = false;
        return FText;
    }

private:
    std::mutex FMutex;
    std::string FText;
    bool FFailed = false;
};

struct TJob {
    size_t Slot = 0;
    TCommand Command;
    int DoorRead = 0;  // the door whose state the command reads, or 0
    std::string By;    // who sent it (TEvent::By), or ""
    TClock::time_point Deadline;
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Started = false;
    bool Finished = false;
    TResult Result;

    void Finish(TResult R) {
        {
            std::lock_guard Lock(Mutex);
            Result = std::move(R);
            Finished = true;
        }
        // Notified after the block has released Mutex, so the woken caller does not run straight
        // into a held lock.
        Changed.notify_all();
    }
};

// Used where a command was not sent to the controller at all, so the caller can repeat it without
// having it carried out twice.
TResult Busy(const std::string &Why) {
    TResult R;
    R.Outcome = TOutcome::Busy;
    R.Message = Why;
    return R;
}

enum class TLinkState { Unknown, Online, Offline };

// A door's state as last read from the wire (the door-status answer), and
// the read on its way that later requests join.
struct TDoorRead {
    TResult Result;
    TClock::time_point ReadAt{};
    bool Valid = false;
    std::shared_ptr<TJob> Pending;
};

// An accepted door command whose record has not been read yet.
struct TCommanded {
    int Door = 0;
    std::string Event;  // the record's decoded event ("door-opened", ...)
    std::string By;
    TClock::time_point At;
};

// How long after its command a record is taken for the command's.
constexpr std::chrono::seconds CommandRecordWindow{5};

// The record that a door command leaves, by the door's state after it.
const char *CommandEvent(const std::string &State) {
    if (State == "open") return "door-opened";
    if (State == "forced-open") return "forced-open";
    if (State == "forced-closed") return "forced-closed";
    if (State == "closed") return "resumed";
    return nullptr;
}

// Whether a controller's wall-clock time ("YYYY-MM-DDTHH:MM:SS", the
// gateway's local zone, as the gateway sets the controllers' clocks) is
// within WindowS seconds of now.
bool ClockNear(const std::string &Time, int WindowS) {
    std::tm Given{};
    if (std::sscanf(Time.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &Given.tm_year, &Given.tm_mon,
                    &Given.tm_mday, &Given.tm_hour, &Given.tm_min, &Given.tm_sec) != 6)
        return false;
    Given.tm_year -= 1900;
    Given.tm_mon -= 1;
    const std::time_t Now = std::time(nullptr);
    std::tm Local{};
    localtime_r(&Now, &Local);
    // Both read as if UTC: their difference is the local one.
    const std::time_t A = timegm(&Given), B = timegm(&Local);
    return A != -1 && (A > B ? A - B : B - A) <= WindowS;
}

}  // namespace

struct TLinkWorker::TImpl {
    struct TSlot {
        const TControllerConfig *Config = nullptr;
        const TRecordLayout *Layout = nullptr;
        TControllerStatus Status;  // under StatusMutex
        // The worker thread's own:
        TLinkState State = TLinkState::Unknown;
        int Silent = 0;
        bool StoreFailing = false;  // said in the log once, until it commits again
        int BackoffMs = 0;
        TClock::time_point NextPoll{};
        // Doors seen open, read again until they are not: door -> (when,
        // the pause before it, in ms).
        std::map<int, std::pair<TClock::time_point, int>> Follow;
        int FollowReads = 0;
        // The doors' last states read from the wire, under DoorMutex.
        std::map<int, TDoorRead> Doors;

        // From coming online until the log is first found empty: what is
        // read meanwhile is a backlog, not live.
        bool CatchUp = true;

        // The door commands accepted lately, oldest first: the record each
        // made the controller log names who sent it (TEvent::By).
        std::deque<TCommanded> Commanded;
    };

    TImpl(const TConfig &Config, const TLinkConfig &Link, TStore &Store, TObserver &Observer,
          TOwnership &Ownership, TCardSync *Sync)
        : Config(Config),
          Link(Link),
          Store(Store),
          Observer(Observer),
          Ownership(Ownership),
          Sync(Sync) {
        for (size_t Index : Link.Controllers) {
            TSlot S;
            S.Config = &Config.Controllers.at(Index);
            S.Layout = FindLayout(S.Config->Layout);
            S.Status.Name = S.Config->Name;
            S.Status.Link = Link.Key;
            S.Status.Address = S.Config->Address;
            Slots.push_back(std::move(S));
        }
        Serial = !Slots.empty() && !Slots.front().Config->Serial.empty();
    }

    const TConfig &Config;
    const TLinkConfig &Link;
    TStore &Store;
    TObserver &Observer;
    TOwnership &Ownership;
    TCardSync *Sync;

    TController Controller;
    TLinkServices Services;
    std::vector<TSlot> Slots;
    bool Serial = false;
    size_t NextSlot = 0;

    mutable std::mutex Mutex;  // the queue and the flags
    std::condition_variable Wake;
    std::deque<std::shared_ptr<TJob>> Queue;
    bool Stopping = false;
    bool Nudged = false;
    // Atomic because Running() reads it without taking Mutex.
    std::atomic<bool> Running{false};
    std::thread Thread;

    mutable std::mutex StatusMutex;
    std::mutex DoorMutex;  // the slots' Doors

    // A door's state read on the wire (by a door-status command or a
    // follow-up read): what reads of it are answered for a while.
    void Remember(TSlot &S, int Door, const TResult &R) {
        std::lock_guard Lock(DoorMutex);
        TDoorRead &D = S.Doors[Door];
        D.Result = R;
        D.ReadAt = TClock::now();
        D.Valid = true;
    }

    // A command sent to a door may have changed its state: the next read
    // goes to the wire.
    void Forget(TSlot &S, int Door) {
        std::lock_guard Lock(DoorMutex);
        const auto It = S.Doors.find(Door);
        if (It != S.Doors.end()) It->second.Valid = false;
    }

    template <class F>
    void Update(TSlot &S, F Change) {
        std::lock_guard Lock(StatusMutex);
        Change(S.Status);
    }

    int TimeoutMs(const TSlot &S) const {
        return S.Config->TimeoutMs > 0 ? S.Config->TimeoutMs : 1000;
    }

    void Open() {
        Controller.SetServices(&Services);
        const TControllerConfig &First = *Slots.front().Config;
        if (Serial) {
            Controller.SetConnectMethod(cmSerial);
            Controller.SetCOM(First.Serial);
        } else {
            Controller.SetConnectMethod(cmTCPIP);
            Controller.SetHost(First.UdpHost);
            Controller.SetHostPort(First.UdpPort);
        }
        Point(Slots.front());
    }

    // Aims the link at one of its controllers: its address and time-out.
    void Point(const TSlot &S) {
        const int Timeout = TimeoutMs(S);
        if (Serial) {
            // Attempts of about SerialReadMs each plus a pause, adding up to
            // about the time-out.
            const int Sleep = Timeout >= 300 ? 100 : Timeout / 6;
            // For 1000 ms the pause is 100, giving 1000 / 150 = 6 attempts, about 900 ms. For 200
            // ms the pause is 33, giving 200 / 83 = 2 attempts. A very short time-out could come
            // to 0 attempts, hence the minimum of 1 below.
            const int Attempts = Timeout / (SerialReadMs + Sleep);
            Controller.SetRetrySleep(Sleep);
            Controller.SetRetryTime(Attempts > 0 ? Attempts : 1);
        } else {
            Controller.SetReadTimeOut(Timeout);
        }
        Controller.SetControllerID(S.Config->Address);
        // This is also what reopens a serial port that AfterExchange closed.
        if (!Controller.Link().Connected()) Controller.Connect();
        DropStale();
    }

    // A reply that came after its exchange gave up waiting must not be
    // taken for the answer to the next request.
    void DropStale() {
        if (Serial) return;
        const int32_t Saved = Controller.ReadTimeOut();
        Controller.SetReadTimeOut(0);
        uint8_t Buffer[RecvBufHigh + 1];
        for (int i = 0; i < 64 && Controller.DirectReceive(Buffer) > 0; ++i) {}
        Controller.SetReadTimeOut(Saved);
    }

    // After an exchange: a port failure of the serial link closes it, to be
    // opened again before the next exchange (the device may come back).
    void AfterExchange(TSlot &S) {
        const std::string Failure = Services.Take();
        if (Failure.empty()) return;
        Controller.Disconnect();
        Update(S, [&](TControllerStatus &St) { St.LastError = "serial port: " + Failure; });
    }

    void Heard(TSlot &S) {
        const std::string Now = UtcNow();
        S.Silent = 0;
        S.BackoffMs = 0;
        Update(S, [&](TControllerStatus &St) {
            St.LastSeen = Now;
            St.Online = true;
        });
        if (S.State != TLinkState::Online) {
            S.State = TLinkState::Online;
            S.CatchUp = true;
            LogInfo("controller " + S.Config->Name + " is online (" + Link.Key + ")");
            Observer.ControllerStatus(S.Config->Name, true, Now);
        }
    }

    // With PollMs at 1000, the first two misses are each followed by another try after 1000 ms.
    // The third marks the controller offline, and the pauses then run 1000, 2000, 4000 and so on
    // up to 16000, then stay at 30000. A single reply resets this through Heard.
    void Silence(TSlot &S) {
        ++S.Silent;
        std::string LastSeen;
        Update(S, [&](TControllerStatus &St) {
            ++St.NoReplies;
            St.LastError = "no reply within " + std::to_string(TimeoutMs(S)) + " ms";
            LastSeen = St.LastSeen;
        });
        const auto Now = TClock::now();
        if (S.Silent < OfflineAfter) {
            S.NextPoll = Now + milliseconds(S.Config->PollMs);
            return;
        }
        if (S.State != TLinkState::Offline) {
            S.State = TLinkState::Offline;
            // The lower limit of 100 gives the doubling something to grow from; starting at 0 it
            // would stay at 0 and the offline controller would be polled without a pause.
            S.BackoffMs = std::max(S.Config->PollMs, 100);
            Update(S, [](TControllerStatus &St) { St.Online = false; });
            LogWarning("controller " + S.Config->Name + " is offline: no reply to " +
                       std::to_string(S.Silent) + " requests" +
                       (LastSeen.empty() ? "" : "; last seen " + LastSeen));
            Observer.ControllerStatus(S.Config->Name, false, LastSeen);
        } else {
            S.BackoffMs = std::min(S.BackoffMs * 2, MaxBackoffMs);
        }
        S.NextPoll = Now + milliseconds(S.BackoffMs);
    }

    // One request for the head of a controller's log: a record is committed
    // to the store, and only then acknowledged.
    void Poll(TSlot &S) {
        Point(S);
        const uint64_t Before = Controller.LastReply().Received;
        TRecord Raw{};
        uint16_t Tag = 0;
        bool NeedsAck = false;
        const int32_t Got = Controller.PeekTransaction(Raw.data(), &Tag, &NeedsAck);
        const auto ReadAt = TClock::now();
        Update(S, [](TControllerStatus &St) { ++St.Exchanges; });
        AfterExchange(S);
        const auto Now = TClock::now();
        if (Got != 1) {
            if (Controller.LastReply().Length == AckReplyLength) {
                // The log is empty.
                Heard(S);
                S.CatchUp = false;
                S.NextPoll = Now + milliseconds(S.Config->PollMs);
            } else if (Controller.LastReply().Received > Before) {
                // A damaged record, or a reply that is none: it comes again.
                Heard(S);
                Update(S, [](TControllerStatus &St) {
                    ++St.Failures;
                    St.LastError = "a malformed reply to the log request";
                });
                S.NextPoll = Now + milliseconds(std::min(S.Config->PollMs, 100));
            } else {
                Silence(S);
            }
            return;
        }
        Heard(S);
        auto Event = std::make_shared<TNewEvent>();
        Event->Controller = S.Config->Name;
        Event->Raw = Raw;
        Event->ReceivedAt = UtcNow();
        if (S.Layout) Event->Decoded = S.Layout->Decode(Raw);
        Event->By = CommandedBy(S, Event->Decoded, ReadAt);
        Event->Live = !S.CatchUp && (Event->Decoded.Time.empty() ||
                                     ClockNear(Event->Decoded.Time, Config.Gateway.LiveWindowS));
        // The store commits the record while the worker keeps the pause
        // the controller wants before an acknowledgement (so that the
        // library sends it at once); the commit has normally ended by
        // then, and its result is taken without a wait.
        std::future<TCommitResult> Committed = Store.SubmitEvent(Event);
        if (NeedsAck) std::this_thread::sleep_until(ReadAt + milliseconds(TransactionAckPause));
        TCommitResult Commit;
        try {
            Commit = Committed.get();
        } catch (const std::exception &E) {
            // Not committed, so not acknowledged: the controller keeps the
            // record and hands it over again.
            Update(S, [&](TControllerStatus &St) {
                St.LastError = std::string("store: ") + E.what();
            });
            if (!S.StoreFailing)
                LogError("controller " + S.Config->Name +
                         ": the store failed, its records wait in " +
                         "the controller's log: " + E.what());
            S.StoreFailing = true;
            S.NextPoll = TClock::now() + milliseconds(StoreRetryMs);
            return;
        }
        if (S.StoreFailing) {
            LogInfo("controller " + S.Config->Name + ": the store takes its records again");
            // The store's error is over: it is not this controller's last error any more.
            Update(S, [](TControllerStatus &St) {
                if (St.LastError.rfind("store: ", 0) == 0) St.LastError.clear();
            });
        }
        S.StoreFailing = false;
        if (!Commit.Repeat) {
            Update(S, [](TControllerStatus &St) { ++St.EventsStored; });
            Observer.EventStored(S.Config->Name, Commit.Id, Event->Decoded, Event->Live);
        }
        // A store that failed meanwhile (another write found its file gone)
        // may not hold this record after all: not acknowledged, so it comes
        // again and is found as a repeat once the store is well.
        if (NeedsAck && !Store.Healthy()) {
            S.NextPoll = TClock::now() + milliseconds(StoreRetryMs);
            return;
        }
        // The fence: no acknowledgement once the lease may be another's
        // (the record comes again, and its next owner finds it a repeat).
        if (NeedsAck && Ownership.UsableNow(S.Config->Name)) {
            Controller.AcknowledgeTransaction(Tag);
            AfterExchange(S);
        }
        // A swipe may show that the controller's card list drifted.
        if (Sync && !Commit.Repeat) Sync->Seen(S.Config->Name, Event->Decoded, Event->Live);
        // Records may remain: at once.
        S.NextPoll = TClock::now();
    }

    // Who sent the door command whose record Decoded is: the oldest
    // command of the last few seconds to the same door that leaves this
    // kind of record (and it is then used up); "" for any other record,
    // and for one whose controller time is not about now (an old record of
    // the log's backlog).  Older commands whose record never came are
    // dropped.
    std::string CommandedBy(TSlot &S, const TDecoded &Decoded, TClock::time_point Now) const {
        while (!S.Commanded.empty() && Now - S.Commanded.front().At > CommandRecordWindow)
            S.Commanded.pop_front();
        if (S.Commanded.empty() || Decoded.Card || !Decoded.Door) return "";
        if (!Decoded.Time.empty() && !ClockNear(Decoded.Time, Config.Gateway.LiveWindowS))
            return "";
        for (auto It = S.Commanded.begin(); It != S.Commanded.end(); ++It)
            if (It->Door == *Decoded.Door && It->Event == Decoded.Event) {
                std::string By = std::move(It->By);
                S.Commanded.erase(It);
                return By;
            }
        return "";
    }

    TResult Execute(TJob &Job) {
        TSlot &S = Slots[Job.Slot];
        if (!Ownership.Owns(S.Config->Name)) {
            TResult R;
            R.Outcome = TOutcome::NotOwner;
            R.Data["owner"] = Ownership.Holder(S.Config->Name);
            R.Message = "another gateway holds controller " + S.Config->Name + ": send it there";
            return R;
        }
        Point(S);
        const uint64_t Received = Controller.LastReply().Received;
        const uint64_t Sent = Controller.LastReply().Sent;
        TResult R;
        bool Malformed = false;
        try {
            // The fence: the lease held for the first exchange's time-out.
            if (!Ownership.UsableNow(S.Config->Name, milliseconds(TimeoutMs(S))))
                return Busy("the lease of controller " + S.Config->Name + " is running out");
            R = Job.Command(Controller);
        } catch (const std::exception &E) {
            R = TResult{};
            R.Outcome = TOutcome::NoReply;
            R.Message = std::string("the controller's reply could not be read: ") + E.what();
            Malformed = true;
        }
        AfterExchange(S);
        const bool Answered = Controller.LastReply().Received > Received;
        const uint64_t Exchanges = Controller.LastReply().Sent - Sent;
        Update(S, [&](TControllerStatus &St) {
            St.Exchanges += Exchanges;
            if (R.Outcome == TOutcome::Refused || Malformed ||
                (R.Outcome == TOutcome::NoReply && Answered))
                ++St.Failures;
        });
        if (Answered)
            Heard(S);
        else if (R.Outcome == TOutcome::NoReply)
            Silence(S);
        if (Job.DoorRead) {
            if (R.Outcome == TOutcome::Accepted) Remember(S, Job.DoorRead, R);
        } else if (R.Data.contains("door") && R.Data["door"].is_number_integer()) {
            Forget(S, R.Data["door"].get<int>());
        }
        if (R.Outcome == TOutcome::Accepted) {
            // A door command logs a record: fetch it without waiting.
            S.NextPoll = std::min(S.NextPoll, TClock::now());
            if (R.Data.contains("door") && R.Data.contains("state") &&
                R.Data["state"].is_string()) {
                const int Door = R.Data["door"].get<int>();
                const std::string State = R.Data["state"].get<std::string>();
                Observer.DoorState(S.Config->Name, Door, State);
                if (!Job.DoorRead) {
                    Observer.DoorCommanded(S.Config->Name, Door, State);
                    if (const char *Record = CommandEvent(State)) {
                        // A bound on what waits for records that never come.
                        if (S.Commanded.size() >= 64) S.Commanded.pop_front();
                        S.Commanded.push_back({Door, Record, Job.By, TClock::now()});
                    }
                }
                Follow(S, Door, State, FollowFirstMs);
            }
        }
        return R;
    }

    // A door opened for its open time closes by itself, and the controller
    // does not tell: it is read again, at growing pauses, until it is not
    // open any more, so that the observers' door state does not stay "open".
    void Follow(TSlot &S, int Door, const std::string &State, int PauseMs) {
        if (State != "open") {
            S.Follow.erase(Door);
            return;
        }
        // The first pause is passed only by Execute, since FollowUp passes at least twice that, so
        // a new command that finds a door open starts the count afresh.
        if (PauseMs == FollowFirstMs) S.FollowReads = 0;
        if (S.FollowReads >= FollowMaxReads) {
            S.Follow.erase(Door);
            return;
        }
        // Replaces an earlier entry for the same door, so a door has one read pending at a time.
        // If it stays open, the pauses are 1000, 2000, 4000, 8000, 16000 and then 30000 ms.
        S.Follow[Door] = {TClock::now() + milliseconds(PauseMs), PauseMs};
    }

    static TClock::time_point NextFollow(const TSlot &S) {
        // With no door followed this stays the latest possible time, so it never counts as due and
        // never shortens the wait in Loop.
        auto At = TClock::time_point::max();
        for (const auto &[Door, F] : S.Follow) At = std::min(At, F.first);
        return At;
    }

    void FollowUp(TSlot &S) {
        auto Next = S.Follow.begin();
        for (auto It = S.Follow.begin(); It != S.Follow.end(); ++It)
            if (It->second.first < Next->second.first) Next = It;
        const int Door = Next->first;
        const int PauseMs = Next->second.second;
        ++S.FollowReads;
        Point(S);
        const uint64_t Before = Controller.LastReply().Received;
        uint8_t Status = 0;
        const bool Read = Controller.GetDoorStatus(static_cast<uint8_t>(Door), &Status);
        Update(S, [](TControllerStatus &St) { ++St.Exchanges; });
        AfterExchange(S);
        if (!Read) {
            S.Follow.clear();
            if (Controller.LastReply().Received > Before)
                Heard(S);
            else
                Silence(S);
            return;
        }
        Heard(S);
        const uint8_t Byte = Controller.LastReply().DoorState;
        const std::string State = DoorStateText(Byte);
        TResult R;
        R.Data["door"] = Door;
        R.Data["state"] = State;
        R.Data["status"] = Status;
        R.Data["state_byte"] = Byte;
        Remember(S, Door, R);
        Observer.DoorState(S.Config->Name, Door, State);
        Follow(S, Door, State, std::min(PauseMs * 2, FollowMaxMs));
    }

    // A log step is due, or (with a share of the card sync's writes after
    // it) the card sync has work for a controller that answers.
    bool Due(const TSlot &S, TClock::time_point Now) const {
        return S.NextPoll <= Now || NextFollow(S) <= Now ||
               (Sync && S.State != TLinkState::Offline && Sync->DueAt(S.Config->Name) <= Now);
    }

    // The log step of S that is due: a door's follow-up read first, else a
    // log request.  Called without the queue's lock.
    void Step(TSlot &S, TClock::time_point Now) {
        try {
            if (NextFollow(S) <= Now)
                FollowUp(S);
            else
                Poll(S);
            if (Sync && S.State != TLinkState::Offline)
                Sync->Share(S.Config->Name, Controller, milliseconds(TimeoutMs(S)));
        } catch (const std::exception &E) {
            // Nothing was acknowledged that was not committed; the worker
            // goes on.
            LogError("link " + Link.Key + ": " + E.what());
            S.NextPoll = TClock::now() + milliseconds(StoreRetryMs);
        }
    }

    // Capture's share of the link after a command: the controller the
    // command went to gets up to StepsAfterCommand log steps (each door
    // command logs a record, so its log shrinks while commands come), and
    // every other controller that is due one.  Called without the queue's
    // lock.
    void CaptureShare(size_t Commanded) {
        for (size_t i = 0; i < Slots.size(); ++i) {
            TSlot &S = Slots[i];
            if (!Ownership.Owns(S.Config->Name)) continue;
            const int Steps = i == Commanded ? StepsAfterCommand : 1;
            for (int k = 0; k < Steps; ++k) {
                const auto Now = TClock::now();
                if (!Due(S, Now)) break;
                Step(S, Now);
                std::lock_guard Check(Mutex);
                if (Stopping) return;
            }
        }
    }

    TResult Await(const std::shared_ptr<TJob> &Job, TClock::time_point Deadline, bool Owner);

    void Loop() {
        Open();
        std::unique_lock Lock(Mutex);
        while (!Stopping) {
            if (!Queue.empty()) {
                std::shared_ptr<TJob> Job = Queue.front();
                Queue.pop_front();
                Lock.unlock();
                if (TClock::now() > Job->Deadline) {
                    Job->Finish(Busy("the link " + Link.Key +
                                     " could not start the command before its deadline"));
                } else {
                    {
                        std::lock_guard JobLock(Job->Mutex);
                        Job->Started = true;
                    }
                    Job->Changed.notify_all();
                    TResult R;
                    try {
                        R = Execute(*Job);
                    } catch (const std::exception &E) {
                        R.Outcome = TOutcome::NoReply;
                        R.Message = std::string("the command failed: ") + E.what();
                    }
                    Job->Finish(std::move(R));
                    // However many commands wait, capture gets its share
                    // after each one.
                    CaptureShare(Job->Slot);
                }
                Lock.lock();
                continue;
            }
            // One log step for the next controller that is due.
            const auto Now = TClock::now();
            TClock::time_point Earliest = Now + milliseconds(NotOwnedRecheckMs);
            bool Stepped = false;
            for (size_t k = 0; k < Slots.size(); ++k) {
                const size_t i = (NextSlot + k) % Slots.size();
                TSlot &S = Slots[i];
                if (!Ownership.Owns(S.Config->Name)) continue;
                if (Due(S, Now)) {
                    NextSlot = i + 1;
                    Lock.unlock();
                    Step(S, Now);
                    Lock.lock();
                    Stepped = true;
                    break;
                }
                Earliest = std::min({Earliest, S.NextPoll, NextFollow(S)});
            }
            if (Stepped) continue;
            Wake.wait_until(Lock, Earliest, [this] {
                return Stopping || !Queue.empty() || std::exchange(Nudged, false);
            });
        }
        std::deque<std::shared_ptr<TJob>> Left;
        Left.swap(Queue);
        Lock.unlock();
        for (const auto &Job : Left) Job->Finish(Busy("the gateway is stopping"));
        Controller.Disconnect();
    }
};

TLinkWorker::TLinkWorker(const TConfig &Config, const TLinkConfig &Link, TStore &Store,
                         TObserver &Observer, TOwnership &Ownership, TCardSync *Sync)
    : FImpl(std::make_unique<TImpl>(Config, Link, Store, Observer, Ownership, Sync)) {}

void TLinkWorker::Nudge() {
    {
        std::lock_guard Lock(FImpl->Mutex);
        FImpl->Nudged = true;
    }
    FImpl->Wake.notify_all();
}

// The thread works on *FImpl, so it must have ended before that is destroyed.
TLinkWorker::~TLinkWorker() { Stop(); }

// Does nothing if a thread is there already or the link has no controllers; in the latter case
// Running stays false. Running is set before the thread begins, so Run accepts commands as soon as
// Start has returned.
void TLinkWorker::Start() {
    TImpl &I = *FImpl;
    std::lock_guard Lock(I.Mutex);
    if (I.Thread.joinable() || I.Slots.empty()) return;
    I.Stopping = false;
    I.Running = true;
    I.Thread = std::thread([&I] {
        I.Loop();
        I.Running = false;
    });
}

// Can be called again, as the destructor does after an explicit stop. Stopping is set under Mutex,
// so the worker cannot miss it between testing its wait condition and falling asleep. An exchange
// in progress is completed before join returns.
void TLinkWorker::Stop() {
    TImpl &I = *FImpl;
    {
        std::lock_guard Lock(I.Mutex);
        I.Stopping = true;
    }
    I.Wake.notify_all();
    if (I.Thread.joinable()) I.Thread.join();
    std::deque<std::shared_ptr<TJob>> Left;
    {
        std::lock_guard Lock(I.Mutex);
        Left.swap(I.Queue);
    }
    // Run refuses jobs once Stopping is set, so nothing is added after this swap and no caller is
    // left waiting.
    for (const auto &Job : Left) Job->Finish(Busy("the gateway is stopping"));
}

namespace {

TResult NoSlot(size_t Slot, const std::string &Link) {
    TResult R;
    R.Outcome = TOutcome::NotFound;
    R.Message = "no controller in place " + std::to_string(Slot) + " of the link " + Link;
    return R;
}

}  // namespace

// Waits for a queued job: busy when it has not started by Deadline (taken
// out of the queue then, and finished as busy for whoever else waits for
// it), else its result.
TResult TLinkWorker::TImpl::Await(const std::shared_ptr<TJob> &Job, TClock::time_point Deadline,
                                  bool Owner) {
    TImpl &I = *this;
    std::unique_lock JobLock(Job->Mutex);
    Job->Changed.wait_until(JobLock, Deadline, [&] { return Job->Started || Job->Finished; });
    if (Owner && !Job->Started && !Job->Finished) {
        JobLock.unlock();
        {
            std::lock_guard Lock(I.Mutex);
            const auto It = std::find(I.Queue.begin(), I.Queue.end(), Job);
            if (It != I.Queue.end()) {
                I.Queue.erase(It);
                const TResult R = Busy("the link " + I.Link.Key +
                                       " could not start the command before its deadline");
                Job->Finish(R);
                return R;
            }
        }
        JobLock.lock();  // the worker took it meanwhile
    }
    // A started command ends within its exchanges' time-outs (a time zone
    // takes three); the wait is bounded all the same.
    const auto Bound = std::max(std::max(Deadline, Job->Deadline), TClock::now()) +
                       milliseconds(4 * I.TimeoutMs(I.Slots[Job->Slot]) + 2000);
    Job->Changed.wait_until(JobLock, Bound, [&] { return Job->Finished; });
    if (!Job->Finished) {
        TResult R;
        R.Outcome = TOutcome::NoReply;
        R.Message = "the controller did not finish the command in time";
        return R;
    }
    return Job->Result;
}

TResult TLinkWorker::Run(size_t Slot, TCommand Command, TClock::time_point Deadline,
                         const std::string &By) {
    TImpl &I = *FImpl;
    if (Slot >= I.Slots.size()) return NoSlot(Slot, I.Link.Key);
    auto Job = std::make_shared<TJob>();
    Job->Slot = Slot;
    Job->Command = std::move(Command);
    Job->By = By;
    Job->Deadline = Deadline;
    {
        std::lock_guard Lock(I.Mutex);
        if (I.Stopping || !I.Running) return Busy("the link " + I.Link.Key + " is not running");
        I.Queue.push_back(Job);
    }
    I.Wake.notify_all();
    return I.Await(Job, Deadline, true);
}

TResult TLinkWorker::ReadDoor(size_t Slot, int Door, TCommand Read, TClock::time_point Deadline) {
    TImpl &I = *FImpl;
    if (Slot >= I.Slots.size()) return NoSlot(Slot, I.Link.Key);
    std::shared_ptr<TJob> Job;
    bool Owner = false;
    {
        std::lock_guard DoorLock(I.DoorMutex);
        TDoorRead &D = I.Slots[Slot].Doors[Door];
        if (D.Valid && TClock::now() - D.ReadAt < milliseconds(DoorStateFreshMs)) return D.Result;
        if (D.Pending) {
            std::lock_guard JobLock(D.Pending->Mutex);
            if (!D.Pending->Finished) Job = D.Pending;
        }
        if (!Job) {
            Job = std::make_shared<TJob>();
            Job->Slot = Slot;
            Job->Command = std::move(Read);
            Job->Deadline = Deadline;
            Job->DoorRead = Door;
            {
                std::lock_guard Lock(I.Mutex);
                if (I.Stopping || !I.Running)
                    return Busy("the link " + I.Link.Key + " is not running");
                I.Queue.push_back(Job);
            }
            D.Pending = Job;
            Owner = true;
        }
    }
    if (Owner) I.Wake.notify_all();
    return I.Await(Job, Deadline, Owner);
}

std::vector<TControllerStatus> TLinkWorker::Status() const {
    const TImpl &I = *FImpl;
    std::vector<TControllerStatus> All;
    {
        // Only the copying is done under StatusMutex. Ownership is asked afterwards, so its calls
        // do not hold up the worker's updates.
        std::lock_guard Lock(I.StatusMutex);
        for (const auto &S : I.Slots) All.push_back(S.Status);
    }
    for (TControllerStatus &S : All) {
        S.Owned = I.Ownership.Owns(S.Name);
        S.Owner = I.Ownership.Holder(S.Name);
    }
    return All;
}

size_t TLinkWorker::QueueDepth() const {
    std::lock_guard Lock(FImpl->Mutex);
    return FImpl->Queue.size();
}

bool TLinkWorker::Running() const { return FImpl->Running; }

const std::string &TLinkWorker::Key() const { return FImpl->Link.Key; }

// --- every worker ---------------------------------------------------------------

TWorkers::TWorkers(const TConfig &Config, TStore &Store, TObserver &Observer, TOwnership &Ownership)
    : FConfig(Config),
      FOwnership(Ownership),
      FSync(Config, Store, Ownership),
      FWorkerOf(Config.Controllers.size(), 0),
      FSlotOf(Config.Controllers.size(), 0) {
    for (const TLinkConfig &Link : Config.Links) {
        for (size_t Slot = 0; Slot < Link.Controllers.size(); ++Slot) {
            FWorkerOf.at(Link.Controllers[Slot]) = FWorkers.size();
            FSlotOf.at(Link.Controllers[Slot]) = Slot;
        }
        FWorkers.push_back(
            std::make_unique<TLinkWorker>(Config, Link, Store, Observer, Ownership, &FSync));
    }
    FSync.SetWake([this](const std::string &Name) {
        if (const TControllerConfig *C = FConfig.Find(Name))
            FWorkers[FWorkerOf[static_cast<size_t>(C - FConfig.Controllers.data())]]->Nudge();
    });
    FSync.SetObserver(&Observer);
    Store.SetAccessListener([this] { FSync.Changed(); });
}

TWorkers::~TWorkers() { Stop(); }

void TWorkers::Start() {
    for (auto &W : FWorkers) W->Start();
    if (!FWorkers.empty()) FSync.Start();
}

void TWorkers::Stop() {
    // Every link finishes its exchange in flight at once, not one after
    // the other.
    FSync.Stop();
    std::vector<std::thread> Stoppers;
    for (auto &W : FWorkers) Stoppers.emplace_back([&W] { W->Stop(); });
    for (auto &T : Stoppers) T.join();
}

std::optional<TControllerRef> TWorkers::Find(const std::string &Name) const {
    const TControllerConfig *Config = FConfig.Find(Name);
    if (!Config || FWorkers.empty()) return std::nullopt;
    const size_t Index = static_cast<size_t>(Config - FConfig.Controllers.data());
    return TControllerRef(*Config, *FWorkers[FWorkerOf[Index]], FSlotOf[Index]);
}

TResult TWorkers::Run(const TControllerRef &Target, const TCheckedArguments &Arguments,
                      TClock::time_point Deadline, const std::string &By) {
    const std::string &Controller = Target.Name();
    if (!FOwnership.Owns(Controller)) {
        TResult R;
        R.Outcome = TOutcome::NotOwner;
        R.Data["owner"] = FOwnership.Holder(Controller);
        R.Message = "another gateway holds controller " + Controller +
                    (R.Data["owner"].get<std::string>().empty()
                         ? ": no gateway holds it at the moment; try again shortly"
                         : ": send the request to gateway " + R.Data["owner"].get<std::string>());
        return R;
    }
    if (FGate)
        if (std::optional<TResult> Refused = FGate(Controller, Arguments)) return *Refused;
    if (Arguments.Operation().Name == "card-add" && FSync.Managed(Controller)) {
        TResult R;
        R.Outcome = TOutcome::Refused;
        R.Data["managed"] = true;
        R.Message =
            "controller " + Controller +
            " is managed: an access group names it, so the gateway "
            "writes its card lists from the people and groups (a card written by hand would be "
            "overwritten, or outlive its revocation); change the people or groups instead";
        return R;
    }
    TCommand Command = [Arguments](TController &C) {
        return Arguments.Operation().Run(C, Arguments);
    };
    // Door states are read from the wire at most once per bound, however
    // many ask (the API, the MQTT retained checks).
    static const TOperation *const DoorStatus = FindOperation("door-status");
    if (&Arguments.Operation() == DoorStatus && Arguments.Values().contains("door"))
        return Target.FWorker->ReadDoor(Target.FSlot, Arguments.Values()["door"].get<int>(),
                                        std::move(Command), Deadline);
    return Target.FWorker->Run(Target.FSlot, std::move(Command), Deadline, By);
}

std::vector<TControllerStatus> TWorkers::Status() const {
    // Workers report link by link; the map allows the result to follow the order of the
    // configuration. A controller no worker reports is left out.
    std::map<std::string, TControllerStatus> ByName;
    for (const auto &W : FWorkers)
        for (TControllerStatus &S : W->Status()) ByName[S.Name] = std::move(S);
    std::vector<TControllerStatus> All;
    for (const TControllerConfig &K : FConfig.Controllers) {
        const auto It = ByName.find(K.Name);
        if (It != ByName.end()) All.push_back(It->second);
    }
    return All;
}

std::vector<TWorkers::TLinkStatus> TWorkers::Links() const {
    std::vector<TLinkStatus> All;
    // Depth and running state are read one after the other, so an entry is not a single snapshot
    // of its link.
    for (const auto &W : FWorkers) All.push_back({W->Key(), W->QueueDepth(), W->Running()});
    return All;
}

bool TWorkers::AllRunning() const {
    for (const auto &W : FWorkers)
        if (!W->Running()) return false;
    // Also true when there are no workers at all.
    return true;
}

}  // namespace virede::gateway
