// virede-sim: one or more simulated door controllers on a UDP socket and/or
// a pseudo-terminal.  See README.md beside this file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "SimController.h"
#include "SimFaults.h"
#include "SimFrame.h"
#include "SimTime.h"

namespace virede::sim {
namespace {

using json = nlohmann::ordered_json;

constexpr int UsageExit = 64;
// A partial frame on the serial line is given up after this much quiet.
constexpr int64_t SerialIdleUs = 100'000;
// One byte at 19200 baud, 8N1: ten bits.
constexpr int64_t ByteTimeUs = 10'000'000 / 19200;

int64_t NowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

struct TFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string Errno(const std::string &What) { return What + ": " + std::strerror(errno); }

void SetNonBlocking(int Fd) { ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK); }

// --- options ---------------------------------------------------------------

struct TOptions {
    std::string Udp;
    bool UdpGiven = false;
    bool Serial = false;
    std::string Link;
    int Controllers = 1;
    std::vector<int> Ids;
    std::vector<std::string> DeviceIds;
    int Doors = 4;
    uint64_t Seed = 0;
    bool SeedGiven = false;
    TFaultConfig Faults;
    std::vector<uint8_t> Refuse;
    bool Pace = false;
    bool Verbose = false;
    std::string Control;
};

double Probability(const std::string &Text, const std::string &Option) {
    size_t Used = 0;
    double P = -1;
    try {
        P = std::stod(Text, &Used);
    } catch (const std::exception &) {
    }
    if (Used != Text.size() || !(P >= 0 && P <= 1))
        throw CLI::ValidationError(Option, "'" + Text + "' is not a probability from 0 to 1");
    return P;
}

int Milliseconds(const std::string &Text, const std::string &Option) {
    size_t Used = 0;
    long V = -1;
    try {
        V = std::stol(Text, &Used);
    } catch (const std::exception &) {
    }
    if (Text.empty() || Used != Text.size() || V < 0 || V > 600000)
        throw CLI::ValidationError(Option, "'" + Text + "' is not a number of milliseconds (0-600000)");
    return static_cast<int>(V);
}

uint8_t CommandCode(const std::string &Text) {
    size_t Used = 0;
    unsigned long V = 256;
    try {
        V = std::stoul(Text, &Used, 0);
    } catch (const std::exception &) {
    }
    if (Text.empty() || Used != Text.size() || V > 255)
        throw CLI::ValidationError("--refuse", "'" + Text + "' is not a command code (e.g. 0x22)");
    return static_cast<uint8_t>(V);
}

// Parses the command line; throws CLI::ParseError for usage errors.
TOptions ParseOptions(CLI::App &App, int argc, char **argv) {
    TOptions O;
    App.add_option("--udp", O.Udp, "answer on UDP at HOST:PORT (default 127.0.0.1:1001; port 0: any free port)");
    App.add_flag("--serial", O.Serial, "answer on a new pseudo-terminal; its slave path is printed");
    App.add_option("--link", O.Link, "with --serial: a symbolic link to the pseudo-terminal at PATH");
    auto *Count = App.add_option("--controllers", O.Controllers, "N controllers at addresses 1..N (default 1)")
                      ->check(CLI::Range(1, 255));
    App.add_option("--id", O.Ids, "a controller at address N (repeatable)")
        ->check(CLI::Range(1, 255))
        ->excludes(Count);
    App.add_option("--device-id", O.DeviceIds,
                   "device ID of the next controller (repeatable, at most 8 bytes); later controllers "
                   "count the last one's trailing number on (default SIM00001, SIM00002, ...)");
    App.add_option("--doors", O.Doors, "doors per controller (default 4)")->check(CLI::Range(1, 255));
    auto *SeedOption = App.add_option("--seed", O.Seed, "seed of the fault generator (default: random, printed)");
    std::string Drop, Delay, Corrupt, Split, Other;
    std::vector<std::string> Refuse;
    App.add_option("--drop", Drop, "lose a request with probability P");
    App.add_option("--delay", Delay, "P:MS: send a reply MS milliseconds late with probability P");
    App.add_option("--corrupt", Corrupt, "flip one bit of a reply with probability P");
    App.add_option("--split", Split, "P[:MS]: send a serial reply in 2-3 pieces MS apart (default 30) with probability P");
    App.add_option("--refuse", Refuse, "answer command CODE (e.g. 0x22) with status 1 (repeatable)");
    App.add_option("--other-port", Other, "send a UDP reply from another socket with probability P");
    App.add_flag("--pace", O.Pace, "pace serial replies at 19200 baud (about 0.52 ms per byte)");
    App.add_flag("-v,--verbose", O.Verbose, "log frames in hex on standard error (> received, < sent)");
    App.add_option("--control", O.Control, "also take commands on a Unix-domain socket at PATH");
    App.parse(argc, argv);

    O.UdpGiven = App.count("--udp") > 0;
    O.SeedGiven = SeedOption->count() > 0;
    if (!O.Link.empty() && !O.Serial) throw CLI::ValidationError("--link", "needs --serial");
    if (!Drop.empty()) O.Faults.Drop = Probability(Drop, "--drop");
    if (!Corrupt.empty()) O.Faults.Corrupt = Probability(Corrupt, "--corrupt");
    if (!Other.empty()) O.Faults.OtherPort = Probability(Other, "--other-port");
    if (!Delay.empty()) {
        const size_t Colon = Delay.find(':');
        if (Colon == std::string::npos) throw CLI::ValidationError("--delay", "expects P:MS, e.g. 0.5:200");
        O.Faults.Delay = Probability(Delay.substr(0, Colon), "--delay");
        O.Faults.DelayMs = Milliseconds(Delay.substr(Colon + 1), "--delay");
    }
    if (!Split.empty()) {
        const size_t Colon = Split.find(':');
        O.Faults.Split = Probability(Split.substr(0, Colon), "--split");
        if (Colon != std::string::npos) O.Faults.SplitGapMs = Milliseconds(Split.substr(Colon + 1), "--split");
    }
    for (const std::string &R : Refuse) O.Refuse.push_back(CommandCode(R));
    std::set<int> Seen;
    for (int Id : O.Ids)
        if (!Seen.insert(Id).second)
            throw CLI::ValidationError("--id", "address " + std::to_string(Id) + " given twice");
    return O;
}

// HOST:PORT -> an IPv4 socket address.
sockaddr_in ResolveUdp(const std::string &Text) {
    const size_t Colon = Text.rfind(':');
    if (Colon == std::string::npos || Colon == 0)
        throw CLI::ValidationError("--udp", "expects HOST:PORT, e.g. 127.0.0.1:0");
    const std::string Host = Text.substr(0, Colon);
    const std::string PortText = Text.substr(Colon + 1);
    size_t Used = 0;
    long Port = -1;
    try {
        Port = std::stol(PortText, &Used);
    } catch (const std::exception &) {
    }
    if (PortText.empty() || Used != PortText.size() || Port < 0 || Port > 65535)
        throw CLI::ValidationError("--udp", "'" + PortText + "' is not a port number (0-65535)");
    addrinfo Hints{};
    Hints.ai_family = AF_INET;
    Hints.ai_socktype = SOCK_DGRAM;
    addrinfo *Found = nullptr;
    if (::getaddrinfo(Host.c_str(), nullptr, &Hints, &Found) != 0 || !Found)
        throw CLI::ValidationError("--udp", "cannot resolve host '" + Host + "'");
    sockaddr_in A = *reinterpret_cast<sockaddr_in *>(Found->ai_addr);
    ::freeaddrinfo(Found);
    A.sin_port = htons(static_cast<uint16_t>(Port));
    return A;
}

std::string AddressText(const sockaddr_in &A) {
    char Text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &A.sin_addr, Text, sizeof Text);
    return std::string(Text) + ":" + std::to_string(ntohs(A.sin_port));
}

