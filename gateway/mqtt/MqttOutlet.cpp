// The MQTT outlet ties its parts together:
//
// - TMqttClient (MqttClient.h): the broker connection and its client
//   thread, and the outlet's one mutex;
// - TMqttOutbox (MqttOutbox.h): the outbox thread, which publishes every
//   stored event while this gateway holds the lease "outbox:mqtt";
// - TMqttCommands (MqttCommands.h): the command threads and the audit
//   thread of the door commands;
// - TMqttRetained (MqttRetained.h): the retained status and door states of
//   the controllers this gateway owns, and the doors left unsure at the
//   broker, read again.
//
// The outlet answers the client's callbacks: on a connection the
// subscriptions and what is retained, each message to its part.
#include "gateway/mqtt/MqttOutlet.h"

#include <map>
#include <mutex>

#include "gateway/config/Config.h"
#include "gateway/links/CardSync.h"
#include "gateway/common/Metrics.h"
#include "gateway/mqtt/MqttClient.h"
#include "gateway/mqtt/MqttCommands.h"
#include "gateway/mqtt/MqttOutbox.h"
#include "gateway/mqtt/MqttRetained.h"
#include "gateway/mqtt/MqttTopics.h"

namespace virede::gateway {

struct TMqttOutlet::TImpl final : TMqttClient::THandler {
    TImpl(const TConfig &Config, TStore &Store, TWorkers &Workers, TOwnership &Ownership)
        : Mqtt(Config.Mqtt),
          Client(Config.Mqtt, mqtt::GatewayStatusTopic(Config.Mqtt.Prefix, Config.Gateway.Id),
                 *this),
          Outbox(Config, Store, Client, [this] { Retained.Poll(); }),
          Commands(Config, Store, Workers, Ownership, Client,
                   [this](const TDoorKey &Key) { Retained.Read(Key); }),
          Retained(Config, Workers, Ownership, Client, Commands),
          GatewayTopic(mqtt::GatewayStatusTopic(Config.Mqtt.Prefix, Config.Gateway.Id)) {}

    const TMqttConfig &Mqtt;
    TMqttClient Client;
    TMqttOutbox Outbox;
    TMqttCommands Commands;
    TMqttRetained Retained;
    const std::string GatewayTopic;
    std::string LockdownTopic() const {
        return GatewayTopic.substr(0, GatewayTopic.rfind('/')) + "/lockdown";
    }
    bool Started = false;  // under Client.Mutex
    // PREFIX/gateway/ID/lockdown, retained (below the gateway's own topics,
    // which its access control grants); under Client.Mutex.
    std::string LockdownState;
    std::string AlarmsActiveTopic() const {
        return GatewayTopic.substr(0, GatewayTopic.rfind('/')) + "/alarms/active";
    }
    std::string AlarmsActive;  // the count last heard, "" before any; under Client.Mutex
    // The last drift notice of each controller, retained on
    // PREFIX/CONTROLLER/sync; under Client.Mutex.
    std::map<std::string, std::string> SyncNotices;
    void Drift(const std::string &Controller, const std::string &Notice) {
        std::lock_guard Lock(Client.Mutex);
        SyncNotices[Controller] = Notice;
        if (!Client.Stopping)
            Client.Publish(mqtt::SyncTopic(Mqtt.Prefix, Controller), Notice, true);
    }

    // On a new connection: the gateway's status, the retained state that
    // this gateway owns, discovery, the subscriptions.
    void Connected() override {
        Outbox.Rewind();
        // The subscriptions first: the broker takes a connection's packets
        // in order, so whoever sees this gateway "online" can be sure that
        // its commands are heard.
        Client.Subscribe(Mqtt.Prefix + "/gateway/+/status", false, false);
        // Not this gateway's own states back (MQTT 5): the retained ones
        // that were there before are what it looks for.
        Client.Subscribe(Mqtt.Prefix + "/+/doors/+/state", true, false);
        // A broker clears the retain flag of a message that it forwards to
        // a subscriber at once, unless the subscription asks for it as
        // published (MQTT 5): so a retained command is told from one that
        // is not, also while connected.
        if (Mqtt.Commands) Client.Subscribe(Mqtt.Prefix + "/+/doors/+/set", false, true);
        Client.Publish(GatewayTopic, "online", true);
        Retained.Republish();
        if (!LockdownState.empty()) Client.Publish(LockdownTopic(), LockdownState, true);
        if (!AlarmsActive.empty()) Client.Publish(AlarmsActiveTopic(), AlarmsActive, true);
        for (const auto &[Controller, Notice] : SyncNotices)
            Client.Publish(mqtt::SyncTopic(Mqtt.Prefix, Controller), Notice, true);
    }

    void Published(int Mid, int Reason) override { Outbox.Published(Mid, Reason); }

    void Message(std::unique_lock<std::mutex> &Lock, const std::string &Topic,
                 const std::string &Payload, bool Retain) override {
        if (auto Gateway = mqtt::ParseGatewayStatusTopic(Mqtt.Prefix, Topic)) {
            Commands.GatewayStatus(*Gateway, Payload);
            return;
        }
        if (auto Door = mqtt::ParseDoorStateTopic(Mqtt.Prefix, Topic)) {
            Retained.BrokerState(*Door, Payload);
            return;
        }
        if (!Mqtt.Commands) return;
        if (auto Door = mqtt::ParseDoorSetTopic(Mqtt.Prefix, Topic))
            Commands.Heard(Lock, *Door, Topic, Payload, Retain);
    }

