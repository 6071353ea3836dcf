/*
 * Keeps one connection to an MQTT broker alive on a thread of its own and hands what happens on it
 * to a handler. Start checks the password and TLS files and launches Loop, which configures the
 * client, runs one connection to its end and waits with a growing delay before the next. The
 * libmosquitto callbacks run inside mosquitto_loop on that thread and take Mutex, which guards the
 * connection state, so mosquitto_loop has to be called without it. Once Stopping is set, the
 * thread says farewell to the broker and ends; Join must come before Destroy, because the thread
 * uses Client without the lock.
 */
#include "gateway/mqtt/MqttClient.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "gateway/config/Config.h"
#include "gateway/common/Log.h"
#include "gateway/mqtt/MqttOutlet.h"

namespace virede::gateway {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The waits between attempts grow 1, 2, 4, 8, 16 and then 30 seconds. A connection has to last
// StableConnection before they start from 1 again.
constexpr auto MinReconnectDelay = 1s;
constexpr auto MaxReconnectDelay = 30s;
constexpr auto StableConnection = 10s;
// A problem logged once is logged again after this long at the latest.
constexpr auto RepeatLogInterval = 60s;

// mosquitto_lib_init is for the whole process, so it runs once however many clients are started.
std::once_flag LibraryInit;

}  // namespace

// Makes text fit for one log line by JSON escaping: "a", a line feed and "b" become the six
// characters "a\nb" with quotes, and substr(1, 4) takes the quotes off. Bytes that are not UTF-8
// are replaced; without that option dump would throw on them. Other UTF-8 text stays readable.
std::string Printable(const std::string &Text) {
    const std::string Quoted = json(Text).dump(-1, ' ', false, json::error_handler_t::replace);
    return Quoted.substr(1, Quoted.size() - 2);
}

// Starts with MQTT 5; OnConnect changes Protocol when the broker knows only 3.1.1. Handler is kept
// as a reference and must outlive the client.
TMqttClient::TMqttClient(const TMqttConfig &Mqtt, std::string GatewayTopic, THandler &Handler)
    : Mqtt(Mqtt),
      GatewayTopic(std::move(GatewayTopic)),
      Handler(Handler),
      Protocol(MQTT_PROTOCOL_V5) {}

// Frees the library's client only. The thread must have been joined by now, since destroying a
// joinable std::thread ends the process.
TMqttClient::~TMqttClient() { Destroy(); }

bool TMqttClient::Start(std::string &Error) {
    // The first line of the file is the password. It is read once here, so a changed file has no
    // effect on later reconnections.
    if (!Mqtt.PasswordFile.empty()) {
        std::ifstream In(Mqtt.PasswordFile);
        if (!In || !std::getline(In, Password)) {
            Error = "mqtt: cannot read the password file " + Mqtt.PasswordFile.string() + ": " +
                    (In ? "it is empty" : std::strerror(errno));
            return false;
        }
        // A file written with CRLF line ends would otherwise send '\r' as part of the password.
        if (!Password.empty() && Password.back() == '\r') Password.pop_back();
        HavePassword = true;
    }
    std::call_once(LibraryInit, [] { mosquitto_lib_init(); });
    std::lock_guard Lock(Mutex);
    // The arguments are a clean session and this object, which every callback gets back as Self.
    Client = mosquitto_new(Mqtt.ClientId.c_str(), true, this);
    if (!Client) {
        Error = std::string("mqtt: cannot make a client: ") + std::strerror(errno);
        return false;
    }
    // Configured here as well as in Loop, so that TLS files that cannot be used fail the start
    // instead of being retried in the background.
    const std::string Problem = Configure(true);
    if (!Problem.empty()) {
        Error = "mqtt: " + Problem;
        mosquitto_destroy(Client);
        Client = nullptr;
        return false;
    }
    // Started with Mutex held: Loop takes it first of all, so it waits until Start has returned.
    Thread = std::thread([this] { Loop(); });
    return true;
}

// Waits for Loop to see Stopping, which must be set beforehand or this never returns. Does nothing
// when no thread was started.
void TMqttClient::Join() {
    if (Thread.joinable()) Thread.join();
}

