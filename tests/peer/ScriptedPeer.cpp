/*
 * Plays the device's end of a link for tests. A worker thread calls Poll() in a loop; Poll() turns
 * incoming bytes into requests and passes each to Handle(), which records it, picks a reply and
 * has Deliver() send the pieces through SendRaw(). Test threads script replies and read the record
 * meanwhile, so FMutex guards the script, the responder, the record and the stop flag. Both peers
 * open their descriptors before Start() and call Stop() before closing them.
 */
#include "ScriptedPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace virede::test {

Bytes Frame(uint8_t Address, uint8_t Code, const Bytes &Payload) {
    Bytes F;
    F.reserve(Payload.size() + 5);
    F.push_back(0x33);
    F.push_back(Address);
    F.push_back(Code);
    // The length has one byte, so a payload may have at most 255 bytes.
    F.push_back(static_cast<uint8_t>(Payload.size()));
    for (uint8_t B : Payload) F.push_back(B);
    unsigned Sum = 0;
    for (uint8_t B : F) Sum += B;
    // Only the low eight bits of the sum are kept. Ack(0x11) gives 33 01 11 02 11 00 and the
    // checksum 58.
    F.push_back(static_cast<uint8_t>(Sum));
    return F;
}

Bytes Frame(uint8_t Address, uint8_t Code, std::initializer_list<uint8_t> Payload) {
    return Frame(Address, Code, Bytes(Payload));
}

Bytes Ack(uint8_t Echo, uint8_t Status, uint8_t Address) {
    return Frame(Address, Echo, {Echo, Status});
}

