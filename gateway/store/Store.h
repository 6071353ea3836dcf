// The store: the one place that decides what is committed.  SQLite (the
// embedded default) and PostgreSQL sit behind this interface with the same
// schema and migrations.  Every method is safe to call from any thread; a
// failure throws TStoreError (the caller reports it and acknowledges
// nothing).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gateway/store/AccessStore.h"
#include "records/Event.h"
#include "records/RecordLayout.h"

namespace virede::gateway {

struct TStoreConfig;

class TStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// TEvent, the stored event, is in records/Event.h with its JSON and CSV forms.

// Attendance (Attendance.cpp): who was seen in [From, To) of received_at
// (the stored form, as TEventFilter's From and To), only events that carry
// a person, optionally of one person or one controller.
struct TAttendanceFilter {
    std::string From, To;  // both required (stored form)
    std::optional<int64_t> Person;
    std::string Controller;  // empty: all
};
struct TSighting {
    std::string At;  // received_at, stored form
    std::string Controller;
    int Door = 0;  // 0: none
    int64_t Event = 0;
};
// One person's row: the earliest and the latest of their events in the
// window (by received_at, then id), the name of the latest, the counts.
struct TAttendanceRow {
    int64_t Person = 0;
    std::string Name;
    TSighting First, Last;
    int64_t Granted = 0, Denied = 0;
};

struct TNewEvent {
    std::string Controller;
    TRecord Raw{};
    std::string ReceivedAt;
    TDecoded Decoded;
    bool Live = true;  // see TEvent::Live
    std::string By;    // see TEvent::By; empty: none
};

struct TCommitResult {
    int64_t Id = 0;       // the event's id (the earlier one for a repeat)
    bool Repeat = false;  // same controller, tag and bytes were stored before
};

struct TEventFilter {
    std::string Controller;  // empty: all
    int64_t After = 0;       // id > After
    int64_t Before = 0;      // 0: no bound; else id < Before
    int Limit = 100;         // 1..1000
    std::optional<int> Door;
    std::optional<uint32_t> Card;
    std::optional<bool> Granted;
    std::string From;               // received_at >= From (ISO 8601 UTC: "2026-12-24",
                                    // "2026-12-24T11:00Z", "...T11:00:00.5Z"), empty: no bound
    std::string To;                 // received_at <  To, likewise
    bool Descending = false;        // newest first (history pages)
    std::string Event;              // empty: all; else only this event type ("alarm", ...)
    std::optional<int64_t> Person;  // only the events of this person (its id)
    std::string PersonName;         // only events whose person's name holds this (any case)
};

struct TAuditEntry {
    int64_t Id = 0;     // 0: a new row; else the row to complete (arguments, outcome, status)
    std::string Token;  // the token's name
    std::string Method;
    std::string Route;
    std::string Arguments;  // JSON text
    std::string Outcome;    // "accepted", "refused", "no reply", "busy", "bad input", ...
    int Status = 0;         // HTTP status
    // Who and from where (schema 17 on; chained with the rest when set):
    // the role the write ran with, the client's address ("mqtt" for a
    // command on MQTT), and the record it is about ("person:12"), so that
    // a person's export finds the entries that name them.
    std::string Role = {};
    std::string Client = {};
    std::string Subject = {};
};

// A stored audit entry as the audit route gives it.
struct TAuditRecord {
    int64_t Id = 0;
    std::string At;  // stored time form
    std::string Token, Role, Client, Method, Route, Arguments, Outcome, Subject;
    int64_t Status = 0;
};

struct TAuditFilter {
    std::string Actor;    // the account or token, exactly; empty: all
    std::string Action;   // part of "METHOD ROUTE" (any case); empty: all
    std::string From;     // at >= From (stored form), empty: no bound
    std::string Until;    // at <  Until, likewise
    std::string Subject;  // exactly; empty: all
    int64_t After = 0;    // id > After
    int64_t Before = 0;   // 0: no bound; else id < Before
    int Limit = 100;      // 1..1000000
    bool Descending = false;
};

// A table that retention trims: rows whose TimeColumn is older than the
// bound go, oldest id first, unless their id is above KeepAbove (what an
// outbox or an event stream has not yet delivered).
struct TRetentionTable {
    std::string Table;       // a name written in the code, never from input
    std::string TimeColumn;  // stored time form (timestamptz on PostgreSQL)
    int Days = 0;            // 0: kept for ever
    int64_t KeepAbove = INT64_MAX;
    std::string Where;      // a further condition, written in the code ("" for none)
    bool TextTime = false;  // the time column is ISO 8601 text on both engines
};

// What a person's erasure changed (ErasePersonEvents).
struct TErasure {
    int64_t Number = 0;                     // the erasure's number (table erasures)
    std::map<uint32_t, std::string> Marks;  // card -> its mark in the events
    int64_t Events = 0;                     // events whose card was replaced
};

// A controller held in lockdown: its doors forced closed until all clear.
struct TLockdownRow {
    std::string Controller;
    std::string Reason;
    std::string By;     // the token's name
    std::string Since;  // ISO 8601 UTC
};

// An alarm as stored (gateway/alarms/Alarms.h has the rules).  Times are
// ISO 8601 UTC text, "" when not (yet) set; Door 0: the whole controller.
struct TAlarmRow {
    int64_t Id = 0;
    std::string Reason;  // "held-open", "forced", "controller-alarm", "offline", "drift"
    std::string Controller;
    int Door = 0;
    std::string Detail;
    std::vector<int64_t> Events;   // the events that caused it, in id order
    std::string State = "active";  // "active", "acknowledged", "cleared"
    std::string RaisedAt;
    std::string ConditionEndedAt;
    std::string AcknowledgedAt, AcknowledgedBy, Note;
    std::string ClearedAt, ClearedBy;  // ClearedBy "condition" when it ended by itself
};

// A lockdown engaged or cleared (lockdown_changes).
struct TLockdownChange {
    int64_t Id = 0;
    std::string Action;                    // "engage" or "clear"
    std::vector<std::string> Controllers;  // those it locked or released, in name order
    std::string Reason;                    // "" for a clear
    std::string By;                        // the token's or operator's name
    std::string At;                        // ISO 8601 UTC
};

// A change of a managed controller's sync state (sync_changes).
struct TSyncChange {
    int64_t Id = 0;
    std::string Controller;
    std::string State;  // "in-sync", "pending", "failed", "offline", ...
    std::string At;     // ISO 8601 UTC
    std::string Data;   // the sync route's JSON of the controller then, as text
};

struct TAlarmFilter {
    std::string State;       // "" every state
    std::string Controller;  // "" every controller
    int64_t Before = 0;      // 0: no bound; else id < Before (newest first)
    int Limit = 100;
};

// An operator who signs in with a name and a password.  The password's
// hash is read only through Operator(); lists never carry it.
struct TOperator {
    std::string Name;
    std::string DisplayName;
    std::string Role;  // "viewer", "desk" or "admin" (config/Roles.h)
    bool Enabled = true;
    int64_t FailedAttempts = 0;  // failed sign-ins since the last good one
    std::string LockedUntil;     // stored time form, "" when not locked
    std::string CreatedAt;
    std::string ChangedAt;
};

// An operator's session (Accounts.cpp): the SHA-256 of its cookie's
// value, never the value; times in seconds of the Unix epoch.  A read
// gives the operator's role and state as they are now.
struct TSessionRow {
    std::string IdHash;
    std::string Operator;
    std::string Csrf;
    std::string Client;  // the address it signed in from
    int64_t CreatedS = 0;
    int64_t SeenS = 0;
    std::string Role;      // the operator's, at the read
    bool Enabled = false;  // the operator's, at the read
    std::string DisplayName;
};

// What a walk of the audit chain found.
struct TAuditVerdict {
    bool Ok = true;
    int64_t Entries = 0;   // the rows walked (up to the broken one)
    int64_t BrokenId = 0;  // the first row whose hash does not follow
    std::string Why;
};

struct THourCount {
    std::string Controller;
    std::string Hour;  // "YYYY-MM-DDTHH:00:00Z"
    int64_t Count = 0;
};

// Wakes outlets (SSE, MQTT) when this process commits events.  Events
// committed by other gateways on a shared store are found by polling.
class TEventNotifier {
public:
    void Notify(int64_t LastId);
    // Waits until an id above After was notified or Timeout passed; gives
    // the last id notified.
    int64_t WaitAfter(int64_t After, std::chrono::milliseconds Timeout);
    void Stop();

private:
    std::mutex FMutex;
    std::condition_variable FChanged;
    int64_t FLast = 0;
    bool FStopped = false;
};

// One round of a gateway's controller leases, in one transaction (see
// TOwnership): the heartbeat of the gateway in the table gateways, the
// leases taken or renewed, those given back, and what the store holds
// then for every lease the gateway asks about.
struct TLeaseRound {
    std::string Owner;  // this gateway's id
    std::string Epoch;  // this process's start, unique per run
    int LeaseS = 15;
    std::vector<std::string> Take;   // take when free or expired, renew when held
    std::vector<std::string> Give;   // give back when held
    std::vector<std::string> Watch;  // report the holder of (Take included)
    // The gateway's lists, written with the heartbeat when set: the
    // controllers it lists and those it cannot reach (one name a line).
    std::optional<std::string> Lists;
    std::optional<std::string> Unreachable;
    // Gateways ("ID\nEPOCH") whose lists the caller has: not sent again.
    std::vector<std::string> Known;
    bool Leaving = false;  // the last round: the heartbeat row is removed
};

struct TLeaseSeen {
    std::string Resource;
    std::string Holder;       // "" when free or expired
    int64_t RemainingMs = 0;  // until it expires, by the store's clock
};

struct TGatewayBeat {
    std::string Id;
    std::string Epoch;
    std::string HeartbeatAt;  // ISO 8601 UTC, by the store's clock
    int64_t AgeMs = 0;        // since the heartbeat
    int LeaseS = 0;
    std::optional<std::string> Lists;  // absent when in Known
    std::optional<std::string> Unreachable;
    std::vector<std::string> Holds;  // GatewayStatus(): unexpired leases held
};

struct TLeaseRoundResult {
    bool Shared = true;                  // false: the store serves one gateway alone (SQLite)
    std::vector<TLeaseSeen> Leases;      // of Watch
    std::vector<TGatewayBeat> Gateways;  // every gateway with a heartbeat row
};

// A webhook's outbox for one kind (webhook_cursors).
struct TWebhookState {
    int64_t Cursor = 0;       // every item up to this id was delivered or given up
    int64_t Failed = 0;       // deliveries given up
    std::string LastError;    // "" when none yet
    std::string LastErrorAt;  // ISO 8601 UTC, "" when none
    std::string DeliveredAt;  // the last 2xx, "" when none
};

// What an outbox writes after a delivery, a failed attempt or a delivery
// given up (one transaction).
struct TWebhookUpdate {
    int64_t Cursor = 0;
    std::string Error;       // a failed attempt: its reason
    bool Delivered = false;  // the receiver answered 2xx
    int64_t GaveUp = 0;      // an item given up: its id (a failures row)
};

// The access data (people, cards, groups) is read and changed through
// TAccessStore (AccessStore.h).
class TStore : public TAccessStore {
public:
    // Commits one event durably (one transaction; may be grouped with
    // others in one commit) and gives its id; a record stored before with
    // the same controller, tag and bytes is a repeat and gives the earlier
    // id.  Only after this returns may the record be acknowledged.
    virtual TCommitResult CommitEvent(const TNewEvent &Event) = 0;
    // The same commit, handed over without waiting: the future gives what
    // CommitEvent would (its result, or its TStoreError) once the commit
    // ended.  The stores commit on a writer thread of their own; this
    // default commits at once.
    virtual std::future<TCommitResult> SubmitEvent(std::shared_ptr<const TNewEvent> Event);

