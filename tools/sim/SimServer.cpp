// The simulator's server loop: sockets, the pseudo-terminal, the replies.
#include "SimServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "SimController.h"
#include "SimFaults.h"
#include "SimFrame.h"
#include "SimTime.h"

namespace virede::sim {

TServer::TServer(const TOptions &O) : FOptions(O) {
    TSimOptions &S = FSimOptions;
    S.Addresses.clear();
    if (!O.Ids.empty()) {
        for (int Id : O.Ids) S.Addresses.push_back(static_cast<uint8_t>(Id));
    } else {
        for (int I = 1; I <= O.Controllers; ++I) S.Addresses.push_back(static_cast<uint8_t>(I));
    }
    std::string Error;
    auto IDs = DeviceIDsFor(S.Addresses.size(), O.DeviceIds, Error);
    if (!IDs) throw CLI::ValidationError("--device-id", Error);
    S.DeviceIDs = *IDs;
    S.Doors = O.Doors;
    S.Refused.insert(O.Refuse.begin(), O.Refuse.end());
    S.LogCapacity = O.LogCapacity;
    FSeed = O.SeedGiven ? O.Seed : std::random_device{}();
    FFaults = std::make_unique<TFaults>(O.Faults, FSeed);

    // Many sockets: as many descriptors as the system lets us have.
    rlimit Limit{};
    if (::getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur < Limit.rlim_max) {
        Limit.rlim_cur = Limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &Limit);
    }

    // SIGINT and SIGTERM arrive through a descriptor, between two frames.
    sigset_t Mask;
    sigemptyset(&Mask);
    sigaddset(&Mask, SIGINT);
    sigaddset(&Mask, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &Mask, nullptr);
    FSignals = ::signalfd(-1, &Mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (FSignals < 0) throw TFailure(Errno("signalfd"));
    ::signal(SIGPIPE, SIG_IGN);
    // Started in the background of an interactive shell, the simulator must
    // not be stopped by the terminal: standard input is read only while it
    // is in the foreground (StdinWanted), and a read or write that races a
    // move to the background fails instead of stopping the process.
    ::signal(SIGTTIN, SIG_IGN);
    ::signal(SIGTTOU, SIG_IGN);
    FStdinTty = ::isatty(STDIN_FILENO) == 1;
    FStdinOpen = !O.NoStdin;

    FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (FEpoll < 0) throw TFailure(Errno("epoll_create1"));
    Watch(FSignals, Tagged(kSignal));

    const bool Udp = O.UdpGiven || !O.Serial;
    if (Udp) {
        OpenUdp(O.UdpGiven ? O.Udp : "127.0.0.1:1001");
    } else {
        FPorts.push_back(TPort{});
        FPorts.back().Sim = std::make_unique<TSimulator>(FSimOptions, FTime);
    }
    if (O.Serial) OpenSerial();
    if (!O.Control.empty()) OpenControl();
    if (O.Rate > 0) {
        const int64_t Now = NowUs();
        for (TPort &P : FPorts)
            for (const auto &C : P.Sim->Controllers()) FRated[C.get()] = TRated{O.Rate, Now};
    }
}

TServer::~TServer() {
    CloseSerial();
    if (FControlMade) ::unlink(FOptions.Control.c_str());
    for (const auto &[Fd, C] : FClients) ::close(Fd);
    for (const TPort &P : FPorts)
        if (P.Fd >= 0) ::close(P.Fd);
    for (int Fd : {FUdpOther, FListen, FSignals, FEpoll})
        if (Fd >= 0) ::close(Fd);
}

void TServer::Watch(int Fd, uint64_t Tag, uint32_t Events) {
    epoll_event E{};
    E.events = Events;
    E.data.u64 = Tag;
    if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, Fd, &E) != 0) throw TFailure(Errno("epoll_ctl"));
}

void TServer::Unwatch(int Fd) { ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, Fd, nullptr); }