// --- status as JSON ----------------------------------------------------------

std::string Hex(std::span<const uint8_t> Data) { return ToHex(Data); }

std::string DateText(const TCardDate &D) {
    char Text[32];
    std::snprintf(Text, sizeof Text, "%04d-%02d-%02d", 2000 + D.Year, D.Month, D.Day);
    return Text;
}

std::string MinuteText(const TCalendar &C) { return Format(C).substr(0, 16); }

json CardJson(const TCard &C) {
    char Code[8];
    std::snprintf(Code, sizeof Code, "0x%02X", C.Code);
    json J = {{"card", C.CardNo},          {"value32", C.Value32},     {"value16", C.Value16},
              {"start", DateText(C.Start)}, {"end", DateText(C.End)}, {"code", Code}};
    if (C.Record) J["record"] = Hex(*C.Record);
    return J;
}

const char *DoorStateName(uint8_t B) {
    switch (B) {
        case dsClosed: return "closed";
        case dsOpen: return "open";
        case dsForcedOpen: return "forced-open";
        case dsForcedClosed: return "forced-closed";
        case dsAlarm: return "alarm";
        default: return "?";
    }
}

json SeasonJson(const std::optional<TSeason> &S) {
    if (!S) return nullptr;
    return {{"first", MinuteText(S->First)},
            {"second", MinuteText(S->Second)},
            {"second_year_byte", S->SecondYearByte},
            {"second_day_of_week", S->SecondDayOfWeek}};
}

