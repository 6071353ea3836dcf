// Events out of the store: pages (JSON), the CSV download, the event
// stream (Server-Sent Events) and the hourly counts.  Every event an outlet
// shows was read from the store, in id order, so a client that resumes
// after the last id it saw gets neither a gap nor a repeat.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>

#include "gateway/api/ApiInternal.h"
#include "gateway/api/CsvDownload.h"
#include "gateway/api/EventHub.h"
#include "gateway/common/Log.h"
#include "common/TimeText.h"
#include "records/Event.h"

namespace virede::gateway::api {

namespace {

TEventFilter FilterOf(const json &Q) {
    TEventFilter F;
    F.Controller = Q.value("controller", std::string());
    F.After = Q.value("after", int64_t{0});
    F.Before = Q.value("before", int64_t{0});
    // The cap is applied in 64 bits, before the cast to int: limit=5000 gives 1000, and no limit
    // gives 100.
    F.Limit = static_cast<int>(std::min<int64_t>(Q.value("limit", int64_t{100}), 1000));
    if (Q.contains("door")) F.Door = Q["door"].get<int>();
    if (Q.contains("card")) F.Card = Q["card"].get<uint32_t>();
    if (Q.contains("granted")) F.Granted = Q["granted"].get<bool>();
    F.Event = Q.value("event", std::string());
    if (Q.contains("person")) F.Person = Q["person"].get<int64_t>();
    F.PersonName = Q.value("q", std::string());
    F.From = Q.value("from", std::string());
    F.To = Q.value("to", std::string());
    F.Descending = Q.value("order", std::string("asc")) == "desc";
    return F;
}

// The id line is what a client sends back as Last-Event-ID when it reconnects, and the empty line
// at the end is what makes it deliver the event.
void AppendSseEvent(std::string &Out, const TEvent &E) {
    Out += "id: ";
    Out += std::to_string(E.Id);
    Out += "\nevent: event\ndata: ";
    AppendEventJson(Out, E);
    Out += "\n\n";
}

std::string SseEvent(const TEvent &E) {
    std::string Out;
    Out.reserve(512);
    AppendSseEvent(Out, E);
    return Out;
}

}  // namespace

namespace {

// The stream's token is still in the token file, under the same name.
bool StillValid(TContext &Context, const std::string &Authorization, const std::string &Name) {
    // Runs the same check as a new request that carries this Authorization header and no cookie,
    // so the token alone decides. The 401 written on failure goes into a response nobody sends.
    THttpRequest Probe;
    Probe.set_header("Authorization", Authorization);
    THttpResponse Ignored;
    const std::optional<TPrincipal> Principal = Authenticate(Context, Probe, Ignored);
    return Principal && Principal->Name == Name;
}

}  // namespace

// ---------------------------------------------------------------- subscriber

void TEventSubscriber::SetWake(std::function<void()> Wake) {
    std::lock_guard Lock(FMutex);
    FWake = std::move(Wake);
}

// Wake is copied under the lock and called without it, so that it may call Take or Ended, which
// lock FMutex themselves. A copy already made can therefore still run just after SetWake has
// replaced the function.
void TEventSubscriber::WakeUp() {
    std::function<void()> Wake;
    {
        std::lock_guard Lock(FMutex);
        Wake = FWake;
    }
    if (Wake) Wake();
}

void TEventSubscriber::Take(std::vector<TStreamItem> &Out) {
    std::lock_guard Lock(FMutex);
    // The swap keeps the lock short. What Out held before is dropped by the clear, so the caller
    // must have finished with it.
    Out.swap(FQueue);
    FQueue.clear();
    FQueuedBytes = 0;
}

bool TEventSubscriber::Ended() const {
    std::lock_guard Lock(FMutex);
    return FEnded;
}

bool TEventSubscriber::Overflowed() const {
    std::lock_guard Lock(FMutex);
    return FOverflow;
}

std::string TEventSubscriber::Final() const {
    std::lock_guard Lock(FMutex);
    return FFinal;
}

std::chrono::steady_clock::time_point TEventSubscriber::LastPush() const {
    std::lock_guard Lock(FMutex);
    return FLastPush;
}

// Queues the items this stream takes: those with no controller, and those of its own controller or
// of every one if it named none. An ended or overflowed stream takes nothing more. The bytes are
// shared with the other subscribers, not copied.
void TEventSubscriber::Push(const std::vector<TStreamItem> &Items) {
    bool Queued = false;
    {
        std::lock_guard Lock(FMutex);
        if (FEnded || FOverflow) return;
        for (const TStreamItem &I : Items) {
            if (I.Controller && !Controller.empty() && *I.Controller != Controller) continue;
            FQueuedBytes += I.Bytes->size();
            FQueue.push_back(I);
            Queued = true;
        }
        if (Queued) FLastPush = std::chrono::steady_clock::now();
        // The bound is looked at after the whole batch, so the queue can pass it for a moment.
        // Exactly 1048576 bytes still stay; one more drops the subscriber.
        if (FQueuedBytes > TEventHub::MaxQueuedBytes) {
            // The client does not keep up: its queue goes, and so does the
            // connection; it resumes from the store with Last-Event-ID.
            FOverflow = true;
            FQueue.clear();
            FQueuedBytes = 0;
        }
    }
    // Also wakes after an overflow, when the queue is empty again: the connection has to find out
    // that it was dropped.
    if (Queued) WakeUp();
}

// The first call decides the last words; later ones change nothing. What is already queued stays
// there and can still be taken.
void TEventSubscriber::End(const std::string &LastWords) {
    {
        std::lock_guard Lock(FMutex);
        if (FEnded) return;
        FEnded = true;
        FFinal = LastWords;
    }
    WakeUp();
}

// Each call reads one page of at most 500 events. With the cursor at 100, LiveFrom at 1700 and no
// id missing, the cursor goes to 600, 1100, 1600 and 1700, and the fourth call returns true.
bool CatchUp(TContext &Context, TEventSubscriber &Subscriber, std::string &Out) {
    if (Subscriber.Cursor >= Subscriber.LiveFrom) {
        Subscriber.Needs = INT64_MAX;
        return true;
    }
    TEventFilter F;
    F.Controller = Subscriber.Controller;
    F.After = Subscriber.Cursor;
    F.Limit = 500;
    const std::vector<TEvent> Events = Context.Store.Events(F);
    for (const TEvent &E : Events) {
        // Events above LiveFrom come through the hub's queue; sent here as well, the client would
        // get them twice.
        if (E.Id > Subscriber.LiveFrom) break;
        Out += SseEvent(E);
        Subscriber.Cursor = E.Id;
    }
    // A short page, or one that reaches LiveFrom, means nothing is left below it. The cursor then
    // jumps there even if the last matching event lies lower, as it does when the newest events
    // belong to other controllers.
    if (static_cast<int>(Events.size()) < F.Limit ||
        (!Events.empty() && Events.back().Id >= Subscriber.LiveFrom))
        Subscriber.Cursor = std::max(Subscriber.Cursor, Subscriber.LiveFrom);
    const bool Done = Subscriber.Cursor >= Subscriber.LiveFrom;
    Subscriber.Needs = Done ? INT64_MAX : Subscriber.Cursor;
    return Done;
}

// ---------------------------------------------------------------- hub

TEventHub::TEventHub(TContext &Context) : FContext(Context) {}

TEventHub::~TEventHub() { Stop(); }

// Publishing begins after the newest event stored now. If the store fails here, FTop stays 0 until
// a later read by Run moves it on.
void TEventHub::Start() {
    try {
        FTop = FContext.Store.LastEventId();
    } catch (const std::exception &E) {
        LogError(std::string("http: event stream: store: ") + E.what());
    }
    FThread = std::thread([this] { Run(); });
}

// FStopped is set in the same locked step that copies the set, so a subscriber is either in the
// copy and gets its End, or is refused by Add. A second call, such as the destructor's, finds the
// streams ended and no thread to join. The join lasts until Run comes back from its store read or
// wait.
void TEventHub::Stop() {
    std::set<std::shared_ptr<TEventSubscriber>> All;
    {
        std::lock_guard Lock(FMutex);
        FStopped = true;
        All = FSubscribers;
    }
    for (const auto &S : All) S->End(std::string());
    if (FThread.joinable()) FThread.join();
}

bool TEventHub::Add(const std::shared_ptr<TEventSubscriber> &Subscriber) {
    std::lock_guard Lock(FMutex);
    if (FStopped) return false;
    // Splits the events between the two readers: up to FTop they are CatchUp's, above it they are
    // pushed by Publish. Both sides depend on FTop moving only under this lock.
    Subscriber->LiveFrom = FTop;
    FSubscribers.insert(Subscriber);
    return true;
}

void TEventHub::Remove(const std::shared_ptr<TEventSubscriber> &Subscriber) {
    std::lock_guard Lock(FMutex);
    FSubscribers.erase(Subscriber);
}

// A subscriber in mid catch-up holds the floor down: with Needs of 40 and INT64_MAX the answer is
// 40. Remove takes a closed stream's Needs out of the reckoning.
int64_t TEventHub::StoreFloor() {
    std::lock_guard Lock(FMutex);
    int64_t Floor = INT64_MAX;
    for (const auto &S : FSubscribers) Floor = std::min(Floor, S->Needs.load());
    return Floor;
}

void TEventHub::Publish(const std::vector<TStreamItem> &Items) {
    // Under the lock, so that a subscriber added meanwhile has its
    // LiveFrom on one side of these events or the other, never between.
    std::lock_guard Lock(FMutex);
    // Each subscriber's lock is taken inside the hub's, and its Wake runs with the hub's lock
    // held. A Wake that called Add or Remove directly would block on itself.
    for (const auto &S : FSubscribers) S->Push(Items);
    // Items with Id 0 leave FTop alone, and the maximum keeps it from going back.
    for (const TStreamItem &I : Items) FTop = std::max(FTop, I.Id);
}

// Text is sent as it stands, so it must already be a whole message with its closing empty line.
void TEventHub::PublishAlarm(const std::string &Controller, const std::string &Text) {
    const TStreamItem Item{0, std::make_shared<const std::string>(Controller),
                           std::make_shared<const std::string>(Text)};
    std::lock_guard Lock(FMutex);
    for (const auto &S : FSubscribers) S->Push({Item});
}

void TEventHub::Notice(const std::string &Controller, const std::string &Type,
                       const std::string &Json) {
    // Json has to be on one line: a line break inside it would end the data field early.
    auto Bytes = std::make_shared<const std::string>("event: " + Type + "\ndata: " + Json + "\n\n");
    const std::vector<TStreamItem> Items{
        TStreamItem{0, std::make_shared<const std::string>(Controller), std::move(Bytes)}};
    std::lock_guard Lock(FMutex);
    if (FStopped) return;
    for (const auto &S : FSubscribers) S->Push(Items);
}

void TEventHub::CheckSubscribers() {
    std::vector<std::shared_ptr<TEventSubscriber>> All;
    {
        // Works on a copy, so that the store read and the token checks below do not hold up Add,
        // Remove or StoreFloor. The shared pointers keep a subscriber alive that is removed
        // meanwhile.
        std::lock_guard Lock(FMutex);
        All.assign(FSubscribers.begin(), FSubscribers.end());
    }
    // A token taken out of the token file (and SIGHUP), a session signed
    // out or run out, an operator disabled (by any gateway on the store, or
    // by the command line) ends its streams, as it ends its other requests.
    // Each token is checked once; the sessions are one read of the store.
    std::map<std::pair<std::string, std::string>, bool> Valid;
    std::optional<std::map<std::string, bool>> Sessions;
    static const auto KeepAlive = std::make_shared<const std::string>(": keep-alive\n\n");
    const auto Now = std::chrono::steady_clock::now();
    const int64_t NowS = NowSeconds();
    for (const auto &S : All) {
        bool Good = false;
        if (!S->SessionHash.empty()) {
            // Filled at the first operator's stream met in this round; with token streams only,
            // the sessions are not read at all.
            if (!Sessions) {
                try {
                    Sessions.emplace();
                    for (const TSessionRow &Row : FContext.Store.Sessions())
                        (*Sessions)[Row.IdHash] = SessionInForce(Row, FContext.Config.Auth, NowS);
                } catch (const std::exception &E) {
                    // A store that fails ends nobody's stream: the next
                    // round asks again.
                    LogError(std::string("http: event stream: sessions: ") + E.what());
                    return;
                }
            }
            // A session with no row in the store counts as ended, just like one no longer in
            // force.
            const auto It = Sessions->find(S->SessionHash);
            Good = It != Sessions->end() && It->second;
        } else {
            const auto Key = std::make_pair(S->Authorization, S->Principal);
            auto It = Valid.find(Key);
            if (It == Valid.end())
                It = Valid.emplace(Key, StillValid(FContext, S->Authorization, S->Principal)).first;
            Good = It->second;
        }
        if (!Good) {
            S->End(S->SessionHash.empty() ? ": the token is no longer valid\n\n"
                                          : ": the session has ended\n\n");
            continue;
        }
        // Timed from the last push, so a busy stream gets no keep-alives. The null controller lets
        // the comment through whatever controller the stream asked for.
        if (Now - S->LastPush() >= std::chrono::seconds(KeepAliveSeconds))
            S->Push({TStreamItem{0, nullptr, KeepAlive}});
    }
}

// Run calls this twice a turn, and the time limit makes the extra calls cheap. FLastCheck needs no
// lock, since it is used on the hub's thread alone.
void TEventHub::CheckNow() {
    const auto Now = std::chrono::steady_clock::now();
    if (Now - FLastCheck < std::chrono::milliseconds(CheckMs)) return;
    FLastCheck = Now;
    CheckSubscribers();
}

// One turn of the loop reads the store if that is due, publishes, checks the credentials and
// waits. After Start only this thread moves FTop, so the Top copied under the lock still holds
// while the store is read without it.
void TEventHub::Run() {
    using namespace std::chrono;
    bool StoreFailing = false;
    // The store is read when woken (this process's commits, and on
    // PostgreSQL the other gateways' ones: TStore::Listen), and besides
    // every Poll: the fallback for events committed by other gateways
    // unheard (no listening connection).  store.poll_ms sets it; by
    // default once a second with no stream open, at the pace of the
    // credentials' checks with some.
    const int PollMs = FContext.Config.Store.PollMs;
    bool Read = true;
    steady_clock::time_point ReadAt{};
    for (;;) {
        int64_t Top;
        bool Empty;
        {
            std::lock_guard Lock(FMutex);
            if (FStopped) return;
            Top = FTop;
            Empty = FSubscribers.empty();
        }
        if (Read) {
            ReadAt = steady_clock::now();
            try {
                if (Empty) {
                    // Nobody to tell: the last id moves on unread, unless a
                    // subscriber came in meanwhile.
                    const int64_t Last = FContext.Store.LastEventId();
                    std::lock_guard Lock(FMutex);
                    // If FTop is 100, Last is 105 and a subscriber came in with LiveFrom 100, FTop
                    // has to stay 100: the next read then brings it events 101 to 105, which a
                    // jump would have lost.
                    if (FSubscribers.empty()) FTop = std::max(FTop, Last);
                } else {
                    TEventFilter F;
                    F.After = Top;
                    F.Limit = 500;
                    const std::vector<TEvent> Events = FContext.Store.Events(F);
                    // Reset here too, because the continue after a full page skips the reset
                    // further down.
                    StoreFailing = false;
                    if (!Events.empty()) {
                        std::vector<TStreamItem> Items;
                        Items.reserve(Events.size());
                        std::shared_ptr<const std::string> Name;
                        for (const TEvent &E : Events) {
                            // Neighbouring events of one controller share a single name string.
                            if (!Name || *Name != E.Controller)
                                Name = std::make_shared<const std::string>(E.Controller);
                            Items.push_back(TStreamItem{
                                E.Id, Name, std::make_shared<const std::string>(SseEvent(E))});
                        }
                        Publish(Items);
                        // Read is still true, so the next turn fetches the following page without
                        // waiting.
                        if (static_cast<int>(Events.size()) == F.Limit) continue;  // more at once
                    }
                }
                StoreFailing = false;
            } catch (const std::exception &E) {
                // Only the first failure in a row is logged; a store that stays away would
                // otherwise fill the log at every retry.
                if (!StoreFailing) LogError(std::string("http: event stream: store: ") + E.what());
                StoreFailing = true;
            }
        }
        CheckNow();
        {
            // Looks again before waiting: a Stop during the read should not cost a full wait, and
            // Publish may have moved FTop, so that waiting on the old Top would take events
            // already sent for news.
            std::lock_guard Lock(FMutex);
            if (FStopped) return;
            Top = FTop;
        }
        // With streams open, the wait is also the pace of their
        // credentials' checks.
        const milliseconds Poll(PollMs > 0 ? PollMs : Empty ? 1000 : CheckMs);
        // A failing store is retried at the usual pace but no slower than once a second: a poll of
        // 5000 ms becomes 1000, one of 250 stays.
        const milliseconds Pace = StoreFailing ? std::min(Poll, milliseconds(1000)) : Poll;
        const auto Due = ReadAt + Pace - steady_clock::now();
        milliseconds Wait = std::max(milliseconds(1), duration_cast<milliseconds>(Due));
        // Wakes in time for the credentials' checks even if the poll is longer. Such a wake does
        // not by itself cause a read; that still needs a newer id or the end of Pace.
        if (!Empty) Wait = std::min(Wait, milliseconds(CheckMs));
        const int64_t Heard =
            FContext.Store.Notifier().WaitAfter(StoreFailing ? INT64_MAX : Top, Wait);
        // A failing store is tried again at least once a second.
        Read = (!StoreFailing && Heard > Top) || steady_clock::now() - ReadAt >= Pace;
        CheckNow();
    }
}

void HandleEvents(TContext &Context, TCall &Call) {
    const TEventFilter F = FilterOf(Call.Query);
    // An empty page hands the client its own cursor back, so it can ask again from the same place.
    int64_t Next = F.Descending ? F.Before : F.After;
    // Each row written straight into the body as the store reads it, the
    // bytes SendJson would give {"events": [...], "more": ..., "next": ...}.
    std::string Body;
    // Room for about 400 bytes a row, to spare the body repeated growth: a limit of 100 reserves
    // 40064 bytes.
    Body.reserve(64 + static_cast<size_t>(std::max(F.Limit, 0)) * 400);
    Body += "{\"events\":[";
    int Count = 0;
    Context.Store.ForEachEventView(F, [&](const TEventView &E) {
        if (Count++) Body += ',';
        AppendEventJson(Body, E);
        Next = E.Id;
    });
    // A full page counts as having more. If exactly 100 rows exist and the limit is 100, the
    // client is told true and finds the next page empty.
    Body += Count >= F.Limit ? "],\"more\":true,\"next\":" : "],\"more\":false,\"next\":";
    Body += std::to_string(Next);
    Body += "}\n";
    Call.Response.status = 200;
    Call.Response.body = std::move(Body);  // (set_content would copy it)
    Call.Response.set_header("Content-Type", "application/json");
}

// The cap of 1000 in FilterOf does not bound the download: SendPagedCsv sets the limit anew for
// each page and counts the rows by the query's own limit. Its reader runs after this handler has
// returned, so Context must outlive the download.
void HandleEventsCsv(TContext &Context, TCall &Call) {
    SendPagedCsv(
        Context, Call, FilterOf(Call.Query), EventCsvHeader, "events.csv", "CSV download",
        [&Context](const TEventFilter &F) { return Context.Store.Events(F); }, AppendEventCsvRow);
}

void HandleEventStream(TContext &Context, TCall &Call) {
    THttpResponse &Res = Call.Response;
    int64_t Cursor = 0;
    // Last-Event-ID goes before after=, because a reconnecting browser repeats the first URL,
    // whose after= is out of date by then.
    const std::string LastId = Call.Request.get_header_value("Last-Event-ID");
    if (!LastId.empty()) {
        // The same range as after=: 0..2^53-1, decimal digits only.
        const bool Digits =
            LastId.size() <= 16 && LastId.find_first_not_of("0123456789") == std::string::npos;
        // At most 16 digits always fit in 64 bits, so stoll cannot overflow; -1 sends other text
        // to the refusal below.
        Cursor = Digits ? std::stoll(LastId) : -1;
        if (Cursor < 0 || Cursor > MaxEventId) {
            SendError(Res, 400, "bad input",
                      "Last-Event-ID: '" + LastId.substr(0, 40) + "' is not an event id (0.." +
                          std::to_string(MaxEventId) + ")");
            return;
        }
    } else if (Call.Query.contains("after")) {
        Cursor = Call.Query["after"].get<int64_t>();
    } else {
        // With no starting point given, only events newer than this moment are sent. A store that
        // throws here does so before a stream's place is taken, so there is nothing to give back.
        Cursor = Context.Store.LastEventId();
    }
    const auto Busy = [&](const char *RetryAfter, const std::string &Message) {
        Res.set_header("Retry-After", RetryAfter);
        Res.set_header("Connection", "close");
        SendError(Res, 503, "busy", Message);
    };
    if (Context.Stopping || !Context.Hub) {
        Busy("2", "the gateway is stopping");
        return;
    }
    const int Max = Context.Config.Http.MaxStreams;
    // Counted first and compared after: with a maximum of 10 the eleventh stream makes it 11,
    // gives its place back and is refused. Every later way out without a stream must lower the
    // count too.
    if (++Context.Streams > Max) {
        --Context.Streams;
        Busy("5", "too many event streams are open (" + std::to_string(Max) +
                      ", http.max_streams); close one or try again later");
        return;
    }
    auto Subscriber = std::make_shared<TEventSubscriber>();
    Subscriber->Cursor = Cursor;
    // Set before Add, so that StoreFloor protects the events still to be caught up from the moment
    // the subscriber is in the set.
    Subscriber->Needs = Cursor;
    Subscriber->Controller = Call.Query.value("controller", std::string());
    Subscriber->Authorization = Call.Request.get_header_value("Authorization");
    Subscriber->Principal = Call.Principal.Name;
    // If this is not empty, CheckSubscribers judges the stream by its session; otherwise it checks
    // the Authorization header again.
    Subscriber->SessionHash = Call.Principal.SessionHash;
    // The hub may have stopped since the look at Stopping above.
    if (!Context.Hub->Add(Subscriber)) {
        --Context.Streams;
        Busy("2", "the gateway is stopping");
        return;
    }
    // The server takes it from here (HttpApi.cpp): it sends what the
    // subscriber is given, and gives back the stream's place at the end.
    Res.status = 200;
    Res.set_header("X-Accel-Buffering", "no");
    Res.headers.erase("Content-Type");
    Res.set_header("Content-Type", "text/event-stream");
    Res.stream = std::move(Subscriber);
}

// Counts events per controller in whole UTC hours, the current unfinished one last. At 10:25 with
// hours=3 the slots are 08:00, 09:00 and 10:00.
void HandleHourly(TContext &Context, TCall &Call) {
    const int64_t Hours = Call.Query.value("hours", int64_t{24});
    const std::time_t Now = std::time(nullptr);
    const std::time_t FirstHour = Now - Now % 3600 - (Hours - 1) * 3600;
    json HourList = json::array();
    std::map<std::string, size_t> Slot;
    for (int64_t I = 0; I < Hours; ++I) {
        const std::string H = common::UtcHourText(FirstHour + I * 3600);
        Slot[H] = static_cast<size_t>(I);
        HourList.push_back(H);
    }
    const std::string From = common::UtcHourText(FirstHour).substr(0, 19) + ".000Z";
    std::map<std::string, std::vector<int64_t>> Counts;
    std::vector<std::string> Order;
    // Configured controllers come first, in their configured order, and show zeros if they have no
    // events.
    for (const TControllerConfig &K : Context.Config.Controllers) {
        Counts[K.Name].assign(static_cast<size_t>(Hours), 0);
        Order.push_back(K.Name);
    }
    for (const THourCount &C : Context.Store.EventsPerHour(From)) {
        const auto S = Slot.find(C.Hour);
        // An hour outside the list, such as one that began after Now was taken, is left out.
        if (S == Slot.end()) continue;
        // A controller that has events but is not configured gets its row of zeros here; New is
        // true once for each name, so Order holds it once.
        auto [It, New] =
            Counts.try_emplace(C.Controller, std::vector<int64_t>(static_cast<size_t>(Hours), 0));
        if (New) Order.push_back(C.Controller);
        It->second[S->second] += C.Count;
    }
    json Controllers = json::array();
    // Goes by Order because the map would sort the controllers by name.
    for (const std::string &Name : Order) {
        int64_t Total = 0;
        for (int64_t N : Counts[Name]) Total += N;
        Controllers.push_back(json{{"name", Name}, {"counts", Counts[Name]}, {"total", Total}});
    }
    SendJson(Call.Response, 200,
             json{{"from", From}, {"hours", HourList}, {"controllers", Controllers}});
}

}  // namespace virede::gateway::api