void TServer::OpenUdp(const std::string &Where) {
    const TUdpPlan Plan = ResolveUdp(Where, FOptions.UdpCount);
    for (uint16_t Port : Plan.Ports) {
        sockaddr_in A = Plan.Address;
        A.sin_port = htons(Port);
        TPort P;
        P.Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (P.Fd < 0)
            throw TFailure(Errno("socket (UDP port " + std::to_string(FPorts.size() + 1) + ")"));
        if (::bind(P.Fd, reinterpret_cast<sockaddr *>(&A), sizeof A) != 0) {
            const std::string Reason =
                Errno("cannot bind UDP " + AddressText(A)) +
                (Port && Port < 1024
                     ? " (a port below 1024 needs privileges; try --udp 127.0.0.1:0)"
                     : "");
            ::close(P.Fd);
            throw TFailure(Reason);
        }
        socklen_t Len = sizeof P.Address;
        ::getsockname(P.Fd, reinterpret_cast<sockaddr *>(&P.Address), &Len);
        P.Sim = std::make_unique<TSimulator>(FSimOptions, FTime);
        FPortIndex[ntohs(P.Address.sin_port)] = FPorts.size();
        Watch(P.Fd, Tagged(kUdp, FPorts.size()));
        FPorts.push_back(std::move(P));
    }
    if (FOptions.Faults.OtherPort > 0) {
        FUdpOther = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in B = FPorts.front().Address;
        B.sin_port = 0;
        if (FUdpOther < 0 || ::bind(FUdpOther, reinterpret_cast<sockaddr *>(&B), sizeof B) != 0)
            throw TFailure(Errno("cannot bind the second UDP socket"));
    }
}

void TServer::OpenSerial() {
    FMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (FMaster < 0 || ::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0)
        throw TFailure(Errno("cannot create a pseudo-terminal"));
    const char *Name = ::ptsname(FMaster);
    if (!Name) throw TFailure(Errno("ptsname"));
    FSlavePath = Name;
    // Hold the slave side open ourselves, so that the master never sees a
    // hang-up while the host has the port closed, and make it raw so that
    // no byte is translated before the host sets its own mode.
    FSlaveKeep = ::open(FSlavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (FSlaveKeep < 0) throw TFailure(Errno("cannot open " + FSlavePath));
    termios T{};
    ::tcgetattr(FSlaveKeep, &T);
    ::cfmakeraw(&T);
    ::cfsetispeed(&T, B19200);
    ::cfsetospeed(&T, B19200);
    ::tcsetattr(FSlaveKeep, TCSANOW, &T);
    SetNonBlocking(FMaster);
    if (!FOptions.Link.empty()) {
        struct stat St {};
        if (::lstat(FOptions.Link.c_str(), &St) == 0) {
            if (!S_ISLNK(St.st_mode))
                throw TFailure("--link " + FOptions.Link + " exists and is not a symbolic link");
            ::unlink(FOptions.Link.c_str());
        }
        if (::symlink(FSlavePath.c_str(), FOptions.Link.c_str()) != 0)
            throw TFailure(Errno("cannot create the link " + FOptions.Link));
        FLinkMade = true;
    }
    Watch(FMaster, Tagged(kSerial));
}

// The line goes away: the pseudo-terminal closes (a host that has it open
// sees a hang-up) and the link goes; bytes on their way are lost.
void TServer::CloseSerial() {
    if (FLinkMade) {
        // Only our own link goes.
        char Target[512];
        const ssize_t N = ::readlink(FOptions.Link.c_str(), Target, sizeof Target - 1);
        if (N > 0 && std::string(Target, static_cast<size_t>(N)) == FSlavePath)
            ::unlink(FOptions.Link.c_str());
        FLinkMade = false;
    }
    if (FMaster >= 0) {
        Unwatch(FMaster);
        ::close(FMaster);
    }
    if (FSlaveKeep >= 0) ::close(FSlaveKeep);
    FMaster = FSlaveKeep = -1;
    FParser = TFrameParser();
    FSerialFreeUs = 0;
    for (auto It = FOut.begin(); It != FOut.end();)
        It = It->second.Channel == TChannel::Serial ? FOut.erase(It) : std::next(It);
}

void TServer::OpenControl() {
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    if (FOptions.Control.size() >= sizeof A.sun_path) throw TFailure("--control path is too long");
    std::strcpy(A.sun_path, FOptions.Control.c_str());
    struct stat St {};
    if (::lstat(FOptions.Control.c_str(), &St) == 0) {
        // A socket left behind by an earlier run goes; anything else stays.
        if (!S_ISSOCK(St.st_mode))
            throw TFailure("--control " + FOptions.Control + " exists and is not a socket");
        ::unlink(FOptions.Control.c_str());
    }
    FListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr *>(&A), sizeof A) != 0 ||
        ::listen(FListen, 64) != 0)
        throw TFailure(Errno("cannot listen on " + FOptions.Control));
    FControlMade = true;
    Watch(FListen, Tagged(kListen));
}