    virtual std::vector<TEvent> Events(const TEventFilter &Filter) = 0;
    // The same events, in the same order, each given to Row as it is read:
    // one TEvent reused from row to row (its texts keep their buffers), so
    // copy what must outlive the call.  A store failure throws, possibly
    // after some rows were given.
    virtual void ForEachEvent(const TEventFilter &Filter,
                              const std::function<void(const TEvent &)> &Row) {
        for (const TEvent &E : Events(Filter)) Row(E);
    }
    // The same rows as views (TEventView) into the store's own row, valid
    // during the call only: nothing copied where the store can help it.
    virtual void ForEachEventView(const TEventFilter &Filter,
                                  const std::function<void(const TEventView &)> &Row) {
        ForEachEvent(Filter, [&](const TEvent &E) { Row(ViewOf(E)); });
    }
    virtual int64_t LastEventId() = 0;
    virtual int64_t EventCount(const std::string &Controller) = 0;  // "" for all
    // Events per hour since From (ISO 8601 UTC), per controller.
    virtual std::vector<THourCount> EventsPerHour(const std::string &From) = 0;

    // Writes a new audit row and gives its id, or (Entry.Id set) sets the
    // arguments, outcome and status of that row.  A write is audited before it is run
    // (outcome "requested") and refused when that fails, so that nothing
    // reaches a controller unrecorded.
    virtual int64_t Audit(const TAuditEntry &Entry) = 0;