Bytes Hex(const std::string &Text) {
    Bytes Out;
    size_t i = 0;
    while (i < Text.size()) {
        if (Text[i] == ' ') {
            ++i;
            continue;
        }
        // Spaces are skipped only between bytes, so "33 01" and "3301" give the same result; stoul
        // throws when no hex digit starts the pair.
        Out.push_back(static_cast<uint8_t>(std::stoul(Text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return Out;
}

std::string ToHex(const Bytes &Data) {
    std::string S;
    char Buf[4];
    for (size_t i = 0; i < Data.size(); ++i) {
        std::snprintf(Buf, sizeof Buf, i ? " %02X" : "%02X", Data[i]);
        S += Buf;
    }
    return S;
}

// --- TScriptedPeer ----------------------------------------------------------

TScriptedPeer::~TScriptedPeer() = default;

void TScriptedPeer::Start() {
    // The worker calls the virtual Poll(), so a derived constructor starts it as its last step.
    FWorker = std::thread([this] {
        while (Poll()) {}
    });
}

void TScriptedPeer::Stop() {
    {
        // The lock must be released before the join: the worker takes FMutex in Poll() and would
        // otherwise never finish. A reply being delivered is still sent to its end, delays
        // included.
        std::lock_guard<std::mutex> Lock(FMutex);
        FStopping = true;
    }
    if (FWorker.joinable()) FWorker.join();
}

void TScriptedPeer::Script(TReply Reply) {
    std::lock_guard<std::mutex> Lock(FMutex);
    FScript.push_back(std::move(Reply));
}

void TScriptedPeer::SetResponder(std::function<TReply(const Bytes &)> Responder) {
    std::lock_guard<std::mutex> Lock(FMutex);
    FResponder = std::move(Responder);
}

std::vector<TRequest> TScriptedPeer::Requests() {
    std::lock_guard<std::mutex> Lock(FMutex);
    return FRequests;
}

bool TScriptedPeer::WaitForRequests(size_t Count, int TimeoutMs) {
    std::unique_lock<std::mutex> Lock(FMutex);
    // The condition is tested before waiting, so requests that came earlier count too, back to the
    // last ClearRequests().
    return FArrived.wait_for(Lock, std::chrono::milliseconds(TimeoutMs),
                             [&] { return FRequests.size() >= Count; });
}

void TScriptedPeer::ClearRequests() {
    std::lock_guard<std::mutex> Lock(FMutex);
    FRequests.clear();
}

void TScriptedPeer::Handle(Bytes Request) {
    TReply Reply;
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        // Recorded before any reply goes out: a test that has received the answer will find its
        // request in Requests().
        FRequests.push_back({Request, Clock::now()});
        if (!FScript.empty()) {
            Reply = std::move(FScript.front());
            FScript.pop_front();
        } else if (FResponder) {
            // Runs with FMutex held, so a responder must not call Script(), Requests() or other
            // locking methods of this peer.
            Reply = FResponder(Request);
        }
    }
    FArrived.notify_all();
    // Delivered without the lock, since delays may be long and the pseudo-terminal's SendRaw()
    // takes FMutex itself.
    Deliver(Reply);
}

// --- TUdpScriptedPeer -------------------------------------------------------

namespace {
int BoundLoopbackSocket(uint16_t &Port) {
    int S = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (S < 0) throw std::runtime_error("socket");
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in A is still 0, which lets the system choose a free one; getsockname then reads it
    // back.
    if (::bind(S, reinterpret_cast<sockaddr *>(&A), sizeof A) != 0)
        throw std::runtime_error("bind");
    socklen_t L = sizeof A;
    ::getsockname(S, reinterpret_cast<sockaddr *>(&A), &L);
    Port = ntohs(A.sin_port);
    return S;
}

void SleepMs(int Ms) {
    if (Ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}
}  // namespace

TUdpScriptedPeer::TUdpScriptedPeer() {
    FSocket = BoundLoopbackSocket(FPort);
    FOther = BoundLoopbackSocket(FOtherPort);
    Start();
}

TUdpScriptedPeer::~TUdpScriptedPeer() {
    Stop();
    ::close(FSocket);
    ::close(FOther);
}

bool TUdpScriptedPeer::Poll() {
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        if (FStopping) return false;
    }
    pollfd P{FSocket, POLLIN, 0};
    // The short time-out bounds how long a stop request goes unnoticed.
    if (::poll(&P, 1, 10) <= 0) return true;
    uint8_t Buf[2048];
    sockaddr_in From{};
    socklen_t L = sizeof From;
    ssize_t N = ::recvfrom(FSocket, Buf, sizeof Buf, 0, reinterpret_cast<sockaddr *>(&From), &L);
    if (N < 0) return true;
    FLastAddress = From.sin_addr.s_addr;
    FLastPort = From.sin_port;
    // Each datagram is one request, whatever its content; no frame length is checked here.
    Handle(Bytes(Buf, Buf + N));
    return true;
}

void TUdpScriptedPeer::Deliver(const TReply &Reply) {
    for (const TPiece &P : Reply.Pieces) {
        SleepMs(P.DelayMs);
        SendRaw(P.Data, Reply.FromOtherPort);
    }
}

void TUdpScriptedPeer::SendRaw(const Bytes &Data, bool FromOtherPort) {
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_addr.s_addr = FLastAddress;
    To.sin_port = FLastPort;
    ::sendto(FromOtherPort ? FOther : FSocket, Data.data(), Data.size(), 0,
             reinterpret_cast<sockaddr *>(&To), sizeof To);
}

// --- TPtyScriptedPeer -------------------------------------------------------

TPtyScriptedPeer::TPtyScriptedPeer() {
    FMaster = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (FMaster < 0 || ::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0)
        throw std::runtime_error("posix_openpt");
    FSlavePath = ::ptsname(FMaster);
    // Raw on the slave side as well, so that no byte is translated before
    // the library has set its own mode.
    int Slave = ::open(FSlavePath.c_str(), O_RDWR | O_NOCTTY);
    if (Slave >= 0) {
        termios T{};
        ::tcgetattr(Slave, &T);
        ::cfmakeraw(&T);
        ::tcsetattr(Slave, TCSANOW, &T);
        ::close(Slave);
    }
    Start();
}

TPtyScriptedPeer::~TPtyScriptedPeer() {
    Stop();
    if (FMaster >= 0) ::close(FMaster);
}

void TPtyScriptedPeer::CloseMaster() {
    std::lock_guard<std::mutex> Lock(FMutex);
    if (FMaster >= 0) ::close(FMaster);
    FMaster = -1;
}

bool TPtyScriptedPeer::Poll() {
    int Fd;
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        if (FStopping) return false;
        Fd = FMaster;
    }
    // After CloseMaster() the worker idles here until Stop() ends it; the sleep keeps it from
    // spinning.
    if (Fd < 0) {
        SleepMs(5);
        return true;
    }
    pollfd P{Fd, POLLIN, 0};
    int R = ::poll(&P, 1, 5);
    if (R > 0 && (P.revents & POLLIN)) {
        uint8_t Buf[512];
        ssize_t N = ::read(Fd, Buf, sizeof Buf);
        if (N > 0) {
            // Times the oldest unhandled byte; later bytes do not extend the 30 ms.
            if (FPending.empty()) FPendingSince = Clock::now();
            FPending.insert(FPending.end(), Buf, Buf + N);
        }
    } else if (R > 0) {
        // POLLHUP: no slave is open right now.
        SleepMs(2);
    }
    // Split the input into frames by their length byte.
    while (FPending.size() >= 4 && FPending[0] == 0x33 &&
           FPending.size() >= static_cast<size_t>(FPending[3]) + 5) {
        // Five bytes surround the payload: a length byte of 2 means a frame of 7. One read may
        // bring several frames or part of one, hence the loop. The checksum is not examined.
        size_t Len = FPending[3] + 5u;
        Bytes Request(FPending.begin(), FPending.begin() + Len);
        FPending.erase(FPending.begin(), FPending.begin() + Len);
        FPendingSince = Clock::now();
        Handle(std::move(Request));
    }
    // Input with a wrong first byte or an incomplete frame ends up here, and everything pending
    // becomes one request.
    if (!FPending.empty() && Clock::now() - FPendingSince > std::chrono::milliseconds(30)) {
        Bytes Request;
        Request.swap(FPending);
        Handle(std::move(Request));
    }
    return true;
}

void TPtyScriptedPeer::Deliver(const TReply &Reply) {
    for (const TPiece &P : Reply.Pieces) {
        SleepMs(P.DelayMs);
        SendRaw(P.Data);
    }
}

void TPtyScriptedPeer::SendRaw(const Bytes &Data, bool) {
    int Fd;
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        Fd = FMaster;
    }
    if (Fd >= 0 && !Data.empty()) {
        ssize_t W = ::write(Fd, Data.data(), Data.size());
        (void)W;
    }
}

}  // namespace virede::test