void TServer::PrintReady() {
    std::string Line = "virede-sim ready";
    if (FPorts.front().Fd >= 0) {
        Line += " udp=" + AddressText(FPorts.front().Address);
        for (size_t I = 1; I < FPorts.size(); ++I)
            Line += "," + std::to_string(ntohs(FPorts[I].Address.sin_port));
    }
    if (FMaster >= 0) Line += " serial=" + FSlavePath;
    if (FLinkMade) Line += " link=" + FOptions.Link;
    if (FControlMade) Line += " control=" + FOptions.Control;
    Line += " seed=" + std::to_string(FSeed);
    Line += " controllers=";
    bool First = true;
    for (const auto &C : FPorts.front().Sim->Controllers()) {
        if (!First) Line += ',';
        First = false;
        Line += std::to_string(C->State().Address);
    }
    Write(STDOUT_FILENO, Line + "\n");
}

void TServer::Log(const std::string &Line) {
    if (!FOptions.Verbose) return;
    const std::string Text = Line + "\n";
    ssize_t Ignored = ::write(STDERR_FILENO, Text.data(), Text.size());
    (void)Ignored;
}

void TServer::Write(int Fd, const std::string &Text) {
    size_t Done = 0;
    while (Done < Text.size()) {
        const ssize_t N = ::write(Fd, Text.data() + Done, Text.size() - Done);
        if (N < 0 && errno == EINTR) continue;
        if (N < 0 && errno == EAGAIN) {
            pollfd P{Fd, POLLOUT, 0};
            if (::poll(&P, 1, 1000) <= 0) return;
            continue;
        }
        if (N <= 0) return;
        Done += static_cast<size_t>(N);
    }
}

// Standard input is read while it is open and, when it is the controlling
// terminal, only while this process is in the terminal's foreground.
bool TServer::StdinWanted() const {
    if (!FStdinOpen) return false;
    if (!FStdinTty) return true;
    const pid_t Foreground = ::tcgetpgrp(STDIN_FILENO);
    return Foreground < 0 || Foreground == ::getpgrp();
}

void TServer::OnUdpReadable(size_t Port) {
    // A bounded number per turn, so that one busy port does not starve the
    // others (the rest stays readable).
    for (int Turn = 0; Turn < 64; ++Turn) {
        uint8_t Buf[2048];
        sockaddr_in From{};
        socklen_t Len = sizeof From;
        const ssize_t N = ::recvfrom(FPorts[Port].Fd, Buf, sizeof Buf, 0,
                                     reinterpret_cast<sockaddr *>(&From), &Len);
        if (N < 0) return;
        const std::span<const uint8_t> Data(Buf, static_cast<size_t>(N));
        if (!IsWholeFrame(Data)) {
            Log("# bad datagram from " + AddressText(From) + ": " + ToHex(Data));
            FPorts[Port].Sim->Handle(Data);  // counted as bad
            continue;
        }
        OnFrame(Bytes(Data.begin(), Data.end()), TChannel::Udp, Port, From);
    }
}

void TServer::OnSerialReadable() {
    uint8_t Buf[1024];
    for (;;) {
        const ssize_t N = ::read(FMaster, Buf, sizeof Buf);
        if (N <= 0) break;
        FLastSerialUs = NowUs();
        FParser.Feed(std::span<const uint8_t>(Buf, static_cast<size_t>(N)));
    }
    const uint64_t Before = FParser.Discarded();
    while (auto Frame = FParser.Next()) OnFrame(*Frame, TChannel::Serial, 0, {});
    if (FParser.Discarded() != Before)
        Log("# serial: skipped " + std::to_string(FParser.Discarded() - Before) + " bytes");
}

void TServer::OnAccept() {
    // A connection that cannot be taken now waits in the backlog: trying
    // again at once would only fail again, at full speed.
    auto BackOff = [&](const std::string &Why) {
        Log("# accept: " + Why + "; backing off " + std::to_string(AcceptBackOffUs / 1000) + " ms");
        epoll_event E{};
        E.data.u64 = Tagged(kListen);
        ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, FListen, &E);
        FAcceptPausedUntilUs = NowUs() + AcceptBackOffUs;
    };
    if (FClients.size() >= FMaxClients) {
        BackOff(std::to_string(FClients.size()) + " clients, all the descriptors there are");
        return;
    }
    const int C = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (C >= 0) {
        FClients[C] = TClient{C, ""};
        Watch(C, Tagged(kClient, static_cast<uint64_t>(C)));
        return;
    }
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        BackOff(std::strerror(errno));
}

