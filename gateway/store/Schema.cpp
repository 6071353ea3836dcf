#include "gateway/store/Schema.h"

namespace virede::gateway {

// Rules for changing the schema: never edit a migration that has shipped;
// add the next one.  Both dialects of a migration describe the same
// logical change.
const std::vector<TMigration> &Migrations() {
    // Statements that are the same on both engines.
    static const std::vector<std::string> HeldClear = {
        "ALTER TABLE alarms ADD COLUMN suppressed INTEGER NOT NULL DEFAULT 0",
        "UPDATE alarms SET suppressed = 1 WHERE state = 'cleared'"
        " AND condition_ended_at IS NULL AND cleared_by <> 'condition'"
        " AND id IN (SELECT max(id) FROM alarms GROUP BY reason, controller, door)",
        "CREATE UNIQUE INDEX alarms_suppressed ON alarms (reason, controller, door)"
        " WHERE suppressed = 1",
    };
    static const std::vector<TMigration> List = {
        {1,
         "events and audit",
         {
             "CREATE TABLE events ("
             " id INTEGER PRIMARY KEY AUTOINCREMENT,"
             " controller TEXT NOT NULL,"
             " tag INTEGER NOT NULL,"
             " raw BLOB NOT NULL CHECK (length(raw) = 14),"
             " received_at TEXT NOT NULL,"
             " gateway TEXT NOT NULL,"
             " card INTEGER,"
             " door INTEGER,"
             " event TEXT NOT NULL,"
             " granted INTEGER,"
             " reason TEXT NOT NULL,"
             " event_time TEXT NOT NULL,"
             " UNIQUE (controller, tag, raw))",
             "CREATE INDEX events_controller_id ON events (controller, id)",
             "CREATE INDEX events_received_at ON events (received_at)",
             "CREATE INDEX events_card ON events (card)",
             "CREATE TABLE audit ("
             " id INTEGER PRIMARY KEY AUTOINCREMENT,"
             " at TEXT NOT NULL,"
             " token TEXT NOT NULL,"
             " method TEXT NOT NULL,"
             " route TEXT NOT NULL,"
             " arguments TEXT NOT NULL,"
             " outcome TEXT NOT NULL,"
             " status INTEGER NOT NULL)",
         },
         {
             "CREATE TABLE events ("
             " id BIGSERIAL PRIMARY KEY,"
             " controller TEXT NOT NULL,"
             " tag INTEGER NOT NULL,"
             " raw BYTEA NOT NULL CHECK (length(raw) = 14),"
             " received_at TEXT NOT NULL,"
             " gateway TEXT NOT NULL,"
             " card BIGINT,"
             " door INTEGER,"
             " event TEXT NOT NULL,"
             " granted BOOLEAN,"
             " reason TEXT NOT NULL,"
             " event_time TEXT NOT NULL,"
             " UNIQUE (controller, tag, raw))",
             "CREATE INDEX events_controller_id ON events (controller, id)",
             "CREATE INDEX events_received_at ON events (received_at)",
             "CREATE INDEX events_card ON events (card)",
             "CREATE TABLE audit ("
             " id BIGSERIAL PRIMARY KEY,"
             " at TEXT NOT NULL,"
             " token TEXT NOT NULL,"
             " method TEXT NOT NULL,"
             " route TEXT NOT NULL,"
             " arguments TEXT NOT NULL,"
             " outcome TEXT NOT NULL,"
             " status INTEGER NOT NULL)",
         }},
        {2,
         "leases and outlet cursors",
         {
             "CREATE TABLE leases ("
             " resource TEXT PRIMARY KEY,"
             " holder TEXT NOT NULL,"
             " expires_at TEXT NOT NULL)",
             "CREATE TABLE cursors ("
             " outlet TEXT PRIMARY KEY,"
             " last_id INTEGER NOT NULL)",
         },
         {
             "CREATE TABLE leases ("
             " resource TEXT PRIMARY KEY,"
             " holder TEXT NOT NULL,"
             " expires_at TIMESTAMPTZ NOT NULL)",
             "CREATE TABLE cursors ("
             " outlet TEXT PRIMARY KEY,"
             " last_id BIGINT NOT NULL)",
         }},
        // PostgreSQL: the times become timestamptz, so that a reporting
        // query may say "received_at >= now() - interval '1 hour'" and use
        // the index.  SQLite keeps its ISO text, which sorts in time order.
        {3,
         "times as timestamptz",
         {},
         {
             "ALTER TABLE events ALTER COLUMN received_at TYPE TIMESTAMPTZ USING "
             "received_at::timestamptz",
             "ALTER TABLE audit ALTER COLUMN at TYPE TIMESTAMPTZ USING at::timestamptz",
         }},
        // The history is read newest or oldest first by id, a page at a
        // time: an index (column, id) per documented filter walks one
        // filter's events in id order and stops at the page.  A time range
        // becomes a range of ids (see EventsQuery), bounded with the help
        // of event_order: the most that a stored event's received_at ever
        // fell behind an event stored before it (commit order is nearly
        // time order; a late one widens the bound).
        {4,
         "history indexes and time order",
         {
             "CREATE INDEX events_door_id ON events (door, id)",
             "CREATE INDEX events_card_id ON events (card, id)",
             "DROP INDEX events_card",
             "CREATE INDEX events_event_id ON events (event, id)",
             "CREATE INDEX events_granted_id ON events (granted, id)",
             "CREATE TABLE event_order (lateness_ms INTEGER NOT NULL)",
             "INSERT INTO event_order (lateness_ms) SELECT max(0, COALESCE(max(late), 0)) FROM ("
             " SELECT CAST(round((julianday(max(received_at) OVER (ORDER BY id ROWS BETWEEN "
             "UNBOUNDED PRECEDING"
             " AND 1 PRECEDING)) - julianday(received_at)) * 86400000.0) AS INTEGER) AS late FROM "
             "events)",
         },
         {
             "CREATE INDEX events_door_id ON events (door, id)",
             "CREATE INDEX events_card_id ON events (card, id)",
             "DROP INDEX events_card",
             "CREATE INDEX events_event_id ON events (event, id)",
             "CREATE INDEX events_granted_id ON events (granted, id)",
             "CREATE TABLE event_order (lateness_ms BIGINT NOT NULL)",
             "INSERT INTO event_order (lateness_ms) SELECT GREATEST(0, COALESCE(max(late), 0)) "
             "FROM ("
             " SELECT ceil(extract(epoch FROM max(received_at) OVER (ORDER BY id ROWS BETWEEN "
             "UNBOUNDED PRECEDING"
             " AND 1 PRECEDING) - received_at) * 1000)::bigint AS late FROM events) AS l",
         }},
        // Per controller: how many events, the last id and the latest
        // received_at, kept with every commit, so that a count is a
        // lookup rather than a scan.  Filled from the events stored before.
        {5,
         "event counters",
         {
             "CREATE TABLE event_counters ("
             " controller TEXT PRIMARY KEY,"
             " events INTEGER NOT NULL,"
             " last_id INTEGER NOT NULL,"
             " last_at TEXT NOT NULL)",
             "INSERT INTO event_counters (controller, events, last_id, last_at)"
             " SELECT controller, count(*), max(id), max(received_at) FROM events GROUP BY "
             "controller",
         },
         {
             "CREATE TABLE event_counters ("
             " controller TEXT PRIMARY KEY,"
             " events BIGINT NOT NULL,"
             " last_id BIGINT NOT NULL,"
             " last_at TIMESTAMPTZ NOT NULL)",
             "INSERT INTO event_counters (controller, events, last_id, last_at)"
             " SELECT controller, count(*), max(id), max(received_at) FROM events GROUP BY "
             "controller",
         }},
        // A heartbeat row per gateway, written in its lease round: which
        // gateways are alive, what each lists and cannot reach, so that the
        // controllers are spread over the live ones (TOwnership).
        {6,
         "gateway heartbeats",
         {
             "CREATE TABLE gateways ("
             " id TEXT PRIMARY KEY,"
             " epoch TEXT NOT NULL,"
             " heartbeat_at TEXT NOT NULL,"
             " lease_s INTEGER NOT NULL,"
             " controllers TEXT NOT NULL,"
             " unreachable TEXT NOT NULL)",
         },
         {
             "CREATE TABLE gateways ("
             " id TEXT PRIMARY KEY,"
             " epoch TEXT NOT NULL,"
             " heartbeat_at TIMESTAMPTZ NOT NULL,"
             " lease_s INTEGER NOT NULL,"
             " controllers TEXT NOT NULL,"
             " unreachable TEXT NOT NULL)",
         }},
        // Access: people with their cards, the access groups that name
        // the controllers they open, and who is in which group.  Dates are
        // "YYYY-MM-DD" text (NULL: an open end); a card number is unique
        // across the site.
        {7,
         "people, cards and access groups",
         {
             "CREATE TABLE people ("
             " id INTEGER PRIMARY KEY AUTOINCREMENT,"
             " name TEXT NOT NULL,"
             " external_id TEXT UNIQUE,"
             " enabled INTEGER NOT NULL,"
             " valid_from TEXT,"
             " valid_until TEXT,"
             " note TEXT NOT NULL)",
             "CREATE INDEX people_name ON people (name)",
             "CREATE TABLE access_groups ("
             " name TEXT PRIMARY KEY,"
             " valid_from TEXT,"
             " valid_until TEXT,"
             " value16 INTEGER NOT NULL CHECK (value16 BETWEEN 0 AND 65535),"
             " value32 INTEGER NOT NULL CHECK (value32 BETWEEN 0 AND 4294967295))",
             "CREATE TABLE group_controllers ("
             " group_name TEXT NOT NULL REFERENCES access_groups (name),"
             " controller TEXT NOT NULL,"
             " PRIMARY KEY (group_name, controller))",
             "CREATE TABLE cards ("
             " number INTEGER PRIMARY KEY CHECK (number BETWEEN 0 AND 4294967295),"
             " person_id INTEGER NOT NULL REFERENCES people (id),"
             " valid_from TEXT,"
             " valid_until TEXT)",
             "CREATE INDEX cards_person ON cards (person_id)",
             "CREATE TABLE memberships ("
             " person_id INTEGER NOT NULL REFERENCES people (id),"
             " group_name TEXT NOT NULL REFERENCES access_groups (name),"
             " PRIMARY KEY (person_id, group_name))",
             "CREATE INDEX memberships_group ON memberships (group_name)",
         },
         {
             "CREATE TABLE people ("
             " id BIGSERIAL PRIMARY KEY,"
             " name TEXT NOT NULL,"
             " external_id TEXT UNIQUE,"
             " enabled INTEGER NOT NULL,"
             " valid_from TEXT,"
             " valid_until TEXT,"
             " note TEXT NOT NULL)",
             "CREATE INDEX people_name ON people (name)",
             "CREATE TABLE access_groups ("
             " name TEXT PRIMARY KEY,"
             " valid_from TEXT,"
             " valid_until TEXT,"
             " value16 INTEGER NOT NULL CHECK (value16 BETWEEN 0 AND 65535),"
             " value32 BIGINT NOT NULL CHECK (value32 BETWEEN 0 AND 4294967295))",
             "CREATE TABLE group_controllers ("
             " group_name TEXT NOT NULL REFERENCES access_groups (name),"
             " controller TEXT NOT NULL,"
             " PRIMARY KEY (group_name, controller))",
             "CREATE TABLE cards ("
             " number BIGINT PRIMARY KEY CHECK (number BETWEEN 0 AND 4294967295),"
             " person_id BIGINT NOT NULL REFERENCES people (id),"
             " valid_from TEXT,"
             " valid_until TEXT)",
             "CREATE INDEX cards_person ON cards (person_id)",
             "CREATE TABLE memberships ("
             " person_id BIGINT NOT NULL REFERENCES people (id),"
             " group_name TEXT NOT NULL REFERENCES access_groups (name),"
             " PRIMARY KEY (person_id, group_name))",
             "CREATE INDEX memberships_group ON memberships (group_name)",
         }},
        // The webhook outbox: per webhook (its URL) and kind, the last item
        // id delivered or given up, the deliveries given up, the last error
        // and the last delivery; a row per delivery given up.
        {8,
         "webhook outbox",
         {
             "CREATE TABLE webhook_cursors ("
             " webhook TEXT NOT NULL,"
             " kind TEXT NOT NULL,"
             " last_id INTEGER NOT NULL,"
             " failed INTEGER NOT NULL DEFAULT 0,"
             " last_error TEXT NOT NULL DEFAULT '',"
             " last_error_at TEXT NOT NULL DEFAULT '',"
             " delivered_at TEXT NOT NULL DEFAULT '',"
             " PRIMARY KEY (webhook, kind))",
             "CREATE TABLE webhook_failures ("
             " id INTEGER PRIMARY KEY AUTOINCREMENT,"
             " webhook TEXT NOT NULL,"
             " kind TEXT NOT NULL,"
             " item_id INTEGER NOT NULL,"
             " failed_at TEXT NOT NULL,"
             " error TEXT NOT NULL)",
         },
         {
             "CREATE TABLE webhook_cursors ("
             " webhook TEXT NOT NULL,"
             " kind TEXT NOT NULL,"
             " last_id BIGINT NOT NULL,"
             " failed BIGINT NOT NULL DEFAULT 0,"
             " last_error TEXT NOT NULL DEFAULT '',"
             " last_error_at TEXT NOT NULL DEFAULT '',"
             " delivered_at TEXT NOT NULL DEFAULT '',"
             " PRIMARY KEY (webhook, kind))",
             "CREATE TABLE webhook_failures ("
             " id BIGSERIAL PRIMARY KEY,"
             " webhook TEXT NOT NULL,"
             " kind TEXT NOT NULL,"
             " item_id BIGINT NOT NULL,"
             " failed_at TIMESTAMPTZ NOT NULL,"
             " error TEXT NOT NULL)",
         }},
        // Whether an event was read live or out of a backlog; NULL for the
        // events stored before (unknown).
        {9,
         "events read live",
         {
             "ALTER TABLE events ADD COLUMN live INTEGER",
         },
         {
             "ALTER TABLE events ADD COLUMN live BOOLEAN",
         }},
        // PostgreSQL: the latest received_at, kept in event_order with
        // every commit, so that a batch finds the time of the batch before
        // it as that batch left it (a batch is one statement, which reads
        // the table as it was when the statement began).  SQLite has one
        // writer at a time and reads the events.
        {10,
         "latest time in event_order",
         {},
         {
             "ALTER TABLE event_order ADD COLUMN latest_at TIMESTAMPTZ",
             "UPDATE event_order SET latest_at = (SELECT max(received_at) FROM events)",
         }},
        // What each controller's sorted list holds as far as the gateway
        // knows: one row per position, written after the controller
        // acknowledged it (the card sync, links/CardSync.cpp).
        {11,
         "card sync state",
         {
             "CREATE TABLE card_sync ("
             " controller TEXT NOT NULL,"
             " position INTEGER NOT NULL,"
             " card INTEGER NOT NULL,"
             " value16 INTEGER NOT NULL,"
             " value32 INTEGER NOT NULL,"
             " start_date TEXT NOT NULL,"
             " end_date TEXT NOT NULL,"
             " sure INTEGER NOT NULL,"
             " PRIMARY KEY (controller, position))",
         },
         {
             "CREATE TABLE card_sync ("
             " controller TEXT NOT NULL,"
             " position INTEGER NOT NULL,"
             " card BIGINT NOT NULL,"
             " value16 INTEGER NOT NULL,"
             " value32 BIGINT NOT NULL,"
             " start_date TEXT NOT NULL,"
             " end_date TEXT NOT NULL,"
             " sure INTEGER NOT NULL,"
             " PRIMARY KEY (controller, position))",
         }},
        // The lockdown: the controllers whose doors are held forced
        // closed until all clear, with the reason, who and since when.
        {12,
         "lockdown",
         {
             "CREATE TABLE lockdown ("
             " controller TEXT PRIMARY KEY,"
             " reason TEXT NOT NULL,"
             " locked_by TEXT NOT NULL,"
             " since TEXT NOT NULL)",
         },
         {
             "CREATE TABLE lockdown ("
             " controller TEXT PRIMARY KEY,"
             " reason TEXT NOT NULL,"
             " locked_by TEXT NOT NULL,"
             " since TEXT NOT NULL)",
         }},
        {13,
         "where a person comes from: '' typed in, 'ldap' kept by the directory",
         {"ALTER TABLE people ADD COLUMN source TEXT NOT NULL DEFAULT ''"},
         {"ALTER TABLE people ADD COLUMN source TEXT NOT NULL DEFAULT ''"}},
        // Operators who sign in with a name and a password (its Argon2id
        // hash only), with the counters of failed sign-ins; the audit rows
        // chained by a hash over the previous row's hash and their own
        // fields (written by the store, AuditChain.cpp; the rows stored
        // before are chained when the store opens), and the anchor that
        // stands for the rows retention removed from the chain's start.
        {14,
         "operators and the audit chain",
         {
             "CREATE TABLE operators ("
             " name TEXT PRIMARY KEY,"
             " display_name TEXT NOT NULL,"
             " role TEXT NOT NULL CHECK (role IN ('viewer', 'desk', 'admin')),"
             " enabled INTEGER NOT NULL,"
             " password_hash TEXT NOT NULL,"
             " failed_attempts INTEGER NOT NULL DEFAULT 0,"
             " locked_until TEXT,"
             " created_at TEXT NOT NULL,"
             " changed_at TEXT NOT NULL)",
             "ALTER TABLE audit ADD COLUMN hash TEXT",
             "CREATE TABLE audit_anchor (last_id INTEGER NOT NULL, hash TEXT NOT NULL)",
             "CREATE TABLE audit_pending ("
             " id INTEGER PRIMARY KEY AUTOINCREMENT, at TEXT NOT NULL, token TEXT NOT NULL,"
             " method TEXT NOT NULL, route TEXT NOT NULL, arguments TEXT NOT NULL)",
         },
         {
             "CREATE TABLE operators ("
             " name TEXT PRIMARY KEY,"
             " display_name TEXT NOT NULL,"
             " role TEXT NOT NULL CHECK (role IN ('viewer', 'desk', 'admin')),"
             " enabled INTEGER NOT NULL,"
             " password_hash TEXT NOT NULL,"
             " failed_attempts INTEGER NOT NULL DEFAULT 0,"
             " locked_until TEXT,"
             " created_at TEXT NOT NULL,"
             " changed_at TEXT NOT NULL)",
             "ALTER TABLE audit ADD COLUMN hash TEXT",
             "CREATE TABLE audit_anchor (last_id BIGINT NOT NULL, hash TEXT NOT NULL)",
             "CREATE TABLE audit_pending ("
             " id BIGSERIAL PRIMARY KEY, at TEXT NOT NULL, token TEXT NOT NULL,"
             " method TEXT NOT NULL, route TEXT NOT NULL, arguments TEXT NOT NULL)",
         }},
        // Alarms (gateway/alarms/Alarms.h): why, where (door 0: the whole
        // controller), the events that caused them (a JSON array of ids),
        // their state and the times of each step.  At most one alarm per
        // reason, controller and door whose condition holds and that is not
        // cleared (alarms_open), so that a condition seen again, after a
        // restart or by another gateway of the store, raises nothing new.
        {15,
         "alarms",
         {
             "CREATE TABLE alarms ("
             " id INTEGER PRIMARY KEY AUTOINCREMENT,"
             " reason TEXT NOT NULL,"
             " controller TEXT NOT NULL,"
             " door INTEGER NOT NULL,"
             " detail TEXT NOT NULL,"
             " events TEXT NOT NULL,"
             " state TEXT NOT NULL CHECK (state IN ('active', 'acknowledged', 'cleared')),"
             " raised_at TEXT NOT NULL,"
             " condition_ended_at TEXT,"
             " acknowledged_at TEXT,"
             " acknowledged_by TEXT,"
             " note TEXT,"
             " cleared_at TEXT,"
             " cleared_by TEXT)",
             "CREATE UNIQUE INDEX alarms_open ON alarms (reason, controller, door)"
             " WHERE condition_ended_at IS NULL AND state <> 'cleared'",
             "CREATE INDEX alarms_state ON alarms (state, controller)",
         },
         {
             "CREATE TABLE alarms ("
             " id BIGSERIAL PRIMARY KEY,"
             " reason TEXT NOT NULL,"
             " controller TEXT NOT NULL,"
             " door INTEGER NOT NULL,"
             " detail TEXT NOT NULL,"
             " events TEXT NOT NULL,"
             " state TEXT NOT NULL CHECK (state IN ('active', 'acknowledged', 'cleared')),"
             " raised_at TEXT NOT NULL,"
             " condition_ended_at TEXT,"
             " acknowledged_at TEXT,"
             " acknowledged_by TEXT,"
             " note TEXT,"
             " cleared_at TEXT,"
             " cleared_by TEXT)",
             "CREATE UNIQUE INDEX alarms_open ON alarms (reason, controller, door)"
             " WHERE condition_ended_at IS NULL AND state <> 'cleared'",
             "CREATE INDEX alarms_state ON alarms (state, controller)",
         }},
        // Who made a write and from where (the role, the client's address)
        // and what it is about (subject, "person:12"), with indexes for
        // the audit's filters and retention; the mark that stands for an
        // erased person's card in the events (card_mark, the card then
        // NULL), and the erasures that drew the marks.
        {16,
         "audit details, card marks of erased people",
         {
             "ALTER TABLE audit ADD COLUMN role TEXT NOT NULL DEFAULT ''",
             "ALTER TABLE audit ADD COLUMN client TEXT NOT NULL DEFAULT ''",
             "ALTER TABLE audit ADD COLUMN subject TEXT NOT NULL DEFAULT ''",
             "CREATE INDEX audit_token_id ON audit (token, id)",
             "CREATE INDEX audit_subject_id ON audit (subject, id)",
             "CREATE INDEX audit_at ON audit (at)",
             "ALTER TABLE events ADD COLUMN card_mark TEXT",
             "CREATE TABLE erasures ("
             " id INTEGER PRIMARY KEY AUTOINCREMENT,"
             " at TEXT NOT NULL,"
             " cards INTEGER NOT NULL)",
         },
         {
             "ALTER TABLE audit ADD COLUMN role TEXT NOT NULL DEFAULT ''",
             "ALTER TABLE audit ADD COLUMN client TEXT NOT NULL DEFAULT ''",
             "ALTER TABLE audit ADD COLUMN subject TEXT NOT NULL DEFAULT ''",
             "CREATE INDEX audit_token_id ON audit (token, id)",
             "CREATE INDEX audit_subject_id ON audit (subject, id)",
             "CREATE INDEX audit_at ON audit (at)",
             "ALTER TABLE events ADD COLUMN card_mark TEXT",
             "CREATE TABLE erasures ("
             " id BIGSERIAL PRIMARY KEY,"
             " at TIMESTAMPTZ NOT NULL,"
             " cards INTEGER NOT NULL)",
         }},
        // Operators' sessions, in the store so that any gateway on a shared
        // store knows them: the SHA-256 of the cookie's value (never the
        // value), the CSRF token the page sends with every write, and the
        // sign-in and last-use times in seconds of the Unix epoch.
        {17,
         "operators' sessions",
         {
             "CREATE TABLE sessions ("
             " id_hash TEXT PRIMARY KEY,"
             " operator TEXT NOT NULL,"
             " csrf TEXT NOT NULL,"
             " client TEXT NOT NULL,"
             " created_s INTEGER NOT NULL,"
             " seen_s INTEGER NOT NULL)",
             "CREATE INDEX sessions_operator ON sessions (operator)",
         },
         {
             "CREATE TABLE sessions ("
             " id_hash TEXT PRIMARY KEY,"
             " operator TEXT NOT NULL,"
             " csrf TEXT NOT NULL,"
             " client TEXT NOT NULL,"
             " created_s BIGINT NOT NULL,"
             " seen_s BIGINT NOT NULL)",
             "CREATE INDEX sessions_operator ON sessions (operator)",
         }},
        // The person a card event's card belonged to when it was stored
        // (its id, and its name as it was then, kept when the person goes);
        // NULL for the events stored before, door events and cards nobody
        // holds.  The history finds a person's events by the index.
        {18,
         "the card holder of each event",
         {
             "ALTER TABLE events ADD COLUMN person_id INTEGER",
             "ALTER TABLE events ADD COLUMN person_name TEXT",
             "CREATE INDEX events_person_id ON events (person_id, id)",
         },
         {
             "ALTER TABLE events ADD COLUMN person_id BIGINT",
             "ALTER TABLE events ADD COLUMN person_name TEXT",
             "CREATE INDEX events_person_id ON events (person_id, id)",
         }},
        // Who sent the door command that made the controller log a record
        // (the operator's or the token's name, "mqtt:CLIENT"); NULL for
        // every other record and for the rows stored before.
        {19,
         "who sent a door command",
         {"ALTER TABLE events ADD COLUMN commanded_by TEXT"},
         {"ALTER TABLE events ADD COLUMN commanded_by TEXT"}},
        // The change logs that webhooks deliver from (gateway/webhooks): a
        // row per change of an alarm (the whole alarm as it was then), per
        // lockdown engaged or cleared, and per change of a managed
        // controller's sync state.  Each row is written in the transaction
        // of its change, under the writers' lock, so that ids follow the
        // commits and an outbox reading after its cursor misses none.
        {20,
         "change logs for webhooks",
         {
             "CREATE TABLE alarm_changes ("
             " id INTEGER PRIMARY KEY AUTOINCREMENT,"
             " alarm INTEGER NOT NULL,"
             " changed_at TEXT NOT NULL,"
             " reason TEXT NOT NULL,"
             " controller TEXT NOT NULL,"
             " door INTEGER NOT NULL,"
             " detail TEXT NOT NULL,"
             " events TEXT NOT NULL,"
             " state TEXT NOT NULL,"
             " raised_at TEXT NOT NULL,"
             " condition_ended_at TEXT,"
             " acknowledged_at TEXT,"
             " acknowledged_by TEXT,"
             " note TEXT,"
             " cleared_at TEXT,"
             " cleared_by TEXT)",
             "CREATE TABLE lockdown_changes ("
             " id INTEGER PRIMARY KEY AUTOINCREMENT,"
             " action TEXT NOT NULL CHECK (action IN ('engage', 'clear')),"
             " controllers TEXT NOT NULL,"
             " reason TEXT NOT NULL,"
             " changed_by TEXT NOT NULL,"
             " changed_at TEXT NOT NULL)",
             "CREATE TABLE sync_changes ("
             " id INTEGER PRIMARY KEY AUTOINCREMENT,"
             " controller TEXT NOT NULL,"
             " state TEXT NOT NULL,"
             " changed_at TEXT NOT NULL,"
             " data TEXT NOT NULL)",
             "CREATE INDEX sync_changes_controller ON sync_changes (controller, id)",
         },
         {
             "CREATE TABLE alarm_changes ("
             " id BIGSERIAL PRIMARY KEY,"
             " alarm BIGINT NOT NULL,"
             " changed_at TEXT NOT NULL,"
             " reason TEXT NOT NULL,"
             " controller TEXT NOT NULL,"
             " door INTEGER NOT NULL,"
             " detail TEXT NOT NULL,"
             " events TEXT NOT NULL,"
             " state TEXT NOT NULL,"
             " raised_at TEXT NOT NULL,"
             " condition_ended_at TEXT,"
             " acknowledged_at TEXT,"
             " acknowledged_by TEXT,"
             " note TEXT,"
             " cleared_at TEXT,"
             " cleared_by TEXT)",
             "CREATE TABLE lockdown_changes ("
             " id BIGSERIAL PRIMARY KEY,"
             " action TEXT NOT NULL CHECK (action IN ('engage', 'clear')),"
             " controllers TEXT NOT NULL,"
             " reason TEXT NOT NULL,"
             " changed_by TEXT NOT NULL,"
             " changed_at TEXT NOT NULL)",
             "CREATE TABLE sync_changes ("
             " id BIGSERIAL PRIMARY KEY,"
             " controller TEXT NOT NULL,"
             " state TEXT NOT NULL,"
             " changed_at TEXT NOT NULL,"
             " data TEXT NOT NULL)",
             "CREATE INDEX sync_changes_controller ON sync_changes (controller, id)",
         }},
        // An operator's clear that holds while the condition lasts, also
        // across a restart and for the other gateways of the store:
        // alarms.suppressed is 1 on the alarm cleared while its condition
        // was present, until a gateway sees the condition end; meanwhile
        // the condition raises nothing new.  The clears stored before keep
        // holding: the newest alarm of each reason, controller and door
        // that an operator cleared with its condition present.
        {21, "an operator's clear kept until the condition ends", HeldClear, HeldClear},
        // Other gateways on a PostgreSQL store hear of a change at once
        // (PostgresListener.cpp): a statement that stores events notifies
        // channel virede_events with the highest id it inserted, one that
        // changes the access data notifies virede_access.  Triggers, so
        // that every writer notifies (the API, the directory, SCIM, the
        // command line, SQL by hand), and the server sends the message
        // only when the transaction commits.  SQLite serves one gateway:
        // nothing to tell.
        {22,
         "notifications of committed events and access changes",
         {},
         {
             "CREATE FUNCTION virede_notify_events() RETURNS trigger LANGUAGE plpgsql AS $$"
             " DECLARE top bigint; BEGIN"
             " SELECT max(id) INTO top FROM inserted;"
             " IF top IS NOT NULL THEN PERFORM pg_notify('virede_events', top::text); END IF;"
             " RETURN NULL; END $$",
             "CREATE TRIGGER events_notify AFTER INSERT ON events"
             " REFERENCING NEW TABLE AS inserted FOR EACH STATEMENT"
             " EXECUTE FUNCTION virede_notify_events()",
             "CREATE FUNCTION virede_notify_access() RETURNS trigger LANGUAGE plpgsql AS $$"
             " BEGIN PERFORM pg_notify('virede_access', ''); RETURN NULL; END $$",
             "CREATE TRIGGER people_notify AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON people"
             " FOR EACH STATEMENT EXECUTE FUNCTION virede_notify_access()",
             "CREATE TRIGGER cards_notify AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON cards"
             " FOR EACH STATEMENT EXECUTE FUNCTION virede_notify_access()",
             "CREATE TRIGGER access_groups_notify AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE"
             " ON access_groups FOR EACH STATEMENT EXECUTE FUNCTION virede_notify_access()",
             "CREATE TRIGGER group_controllers_notify AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE"
             " ON group_controllers FOR EACH STATEMENT EXECUTE FUNCTION virede_notify_access()",
             "CREATE TRIGGER memberships_notify AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE"
             " ON memberships FOR EACH STATEMENT EXECUTE FUNCTION virede_notify_access()",
         }},
    };
    return List;
}

int LatestSchemaVersion() { return Migrations().back().Version; }

std::string SchemaVersionTableSql() {
    return "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)";
}

}  // namespace virede::gateway
