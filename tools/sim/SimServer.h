// The simulator's server: the UDP sockets, the pseudo-terminal and the
// control socket on one epoll loop, the controllers behind them, and the
// replies on their way.  The control protocol (SimControl.cpp) is served
// by the same loop.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "SimController.h"
#include "SimFaults.h"
#include "SimFrame.h"
#include "SimOptions.h"
#include "SimTime.h"

namespace virede::sim {

using json = nlohmann::ordered_json;

// A partial frame on the serial line is given up after this much quiet.
constexpr int64_t SerialIdleUs = 100'000;
// One byte at 19200 baud, 8N1: ten bits.
constexpr int64_t ByteTimeUs = 10'000'000 / 19200;

inline int64_t NowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

struct TFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline std::string Errno(const std::string &What) { return What + ": " + std::strerror(errno); }

inline void SetNonBlocking(int Fd) { ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK); }

enum class TChannel { Udp, UdpOther, Serial };

struct TOutgoing {
    TChannel Channel;
    size_t Port = 0;  // the UDP socket that answers
    sockaddr_in To{};
    Bytes Data;
};

struct TClient {
    int Fd;
    std::string Input;
};

// One UDP socket and the controllers behind it.  The first one's
// controllers also answer on the serial line.
struct TPort {
    int Fd = -1;
    sockaddr_in Address{};
    std::unique_ptr<TSimulator> Sim;
};

// A controller that presents cards continuously (swipe-rate, --rate).
struct TRated {
    double Rate = 0;  // cards per second
    int64_t StartUs = 0;
    uint64_t Done = 0;
    uint32_t NextCard = 1000001;
    uint8_t Door = 1;
};

// What an epoll event is about: the kind in the high bits, an index below.
enum TKind : uint64_t { kSignal = 1, kUdp, kSerial, kListen, kClient };
constexpr uint64_t Tagged(TKind K, uint64_t Index = 0) { return (uint64_t{K} << 40) | Index; }

// A controller picked by a command, with the port it is on.
struct TPicked {
    size_t Port;
    TSimController *C;
};

constexpr int64_t AcceptBackOffUs = 100'000;
// Descriptors kept free for the simulator's own work (a new pseudo-terminal
// on replug, the sanitizers' runtime) however many clients knock.
constexpr size_t DescriptorReserve = 8;
constexpr uint32_t FirstBurstCard = 1000001;

class TServer {
public:
    explicit TServer(const TOptions &O);
    ~TServer();
    int Run();

private:
    void OpenUdp(const std::string &Where);
    void OpenSerial();
    void CloseSerial();
    void OpenControl();
    void PrintReady();
    void Watch(int Fd, uint64_t Tag, uint32_t Events = EPOLLIN);
    void Unwatch(int Fd);

    void OnUdpReadable(size_t Port);
    void OnSerialReadable();
    void OnAccept();
    void OnFrame(const Bytes &Frame, TChannel From, size_t Port, const sockaddr_in &Sender);
    void Queue(TChannel Channel, size_t Port, const sockaddr_in &To, Bytes Data, int64_t DueUs);
    void Flush(int64_t Now);
    void RunRates(int64_t Now);
    int64_t NextRateUs() const;
    void Log(const std::string &Line);
    bool StdinWanted() const;

    // Commands on standard input and the control socket.
    bool ReadLines(int Fd, std::string &Buffer, int ReplyFd);
    std::string Command(const std::string &Line);
    std::string Dispatch(const std::vector<std::string> &W);
    std::string Pick(const std::string &Text, bool AllowAll, std::vector<TPicked> &Out);
    std::string Where(const TPicked &P) const;
    void Write(int Fd, const std::string &Text);

    TOptions FOptions;
    TSystemTime FTime;
    TSimOptions FSimOptions;
    std::unique_ptr<TFaults> FFaults;
    uint64_t FSeed = 0;
    uint64_t FDropped = 0;

    std::vector<TPort> FPorts;  // at least one: with --serial alone, no socket
    std::unordered_map<uint16_t, size_t> FPortIndex;
    int FUdpOther = -1;
    int FMaster = -1;
    int FSlaveKeep = -1;
    std::string FSlavePath;
    bool FLinkMade = false;
    TFrameParser FParser;
    int64_t FLastSerialUs = 0;
    int64_t FSerialFreeUs = 0;  // the serial line is busy until then
    int FListen = -1;
    bool FControlMade = false;
    int64_t FAcceptPausedUntilUs = 0;
    size_t FMaxClients = SIZE_MAX;
    std::unordered_map<int, TClient> FClients;
    int FSignals = -1;
    int FEpoll = -1;
    bool FStdinOpen = true;
    bool FStdinTty = false;
    std::string FStdin;
    bool FQuit = false;
    std::map<TSimController *, TRated> FRated;

    std::multimap<int64_t, TOutgoing> FOut;
};

}  // namespace virede::sim