    bool Settled() const override { return Outbox.Settled(); }
};

TMqttOutlet::TMqttOutlet(const TConfig &Config, TStore &Store, TWorkers &Workers,
                         TOwnership &Ownership)
    : FImpl(std::make_unique<TImpl>(Config, Store, Workers, Ownership)) {}

TMqttOutlet::~TMqttOutlet() { Stop(); }

bool TMqttOutlet::Start(std::string &Error) {
    TImpl &I = *FImpl;
    if (!I.Client.Start(Error)) return false;
    {
        std::lock_guard Lock(I.Client.Mutex);
        I.Started = true;
    }
    I.Outbox.Start();
    I.Commands.Start();
    return true;
}

void TMqttOutlet::Stop() {
    TImpl &I = *FImpl;
    {
        std::lock_guard Lock(I.Client.Mutex);
        if (!I.Started) return;
        I.Started = false;
        I.Client.Stopping = true;
        I.Commands.Abandon();
    }
    I.Client.Changed.notify_all();
    I.Commands.JoinCommands();
    I.Outbox.Join();
    I.Client.Join();
    I.Commands.StopAudits();
    int64_t Cursor = 0;
    bool Holder = false;
    {
        std::lock_guard Lock(I.Client.Mutex);
        Holder = I.Outbox.Leave(Cursor);
        I.Client.Close();
    }
    if (Holder) I.Outbox.Finish(Cursor);
    I.Client.Destroy();
}

bool TMqttOutlet::Connected() const {
    std::lock_guard Lock(FImpl->Client.Mutex);
    return FImpl->Client.Connected();
}

TMqttStats TMqttOutlet::Stats() const {
    const TImpl &I = *FImpl;
    std::lock_guard Lock(I.Client.Mutex);
    TMqttStats S;
    I.Client.Count(S);
    I.Outbox.Count(S);
    I.Commands.Count(S);
    return S;
}

void TMqttOutlet::WriteMetrics(TMetricsWriter &Out) const {
    const TMqttStats S = Stats();
    Out.Single("virede_mqtt_connected", "gauge", "1 while the broker connection is up",
               S.Connected ? 1 : 0);
    Out.Single("virede_mqtt_outbox_holder", "gauge", "1 while this gateway publishes the events",
               S.OutboxHolder ? 1 : 0);
    Out.Single("virede_mqtt_connects_total", "counter", "connections the broker accepted",
               S.Connects);
    Out.Single("virede_mqtt_connect_failures_total", "counter", "connection attempts that failed",
               S.ConnectFailures);
    Out.Single("virede_mqtt_events_published_total", "counter", "event messages published",
               S.EventsPublished);
    Out.Single("virede_mqtt_events_acknowledged_total", "counter",
               "event messages the broker acknowledged", S.EventsAcknowledged);
    Out.Single("virede_mqtt_events_refused_total", "counter", "event messages the broker refused",
               S.EventsRefused);
    Out.Single("virede_mqtt_commands_total", "counter", "door commands answered", S.Commands);
    Out.Single("virede_mqtt_cursor", "gauge", "last event id delivered in order", S.Cursor);
    Out.Single("virede_mqtt_in_flight", "gauge", "events published and not yet acknowledged",
               S.InFlight);
}

void TMqttOutlet::ControllerStatus(const std::string &Controller, bool Online,
                                   const std::string &LastSeen) {
    std::lock_guard Lock(FImpl->Client.Mutex);
    FImpl->Retained.ControllerStatus(Controller, Online, LastSeen);
}

void TMqttOutlet::DoorState(const std::string &Controller, int Door, const std::string &State) {
    std::lock_guard Lock(FImpl->Client.Mutex);
    FImpl->Retained.DoorState(Controller, Door, State);
}

void TMqttOutlet::Lockdown(const std::string &State) {
    std::lock_guard Lock(FImpl->Client.Mutex);
    FImpl->LockdownState = State;
    if (!FImpl->Client.Stopping) FImpl->Client.Publish(FImpl->LockdownTopic(), State, true);
}

void TMqttOutlet::Alarm(const std::string &Controller, const std::string &Json, int64_t Active) {
    std::lock_guard Lock(FImpl->Client.Mutex);
    FImpl->AlarmsActive = std::to_string(Active);
    if (FImpl->Client.Stopping) return;
    FImpl->Client.Publish(FImpl->Mqtt.Prefix + "/" + Controller + "/alarms", Json, false);
    FImpl->Client.Publish(FImpl->AlarmsActiveTopic(), FImpl->AlarmsActive, true);
}

void TMqttOutlet::OnDrift(const std::string &Controller, const std::string &Detail) {
    FImpl->Drift(Controller, TCardSync::DriftNotice(Controller, &Detail));
}

void TMqttOutlet::OnDriftEnded(const std::string &Controller) {
    FImpl->Drift(Controller, TCardSync::DriftNotice(Controller, nullptr));
}

}  // namespace virede::gateway
