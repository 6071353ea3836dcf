/*
 * Builds the gateway's parts around one store, starts them in order, waits for signals and stops
 * them again. The parts hold references to each other and to the store, so the order of
 * declarations, starts and stops all matter. Events from the workers reach the outlets through
 * Observers, while commands pass the gate that asks Lockdown. Anything that can refuse the start
 * comes before Workers.Start, and a failure there stops what already runs. In the running state
 * the main thread does nothing but sigwait: SIGHUP reads the tokens again, SIGTERM and SIGINT end
 * the loop.
 */
#include "gateway/service/Service.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

#include "gateway/directory/DirectorySync.h"
#include "gateway/retention/Retention.h"
#include "gateway/api/HttpApi.h"
#include "gateway/links/LinkWorker.h"
#include "gateway/links/Lockdown.h"
#include "gateway/alarms/Alarms.h"
#include "gateway/common/Log.h"
#include "gateway/common/Metrics.h"
#include "gateway/mqtt/MqttOutlet.h"
#include "gateway/links/Observer.h"
#include "gateway/links/Ownership.h"
#include "gateway/config/StartChecks.h"
#include "gateway/store/Store.h"
#include "gateway/config/Tokens.h"
#include "gateway/webhooks/SyncWatch.h"
#include "gateway/webhooks/Webhooks.h"