template <size_t N>
json OptionalHex(const std::optional<std::array<uint8_t, N>> &A) {
    if (!A) return nullptr;
    return Hex(*A);
}

json ControllerJson(const TSimController &C) {
    const TControllerState &S = C.State();
    json J;
    J["address"] = S.Address;
    J["device_id"] = DeviceIDText(S.DeviceID);
    J["device_id_hex"] = Hex(S.DeviceID);
    J["clock"] = Format(C.Clock());
    json Doors = json::array();
    for (size_t I = 0; I < S.Doors.size(); ++I) {
        const TDoor &D = S.Doors[I];
        const uint8_t Byte = C.DoorStateByte(static_cast<uint8_t>(I + 1));
        Doors.push_back({{"door", I + 1},
                         {"state", DoorStateName(Byte)},
                         {"state_byte", Byte},
                         {"mode", D.Mode == TDoorMode::Normal       ? "normal"
                                  : D.Mode == TDoorMode::ForcedOpen ? "forced-open"
                                                                    : "forced-closed"},
                         {"alarm", D.Alarm},
                         {"open_time", D.OpenTime},
                         {"open_mode", D.OpenMode}});
    }
    J["doors"] = Doors;
    json Sorted = json::array();
    for (const auto &[Index, Card] : S.Sorted) {
        json E = CardJson(Card);
        E["index"] = Index;
        Sorted.push_back(E);
    }
    J["sorted_cards"] = Sorted;
    json Unsorted = json::array();
    for (const TCard &Card : S.Unsorted) Unsorted.push_back(CardJson(Card));
    J["unsorted_cards"] = Unsorted;
    J["allow_any_card"] = S.AllowAnyCard;
    json Zones = json::array();
    for (const auto &[No, Z] : S.TimeZones)
        Zones.push_back({{"zone", No}, {"chunks", Z.Chunks}, {"bitmap", Hex(Z.Bitmap)}});
    J["time_zones"] = Zones;
    json Tables = json::array();
    for (const auto &[No, T] : S.TimeTables) Tables.push_back({{"table", No}, {"bytes", Hex(T)}});
    J["time_tables"] = Tables;
    json Holidays = json::array();
    for (const auto &H : S.Holidays) Holidays.push_back(Hex(H));
    J["holidays"] = Holidays;
    J["pin_disable"] = OptionalHex(S.PinDisable);
    J["auto_schedule"] = OptionalHex(S.AutoSchedule);
    J["auto_schedules"] = S.AutoSchedules;
    if (S.AntiPassBack)
        J["anti_passback"] = {{"value", S.AntiPassBack->Value},
                              {"param1", S.AntiPassBack->Param1},
                              {"param2", S.AntiPassBack->Param2}};
    else
        J["anti_passback"] = nullptr;
    json Groups = json::array();
    for (const auto &[No, G] : S.Groups)
        Groups.push_back({{"group", No}, {"bits", G.Bits}, {"table", Hex(G.Table)}, {"halves", G.Halves}});
    J["groups"] = Groups;
    J["lcd_text"] = S.LcdText ? json(DeviceIDText(*S.LcdText)) : json(nullptr);
    J["summer"] = SeasonJson(S.Summer);
    J["winter"] = SeasonJson(S.Winter);
    J["device_id_window"] = S.DeviceIDWindow;
    J["device_id_values"] = {S.DeviceIDValueA, S.DeviceIDValueB};
    J["pending_address"] = S.PendingAddress ? json(*S.PendingAddress) : json(nullptr);
    J["info"] = C.InfoValues();
    J["resets"] = S.Resets;
    J["log"] = {{"count", S.Log.size()},
                {"next_tag", S.NextTag},
                {"events", S.EventsLogged},
                {"overflow", S.LogOverflow},
                {"head", S.Log.empty() ? json(nullptr) : json(Hex(S.Log.front()))}};
    return J;
}

