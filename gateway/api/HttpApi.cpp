// The HTTP server: Boost.Beast's parser on Boost.Asio (TLS with OpenSSL
// when a certificate and key are configured).  A few I/O threads serve
// every connection; a connection costs its socket and its buffers, never a
// thread.  Handlers, which may block on the store or wait for a
// controller's link, run on a bounded pool of workers (http.threads) while
// their connection waits; the few reads that wait for nothing are answered
// on the I/O thread (OnIoThread).
//
// Requests are read strictly: the header within http.header_timeout_s and
// the whole request within http.request_timeout_s (408 past them), headers
// bounded in size and number, a body only where one is allowed and only
// framed one way, the body limit answered from Content-Length before the
// body is read (Expect: 100-continue answered at once).  Every refusal
// closes the connection, so that nothing the client sent after it is read
// as a request.  Pipelined requests are answered in order.  Every answer
// carries the same security headers; every answer is a whole document
// (Range headers are ignored).
#include "gateway/api/HttpApi.h"

#include <sys/resource.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "gateway/api/ApiInternal.h"
#include "gateway/api/EventHub.h"
#include "gateway/common/Log.h"
#include "gateway/links/CardSync.h"
#include "gateway/links/Observer.h"
#include "gateway/store/Store.h"
#include "gateway/retention/Retention.h"

