/*
 * Turns the gateway's TOML file into one checked TConfig, or into one TConfigError with a reason.
 * LoadConfig parses the file and hands the root table to one reader per section; the readers wrap
 * their tables in a TTable, refuse unknown keys, copy given values over the defaults and throw
 * TFail at the first rule broken. Their order matters: the store copies figures from [gateway] and
 * [http], the MQTT client id comes from the gateway's id, and webhooks look up controllers by
 * name. Relative paths hang on the configuration file's folder, which is set before the readers
 * run.
 */
#include "gateway/config/Config.h"
#include "gateway/config/Roles.h"

#include <algorithm>
#include <map>
#include <set>

#include <toml++/toml.h>

#include "gateway/config/StartChecks.h"

namespace virede::gateway {

namespace fs = std::filesystem;

namespace {

struct TFail {
    int Line;
    std::string Reason;
};

int LineOf(const toml::node &Node) { return static_cast<int>(Node.source().begin.line); }

// Reads the keys of one table, refusing keys that are not known (a typo
// must not leave a setting at its default unnoticed).
class TTable {
public:
    // Keeps a reference to the table, not a copy, so the parsed root must outlive the TTable. The
    // name goes before the key in messages: "http" and "listen" give "http.listen".
    TTable(const toml::table &Table, std::string Name) : FTable(Table), FName(std::move(Name)) {}

    // The getters say nothing about keys they are not asked for, so this is the one place where a
    // typo shows. A new setting needs both its entry in the reader's list and its getter call;
    // with the call alone, a file that uses the key is refused.
    void Known(std::initializer_list<const char *> Keys) const {
        const std::set<std::string> Allowed(Keys.begin(), Keys.end());
        for (const auto &[Key, Node] : FTable)
            if (!Allowed.count(std::string(Key.str())))
                throw TFail{LineOf(Node),
                            "unknown key '" + std::string(Key.str()) + "' in " + FName};
    }

    const toml::node *Find(const char *Key) const { return FTable.get(Key); }

    // Absent and wrong are kept apart: no key gives nullopt, so the caller keeps its default,
    // while a value of another type throws. Flag and Number follow the same pattern. An empty text
    // counts as given.
    std::optional<std::string> Text(const char *Key) const {
        const toml::node *N = Find(Key);
        if (!N) return std::nullopt;
        if (!N->is_string()) throw TFail{LineOf(*N), Where(Key) + " must be a text in quotes"};
        return N->as_string()->get();
    }

    std::optional<bool> Flag(const char *Key) const {
        const toml::node *N = Find(Key);
        if (!N) return std::nullopt;
        if (!N->is_boolean()) throw TFail{LineOf(*N), Where(Key) + " must be true or false"};
        return N->as_boolean()->get();
    }

    // Min and Max are both allowed values. A float is refused even when it is whole, so 5.0 fails
    // where 5 passes. The range also keeps the callers' casts exact, so a new caller's Max must
    // fit the type it casts to.
    std::optional<int64_t> Number(const char *Key, int64_t Min, int64_t Max) const {
        const toml::node *N = Find(Key);
        if (!N) return std::nullopt;
        if (!N->is_integer()) throw TFail{LineOf(*N), Where(Key) + " must be a whole number"};
        const int64_t V = N->as_integer()->get();
        if (V < Min || V > Max)
            throw TFail{LineOf(*N), Where(Key) + " = " + std::to_string(V) + " is outside " +
                                        std::to_string(Min) + ".." + std::to_string(Max)};
        return V;
    }