// May be called more than once: the null pointer left behind makes the next call, and Publish, do
// nothing.
void TMqttClient::Destroy() {
    std::lock_guard Lock(Mutex);
    if (Client) mosquitto_destroy(Client);
    Client = nullptr;
}

// --- under Mutex -----------------------------------------------------------

std::string TMqttClient::Where() const {
    return (Mqtt.Tls ? "mqtts://" : "mqtt://") + Mqtt.Host + ":" + std::to_string(Mqtt.Port);
}

std::string TMqttClient::ReasonText(int Reason) { return mosquitto_reason_string(Reason); }

// Logs a problem unless the same text was logged less than RepeatLogInterval ago, so attempts
// every 30 seconds do not fill the log. A different text is logged at once. OnConnect clears
// LastProblem, so a problem that returns after a good connection is logged at once too.
void TMqttClient::Problem(const std::string &Text, bool Error) {
    const auto Now = TSteady::now();
    if (Text == LastProblem && Now - LastProblemLogged < RepeatLogInterval) return;
    LastProblem = Text;
    LastProblemLogged = Now;
    if (Error)
        LogError("mqtt: " + Text);
    else
        LogWarning("mqtt: " + Text);
}

void TMqttClient::Publish(const std::string &Topic, const std::string &Payload, bool Retain) {
    Publish(Topic, Payload, Retain, nullptr);
}

void TMqttClient::Publish(const std::string &Topic, const std::string &Payload, bool Retain,
                          int *Mid) {
    // Without a connection the message is dropped, not queued: the client is set up anew for the
    // next connection, and the library's queue would not survive that.
    if (!FConnected || !Client) return;
    // Sent with QoS 1, so the broker acknowledges it and OnPublish is called with the same message
    // id.
    const int Rc = mosquitto_publish(Client, Mid, Topic.c_str(), static_cast<int>(Payload.size()),
                                     Payload.data(), 1, Retain);
    if (Rc != MOSQ_ERR_SUCCESS)
        Problem("cannot publish to " + Topic + ": " + mosquitto_strerror(Rc), false);
}

// Unlike Publish, this leaves the failure to the caller as text and logs nothing. It does not look
// at Client or FConnected, so the caller has to know that the client exists.
bool TMqttClient::TryPublish(const std::string &Topic, const std::string &Payload, bool Retain,
                             int &Mid, std::string &Error) {
    const int Rc = mosquitto_publish(Client, &Mid, Topic.c_str(), static_cast<int>(Payload.size()),
                                     Payload.data(), 1, Retain);
    if (Rc == MOSQ_ERR_SUCCESS) return true;
    Error = mosquitto_strerror(Rc);
    return false;
}

void TMqttClient::Subscribe(const std::string &Filter, bool NoLocal, bool RetainAsPublished) {
    // These options exist only in MQTT 5; with 3.1.1 the subscription is made with 0, so the
    // broker may send back what this client published itself.
    const int Options = (NoLocal ? MQTT_SUB_OPT_NO_LOCAL : 0) |
                        (RetainAsPublished ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0);
    const int Rc = mosquitto_subscribe_v5(Client, nullptr, Filter.c_str(), 1,
                                          Protocol == MQTT_PROTOCOL_V5 ? Options : 0, nullptr);
    if (Rc != MOSQ_ERR_SUCCESS)
        Problem("cannot subscribe to " + Filter + ": " + mosquitto_strerror(Rc), false);
}

void TMqttClient::Count(TMqttStats &Stats) const {
    Stats.Connected = FConnected;
    Stats.Connects = Connects;
    Stats.ConnectFailures = ConnectFailures;
}

// Takes Mutex itself, so it must be called without it. Gives true when the whole delay passed and
// false as soon as Stopping is set; other notifications on Changed do not shorten the wait,
// because the condition looks at Stopping alone.
bool TMqttClient::Pause(std::chrono::milliseconds Delay) {
    std::unique_lock Lock(Mutex);
    return !Changed.wait_for(Lock, Delay, [&] { return Stopping; });
}

// --- libmosquitto callbacks (client thread) ----------------------------------