namespace virede::gateway {

using namespace api;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Fixed bounds of a request's head.
constexpr size_t MaxHeaderBytes = 16384;  // request line and headers together
constexpr size_t MaxHeaderCount = 100;
constexpr size_t MaxTargetBytes = 8192;
// Connections past http.max_connections that are still told why (503)
// before they are closed; beyond these they are closed at once.
constexpr int MaxRefusing = 256;
// Connections taken from the listen queue in one turn of the accept loop.
constexpr int MaxAcceptBurst = 256;
// What is read and thrown away after a refusal, so that the close does not
// reset the connection under the answer before the client has read it.
constexpr size_t DrainBytes = 1 << 20;
constexpr auto DrainTime = std::chrono::seconds(2);
// How long a stop waits for requests in flight.
constexpr auto StopGrace = std::chrono::seconds(5);

const auto Awaitable = asio::as_tuple(asio::use_awaitable);

const char *OutcomeOfStatus(int Status) {
    switch (Status) {
        case 400: return "bad input";
        case 408: return "time-out";
        case 413: return "too large";
        case 414: return "too large";
        case 431: return "too large";
        case 503: return "busy";
        default: return "error";
    }
}

// Content types compressed when the client accepts gzip: their answers
// vary with Accept-Encoding.
bool Compressible(const std::string &Type) {
    return (Type.rfind("text/", 0) == 0 && Type.rfind("text/event-stream", 0) != 0) ||
           Type == "image/svg+xml" || Type.rfind("application/javascript", 0) == 0 ||
           Type.rfind("application/json", 0) == 0 || Type == "application/xml" ||
           Type == "application/xhtml+xml";
}

bool AcceptsGzip(const THttpRequest &Req) {
    const std::string Value = Req.get_header_value("Accept-Encoding");
    size_t At = 0;
    while (At < Value.size()) {
        size_t Comma = Value.find(',', At);
        if (Comma == std::string::npos) Comma = Value.size();
        std::string Item = Value.substr(At, Comma - At);
        At = Comma + 1;
        const size_t B = Item.find_first_not_of(" \t");
        if (B == std::string::npos) continue;
        Item = Item.substr(B);
        const size_t Semi = Item.find(';');
        std::string Name = Item.substr(0, Semi);
        while (!Name.empty() && (Name.back() == ' ' || Name.back() == '\t')) Name.pop_back();
        if (::strcasecmp(Name.c_str(), "gzip") != 0) continue;
        // "gzip;q=0" refuses it.
        if (Semi != std::string::npos) {
            const std::string Params = Item.substr(Semi + 1);
            const size_t Q = Params.find("q=");
            if (Q != std::string::npos && std::strtod(Params.c_str() + Q + 2, nullptr) <= 0)
                return false;
        }
        return true;
    }
    return false;
}

std::optional<std::string> Gzip(const std::string &Data) {
    z_stream Z{};
    if (deflateInit2(&Z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    std::string Out(deflateBound(&Z, static_cast<uLong>(Data.size())) + 32, '\0');
    Z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(Data.data()));
    Z.avail_in = static_cast<uInt>(Data.size());
    Z.next_out = reinterpret_cast<Bytef *>(Out.data());
    Z.avail_out = static_cast<uInt>(Out.size());
    const int Rc = deflate(&Z, Z_FINISH);
    Out.resize(Z.total_out);
    deflateEnd(&Z);
    if (Rc != Z_STREAM_END) return std::nullopt;
    return Out;
}

int HexValue(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

// %XX decoded (a malformed escape is kept as it is); '+' is a space in a
// query string.
std::string Decode(std::string_view Text, bool Query) {
    std::string Out;
    Out.reserve(Text.size());
    for (size_t I = 0; I < Text.size(); ++I) {
        const char C = Text[I];
        if (C == '%' && I + 2 < Text.size() && HexValue(Text[I + 1]) >= 0 &&
            HexValue(Text[I + 2]) >= 0) {
            Out += static_cast<char>(HexValue(Text[I + 1]) * 16 + HexValue(Text[I + 2]));
            I += 2;
        } else if (Query && C == '+') {
            Out += ' ';
        } else {
            Out += C;
        }
    }
    return Out;
}

void SplitTarget(THttpRequest &Req) {
    std::string_view Target = Req.target;
    const size_t Hash = Target.find('#');
    if (Hash != std::string_view::npos) Target = Target.substr(0, Hash);
    const size_t Question = Target.find('?');
    Req.path = Decode(Target.substr(0, Question), false);
    if (Question == std::string_view::npos) return;
    std::string_view Query = Target.substr(Question + 1);
    while (!Query.empty()) {
        const size_t Amp = Query.find('&');
        const std::string_view Pair = Query.substr(0, Amp);
        Query = Amp == std::string_view::npos ? std::string_view() : Query.substr(Amp + 1);
        if (Pair.empty()) continue;
        const size_t Eq = Pair.find('=');
        Req.params.emplace(
            Decode(Pair.substr(0, Eq), true),
            Eq == std::string_view::npos ? std::string() : Decode(Pair.substr(Eq + 1), true));
    }
}

// A Range header that names byte ranges the way RFC 9110 writes them.
bool ReadableRange(const std::string &Value) {
    if (Value.rfind("bytes=", 0) != 0) return false;
    std::string_view Rest = std::string_view(Value).substr(6);
    if (Rest.empty()) return false;
    while (!Rest.empty()) {
        const size_t Comma = Rest.find(',');
        std::string_view Item = Rest.substr(0, Comma);
        Rest = Comma == std::string_view::npos ? std::string_view() : Rest.substr(Comma + 1);
        while (!Item.empty() && (Item.front() == ' ' || Item.front() == '\t'))
            Item.remove_prefix(1);
        while (!Item.empty() && (Item.back() == ' ' || Item.back() == '\t')) Item.remove_suffix(1);
        const size_t Dash = Item.find('-');
        if (Dash == std::string_view::npos) return false;
        const std::string_view A = Item.substr(0, Dash), B = Item.substr(Dash + 1);
        const auto Digits = [](std::string_view T) {
            return !T.empty() && T.size() <= 18 &&
                   T.find_first_not_of("0123456789") == std::string_view::npos;
        };
        if (A.empty() ? !Digits(B) : (!Digits(A) || (!B.empty() && !Digits(B)))) return false;
        if (!A.empty() && !B.empty() && std::stoll(std::string(A)) > std::stoll(std::string(B)))
            return false;
    }
    return true;
}

// The headers every answer carries, and those that depend on its type.
void Decorate(const THttpRequest &Req, THttpResponse &Res) {
    const auto Add = [&](const char *Name, const char *Value) {
        if (!Res.has_header(Name)) Res.set_header(Name, Value);
    };
    Add("Content-Security-Policy",
        "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
    Add("X-Content-Type-Options", "nosniff");
    Add("Referrer-Policy", "no-referrer");
    Add("X-Frame-Options", "DENY");
    if (Req.path.rfind("/api/", 0) == 0 || Req.path == "/metrics" || Req.path == "/healthz" ||
        Req.path == "/readyz")
        Add("Cache-Control", "no-store");
    else
        Add("Cache-Control", "no-cache");
    if (Compressible(Res.get_header_value("Content-Type"))) Add("Vary", "Accept-Encoding");
}

// A JSON error made by the server itself (the request never reached a
// handler).
THttpResponse Refusal(int Status, const std::string &Message) {
    THttpResponse Res;
    SendError(Res, Status, OutcomeOfStatus(Status), Message);
    Res.set_header("Connection", "close");
    return Res;
}

std::string Clean(const std::string &Value) {
    std::string Out = Value;
    for (char &C : Out)
        if (C == '\r' || C == '\n' || C == '\0') C = ' ';
    return Out;
}

// The status line and headers of an answer (Length: its Content-Length,
// or none when negative).
std::string Head(const THttpResponse &Res, long long Length, bool Chunked, bool Close) {
    std::string Out = "HTTP/1.1 " + std::to_string(Res.status) + " ";
    const auto Reason = bhttp::obsolete_reason(static_cast<bhttp::status>(Res.status));
    Out.append(Reason.data(), Reason.size());
    Out += "\r\n";
    for (const auto &[Name, Value] : Res.headers) {
        if (::strcasecmp(Name.c_str(), "Content-Length") == 0 ||
            ::strcasecmp(Name.c_str(), "Connection") == 0 ||
            ::strcasecmp(Name.c_str(), "Transfer-Encoding") == 0)
            continue;
        Out += Clean(Name) + ": " + Clean(Value) + "\r\n";
    }
    if (Chunked)
        Out += "Transfer-Encoding: chunked\r\n";
    else if (Length >= 0)
        Out += "Content-Length: " + std::to_string(Length) + "\r\n";
    if (Close) Out += "Connection: close\r\n";
    Out += "\r\n";
    return Out;
}

std::string ChunkHead(size_t Size) {
    char Buffer[24];
    std::snprintf(Buffer, sizeof Buffer, "%zx\r\n", Size);
    return Buffer;
}

// Raises the soft limit of open descriptors to the hard one: every
// connection and every event stream holds one.
rlim_t RaiseDescriptorLimit() {
    rlimit Limit{};
    if (::getrlimit(RLIMIT_NOFILE, &Limit) != 0) return 1024;
    if (Limit.rlim_cur < Limit.rlim_max) {
        rlimit Raised = Limit;
        Raised.rlim_cur = Limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &Raised) == 0) Limit = Raised;
    }
    return Limit.rlim_cur;
}

}  // namespace

class TSessionBase;

// The workers' word for the event stream: a card list's drift and its end
// as "event: sync" messages, while the hub runs.
struct TStreamObserver : TObserver {
    std::mutex Mutex;
    std::shared_ptr<TEventHub> Hub;
    void Send(const std::string &Controller, const std::string &Json) {
        std::shared_ptr<TEventHub> H;
        {
            std::lock_guard Lock(Mutex);
            H = Hub;
        }
        if (H) H->Notice(Controller, "sync", Json);
    }
    void OnDrift(const std::string &Controller, const std::string &Detail) override {
        Send(Controller, TCardSync::DriftNotice(Controller, &Detail));
    }
    void OnDriftEnded(const std::string &Controller) override {
        Send(Controller, TCardSync::DriftNotice(Controller, nullptr));
    }
};

struct THttpApi::TImpl {
    TContext Context;
    TStreamObserver StreamObserver;
    bool Started = false;
    uint16_t Port = 0;
    int MaxConnections = 0;
    std::atomic<int> Connections{0};
    std::atomic<int> Refusing{0};
    std::atomic<int> InFlight{0};