    // Walks the audit chain in id order from its anchor.
    TAuditVerdict VerifyAudit();
    // Removes at most Batch of the oldest audit rows written before Before
    // (stored time form) in one transaction, moving the chain's anchor to
    // the last one removed, so that the rest still verifies; gives how
    // many went.
    int64_t PruneAudit(const std::string &Before, int Batch);
    // Audit entries in id order (AuditQuery.cpp).
    std::vector<TAuditRecord> AuditEntries(const TAuditFilter &Filter);
    // One row per person, by name then id (Attendance.cpp).
    std::vector<TAttendanceRow> Attendance(const TAttendanceFilter &Filter);

    // Removes at most Batch rows of Table older than Before (stored time
    // form) in one short transaction; gives how many went (Retention.cpp).
    int64_t PruneRows(const TRetentionTable &Table, const std::string &Before, int Batch);
    // The event ids that the MQTT outbox and the webhooks' event outboxes
    // have delivered: every event up to the smallest of them; INT64_MAX
    // when none is asked about.  Outlets without a cursor row yet give 0.
    int64_t DeliveredEvents(bool Mqtt, const std::vector<std::string> &Webhooks);
    // The same for a change log's kind ("alarms", "lockdown", "sync"): the
    // lowest cursor of the Webhooks that take it (INT64_MAX for none).
    int64_t DeliveredChanges(const std::string &Kind, const std::vector<std::string> &Webhooks);
    // The schema has the webhooks' change logs.
    bool KeepsChangeLogs() { return ChangeLogs(); }
    // A person's erasure from the events: the events of Cards get, in
    // place of the card number, a mark per card ("erased-N-1", ...) in
    // card_mark, their card NULL and the card's bytes in raw zeroed (the
    // built-in layout keeps the card in bytes 0-3), in batches of Batch
    // events each in its own transaction.  Number 0 draws a new erasure
    // number; a number given continues that erasure (the same marks).
    // With Person (its id), the events stored with that holder are erased
    // whatever their card (one since taken from them included), with
    // their holder's name, and an event of one of Cards stored with
    // another holder (a card number given out again) is left alone.
    TErasure EraseCardsFromEvents(const std::vector<uint32_t> &Cards, int Batch, int64_t Number = 0,
                                  int64_t Person = 0);