void TServer::OnFrame(const Bytes &Frame, TChannel From, size_t Port, const sockaddr_in &Sender) {
    Log("> " + ToHex(Frame));
    const TFaultDraw Draw = FFaults->Draw();
    if (FFaults->Dropped(Draw)) {
        ++FDropped;
        Log("# dropped");
        return;
    }
    std::optional<Bytes> Reply = FPorts[Port].Sim->Handle(Frame);
    if (!Reply) return;
    const TFaultPlan Plan = FFaults->Resolve(Draw, Reply->size());
    if (Plan.Corrupt) {
        (*Reply)[Plan.CorruptIndex] ^= Plan.CorruptMask;
        char Note[64];
        std::snprintf(Note, sizeof Note, "# corrupted byte %zu (^%02X)", Plan.CorruptIndex,
                      Plan.CorruptMask);
        Log(Note);
    }
    if (Plan.DelayMs) Log("# delayed " + std::to_string(Plan.DelayMs) + " ms");
    Log("< " + ToHex(*Reply));
    const int64_t Due = NowUs() + int64_t{Plan.DelayMs} * 1000;
    if (From != TChannel::Serial) {
        const bool Other = Plan.OtherPort && FUdpOther >= 0;
        if (Other) Log("# from the other port");
        Queue(Other ? TChannel::UdpOther : TChannel::Udp, Port, Sender, std::move(*Reply), Due);
        return;
    }
    // The serial line: pieces, paced bytes, in order behind what is queued.
    std::vector<Bytes> Pieces;
    size_t Start = 0;
    for (size_t Cut : Plan.SplitAt) {
        Pieces.emplace_back(Reply->begin() + static_cast<std::ptrdiff_t>(Start),
                            Reply->begin() + static_cast<std::ptrdiff_t>(Cut));
        Start = Cut;
    }
    Pieces.emplace_back(Reply->begin() + static_cast<std::ptrdiff_t>(Start), Reply->end());
    if (Pieces.size() > 1) Log("# split into " + std::to_string(Pieces.size()) + " pieces");
    int64_t At = Due;
    for (size_t I = 0; I < Pieces.size(); ++I) {
        if (I) At += int64_t{FOptions.Faults.SplitGapMs} * 1000;
        if (FOptions.Pace) {
            for (uint8_t B : Pieces[I]) {
                Queue(TChannel::Serial, 0, {}, Bytes{B}, At);
                At = std::max(At, FSerialFreeUs);
            }
        } else {
            Queue(TChannel::Serial, 0, {}, std::move(Pieces[I]), At);
        }
    }
}

void TServer::Queue(TChannel Channel, size_t Port, const sockaddr_in &To, Bytes Data,
                    int64_t DueUs) {
    if (Channel == TChannel::Serial) {
        // One line: bytes leave in order, and a paced byte holds the line.
        DueUs = std::max(DueUs, FSerialFreeUs);
        FSerialFreeUs =
            DueUs + (FOptions.Pace ? ByteTimeUs * static_cast<int64_t>(Data.size()) : 0);
    }
    FOut.emplace(DueUs, TOutgoing{Channel, Port, To, std::move(Data)});
}

void TServer::Flush(int64_t Now) {
    while (!FOut.empty() && FOut.begin()->first <= Now) {
        TOutgoing O = std::move(FOut.begin()->second);
        FOut.erase(FOut.begin());
        if (O.Channel == TChannel::Serial) {
            if (FMaster < 0) continue;
            ssize_t Ignored = ::write(FMaster, O.Data.data(), O.Data.size());
            (void)Ignored;
        } else {
            const int Fd = O.Channel == TChannel::UdpOther ? FUdpOther : FPorts[O.Port].Fd;
            ::sendto(Fd, O.Data.data(), O.Data.size(), 0, reinterpret_cast<const sockaddr *>(&O.To),
                     sizeof O.To);
        }
    }
}

// Every rated controller presents the cards that are due by now.  After a
// stall the backlog is not made up in one go beyond a second's worth.
void TServer::RunRates(int64_t Now) {
    for (auto &[C, R] : FRated) {
        const uint64_t Due =
            static_cast<uint64_t>(std::floor(static_cast<double>(Now - R.StartUs) * R.Rate / 1e6));
        const uint64_t Cap = static_cast<uint64_t>(std::ceil(R.Rate)) + 1;
        if (Due > R.Done + Cap) R.Done = Due - Cap;
        for (; R.Done < Due; ++R.Done) C->Swipe(R.NextCard++, R.Door);
    }
}

int64_t TServer::NextRateUs() const {
    int64_t Next = INT64_MAX;
    for (const auto &[C, R] : FRated)
        Next = std::min(Next, R.StartUs + static_cast<int64_t>(std::ceil(
                                              static_cast<double>(R.Done + 1) * 1e6 / R.Rate)));
    return Next;
}