    std::mutex SessionsMutex;
    std::list<std::weak_ptr<TSessionBase>> Sessions;

    // Destroyed in reverse: the workers' queued tasks go before the
    // io_context whose strands they would resume.
    std::unique_ptr<asio::io_context> Io;
    std::optional<asio::ssl::context> Ssl;
    std::unique_ptr<tcp::acceptor> Acceptor;
    // The accept loop and the stop's close of the acceptor, never at once.
    std::optional<asio::strand<asio::io_context::executor_type>> AcceptStrand;
    std::unique_ptr<asio::thread_pool> Workers;
    std::vector<std::thread> IoThreads;

    TImpl(const TConfig &Config, TStore &Store, TWorkers &Workers, TTokenFile &Tokens,
          TOwnership &Ownership, const TMetrics &Metrics)
        : Context{Config, Store, Workers, Tokens, Ownership, Metrics} {}

    asio::awaitable<void> Accept();
    void Admit(tcp::socket Socket);  // a new connection, served or refused
};

// Runs Fn on a worker and resumes the coroutine on its own executor.
template <class F>
asio::awaitable<void> OnWorker(asio::thread_pool &Pool, F &Fn) {
    co_await asio::async_initiate<const asio::use_awaitable_t<> &, void()>(
        [&Pool, &Fn](auto Handler) {
            asio::post(Pool, [&Fn, Handler = std::move(Handler)]() mutable {
                Fn();
                auto Executor = asio::get_associated_executor(Handler);
                asio::post(Executor, std::move(Handler));
            });
        },
        asio::use_awaitable);
}

// Reads answered on the connection's I/O thread, without the hop to the
// workers and back (two thread wake-ups, about half the cost of a small
// answer): those that wait for nothing.  /healthz; the controllers' state
// while its snapshot is fresh (a build reads the store's counters: it goes
// to a worker); a page of events when the store is SQLite (a bounded,
// indexed read of a local file; PostgreSQL may wait on its network).
// Never a door command, a sign-in session (checked in the store, and
// touched), a download or a stream.  VIREDE_HTTP_NO_INLINE sends every
// request to the workers (for comparison, docs/PERFORMANCE.md).
bool OnIoThread(THttpApi::TImpl &Impl, const THttpRequest &Req) {
    static const bool Off = std::getenv("VIREDE_HTTP_NO_INLINE") != nullptr;
    if (Off || (Req.method != "GET" && Req.method != "HEAD")) return false;
    if (Req.path == "/healthz") return true;
    if (!Req.has_header("Authorization")) return false;
    constexpr std::string_view One = "/api/v1/controllers/";
    if (Req.path == "/api/v1/controllers" ||
        (Req.path.size() > One.size() && Req.path.compare(0, One.size(), One) == 0 &&
         Req.path.find('/', One.size()) == std::string::npos))
        return Impl.Context.Controllers->Fresh();
    return Req.path == "/api/v1/events" && !Impl.Context.Config.Store.Sqlite.empty();
}

class TSessionBase {
public:
    virtual ~TSessionBase() = default;
    // From any thread: a stop ends the connection now if it is between
    // requests or reading one; a request in flight finishes first.
    virtual void Interrupt() = 0;
};

template <class TStream>
class TSession : public TSessionBase, public std::enable_shared_from_this<TSession<TStream>> {
public:
    TSession(THttpApi::TImpl &Impl, TStream Stream, bool Refuse)
        : FImpl(Impl),
          FStream(std::move(Stream)),
          FTimer(FStream.get_executor()),
          FSignal(FStream.get_executor()),
          FRefuse(Refuse) {}

    asio::awaitable<void> Run();

    void Interrupt() override {
        asio::post(FStream.get_executor(), [Self = this->shared_from_this()] {
            if (Self->FReading) Self->Socket().cancel();
            Self->FSignal.cancel();
        });
    }

private:
    tcp::socket &Socket() { return beast::get_lowest_layer(FStream); }

    // Cancels what the connection waits for once Deadline passes.
    void Arm(std::chrono::steady_clock::time_point Deadline) {
        FTimedOut = false;
        FTimer.expires_at(Deadline);
        FTimer.async_wait([Self = this->shared_from_this()](error_code Ec) {
            if (Ec) return;
            Self->FTimedOut = true;
            Self->Socket().cancel();
        });
    }
    void Disarm() { FTimer.cancel(); }

    template <class TBuffers>
    asio::awaitable<bool> Write(const TBuffers &Buffers) {
        Arm(std::chrono::steady_clock::now() +
            std::chrono::seconds(FImpl.Context.Config.Http.RequestTimeoutS));
        auto [Ec, N] = co_await asio::async_write(FStream, Buffers, Awaitable);
        Disarm();
        co_return !Ec;
    }
    asio::awaitable<bool> WriteText(std::string Text) {
        const asio::const_buffer Buffer = asio::buffer(Text);
        const bool Ok = co_await Write(Buffer);
        co_return Ok;
    }

