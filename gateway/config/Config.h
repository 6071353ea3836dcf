// The gateway's configuration: one TOML file, read once at start.  Every
// key is documented in docs/GATEWAY.md and in packaging/virede-gateway.toml.
// Paths in the file are relative to the file's own folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace virede::gateway {

struct THttpConfig {
    std::string Listen = "127.0.0.1:8080";  // HOST:PORT as written
    std::string Host = "127.0.0.1";
    uint16_t Port = 8080;                  // 0: a free port (printed at start)
    std::filesystem::path TlsCertificate;  // both or neither
    std::filesystem::path TlsKey;
    bool Insecure = false;  // plain HTTP off loopback, said in so many words
    size_t MaxBodyBytes = 1 << 20;
    size_t MaxArray = 1000;        // elements of a JSON array in one request
    int Threads = 8;               // request threads
    int MaxConnections = 12000;    // open connections at once; more are answered 503
    int MaxStreams = 10000;        // event streams at once; more are answered 503
    int HeaderTimeoutS = 10;       // to receive a request's header (and idle keep-alive)
    int RequestTimeoutS = 60;      // to receive a whole request
    int CommandDeadlineMs = 5000;  // a command that cannot start by then: busy
    bool Web = true;               // serve the web page at /
};

struct TStoreConfig {
    std::filesystem::path Sqlite;        // absolute after loading; empty with PostgreSQL
    std::string Postgresql;              // connection URI; empty with SQLite
    std::filesystem::path PasswordFile;  // PostgreSQL password, optional
    int BusyTimeoutMs = 5000;
    std::string Synchronous = "full";  // SQLite: "full" or "normal"
    int LeaseS = 15;                   // gateway.lease_s: PostgreSQL's time-outs are a third
    int DeadlineMs = 5000;             // http.command_deadline_ms: audit rows and reads
    // PostgreSQL: other gateways' commits are heard at once (LISTEN/NOTIFY)
    // unless Listen is false; PollMs (0: the built-in intervals) is how
    // often the event stream and the card sync read the store besides.
    bool Listen = true;
    int PollMs = 0;
};

struct TAuthConfig {
    std::filesystem::path Tokens;  // absolute after loading
    // Operators' sessions (docs/gateway/ACCOUNTS.md).
    int SessionIdleMinutes = 30;         // a session unused this long ends
    int SessionMaxHours = 12;            // and every session ends this long after sign-in
    int SigninMaxFailures = 5;           // failed sign-ins in a row that lock an account
    int SigninLockMinutes = 15;          // how long a locked account stays locked
    int SigninPerAddressPerMinute = 20;  // sign-in attempts of one client address
};

struct TGatewaySection {
    std::string Id = "gateway";
    int LeaseS = 15;
    // An event is live when the controller's time of it is at most this
    // far from the gateway's clock (and it was not read in a catch-up).
    int LiveWindowS = 10;
};

struct TMqttConfig {
    bool Enabled = false;  // true when [mqtt] has a broker
    std::string Broker;    // mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
    std::string Host;
    uint16_t Port = 1883;
    bool Tls = false;
    std::string ClientId;  // default "virede-" + gateway id
    std::string Username;
    std::filesystem::path PasswordFile;  // read at start, never logged
    std::filesystem::path CaFile;
    std::filesystem::path CertFile;  // client certificate, optional
    std::filesystem::path KeyFile;
    std::string Prefix = "virede";
    bool Commands = false;             // accept door commands over MQTT
    std::string CommandRole = "desk";  // the role whose rights MQTT commands have
    bool Discovery = false;            // Home Assistant MQTT discovery
    std::string DiscoveryPrefix = "homeassistant";
    int KeepaliveS = 30;
};

// The LDAP directory that people, cards and groups are read from
// (docs/gateway/DIRECTORY.md).
struct TDirectoryConfig {
    bool Enabled = false;                // true when [directory] is given
    std::string Ldap;                    // ldap://HOST[:PORT] or ldaps://HOST[:PORT]
    bool StartTls = false;               // ldap:// only
    std::filesystem::path CaFile;        // PEM CAs to trust; empty: OpenLDAP's client settings
    std::string BindDn;                  // empty: anonymous
    std::filesystem::path PasswordFile;  // read at every round, never logged
    std::string BaseDn;
    std::string Filter = "(objectClass=inetOrgPerson)";
    std::string IdAttribute = "entryUUID";  // becomes external_id
    std::string NameAttribute = "cn";
    std::string CardAttribute = "employeeNumber";
    std::string GroupAttribute = "memberOf";
    int IntervalS = 60;
    int TimeoutS = 10;           // every network call and operation
    int PageSize = 500;          // entries per page (paged results)
    int MaxDisablePercent = 20;  // more than this share disabled: wait for confirm
    std::vector<std::pair<std::string, std::string>> Groups;  // group DN -> access group
    int Line = 0;
};