int TServer::Run() {
    // Standard input stays blocking (it may be a terminal shared with the
    // shell): it is read once per readiness report, which never blocks.
    // It is waited on with ppoll beside the epoll descriptor, which holds
    // everything else, since epoll takes neither files nor /dev/null.
    PrintReady();
    // Clients may take the descriptors left, but for a reserve.
    rlimit Limit{};
    if (FListen >= 0 && ::getrlimit(RLIMIT_NOFILE, &Limit) == 0 &&
        Limit.rlim_cur != RLIM_INFINITY) {
        size_t Used = 0;
        std::error_code Error;
        for (auto It = std::filesystem::directory_iterator("/proc/self/fd", Error);
             !Error && It != std::filesystem::directory_iterator(); It.increment(Error))
            ++Used;
        const size_t Limit_ = static_cast<size_t>(Limit.rlim_cur);
        FMaxClients = Limit_ > Used + DescriptorReserve ? Limit_ - Used - DescriptorReserve : 0;
    }
    std::vector<epoll_event> Events(256);
    while (!FQuit) {
        int64_t Now = NowUs();
        // At least once a second: a terminal may have handed us the
        // foreground meanwhile.
        int64_t Wake = Now + 1'000'000;
        if (!FOut.empty()) Wake = std::min(Wake, FOut.begin()->first);
        if (FParser.Pending()) Wake = std::min(Wake, FLastSerialUs + SerialIdleUs);
        if (FAcceptPausedUntilUs) Wake = std::min(Wake, FAcceptPausedUntilUs);
        if (!FRated.empty()) Wake = std::min(Wake, NextRateUs());
        const int64_t Wait = std::max<int64_t>(0, Wake - Now);
        timespec T{static_cast<time_t>(Wait / 1'000'000),
                   static_cast<long>(Wait % 1'000'000) * 1000};
        pollfd P[2] = {{FEpoll, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const bool Stdin = StdinWanted();
        const int N = ::ppoll(P, Stdin ? 2 : 1, &T, nullptr);
        if (N < 0 && errno != EINTR) throw TFailure(Errno("ppoll"));

        if (N > 0 && (P[0].revents & POLLIN)) {
            const int Ready =
                ::epoll_wait(FEpoll, Events.data(), static_cast<int>(Events.size()), 0);
            std::vector<int> Gone;
            for (int I = 0; I < Ready && !FQuit; ++I) {
                const uint64_t Tag = Events[static_cast<size_t>(I)].data.u64;
                const uint64_t Index = Tag & ((uint64_t{1} << 40) - 1);
                switch (static_cast<TKind>(Tag >> 40)) {
                    case kSignal: {
                        signalfd_siginfo Info;
                        while (::read(FSignals, &Info, sizeof Info) == sizeof Info) {}
                        Log("# signal: stopping");
                        FQuit = true;
                        break;
                    }
                    // Replies that are due leave at once, before anything
                    // else is served.
                    case kUdp:
                        OnUdpReadable(static_cast<size_t>(Index));
                        Flush(NowUs());
                        break;
                    case kSerial:
                        if (FMaster < 0) break;
                        OnSerialReadable();
                        Flush(NowUs());
                        break;
                    case kListen: OnAccept(); break;
                    case kClient: {
                        const int Fd = static_cast<int>(Index);
                        auto It = FClients.find(Fd);
                        if (It == FClients.end()) break;
                        if (!ReadLines(Fd, It->second.Input, Fd)) Gone.push_back(Fd);
                        break;
                    }
                }
            }
            for (int Fd : Gone) {
                Unwatch(Fd);
                ::close(Fd);
                FClients.erase(Fd);
            }
        }
        // End of input is not the end of the simulator.
        if (!FQuit && N > 0 && Stdin && P[1].revents)
            if (!ReadLines(STDIN_FILENO, FStdin, STDOUT_FILENO)) FStdinOpen = false;

        Now = NowUs();
        if (FAcceptPausedUntilUs && Now >= FAcceptPausedUntilUs) {
            FAcceptPausedUntilUs = 0;
            epoll_event E{};
            E.events = EPOLLIN;
            E.data.u64 = Tagged(kListen);
            ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, FListen, &E);
        }
        if (FParser.Pending() && Now - FLastSerialUs >= SerialIdleUs) {
            Log("# serial: gave up a partial frame");
            for (const Bytes &Frame : FParser.Idle()) OnFrame(Frame, TChannel::Serial, 0, {});
        }
        if (!FRated.empty()) RunRates(Now);
        Flush(NowUs());
    }
    // Replies already due go out; later ones are given up.
    Flush(NowUs());
    return 0;
}

}  // namespace virede::sim
