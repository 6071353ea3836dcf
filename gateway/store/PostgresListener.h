// Hears the other gateways of a PostgreSQL store: a connection of its own,
// on a thread of its own, that LISTENs to the channels the triggers of
// schema 22 notify (virede_events with the highest id a statement stored,
// virede_access after a change of the access data) and passes them on.
//
// Nothing waits on it: every wait is on the connection's socket in slices
// of SliceMs, so that Stop() ends it within that time whatever the server
// or the network does.  A connection that fails (a call unanswered within
// the deadline, the server gone, the network cut) is dropped and made again
// after a back-off (BackoffMinMs doubling to BackoffMaxMs).  Each time the
// channels are listened to again, both are passed on once as if notified
// (events with the highest id stored then), since what was committed while
// no connection listened was never told: nothing is lost, only heard late.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace virede::gateway {

class TPostgresListener {
public:
    static constexpr int SliceMs = 200;
    static constexpr int BackoffMinMs = 250;
    static constexpr int BackoffMaxMs = 10000;
    // With nothing heard for twice the deadline, a "SELECT 1" answered
    // within the deadline checks the connection: one that froze is given
    // up within three deadlines.

    struct THandlers {
        std::function<void(int64_t)> Events;  // the highest id committed
        std::function<void()> Access;
        // What the log says of the connection: Warning when it failed.
        std::function<void(bool Warning, const std::string &Text)> Log;
    };

    // Conninfo: libpq's key=value form; Describe: the store without secret
    // (for the log); DeadlineMs bounds every connect and call.
    TPostgresListener(std::string Conninfo, std::string Describe, int DeadlineMs,
                      THandlers Handlers);
    ~TPostgresListener();
    TPostgresListener(const TPostgresListener &) = delete;
    TPostgresListener &operator=(const TPostgresListener &) = delete;

    void Stop();
    bool Listening() const { return FListening; }

private:
    void Run();

    const std::string FConninfo;
    const std::string FDescribe;
    const int FDeadlineMs;
    const THandlers FHandlers;
    std::atomic<bool> FListening{false};
    std::mutex FMutex;
    std::condition_variable FWake;
    bool FStopping = false;  // under FMutex; FStop mirrors it for the loops
    std::atomic<bool> FStop{false};
    std::thread FThread;  // last: starts once the rest is built
};

}  // namespace virede::gateway