    // Operators (Accounts.cpp).  AddOperator refuses a name in use
    // (TAccessError 409) and a bad name or role (400); the others refuse
    // an unknown name (404).  PasswordHash is the encoded hash
    // (common/Password.h), never a password.
    void AddOperator(const TOperator &Operator, const std::string &PasswordHash);
    std::vector<TOperator> Operators();
    std::optional<TOperator> Operator(const std::string &Name, std::string *PasswordHash = nullptr);
    void SetOperatorEnabled(const std::string &Name, bool Enabled);
    // Also clears the failed sign-ins and the lock.
    void SetOperatorPassword(const std::string &Name, const std::string &PasswordHash);
    // A role of config/Roles.h (400 otherwise).
    void SetOperatorRole(const std::string &Name, const std::string &Role);
    // A failed sign-in: counts up; at MaxFailures in a row the account is
    // locked until LockUntil (stored time form).  A good one clears both.
    void RecordSignInFailure(const std::string &Name, int MaxFailures,
                             const std::string &LockUntil);
    void ClearSignInFailures(const std::string &Name);

    // Operators' sessions (Accounts.cpp).  Disabling an operator or
    // setting its password ends its sessions in the same transaction.
    void AddSession(const TSessionRow &Session);
    std::optional<TSessionRow> Session(const std::string &IdHash);
    // Every session (for the check of open event streams: one read).
    std::vector<TSessionRow> Sessions();
    void TouchSession(const std::string &IdHash, int64_t SeenS);
    void RemoveSession(const std::string &IdHash);
    // Removes every session unused since IdleBeforeS or signed in before
    // CreatedBeforeS; gives how many went.
    int64_t RemoveStaleSessions(int64_t IdleBeforeS, int64_t CreatedBeforeS);

