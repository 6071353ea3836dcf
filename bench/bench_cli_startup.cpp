// Start-up of the command-line tool, side by side with the smallest C++
// programs that do the same work, as ratios (the way hyperfine compares
// commands): each pair is run alternately, RUNS times, and the medians
// compared.
//
//   virede about               against   a C++ hello world
//   virede --version           against   a C++ hello world
//   virede about               against   a C++ hello world linked as the tool
//                                        is (the C++ runtime linked in), so
//                                        that only the tool's own work differs
//   virede --udp ... reset     against   a C++ program doing the same one
//                                        UDP exchange with plain sockets
//   virede card import (N)     against   the same program doing N exchanges
//
// The responder is a thread of this program on 127.0.0.1 that acknowledges
// every frame at once.  The target of the start-up figures and of the
// single exchange: at most 1.15.
//
// Built twice from this file: as virede_bench_cli_startup, and with
// VIREDE_BENCH_BASELINE as the baseline program (so that it includes no
// more than a hello world does).
#ifdef VIREDE_BENCH_BASELINE

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

// baseline                 prints "hello world"
// baseline PORT COUNT      COUNT exchanges of a reset frame with 127.0.0.1:PORT
int main(int argc, char **argv) {
    if (argc < 3) {
        std::cout << "hello world" << std::endl;
        return 0;
    }
    const int S = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    To.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    const int Count = std::atoi(argv[2]);
    const unsigned char Frame[] = {0x33, 0x01, 0x02, 0x00, 0x36};
    int Answered = 0;
    for (int i = 0; i < Count; ++i) {
        ::sendto(S, Frame, sizeof Frame, 0, reinterpret_cast<const sockaddr *>(&To), sizeof To);
        pollfd P{S, POLLIN, 0};
        if (::poll(&P, 1, 1000) != 1) break;
        unsigned char Reply[256];
        if (::recv(S, Reply, sizeof Reply, 0) == 7) ++Answered;
    }
    ::close(S);
    std::cout << (Answered == Count ? "accepted" : "no reply") << std::endl;
    return Answered == Count ? 0 : 2;
}

#else

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Acknowledges every frame (status 0, the code echoed) until stopped.
class TResponder {
public:
    TResponder() {
        FSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t L = sizeof A;
        if (FSocket < 0 || ::bind(FSocket, reinterpret_cast<sockaddr *>(&A), sizeof A) != 0 ||
            ::getsockname(FSocket, reinterpret_cast<sockaddr *>(&A), &L) != 0)
            throw std::runtime_error("cannot open the responder's socket");
        FPort = ntohs(A.sin_port);
        FThread = std::thread([this] { Serve(); });
    }
    ~TResponder() {
        FStop = true;
        FThread.join();
        ::close(FSocket);
    }
    uint16_t Port() const { return FPort; }

private:
    void Serve() {
        while (!FStop) {
            pollfd P{FSocket, POLLIN, 0};
            if (::poll(&P, 1, 50) != 1) continue;
            unsigned char In[256];
            sockaddr_in From{};
            socklen_t L = sizeof From;
            const ssize_t N =
                ::recvfrom(FSocket, In, sizeof In, 0, reinterpret_cast<sockaddr *>(&From), &L);
            if (N < 4) continue;
            unsigned char Ack[7] = {0x33, In[1], In[2], 0x02, In[2], 0x00, 0};
            for (int i = 0; i < 6; ++i) Ack[6] = static_cast<unsigned char>(Ack[6] + Ack[i]);
            ::sendto(FSocket, Ack, sizeof Ack, 0, reinterpret_cast<sockaddr *>(&From), L);
        }
    }

    int FSocket = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// Runs Args with standard output and error on /dev/null; the wall time in
// microseconds, or -1 when it did not end with status 0.
double TimeRun(const std::vector<std::string> &Args) {
    std::vector<char *> Argv;
    std::vector<std::string> Copy = Args;
    for (std::string &A : Copy) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, 2, "/dev/null", O_WRONLY, 0);
    const auto Start = Clock::now();
    pid_t Pid = -1;
    const int Spawned = posix_spawn(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    if (Spawned != 0) return -1;
    int Status = 0;
    waitpid(Pid, &Status, 0);
    const auto End = Clock::now();
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) return -1;
    return std::chrono::duration<double, std::micro>(End - Start).count();
}