// --- the server --------------------------------------------------------------

enum class TChannel { Udp, UdpOther, Serial };

struct TOutgoing {
    TChannel Channel;
    sockaddr_in To{};
    Bytes Data;
};

struct TClient {
    int Fd;
    std::string Input;
};

class TServer {
public:
    explicit TServer(const TOptions &O);
    ~TServer();
    int Run();

private:
    void OpenUdp(const std::string &Where);
    void OpenSerial();
    void OpenControl();
    void PrintReady();

    void OnUdpReadable();
    void OnSerialReadable();
    void OnFrame(const Bytes &Frame, TChannel From, const sockaddr_in &Sender);
    void Queue(TChannel Channel, const sockaddr_in &To, Bytes Data, int64_t DueUs);
    void Flush(int64_t Now);
    void Log(const std::string &Line);

    // Commands on standard input and the control socket.
    bool ReadLines(int Fd, std::string &Buffer, int ReplyFd);
    std::string Command(const std::string &Line);
    void Write(int Fd, const std::string &Text);

    TOptions FOptions;
    TSystemTime FTime;
    std::unique_ptr<TSimulator> FSim;
    std::unique_ptr<TFaults> FFaults;
    uint64_t FSeed = 0;
    uint64_t FDropped = 0;

    int FUdp = -1;
    int FUdpOther = -1;
    sockaddr_in FUdpAddress{};
    int FMaster = -1;
    int FSlaveKeep = -1;
    std::string FSlavePath;
    bool FLinkMade = false;
    TFrameParser FParser;
    int64_t FLastSerialUs = 0;
    int64_t FSerialFreeUs = 0;  // the serial line is busy until then
    int FListen = -1;
    bool FControlMade = false;
    std::vector<TClient> FClients;
    int FSignals = -1;
    bool FStdinOpen = true;
    std::string FStdin;
    bool FQuit = false;

    std::multimap<int64_t, TOutgoing> FOut;
};