void TMqttClient::OnConnect(mosquitto *, void *Self, int Rc, int, const mosquitto_property *) {
    auto *C = static_cast<TMqttClient *>(Self);
    std::lock_guard Lock(C->Mutex);
    // FConnected is set before the handler is called, so that what it publishes from Connected is
    // not dropped. The handler runs with Mutex held.
    if (Rc == 0) {
        C->FConnected = true;
        ++C->Connects;
        // A remembered problem means the log last spoke of trouble, hence "again"; it has to be
        // read before it is cleared.
        if (!C->LastProblem.empty())
            LogInfo("mqtt: connected to " + C->Where() + " again");
        else
            LogInfo("mqtt: connected to " + C->Where() + " as " + C->Mqtt.ClientId);
        C->LastProblem.clear();
        C->Handler.Connected();
    } else {
        // This count also tells RunConnection that the failure was dealt with here.
        ++C->ConnectFailures;
        const bool V5 = C->Protocol == MQTT_PROTOCOL_V5;
        // The same number means different things in the two versions, so each has its own table of
        // texts.
        const std::string Reason = V5 ? mosquitto_reason_string(Rc) : mosquitto_connack_string(Rc);
        C->Problem("the broker " + C->Where() + " refused the connection: " + Reason + " (" +
                       (V5 ? "reason code " : "return code ") + std::to_string(Rc) +
                       "); trying again with back-off",
                   true);
        // A broker of MQTT 3.1.1 only: speak that from now on.  Such a
        // broker answers the MQTT 5 CONNECT in its own terms (return code
        // 1, "unacceptable protocol version"), a newer one 0x84.
        if (V5 && (Rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || Rc == 1)) {
            // Takes effect at the next attempt, when Configure gives the version to the library.
            C->Protocol = MQTT_PROTOCOL_V311;
            LogWarning("mqtt: the broker does not speak MQTT 5; using MQTT 3.1.1");
        }
    }
    C->Changed.notify_all();
}

void TMqttClient::OnDisconnect(mosquitto *, void *Self, int Rc, const mosquitto_property *) {
    auto *C = static_cast<TMqttClient *>(Self);
    std::lock_guard Lock(C->Mutex);
    // Rc is the library's error code, or the reason code of a DISCONNECT
    // that an MQTT 5 broker sent (0x80 and above).
    if (C->FConnected && !C->Stopping && Rc != 0)
        C->Problem("the connection to " + C->Where() + " was lost (" +
                       (Rc >= 0x80 ? std::string("the broker said: ") + mosquitto_reason_string(Rc)
                                   : C->ErrorText(Rc)) +
                       "); connecting again",
                   false);
    // Cleared at once, so Publish stops handing messages to a connection that is gone.
    C->FConnected = false;
    C->Changed.notify_all();
}

void TMqttClient::OnPublish(mosquitto *, void *Self, int Mid, int Reason,
                            const mosquitto_property *) {
    auto *C = static_cast<TMqttClient *>(Self);
    std::lock_guard Lock(C->Mutex);
    // Farewell waits for this acknowledgement before it disconnects.
    if (Mid == C->OfflineMid) C->OfflineAcknowledged = true;
    C->Handler.Published(Mid, Reason);
    C->Changed.notify_all();
}

void TMqttClient::OnMessage(mosquitto *, void *Self, const mosquitto_message *Message,
                            const mosquitto_property *) {
    auto *C = static_cast<TMqttClient *>(Self);
    // Topic and payload are copied before the lock is taken. An empty message may have a null
    // payload with length 0, and max keeps a negative length from turning into a huge size.
    const std::string Topic = Message->topic ? Message->topic : "";
    const std::string Payload(static_cast<const char *>(Message->payload),
                              static_cast<size_t>(std::max(0, Message->payloadlen)));
    std::unique_lock Lock(C->Mutex);
    // The handler gets the lock itself, so it can let go of Mutex during long work.
    C->Handler.Message(Lock, Topic, Payload, Message->retain);
}

