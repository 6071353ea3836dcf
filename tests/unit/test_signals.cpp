// Waits that a storm of signals interrupts keep their bound: a host with a
// profiler, interval timers or a runtime that uses signals gets its answer
// (or its time-out) as any other host.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "CommandLink.h"
#include "LinkProbe.h"

namespace virede::test {
namespace {

using Clock = std::chrono::steady_clock;

void Ignore(int) {}

// Interrupts the thread that creates it every IntervalMs with a signal
// whose handler does not restart system calls, until destroyed (at most
// a few seconds).
class TSignalStorm {
public:
    explicit TSignalStorm(int IntervalMs = 30) : FTarget(pthread_self()) {
        struct sigaction A {};
        A.sa_handler = Ignore;
        sigemptyset(&A.sa_mask);
        A.sa_flags = 0;  // no SA_RESTART: every wait sees EINTR
        sigaction(SIGUSR1, &A, &FOld);
        FThread = std::thread([this, IntervalMs] {
            for (int i = 0; i < 5000 / IntervalMs && !FStop; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(IntervalMs));
                pthread_kill(FTarget, SIGUSR1);
                ++Sent;
            }
        });
    }
    ~TSignalStorm() {
        FStop = true;
        FThread.join();
        sigaction(SIGUSR1, &FOld, nullptr);
    }
    std::atomic<int> Sent{0};

private:
    pthread_t FTarget;
    struct sigaction FOld {};
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

double MsSince(Clock::time_point Start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - Start).count();
}

// The bounds below are many times the time-outs: they tell a bounded wait
// from an endless one, they measure nothing.
TEST(SignalStorm, TheUdpWaitEndsAtItsTimeOut) {
    TUdpScriptedPeer Peer;  // never answers
    TProbeLink Link(Peer.Port(), 100);
    TSignalStorm Storm;
    const auto Start = Clock::now();
    EXPECT_EQ(Link.Run(0x02, {}), 0);
    const double Elapsed = MsSince(Start);
    EXPECT_GE(Elapsed, 95.0);
    EXPECT_LT(Elapsed, 1500.0);
    EXPECT_GT(Storm.Sent.load(), 1);
}

TEST(SignalStorm, AUdpReplyStillArrivesWhole) {
    TUdpScriptedPeer Peer;
    Peer.Script(TReply::Whole(Ack(0x02), 200));  // after several signals
    TProbeLink Link(Peer.Port(), 1000);
    TSignalStorm Storm;
    EXPECT_EQ(Link.Run(0x02, {}), 7);
}

TEST(SignalStorm, TheSerialWaitKeepsItsBound) {
    TPtyScriptedPeer Peer;  // never answers
    TRecordingServices Services;
    TUART Link;
    Link.SetServices(&Services);
    Link.SetPort(Peer.SlavePath());
    ASSERT_TRUE(Link.Connect());
    TSignalStorm Storm(10);
    const auto Start = Clock::now();
    Link.DirectSend(Hex("33 01 02 00 36").data(), 5);
    uint8_t Buf[256];
    EXPECT_EQ(Link.DirectReceive(Buf), 0);
    EXPECT_LT(MsSince(Start), 1500.0);
    Link.Disconnect();
}

}  // namespace
}  // namespace virede::test
