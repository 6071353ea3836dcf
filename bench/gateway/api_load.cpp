// A bounded HTTP load: CLIENTS threads, each with its own keep-alive
// connection, send REQUESTS requests in all (METHOD PATH with the bearer
// token) and the latency of each is kept.  Prints one JSON object: count,
// statuses, requests per second, median and 99th percentile in ms.
//
//   virede_gateway_api_load --port P --token T --method GET --path /api/v1/events?limit=100
//                           --clients N --requests M [--seconds S]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

// Client threads draw request numbers from one shared atomic counter, so a fast thread sends more
// than a slow one and no share is fixed in advance. Each thread times its own requests and
// collects latencies and statuses in local containers, then merges them under the mutex as its
// last step. The main thread joins them all before it sorts the latencies and prints, so from
// there on it reads the results without locking.
int main(int argc, char **argv) {
    int Port = 0, Clients = 1;
    long Requests = 100;
    double Seconds = 60;
    std::string Token, Method = "GET", Path = "/healthz";
    // Options are read as name and value pairs: an unknown name is skipped together with its
    // value, and a last name without a value is ignored.
    for (int I = 1; I + 1 < argc; I += 2) {
        const std::string A = argv[I];
        if (A == "--port")
            Port = std::atoi(argv[I + 1]);
        else if (A == "--token")
            Token = argv[I + 1];
        else if (A == "--method")
            Method = argv[I + 1];
        else if (A == "--path")
            Path = argv[I + 1];
        else if (A == "--clients")
            Clients = std::atoi(argv[I + 1]);
        else if (A == "--requests")
            Requests = std::atol(argv[I + 1]);
        else if (A == "--seconds")
            Seconds = std::atof(argv[I + 1]);
    }
    using Clock = std::chrono::steady_clock;
    const auto End = Clock::now() + std::chrono::duration<double>(Seconds);
    std::atomic<long> Next{0};
    std::mutex Mutex;
    std::vector<double> Latencies;
    std::map<int, long> Statuses;
    const auto Start = Clock::now();
    std::vector<std::thread> Threads;
    for (int C = 0; C < Clients; ++C) {
        Threads.emplace_back([&] {
            namespace http = boost::beast::http;
            using boost::asio::ip::tcp;
            // Declared before Stream so that it is destroyed after it; the stream's socket uses
            // this context until it closes.
            boost::asio::io_context Io;
            std::optional<boost::beast::tcp_stream> Stream;
            boost::beast::flat_buffer Buffer;
            std::vector<double> Mine;
            std::map<int, long> MyStatuses;
            // fetch_add gives the value before the addition: with 100 requests, 0 to 99 are sent
            // and a thread that draws 100 stops. The deadline is checked only here, so a request
            // already started runs to its end, and the count printed can be below the number asked
            // for.
            while (Next.fetch_add(1) < Requests && Clock::now() < End) {
                // Taken outside the attempts, so the latency includes connecting and a failed
                // first attempt.
                const auto T0 = Clock::now();
                // Stays 0 when both attempts fail; such a request is still counted, under status
                // "0".
                int Status = 0;
                // One connection kept alive, opened again when it fails.
                for (int Attempt = 0; Attempt < 2 && Status == 0; ++Attempt) {
                    try {
                        if (!Stream) {
                            Stream.emplace(Io);
                            Stream->connect(
                                tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                              static_cast<unsigned short>(Port)));
                            // Bytes left from the old connection would otherwise be parsed as the
                            // start of the next response.
                            Buffer.clear();
                        }
                        Stream->expires_after(std::chrono::seconds(30));
                        http::request<http::string_body> Req(
                            Method == "POST" ? http::verb::post : http::verb::get, Path, 11);
                        Req.set(http::field::host, "127.0.0.1");
                        Req.set(http::field::authorization, "Bearer " + Token);
                        if (Method == "POST")
                            Req.set(http::field::content_type, "application/json");
                        Req.prepare_payload();
                        http::write(*Stream, Req);
                        http::response<http::string_body> Res;
                        http::read(*Stream, Buffer, Res);
                        Status = Res.result_int();
                        // The status is already set, so this ends the attempts; the next request
                        // connects anew.
                        if (!Res.keep_alive()) Stream.reset();
                    } catch (const std::exception &) {
                        Stream.reset();
                    }
                }
                Mine.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - T0).count());
                ++MyStatuses[Status];
            }
            // Taken once per thread, after its last request, so that waiting for the lock adds to
            // no latency.
            std::lock_guard Lock(Mutex);
            Latencies.insert(Latencies.end(), Mine.begin(), Mine.end());
            for (auto [S, N] : MyStatuses) Statuses[S] += N;
        });
    }
    for (std::thread &T : Threads) T.join();
    const double Elapsed = std::chrono::duration<double>(Clock::now() - Start).count();
    std::sort(Latencies.begin(), Latencies.end());
    // Needs the sorted order. With 10 latencies, 0.5 gives index 5, and 0.99 gives 9.9, cut to
    // index 9; the min keeps the index inside the list.
    auto Pct = [&](double P) {
        if (Latencies.empty()) return 0.0;
        return Latencies[std::min(Latencies.size() - 1, static_cast<size_t>(P * Latencies.size()))];
    };
    std::string StatusText;
    // JSON keys must be strings, hence the quotes around each status; the map yields them in
    // ascending order.
    for (auto [S, N] : Statuses)
        StatusText += (StatusText.empty() ? "" : ", ") + std::string("\"") + std::to_string(S) +
                      "\": " + std::to_string(N);
    std::printf(
        "{\"count\": %zu, \"statuses\": {%s}, \"rps\": %.1f, \"p50_ms\": %.3f, \"p99_ms\": %.3f}\n",
        Latencies.size(), StatusText.c_str(), Latencies.size() / Elapsed, Pct(0.5), Pct(0.99));
    return 0;
}