// libmosquitto's log: its errors are kept for the next message.  It may be
// called inside any library call, Mutex held or not.
void TMqttClient::OnLog(mosquitto *, void *Self, int Level, const char *Text) {
    // Kept under a mutex of its own: the library may log from inside a call made with Mutex held,
    // and taking Mutex again there could deadlock.
    if (Level != MOSQ_LOG_ERR || !Text) return;
    auto *C = static_cast<TMqttClient *>(Self);
    std::lock_guard Lock(C->LibraryErrorMutex);
    C->LibraryError = Text;
}

// --- the client thread -------------------------------------------------------

// Sets up the client for one connection; under Mutex.  Gives "" or what is
// wrong (a TLS file that cannot be used).
std::string TMqttClient::Configure(bool Fresh) {
    // Reinitialising wipes the callbacks, options, credentials and last will, which is why
    // everything below is set for each connection. A new client does not need it.
    if (!Fresh) mosquitto_reinitialise(Client, Mqtt.ClientId.c_str(), true, this);
    // Tells the library that the program runs its own threads instead of mosquitto_loop_start; its
    // handling of concurrent calls depends on it.
    mosquitto_threaded_set(Client, true);
    mosquitto_int_option(Client, MOSQ_OPT_PROTOCOL_VERSION, Protocol);
    mosquitto_connect_v5_callback_set(Client, &OnConnect);
    mosquitto_disconnect_v5_callback_set(Client, &OnDisconnect);
    mosquitto_publish_v5_callback_set(Client, &OnPublish);
    mosquitto_message_v5_callback_set(Client, &OnMessage);
    mosquitto_log_callback_set(Client, &OnLog);
    if (!Mqtt.Username.empty())
        mosquitto_username_pw_set(Client, Mqtt.Username.c_str(),
                                  HavePassword ? Password.c_str() : nullptr);
    // The broker publishes this retained message if the connection dies without a DISCONNECT. 7 is
    // the length of "offline", and the will must be set before connecting.
    mosquitto_will_set(Client, GatewayTopic.c_str(), 7, "offline", 1, true);
    if (Mqtt.Tls) {
        const std::string Ca = Mqtt.CaFile.string(), Cert = Mqtt.CertFile.string(),
                          Key = Mqtt.KeyFile.string();
        // Without a CA file the system's certificate directory is used; the library needs one of
        // the two.
        const int Rc = mosquitto_tls_set(
            Client, Ca.empty() ? nullptr : Ca.c_str(), Ca.empty() ? "/etc/ssl/certs" : nullptr,
            Cert.empty() ? nullptr : Cert.c_str(), Key.empty() ? nullptr : Key.c_str(), nullptr);
        if (Rc != MOSQ_ERR_SUCCESS)
            return std::string("the TLS files cannot be used: ") + mosquitto_strerror(Rc);
    }
    return "";
}

// What failed, with the library's own last error message where it gave one
// (OpenSSL's reason for a TLS failure).
std::string TMqttClient::ErrorText(int Rc) {
    // errno is read first, before another call can change it.
    std::string Text = Rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(Rc);
    while (!Text.empty() && Text.back() == '.') Text.pop_back();
    std::lock_guard Lock(LibraryErrorMutex);
    if (!LibraryError.empty()) Text += ": " + LibraryError;
    // Cleared once used, so an old library error is not attached to a later, unrelated problem.
    LibraryError.clear();
    return Text;
}

