// A request as the handlers see it, and the answer they make: plain values,
// with no tie to the server that reads and writes them (HttpApi.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <strings.h>

namespace virede::gateway::api {

class TEventSubscriber;  // EventHub.h

struct TCaseless {
    bool operator()(const std::string &A, const std::string &B) const {
        return ::strcasecmp(A.c_str(), B.c_str()) < 0;
    }
};

// Header names compare without regard to case; a name may come more than once.
using THeaders = std::multimap<std::string, std::string, TCaseless>;
// Query parameters, percent-decoded, in the order of their names.
using TParams = std::multimap<std::string, std::string>;

struct THttpRequest {
    std::string method;  // "GET", "HEAD", ...
    std::string target;  // as sent: path and query, undecoded
    std::string path;    // percent-decoded, without the query
    TParams params;
    THeaders headers;
    std::string body;
    std::string version = "HTTP/1.1";
    std::string remote_addr;
    int remote_port = 0;

    bool has_header(const std::string &Name) const { return headers.find(Name) != headers.end(); }
    size_t get_header_value_count(const std::string &Name) const { return headers.count(Name); }
    // The Index-th value of the header, or "" without one.
    std::string get_header_value(const std::string &Name, size_t Index = 0) const {
        auto [B, E] = headers.equal_range(Name);
        for (; B != E; ++B, --Index)
            if (Index == 0) return B->second;
        return std::string();
    }
    void set_header(const std::string &Name, const std::string &Value) {
        headers.emplace(Name, Value);
    }
    bool has_param(const std::string &Name) const { return params.find(Name) != params.end(); }
    std::string get_param_value(const std::string &Name, size_t Index = 0) const {
        auto [B, E] = params.equal_range(Name);
        for (; B != E; ++B, --Index)
            if (Index == 0) return B->second;
        return std::string();
    }
};

// Where a streamed answer's provider writes.  write() queues bytes for the
// client; done() ends the answer after them.
class TChunkSink {
public:
    void write(const char *Data, size_t Length) { Pending.append(Data, Length); }
    void write(const std::string &Text) { Pending += Text; }
    void done() { Done = true; }

    std::string Pending;
    bool Done = false;
};

// Called again and again (on a worker thread, so it may read the store)
// while the client takes what it wrote; false cuts the answer (the client
// sees no last chunk).
using TChunkProvider = std::function<bool(TChunkSink &)>;

struct THttpResponse {
    int status = -1;  // -1: not answered
    THeaders headers;
    std::string body;
    // The body when set (body is then empty): bytes shared with other
    // answers, written as they are.
    std::shared_ptr<const std::string> shared_body;
    TChunkProvider provider;                   // a streamed answer (chunked) when set
    std::shared_ptr<TEventSubscriber> stream;  // an event stream when set

    bool has_header(const std::string &Name) const { return headers.find(Name) != headers.end(); }
    std::string get_header_value(const std::string &Name, size_t Index = 0) const {
        auto [B, E] = headers.equal_range(Name);
        for (; B != E; ++B, --Index)
            if (Index == 0) return B->second;
        return std::string();
    }
    // Adds the header (a name may come more than once).
    void set_header(const std::string &Name, const std::string &Value) {
        headers.emplace(Name, Value);
    }
    void set_content(std::string Body, const std::string &ContentType) {
        body = std::move(Body);
        headers.erase("Content-Type");
        headers.emplace("Content-Type", ContentType);
    }
    void set_chunked_content_provider(const std::string &ContentType, TChunkProvider Provider) {
        headers.erase("Content-Type");
        headers.emplace("Content-Type", ContentType);
        provider = std::move(Provider);
    }
};

}  // namespace virede::gateway::api
