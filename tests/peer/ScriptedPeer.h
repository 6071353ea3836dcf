// A scripted controller peer for tests: it stands where a controller
// would, on a real UDP socket on 127.0.0.1 or on the master side of a real
// pseudo-terminal, records every request with the time it arrived, and
// answers each request with the next scripted reply (none, whole, in
// pieces with delays, from another port, late).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace virede::test {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A complete frame: header, address, code, payload length, payload and the
// additive checksum.
Bytes Frame(uint8_t Address, uint8_t Code, std::initializer_list<uint8_t> Payload);
Bytes Frame(uint8_t Address, uint8_t Code, const Bytes &Payload);
// The 7-byte acknowledgement reply: payload Echo (the answered code) and
// the status byte.
Bytes Ack(uint8_t Echo, uint8_t Status = 0, uint8_t Address = 1);
// Parses "33 01 0A" into bytes.
Bytes Hex(const std::string &Text);
std::string ToHex(const Bytes &Data);

struct TPiece {
    Bytes Data;
    int DelayMs = 0;  // wait before this piece is sent
};

// What the peer does with one request.
struct TReply {
    std::vector<TPiece> Pieces;  // empty: no answer
    bool FromOtherPort = false;  // UDP only: answer from a second socket

    static TReply None() { return {}; }
    static TReply Whole(Bytes Data, int DelayMs = 0) {
        return TReply{{{std::move(Data), DelayMs}}};
    }
};

struct TRequest {
    Bytes Data;
    Clock::time_point Time;
};

// Common part of both peers: the script, the record and a worker thread.
class TScriptedPeer {
public:
    virtual ~TScriptedPeer();

    // Queues the reply to the next request that has none yet.
    void Script(TReply Reply);
    void Script(Bytes Whole) { Script(TReply::Whole(std::move(Whole))); }
    // Answers every request that finds the script empty (default: none).
    void SetResponder(std::function<TReply(const Bytes &Request)> Responder);

    // Everything received so far, one entry per request.
    std::vector<TRequest> Requests();
    // Waits until at least Count requests arrived (false on time-out).
    bool WaitForRequests(size_t Count, int TimeoutMs = 2000);
    void ClearRequests();

    // Sends bytes unasked (to the last requester on UDP).
    virtual void SendRaw(const Bytes &Data, bool FromOtherPort = false) = 0;

protected:
    void Start();
    void Stop();
    // Called by the worker with each request; answers it.
    void Handle(Bytes Request);
    virtual void Deliver(const TReply &Reply) = 0;
    // Reads what has arrived; gives false when the peer is stopping.
    virtual bool Poll() = 0;

    std::mutex FMutex;
    std::condition_variable FArrived;
    std::deque<TReply> FScript;
    std::function<TReply(const Bytes &)> FResponder;
    std::vector<TRequest> FRequests;
    std::thread FWorker;
    bool FStopping = false;
};

// The peer on UDP: a socket bound to 127.0.0.1 on a port of the system's
// choice, and a second socket for replies "from another port".
class TUdpScriptedPeer : public TScriptedPeer {
public:
    TUdpScriptedPeer();
    ~TUdpScriptedPeer() override;
    uint16_t Port() const { return FPort; }
    uint16_t OtherPort() const { return FOtherPort; }
    void SendRaw(const Bytes &Data, bool FromOtherPort = false) override;

private:
    void Deliver(const TReply &Reply) override;
    bool Poll() override;

    int FSocket = -1;
    int FOther = -1;
    uint16_t FPort = 0;
    uint16_t FOtherPort = 0;
    uint32_t FLastAddress = 0;  // network byte order
    uint16_t FLastPort = 0;     // network byte order
};

// The peer on a pseudo-terminal: the library opens SlavePath(); the peer
// reads requests from the master side (one frame each, by its length
// byte; bytes that form no frame within 30 ms count as one request).
class TPtyScriptedPeer : public TScriptedPeer {
public:
    TPtyScriptedPeer();
    ~TPtyScriptedPeer() override;
    const std::string &SlavePath() const { return FSlavePath; }
    void SendRaw(const Bytes &Data, bool FromOtherPort = false) override;
    // Closes the master side: the device vanishes for the library.
    void CloseMaster();

private:
    void Deliver(const TReply &Reply) override;
    bool Poll() override;

    int FMaster = -1;
    std::string FSlavePath;
    Bytes FPending;
    Clock::time_point FPendingSince;
};

}  // namespace virede::test