    // Leases: Resource (a controller name, or "outbox:mqtt") is held by
    // Owner until it expires LeaseS seconds after the last renewal, by the
    // store's clock.  TryLease takes a free or expired lease or renews one
    // that Owner holds; gives the holder after the call.
    virtual std::string TryLease(const std::string &Resource, const std::string &Owner,
                                 int LeaseS) = 0;
    virtual void ReleaseLease(const std::string &Resource, const std::string &Owner) = 0;
    virtual std::string LeaseHolder(const std::string &Resource) = 0;  // "" when free/expired

    // One lease round in one transaction.  The default does it lease by
    // lease with TryLease and ReleaseLease (no heartbeat, no gateways).
    virtual TLeaseRoundResult LeaseRound(const TLeaseRound &Round);
    // Every gateway with a heartbeat row and the leases it holds now.
    virtual std::vector<TGatewayBeat> GatewayStatus() { return {}; }

    // The outbox cursor of an outlet: the last event id that it delivered.
    virtual int64_t Cursor(const std::string &Outlet) = 0;
    virtual void SetCursor(const std::string &Outlet, int64_t Id) = 0;

    // The webhook outbox, per webhook and kind.  StartWebhook makes the
    // row with the cursor at Start when there is none (a webhook delivers
    // what is stored from its first start on).  The defaults keep none.
    virtual std::optional<TWebhookState> WebhookState(const std::string &Webhook,
                                                      const std::string &Kind) {
        (void)Webhook, (void)Kind;
        return std::nullopt;
    }
    virtual void StartWebhook(const std::string &Webhook, const std::string &Kind, int64_t Start) {
        (void)Webhook, (void)Kind, (void)Start;
        throw TStoreError("this store keeps no webhook outbox");
    }
    virtual void UpdateWebhook(const std::string &Webhook, const std::string &Kind,
                               const TWebhookUpdate &Update) {
        (void)Webhook, (void)Kind, (void)Update;
        throw TStoreError("this store keeps no webhook outbox");
    }

    // The lockdown (TLockdown): every controller held, in name order;
    // SetLockdown adds controllers or updates their reason and author (a
    // controller keeps its first Since); ClearLockdown ends it for all.
    virtual std::vector<TLockdownRow> Lockdowns() { return {}; }
    virtual void SetLockdown(const std::vector<TLockdownRow> &) {
        throw TStoreError("this store keeps no lockdown");
    }
    virtual void ClearLockdown(const std::string &By = {}) { (void)By; }
    // The change logs that webhooks deliver from (ChangeLogs.cpp, schema
    // 18 on): each change in id order after After (at most Limit), and the
    // last id now (0 when none).  A log row is written in the transaction
    // of its change: an alarm's raise and every change of it (the whole
    // alarm as it was then), a lockdown engaged (SetLockdown) or cleared
    // (ClearLockdown, when something was held), a sync state recorded.
    std::vector<std::pair<int64_t, TAlarmRow>> AlarmChanges(int64_t After, int Limit);
    int64_t LastAlarmChange();
    std::vector<TLockdownChange> LockdownChanges(int64_t After, int Limit);
    int64_t LastLockdownChange();
    std::vector<TSyncChange> SyncChanges(int64_t After, int Limit);
    int64_t LastSyncChange();
    // Records Controller's sync state unless its last recorded state is
    // the same (also when another gateway recorded it); true when written.
    bool RecordSyncState(const std::string &Controller, const std::string &State,
                         const std::string &Data);
    // Alarms (Alarms.cpp, both engines).  RaiseAlarm stores New unless an
    // alarm of the same reason, controller and door is open (its condition
    // holds and it is not cleared): then New's events are added to that
    // one; or unless an operator cleared the last one while its condition
    // lasted and no gateway has seen the condition end since (suppressed):
    // then nothing is written and that cleared alarm is given.  Gives the
    // alarm as stored and whether it is new.
    std::pair<TAlarmRow, bool> RaiseAlarm(const TAlarmRow &New);
    // Newest first.
    std::vector<TAlarmRow> Alarms(const TAlarmFilter &Filter);
    std::optional<TAlarmRow> Alarm(int64_t Id);
    // The open alarms (condition present, not cleared): what a start
    // re-evaluates.
    std::vector<TAlarmRow> OpenAlarms();
    // The alarms an operator cleared while their condition lasted, whose
    // condition no gateway has seen end since (at most one per reason,
    // controller and door): what a start holds back.
    std::vector<TAlarmRow> SuppressedAlarms();
    // Active alarms (state "active") per reason.
    std::map<std::string, int64_t> ActiveAlarms();
    // An operator's acknowledgement (an alarm whose condition has ended is
    // cleared with it) and clear; TAccessError 404 for an unknown id, 409
    // when not active (acknowledge) or already cleared (clear).  A clear
    // while the condition is present suppresses it (RaiseAlarm).
    TAlarmRow AcknowledgeAlarm(int64_t Id, const std::string &By, const std::string &Note);
    TAlarmRow ClearAlarm(int64_t Id, const std::string &By);
    // The condition of the open alarm of Reason, Controller and Door
    // ended: an acknowledged one is cleared ("condition"), an active one
    // stays active until acknowledged; a suppression of the condition
    // ends.  Gives the open alarm, or nothing when none was open.
    std::optional<TAlarmRow> EndAlarmCondition(const std::string &Reason,
                                               const std::string &Controller, int Door);