double Median(std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return V.empty() ? 0 : V[V.size() / 2];
}

struct TPair {
    std::string Name;
    std::vector<std::string> Baseline;
    std::vector<std::string> Tool;
    int Runs;
    double Target;  // 0: reported only
};

bool Compare(const TPair &P) {
    std::vector<double> A, B;
    // A few runs first, not counted, so that both programs are in the page
    // cache; then alternately, the order swapped each round.
    for (int i = 0; i < 3; ++i) {
        TimeRun(P.Baseline);
        TimeRun(P.Tool);
    }
    for (int i = 0; i < P.Runs; ++i) {
        const bool BaselineFirst = i % 2 == 0;
        const double X = TimeRun(BaselineFirst ? P.Baseline : P.Tool);
        const double Y = TimeRun(BaselineFirst ? P.Tool : P.Baseline);
        const double Base = BaselineFirst ? X : Y, Tool = BaselineFirst ? Y : X;
        if (Base < 0 || Tool < 0) {
            std::printf("%-44s a run failed (%s)\n", P.Name.c_str(),
                        Base < 0 ? "baseline" : "tool");
            return false;
        }
        A.push_back(Base);
        B.push_back(Tool);
    }
    const double Ratio = Median(B) / Median(A);
    std::printf("%-44s baseline %9.1f us  tool %9.1f us  ratio %5.2f", P.Name.c_str(), Median(A),
                Median(B), Ratio);
    if (P.Target > 0)
        std::printf("  (target %.2f: %s)", P.Target, Ratio <= P.Target ? "met" : "NOT met");
    std::printf("\n");
    return true;
}

}  // namespace

// virede_bench_cli_startup [--runs N] [--cards N] [--smoke]
int main(int argc, char **argv) {
    int Runs = 300;
    int Cards = 1000;
    for (int i = 1; i < argc; ++i) {
        const std::string A = argv[i];
        if (A == "--runs" && i + 1 < argc) {
            Runs = std::atoi(argv[++i]);
        } else if (A == "--cards" && i + 1 < argc) {
            Cards = std::atoi(argv[++i]);
        } else if (A == "--smoke") {
            Runs = 3;
            Cards = 20;
        } else {
            std::fprintf(stderr, "usage: %s [--runs N] [--cards N] [--smoke]\n", argv[0]);
            return 64;
        }
    }
    TResponder Responder;
    const std::string Port = std::to_string(Responder.Port());
    const std::string Udp = "127.0.0.1:" + Port;
    const std::string CardFile = "/tmp/virede-bench-cards-" + std::to_string(getpid()) + ".csv";
    {
        std::ofstream Out(CardFile);
        Out << "card,list\n";
        for (int i = 0; i < Cards; ++i) Out << 1000 + i << "," << i << "\n";
    }
    const TPair Pairs[] = {
        {"start-up: virede about",
         {VIREDE_BENCH_BASELINE_PATH},
         {VIREDE_CLI_PATH, "about"},
         Runs,
         1.15},
        {"start-up: virede --version",
         {VIREDE_BENCH_BASELINE_PATH},
         {VIREDE_CLI_PATH, "--version"},
         Runs,
         1.15},
        {"start-up: virede about (same runtime link)",
         {VIREDE_BENCH_BASELINE_STATIC_PATH},
         {VIREDE_CLI_PATH, "about"},
         Runs,
         1.15},
        {"one exchange: virede reset",
         {VIREDE_BENCH_BASELINE_PATH, Port, "1"},
         {VIREDE_CLI_PATH, "--udp", Udp, "reset"},
         Runs,
         1.15},
        {std::to_string(Cards) + " cards: virede card import",
         {VIREDE_BENCH_BASELINE_PATH, Port, std::to_string(Cards)},
         {VIREDE_CLI_PATH, "--udp", Udp, "card", "import", CardFile},
         Runs / 30 > 3 ? Runs / 30 : 3,
         0},
    };
    bool Ok = true;
    for (const TPair &P : Pairs) Ok = Compare(P) && Ok;
    std::remove(CardFile.c_str());
    return Ok ? 0 : 1;
}

#endif
