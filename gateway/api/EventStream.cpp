// Events out of the store: pages (JSON), the CSV download, the event
// stream (Server-Sent Events) and the hourly counts.  Every event an outlet
// shows was read from the store, in id order, so a client that resumes
// after the last id it saw gets neither a gap nor a repeat.
#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <thread>

#include "ApiInternal.h"
#include "Log.h"
#include "common/TimeText.h"
#include "records/Event.h"

namespace virede::gateway::api {

namespace {

TEventFilter FilterOf(const json &Q) {
    TEventFilter F;
    F.Controller = Q.value("controller", std::string());
    F.After = Q.value("after", int64_t{0});
    F.Before = Q.value("before", int64_t{0});
    F.Limit = static_cast<int>(std::min<int64_t>(Q.value("limit", int64_t{100}), 1000));
    if (Q.contains("door")) F.Door = Q["door"].get<int>();
    if (Q.contains("card")) F.Card = Q["card"].get<uint32_t>();
    if (Q.contains("granted")) F.Granted = Q["granted"].get<bool>();
    F.Event = Q.value("event", std::string());
    F.From = Q.value("from", std::string());
    F.To = Q.value("to", std::string());
    F.Descending = Q.value("order", std::string("asc")) == "desc";
    return F;
}

void AppendSseEvent(std::string &Out, const TEvent &E) {
    Out += "id: ";
    Out += std::to_string(E.Id);
    Out += "\nevent: event\ndata: ";
    AppendEventJson(Out, E);
    Out += "\n\n";
}

}  // namespace

// The socket of the request's connection, found by its addresses (the
// server library does not hand it to handlers), or -1.  Used to see that
// a stream's client has gone, so that its place is given back within a
// second and not at the next keep-alive line, and to end a connection
// after an answer that says so (HttpApi.cpp).
int ConnectionSocket(const httplib::Request &Req) {
    if (Req.ssl) return SSL_get_fd(Req.ssl);
    DIR *Fds = opendir("/proc/self/fd");
    if (!Fds) return -1;
    int Found = -1;
    while (dirent *Entry = readdir(Fds)) {
        char *End = nullptr;
        const long Fd = std::strtol(Entry->d_name, &End, 10);
        if (End == Entry->d_name || *End != 0 || Fd == dirfd(Fds)) continue;
        sockaddr_storage Local{}, Peer{};
        socklen_t LocalLength = sizeof Local, PeerLength = sizeof Peer;
        if (getsockname(static_cast<int>(Fd), reinterpret_cast<sockaddr *>(&Local), &LocalLength) != 0 ||
            getpeername(static_cast<int>(Fd), reinterpret_cast<sockaddr *>(&Peer), &PeerLength) != 0)
            continue;
        char LocalPort[16], PeerHost[NI_MAXHOST], PeerPort[16];
        if (getnameinfo(reinterpret_cast<sockaddr *>(&Local), LocalLength, nullptr, 0, LocalPort,
                        sizeof LocalPort, NI_NUMERICSERV) != 0 ||
            getnameinfo(reinterpret_cast<sockaddr *>(&Peer), PeerLength, PeerHost, sizeof PeerHost,
                        PeerPort, sizeof PeerPort, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
            continue;
        if (std::atoi(LocalPort) == Req.local_port && std::atoi(PeerPort) == Req.remote_port &&
            Req.remote_addr == PeerHost) {
            Found = static_cast<int>(Fd);
            break;
        }
    }
    closedir(Fds);
    return Found;
}

namespace {

// The client closed its side (or the connection failed).
bool PeerGone(int Socket) {
    if (Socket < 0) return false;
    pollfd P{Socket, POLLRDHUP, 0};
    return poll(&P, 1, 0) > 0 && (P.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// The stream's token is still in the token file, under the same name.
bool StillValid(TContext &Context, const std::string &Authorization, const std::string &Name) {
    httplib::Request Probe;
    Probe.set_header("Authorization", Authorization);
    httplib::Response Ignored;
    const std::optional<TPrincipal> Principal = Authenticate(Context, Probe, Ignored);
    return Principal && Principal->Name == Name;
}

}  // namespace

void HandleEvents(TContext &Context, TCall &Call) {
    const TEventFilter F = FilterOf(Call.Query);
    const std::vector<TEvent> Events = Context.Store.Events(F);
    int64_t Next = F.Descending ? F.Before : F.After;
    if (!Events.empty()) Next = Events.back().Id;
    // Written straight into the body, the bytes SendJson would give
    // {"events": [...], "more": ..., "next": ...}.
    std::string Body;
    Body.reserve(64 + Events.size() * 400);
    Body += "{\"events\":[";
    for (size_t I = 0; I < Events.size(); ++I) {
        if (I) Body += ',';
        AppendEventJson(Body, Events[I]);
    }
    Body += static_cast<int>(Events.size()) >= F.Limit ? "],\"more\":true,\"next\":" : "],\"more\":false,\"next\":";
    Body += std::to_string(Next);
    Body += "}\n";
    Call.Response.status = 200;
    Call.Response.body = std::move(Body);  // (set_content would copy it)
    Call.Response.set_header("Content-Type", "application/json");
}

void HandleEventsCsv(TContext &Context, TCall &Call) {
    struct TState {
        TEventFilter Filter;
        int64_t Remaining = 0;
        std::string Pending;
        bool Finished = false;
    };
    auto State = std::make_shared<TState>();
    State->Filter = FilterOf(Call.Query);
    State->Remaining = Call.Query.value("limit", MaxCsvRows);
    // One page at a time; the first one here, so that a store that fails
    // at once is a 503 and not a cut download.
    const auto Page = [&Context](TState &S) {
        S.Filter.Limit = static_cast<int>(std::min<int64_t>(1000, S.Remaining));
        const std::vector<TEvent> Events = Context.Store.Events(S.Filter);
        for (const TEvent &E : Events) AppendEventCsvRow(S.Pending, E);
        S.Remaining -= static_cast<int64_t>(Events.size());
        if (!Events.empty()) (S.Filter.Descending ? S.Filter.Before : S.Filter.After) = Events.back().Id;
        if (static_cast<int>(Events.size()) < S.Filter.Limit || S.Remaining <= 0) S.Finished = true;
    };
    State->Pending = EventCsvHeader;
    Page(*State);
    Call.Response.status = 200;
    Call.Response.set_header("Content-Disposition", "attachment; filename=\"events.csv\"");
    Call.Response.set_chunked_content_provider(
        "text/csv; charset=utf-8", [&Context, State, Page](size_t, httplib::DataSink &Sink) {
            if (!State->Pending.empty()) {
                if (!Sink.write(State->Pending.data(), State->Pending.size())) return false;
                State->Pending.clear();
            }
            if (State->Finished) {
                Sink.done();
                return true;
            }
            // Stopping in the middle: cut, so that the client does not take
            // a part for the whole.
            if (Context.Stopping) return false;
            try {
                Page(*State);
            } catch (const std::exception &E) {
                // Headers are out: the download ends without its last
                // chunk, so that the client sees it was cut.
                LogError(std::string("http: CSV download: store: ") + E.what());
                return false;
            }
            return true;
        });
}

void HandleEventStream(TContext &Context, TCall &Call) {
    httplib::Response &Res = Call.Response;
    int64_t Cursor = 0;
    const std::string LastId = Call.Request.get_header_value("Last-Event-ID");
    if (!LastId.empty()) {
        // The same range as after=: 0..2^53-1, decimal digits only.
        const bool Digits = LastId.size() <= 16 && LastId.find_first_not_of("0123456789") == std::string::npos;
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
        Cursor = Context.Store.LastEventId();
    }
    if (Context.Stopping) {
        Res.set_header("Retry-After", "2");
        SendError(Res, 503, "busy", "the gateway is stopping");
        return;
    }
    if (++Context.Streams > MaxEventStreams) {
        --Context.Streams;
        Res.set_header("Retry-After", "5");
        SendError(Res, 503, "busy",
                  "too many event streams are open (" + std::to_string(MaxEventStreams) +
                      "); close one or try again later");
        return;
    }
    struct TState {
        int64_t Cursor = 0;
        std::string Controller;
        std::string Authorization;  // checked again on every turn
        std::string Principal;
        int Socket = -1;
        bool First = true;
        bool StoreFailing = false;
        std::chrono::steady_clock::time_point LastWrite = std::chrono::steady_clock::now();
    };
    auto State = std::make_shared<TState>();
    State->Cursor = Cursor;
    State->Controller = Call.Query.value("controller", std::string());
    State->Socket = ConnectionSocket(Call.Request);
    State->Authorization = Call.Request.get_header_value("Authorization");
    State->Principal = Call.Principal.Name;
    Res.status = 200;
    Res.set_header("X-Accel-Buffering", "no");
    Res.set_chunked_content_provider(
        "text/event-stream",
        [&Context, State](size_t, httplib::DataSink &Sink) {
            using namespace std::chrono;
            const auto Write = [&](const std::string &Text) {
                State->LastWrite = steady_clock::now();
                return Sink.write(Text.data(), Text.size());
            };
            // A token taken out of the token file (and SIGHUP) ends its
            // streams at once, as it ends its other requests.
            const auto EndInvalid = [&] {
                if (!Write(": the token is no longer valid\n\n")) return false;
                Sink.done();
                return true;
            };
            if (State->First) {
                State->First = false;
                if (!Write("retry: 2000\n: events after id " + std::to_string(State->Cursor) + "\n\n"))
                    return false;
            }
            if (Context.Stopping) {
                Sink.done();
                return true;
            }
            if (!StillValid(Context, State->Authorization, State->Principal)) return EndInvalid();
            int64_t WaitFrom = State->Cursor;
            try {
                // The last id first: a filtered stream then waits for ids
                // above what it has looked at, not above what it has sent.
                const int64_t Top = Context.Store.LastEventId();
                TEventFilter F;
                F.Controller = State->Controller;
                F.After = State->Cursor;
                F.Limit = 500;
                const std::vector<TEvent> Events = Context.Store.Events(F);
                State->StoreFailing = false;
                if (!Events.empty()) {
                    std::string Text;
                    Text.reserve(Events.size() * 440);
                    for (const TEvent &E : Events) AppendSseEvent(Text, E);
                    if (!Write(Text)) return false;
                    State->Cursor = Events.back().Id;
                    return true;
                }
                WaitFrom = std::max(State->Cursor, Top);
            } catch (const std::exception &E) {
                if (!State->StoreFailing) LogError(std::string("http: event stream: store: ") + E.what());
                State->StoreFailing = true;
                WaitFrom = INT64_MAX;  // just the pause
            }
            if (steady_clock::now() - State->LastWrite >= seconds(KeepAliveSeconds) &&
                !Write(": keep-alive\n\n"))
                return false;
            // Woken by this process's commits; the time-out is the poll for
            // events that other gateways commit to a shared store.
            Context.Store.Notifier().WaitAfter(WaitFrom, milliseconds(1000));
            if (PeerGone(State->Socket)) return false;
            if (Context.Stopping) Sink.done();
            else if (!StillValid(Context, State->Authorization, State->Principal)) return EndInvalid();
            return true;
        },
        [&Context](bool) { --Context.Streams; });
}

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
    for (const TControllerConfig &K : Context.Config.Controllers) {
        Counts[K.Name].assign(static_cast<size_t>(Hours), 0);
        Order.push_back(K.Name);
    }
    for (const THourCount &C : Context.Store.EventsPerHour(From)) {
        const auto S = Slot.find(C.Hour);
        if (S == Slot.end()) continue;
        auto [It, New] = Counts.try_emplace(C.Controller, std::vector<int64_t>(static_cast<size_t>(Hours), 0));
        if (New) Order.push_back(C.Controller);
        It->second[S->second] += C.Count;
    }
    json Controllers = json::array();
    for (const std::string &Name : Order) {
        int64_t Total = 0;
        for (int64_t N : Counts[Name]) Total += N;
        Controllers.push_back(json{{"name", Name}, {"counts", Counts[Name]}, {"total", Total}});
    }
    SendJson(Call.Response, 200, json{{"from", From}, {"hours", HourList}, {"controllers", Controllers}});
}

}  // namespace virede::gateway::api