    // Falls back to the table's own line when the key is absent, so a message about a missing or
    // defaulted setting still points into the right section.
    int Line(const char *Key) const {
        const toml::node *N = Find(Key);
        return N ? LineOf(*N) : LineOf(FTable);
    }
    int Line() const { return LineOf(FTable); }
    std::string Where(const char *Key) const { return FName + "." + Key; }

private:
    const toml::table &FTable;
    std::string FName;
};

// An absent section is nullptr and not an error, and the callers then go on with the defaults. A
// plain value under a section's name, such as http = 5, is refused with its line.
const toml::table *Section(const toml::table &Root, const char *Name) {
    const toml::node *N = Root.get(Name);
    if (!N) return nullptr;
    if (!N->is_table()) throw TFail{LineOf(*N), std::string("[") + Name + "] must be a table"};
    return N->as_table();
}

// HOST:PORT with a port 0..65535 (0 only where AllowZero).
bool SplitHostPort(const std::string &Text, std::string &Host, uint16_t &Port, bool AllowZero) {
    // The last colon divides host from port, so the colons inside a bracketed IPv6 host stay in
    // Host. A colon at position 0 would leave the host empty and is refused.
    const size_t Colon = Text.rfind(':');
    if (Colon == std::string::npos || Colon == 0) return false;
    Host = Text.substr(0, Colon);
    // The brackets only mark off an IPv6 address in the text; Host gets the bare address.
    if (Host.size() > 2 && Host.front() == '[' && Host.back() == ']')
        Host = Host.substr(1, Host.size() - 2);
    const std::string P = Text.substr(Colon + 1);
    // Checking for one to five digits first keeps std::stoi from throwing: the largest text that
    // gets through is 99999, which fits an int and then falls to the 65535 limit. "+80" and " 80"
    // fail on the digit test.
    if (P.empty() || P.size() > 5 || !std::all_of(P.begin(), P.end(), ::isdigit)) return false;
    const int V = std::stoi(P);
    if (V > 65535 || (V == 0 && !AllowZero)) return false;
    Port = static_cast<uint16_t>(V);
    return true;
}

// Ties a path from the file to the configuration's folder, so that it does not depend on the
// process's working directory. lexically_normal works on the text alone: with the folder /etc/gw,
// "../keys/a.pem" becomes /etc/keys/a.pem without asking the disk, so symbolic links are not
// followed.
fs::path Relative(const fs::path &Folder, const std::string &Text) {
    const fs::path P(Text);
    return (P.is_absolute() ? P : Folder / P).lexically_normal();
}

// The digit's value from 0 to 15, or -1 for another character, which PercentDecoded tests for
// before it multiplies.
int HexDigit(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

std::string PercentDecoded(const std::string &Text) {
    std::string Out;
    for (size_t I = 0; I < Text.size(); ++I) {
        if (Text[I] == '%' && I + 2 < Text.size() && HexDigit(Text[I + 1]) >= 0 &&
            HexDigit(Text[I + 2]) >= 0) {
            Out += static_cast<char>(HexDigit(Text[I + 1]) * 16 + HexDigit(Text[I + 2]));
            I += 2;
        } else {
            Out += Text[I];
        }
    }
    return Out;
}

// A connection URI with a password: USER:PASSWORD@ before the host, or a
// password=... parameter.
bool HoldsPassword(const std::string &Uri) {
    const size_t Start = Uri.find("://");
    if (Start == std::string::npos) return false;
    // The authority runs from behind "://" to the first / or ?, or to the end of the text when
    // there is neither.
    const size_t End = Uri.find_first_of("/?", Start + 3);
    const std::string Authority =
        Uri.substr(Start + 3, End == std::string::npos ? std::string::npos : End - Start - 3);
    // Only a colon before the last @ counts: "USER:PASSWORD@db:5432" is found, while in
    // "USER@db:5432" the text before the @ has no colon and the one behind it belongs to the port.
    const size_t At = Authority.rfind('@');
    if (At != std::string::npos && Authority.substr(0, At).find(':') != std::string::npos)
        return true;
    const size_t Query = Uri.find('?');
    if (Query == std::string::npos) return false;
    size_t From = Query + 1;
    // Goes through the parameters between the & signs. The last one ends with the text, and From
    // then becomes size + 1, which ends the loop. From may equal size, as after a trailing &, and
    // Pair is then empty.
    while (From <= Uri.size()) {
        const size_t Amp = std::min(Uri.find('&', From), Uri.size());
        const std::string Pair = Uri.substr(From, Amp - From);
        // The name is decoded before the comparison, so a percent-encoded spelling of it is found
        // too. A parameter without = is taken as a name alone.
        if (PercentDecoded(Pair.substr(0, Pair.find('='))) == "password") return true;
        From = Amp + 1;
    }
    return false;
}

// Shared by the gateway id, controller names and access groups. The cast to unsigned char is
// needed because std::isalnum is undefined for negative values, which a plain char may hold for
// bytes of 128 and above.
bool GoodName(const std::string &Name) {
    if (Name.empty() || Name.size() > 64) return false;
    return std::all_of(Name.begin(), Name.end(), [](char C) {
        return std::isalnum(static_cast<unsigned char>(C)) || C == '-' || C == '_';
    });
}

// Id and LeaseS are used again by later readers, so a value must be final when this returns.
// Without the section both keep their defaults.
void ReadGateway(const toml::table &Root, TConfig &C) {
    const toml::table *T = Section(Root, "gateway");
    if (!T) return;
    TTable G(*T, "gateway");
    G.Known({"id", "lease_s", "live_window_s"});
    if (auto V = G.Text("id")) {
        if (!GoodName(*V))
            throw TFail{G.Line("id"), "gateway.id must be 1 to 64 letters, digits, - or _"};
        C.Gateway.Id = *V;
    }
    if (auto V = G.Number("lease_s", 3, 3600)) C.Gateway.LeaseS = static_cast<int>(*V);
    if (auto V = G.Number("live_window_s", 1, 86400)) C.Gateway.LiveWindowS = static_cast<int>(*V);
}

// Can run after ReadControllers because its limits are not copied into the controllers:
// HeldOpenLimitS and OfflineLimitS consult them when a limit is asked for.
void ReadAlarms(const toml::table &Root, TConfig &C) {
    const toml::table *T = Section(Root, "alarms");
    if (!T) return;
    TTable A(*T, "alarms");
    A.Known({"held_open_s", "offline_s", "forced_window_s"});
    if (auto V = A.Number("held_open_s", 1, 86400)) C.Alarms.HeldOpenS = static_cast<int>(*V);
    if (auto V = A.Number("offline_s", 1, 86400)) C.Alarms.OfflineS = static_cast<int>(*V);
    if (auto V = A.Number("forced_window_s", 1, 3600))
        C.Alarms.ForcedWindowS = static_cast<int>(*V);
}

void ReadHttp(const toml::table &Root, TConfig &C) {
    const toml::table *T = Section(Root, "http");
    if (T) {
        TTable H(*T, "http");
        H.Known({"listen", "tls_certificate", "tls_key", "insecure", "max_body_bytes", "max_array",
                 "threads", "command_deadline_ms", "web", "max_connections", "max_streams",
                 "header_timeout_s", "request_timeout_s"});
        if (auto V = H.Text("listen")) C.Http.Listen = *V;
        if (auto V = H.Text("tls_certificate")) C.Http.TlsCertificate = Relative(C.Folder, *V);
        if (auto V = H.Text("tls_key")) C.Http.TlsKey = Relative(C.Folder, *V);
        if (auto V = H.Flag("insecure")) C.Http.Insecure = *V;
        // 64 << 20 is 67108864 bytes, or 64 MiB; the lower bound is 1 KiB.
        if (auto V = H.Number("max_body_bytes", 1024, 64 << 20))
            C.Http.MaxBodyBytes = static_cast<size_t>(*V);
        if (auto V = H.Number("max_array", 1, 100000)) C.Http.MaxArray = static_cast<size_t>(*V);
        if (auto V = H.Number("threads", 1, 256)) C.Http.Threads = static_cast<int>(*V);
        if (auto V = H.Number("max_connections", 16, 1000000))
            C.Http.MaxConnections = static_cast<int>(*V);
        if (auto V = H.Number("max_streams", 1, 1000000)) C.Http.MaxStreams = static_cast<int>(*V);
        if (auto V = H.Number("header_timeout_s", 1, 3600))
            C.Http.HeaderTimeoutS = static_cast<int>(*V);
        if (auto V = H.Number("request_timeout_s", 1, 3600))
            C.Http.RequestTimeoutS = static_cast<int>(*V);
        if (auto V = H.Number("command_deadline_ms", 1, 600000))
            C.Http.CommandDeadlineMs = static_cast<int>(*V);
        if (auto V = H.Flag("web")) C.Http.Web = *V;
        // Runs on the default too when listen is absent, as Host and Port are derived from Listen.
        // Port 0 passes here, unlike for the broker and the controllers.
        if (!SplitHostPort(C.Http.Listen, C.Http.Host, C.Http.Port, true))
            throw TFail{H.Line("listen"),
                        "http.listen must be HOST:PORT, for example \"127.0.0.1:8080\""};
        // Unequal emptiness means that just one of the two was given. Once this has passed, the
        // check further down can take an empty certificate to mean plain HTTP.
        if (C.Http.TlsCertificate.empty() != C.Http.TlsKey.empty())
            throw TFail{H.Line(),
                        "http.tls_certificate and http.tls_key go together: give both or neither"};
        // A wrong path is reported here with its line and not first when the file is needed.
        // Comparing the pointer with the address of TlsKey tells which of the two keys to point
        // at.
        for (const fs::path *P : {&C.Http.TlsCertificate, &C.Http.TlsKey})
            if (!P->empty() && !fs::exists(*P))
                throw TFail{H.Line(P == &C.Http.TlsKey ? "tls_key" : "tls_certificate"),
                            "cannot find " + P->string()};
        // Loopback by the addresses the name stands for, not by the name.
        if (C.Http.TlsCertificate.empty() && !C.Http.Insecure && !IsLoopbackHost(C.Http.Host))
            throw TFail{H.Line("listen"),
                        "http.listen = \"" + C.Http.Listen +
                            "\" is not a loopback address: give tls_certificate and tls_key, or "
                            "say insecure = true to serve plain HTTP there"};
    } else {
        // Without [http] the default Listen still has to be split, or Host and Port would not
        // follow it.
        SplitHostPort(C.Http.Listen, C.Http.Host, C.Http.Port, true);
    }
}

void ReadStore(const toml::table &Root, TConfig &C) {
    C.Store.LeaseS = C.Gateway.LeaseS;  // read before: [gateway] and [http]
    // Neither this nor the lease is a key of [store], so nothing below overrides them.
    C.Store.DeadlineMs = C.Http.CommandDeadlineMs;
    const toml::table *T = Section(Root, "store");
    // Kept as optionals outside the section's block: whether a key was given decides between the
    // two stores, and with no section at all both stay unset, which leads to the SQLite default at
    // the end.
    std::optional<std::string> Sqlite, Postgresql;
    int Line = 1;
    if (T) {
        TTable S(*T, "store");
        S.Known({"sqlite", "postgresql", "password_file", "busy_timeout_ms", "synchronous",
                 "listen", "poll_ms"});
        Line = S.Line();
        Sqlite = S.Text("sqlite");
        Postgresql = S.Text("postgresql");
        if (auto V = S.Text("password_file")) C.Store.PasswordFile = Relative(C.Folder, *V);
        if (auto V = S.Number("busy_timeout_ms", 0, 600000))
            C.Store.BusyTimeoutMs = static_cast<int>(*V);
        if (auto V = S.Text("synchronous")) {
            if (*V != "full" && *V != "normal")
                throw TFail{S.Line("synchronous"),
                            "store.synchronous must be \"full\" or \"normal\""};
            C.Store.Synchronous = *V;
        }
        if (auto V = S.Flag("listen")) C.Store.Listen = *V;
        if (auto V = S.Number("poll_ms", 100, 600000)) C.Store.PollMs = static_cast<int>(*V);
        if (Sqlite && Postgresql)
            throw TFail{S.Line("postgresql"), "give store.sqlite or store.postgresql, not both"};
        // Must come before the password check, because HoldsPassword finds nothing in a text
        // without "://".
        if (Postgresql && Postgresql->rfind("postgresql://", 0) != 0 &&
            Postgresql->rfind("postgres://", 0) != 0)
            throw TFail{S.Line("postgresql"),
                        "store.postgresql must be a URI postgresql://USER@HOST:PORT/DATABASE"};
        if (Postgresql && HoldsPassword(*Postgresql))
            throw TFail{
                S.Line("postgresql"),
                "store.postgresql must not hold a password: use password_file or PGPASSFILE"};
        if (!Postgresql && !C.Store.PasswordFile.empty())
            throw TFail{
                S.Line("password_file"),
                "store.password_file is for PostgreSQL and means nothing with SQLite: remove it"};
        // Asks whether the key was given and not for its value: listen = false with SQLite is
        // refused too, since it could have no effect.
        if (!Postgresql && S.Flag("listen").has_value())
            throw TFail{S.Line("listen"),
                        "store.listen is for PostgreSQL and means nothing with SQLite: remove it"};
        if (Sqlite && Sqlite->empty()) throw TFail{S.Line("sqlite"), "store.sqlite is empty"};
    }
    (void)Line;
    // After the checks above at most one of the two is set. With neither, the database is
    // data/virede.db below the configuration file's folder.
    if (Postgresql)
        C.Store.Postgresql = *Postgresql;
    else
        C.Store.Sqlite = Relative(C.Folder, Sqlite.value_or("data/virede.db"));
}

void ReadAuth(const toml::table &Root, TConfig &C) {
    const toml::table *T = Section(Root, "auth");
    // The default name is held here and not resolved at once, so that one call of Relative at the
    // end serves a given name, an omitted key and a missing section alike.
    std::string File = "tokens";
    if (T) {
        TTable A(*T, "auth");
        A.Known({"tokens", "session_idle_minutes", "session_max_hours", "signin_max_failures",
                 "signin_lock_minutes", "signin_per_address_per_minute"});
        if (auto V = A.Text("tokens")) File = *V;
        // 7 * 24 * 60 is 10080 minutes, a week; 30 * 24 below is 720 hours, thirty days.
        if (auto V = A.Number("session_idle_minutes", 1, 7 * 24 * 60))
            C.Auth.SessionIdleMinutes = static_cast<int>(*V);
        if (auto V = A.Number("session_max_hours", 1, 30 * 24))
            C.Auth.SessionMaxHours = static_cast<int>(*V);
        if (auto V = A.Number("signin_max_failures", 1, 1000))
            C.Auth.SigninMaxFailures = static_cast<int>(*V);
        if (auto V = A.Number("signin_lock_minutes", 1, 24 * 60))
            C.Auth.SigninLockMinutes = static_cast<int>(*V);
        if (auto V = A.Number("signin_per_address_per_minute", 1, 100000))
            C.Auth.SigninPerAddressPerMinute = static_cast<int>(*V);
    }
    C.Auth.Tokens = Relative(C.Folder, File);
}

void ReadRetention(const toml::table &Root, TConfig &C) {
    const toml::table *T = Section(Root, "retention");
    if (!T) return;
    TTable R(*T, "retention");
    R.Known({"events_days", "alarms_days", "audit_days", "batch_rows", "interval_s"});
    // Up to a thousand years: the bound's date stays a four-digit year.
    constexpr int64_t MaxDays = 365000;
    // The three ages may be 0, while batch_rows starts at 1. interval_s runs from a minute to 31 *
    // 86400 = 2678400 seconds, which is 31 days.
    if (auto V = R.Number("events_days", 0, MaxDays)) C.Retention.EventsDays = static_cast<int>(*V);
    if (auto V = R.Number("alarms_days", 0, MaxDays)) C.Retention.AlarmsDays = static_cast<int>(*V);
    if (auto V = R.Number("audit_days", 0, MaxDays)) C.Retention.AuditDays = static_cast<int>(*V);
    if (auto V = R.Number("batch_rows", 1, 100000)) C.Retention.BatchRows = static_cast<int>(*V);
    if (auto V = R.Number("interval_s", 60, 31 * 86400))
        C.Retention.IntervalS = static_cast<int>(*V);
}

void ReadMqtt(const toml::table &Root, TConfig &C) {
    // Set before the early return, from the id that ReadGateway has settled: the id "east" gives
    // "virede-east". A client_id key below replaces it.
    C.Mqtt.ClientId = "virede-" + C.Gateway.Id;
    const toml::table *T = Section(Root, "mqtt");
    if (!T) return;
    TTable M(*T, "mqtt");
    M.Known({"broker", "client_id", "username", "password_file", "ca_file", "cert_file", "key_file",
             "prefix", "commands", "discovery", "discovery_prefix", "keepalive_s", "command_role"});
    const auto Broker = M.Text("broker");
    if (!Broker) throw TFail{M.Line(), "[mqtt] needs broker = \"mqtt://HOST:PORT\""};
    // The section's presence with a broker is what switches MQTT on; there is no separate key for
    // it.
    C.Mqtt.Enabled = true;
    C.Mqtt.Broker = *Broker;
    std::string Rest;
    if (Broker->rfind("mqtt://", 0) == 0) {
        Rest = Broker->substr(7);
        C.Mqtt.Port = 1883;
    } else if (Broker->rfind("mqtts://", 0) == 0) {
        Rest = Broker->substr(8);
        C.Mqtt.Tls = true;
        C.Mqtt.Port = 8883;
    } else {
        throw TFail{M.Line("broker"), "mqtt.broker must start with mqtt:// or mqtts://"};
    }
    if (!Rest.empty() && Rest.back() == '/') Rest.pop_back();
    if (Rest.find(':') == std::string::npos) Rest.append(":").append(std::to_string(C.Mqtt.Port));
    if (!SplitHostPort(Rest, C.Mqtt.Host, C.Mqtt.Port, false) ||
        Rest.find('@') != std::string::npos)
        throw TFail{M.Line("broker"),
                    "mqtt.broker must be mqtt://HOST[:PORT] (no user or password in it)"};
    if (auto V = M.Text("client_id")) {
        if (V->empty())
            throw TFail{M.Line("client_id"),
                        "mqtt.client_id is empty: leave the key out for \"virede-" + C.Gateway.Id +
                            "\", or give a name"};
        C.Mqtt.ClientId = *V;
    }
    if (auto V = M.Text("username")) C.Mqtt.Username = *V;
    if (auto V = M.Text("password_file")) C.Mqtt.PasswordFile = Relative(C.Folder, *V);
    if (auto V = M.Text("ca_file")) C.Mqtt.CaFile = Relative(C.Folder, *V);
    if (auto V = M.Text("cert_file")) C.Mqtt.CertFile = Relative(C.Folder, *V);
    if (auto V = M.Text("key_file")) C.Mqtt.KeyFile = Relative(C.Folder, *V);
    if (auto V = M.Text("prefix")) {
        // + and # are MQTT's wildcards, which a topic to publish on must not contain, and a
        // trailing / would leave an empty level once a further level is joined on.
        if (V->empty() || V->find_first_of("+#") != std::string::npos || V->back() == '/')
            throw TFail{M.Line("prefix"),
                        "mqtt.prefix must be a topic without + # or a trailing /"};
        C.Mqtt.Prefix = *V;
    }
    if (auto V = M.Flag("commands")) C.Mqtt.Commands = *V;
    if (auto V = M.Text("command_role")) {
        // ParseRole is asked only whether the role is known; the config keeps the text.
        if (!ParseRole(*V))
            throw TFail{M.Line("command_role"),
                        "mqtt.command_role is " + RoleNames() + ", not '" + *V + "'"};
        C.Mqtt.CommandRole = *V;
    }
    if (auto V = M.Flag("discovery")) C.Mqtt.Discovery = *V;
    if (auto V = M.Text("discovery_prefix")) C.Mqtt.DiscoveryPrefix = *V;
    if (auto V = M.Number("keepalive_s", 5, 3600)) C.Mqtt.KeepaliveS = static_cast<int>(*V);
    if (C.Mqtt.CertFile.empty() != C.Mqtt.KeyFile.empty())
        throw TFail{M.Line(), "mqtt.cert_file and mqtt.key_file go together"};
    // Tested in this direction only: a username without a password file is accepted. Like the
    // check above, it needs both settings read first.
    if (!C.Mqtt.PasswordFile.empty() && C.Mqtt.Username.empty())
        throw TFail{M.Line("password_file"), "mqtt.password_file needs mqtt.username"};
}

void ReadDirectory(const toml::table &Root, TConfig &C) {
    const toml::table *T = Section(Root, "directory");
    if (!T) return;
    TTable D(*T, "directory");
    D.Known({"ldap", "start_tls", "ca_file", "bind_dn", "password_file", "base_dn", "filter",
             "id_attribute", "name_attribute", "card_attribute", "group_attribute", "interval_s",
             "timeout_s", "page_size", "max_disable_percent", "groups"});
    TDirectoryConfig &Y = C.Directory;
    // Set as soon as the section exists, as no key switches it off: to run without a directory,
    // the whole section is left out.
    Y.Enabled = true;
    Y.Line = D.Line();
    const auto Url = D.Text("ldap");
    if (!Url) throw TFail{D.Line(), "[directory] needs ldap = \"ldap://HOST:PORT\" (or ldaps://)"};
    const bool Plain = Url->rfind("ldap://", 0) == 0, Tls = Url->rfind("ldaps://", 0) == 0;
    std::string Rest = Plain ? Url->substr(7) : Tls ? Url->substr(8) : std::string();
    if (!Rest.empty() && Rest.back() == '/') Rest.pop_back();
    std::string Host;
    uint16_t Port = 0;
    // The port is optional: without a colon the host stands alone, and with one SplitHostPort must
    // accept the text. Host and Port serve this check alone; the config keeps the whole URL.
    if ((!Plain && !Tls) || Rest.empty() || Rest.find_first_of("/?@ ") != std::string::npos ||
        (Rest.find(':') != std::string::npos && !SplitHostPort(Rest, Host, Port, false)))
        throw TFail{D.Line("ldap"),
                    "directory.ldap must be ldap://HOST[:PORT] or ldaps://HOST[:PORT]"};
    Y.Ldap = *Url;
    if (auto V = D.Flag("start_tls")) Y.StartTls = *V;
    if (Y.StartTls && Tls)
        throw TFail{D.Line("start_tls"),
                    "directory.start_tls is for ldap://; ldaps:// is TLS already"};
    if (auto V = D.Text("ca_file")) {
        // Relative would turn an empty text into the configuration's folder, which is not an empty
        // path and would pass for a given file, so emptiness is tested first.
        if (V->empty())
            throw TFail{D.Line("ca_file"),
                        "directory.ca_file is empty: leave the key out to trust the system's CAs"};
        if (!Tls && !Y.StartTls)
            throw TFail{D.Line("ca_file"),
                        "directory.ca_file is for TLS: use ldaps:// or start_tls = true"};
        Y.CaFile = Relative(C.Folder, *V);
    }
    if (auto V = D.Text("bind_dn")) Y.BindDn = *V;
    if (auto V = D.Text("password_file")) Y.PasswordFile = Relative(C.Folder, *V);
    if (!Y.PasswordFile.empty() && Y.BindDn.empty())
        throw TFail{D.Line("password_file"), "directory.password_file needs directory.bind_dn"};
    const auto Base = D.Text("base_dn");
    if (!Base || Base->empty())
        throw TFail{D.Line(), "[directory] needs base_dn = \"ou=people,dc=...\""};
    Y.BaseDn = *Base;
    if (auto V = D.Text("filter")) {
        // Only the outline is checked: at least one character between an opening and a closing
        // parenthesis. "(x)" passes and "()" does not; the syntax inside is not examined.
        if (V->size() < 3 || V->front() != '(' || V->back() != ')')
            throw TFail{D.Line("filter"),
                        "directory.filter must be an LDAP filter in parentheses, "
                        "for example \"(objectClass=inetOrgPerson)\""};
        Y.Filter = *V;
    }
    // Shared by the four attribute keys. Out is written only after the whole name has passed, and
    // an absent key leaves the default in place.
    const auto Attribute = [&](const char *Key, std::string &Out) {
        if (auto V = D.Text(Key)) {
            if (V->empty() || !std::all_of(V->begin(), V->end(), [](char Ch) {
                    return std::isalnum(static_cast<unsigned char>(Ch)) || Ch == '-' || Ch == '.';
                }))
                throw TFail{D.Line(Key),
                            D.Where(Key) + " must be an attribute name (letters, digits, -)"};
            Out = *V;
        }
    };
    Attribute("id_attribute", Y.IdAttribute);
    Attribute("name_attribute", Y.NameAttribute);
    Attribute("card_attribute", Y.CardAttribute);
    Attribute("group_attribute", Y.GroupAttribute);
    if (auto V = D.Number("interval_s", 5, 86400)) Y.IntervalS = static_cast<int>(*V);
    if (auto V = D.Number("timeout_s", 1, 300)) Y.TimeoutS = static_cast<int>(*V);
    if (auto V = D.Number("page_size", 1, 10000)) Y.PageSize = static_cast<int>(*V);
    if (auto V = D.Number("max_disable_percent", 0, 100))
        Y.MaxDisablePercent = static_cast<int>(*V);
    if (const toml::node *G = D.Find("groups")) {
        if (!G->is_table())
            throw TFail{LineOf(*G), "[directory.groups] must be a table of \"DN\" = \"group\""};
        // Two DNs may lead to the same access group here; ReadScim, in contrast, takes one display
        // name per group.
        for (const auto &[Dn, Name] : *G->as_table()) {
            // The type test stands first, since as_string() gives a null pointer for a node of
            // another type and the tests after it dereference the result.
            if (!Name.is_string() || !GoodName(Name.as_string()->get()) ||
                Name.as_string()->get().find_first_of(" ") != std::string::npos)
                throw TFail{LineOf(Name),
                            "directory.groups: \"" + std::string(Dn.str()) +
                                "\" must name an access group (1 to 64 of A-Z a-z 0-9 _ -)"};
            Y.Groups.emplace_back(std::string(Dn.str()), Name.as_string()->get());
        }
    }
}

// Compares byte by byte after std::tolower, so a character of several bytes is not folded as a
// whole. The size test comes first because this form of std::equal reads as many characters from B
// as A has.
bool IEqual(const std::string &A, const std::string &B) {
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
               return std::tolower(static_cast<unsigned char>(X)) ==
                      std::tolower(static_cast<unsigned char>(Y));
           });
}

void ReadScim(const toml::table &Root, TConfig &C) {
    const toml::table *T = Section(Root, "scim");
    if (!T) return;
    TTable S(*T, "scim");
    S.Known({"groups"});
    // Set even when the section names no groups.
    C.Scim.Line = S.Line();
    const toml::node *G = S.Find("groups");
    if (!G) return;
    if (!G->is_table())
        throw TFail{LineOf(*G), "[scim.groups] must be a table of \"display name\" = \"group\""};
    std::map<std::string, std::string> Taken;  // access group -> display name
    for (const auto &[Display, Name] : *G->as_table()) {
        const std::string Key(Display.str());
        if (!Name.is_string() || !GoodName(Name.as_string()->get()))
            throw TFail{LineOf(Name),
                        "scim.groups: \"" + Key +
                            "\" must name an access group (1 to 64 of A-Z a-z 0-9 _ -)"};
        // Only reached once the value is known to be a string with a good name, so as_string() is
        // not null.
        const std::string Group = Name.as_string()->get();
        if (Key.empty() || Key.size() > 200)
            throw TFail{LineOf(Name), "scim.groups: a display name is 1 to 200 characters"};
        // TOML itself refuses the same key twice but takes "Staff" and "staff" as two, so the new
        // name is compared with those already accepted.
        for (const auto &[Other, Unused] : C.Scim.Groups)
            if (IEqual(Other, Key))
                throw TFail{LineOf(Name), "scim.groups: \"" + Key + "\" and \"" + Other +
                                              "\" differ only in case (SCIM display names do not)"};
        // emplace leaves an existing entry alone, so on a clash It->second is still the earlier
        // display name for the message. "Staff" = "main" followed by "Guests" = "main" ends here.
        const auto [It, New] = Taken.emplace(Group, Key);
        if (!New)
            throw TFail{LineOf(Name), "scim.groups: \"" + Key + "\" and \"" + It->second +
                                          "\" both name the access group '" + Group +
                                          "': one SCIM group per access group"};
        C.Scim.Groups.emplace_back(Key, Group);
    }
}

void ReadControllers(const toml::table &Root, TConfig &C) {
    const toml::node *N = Root.get("controller");
    if (!N) return;
    const toml::array *List = N->as_array();
    if (!List || !List->is_array_of_tables())
        throw TFail{LineOf(*N), "controllers are given as [[controller]] tables"};
    // Holds the line of the table that first used a name, so that the message about a second use
    // can point back to it.
    std::map<std::string, int> Names;
    std::map<std::string, std::pair<int, std::string>> Addresses;  // link/address -> line, name
    for (const toml::node &Item : *List) {
        // as_table() is not null here, since is_array_of_tables() has passed for the whole list.
        TTable T(*Item.as_table(), "controller");
        T.Known({"name", "udp", "serial", "address", "timeout_ms", "poll_ms", "doors", "layout",
                 "held_open_s", "door_held_open_s", "offline_s"});
        TControllerConfig K;
        K.Line = T.Line();
        const auto Name = T.Text("name");
        if (!Name) throw TFail{K.Line, "a [[controller]] needs a name"};
        if (!GoodName(*Name))
            throw TFail{
                T.Line("name"),
                "controller name '" + *Name +
                    "' must be 1 to 64 letters, digits, - or _ (it is used in URLs and topics)"};
        if (Names.count(*Name))
            throw TFail{T.Line("name"), "controller name '" + *Name +
                                            "' is used twice (first on line " +
                                            std::to_string(Names[*Name]) + ")"};
        Names[*Name] = K.Line;
        K.Name = *Name;
        const auto Udp = T.Text("udp");
        const auto Serial = T.Text("serial");
        // Equal means both or neither. Past this check exactly one is set, so the else branch
        // below may dereference Serial without testing it.
        if (Udp.has_value() == Serial.has_value())
            throw TFail{K.Line,
                        "controller '" + K.Name +
                            "' needs exactly one of udp = \"HOST:PORT\" or serial = \"/dev/...\""};
        if (Udp) {
            if (!SplitHostPort(*Udp, K.UdpHost, K.UdpPort, false))
                throw TFail{T.Line("udp"), "controller '" + K.Name +
                                               "': udp must be HOST:PORT with a port 1..65535"};
            K.Udp = *Udp;
        } else {
            if (Serial->empty() || Serial->front() != '/')
                throw TFail{T.Line("serial"),
                            "controller '" + K.Name +
                                "': serial must be a device path such as /dev/ttyUSB0"};
            K.Serial = *Serial;
        }
        if (auto V = T.Number("address", 1, 255)) K.Address = static_cast<uint8_t>(*V);
        if (auto V = T.Number("timeout_ms", 10, 60000)) K.TimeoutMs = static_cast<int>(*V);
        if (auto V = T.Number("poll_ms", 10, 3600000)) K.PollMs = static_cast<int>(*V);
        if (auto V = T.Number("doors", 1, 255)) K.Doors = static_cast<int>(*V);
        if (auto V = T.Text("layout")) K.Layout = *V;
        if (auto V = T.Number("held_open_s", 1, 86400)) K.HeldOpenS = static_cast<int>(*V);
        if (auto V = T.Number("offline_s", 1, 86400)) K.OfflineS = static_cast<int>(*V);
        // Comes after doors is read, because the list is held against K.Doors at the end. A 0
        // keeps a door's place in the list without giving it a limit of its own.
        if (const toml::node *D = T.Find("door_held_open_s")) {
            const toml::array *List = D->as_array();
            const std::string Where = "controller '" + K.Name + "': door_held_open_s";
            if (!List) throw TFail{LineOf(*D), Where + " must be a list of seconds, door 1 first"};
            for (const toml::node &E : *List) {
                if (!E.is_integer() || E.as_integer()->get() < 0 || E.as_integer()->get() > 86400)
                    throw TFail{LineOf(E), Where +
                                               ": each limit is 0 (the controller's) or "
                                               "1..86400 seconds"};
                K.DoorHeldOpenS.push_back(static_cast<int>(E.as_integer()->get()));
            }
            // Fewer limits than doors are fine, as the doors past the end take the controller's
            // limit. With doors = 2, [30] and [30, 0] are accepted and [30, 0, 45] is refused.
            if (List->size() > static_cast<size_t>(K.Doors))
                throw TFail{LineOf(*D), Where + " has " + std::to_string(List->size()) +
                                            " limits for " + std::to_string(K.Doors) + " doors"};
        }
        // Applies to the default as well as to a given name. A new layout has to be let in here
        // before a file may use it.
        if (K.Layout != "sim")
            throw TFail{T.Line("layout"), "controller '" + K.Name + "': unknown record layout '" +
                                              K.Layout + "' (known: sim)"};
        // Names the link by its device path or by its host and port. The same expression is built
        // again below for Links, and the two must agree, or controllers would be checked for
        // clashes on one link and grouped under another.
        const std::string Key = K.Udp.empty()
                                    ? "serial:" + K.Serial
                                    : "udp:" + K.UdpHost + ":" + std::to_string(K.UdpPort);
        // An address has to be unique on its own link only: "udp:panel:4000/1" may stand beside
        // "serial:/dev/ttyUSB0/1", but neither may appear twice.
        const std::string Slot = Key + "/" + std::to_string(K.Address);
        if (Addresses.count(Slot))
            throw TFail{T.Line("address"), "controller '" + K.Name + "' has the address of '" +
                                               Addresses[Slot].second + "' on the same link " +
                                               Key};
        // K is moved away in the next statement, so its line and name are noted first.
        Addresses[Slot] = {K.Line, K.Name};
        C.Controllers.push_back(std::move(K));
    }
    // Groups the controllers by link, in the order in which the links first appear. LinkOf gives a
    // link's index in C.Links: with controllers 0 and 2 on one UDP endpoint and 1 on a serial
    // device, Links[0] holds 0 and 2, and Links[1] holds 1.
    std::map<std::string, size_t> LinkOf;
    for (size_t I = 0; I < C.Controllers.size(); ++I) {
        const TControllerConfig &K = C.Controllers[I];
        const std::string Key = K.Udp.empty()
                                    ? "serial:" + K.Serial
                                    : "udp:" + K.UdpHost + ":" + std::to_string(K.UdpPort);
        auto It = LinkOf.find(Key);
        if (It == LinkOf.end()) {
            It = LinkOf.emplace(Key, C.Links.size()).first;
            C.Links.push_back({Key, {}});
        }
        // Links hold indices and not pointers, so they stay right when the config is moved into
        // the result. Reordering Controllers afterwards would break them.
        C.Links[It->second].Controllers.push_back(I);
    }
}

// http(s)://HOST[:PORT][/PATH...]: the host and the scheme into W.
bool ParseWebhookUrl(TWebhookConfig &W, std::string &Why) {
    // On failure Why gets the end of a sentence that ReadWebhooks begins with the URL. W may be
    // partly filled by then, which does not matter as the caller throws.
    std::string Rest;
    if (W.Url.rfind("https://", 0) == 0) {
        W.Tls = true;
        Rest = W.Url.substr(8);
    } else if (W.Url.rfind("http://", 0) == 0) {
        Rest = W.Url.substr(7);
    } else {
        Why = "must start with https:// or http://";
        return false;
    }
    // Cut at the first of / ? and #, so that an @ or a colon in the path or query is not taken for
    // a part of the host. Without any of them, substr takes the whole rest.
    const std::string Authority = Rest.substr(0, Rest.find_first_of("/?#"));
    if (Authority.find('@') != std::string::npos) {
        Why = "must not hold a user or password: the receiver checks the signature instead";
        return false;
    }
    // Covers the whole URL, path and query included. 0x7f is DEL; the cast keeps bytes of 128 and
    // above from counting as negative and so as less than a space.
    for (const char C : W.Url)
        if (static_cast<unsigned char>(C) <= ' ' || C == 0x7f) {
            Why = "must not hold spaces or control characters";
            return false;
        }
    uint16_t Port = 0;
    // Authorities taken as having no port, such as a name without a colon or a bracketed address
    // that ends in ]. Others, such as "hooks:8443", go to SplitHostPort; the port is only checked
    // there, and W keeps it as part of Url.
    if (Authority.empty() || Authority.back() == ']' || Authority.rfind(':') == std::string::npos ||
        (Authority.front() == '[' && Authority.find("]:") == std::string::npos)) {
        W.Host = Authority;
        if (W.Host.size() > 2 && W.Host.front() == '[' && W.Host.back() == ']')
            W.Host = W.Host.substr(1, W.Host.size() - 2);
    } else if (!SplitHostPort(Authority, W.Host, Port, false)) {
        Why = "has a port that is not 1..65535";
        return false;
    }
    if (W.Host.empty()) {
        Why = "has no host";
        return false;
    }
    return true;
}

// An absent key and an empty list both give an empty vector, so a caller that must tell them apart
// asks Find, as ReadWebhooks does.
std::vector<std::string> TextList(const TTable &T, const char *Key) {
    std::vector<std::string> List;
    const toml::node *N = T.Find(Key);
    if (!N) return List;
    const toml::array *A = N->as_array();
    if (!A)
        throw TFail{LineOf(*N), T.Where(Key) + " must be a list of texts, such as [\"a\", \"b\"]"};
    for (const toml::node &Item : *A) {
        if (!Item.is_string())
            throw TFail{LineOf(Item), T.Where(Key) + " must be a list of texts in quotes"};
        List.push_back(Item.as_string()->get());
    }
    return List;
}

void ReadWebhooks(const toml::table &Root, TConfig &C) {
    const toml::node *N = Root.get("webhook");
    if (!N) return;
    const toml::array *List = N->as_array();
    if (!List || !List->is_array_of_tables())
        throw TFail{LineOf(*N), "webhooks are given as [[webhook]] tables"};
    // Maps a URL to the line of the table that first used it, for the message about a second use.
    std::map<std::string, int> Urls;
    for (const toml::node &Item : *List) {
        TTable T(*Item.as_table(), "webhook");
        T.Known({"url", "kinds", "controllers", "live_only", "secret_file", "timeout_ms", "retry_s",
                 "insecure"});
        TWebhookConfig W;
        W.Line = T.Line();
        const auto Url = T.Text("url");
        if (!Url) throw TFail{W.Line, "a [[webhook]] needs url = \"https://HOST/PATH\""};
        W.Url = *Url;
        std::string Why;
        if (!ParseWebhookUrl(W, Why))
            throw TFail{T.Line("url"), "webhook.url = \"" + W.Url + "\" " + Why};
        if (Urls.count(W.Url))
            throw TFail{T.Line("url"), "webhook.url = \"" + W.Url +
                                           "\" is used twice (first on line " +
                                           std::to_string(Urls[W.Url]) +
                                           "): give one [[webhook]] with every kind it takes"};
        Urls[W.Url] = W.Line;
        // The absent key is caught here with a message of its own, as TextList would return the
        // same empty list for it as for kinds = [].
        if (!T.Find("kinds"))
            throw TFail{W.Line, "webhook \"" + W.Url +
                                    "\" needs kinds = [\"events\"] (any of events, "
                                    "alarms, lockdown, sync)"};
        for (const std::string &Kind : TextList(T, "kinds")) {
            // begin() and end() come from separate calls, which works because WebhookKinds returns
            // a reference to one static vector; returned by value, the iterators would belong to
            // different lists.
            if (std::find(WebhookKinds().begin(), WebhookKinds().end(), Kind) ==
                WebhookKinds().end())
                throw TFail{T.Line("kinds"), "webhook.kinds: unknown kind '" + Kind +
                                                 "' (known: events, alarms, lockdown, sync)"};
            if (std::find(W.Kinds.begin(), W.Kinds.end(), Kind) != W.Kinds.end())
                throw TFail{T.Line("kinds"), "webhook.kinds names '" + Kind + "' twice"};
            W.Kinds.push_back(Kind);
        }
        if (W.Kinds.empty())
            throw TFail{T.Line("kinds"), "webhook.kinds is empty: name at least one kind"};
        for (const std::string &Name : TextList(T, "controllers")) {
            // Needs the controllers to be read already; the comparison is exact, case included.
            if (!C.Find(Name))
                throw TFail{T.Line("controllers"),
                            "webhook.controllers names '" + Name + "', which no [[controller]] is"};
            W.Controllers.push_back(Name);
        }
        // With the key left out, an empty W.Controllers stands for every controller, so
        // controllers = [] would come to mean the opposite of what it says.
        if (T.Find("controllers") && W.Controllers.empty())
            throw TFail{T.Line("controllers"),
                        "webhook.controllers is empty: leave the key out for every controller"};
        if (auto V = T.Flag("live_only")) W.LiveOnly = *V;
        const auto Secret = T.Text("secret_file");
        // An empty text is refused along with an absent key, since Relative would make the
        // configuration's folder of it.
        if (!Secret || Secret->empty())
            throw TFail{W.Line, "webhook \"" + W.Url +
                                    "\" needs secret_file = \"FILE\": its first line "
                                    "is the key the deliveries are signed with"};
        // Only the path is settled here; the key inside the file is not read.
        W.SecretFile = Relative(C.Folder, *Secret);
        if (auto V = T.Number("timeout_ms", 100, 600000)) W.TimeoutMs = static_cast<int>(*V);
        if (auto V = T.Number("retry_s", 1, 30 * 86400)) W.RetryS = static_cast<int>(*V);
        if (auto V = T.Flag("insecure")) W.Insecure = *V;
        // Loopback by the addresses the name stands for, as for http.listen.
        if (!W.Tls && !W.Insecure && !IsLoopbackHost(W.Host))
            throw TFail{T.Line("url"),
                        "webhook.url = \"" + W.Url +
                            "\" is plain HTTP to a host that is not loopback: use https://, "
                            "or say insecure = true to send the events unencrypted"};
        C.Webhooks.push_back(std::move(W));
    }
}

}  // namespace