    asio::awaitable<void> Refuse(THttpResponse Res, const THttpRequest *Req);
    asio::awaitable<void> RefuseWith(int Status, std::string Message, const THttpRequest *Req) {
        THttpResponse Res = Refusal(Status, Message);
        co_await Refuse(std::move(Res), Req);
    }
    asio::awaitable<void> Close(bool Drain);
    asio::awaitable<bool> Answer(const THttpRequest &Req, THttpResponse &Res, bool Close);
    asio::awaitable<void> Stream(THttpResponse &Res);
    asio::awaitable<void> WatchPeer();

    THttpApi::TImpl &FImpl;
    TStream FStream;
    beast::flat_buffer FBuffer;
    asio::steady_timer FTimer;
    asio::steady_timer FSignal;  // wakes a waiting event stream
    bool FRefuse = false;
    bool FReading = false;
    bool FTimedOut = false;
    bool FPeerGone = false;
    bool FWoken = false;
};

template <class TStream>
asio::awaitable<void> TSession<TStream>::Close(bool Drain) {
    error_code Ec;
    if constexpr (!std::is_same_v<TStream, tcp::socket>) {
        Arm(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        co_await FStream.async_shutdown(Awaitable);
        Disarm();
    }
    Socket().shutdown(tcp::socket::shutdown_send, Ec);
    if (Drain && !FImpl.Context.Stopping) {
        // Read away (a bounded amount of) what the client still sends, so
        // that closing does not reset the connection under the answer.
        Arm(std::chrono::steady_clock::now() + DrainTime);
        std::array<char, 16384> Sink;
        size_t Total = 0;
        while (Total < DrainBytes) {
            auto [ReadEc, N] = co_await Socket().async_read_some(asio::buffer(Sink), Awaitable);
            if (ReadEc) break;
            Total += N;
        }
        Disarm();
    }
    Socket().close(Ec);
}

template <class TStream>
asio::awaitable<void> TSession<TStream>::Refuse(THttpResponse Res, const THttpRequest *Req) {
    if (Req)
        Decorate(*Req, Res);
    else
        Decorate(THttpRequest{}, Res);
    const std::string Text =
        Head(Res, static_cast<long long>(Res.body.size()), false, true) + Res.body;
    const bool Ok = co_await WriteText(Text);
    if (Ok)
        co_await Close(true);
    else
        Socket().close();
}

template <class TStream>
asio::awaitable<bool> TSession<TStream>::Answer(const THttpRequest &Req, THttpResponse &Res,
                                                bool Ending) {
    const bool HeadOnly = Req.method == "HEAD";
    if (Res.provider) {
        // A streamed answer: each piece made on a worker, sent as a chunk.
        std::string Top = Head(Res, -1, true, Ending);
        const bool Begun = co_await WriteText(std::move(Top));
        if (!Begun) co_return false;
        if (HeadOnly) co_return true;
        TChunkSink Sink;
        bool Going = true;
        for (;;) {
            Sink.Pending.clear();
            auto Step = [&] {
                try {
                    Going = Res.provider(Sink);
                } catch (const std::exception &E) {
                    LogError("http: " + Req.method + " " + LogPath(Req.path) + ": " + E.what());
                    Going = false;
                }
            };
            co_await OnWorker(*FImpl.Workers, Step);
            if (!Sink.Pending.empty()) {
                const std::string Size = ChunkHead(Sink.Pending.size());
                const std::array<asio::const_buffer, 3> Buffers{
                    asio::buffer(Size), asio::buffer(Sink.Pending), asio::buffer("\r\n", 2)};
                const bool Sent = co_await Write(Buffers);
                if (!Sent) co_return false;
            }
            if (!Going) co_return false;  // cut: no last chunk
            if (Sink.Done) break;
        }
        std::string Last = "0\r\n\r\n";
        const bool Ended = co_await WriteText(std::move(Last));
        co_return Ended;
    }
    if (Res.status == 304 || Res.status == 204) {
        std::string Top = Head(Res, -1, false, Ending);
        const bool Sent = co_await WriteText(std::move(Top));
        co_return Sent;
    }
    if (Res.shared_body && Res.body.empty() &&
        !(AcceptsGzip(Req) && !Res.shared_body->empty() &&
          Compressible(Res.get_header_value("Content-Type")))) {
        const std::string Top =
            Head(Res, static_cast<long long>(Res.shared_body->size()), false, Ending);
        std::array<asio::const_buffer, 2> Buffers{asio::buffer(Top),
                                                  asio::buffer(*Res.shared_body)};
        if (HeadOnly) Buffers[1] = asio::const_buffer();
        const bool Sent = co_await Write(Buffers);
        co_return Sent;
    }
    if (Res.shared_body && Res.body.empty()) Res.body = *Res.shared_body;
    if (!Res.body.empty() && AcceptsGzip(Req) &&
        Compressible(Res.get_header_value("Content-Type"))) {
        if (auto Packed = Gzip(Res.body)) {
            Res.body = std::move(*Packed);
            Res.set_header("Content-Encoding", "gzip");
        }
    }
    const std::string Top = Head(Res, static_cast<long long>(Res.body.size()), false, Ending);
    std::array<asio::const_buffer, 2> Buffers{asio::buffer(Top), asio::buffer(Res.body)};
    if (HeadOnly) Buffers[1] = asio::const_buffer();
    const bool Sent = co_await Write(Buffers);
    co_return Sent;
}

template <class TStream>
asio::awaitable<void> TSession<TStream>::WatchPeer() {
    // Anything the client of an event stream sends is thrown away; its end
    // (or a failure) ends the stream at once.
    auto Self = this->shared_from_this();
    std::array<char, 512> Sink;
    for (;;) {
        auto [Ec, N] = co_await FStream.async_read_some(asio::buffer(Sink), Awaitable);
        if (Ec) break;
    }
    FPeerGone = true;
    FWoken = true;
    FSignal.cancel();
}

template <class TStream>
asio::awaitable<void> TSession<TStream>::Stream(THttpResponse &Res) {
    const std::shared_ptr<TEventSubscriber> Sub = Res.stream;
    TContext &Context = FImpl.Context;
    const auto Finish = [&] {
        Context.Hub->Remove(Sub);
        --Context.Streams;
    };
    auto Executor = FStream.get_executor();
    std::weak_ptr<TSession> Weak = this->shared_from_this();
    std::weak_ptr<TEventSubscriber> WeakSub = Sub;
    Sub->SetWake([Weak, WeakSub, Executor] {
        asio::post(Executor, [Weak, WeakSub] {
            if (auto Self = Weak.lock()) {
                Self->FWoken = true;
                Self->FSignal.cancel();
                // A client that stopped reading: its queue went past the
                // bound while a write to it waits, so that write is given
                // up now rather than at its time-out.
                if (auto S = WeakSub.lock(); S && S->Overflowed()) Self->Socket().cancel();
            }
        });
    });
    Res.stream.reset();
    const auto Chunk = [](const std::string &Text) {
        return ChunkHead(Text.size()) + Text + "\r\n";
    };
    std::string Opening = Head(Res, -1, true, false) + Chunk("retry: 2000\n: events after id " +
                                                             std::to_string(Sub->Cursor) + "\n\n");
    bool Ok = co_await WriteText(std::move(Opening));
    if (Ok) asio::co_spawn(Executor, WatchPeer(), asio::detached);
    // What the store holds between the client's cursor and the live queue.
    while (Ok && !FPeerGone && !Sub->Ended() && !Sub->Overflowed()) {
        std::string Text;
        bool Done = false, Failed = false;
        auto Step = [&] {
            try {
                Done = CatchUp(Context, *Sub, Text);
            } catch (const std::exception &E) {
                LogError(std::string("http: event stream: store: ") + E.what());
                Failed = true;
            }
        };
        co_await OnWorker(*FImpl.Workers, Step);
        if (Failed) {
            Ok = false;
            break;
        }
        if (!Text.empty()) {
            std::string Piece = Chunk(Text);
            Ok = co_await WriteText(std::move(Piece));
        }
        if (Done) break;
    }
    // Then the live queue: the same bytes for every subscriber, sent by
    // reference in one chunk per turn.
    std::vector<TStreamItem> Items;
    std::vector<asio::const_buffer> Buffers;
    while (Ok && !FPeerGone && !Context.Stopping) {
        Items.clear();
        Sub->Take(Items);
        if (Sub->Overflowed()) {
            Ok = false;
            break;
        }
        size_t Size = 0;
        Buffers.clear();
        Buffers.emplace_back();  // the chunk's size, below
        for (const TStreamItem &I : Items) {
            if (I.Id != 0 && I.Id <= Sub->Cursor) continue;  // sent already, from the store
            if (I.Id != 0) Sub->Cursor = I.Id;
            Buffers.push_back(asio::buffer(*I.Bytes));
            Size += I.Bytes->size();
        }
        if (Size) {
            const std::string SizeText = ChunkHead(Size);
            Buffers.front() = asio::buffer(SizeText);
            Buffers.push_back(asio::buffer("\r\n", 2));
            Ok = co_await Write(Buffers);
            continue;
        }
        if (Sub->Ended()) break;
        if (!FWoken) {
            FSignal.expires_at(asio::steady_timer::time_point::max());
            co_await FSignal.async_wait(Awaitable);
        }
        FWoken = false;
    }
    Sub->SetWake(nullptr);
    if (!Ok && Sub->Overflowed())
        LogWarning("http: an event stream of '" + Sub->Principal +
                   "' was dropped: its client did not read (it may resume with Last-Event-ID)");
    if (Ok && !FPeerGone) {
        // The end: the last words (if any) and the last chunk.
        const std::string Final = Sub->Final();
        std::string Last = Final.empty() ? std::string() : Chunk(Final);
        Last += "0\r\n\r\n";
        co_await WriteText(std::move(Last));
    }
    Finish();
    error_code Ec;
    Socket().shutdown(tcp::socket::shutdown_send, Ec);
    Socket().close(Ec);
}

template <class TStream>
asio::awaitable<void> TSession<TStream>::Run() {
    auto Self = this->shared_from_this();
    const THttpConfig &Http = FImpl.Context.Config.Http;
    const auto HeaderTime = std::chrono::seconds(Http.HeaderTimeoutS);
    const auto RequestTime = std::chrono::seconds(Http.RequestTimeoutS);
    const std::string TooLarge = "the request body is over the limit of " +
                                 std::to_string(Http.MaxBodyBytes) +
                                 " bytes (http.max_body_bytes); send fewer elements per request";
    error_code Ec;
    if constexpr (!std::is_same_v<TStream, tcp::socket>) {
        FReading = true;
        Arm(std::chrono::steady_clock::now() + HeaderTime);
        auto [HandshakeEc] =
            co_await FStream.async_handshake(asio::ssl::stream_base::server, Awaitable);
        Disarm();
        FReading = false;
        if (HandshakeEc) {
            Socket().close(Ec);
            co_return;
        }
    }
    if (FRefuse) {
        std::string Why = "too many connections are open (" + std::to_string(FImpl.MaxConnections) +
                          ", http.max_connections); try again later";
        THttpResponse Res = Refusal(503, Why);
        Res.set_header("Retry-After", "5");
        co_await Refuse(std::move(Res), nullptr);
        co_return;
    }
    for (;;) {
        if (FImpl.Context.Stopping) break;
        const auto Start = std::chrono::steady_clock::now();
        bhttp::request_parser<bhttp::string_body> Parser;
        Parser.header_limit(MaxHeaderBytes);
        Parser.body_limit(Http.MaxBodyBytes);
        FReading = true;
        Arm(Start + HeaderTime);
        auto [ReadEc, N] = co_await bhttp::async_read_header(FStream, FBuffer, Parser, Awaitable);
        Disarm();
        FReading = false;
        const bool Begun = Parser.got_some() || FBuffer.size() > 0;
        if (ReadEc) {
            if (FImpl.Context.Stopping && !FTimedOut) break;
            if (FTimedOut) {
                if (!Begun) break;  // an idle connection: closed without a word
                std::string Why = "the request's header did not arrive within " +
                                  std::to_string(Http.HeaderTimeoutS) +
                                  " s (http.header_timeout_s)";
                co_await RefuseWith(408, std::move(Why), nullptr);
                co_return;
            }
            if (ReadEc == bhttp::error::end_of_stream || ReadEc == asio::error::eof ||
                ReadEc == asio::error::connection_reset ||
                ReadEc == asio::error::operation_aborted ||
                ReadEc == asio::ssl::error::stream_truncated) {
                if (!Begun || ReadEc != bhttp::error::end_of_stream) break;
            }
            int Status = 400;
            std::string Why = "the request could not be read (" + ReadEc.message() +
                              "): check the request line, headers and body";
            if (ReadEc == bhttp::error::header_limit) {
                Status = 431;
                Why = "the request's header is over " + std::to_string(MaxHeaderBytes) + " bytes";
            } else if (ReadEc == bhttp::error::body_limit) {
                Status = 413;
                Why = TooLarge;
            }
            co_await RefuseWith(Status, std::move(Why), nullptr);
            co_return;
        }

        const auto &Header = Parser.get();
        THttpRequest Req;
        Req.method = std::string(Header.method_string());
        Req.target = std::string(Header.target());
        Req.version = Header.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
        for (const auto &Field : Header)
            Req.headers.emplace(std::string(Field.name_string()), std::string(Field.value()));
        const tcp::endpoint Peer = Socket().remote_endpoint(Ec);
        if (!Ec) {
            Req.remote_addr = Peer.address().to_string();
            Req.remote_port = Peer.port();
        }
        SplitTarget(Req);

        const size_t Lengths = Req.get_header_value_count("Content-Length");
        const size_t Encodings = Req.get_header_value_count("Transfer-Encoding");
        const bool HasBody =
            Encodings > 0 || (Parser.content_length() && *Parser.content_length() > 0);
        std::optional<THttpResponse> Refused;
        if (Header.version() != 10 && Header.version() != 11)
            Refused = Refusal(400, "only HTTP/1.0 and HTTP/1.1 are served");
        else if (Req.headers.size() > MaxHeaderCount)
            Refused = Refusal(
                431, "the request has more than " + std::to_string(MaxHeaderCount) + " headers");
        else if (Req.target.size() > MaxTargetBytes)
            Refused = Refusal(
                414, "the request's URL is over " + std::to_string(MaxTargetBytes) + " bytes");
        else if (Req.target.empty() || Req.target[0] != '/')
            Refused = Refusal(400, "the request's target must be a path starting with '/'");
        else if (Lengths > 1 || (Lengths && Encodings))
            Refused = Refusal(400,
                              "the request's body must be framed by one Content-Length or by "
                              "Transfer-Encoding: chunked, not both and not twice");
        else if (Encodings &&
                 (Encodings > 1 ||
                  ::strcasecmp(Req.get_header_value("Transfer-Encoding").c_str(), "chunked") != 0))
            Refused = Refusal(400, "the only transfer coding served is 'chunked'");
        else if (HasBody &&
                 (Req.method == "GET" || Req.method == "HEAD" || Req.method == "OPTIONS" ||
                  Req.method == "DELETE" || Req.method == "TRACE"))
            Refused = Refusal(400, Req.method + " takes no body; send the request without one");
        else if (HasBody && Req.has_header("Range") &&
                 !ReadableRange(Req.get_header_value("Range")))
            Refused =
                Refusal(400, "the Range header could not be read; send the request without it");
        else if (Parser.content_length() && *Parser.content_length() > Http.MaxBodyBytes)
            Refused = Refusal(413, TooLarge);
        if (Refused) {
            co_await Refuse(std::move(*Refused), &Req);
            co_return;
        }

        if (HasBody) {
            if (::strcasecmp(Req.get_header_value("Expect").c_str(), "100-continue") == 0) {
                std::string Continue = "HTTP/1.1 100 Continue\r\n\r\n";
                const bool Told = co_await WriteText(std::move(Continue));
                if (!Told) break;
            }
            FReading = true;
            Arm(Start + RequestTime);
            auto [BodyEc, BodyN] = co_await bhttp::async_read(FStream, FBuffer, Parser, Awaitable);
            Disarm();
            FReading = false;
            if (BodyEc) {
                if (FImpl.Context.Stopping && !FTimedOut) break;
                if (!FTimedOut &&
                    (BodyEc == bhttp::error::partial_message || BodyEc == asio::error::eof ||
                     BodyEc == asio::error::connection_reset))
                    break;
                int Status = 400;
                std::string Why =
                    "the request body could not be read to its end (" + BodyEc.message() + ")";
                if (FTimedOut) {
                    Status = 408;
                    Why = "the request did not arrive within " +
                          std::to_string(Http.RequestTimeoutS) + " s (http.request_timeout_s)";
                } else if (BodyEc == bhttp::error::body_limit) {
                    Status = 413;
                    Why = TooLarge;
                }
                co_await RefuseWith(Status, std::move(Why), &Req);
                co_return;
            }
            Req.body = std::move(Parser.get().body());
        }
        const bool KeepAlive = Parser.get().keep_alive();

        THttpResponse Res;
        ++FImpl.InFlight;
        auto Run = [&] {
            try {
                Dispatch(FImpl.Context, Req, Res, Req.body);
                // What a write changed is seen by the next read of the
                // controllers' state.
                if (Req.method != "GET" && Req.method != "HEAD")
                    FImpl.Context.Controllers->Invalidate();
            } catch (const std::exception &E) {
                LogError("http: " + Req.method + " " + LogPath(Req.path) + ": " + E.what());
                Res = THttpResponse();
                SendError(Res, 500, "error", "the gateway failed on this request; see its log");
            }
            if (Res.status < 0)
                SendError(Res, 500, "error", "the gateway failed on this request; see its log");
            Decorate(Req, Res);
        };
        if (OnIoThread(FImpl, Req))
            Run();
        else
            co_await OnWorker(*FImpl.Workers, Run);
        if (Res.stream) {
            co_await Stream(Res);
            --FImpl.InFlight;
            co_return;
        }
        // A body the handler could not use (400, 413) may leave the client
        // out of step with the connection: it ends with the answer.
        const bool Ending = !KeepAlive || FImpl.Context.Stopping || Res.status == 400 ||
                            Res.status == 413 ||
                            ::strcasecmp(Res.get_header_value("Connection").c_str(), "close") == 0;
        if (Req.version == "HTTP/1.0" && !Ending) Res.set_header("Connection", "keep-alive");
        const bool Written = co_await Answer(Req, Res, Ending);
        --FImpl.InFlight;
        if (!Written) break;
        if (Ending) {
            const bool Drain = Res.status >= 400;
            co_await Close(Drain);
            co_return;
        }
    }
    Socket().close(Ec);
}

asio::awaitable<void> THttpApi::TImpl::Accept() {
    // The listening socket answers the synchronous accepts below with
    // would_block rather than waiting (the asynchronous one is unaffected).
    error_code Ignored;
    Acceptor->non_blocking(true, Ignored);
    for (;;) {
        auto [Ec, Socket] = co_await Acceptor->async_accept(asio::make_strand(*Io), Awaitable);
        if (Ec) {
            if (Ec == asio::error::operation_aborted || !Acceptor->is_open()) co_return;
            // Out of descriptors, most likely: a moment's pause, not a spin.
            LogError("http: accept: " + Ec.message());
            asio::steady_timer Pause(*Io, std::chrono::milliseconds(100));
            co_await Pause.async_wait(Awaitable);
            continue;
        }
        Admit(std::move(Socket));
        // Then every connection already waiting, in this turn: one accept
        // per turn of the I/O threads leaves a burst of new connections
        // (a thousand clients starting at once) queued for seconds behind
        // the requests of those already in, their first request waiting
        // all that time.
        for (int N = 0; N < MaxAcceptBurst && Acceptor->is_open(); ++N) {
            error_code More;
            tcp::socket Next = Acceptor->accept(asio::make_strand(*Io), More);
            if (More) break;  // would_block: the queue is empty (or a failure, seen above)
            Admit(std::move(Next));
        }
    }
}

void THttpApi::TImpl::Admit(tcp::socket Socket) {
    error_code Ignored;
    Socket.set_option(tcp::no_delay(true), Ignored);
    bool Refuse = false;
    if (Connections.load() >= MaxConnections) {
        if (Refusing.load() >= MaxRefusing) {
            Socket.close(Ignored);
            return;
        }
        Refuse = true;
    }
    (Refuse ? Refusing : Connections)++;
    const auto Done = [this, Refuse](std::exception_ptr Failure) {
        (Refuse ? Refusing : Connections)--;
        if (Failure) {
            try {
                std::rethrow_exception(Failure);
            } catch (const std::exception &E) {
                LogError(std::string("http: connection: ") + E.what());
            }
        }
    };
    auto Executor = Socket.get_executor();
    if (Ssl) {
        auto S = std::make_shared<TSession<asio::ssl::stream<tcp::socket>>>(
            *this, asio::ssl::stream<tcp::socket>(std::move(Socket), *Ssl), Refuse);
        {
            std::lock_guard Lock(SessionsMutex);
            Sessions.remove_if([](const std::weak_ptr<TSessionBase> &W) { return W.expired(); });
            Sessions.push_back(S);
        }
        asio::co_spawn(Executor, S->Run(), Done);
    } else {
        auto S = std::make_shared<TSession<tcp::socket>>(*this, std::move(Socket), Refuse);
        {
            std::lock_guard Lock(SessionsMutex);
            if (Sessions.size() > 64 && Sessions.size() % 64 == 0)
                Sessions.remove_if(
                    [](const std::weak_ptr<TSessionBase> &W) { return W.expired(); });
            Sessions.push_back(S);
        }
        asio::co_spawn(Executor, S->Run(), Done);
    }
}

THttpApi::THttpApi(const TConfig &Config, TStore &Store, TWorkers &Workers, TTokenFile &Tokens,
                   TOwnership &Ownership, const TMetrics &Metrics)
    : FImpl(std::make_unique<TImpl>(Config, Store, Workers, Tokens, Ownership, Metrics)) {}

THttpApi::~THttpApi() { Stop(); }

bool THttpApi::Start(std::string &Error) {
    TImpl &I = *FImpl;
    const THttpConfig &Http = I.Context.Config.Http;
    const rlim_t Descriptors = RaiseDescriptorLimit();
    // Room for the store, the links, MQTT and the log besides connections.
    const long long Room = static_cast<long long>(Descriptors) - 64;
    I.MaxConnections =
        static_cast<int>(std::max<long long>(16, std::min<long long>(Http.MaxConnections, Room)));
    if (I.MaxConnections < Http.MaxConnections)
        LogWarning("http: the descriptor limit is " + std::to_string(Descriptors) + ": at most " +
                   std::to_string(I.MaxConnections) + " connections (http.max_connections is " +
                   std::to_string(Http.MaxConnections) + "; raise LimitNOFILE)");

    I.Io = std::make_unique<asio::io_context>();
    const bool Tls = !Http.TlsCertificate.empty() && !Http.TlsKey.empty();
    if (Tls) {
        try {
            I.Ssl.emplace(asio::ssl::context::tls_server);
            I.Ssl->set_options(asio::ssl::context::default_workarounds |
                               asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                               asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                               asio::ssl::context::single_dh_use);
            I.Ssl->use_certificate_chain_file(Http.TlsCertificate.string());
            I.Ssl->use_private_key_file(Http.TlsKey.string(), asio::ssl::context::pem);
            if (SSL_CTX_check_private_key(I.Ssl->native_handle()) != 1)
                throw std::runtime_error("mismatch");
        } catch (const std::exception &) {
            I.Ssl.reset();
            Error = "cannot use the TLS certificate " + Http.TlsCertificate.string() + " and key " +
                    Http.TlsKey.string() + ": check that both are readable PEM files that match";
            return false;
        }
    }
    error_code Ec;
    const std::string Where =
        Http.Host + (Http.Port == 0 ? " (any port)" : ":" + std::to_string(Http.Port));
    tcp::resolver Resolver(*I.Io);
    const auto Addresses =
        Resolver.resolve(Http.Host, std::to_string(Http.Port),
                         tcp::resolver::passive | tcp::resolver::numeric_service, Ec);
    if (Ec || Addresses.empty()) {
        Error = "cannot listen on " + Where + ": " + (Ec ? Ec.message() : "no such address");
        return false;
    }
    I.Acceptor = std::make_unique<tcp::acceptor>(*I.Io);
    for (const auto &Entry : Addresses) {
        I.Acceptor->close(Ec);
        I.Acceptor->open(Entry.endpoint().protocol(), Ec);
        if (Ec) continue;
        I.Acceptor->set_option(tcp::acceptor::reuse_address(true), Ec);
        I.Acceptor->bind(Entry.endpoint(), Ec);
        if (Ec) continue;
        I.Acceptor->listen(asio::socket_base::max_listen_connections, Ec);
        if (!Ec) break;
    }
    if (Ec) {
        Error = "cannot listen on " + Where + ": " + Ec.message();
        I.Acceptor.reset();
        return false;
    }
    I.Port = I.Acceptor->local_endpoint().port();

    I.Context.Stopping = false;
    I.Context.Hub = std::make_shared<TEventHub>(I.Context);
    I.Context.Hub->Start();
    {
        std::lock_guard Lock(I.StreamObserver.Mutex);
        I.StreamObserver.Hub = I.Context.Hub;
    }
    I.Workers = std::make_unique<asio::thread_pool>(static_cast<size_t>(std::max(1, Http.Threads)));
    I.AcceptStrand.emplace(asio::make_strand(*I.Io));
    asio::co_spawn(*I.AcceptStrand, I.Accept(), asio::detached);
    const unsigned IoThreads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    for (unsigned N = 0; N < IoThreads; ++N)
        I.IoThreads.emplace_back([Io = I.Io.get()] { Io->run(); });
    I.Started = true;
    LogInfo(std::string("http: listening on ") + (Tls ? "https://" : "http://") + Http.Host + ":" +
            std::to_string(I.Port));
    return true;
}

void THttpApi::Stop() {
    if (!FImpl || !FImpl->Started) return;
    TImpl &I = *FImpl;
    I.Started = false;
    I.Context.Stopping = true;
    {
        std::lock_guard Lock(I.StreamObserver.Mutex);
        I.StreamObserver.Hub.reset();
    }
    asio::post(*I.AcceptStrand, [&I] {
        error_code Ec;
        I.Acceptor->close(Ec);
    });
    // Event streams end with their last chunk; connections between requests
    // or reading one end now; requests in flight finish within the grace.
    I.Context.Hub->Stop();
    {
        std::lock_guard Lock(I.SessionsMutex);
        for (const auto &W : I.Sessions)
            if (auto S = W.lock()) S->Interrupt();
    }
    const auto Until = std::chrono::steady_clock::now() + StopGrace;
    while ((I.Connections > 0 || I.Refusing > 0) && std::chrono::steady_clock::now() < Until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (I.Connections > 0)
        LogWarning("http: " + std::to_string(I.Connections.load()) +
                   " connections still open at the stop");
    I.Io->stop();
    for (std::thread &T : I.IoThreads) T.join();
    I.IoThreads.clear();
    I.Workers->stop();
    I.Workers->join();
    I.Workers.reset();
    {
        std::lock_guard Lock(I.SessionsMutex);
        I.Sessions.clear();
    }
    I.Acceptor.reset();
    I.AcceptStrand.reset();
    I.Io.reset();
    I.Context.Hub.reset();
}

uint16_t THttpApi::Port() const { return FImpl->Port; }

void THttpApi::SetLockdown(TLockdown &Lockdown) { FImpl->Context.Lockdown = &Lockdown; }

void THttpApi::SetAlarms(TAlarms &Alarms) { FImpl->Context.Alarms = &Alarms; }

void THttpApi::PublishAlarm(const std::string &Controller, const std::string &Json) {
    api::PublishAlarm(FImpl->Context, Controller, Json);
}

void THttpApi::SetRetention(TRetention &Retention) {
    FImpl->Context.Retention = &Retention;
    Retention.SetStreamFloor([Impl = FImpl.get()] {
        // Called while the server runs (the job starts after it and stops
        // before it), so the hub is there and stays.
        const std::shared_ptr<TEventHub> Hub = Impl->Context.Hub;
        return Hub ? Hub->StoreFloor() : INT64_MAX;
    });
}

TObserver &THttpApi::Observer() { return FImpl->StreamObserver; }

}  // namespace virede::gateway
