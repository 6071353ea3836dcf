// Runs the built virede-sim as a child process for a test: starts it with
// the given arguments, waits for its ready line, talks to it on its
// standard input and stops it by its PID.
//
//     virede::test::TSimProcess Sim({"--udp", "127.0.0.1:0", "--serial"});
//     uint16_t Port = Sim.UdpPort();          // where the controllers answer
//     std::string Tty = Sim.SerialPath();     // the pseudo-terminal
//     Sim.Command("swipe 1234 1");            // "ok swipe ... granted ..."
//     int Status = Sim.Stop();                // SIGTERM; 0 after a clean end
//
// Link a suite with the CMake target virede_sim_process to get this header
// and VIREDE_SIM_PATH (the path of the built simulator).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace virede::test {

class TSimProcess {
public:
    static std::string DefaultProgram() {
#ifdef VIREDE_SIM_PATH
        return VIREDE_SIM_PATH;
#else
        return "virede-sim";
#endif
    }

    // Starts the simulator and waits up to TimeoutMs for its ready line;
    // throws std::runtime_error when it does not come.
    explicit TSimProcess(const std::vector<std::string> &Args,
                         const std::string &Program = DefaultProgram(), int TimeoutMs = 5000) {
        // A simulator that ended must fail the test, not end it: writing to
        // its closed standard input gives EPIPE instead of SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        int In[2], Out[2];
        if (::pipe2(In, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (::pipe2(Out, O_CLOEXEC) != 0) {
            ::close(In[0]);
            ::close(In[1]);
            throw std::runtime_error("pipe");
        }
        std::vector<std::string> All{Program};
        All.insert(All.end(), Args.begin(), Args.end());
        std::vector<char *> Argv;
        for (std::string &A : All) Argv.push_back(A.data());
        Argv.push_back(nullptr);
        FPid = ::fork();
        if (FPid == 0) {
            ::dup2(In[0], STDIN_FILENO);
            ::dup2(Out[1], STDOUT_FILENO);
            ::execv(Argv[0], Argv.data());
            ::_exit(127);
        }
        ::close(In[0]);
        ::close(Out[1]);
        FIn = In[1];
        FOut = Out[0];
        if (FPid < 0) {
            Close();
            throw std::runtime_error("fork");
        }
        auto Line = ReadLine(TimeoutMs);
        if (!Line || Line->rfind("virede-sim ready", 0) != 0) {
            Stop(SIGKILL);
            throw std::runtime_error("virede-sim gave no ready line" +
                                     (Line ? ": " + *Line : std::string()));
        }
        FReady = *Line;
        std::istringstream Words(FReady);
        for (std::string W; Words >> W;) {
            const size_t Eq = W.find('=');
            if (Eq != std::string::npos) FFields.emplace_back(W.substr(0, Eq), W.substr(Eq + 1));
        }
    }

    ~TSimProcess() {
        if (FPid > 0) Stop();
        Close();
    }

    TSimProcess(const TSimProcess &) = delete;
    TSimProcess &operator=(const TSimProcess &) = delete;

    pid_t Pid() const { return FPid; }
    const std::string &ReadyLine() const { return FReady; }
    // A field of the ready line: udp, serial, link, control, seed, controllers.
    std::string Field(const std::string &Key) const {
        for (const auto &[K, V] : FFields)
            if (K == Key) return V;
        return "";
    }
    std::string SerialPath() const { return Field("serial"); }
    uint16_t UdpPort() const {
        const std::string Udp = Field("udp");
        const size_t Colon = Udp.rfind(':');
        return Colon == std::string::npos ? 0
                                          : static_cast<uint16_t>(std::stoi(Udp.substr(Colon + 1)));
    }

    // Sends one command line on standard input and gives the answer line
    // (nullopt when none comes within TimeoutMs).
    std::optional<std::string> Command(const std::string &Line, int TimeoutMs = 3000) {
        const std::string Text = Line + "\n";
        if (::write(FIn, Text.data(), Text.size()) != static_cast<ssize_t>(Text.size()))
            return std::nullopt;
        return ReadLine(TimeoutMs);
    }

    // The next line on its standard output.
    std::optional<std::string> ReadLine(int TimeoutMs) {
        const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        for (;;) {
            const size_t Nl = FBuffer.find('\n');
            if (Nl != std::string::npos) {
                std::string Line = FBuffer.substr(0, Nl);
                FBuffer.erase(0, Nl + 1);
                return Line;
            }
            const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  End - std::chrono::steady_clock::now())
                                  .count();
            if (Left <= 0 || FOut < 0) return std::nullopt;
            pollfd P{FOut, POLLIN, 0};
            if (::poll(&P, 1, static_cast<int>(Left)) <= 0) continue;
            char Buf[4096];
            const ssize_t N = ::read(FOut, Buf, sizeof Buf);
            if (N <= 0) return std::nullopt;
            FBuffer.append(Buf, static_cast<size_t>(N));
        }
    }

    // Sends Signal to the simulator (by its PID) and waits for its end: the
    // exit code, 128 + the signal when a signal ended it, -1 when it did
    // not end within TimeoutMs (it is then killed).
    int Stop(int Signal = SIGTERM, int TimeoutMs = 5000) {
        if (FPid <= 0) return FStatus;
        ::kill(FPid, Signal);
        const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        int Status = 0;
        for (;;) {
            const pid_t R = ::waitpid(FPid, &Status, WNOHANG);
            if (R == FPid) break;
            if (R < 0 || std::chrono::steady_clock::now() > End) {
                ::kill(FPid, SIGKILL);
                ::waitpid(FPid, &Status, 0);
                FPid = -1;
                return FStatus = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        FPid = -1;
        FStatus = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
        return FStatus;
    }

    // Waits for an end that the simulator chose itself (after "quit").
    int Wait(int TimeoutMs = 5000) { return Stop(0, TimeoutMs); }

private:
    void Close() {
        if (FIn >= 0) ::close(FIn);
        if (FOut >= 0) ::close(FOut);
        FIn = FOut = -1;
    }

    pid_t FPid = -1;
    int FIn = -1;
    int FOut = -1;
    int FStatus = -1;
    std::string FBuffer;
    std::string FReady;
    std::vector<std::pair<std::string, std::string>> FFields;
};

}  // namespace virede::test