// When the gateway raises an alarm (gateway/alarms/Alarms.h): the site's
// limits; a controller may set its own.
struct TAlarmsConfig {
    int HeldOpenS = 60;      // a door open longer than this after a grant or an open command
    int OfflineS = 60;       // a controller without a reply longer than this
    int ForcedWindowS = 10;  // a grant or an open command this recent explains a door opened
};

// The SCIM 2.0 endpoint /scim/v2 (docs/gateway/API.md, "SCIM"): which SCIM
// groups, by display name, are which access groups.  A SCIM group that no
// entry names is refused.
struct TScimConfig {
    std::vector<std::pair<std::string, std::string>> Groups;  // display name -> access group
    int Line = 0;
};

struct TControllerConfig {
    std::string Name;  // unique; [A-Za-z0-9_-]{1,64}
    std::string Udp;   // "HOST:PORT", or empty
    std::string UdpHost;
    uint16_t UdpPort = 0;
    std::string Serial;              // device path, or empty
    uint8_t Address = 1;             // 1..255
    int TimeoutMs = 1000;            // per exchange
    int PollMs = 500;                // log poll interval when empty
    int Doors = 4;                   // doors 1..Doors shown and announced
    std::string Layout = "sim";      // record layout of the decoder
    int HeldOpenS = 0;               // 0: alarms.held_open_s
    std::vector<int> DoorHeldOpenS;  // per door from door 1; 0: the controller's limit
    int OfflineS = 0;                // 0: alarms.offline_s
    int Line = 0;                    // line of the [[controller]] table
};

// A receiver of webhooks ([[webhook]]): one POST per item, signed with
// the secret, delivered at least once from an outbox in the store (see
// docs/gateway/WEBHOOKS.md).
struct TWebhookConfig {
    std::string Url;                       // http(s)://HOST[:PORT][/PATH], no user or password
    std::string Host;                      // from the URL, brackets removed
    bool Tls = false;                      // https
    std::vector<std::string> Kinds;        // of WebhookKinds(), each once
    std::vector<std::string> Controllers;  // empty: every controller
    bool LiveOnly = false;                 // events read live only
    std::filesystem::path SecretFile;      // its first line is the HMAC key
    int TimeoutMs = 5000;                  // one delivery, connection included
    int RetryS = 3600;                     // a delivery failing this long is given up
    bool Insecure = false;                 // plain http off loopback, said in so many words
    int Line = 0;                          // line of the [[webhook]] table
};

// The kinds a webhook may ask for, as the configuration names them.
const std::vector<std::string> &WebhookKinds();

// How long the store keeps what it holds ([retention]); 0 days: for ever.
// A daily job removes what is older, BatchRows rows per transaction.
struct TRetentionConfig {
    int EventsDays = 365;
    int AlarmsDays = 365;
    int AuditDays = 2555;  // seven years
    int BatchRows = 1000;
    int IntervalS = 86400;  // between two runs (the first one a minute after the start)
};

// Controllers that share one link (one serial line, or one UDP endpoint):
// one worker serialises every exchange on it.
struct TLinkConfig {
    std::string Key;                  // "udp:HOST:PORT" or "serial:PATH"
    std::vector<size_t> Controllers;  // indexes into TConfig::Controllers
};

struct TConfig {
    std::filesystem::path File;    // absolute
    std::filesystem::path Folder;  // its folder
    TGatewaySection Gateway;
    THttpConfig Http;
    TStoreConfig Store;
    TAuthConfig Auth;
    TMqttConfig Mqtt;
    TDirectoryConfig Directory;
    TAlarmsConfig Alarms;
    TRetentionConfig Retention;
    TScimConfig Scim;
    std::vector<TControllerConfig> Controllers;
    std::vector<TLinkConfig> Links;
    std::vector<TWebhookConfig> Webhooks;

    const TControllerConfig *Find(const std::string &Name) const;
    // The held-open limit of a door, and the offline limit of a controller,
    // in seconds.
    int HeldOpenLimitS(const TControllerConfig &Controller, int Door) const;
    int OfflineLimitS(const TControllerConfig &Controller) const;
};

struct TConfigError {
    int Line = 0;  // 0 when no line applies
    std::string Reason;
    std::string Text() const;  // "FILE:LINE: REASON"
    std::filesystem::path File;
};

// Reads and checks the whole file; nothing half-configured: either a
// complete TConfig or the first error with its line.
struct TConfigResult {
    std::optional<TConfig> Config;
    std::optional<TConfigError> Error;
};
TConfigResult LoadConfig(const std::filesystem::path &File);

}  // namespace virede::gateway