    // Schema version after migrations.  Commits() counts the event
    // transactions committed by this process (several events may share
    // one: group commit), CommitSecondsTotal() the time they took; their
    // ratio is the mean commit time.
    virtual int SchemaVersion() = 0;
    virtual double CommitSecondsTotal() = 0;
    virtual uint64_t Commits() = 0;
    virtual bool Healthy() = 0;  // open and the last write succeeded
    // Why the store is not healthy (the last write's error), "" when it is.
    virtual std::string Problem() { return ""; }
    virtual std::string Describe() = 0;  // "sqlite:/path" or "postgresql://host/db" (no password)

    // Notified with the highest id after every commit of events by this
    // process (and with the last id at opening).
    TEventNotifier &Notifier() { return FNotifier; }

    // Changes that other gateways commit to a shared store, heard as they
    // commit (PostgreSQL: LISTEN/NOTIFY on a connection of its own): their
    // events wake Notifier() as this process's own do, and Access is
    // called (on the listener's thread; must not block) after a change of
    // the access data by any gateway, and once each time the listening
    // connection is made again (it may have missed one).  The outlets'
    // polling stays the fallback.  The default (one gateway on the store)
    // hears nothing.  Log tells of the listening connection's failure
    // (Warning) and of its return.
    virtual void Listen(std::function<void()> Access,
                        std::function<void(bool Warning, const std::string &Text)> Log) {
        (void)Access, (void)Log;
    }
    // Ends the listening, before what Access calls goes.
    virtual void StopListening() {}

protected:
    // Runs Body in one write transaction taken in turn with every other
    // audit write, also of other gateways on the same store, so that the
    // chain has one order: the order of the rows' ids.
    // (A store without the chain, such as a test's, throws TStoreError.)
    virtual void AuditSql(const std::function<void(TSqlSession &)> &Body);
    virtual bool PostgresTimes() const {
        return false;
    }  // times are timestamptz (read as PgIsoText)
    // Chains the rows written before the chain existed (at opening).
    void ChainOldAudit();
    void AppendAudit(const TAuditEntry &Entry);
    // The audit of a chained store: a write's "requested" row waits in
    // audit_pending (its id is given) until the write's outcome is known;
    // then the whole entry is appended to the chain and the pending row
    // goes.  A pending row left behind is a write whose outcome was never
    // recorded (the gateway stopped in between).
    int64_t AuditChained(const TAuditEntry &Entry);
    // An access write whose TAccessError leaves the transaction empty and
    // is thrown after it (the engines' retries see no error).
    void OperatorWrite(const std::function<void(TSqlSession &)> &Body);

    // The schema has the audit's role, client and subject (read once).
    bool AuditDetails();
    // The schema has the change logs (read once); then LogAlarmChange
    // copies alarm Id as it is now into alarm_changes (inside a write).
    bool ChangeLogs();
    void LogAlarmChange(TSqlSession &S, int64_t Id);
    // The lockdown's writes over the engines' SQL session, each with its
    // row in lockdown_changes.
    void WriteLockdown(const std::vector<TLockdownRow> &Rows);
    void WriteClearLockdown(const std::string &By);

    TEventNotifier FNotifier;
    std::atomic<int> FAuditDetails{-1};
    std::atomic<int> FChangeLogs{-1};
};

// Opens (creating and migrating) the store that the configuration names;
// GatewayId is written with every event.  Throws TStoreError.
std::unique_ptr<TStore> OpenStore(const TStoreConfig &Config, const std::string &GatewayId);

}  // namespace virede::gateway