const std::vector<std::string> &WebhookKinds() {
    // Built on the first call and shared by the later ones. A new kind goes in here and also into
    // the messages of ReadWebhooks, which spell the list out.
    static const std::vector<std::string> Kinds = {"events", "alarms", "lockdown", "sync"};
    return Kinds;
}

// The nearest limit wins: the door's own, then the controller's, then that of [alarms]. Doors
// count from 1, the list from 0. With the list {30, 0} and a controller limit of 60, door 1 gets
// 30 and door 2 gets 60, as does door 3, which is past the end; a controller limit of 0 leads on
// to Alarms.HeldOpenS.
int TConfig::HeldOpenLimitS(const TControllerConfig &Controller, int Door) const {
    if (Door >= 1 && static_cast<size_t>(Door) <= Controller.DoorHeldOpenS.size() &&
        Controller.DoorHeldOpenS[static_cast<size_t>(Door - 1)] > 0)
        return Controller.DoorHeldOpenS[static_cast<size_t>(Door - 1)];
    return Controller.HeldOpenS > 0 ? Controller.HeldOpenS : Alarms.HeldOpenS;
}

// The same fallback without a level for doors. The file itself cannot give a controller 0, as the
// range of offline_s starts at 1.
int TConfig::OfflineLimitS(const TControllerConfig &Controller) const {
    return Controller.OfflineS > 0 ? Controller.OfflineS : Alarms.OfflineS;
}

