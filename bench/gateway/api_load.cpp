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
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

// Worker threads share one atomic ticket counter and one deadline, and each collects latencies and
// status counts in its own containers. A worker merges its results under the mutex once its loop
// ends, so no lock is taken between requests. After all workers are joined, the main thread sorts
// the merged latencies, picks the percentiles and prints the JSON.
int main(int argc, char **argv) {
    int Port = 0, Clients = 1;
    long Requests = 100;
    double Seconds = 60;
    std::string Token, Method = "GET", Path = "/healthz";
    // Arguments are read as flag and value pairs: an unknown flag is skipped with its value, and a
    // last flag without a value is ignored.
    for (int I = 1; I + 1 < argc; I += 2) {
        const std::string A = argv[I];
        if (A == "--port") Port = std::atoi(argv[I + 1]);
        else if (A == "--token") Token = argv[I + 1];
        else if (A == "--method") Method = argv[I + 1];
        else if (A == "--path") Path = argv[I + 1];
        else if (A == "--clients") Clients = std::atoi(argv[I + 1]);
        else if (A == "--requests") Requests = std::atol(argv[I + 1]);
        else if (A == "--seconds") Seconds = std::atof(argv[I + 1]);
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
            httplib::Client Client("127.0.0.1", Port);
            Client.set_keep_alive(true);
            Client.set_read_timeout(30, 0);
            const httplib::Headers Headers{{"Authorization", "Bearer " + Token}};
            std::vector<double> Mine;
            std::map<int, long> MyStatuses;
            // Each pass takes one ticket: with 100 requests, tickets 0 to 99 are sent and 100 ends
            // the loop. The deadline is checked only before a send, so a request under way may
            // finish after it.
            while (Next.fetch_add(1) < Requests && Clock::now() < End) {
                const auto T0 = Clock::now();
                auto Res = Method == "POST" ? Client.Post(Path.c_str(), Headers, "", "application/json")
                                            : Client.Get(Path.c_str(), Headers);
                Mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - T0).count());
                // An exchange without a response counts as status 0, and its time stays among the
                // latencies.
                ++MyStatuses[Res ? Res->status : 0];
            }
            std::lock_guard Lock(Mutex);
            Latencies.insert(Latencies.end(), Mine.begin(), Mine.end());
            for (auto [S, N] : MyStatuses) Statuses[S] += N;
        });
    }
    // The workers hold references to these locals, and the results are read below without the
    // lock, so every join must come first.
    for (std::thread &T : Threads) T.join();
    const double Elapsed = std::chrono::duration<double>(Clock::now() - Start).count();
    std::sort(Latencies.begin(), Latencies.end());
    // Needs sorted latencies. The index is truncated: of 50 samples, 0.99 gives 49.5, hence index
    // 49, the largest.
    auto Pct = [&](double P) {
        if (Latencies.empty()) return 0.0;
        return Latencies[std::min(Latencies.size() - 1, static_cast<size_t>(P * Latencies.size()))];
    };
    std::string StatusText;
    for (auto [S, N] : Statuses)
        StatusText += (StatusText.empty() ? "" : ", ") + std::string("\"") + std::to_string(S) + "\": " + std::to_string(N);
    std::printf("{\"count\": %zu, \"statuses\": {%s}, \"rps\": %.1f, \"p50_ms\": %.3f, \"p99_ms\": %.3f}\n",
                Latencies.size(), StatusText.c_str(), Latencies.size() / Elapsed, Pct(0.5), Pct(0.99));
    return 0;
}