// One connection: from the attempt to its end.  Gives whether the broker
// accepted it; Stopped when the outlet stops.
bool TMqttClient::RunConnection(bool &Stopped) {
    // An errno left from earlier work would otherwise be reported as the cause of this failure.
    errno = 0;
    int Rc = mosquitto_connect_async(Client, Mqtt.Host.c_str(), Mqtt.Port, Mqtt.KeepaliveS);
    if (Rc != MOSQ_ERR_SUCCESS) {
        std::lock_guard Lock(Mutex);
        ++ConnectFailures;
        Problem(
            "cannot connect to " + Where() + ": " + ErrorText(Rc) + "; trying again with back-off",
            false);
        return false;
    }
    bool Accepted = false;
    for (;;) {
        // Waits at most 100 ms for traffic, so a stop is noticed soon even on a silent connection.
        // The callbacks take Mutex inside this call, so it is locked only afterwards.
        Rc = mosquitto_loop(Client, 100, 1);
        std::unique_lock Lock(Mutex);
        // Remembers that the broker accepted the connection: OnDisconnect may have cleared
        // FConnected by the time the loop reports the error.
        Accepted = Accepted || FConnected;
        if (Stopping) {
            // Farewell takes Mutex itself and runs the loop again, so the lock must go first.
            Lock.unlock();
            Farewell();
            Stopped = true;
            return Accepted;
        }
        if (Rc == MOSQ_ERR_SUCCESS) continue;
        // Still set only when OnDisconnect has not run; otherwise the loss was already logged
        // there. For a connection never accepted the counts decide: with AttemptFailures 3, a
        // refusal made ConnectFailures 4 and is skipped here, while a failed TCP connection leaves
        // it at 3 and is counted now.
        if (FConnected) {
            Problem("the connection to " + Where() + " was lost (" + ErrorText(Rc) +
                        "); connecting again",
                    false);
        } else if (!Accepted && ConnectFailures == AttemptFailures) {
            // Not refused by the broker (that was counted and logged in
            // OnConnect): the TCP or TLS connection failed.
            ++ConnectFailures;
            Problem("cannot connect to " + Where() + ": " + ErrorText(Rc) +
                        "; trying again with back-off",
                    false);
        }
        FConnected = false;
        Changed.notify_all();
        return Accepted;
    }
}

void TMqttClient::Loop() {
    // Doubled after each wait and capped: 16 s would become 32 s and is cut to 30 s.
    std::chrono::milliseconds Delay = MinReconnectDelay;
    // The first pass uses the client that Start made and has not connected yet, so it needs no
    // reinitialising.
    bool Fresh = true;
    for (;;) {
        bool Configured = true;
        {
            std::lock_guard Lock(Mutex);
            if (Stopping) return;
            FConnected = false;
            const std::string Error = Configure(Fresh);
            Fresh = false;
            if (!Error.empty()) {
                // Never without the TLS that was asked for.
                Problem(Error + "; not connecting until it can be used", true);
                Configured = false;
            }
            // Taken before the attempt, so RunConnection can tell whether OnConnect counted a
            // failure during it.
            AttemptFailures = ConnectFailures;
        }
        bool Stopped = false;
        const auto Began = TSteady::now();
        // The back-off starts again after a connection that lasted, not
        // after one that the broker accepts and then drops at once (it may
        // do so on every attempt).
        if (Configured && RunConnection(Stopped) && TSteady::now() - Began >= StableConnection)
            Delay = MinReconnectDelay;
        // Waits even after a stable connection, then for the first delay of 1 s, so a broker that
        // restarts is not called at once.
        if (Stopped || !Pause(Delay)) return;
        Delay = std::min<std::chrono::milliseconds>(Delay * 2, MaxReconnectDelay);
    }
}

// At stop: "offline" on the gateway's status (a clean disconnect sends no
// last will), the acknowledgements in flight, then DISCONNECT.
void TMqttClient::Farewell() {
    {
        std::lock_guard Lock(Mutex);
        if (!FConnected) return;
        // Reset before publishing, since the acknowledgement may come in any loop call after it.
        OfflineAcknowledged = false;
        Publish(GatewayTopic, "offline", true, &OfflineMid);
    }
    // A broker that does not answer delays the stop by about two seconds here; after that the
    // DISCONNECT is sent anyway.
    const auto Until = TSteady::now() + 2s;
    while (TSteady::now() < Until) {
        if (mosquitto_loop(Client, 50, 1) != MOSQ_ERR_SUCCESS) return;
        std::lock_guard Lock(Mutex);
        // Both are needed: the broker has the "offline" status, and the handler waits for no more
        // acknowledgements.
        if (OfflineAcknowledged && Handler.Settled()) break;
    }
    // This only queues the DISCONNECT, because the client is in threaded mode. The loop below
    // sends it and ends when the library reports the connection closed, or after one second.
    mosquitto_disconnect(Client);
    const auto DisconnectUntil = TSteady::now() + 1s;
    while (TSteady::now() < DisconnectUntil)
        if (mosquitto_loop(Client, 50, 1) != MOSQ_ERR_SUCCESS) break;
}

}  // namespace virede::gateway