TServer::TServer(const TOptions &O) : FOptions(O) {
    TSimOptions S;
    if (!O.Ids.empty()) {
        S.Addresses.clear();
        for (int Id : O.Ids) S.Addresses.push_back(static_cast<uint8_t>(Id));
    } else {
        S.Addresses.clear();
        for (int I = 1; I <= O.Controllers; ++I) S.Addresses.push_back(static_cast<uint8_t>(I));
    }
    std::string Error;
    auto IDs = DeviceIDsFor(S.Addresses.size(), O.DeviceIds, Error);
    if (!IDs) throw CLI::ValidationError("--device-id", Error);
    S.DeviceIDs = *IDs;
    S.Doors = O.Doors;
    S.Refused.insert(O.Refuse.begin(), O.Refuse.end());
    FSim = std::make_unique<TSimulator>(S, FTime);
    FSeed = O.SeedGiven ? O.Seed : std::random_device{}();
    FFaults = std::make_unique<TFaults>(O.Faults, FSeed);

    // SIGINT and SIGTERM arrive through a descriptor, between two frames.
    sigset_t Mask;
    sigemptyset(&Mask);
    sigaddset(&Mask, SIGINT);
    sigaddset(&Mask, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &Mask, nullptr);
    FSignals = ::signalfd(-1, &Mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (FSignals < 0) throw TFailure(Errno("signalfd"));
    ::signal(SIGPIPE, SIG_IGN);

    const bool Udp = O.UdpGiven || !O.Serial;
    if (Udp) OpenUdp(O.UdpGiven ? O.Udp : "127.0.0.1:1001");
    if (O.Serial) OpenSerial();
    if (!O.Control.empty()) OpenControl();
}

TServer::~TServer() {
    if (FLinkMade) {
        // Only our own link goes.
        char Target[512];
        const ssize_t N = ::readlink(FOptions.Link.c_str(), Target, sizeof Target - 1);
        if (N > 0 && std::string(Target, static_cast<size_t>(N)) == FSlavePath) ::unlink(FOptions.Link.c_str());
    }
    if (FControlMade) ::unlink(FOptions.Control.c_str());
    for (const TClient &C : FClients) ::close(C.Fd);
    for (int Fd : {FUdp, FUdpOther, FMaster, FSlaveKeep, FListen, FSignals})
        if (Fd >= 0) ::close(Fd);
}

void TServer::OpenUdp(const std::string &Where) {
    sockaddr_in A = ResolveUdp(Where);
    FUdp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (FUdp < 0) throw TFailure(Errno("socket"));
    if (::bind(FUdp, reinterpret_cast<sockaddr *>(&A), sizeof A) != 0)
        throw TFailure(Errno("cannot bind UDP " + AddressText(A)) +
                       (ntohs(A.sin_port) < 1024 ? " (a port below 1024 needs privileges; try --udp 127.0.0.1:0)" : ""));
    socklen_t Len = sizeof FUdpAddress;
    ::getsockname(FUdp, reinterpret_cast<sockaddr *>(&FUdpAddress), &Len);
    if (FOptions.Faults.OtherPort > 0) {
        FUdpOther = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in B = FUdpAddress;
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
        struct stat St{};
        if (::lstat(FOptions.Link.c_str(), &St) == 0) {
            if (!S_ISLNK(St.st_mode)) throw TFailure("--link " + FOptions.Link + " exists and is not a symbolic link");
            ::unlink(FOptions.Link.c_str());
        }
        if (::symlink(FSlavePath.c_str(), FOptions.Link.c_str()) != 0)
            throw TFailure(Errno("cannot create the link " + FOptions.Link));
        FLinkMade = true;
    }
}

void TServer::OpenControl() {
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    if (FOptions.Control.size() >= sizeof A.sun_path) throw TFailure("--control path is too long");
    std::strcpy(A.sun_path, FOptions.Control.c_str());
    struct stat St{};
    if (::lstat(FOptions.Control.c_str(), &St) == 0) {
        // A socket left behind by an earlier run goes; anything else stays.
        if (!S_ISSOCK(St.st_mode)) throw TFailure("--control " + FOptions.Control + " exists and is not a socket");
        ::unlink(FOptions.Control.c_str());
    }
    FListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr *>(&A), sizeof A) != 0 || ::listen(FListen, 8) != 0)
        throw TFailure(Errno("cannot listen on " + FOptions.Control));
    FControlMade = true;
}

