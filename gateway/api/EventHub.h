// The event stream's fan-out: one thread reads each new event from the
// store once, makes its Server-Sent Events text once, and queues the same
// bytes to every subscriber.  A subscriber whose client does not read is
// dropped once its queue passes a bound; the others never wait for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace virede::gateway::api {

struct TContext;

// One piece of a stream: an event (Id > 0) or a comment (Id 0).
struct TStreamItem {
    int64_t Id = 0;
    std::shared_ptr<const std::string> Controller;  // null for a comment
    std::shared_ptr<const std::string> Bytes;
};

class TEventSubscriber {
public:
    // Set at the start; read by the hub and the connection.
    int64_t Cursor = 0;      // the client has seen up to here
    int64_t LiveFrom = 0;    // the hub queues events above this id
    std::string Controller;  // empty: every controller
    std::string Authorization;
    std::string Principal;
    // The events above this id are still to be read from the store (a
    // catch-up); INT64_MAX once caught up.  Retention keeps them.
    std::atomic<int64_t> Needs{INT64_MAX};
    std::string SessionHash;  // an operator's stream: its session

    // The connection's side: Wake is called (from any thread) when there is
    // something to take.  Take moves what is queued into Out.
    void SetWake(std::function<void()> Wake);
    void Take(std::vector<TStreamItem> &Out);
    bool Ended() const;       // the stream is to end (Final says how)
    bool Overflowed() const;  // dropped: the client did not read
    std::string Final() const;

    // The hub's side.
    void Push(const std::vector<TStreamItem> &Items);
    void End(const std::string &LastWords);
    std::chrono::steady_clock::time_point LastPush() const;

private:
    void WakeUp();
    mutable std::mutex FMutex;
    std::vector<TStreamItem> FQueue;
    size_t FQueuedBytes = 0;
    bool FEnded = false;
    bool FOverflow = false;
    std::string FFinal;
    std::function<void()> FWake;
    std::chrono::steady_clock::time_point FLastPush = std::chrono::steady_clock::now();
};

class TEventHub {
public:
    // A subscriber's queue holds at most this many bytes; past it, the
    // subscriber is dropped (its client resumes with Last-Event-ID).
    static constexpr size_t MaxQueuedBytes = 1 << 20;

    explicit TEventHub(TContext &Context);
    ~TEventHub();
    void Start();
    void Stop();  // ends every stream with its last chunk

    // Registers a subscriber (sets its LiveFrom); false when stopping.
    bool Add(const std::shared_ptr<TEventSubscriber> &Subscriber);
    void Remove(const std::shared_ptr<TEventSubscriber> &Subscriber);
    // One message that is not a stored event (an alarm: its SSE text) to
    // every stream that takes Controller's; it has no id to resume from.
    void PublishAlarm(const std::string &Controller, const std::string &Text);
    // The lowest Needs of the subscribers: INT64_MAX when none reads the store.
    int64_t StoreFloor();
    // A message that is no stored event (no id: a client's Last-Event-ID
    // stays), to every stream that takes Controller's events now:
    // "event: Type" with Json as its data.  Not kept: a stream that opens
    // later does not get it.
    void Notice(const std::string &Controller, const std::string &Type, const std::string &Json);

private:
    void Run();
    void Publish(const std::vector<TStreamItem> &Items);
    void CheckSubscribers();
    void CheckNow();  // at most every CheckMs
    std::chrono::steady_clock::time_point FLastCheck = std::chrono::steady_clock::now();

public:
    // How often the credentials of open streams are checked again: a
    // session or token that ends loses its streams within a second.
    static constexpr int CheckMs = 250;

private:
    TContext &FContext;
    std::mutex FMutex;
    std::set<std::shared_ptr<TEventSubscriber>> FSubscribers;
    int64_t FTop = 0;  // the last id published
    bool FStopped = false;
    std::thread FThread;
};

// The events of the store from the subscriber's cursor up to its LiveFrom,
// one page at a time (appended to Out as stream text); true once the
// cursor is there.  Reads the store: called on a worker thread.
bool CatchUp(TContext &Context, TEventSubscriber &Subscriber, std::string &Out);

}  // namespace virede::gateway::api
