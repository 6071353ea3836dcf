// Alarms: what the gateway raises for an operator to acknowledge, from what
// the link workers tell their observers (door states, door commands,
// events stored, controllers going offline).
//
// The reasons and their conditions:
//   held-open         a door open longer than its limit (alarms.held_open_s,
//                     a controller's held_open_s or door_held_open_s) after a
//                     grant, an open command, or being seen open; the
//                     condition ends when the door is read not open.
//   forced            a door-opened record with no grant, no open command
//                     within alarms.forced_window_s before it, and the door
//                     not in forced-open mode (the mode an automatic
//                     schedule or a force-open command puts it in); ends
//                     when the door is read not open.
//   controller-alarm  an alarm record in a controller's log; ends with a
//                     resumed record or when the door is read out of alarm.
//   offline           a controller without a reply longer than its limit
//                     (alarms.offline_s or its offline_s); ends when it
//                     answers again.
//   drift             raised and cleared by the card sync (Drift).
// While a door alarm's condition holds, the door is read about every 2 s
// (a door-status read through the workers, shared with other readers).
//
// States (stored, TStore::RaiseAlarm and the rest): active -> acknowledged
// (who, when, a note) -> cleared, when the condition ends ("condition") or
// an operator clears it.  An alarm whose condition ends before it is
// acknowledged stays active until it is, and is cleared then.  One open
// alarm per reason, controller and door: a condition found again (after a
// restart, or while it lasts) adds its events to that alarm and raises
// nothing new.  An alarm an operator cleared while its condition lasts is
// not raised again until the condition ends: the store keeps the clear
// (suppressed, TStore::RaiseAlarm gives the cleared alarm back), so that it
// holds across a restart and on the other gateways of the store.  A start
// reads the held clears with the open alarms and looks at their conditions
// again; the first sight of one ended (the door read not open, a live
// door-opened record, the controller heard, or, for drift, which the card
// sync keeps in memory only, the controller owned by a gateway that read the
// clear from the store) ends the hold everywhere.  The clears made by other
// gateways are read every 10 s, for a controller taken over.
//
// The observer calls only queue what they hear; the alarms' own thread
// decides, writes the store and tells the outlets (TObserver::Alarm).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "gateway/links/Observer.h"
#include "gateway/store/Store.h"

namespace virede::gateway {

struct TConfig;
class TOwnership;
class TMetricsWriter;
class TCardSync;

class TAlarms : public TObserver {
public:
    TAlarms(const TConfig &Config, TStore &Store, TOwnership &Ownership, TObserver &Outlets);
    ~TAlarms() override;

    // A door's state read from the controller ("open", "closed", ...), or
    // nothing when it could not be read.  Set before Start.
    using TDoorReader = std::function<std::optional<std::string>(const std::string &, int)>;
    void SetDoorReader(TDoorReader Reader) { FReadDoor = std::move(Reader); }
    // The card sync, which ends a drift alarm found open (from an earlier
    // run, or from the gateway that held the controller before) by writing
    // the controller's whole list again.  Set before Start.
    void SetCardSync(TCardSync *Sync) { FSync = Sync; }

    // Reads the open alarms (a store that fails is read again by the
    // thread), then the thread looks at their conditions again.
    void Start();
    void Stop();

    // The card sync's drift of Controller: Present raises the drift alarm
    // (once while it lasts), false ends its condition.  Any thread.
    void Drift(const std::string &Controller, bool Present, const std::string &Detail);

    // An operator's acknowledgement and clear: the alarm after it.  Throws
    // TAccessError (404 unknown, 409 not active / cleared already) or
    // TStoreError.
    TAlarmRow Acknowledge(int64_t Id, const std::string &By, const std::string &Note);
    TAlarmRow Clear(int64_t Id, const std::string &By);

    // The alarm's JSON (the API, the event stream, MQTT, webhooks).
    static nlohmann::json Json(const TAlarmRow &Alarm);
    // virede_gateway_alarms_active{reason}.
    void WriteMetrics(TMetricsWriter &Out) const;

    void ControllerStatus(const std::string &Controller, bool Online,
                          const std::string &LastSeen) override;
    void DoorState(const std::string &Controller, int Door, const std::string &State) override;
    void DoorCommanded(const std::string &Controller, int Door, const std::string &State) override;
    // The card sync's drift, heard as any observer hears it (Drift).
    void OnDrift(const std::string &Controller, const std::string &Detail) override {
        Drift(Controller, true, Detail);
    }
    void OnDriftEnded(const std::string &Controller) override { Drift(Controller, false, ""); }
    void EventStored(const std::string &Controller, int64_t Id, const TDecoded &Decoded,
                     bool Live) override;

private:
    using TClock = std::chrono::steady_clock;
    using TKey = std::tuple<std::string, std::string, int>;  // reason, controller, door

    // What an observer call brought, in the order heard.
    struct TNote {
        enum class TKind { Status, State, Commanded, Event, Drift } Kind;
        std::string Controller;
        int Door = 0;
        std::string Text;   // state, event name, last seen, detail
        bool Flag = false;  // online, live, present
        int64_t Id = 0;     // event id
        std::string Time;   // the controller's time of an event
    };
    struct TDoor {
        bool Open = false;  // believed open
        TClock::time_point OpenSince{};
        bool ForcedMode = false;  // forced open by a command
        TClock::time_point LastGrant{}, LastCommand{};
        bool Granted = false, Commanded = false;
        std::string GrantTime;  // the controller's time of the last grant
        std::string LastState;
        TClock::time_point LastHeard{};  // LastState's time
        TClock::time_point NextRead{};
        std::vector<int64_t> OpenEvents;  // the events of this opening
    };
    struct TController {
        bool Offline = false;
        TClock::time_point OfflineSince{};
        std::string LastSeen;
    };

    void Loop();
    void Handle(const TNote &Note);
    void HeardState(const std::string &Controller, int Door, const std::string &State);
    void Tick();
    void Raise(TAlarmRow Alarm);
    void End(const std::string &Reason, const std::string &Controller, int Door);
    void Tell(const TAlarmRow &Alarm);
    bool Open(const TKey &Key) const;
    void Queue(TNote Note);
    bool LoadOpen();
    void EndHeld();
    void ResumeDrifts();

    const TConfig &FConfig;
    TStore &FStore;
    TOwnership &FOwnership;
    TObserver &FOutlets;
    TDoorReader FReadDoor;

    mutable std::mutex FMutex;  // the queue, the open alarms, the counts
    std::condition_variable FWake;
    std::deque<TNote> FNotes;
    // Open alarms by key: the alarm's id, or 0 for one an operator cleared
    // while its condition lasts (suppressed in the store).
    std::map<TKey, int64_t> FOpen;
    std::map<std::string, int64_t> FActive;  // active alarms per reason
    bool FLoaded = false;
    bool FStopping = false;
    std::thread FThread;

    // The thread's own.
    std::map<std::pair<std::string, int>, TDoor> FDoors;
    std::map<std::string, TController> FControllers;
    std::deque<TAlarmRow> FRaiseLater;  // the store failed
    std::deque<TKey> FEndLater;
    std::set<std::string> FHeldDrift;  // drift suppressions read from the store
    TCardSync *FSync = nullptr;
    std::set<std::string> FResumedDrift;  // open drift alarms whose list is written again
    TClock::time_point FCountAt{};
};

}  // namespace virede::gateway
