// The HTTP server: cpp-httplib (TLS when a certificate and key are
// configured), bounded threads, time-outs for slow clients, a body limit
// checked from Content-Length before anything is read, and the same
// security headers on every answer.  Every request goes to Dispatch
// (Routes.cpp), which knows the routes.  Every answer is a whole
// document: Range headers are ignored (the library would cut bodies).
#include "HttpApi.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ApiInternal.h"
#include "Log.h"
#include "Store.h"

namespace virede::gateway {

using namespace api;

struct THttpApi::TImpl {
    TContext Context;
    std::unique_ptr<httplib::Server> Server;
    std::thread Listener;
    uint16_t Port = 0;
    bool Started = false;
    // The listening socket, kept so that its backlog can be raised after
    // the bind (the library listens with a backlog of 5, and connections
    // beyond it wait a second for the retransmitted SYN).
    int ListenSocket = -1;

    TImpl(const TConfig &Config, TStore &Store, TWorkers &Workers, TTokenFile &Tokens,
          TOwnership &Ownership, const TMetrics &Metrics)
        : Context{Config, Store, Workers, Tokens, Ownership, Metrics} {}

    void Configure();
    void ReadAndDispatch(const httplib::Request &Req, httplib::Response &Res,
                         const httplib::ContentReader &Reader);
};

namespace {

void AddHeader(httplib::Response &Res, const char *Name, const char *Value) {
    if (!Res.has_header(Name)) Res.set_header(Name, Value);
}

const char *OutcomeOfStatus(int Status) {
    switch (Status) {
    case 400: return "bad input";
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 413: return "too large";
    case 414: return "too large";
    case 503: return "busy";
    default: return "error";
    }
}

// The server library cuts bodies to a request's Range (with the status
// left at 200) and answers multipart/byteranges; the gateway answers whole
// documents only, so the parsed ranges are dropped before any answer is
// made.  The request object is the library's own, not a constant one.
void IgnoreRanges(const httplib::Request &Req) {
    const_cast<httplib::Request &>(Req).ranges.clear();
}

bool HasBody(const httplib::Request &Req) {
    return Req.has_header("Content-Length") || Req.has_header("Transfer-Encoding");
}

// An answer after which the connection ends: the library would keep it
// open and read what follows (the body the answer refused) as the next
// request.
void CloseAfter(httplib::Response &Res) {
    if (Res.get_header_value("Connection") != "close") Res.set_header("Connection", "close");
}

// Ends a connection after its answer has been written: the answer is
// followed by the end of the stream, a little of what the client sent on
// is read away (so that closing does not reset the connection under an
// answer not yet read), and the library's descriptor is pointed at
// /dev/null, where its next read finds nothing and it closes.
void EndConnection(const httplib::Request &Req) {
    const int Fd = ConnectionSocket(Req);
    if (Fd < 0) return;
    ::shutdown(Fd, SHUT_WR);
    char Sink[16384];
    for (int I = 0; I < 16 && ::recv(Fd, Sink, sizeof Sink, MSG_DONTWAIT) > 0; ++I) {
    }
    const int Null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (Null < 0 || ::dup3(Null, Fd, O_CLOEXEC) < 0) ::shutdown(Fd, SHUT_RDWR);
    if (Null >= 0) ::close(Null);
}

// Content types that the server library compresses when the client
// accepts it: their answers vary with Accept-Encoding.
bool Compressible(const std::string &Type) {
    return (Type.rfind("text/", 0) == 0 && Type != "text/event-stream") || Type == "image/svg+xml" ||
           Type == "application/javascript" || Type == "application/json" ||
           Type == "application/xml" || Type == "application/xhtml+xml";
}

const char *MessageOfStatus(int Status) {
    switch (Status) {
    case 400: return "the request could not be read: check the request line, headers and body";
    case 404: return "no such route; see /api/v1/openapi.json for every route";
    case 413: return "the request body is over the gateway's limit (http.max_body_bytes)";
    case 414: return "the request's URL is too long";
    case 500: return "the gateway failed on this request; see its log";
    default: return "the request failed";
    }
}

}  // namespace

void THttpApi::TImpl::ReadAndDispatch(const httplib::Request &Req, httplib::Response &Res,
                                      const httplib::ContentReader &Reader) {
    const size_t Limit = Context.Config.Http.MaxBodyBytes;
    std::string Body;
    // A request with neither Content-Length nor Transfer-Encoding has no
    // body (the server library would read one until the peer closes).
    if (!HasBody(Req)) {
        Dispatch(Context, Req, Res, Body);
        return;
    }
    bool TooLarge = false;
    // A body without Content-Length (chunked) is read up to the limit and
    // the rest discarded, so that the connection stays in step.
    const bool Read = Reader([&](const char *Data, size_t Length) {
        if (TooLarge) return true;
        if (Body.size() + Length > Limit) {
            TooLarge = true;
            std::string().swap(Body);
            return true;
        }
        Body.append(Data, Length);
        return true;
    });
    if (!Read && Res.status == 413) TooLarge = true;
    if (TooLarge) {
        SendError(Res, 413, "too large",
                  "the request body is over the limit of " + std::to_string(Limit) +
                      " bytes (http.max_body_bytes); send fewer elements per request");
        return;
    }
    if (!Read) {
        SendError(Res, 400, "bad input", "the request body could not be read to its end");
        return;
    }
    Dispatch(Context, Req, Res, Body);
}

void THttpApi::TImpl::Configure() {
    const THttpConfig &Http = Context.Config.Http;
    httplib::Server &S = *Server;
    const size_t Threads = static_cast<size_t>(std::max(1, Http.Threads)) + MaxEventStreams + 2;
    S.new_task_queue = [Threads] { return new httplib::ThreadPool(Threads); };
    S.set_payload_max_length(Http.MaxBodyBytes);
    S.set_read_timeout(10, 0);
    S.set_write_timeout(10, 0);
    S.set_keep_alive_max_count(100);
    // Short: an idle kept-alive connection holds a thread, and a stop waits
    // for it.
    S.set_keep_alive_timeout(2);
    S.set_tcp_nodelay(true);
    S.set_socket_options([this](socket_t Sock) {
        int Yes = 1;
        ::setsockopt(Sock, SOL_SOCKET, SO_REUSEADDR, &Yes, sizeof Yes);
        ListenSocket = Sock;
    });

    // A client that asks before sending its body learns at once that the
    // body is too large, and does not send it; the connection then ends,
    // so that a body sent all the same is not read as a request.
    S.set_expect_100_continue_handler([Limit = Http.MaxBodyBytes](const httplib::Request &Req,
                                                                   httplib::Response &Res) {
        IgnoreRanges(Req);
        const std::string Length = Req.get_header_value("Content-Length");
        char *End = nullptr;
        const unsigned long long Bytes = std::strtoull(Length.c_str(), &End, 10);
        if (!Length.empty() && End && *End == 0 && Bytes > Limit) {
            SendError(Res, 413, "too large",
                      "the request body is over the limit of " + std::to_string(Limit) +
                          " bytes (http.max_body_bytes); send fewer elements per request");
            CloseAfter(Res);
            return 413;
        }
        return 100;
    });

    // A Content-Length that is not one decimal number, or several that
    // differ, is refused and the connection closed: the server library
    // would read such a length as 0 (or take the first) and run the
    // request without its body, then read the body as the next request.
    S.set_pre_routing_handler([](const httplib::Request &Req, httplib::Response &Res) {
        IgnoreRanges(Req);
        const size_t Count = Req.get_header_value_count("Content-Length");
        if (Count == 0) return httplib::Server::HandlerResponse::Unhandled;
        const std::string First = Req.get_header_value("Content-Length", 0);
        bool Valid = !First.empty() && First.size() <= 19 &&
                     First.find_first_not_of("0123456789") == std::string::npos;
        for (size_t I = 1; Valid && I < Count; ++I)
            Valid = Req.get_header_value("Content-Length", I) == First;
        if (Valid) return httplib::Server::HandlerResponse::Unhandled;
        SendError(Res, 400, "bad input",
                  "the Content-Length header must be one decimal number (given: '" +
                      First.substr(0, 40) + "'" + (Count > 1 ? ", and others" : "") + ")");
        CloseAfter(Res);
        return httplib::Server::HandlerResponse::Handled;
    });

    const std::string Any = "(.*)";
    S.Get(Any, [this](const httplib::Request &Req, httplib::Response &Res) {
        Dispatch(Context, Req, Res, std::string());
    });
    S.Options(Any, [this](const httplib::Request &Req, httplib::Response &Res) {
        Dispatch(Context, Req, Res, std::string());
    });
    S.Delete(Any, [this](const httplib::Request &Req, httplib::Response &Res) {
        Dispatch(Context, Req, Res, std::string());
    });
    const auto WithBody = [this](const httplib::Request &Req, httplib::Response &Res,
                                 const httplib::ContentReader &Reader) {
        ReadAndDispatch(Req, Res, Reader);
    };
    S.Post(Any, WithBody);
    S.Put(Any, WithBody);
    S.Patch(Any, WithBody);
    S.Delete(Any, WithBody);

    // Answers that the server library makes itself (a malformed request,
    // a body over the limit) get the same JSON error body as ours.  Every
    // answer of 400 and over passes here; "handled" has the library frame
    // it (its Content-Length) however it was made.
    S.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request &Req,
                                                                    httplib::Response &Res) {
        IgnoreRanges(Req);
        // 416 is the library's answer to a Range header it cannot parse,
        // made before routing; such a header is ignored like any other.
        if (Res.status == 416 && Req.has_header("Range") && Res.body.empty() &&
            !Res.content_provider_) {
            if (!HasBody(Req)) {
                Res.status = 200;
                Dispatch(Context, Req, Res, std::string());
            } else {
                // The body is unread: the request cannot be run, and the
                // connection cannot go on.
                SendError(Res, 400, "bad input",
                          "the Range header could not be read; send the request without it");
                CloseAfter(Res);
            }
            return httplib::Server::HandlerResponse::Handled;
        }
        if (Res.body.empty() && !Res.content_provider_)
            SendError(Res, Res.status, OutcomeOfStatus(Res.status), MessageOfStatus(Res.status));
        return httplib::Server::HandlerResponse::Handled;
    }));
    S.set_exception_handler([](const httplib::Request &Req, httplib::Response &Res,
                               std::exception_ptr Exception) {
        std::string What = "unknown";
        try {
            if (Exception) std::rethrow_exception(Exception);
        } catch (const std::exception &E) {
            What = E.what();
        } catch (...) {
        }
        LogError("http: " + Req.method + " " + LogPath(Req.path) + ": " + What);
        SendError(Res, 500, "error", MessageOfStatus(500));
    });
    S.set_post_routing_handler([](const httplib::Request &Req, httplib::Response &Res) {
        AddHeader(Res, "Content-Security-Policy",
                  "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
        AddHeader(Res, "X-Content-Type-Options", "nosniff");
        AddHeader(Res, "Referrer-Policy", "no-referrer");
        AddHeader(Res, "X-Frame-Options", "DENY");
        if (Req.path.rfind("/api/", 0) == 0 || Req.path == "/metrics" || Req.path == "/healthz" ||
            Req.path == "/readyz")
            AddHeader(Res, "Cache-Control", "no-store");
        else
            AddHeader(Res, "Cache-Control", "no-cache");
        // The library offers ranges on HEAD; no answer is cut to one.
        Res.headers.erase("Accept-Ranges");
        if (Compressible(Res.get_header_value("Content-Type"))) AddHeader(Res, "Vary", "Accept-Encoding");
        if (Res.get_header_value("Connection") == "close") Res.headers.erase("Keep-Alive");
        // A 304 has no body; the library's "Content-Length: 0" would be
        // taken as the length of the document.
        if (Res.status == 304) Res.headers.erase("Content-Length");
    });
    // After the answer is written: end the connections that it says end.
    // The library closes by itself only when the request asked for it.
    S.set_logger([](const httplib::Request &Req, const httplib::Response &Res) {
        if (Res.get_header_value("Connection") != "close") return;
        if (Req.get_header_value("Connection") == "close" || Req.version == "HTTP/1.0") return;
        EndConnection(Req);
    });
}

