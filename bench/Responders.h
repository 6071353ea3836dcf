// The controller side of the benchmarks: responder threads that answer
// request frames at once, on UDP (127.0.0.1) and on the master side of a
// pseudo-terminal, and the raw exchanges that the library is measured
// against.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace virede::bench {

enum class TReplies {
    Acknowledge,  // every frame gets the 7-byte acknowledgement, status 0
    PerCommand    // each command gets the reply it expects (records, door
                  // state, clock, information block, identity; none for
                  // 0x03 and 0xFF)
};

// Builds the reply to Request (a whole frame) in Reply; gives its length,
// 0 when the frame is not answered.
int BuildReply(TReplies Mode, const uint8_t *Request, int Length, uint8_t *Reply);

// A UDP responder on 127.0.0.1 with a port of its own, answering every
// datagram from its sender on a thread of its own.
class TUdpResponder {
public:
    explicit TUdpResponder(TReplies Mode);
    ~TUdpResponder();
    TUdpResponder(const TUdpResponder &) = delete;
    TUdpResponder &operator=(const TUdpResponder &) = delete;

    uint16_t Port() const { return FPort; }
    uint64_t Answered() const { return FAnswered.load(std::memory_order_relaxed); }

private:
    void Run();

    TReplies FMode;
    int FSocket = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<uint64_t> FAnswered{0};
    std::thread FThread;
};

// A pseudo-terminal whose master side answers every complete request
// frame at once, in one write.  The slave path is what a serial link
// opens.
class TPtyResponder {
public:
    explicit TPtyResponder(TReplies Mode);
    ~TPtyResponder();
    TPtyResponder(const TPtyResponder &) = delete;
    TPtyResponder &operator=(const TPtyResponder &) = delete;

    const std::string &SlavePath() const { return FSlavePath; }

private:
    void Run();

    TReplies FMode;
    int FMaster = -1;
    int FWake[2] = {-1, -1};
    std::string FSlavePath;
    std::thread FThread;
};

// The raw UDP exchange: sendto, poll, recvfrom, the sender and length
// checks; the work the library's UDP link does, without the library.
class TRawUdpClient {
public:
    explicit TRawUdpClient(uint16_t Port);
    ~TRawUdpClient();
    TRawUdpClient(const TRawUdpClient &) = delete;
    TRawUdpClient &operator=(const TRawUdpClient &) = delete;

    // Sends Count bytes and gives the reply length (0: none within 1 s).
    int Exchange(const uint8_t *Request, int Count);
    const uint8_t *Reply() const { return FReply; }

private:
    int FSocket = -1;
    uint16_t FPort;
    uint8_t FReply[256] = {};
};

// The raw serial exchange on a slave path in raw mode: write the request,
// then read as the serial link reads, until 20 ms pass without a byte (at
// most 50 ms).  The floor that the read time-outs set.
class TRawSerialClient {
public:
    explicit TRawSerialClient(const std::string &Path);
    ~TRawSerialClient();
    TRawSerialClient(const TRawSerialClient &) = delete;
    TRawSerialClient &operator=(const TRawSerialClient &) = delete;

    int Exchange(const uint8_t *Request, int Count);

private:
    int FFd = -1;
    uint8_t FReply[256] = {};
};

// The ResetController request to address 1, as the library builds it.
inline constexpr uint8_t ResetRequest[5] = {0x33, 0x01, 0x02, 0x00, 0x36};

}  // namespace virede::bench