namespace virede::gateway {

namespace {

// The stop and reload signals are taken by the main thread alone, with
// sigwait; every other thread starts with them blocked.
sigset_t ServiceSignals() {
    sigset_t Set;
    sigemptyset(&Set);
    sigaddset(&Set, SIGTERM);
    sigaddset(&Set, SIGINT);
    sigaddset(&Set, SIGHUP);
    return Set;
}

// Counted(1, "link", "links") gives "1 link"; 0 takes the plural, "0 links".
std::string Counted(size_t N, const char *One, const char *Many) {
    return std::to_string(N) + " " + (N == 1 ? One : Many);
}

}  // namespace

// Returns 1 when the start is refused and 0 after a stop by signal. Config is held by reference in
// parts that run on other threads, so it must stay unchanged until the return.
int RunService(const TConfig &Config) {
    const sigset_t Signals = ServiceSignals();
    // Threads inherit the mask of the thread that creates them, so this must precede the first
    // one. A thread with SIGTERM unblocked could take it with the default action and end the
    // process without the stops below.
    pthread_sigmask(SIG_BLOCK, &Signals, nullptr);
    // A peer that closes a connection must not end the process.
    signal(SIGPIPE, SIG_IGN);

    // Whatever can refuse the start is read before anything starts: the
    // files the configuration names (as --check-config does), the store,
    // the listening socket.  No controller is read before all of them.
    const TStartCheck Check = CheckStart(Config);
    for (const std::string &W : Check.Warnings) LogWarning(W);
    for (const std::string &E : Check.Errors) LogError(E);
    if (!Check.Errors.empty()) return 1;

    TTokenFile Tokens(Config.Auth.Tokens);
    std::string Error;
    if (!Tokens.Load(Error)) {
        LogError(Error);
        return 1;
    }
    // Only a warning: tokens added later can be taken in with SIGHUP, without a restart.
    if (Tokens.Count() == 0)
        LogWarning("no API tokens in " + Config.Auth.Tokens.string() +
                   ": add one with virede-gateway --config " + Config.File.string() +
                   " token new NAME");

    // Declared before the parts that use it, so on an early return it is destroyed after them.
    std::unique_ptr<TStore> Store;
    try {
        Store = OpenStore(Config.Store, Config.Gateway.Id);
    } catch (const TStoreError &E) {
        LogError(std::string("cannot open the store: ") + E.what());
        return 1;
    }

    std::vector<std::string> Names;
    for (const TControllerConfig &K : Config.Controllers) Names.push_back(K.Name);
    TOwnership Ownership(*Store, Config.Gateway.Id, Config.Gateway.LeaseS, Names);
    TObservers Observers;
    std::optional<TMqttOutlet> Mqtt;
    TWorkers Workers(Config, *Store, Observers, Ownership);
    // Lets Ownership ask which controllers answer. Workers is built later than Ownership and held
    // by reference here, so the function must not be called once Workers is gone.
    Ownership.SetReach([&Workers] {
        std::map<std::string, bool> Online;
        for (const TControllerStatus &S : Workers.Status()) Online[S.Name] = S.Online;
        return Online;
    });
    if (Config.Mqtt.Enabled) {
        Mqtt.emplace(Config, *Store, Workers, Ownership);
        // The address points into the optional, so Mqtt must not be emplaced again or reset while
        // Observers may call it.
        Observers.Add(&*Mqtt);
    }
    TLockdown Lockdown(Config, *Store, Workers, Ownership, Observers,
                       Config.Http.CommandDeadlineMs);
    Observers.Add(&Lockdown);
    Workers.SetGate([&Lockdown](const std::string &Controller, const TCheckedArguments &Arguments) {
        return Lockdown.Refusal(Controller, Arguments);
    });
    // Done before the API and the workers start, so the gate's first question already finds what
    // Load brings in.
    Lockdown.Load();
    TAlarms Alarms(Config, *Store, Ownership, Observers);
    Observers.Add(&Alarms);
    Alarms.SetCardSync(&Workers.Sync());
    // Reads a door through the same operation and checks as a request from outside. An unknown
    // controller, arguments that fail the check, and any outcome but Accepted all give an empty
    // optional, so the caller must treat that as "not known" and not as closed. The deadline lies
    // 2000 ms ahead.
    Alarms.SetDoorReader([&Workers](const std::string &Name, int Door) {
        std::optional<std::string> State;
        static const TOperation *const Read = FindOperation("door-status");
        const std::optional<TControllerRef> Ref = Workers.Find(Name);
        std::string Invalid;
        const auto Checked =
            Read && Ref ? CheckArguments(*Read, {{"door", Door}}, Invalid) : std::nullopt;
        if (!Checked) return State;
        const TResult R =
            Workers.Run(*Ref, *Checked, TClock::now() + std::chrono::milliseconds(2000));
        if (R.Outcome == TOutcome::Accepted && R.Data.contains("state") &&
            R.Data["state"].is_string())
            State = R.Data["state"].get<std::string>();
        return State;
    });
    TMetrics Metrics;
    THttpApi Api(Config, *Store, Workers, Tokens, Ownership, Metrics);
    Api.SetLockdown(Lockdown);
    Api.SetAlarms(Alarms);
    // The alarms to the event streams (an outlet like the others).
    struct TStreamAlarms final : TObserver {
        THttpApi &Api;
        explicit TStreamAlarms(THttpApi &Api) : Api(Api) {}
        void Alarm(const std::string &Controller, const std::string &Json, int64_t) override {
            Api.PublishAlarm(Controller, Json);
        }
    } StreamAlarms(Api);
    Metrics.Add([&Alarms](TMetricsWriter &Out) { Alarms.WriteMetrics(Out); });
    TRetention Retention(Config, *Store);
    Api.SetRetention(Retention);
    Observers.Add(&Api.Observer());

    // No other Start has been called yet, so this failure has nothing to stop.
    if (!Api.Start(Error)) {
        LogError(Error);
        return 1;
    }
    Ownership.Start();
    // From here on a failed start must undo the earlier ones itself: first the API, so that no new
    // requests come in, and the ownership last.
    if (Mqtt && !Mqtt->Start(Error)) {
        LogError(Error);
        Api.Stop();
        Ownership.Stop();
        return 1;
    }
    if (Mqtt) Metrics.Add([&Mqtt](TMetricsWriter &Out) { Mqtt->WriteMetrics(Out); });
    TWebhooks Webhooks(Config, *Store);
    if (!Webhooks.Start(Error)) {
        LogError(Error);
        Api.Stop();
        if (Mqtt) Mqtt->Stop();
        Ownership.Stop();
        return 1;
    }
    // The number is kept so that the callback, which refers to the local Webhooks, can be taken
    // out before Webhooks is stopped.
    const int WebhookMetrics =
        Metrics.Add([&Webhooks](TMetricsWriter &Out) { Webhooks.WriteMetrics(Out); });
    Observers.Add(&StreamAlarms);
    // Other gateways' commits to a shared store heard as they commit:
    // their events wake the outlets, their access changes the card sync.
    if (Config.Store.Listen)
        Store->Listen(
            [&Workers] { Workers.Sync().Changed(); },
            [](bool Warning, const std::string &Text) { (Warning ? LogWarning : LogInfo)(Text); });
    // Comes after the gate is set and the last observer is added, so the first thing read from a
    // controller already finds all its listeners.
    Workers.Start();
    // The sync states are recorded for the webhooks that ask for them.
    std::optional<TSyncWatch> SyncWatch;
    // One watch serves all webhooks: the first that lists "sync" creates it, and the test of
    // SyncWatch skips the rest.
    for (const TWebhookConfig &W : Config.Webhooks)
        if (!SyncWatch && std::count(W.Kinds.begin(), W.Kinds.end(), "sync"))
            SyncWatch.emplace(*Store, [&Workers] {
                std::vector<nlohmann::json> States;
                for (const TControllerStatus &S : Workers.Status()) {
                    nlohmann::json J = Workers.Sync().Status(S.Name, S.Online);
                    // A controller without a sync state gives null and is left out of the list.
                    if (!J.is_null()) States.push_back(std::move(J));
                }
                return States;
            });
    if (SyncWatch) SyncWatch->Start();
    Lockdown.Start();
    Alarms.Start();
    std::optional<TDirectorySync> Directory;
    if (Config.Directory.Enabled) {
        Directory.emplace(Config.Directory, *Store);
        Directory->Start();
        Metrics.Add([&Directory](TMetricsWriter &Out) { Directory->WriteMetrics(Out); });
    }

    // After the server (its streams' floor) and stopped before it.
    Retention.Start();
    const int RetentionMetrics =
        Metrics.Add([&Retention](TMetricsWriter &Out) { Retention.WriteMetrics(Out); });

    // An IPv6 address is written in brackets, as in a URL.
    const std::string Host = Config.Http.Host.find(':') == std::string::npos
                                 ? Config.Http.Host
                                 : "[" + Config.Http.Host + "]";
    // One line on stdout for whoever started the process, apart from the log. The port is asked of
    // the running server, not taken from the configuration.
    std::printf("virede-gateway ready http=%s:%u store=%s controllers=%zu links=%zu gateway=%s\n",
                Host.c_str(), static_cast<unsigned>(Api.Port()), Store->Describe().c_str(),
                Config.Controllers.size(), Config.Links.size(), Config.Gateway.Id.c_str());
    // stdout is buffered in full when it goes to a pipe or a file; without the flush a waiting
    // parent would not see the line.
    std::fflush(stdout);
    LogInfo("serving " + Counted(Config.Controllers.size(), "controller", "controllers") + " on " +
            Counted(Config.Links.size(), "link", "links") + "; store " + Store->Describe());

    for (;;) {
        int Signal = 0;
        // A failed wait leaves no usable signal number, so it just waits again.
        if (sigwait(&Signals, &Signal) != 0) continue;
        if (Signal == SIGHUP) {
            // A file that others may write now, or that is gone, changes
            // nothing: the tokens in force stay.
            const std::string Mode = TokenFileModeProblem(Config.Auth.Tokens);
            if (!Mode.empty())
                LogError(Mode + " (the tokens in force stay)");
            else if (Tokens.Load(Error, TIfMissing::Error))
                LogInfo("token file read again: " + Counted(Tokens.Count(), "token", "tokens"));
            else
                LogError(Error + " (the tokens in force stay)");
            continue;
        }
        // The set holds three signals and SIGHUP is dealt with above, so this is SIGTERM or
        // SIGINT.
        LogInfo(Signal == SIGTERM ? "SIGTERM: stopping" : "SIGINT: stopping");
        break;
    }

    // First, because its callback reaches into the workers' card sync. Alarms follows for a like
    // reason: its door reader runs commands on the workers.
    Store->StopListening();
    Alarms.Stop();
    // Taken out before the job stops, and while the API can still serve the metrics.
    Metrics.Remove(RetentionMetrics);
    Retention.Stop();
    Api.Stop();
    // Lockdown and the sync watch both use Workers, so they stop before it.
    Lockdown.Stop();
    if (Directory) Directory->Stop();
    if (SyncWatch) SyncWatch->Stop();
    // The workers stop before the webhooks and MQTT, so no new event arrives at an outlet that has
    // already stopped.
    Workers.Stop();
    Metrics.Remove(WebhookMetrics);
    Webhooks.Stop();
    if (Mqtt) Mqtt->Stop();
    // After the workers, so that the leases are looked after for as long as controllers may still
    // be addressed.
    Ownership.Stop();
    Store->Notifier().Stop();
    // The parts above keep their references to the store until the function returns, so each must
    // have stopped by now, and their destructors must not use it.
    Store.reset();
    LogInfo("stopped");
    return 0;
}

}  // namespace virede::gateway
