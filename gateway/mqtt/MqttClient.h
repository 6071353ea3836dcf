// Inside the MQTT outlet: the broker connection over libmosquitto.  The
// client thread runs the library's network loop and its callbacks, and
// connects again with back-off.  Every connection starts from a fresh
// client state (mosquitto_reinitialise), so nothing that the library
// queued for an earlier connection is sent twice by it; what must reach the
// broker is published again by the outlet instead.  The gateway's status
// topic carries "online" from the outlet and "offline" as the last will and
// at stop; MQTT 5 is spoken, or MQTT 3.1.1 with a broker that has no other.
//
// The client also holds the outlet's one mutex (Mutex, with Changed), which
// guards the state of every part of the outlet.  It is taken by the
// callbacks and held around mosquitto_publish, so that an acknowledgement
// cannot be seen before its message id was recorded; libmosquitto takes
// none of its own locks around a callback that mosquitto_publish would
// wait for.  It is never held while calling the store, the workers or the
// ownership.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace virede::gateway {

struct TMqttConfig;
struct TMqttStats;

// Text for one log line: control characters escaped as JSON does.
std::string Printable(const std::string &Text);

class TMqttClient {
public:
    // What the client tells the outlet, on the client thread with Mutex held.
    class THandler {
    public:
        // The broker accepted a connection.
        virtual void Connected() = 0;
        // A message of this client was acknowledged; Reason 0x80 and
        // above: not taken.
        virtual void Published(int Mid, int Reason) = 0;
        // A message on a subscribed topic; Lock (on Mutex) may be let go.
        virtual void Message(std::unique_lock<std::mutex> &Lock, const std::string &Topic,
                             const std::string &Payload, bool Retain) = 0;
        // Nothing published waits for its acknowledgement (at stop, before
        // DISCONNECT).
        virtual bool Settled() const = 0;

    protected:
        ~THandler() = default;
    };

    TMqttClient(const TMqttConfig &Mqtt, std::string GatewayTopic, THandler &Handler);
    ~TMqttClient();
    TMqttClient(const TMqttClient &) = delete;
    TMqttClient &operator=(const TMqttClient &) = delete;

    // Reads the password file, makes the client and starts the client
    // thread; false with Error when the password file or the TLS files
    // cannot be used.
    bool Start(std::string &Error);
    // After Stopping was set: waits for the client thread, which says
    // goodbye to the broker.
    void Join();
    // At stop, after Join(): no connection any more (under Mutex).
    void Close() { FConnected = false; }
    // Then: the library's client is gone (takes Mutex).
    void Destroy();

    // --- under Mutex ---------------------------------------------------
    mutable std::mutex Mutex;
    std::condition_variable Changed;
    bool Stopping = false;  // the outlet stops: every thread ends

    bool Connected() const { return FConnected; }
    // Publishes at QoS 1 while connected; a failure is logged.
    void Publish(const std::string &Topic, const std::string &Payload, bool Retain);
    // Publishes at QoS 1; false with Error when the library refused it.
    bool TryPublish(const std::string &Topic, const std::string &Payload, bool Retain, int &Mid,
                    std::string &Error);
    // With MQTT 5, the subscription options asked for (ignored with MQTT
    // 3.1.1, which has none).
    void Subscribe(const std::string &Filter, bool NoLocal, bool RetainAsPublished);
    // A problem for the log: the same text is logged again only after a
    // while, or after a connection.
    void Problem(const std::string &Text, bool Error);
    std::string Where() const;
    // The text of an MQTT 5 reason code.
    static std::string ReasonText(int Reason);
    void Count(TMqttStats &Stats) const;

    // Sleeps Delay unless stopping; gives false when stopping.  Takes Mutex.
    bool Pause(std::chrono::milliseconds Delay);

private:
    using TSteady = std::chrono::steady_clock;

    static void OnConnect(mosquitto *, void *Self, int Rc, int, const mqtt5__property *);
    static void OnDisconnect(mosquitto *, void *Self, int Rc, const mqtt5__property *);
    static void OnPublish(mosquitto *, void *Self, int Mid, int Reason, const mqtt5__property *);
    static void OnMessage(mosquitto *, void *Self, const mosquitto_message *Message,
                          const mqtt5__property *);
    static void OnLog(mosquitto *, void *Self, int Level, const char *Text);

    std::string Configure(bool Fresh);
    std::string ErrorText(int Rc);
    bool RunConnection(bool &Stopped);
    void Loop();
    void Farewell();
    void Publish(const std::string &Topic, const std::string &Payload, bool Retain, int *Mid);

    const TMqttConfig &Mqtt;
    const std::string GatewayTopic;
    THandler &Handler;
    std::string Password;
    bool HavePassword = false;

    mosquitto *Client = nullptr;
    bool FConnected = false;
    int Protocol;
    int OfflineMid = -1;  // the "offline" published at stop
    bool OfflineAcknowledged = false;
    uint64_t Connects = 0;
    uint64_t ConnectFailures = 0;
    uint64_t AttemptFailures = 0;  // ConnectFailures when the attempt began

    std::string LastProblem;
    TSteady::time_point LastProblemLogged{};
    std::mutex LibraryErrorMutex;
    std::string LibraryError;

    std::thread Thread;
};

}  // namespace virede::gateway