void TServer::PrintReady() {
    std::string Line = "virede-sim ready";
    if (FUdp >= 0) Line += " udp=" + AddressText(FUdpAddress);
    if (FMaster >= 0) Line += " serial=" + FSlavePath;
    if (FLinkMade) Line += " link=" + FOptions.Link;
    if (FControlMade) Line += " control=" + FOptions.Control;
    Line += " seed=" + std::to_string(FSeed);
    Line += " controllers=";
    bool First = true;
    for (const auto &C : FSim->Controllers()) {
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

void TServer::OnUdpReadable() {
    for (;;) {
        uint8_t Buf[2048];
        sockaddr_in From{};
        socklen_t Len = sizeof From;
        const ssize_t N = ::recvfrom(FUdp, Buf, sizeof Buf, 0, reinterpret_cast<sockaddr *>(&From), &Len);
        if (N < 0) return;
        const std::span<const uint8_t> Data(Buf, static_cast<size_t>(N));
        if (!IsWholeFrame(Data)) {
            Log("# bad datagram from " + AddressText(From) + ": " + ToHex(Data));
            FSim->Handle(Data);  // counted as bad
            continue;
        }
        OnFrame(Bytes(Data.begin(), Data.end()), TChannel::Udp, From);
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
    while (auto Frame = FParser.Next()) OnFrame(*Frame, TChannel::Serial, {});
    if (FParser.Discarded() != Before)
        Log("# serial: skipped " + std::to_string(FParser.Discarded() - Before) + " bytes");
}

void TServer::OnFrame(const Bytes &Frame, TChannel From, const sockaddr_in &Sender) {
    Log("> " + ToHex(Frame));
    const TFaultDraw Draw = FFaults->Draw();
    if (FFaults->Dropped(Draw)) {
        ++FDropped;
        Log("# dropped");
        return;
    }
    std::optional<Bytes> Reply = FSim->Handle(Frame);
    if (!Reply) return;
    const TFaultPlan Plan = FFaults->Resolve(Draw, Reply->size());
    if (Plan.Corrupt) {
        (*Reply)[Plan.CorruptIndex] ^= Plan.CorruptMask;
        char Note[64];
        std::snprintf(Note, sizeof Note, "# corrupted byte %zu (^%02X)", Plan.CorruptIndex, Plan.CorruptMask);
        Log(Note);
    }
    if (Plan.DelayMs) Log("# delayed " + std::to_string(Plan.DelayMs) + " ms");
    Log("< " + ToHex(*Reply));
    const int64_t Due = NowUs() + int64_t{Plan.DelayMs} * 1000;
    if (From != TChannel::Serial) {
        const bool Other = Plan.OtherPort && FUdpOther >= 0;
        if (Other) Log("# from the other port");
        Queue(Other ? TChannel::UdpOther : TChannel::Udp, Sender, std::move(*Reply), Due);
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
                Queue(TChannel::Serial, {}, Bytes{B}, At);
                At = std::max(At, FSerialFreeUs);
            }
        } else {
            Queue(TChannel::Serial, {}, std::move(Pieces[I]), At);
        }
    }
}

void TServer::Queue(TChannel Channel, const sockaddr_in &To, Bytes Data, int64_t DueUs) {
    if (Channel == TChannel::Serial) {
        // One line: bytes leave in order, and a paced byte holds the line.
        DueUs = std::max(DueUs, FSerialFreeUs);
        FSerialFreeUs = DueUs + (FOptions.Pace ? ByteTimeUs * static_cast<int64_t>(Data.size()) : 0);
    }
    FOut.emplace(DueUs, TOutgoing{Channel, To, std::move(Data)});
}

void TServer::Flush(int64_t Now) {
    while (!FOut.empty() && FOut.begin()->first <= Now) {
        TOutgoing O = std::move(FOut.begin()->second);
        FOut.erase(FOut.begin());
        if (O.Channel == TChannel::Serial) {
            ssize_t Ignored = ::write(FMaster, O.Data.data(), O.Data.size());
            (void)Ignored;
        } else {
            const int Fd = O.Channel == TChannel::UdpOther ? FUdpOther : FUdp;
            ::sendto(Fd, O.Data.data(), O.Data.size(), 0, reinterpret_cast<const sockaddr *>(&O.To), sizeof O.To);
        }
    }
}

bool TServer::ReadLines(int Fd, std::string &Buffer, int ReplyFd) {
    char Buf[4096];
    const ssize_t N = ::read(Fd, Buf, sizeof Buf);
    if (N < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (N <= 0) return false;
    Buffer.append(Buf, static_cast<size_t>(N));
    size_t End;
    while ((End = Buffer.find('\n')) != std::string::npos) {
        std::string Line = Buffer.substr(0, End);
        Buffer.erase(0, End + 1);
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        const std::string Answer = Command(Line);
        if (!Answer.empty()) Write(ReplyFd, Answer + "\n");
        if (FQuit) return true;
    }
    if (Buffer.size() > 65536) return false;  // no line in sight: not a client
    return true;
}

bool ParseNumber(const std::string &Text, uint64_t Max, uint64_t &Value) {
    if (Text.empty() || Text.size() > 20) return false;
    for (char C : Text)
        if (C < '0' || C > '9') return false;
    Value = std::stoull(Text);
    return Value <= Max;
}

std::string TServer::Command(const std::string &Line) {
    std::istringstream In(Line);
    std::vector<std::string> W;
    for (std::string T; In >> T;) W.push_back(T);
    if (W.empty()) return "";
    const std::string &Verb = W[0];
    auto ControllerArg = [&](size_t At, TSimController *&C) -> std::string {
        uint64_t Address = FSim->Controllers().front()->State().Address;
        if (W.size() > At && !ParseNumber(W[At], 255, Address)) return "'" + W[At] + "' is not a controller address";
        C = FSim->Find(static_cast<uint8_t>(Address));
        if (!C) return "no controller at address " + std::to_string(Address);
        return "";
    };
    if (Verb == "swipe") {
        if (W.size() < 2 || W.size() > 4) return "error usage: swipe CARD [DOOR [CONTROLLER]]";
        uint64_t Card = 0, Door = 1;
        if (!ParseNumber(W[1], 0xFFFFFFFFull, Card)) return "error '" + W[1] + "' is not a card number (0-4294967295)";
        if (W.size() > 2 && !ParseNumber(W[2], 255, Door)) return "error '" + W[2] + "' is not a door number";
        TSimController *C = nullptr;
        if (std::string E = ControllerArg(3, C); !E.empty()) return "error " + E;
        const TSwipeResult R = C->Swipe(static_cast<uint32_t>(Card), static_cast<uint8_t>(Door));
        if (!R.Done) return "error no door " + std::to_string(Door) + " on controller " + std::to_string(C->State().Address);
        const char *Reason = R.Reason == rsSortedList     ? "sorted-list"
                             : R.Reason == rsUnsortedList ? "unsorted-list"
                             : R.Reason == rsAnyCard      ? "any-card"
                             : R.Reason == rsOutsidePeriod ? "outside-period"
                                                           : "unknown-card";
        std::string A = "ok swipe controller=" + std::to_string(C->State().Address) + " door=" + std::to_string(Door) +
                        " card=" + std::to_string(Card) + (R.Granted ? " granted" : " denied") + " reason=" + Reason;
        A += R.Logged ? " tag=" + std::to_string(R.Tag) : " logged=no";
        return A;
    }
    if (Verb == "alarm") {
        if (W.size() < 2 || W.size() > 3) return "error usage: alarm DOOR [CONTROLLER]";
        uint64_t Door = 0;
        if (!ParseNumber(W[1], 255, Door)) return "error '" + W[1] + "' is not a door number";
        TSimController *C = nullptr;
        if (std::string E = ControllerArg(2, C); !E.empty()) return "error " + E;
        if (!C->RaiseAlarm(static_cast<uint8_t>(Door)))
            return "error no door " + std::to_string(Door) + " on controller " + std::to_string(C->State().Address);
        return "ok alarm controller=" + std::to_string(C->State().Address) + " door=" + std::to_string(Door);
    }
    if (Verb == "status") {
        json J;
        if (FUdp >= 0) J["udp"] = AddressText(FUdpAddress);
        if (FMaster >= 0) J["serial"] = FSlavePath;
        J["seed"] = FSeed;
        const TSimCounters &K = FSim->Counters();
        J["frames"] = {{"handled", K.Frames},
                       {"bad", K.BadFrames},
                       {"unanswered", K.Unanswered},
                       {"refused", K.Refused},
                       {"dropped", FDropped},
                       {"serial_skipped_bytes", FParser.Discarded()}};
        json Cs = json::array();
        for (const auto &C : FSim->Controllers()) Cs.push_back(ControllerJson(*C));
        J["controllers"] = Cs;
        return J.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (Verb == "quit" || Verb == "exit") {
        FQuit = true;
        return "ok quit";
    }
    if (Verb == "help")
        return "ok commands: swipe CARD [DOOR [CONTROLLER]] | alarm DOOR [CONTROLLER] | status | quit";
    return "error unknown command '" + Verb + "' (try help)";
}

int TServer::Run() {
    // Standard input stays blocking (it may be a terminal shared with the
    // shell): it is read once per readiness report, which never blocks.
    PrintReady();
    while (!FQuit) {
        std::vector<pollfd> P;
        enum Kind { kSignal, kUdp, kSerial, kStdin, kListen, kClient };
        std::vector<std::pair<Kind, size_t>> What;
        auto Add = [&](int Fd, Kind K, size_t I = 0) {
            P.push_back({Fd, POLLIN, 0});
            What.push_back({K, I});
        };
        Add(FSignals, kSignal);
        if (FUdp >= 0) Add(FUdp, kUdp);
        if (FMaster >= 0) Add(FMaster, kSerial);
        if (FStdinOpen) Add(STDIN_FILENO, kStdin);
        if (FListen >= 0) Add(FListen, kListen);
        for (size_t I = 0; I < FClients.size(); ++I) Add(FClients[I].Fd, kClient, I);

        int64_t Now = NowUs();
        int64_t Wake = Now + 1'000'000;
        if (!FOut.empty()) Wake = std::min(Wake, FOut.begin()->first);
        if (FParser.Pending()) Wake = std::min(Wake, FLastSerialUs + SerialIdleUs);
        const int64_t Wait = std::max<int64_t>(0, Wake - Now);
        timespec T{static_cast<time_t>(Wait / 1'000'000), static_cast<long>(Wait % 1'000'000) * 1000};
        const int N = ::ppoll(P.data(), P.size(), &T, nullptr);
        if (N < 0 && errno != EINTR) throw TFailure(Errno("ppoll"));

        std::vector<size_t> Gone;
        for (size_t I = 0; N > 0 && I < P.size() && !FQuit; ++I) {
            if (!P[I].revents) continue;
            switch (What[I].first) {
                case kSignal: {
                    signalfd_siginfo Info;
                    while (::read(FSignals, &Info, sizeof Info) == sizeof Info) {
                    }
                    Log("# signal: stopping");
                    FQuit = true;
                    break;
                }
                // Replies that are due leave at once, before anything else
                // is served.
                case kUdp:
                    OnUdpReadable();
                    Flush(NowUs());
                    break;
                case kSerial:
                    OnSerialReadable();
                    Flush(NowUs());
                    break;
                case kStdin:
                    // End of input is not the end of the simulator.
                    if (!ReadLines(STDIN_FILENO, FStdin, STDOUT_FILENO)) FStdinOpen = false;
                    break;
                case kListen: {
                    const int C = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (C >= 0) FClients.push_back({C, ""});
                    break;
                }
                case kClient: {
                    TClient &C = FClients[What[I].second];
                    if (!ReadLines(C.Fd, C.Input, C.Fd)) Gone.push_back(What[I].second);
                    break;
                }
            }
        }
        for (auto It = Gone.rbegin(); It != Gone.rend(); ++It) {
            ::close(FClients[*It].Fd);
            FClients.erase(FClients.begin() + static_cast<std::ptrdiff_t>(*It));
        }
        Now = NowUs();
        if (FParser.Pending() && Now - FLastSerialUs >= SerialIdleUs) {
            Log("# serial: gave up a partial frame");
            for (const Bytes &Frame : FParser.Idle()) OnFrame(Frame, TChannel::Serial, {});
        }
        Flush(NowUs());
    }
    // Replies already due go out; later ones are given up.
    Flush(NowUs());
    return 0;
}

}  // namespace
}  // namespace virede::sim

int main(int argc, char **argv) {
    using namespace virede::sim;
    CLI::App App{
        "virede-sim: simulated door controllers on UDP and/or a pseudo-terminal.\n"
        "Prints 'virede-sim ready udp=HOST:PORT serial=PATH ...' when it is ready, then reads\n"
        "commands on standard input (and on --control): swipe CARD [DOOR [CONTROLLER]],\n"
        "alarm DOOR [CONTROLLER], status, help, quit.  Ends on quit, SIGINT or SIGTERM.",
        "virede-sim"};
    TOptions Options;
    try {
        Options = ParseOptions(App, argc, argv);
    } catch (const CLI::CallForHelp &E) {
        return App.exit(E);
    } catch (const CLI::ParseError &E) {
        std::fprintf(stderr, "virede-sim: %s\n", E.what());
        return UsageExit;
    }
    try {
        TServer Server(Options);
        return Server.Run();
    } catch (const CLI::ParseError &E) {
        std::fprintf(stderr, "virede-sim: %s\n", E.what());
        return UsageExit;
    } catch (const std::exception &E) {
        std::fprintf(stderr, "virede-sim: %s\n", E.what());
        return 1;
    }
}