// Wants the exact name and gives nullptr when no controller has it. The pointer leads into
// Controllers, so it must not be kept across a change to that vector.
const TControllerConfig *TConfig::Find(const std::string &Name) const {
    for (const TControllerConfig &K : Controllers)
        if (K.Name == Name) return &K;
    return nullptr;
}

// Gives "gw.toml:12: REASON", or "gw.toml: REASON" when Line is 0.
std::string TConfigError::Text() const {
    std::string T = File.string();
    if (Line > 0) T.append(":").append(std::to_string(Line));
    return T + ": " + Reason;
}

// The result has either Config or Error set: Config is assigned only after the last reader has
// returned, so a caller does not see a half-read configuration. The first error ends the reading
// and is the one reported.
TConfigResult LoadConfig(const fs::path &File) {
    TConfigResult R;
    TConfig C;
    std::error_code Ec;
    // Set before the parse, because both handlers below report C.File and the readers resolve
    // paths against Folder.
    C.File = fs::absolute(File, Ec).lexically_normal();
    C.Folder = C.File.parent_path();
    try {
        if (!fs::exists(C.File)) throw TFail{0, "cannot read the file: no such file"};
        // Root owns the nodes that Top and the readers' tables only refer to, so it has to live
        // until the last reader is done. The config keeps copies and needs nothing from it
        // afterwards.
        toml::table Root = toml::parse_file(C.File.string());
        TTable Top(Root, "the file");
        // A new section needs its name here as well as a reader, or a file that uses it is
        // refused.
        Top.Known({"gateway", "http", "store", "auth", "mqtt", "directory", "scim", "controller",
                   "webhook", "alarms", "retention"});
        ReadGateway(Root, C);
        ReadHttp(Root, C);
        ReadStore(Root, C);
        ReadAuth(Root, C);
        ReadMqtt(Root, C);
        ReadDirectory(Root, C);
        ReadRetention(Root, C);
        ReadScim(Root, C);
        ReadControllers(Root, C);
        ReadWebhooks(Root, C);
        ReadAlarms(Root, C);
        R.Config = std::move(C);
    } catch (const toml::parse_error &E) {
        // A syntax error brings its own position and description from toml++ and ends in the same
        // form as a TFail, so callers handle one kind of error.
        R.Error = TConfigError{static_cast<int>(E.source().begin.line),
                               std::string(E.description()), C.File};
    } catch (const TFail &F) {
        R.Error = TConfigError{F.Line, F.Reason, C.File};
    }
    return R;
}

}  // namespace virede::gateway