THttpApi::THttpApi(const TConfig &Config, TStore &Store, TWorkers &Workers, TTokenFile &Tokens,
                   TOwnership &Ownership, const TMetrics &Metrics)
    : FImpl(std::make_unique<TImpl>(Config, Store, Workers, Tokens, Ownership, Metrics)) {}

THttpApi::~THttpApi() { Stop(); }

bool THttpApi::Start(std::string &Error) {
    const THttpConfig &Http = FImpl->Context.Config.Http;
    const bool Tls = !Http.TlsCertificate.empty() && !Http.TlsKey.empty();
    if (Tls) {
        auto Ssl = std::make_unique<httplib::SSLServer>(Http.TlsCertificate.c_str(),
                                                        Http.TlsKey.c_str());
        if (!Ssl->is_valid()) {
            Error = "cannot use the TLS certificate " + Http.TlsCertificate.string() + " and key " +
                    Http.TlsKey.string() + ": check that both are readable PEM files that match";
            return false;
        }
        FImpl->Server = std::move(Ssl);
    } else {
        FImpl->Server = std::make_unique<httplib::Server>();
    }
    FImpl->Configure();
    errno = 0;
    if (Http.Port == 0) {
        const int Bound = FImpl->Server->bind_to_any_port(Http.Host);
        if (Bound <= 0) {
            Error = "cannot listen on " + Http.Host + " (any port): " + std::strerror(errno);
            return false;
        }
        FImpl->Port = static_cast<uint16_t>(Bound);
    } else {
        if (!FImpl->Server->bind_to_port(Http.Host, Http.Port)) {
            Error = "cannot listen on " + Http.Host + ":" + std::to_string(Http.Port) + ": " +
                    (errno ? std::strerror(errno) : "the address cannot be bound");
            return false;
        }
        FImpl->Port = Http.Port;
    }
    if (FImpl->ListenSocket >= 0) ::listen(FImpl->ListenSocket, SOMAXCONN);
    FImpl->Listener = std::thread([Impl = FImpl.get()] {
        if (!Impl->Server->listen_after_bind() && !Impl->Context.Stopping)
            LogError("http: the listening socket failed");
    });
    FImpl->Started = true;
    LogInfo(std::string("http: listening on ") + (Tls ? "https://" : "http://") + Http.Host + ":" +
            std::to_string(FImpl->Port));
    return true;
}

void THttpApi::Stop() {
    if (!FImpl || !FImpl->Started) return;
    FImpl->Context.Stopping = true;
    // stop() acts only on a running server: give a listener that was just
    // started the moment it needs to get there.
    for (int I = 0; I < 200 && !FImpl->Server->is_running(); ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Open event streams see the flag within their one-second wait and end
    // with the stream's last chunk, before the server stops.
    for (int I = 0; I < 300 && FImpl->Context.Streams > 0; ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    FImpl->Server->stop();
    if (FImpl->Listener.joinable()) FImpl->Listener.join();
    FImpl->Started = false;
}

uint16_t THttpApi::Port() const { return FImpl->Port; }

void THttpApi::SetLockdown(TLockdown &Lockdown) { FImpl->Context.Lockdown = &Lockdown; }

}  // namespace virede::gateway
