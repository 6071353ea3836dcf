// virede-sim: one or more simulated door controllers on a UDP socket and/or
// a pseudo-terminal.  See README.md beside this file.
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
namespace {

using json = nlohmann::ordered_json;

// Exit status for command line errors, including those found only when the server starts, such as
// a host that cannot be resolved. Other failures end with 1.
constexpr int UsageExit = 64;
// A partial frame on the serial line is given up after this much quiet.
constexpr int64_t SerialIdleUs = 100'000;
// One byte at 19200 baud, 8N1: ten bits.
constexpr int64_t ByteTimeUs = 10'000'000 / 19200;

// Microseconds on the steady clock, which never runs backwards. Due times, the quiet limit of the
// serial line and the card rates are all compared on it, so a change of the wall clock does not
// shift them.
int64_t NowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// A failure of the system or its environment, as opposed to CLI::ValidationError for bad
// arguments; main ends with status 1 for it. Raised while a command runs, it is caught in Command
// and becomes an error answer.
struct TFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads errno at the moment of the call, so it must come before close, unlink or anything else
// that may overwrite errno.
std::string Errno(const std::string &What) { return What + ": " + std::strerror(errno); }

// The flags are read first so that setting O_NONBLOCK keeps the others.
void SetNonBlocking(int Fd) { ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK); }

// --- options ---------------------------------------------------------------

struct TOptions {
    std::string Udp;
    // Tells a given --udp from none: the default address is opened only when neither --udp nor
    // --serial is present.
    bool UdpGiven = false;
    bool Serial = false;
    std::string Link;
    int Controllers = 1;
    // When this list is empty, the addresses are 1 to Controllers.
    std::vector<int> Ids;
    std::vector<std::string> DeviceIds;
    int Doors = 4;
    // Used only when SeedGiven is set; otherwise the server draws a random seed and prints it in
    // the ready line.
    uint64_t Seed = 0;
    bool SeedGiven = false;
    TFaultConfig Faults;
    std::vector<uint8_t> Refuse;
    bool Pace = false;
    bool Verbose = false;
    std::string Control;
    // A value above 1 is accepted only together with port 0.
    int UdpCount = 1;
    bool NoStdin = false;
    double Rate = 0;
    // Without the qualification the name would mean this member itself, not the namespace's
    // constant.
    size_t LogCapacity = virede::sim::LogCapacity;
};

// Accepts the text only if stod used all of it and the result lies in range. P starts at -1, so a
// failed conversion fails the range check as well, and the negated form of that check also refuses
// NaN. "0.25" passes; "0.25x" and "1.5" raise an error that names Option.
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

// As in Probability, the start value of -1 turns a failed conversion into a refusal. The upper
// limit is ten minutes, so the cast to int cannot lose anything.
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

// Base 0 lets the prefix choose the notation: "0x22" and "34" both give 34, and a leading 0 means
// octal, so "022" gives 18. V starts at 256, one above the largest code, so that a failed
// conversion is refused too.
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
    // The options registered below keep references to O and to the local strings, so parsing must
    // happen inside this function and App must not parse again after it returns.
    TOptions O;
    App.add_option("--udp", O.Udp,
                   "answer on UDP at HOST:PORT, or on every port of HOST:FIRST-LAST (default 127.0.0.1:1001; "
                   "port 0: any free port)");
    App.add_option("--udp-count", O.UdpCount, "with --udp HOST:0: take N free ports (default 1)")
        ->check(CLI::Range(1, 10000));
    App.add_flag("--serial", O.Serial, "answer on a new pseudo-terminal; its slave path is printed");
    App.add_option("--link", O.Link, "with --serial: a symbolic link to the pseudo-terminal at PATH");
    auto *Count = App.add_option("--controllers", O.Controllers, "N controllers at addresses 1..N (default 1)")
                      ->check(CLI::Range(1, 255));
    // Excludes --controllers, since each of the two decides the whole list of addresses.
    App.add_option("--id", O.Ids, "a controller at address N (repeatable)")
        ->check(CLI::Range(1, 255))
        ->excludes(Count);
    App.add_option("--device-id", O.DeviceIds,
                   "device ID of the next controller (repeatable, at most 8 bytes); later controllers "
                   "count the last one's trailing number on (default SIM00001, SIM00002, ...)");
    App.add_option("--doors", O.Doors, "doors per controller (default 4)")->check(CLI::Range(1, 255));
    auto *SeedOption = App.add_option("--seed", O.Seed, "seed of the fault generator (default: random, printed)");
    // These arrive as text and are taken apart after the parse by Probability, Milliseconds and
    // CommandCode, which can name the option and the bad value in the message.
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
    App.add_flag("--no-stdin", O.NoStdin, "do not read commands on standard input");
    App.add_option("--rate", O.Rate, "every controller presents R cards per second from the start (as swipe-rate R all)")
        ->check(CLI::Range(0.0, 100000.0));
    App.add_option("--log-capacity", O.LogCapacity, "records each controller's log holds (default 10000)")
        ->check(CLI::Range(size_t{1}, size_t{10'000'000}));
    App.set_version_flag("--version", "virede-sim " VIREDE_VERSION);
    // Throws for --help and --version as well as for errors, so the lines after it run only for a
    // normal start.
    App.parse(argc, argv);

    O.UdpGiven = App.count("--udp") > 0;
    // The Range check admits everything from 0 to 100000, so rates between 0 and 0.001 are refused
    // here; swipe-rate keeps the same bounds.
    if (O.Rate > 0 && O.Rate < 0.001) throw CLI::ValidationError("--rate", "a rate is 0, or 0.001 to 100000 cards per second");
    if (App.count("--udp-count") && !O.UdpGiven) throw CLI::ValidationError("--udp-count", "needs --udp HOST:0");
    O.SeedGiven = SeedOption->count() > 0;
    if (!O.Link.empty() && !O.Serial) throw CLI::ValidationError("--link", "needs --serial");
    if (!Drop.empty()) O.Faults.Drop = Probability(Drop, "--drop");
    if (!Corrupt.empty()) O.Faults.Corrupt = Probability(Corrupt, "--corrupt");
    if (!Other.empty()) O.Faults.OtherPort = Probability(Other, "--other-port");
    // "0.5:200" becomes Delay 0.5 and DelayMs 200. The time is required, unlike for --split.
    if (!Delay.empty()) {
        const size_t Colon = Delay.find(':');
        if (Colon == std::string::npos) throw CLI::ValidationError("--delay", "expects P:MS, e.g. 0.5:200");
        O.Faults.Delay = Probability(Delay.substr(0, Colon), "--delay");
        O.Faults.DelayMs = Milliseconds(Delay.substr(Colon + 1), "--delay");
    }
    // Without a colon, substr(0, npos) takes the whole text as the probability and SplitGapMs
    // keeps its default, so both "0.3" and "0.3:50" are valid.
    if (!Split.empty()) {
        const size_t Colon = Split.find(':');
        O.Faults.Split = Probability(Split.substr(0, Colon), "--split");
        if (Colon != std::string::npos) O.Faults.SplitGapMs = Milliseconds(Split.substr(Colon + 1), "--split");
    }
    for (const std::string &R : Refuse) O.Refuse.push_back(CommandCode(R));
    // Each address may be given once; insert reports a repeat through the second part of its
    // result.
    std::set<int> Seen;
    for (int Id : O.Ids)
        if (!Seen.insert(Id).second)
            throw CLI::ValidationError("--id", "address " + std::to_string(Id) + " given twice");
    return O;
}

// A decimal number in Min..Max, the whole text; no exceptions.
bool ParseWhole(const std::string &Text, uint64_t Min, uint64_t Max, uint64_t &Value) {
    // For an unsigned value from_chars takes no sign, blank or prefix and reports overflow as an
    // error, so "+5", " 5" and "0x5" all fail. Value may already be overwritten when the range
    // check fails; use it only after a true result.
    if (Text.empty()) return false;
    const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    return Error == std::errc() && End == Text.data() + Text.size() && Value >= Min && Value <= Max;
}

// Where the UDP sockets go: one address and the ports (FIRST-LAST; 0 is
// one free port per socket, Count of them).
struct TUdpPlan {
    sockaddr_in Address{};
    std::vector<uint16_t> Ports;
};

// HOST:PORT or HOST:FIRST-LAST -> the IPv4 address and the ports.
TUdpPlan ResolveUdp(const std::string &Text, int Count) {
    // The last colon separates host and port. A single port is repeated Count times: HOST:0 with a
    // count of 3 gives {0, 0, 0}, three sockets on ports the system chooses. A range such as
    // 1001-1003 gives {1001, 1002, 1003} and admits no count, because it already fixes the number
    // of sockets.
    const size_t Colon = Text.rfind(':');
    if (Colon == std::string::npos || Colon == 0)
        throw CLI::ValidationError("--udp", "expects HOST:PORT or HOST:FIRST-LAST, e.g. 127.0.0.1:0");
    const std::string Host = Text.substr(0, Colon);
    const std::string PortText = Text.substr(Colon + 1);
    TUdpPlan Plan;
    const size_t Dash = PortText.find('-');
    if (Dash == std::string::npos) {
        uint64_t Port = 0;
        if (!ParseWhole(PortText, 0, 65535, Port))
            throw CLI::ValidationError("--udp", "'" + PortText + "' is not a port number (0-65535)");
        if (Count > 1 && Port != 0)
            throw CLI::ValidationError("--udp-count", "needs port 0 (--udp HOST:0); for fixed ports give HOST:FIRST-LAST");
        Plan.Ports.assign(static_cast<size_t>(Count), static_cast<uint16_t>(Port));
    } else {
        uint64_t First = 0, Last = 0;
        if (!ParseWhole(PortText.substr(0, Dash), 1, 65535, First) ||
            !ParseWhole(PortText.substr(Dash + 1), 1, 65535, Last) || Last < First)
            throw CLI::ValidationError("--udp", "'" + PortText + "' is not a port range FIRST-LAST (1-65535, FIRST <= LAST)");
        if (Count > 1) throw CLI::ValidationError("--udp-count", "needs --udp HOST:0, not a port range");
        // P is 64 bits wide, so the loop also ends when Last is 65535; a 16-bit counter would wrap
        // to 0 and never pass it.
        for (uint64_t P = First; P <= Last; ++P) Plan.Ports.push_back(static_cast<uint16_t>(P));
    }
    // AF_INET restricts the answer to IPv4, which is what makes the cast of ai_addr to sockaddr_in
    // valid. The first address found is used, and OpenUdp fills in the port for each socket.
    addrinfo Hints{};
    Hints.ai_family = AF_INET;
    Hints.ai_socktype = SOCK_DGRAM;
    addrinfo *Found = nullptr;
    if (::getaddrinfo(Host.c_str(), nullptr, &Hints, &Found) != 0 || !Found)
        throw CLI::ValidationError("--udp", "cannot resolve host '" + Host + "'");
    Plan.Address = *reinterpret_cast<sockaddr_in *>(Found->ai_addr);
    ::freeaddrinfo(Found);
    return Plan;
}

// The port is held in network byte order, hence ntohs.
std::string AddressText(const sockaddr_in &A) {
    char Text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &A.sin_addr, Text, sizeof Text);
    return std::string(Text) + ":" + std::to_string(ntohs(A.sin_port));
}

// --- status as JSON ----------------------------------------------------------

std::string Hex(std::span<const uint8_t> Data) { return ToHex(Data); }

std::string DateText(const TCardDate &D) {
    char Text[32];
    // Year counts from 2000, so 24 is printed as 2024. The fields are printed as they are held,
    // without a check that the date exists.
    std::snprintf(Text, sizeof Text, "%04d-%02d-%02d", 2000 + D.Year, D.Month, D.Day);
    return Text;
}

// Cuts the seconds off: of "2024-03-31 14:05:09" the first 16 characters remain, "2024-03-31
// 14:05".
std::string MinuteText(const TCalendar &C) { return Format(C).substr(0, 16); }

// The key "record" appears only when the card holds one, so a reader of the status must treat it
// as optional.
json CardJson(const TCard &C) {
    char Code[8];
    std::snprintf(Code, sizeof Code, "0x%02X", C.Code);
    json J = {{"card", C.CardNo},          {"value32", C.Value32},     {"value16", C.Value16},
              {"start", DateText(C.Start)}, {"end", DateText(C.End)}, {"code", Code}};
    if (C.Record) J["record"] = Hex(*C.Record);
    return J;
}

// A value outside the known states gives "?", so an odd byte does not stop a status report. The
// results are string literals and need no freeing.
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

// JSON null tells a season that is not set from one that holds default values.
json SeasonJson(const std::optional<TSeason> &S) {
    if (!S) return nullptr;
    return {{"first", MinuteText(S->First)},
            {"second", MinuteText(S->Second)},
            {"second_year_byte", S->SecondYearByte},
            {"second_day_of_week", S->SecondDayOfWeek}};
}

// Gives null when nothing is held. N is deduced, so arrays of different sizes can share the
// function.
template <size_t N>
json OptionalHex(const std::optional<std::array<uint8_t, N>> &A) {
    if (!A) return nullptr;
    return Hex(*A);
}

// Builds one controller's part of the status answer and changes nothing in the controller.
// Optional parts that are not held become null instead of being left out, so the top-level keys
// are the same for each controller.
json ControllerJson(const TSimController &C) {
    const TControllerState &S = C.State();
    json J;
    J["address"] = S.Address;
    J["device_id"] = DeviceIDText(S.DeviceID);
    J["device_id_hex"] = Hex(S.DeviceID);
    J["clock"] = Format(C.Clock());
    // Door numbers start at 1 while the vector starts at 0: S.Doors[0] is reported as door 1, and
    // DoorStateByte is asked with that same number.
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
    // The key of the map is added as "index"; unsorted cards have no such number and are listed in
    // the order they are held.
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
    // front() must not be called on an empty log, so "head" is null then.
    J["log"] = {{"count", S.Log.size()},
                {"next_tag", S.NextTag},
                {"events", S.EventsLogged},
                {"overflow", S.LogOverflow},
                {"head", S.Log.empty() ? json(nullptr) : json(Hex(S.Log.front()))}};
    return J;
}

// --- the server --------------------------------------------------------------

enum class TChannel { Udp, UdpOther, Serial };

// One datagram or one piece of serial output, waiting in FOut for its due time. It owns its bytes.
// Port matters only for TChannel::Udp and To for both UDP channels; the serial line uses neither.
struct TOutgoing {
    TChannel Channel;
    size_t Port = 0;  // the UDP socket that answers
    sockaddr_in To{};
    Bytes Data;
};

struct TClient {
    int Fd;
    // Text received since the last newline, so that a command may arrive in several reads.
    std::string Input;
};

// One UDP socket and the controllers behind it.  The first one's
// controllers also answer on the serial line.
struct TPort {
    // Stays -1 when the server runs on the serial line alone; the entry then still holds the
    // controllers.
    int Fd = -1;
    sockaddr_in Address{};
    std::unique_ptr<TSimulator> Sim;
};

// A controller that presents cards continuously (swipe-rate, --rate).
struct TRated {
    double Rate = 0;  // cards per second
    // Done counts the cards dealt with since StartUs, so whoever changes the rate must restart
    // both together.
    int64_t StartUs = 0;
    uint64_t Done = 0;
    uint32_t NextCard = 1000001;
    uint8_t Door = 1;
};

// What an epoll event is about: the kind in the high bits, an index below.
enum TKind : uint64_t { kSignal = 1, kUdp, kSerial, kListen, kClient };
// Index must stay below 2^40. kUdp with index 3 gives (2 << 40) | 3, and Run takes it apart by
// shifting right 40 bits and by masking the low 40.
constexpr uint64_t Tagged(TKind K, uint64_t Index = 0) { return (uint64_t{K} << 40) | Index; }

// A controller picked by a command, with the port it is on.
struct TPicked {
    size_t Port;
    // Not owned: the simulator of that port keeps the controller.
    TSimController *C;
};

constexpr int64_t AcceptBackOffUs = 100'000;
// Descriptors kept free for the simulator's own work (a new pseudo-terminal
// on replug, the sanitizers' runtime) however many clients knock.
constexpr size_t DescriptorReserve = 8;
constexpr uint32_t FirstBurstCard = 1000001;

// Serves the sockets, the serial line, the control clients and standard input from one event loop.
// Incoming data is cut into frames, OnFrame obtains the reply and applies the faults, Queue stores
// it in FOut under its due time, and Flush sends whatever is due. Run drives these steps and works
// out how long it may sleep between them.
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
    // From the port number actually bound, in host byte order, to the index in FPorts; Pick looks
    // up @PORT here.
    std::unordered_map<uint16_t, size_t> FPortIndex;
    // Opened only when --other-port is above 0.
    int FUdpOther = -1;
    int FMaster = -1;
    int FSlaveKeep = -1;
    std::string FSlavePath;
    bool FLinkMade = false;
    TFrameParser FParser;
    // Time of the last bytes received; while the parser holds a partial frame, it decides when
    // that frame is given up.
    int64_t FLastSerialUs = 0;
    int64_t FSerialFreeUs = 0;  // the serial line is busy until then
    int FListen = -1;
    bool FControlMade = false;
    // 0 means that accepting is not paused; otherwise the time from which Run listens again.
    int64_t FAcceptPausedUntilUs = 0;
    // No limit until Run has worked out how many descriptors clients may take.
    size_t FMaxClients = SIZE_MAX;
    std::unordered_map<int, TClient> FClients;
    int FSignals = -1;
    int FEpoll = -1;
    // Once false it stays false: at the end of input, or from the start with --no-stdin.
    bool FStdinOpen = true;
    bool FStdinTty = false;
    std::string FStdin;
    bool FQuit = false;
    // A controller without a rate has no entry. NextRateUs divides by Rate, so no entry may stay
    // here with a rate of 0.
    std::map<TSimController *, TRated> FRated;

    // Ordered by due time in microseconds. Entries with equal times keep the order in which they
    // were queued, and the serial line depends on that.
    std::multimap<int64_t, TOutgoing> FOut;
};

// The order of the steps matters: signals are blocked before their descriptor is made, the epoll
// set exists before anything is watched, and the controllers exist before rates are attached to
// them. Bad option values throw CLI::ValidationError, system failures TFailure.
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
    // Kept even when it is random, because the ready line and the status report it and it can then
    // be given to --seed.
    FSeed = O.SeedGiven ? O.Seed : std::random_device{}();
    FFaults = std::make_unique<TFaults>(O.Faults, FSeed);

    // Many sockets: as many descriptors as the system lets us have.
    rlimit Limit{};
    // Raising the soft limit up to the hard one needs no privilege. If it fails, the old limit
    // stays and the run goes on.
    if (::getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur < Limit.rlim_max) {
        Limit.rlim_cur = Limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &Limit);
    }

    // SIGINT and SIGTERM arrive through a descriptor, between two frames.
    sigset_t Mask;
    // Blocked signals stay pending until they are read from the signalfd. Unblocked, their default
    // action would end the process before the destructor could remove the link and the control
    // socket.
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

    // With neither option the default UDP address is opened, with --serial alone no socket at all.
    // One TPort without a descriptor then holds the controllers, so that code using FPorts.front()
    // works in both cases.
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
        // All controllers get the same start time. The other members of TRated keep their
        // defaults, so each begins with card 1000001 at door 1.
        const int64_t Now = NowUs();
        for (TPort &P : FPorts)
            for (const auto &C : P.Sim->Controllers()) FRated[C.get()] = TRated{O.Rate, Now};
    }
}

TServer::~TServer() {
    // Comes first because it still needs FEpoll to stop watching the master side.
    CloseSerial();
    // The path is removed only if this run created it.
    if (FControlMade) ::unlink(FOptions.Control.c_str());
    for (const auto &[Fd, C] : FClients) ::close(Fd);
    for (const TPort &P : FPorts)
        if (P.Fd >= 0) ::close(P.Fd);
    for (int Fd : {FUdpOther, FListen, FSignals, FEpoll})
        if (Fd >= 0) ::close(Fd);
}

// Tag comes back with each event and is how Run finds the handler. The events are level triggered:
// a descriptor with data left is reported again, so a handler may stop before it has read
// everything.
void TServer::Watch(int Fd, uint64_t Tag, uint32_t Events) {
    epoll_event E{};
    E.events = Events;
    E.data.u64 = Tag;
    if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, Fd, &E) != 0) throw TFailure(Errno("epoll_ctl"));
}

// Call this before closing Fd; afterwards the number may already belong to another descriptor.
void TServer::Unwatch(int Fd) { ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, Fd, nullptr); }

void TServer::OpenUdp(const std::string &Where) {
    // Each planned port gets its own socket and its own TSimulator built from the same options, so
    // the same addresses exist on each port with separate controllers behind them.
    const TUdpPlan Plan = ResolveUdp(Where, FOptions.UdpCount);
    for (uint16_t Port : Plan.Ports) {
        sockaddr_in A = Plan.Address;
        A.sin_port = htons(Port);
        TPort P;
        P.Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (P.Fd < 0) throw TFailure(Errno("socket (UDP port " + std::to_string(FPorts.size() + 1) + ")"));
        if (::bind(P.Fd, reinterpret_cast<sockaddr *>(&A), sizeof A) != 0) {
            // The text is built before close, which may overwrite errno.
            const std::string Reason = Errno("cannot bind UDP " + AddressText(A)) +
                                       (Port && Port < 1024 ? " (a port below 1024 needs privileges; try --udp 127.0.0.1:0)" : "");
            ::close(P.Fd);
            throw TFailure(Reason);
        }
        // getsockname gives the port really bound, which differs from the plan when that was 0.
        // The ready line, FPortIndex and the @PORT commands need the real number.
        socklen_t Len = sizeof P.Address;
        ::getsockname(P.Fd, reinterpret_cast<sockaddr *>(&P.Address), &Len);
        P.Sim = std::make_unique<TSimulator>(FSimOptions, FTime);
        // FPorts.size() is the index that push_back gives this port below, so the map entry and
        // the tag have to be made before it.
        FPortIndex[ntohs(P.Address.sin_port)] = FPorts.size();
        Watch(P.Fd, Tagged(kUdp, FPorts.size()));
        FPorts.push_back(std::move(P));
    }
    // The second socket takes the first port's address with port 0, so the system picks another
    // port. It is not watched: it only sends.
    if (FOptions.Faults.OtherPort > 0) {
        FUdpOther = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in B = FPorts.front().Address;
        B.sin_port = 0;
        if (FUdpOther < 0 || ::bind(FUdpOther, reinterpret_cast<sockaddr *>(&B), sizeof B) != 0)
            throw TFailure(Errno("cannot bind the second UDP socket"));
    }
}

// Used at the start and again by replug, so FMaster must be -1 on entry. grantpt and unlockpt have
// to succeed before the slave side can be opened, and the master is watched only when everything
// else is in place.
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
    // OnSerialReadable reads until nothing is left; on a blocking descriptor its last read would
    // stop the whole loop.
    SetNonBlocking(FMaster);
    if (!FOptions.Link.empty()) {
        // lstat looks at the link itself, so a link whose target is gone is replaced as well.
        // Anything other than a symbolic link stays and ends in an error.
        struct stat St{};
        if (::lstat(FOptions.Link.c_str(), &St) == 0) {
            if (!S_ISLNK(St.st_mode)) throw TFailure("--link " + FOptions.Link + " exists and is not a symbolic link");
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
        // readlink does not end its result with a zero, so the string is built from the length N.
        // A link that has since been pointed elsewhere does not match FSlavePath and stays.
        const ssize_t N = ::readlink(FOptions.Link.c_str(), Target, sizeof Target - 1);
        if (N > 0 && std::string(Target, static_cast<size_t>(N)) == FSlavePath) ::unlink(FOptions.Link.c_str());
        FLinkMade = false;
    }
    if (FMaster >= 0) {
        Unwatch(FMaster);
        ::close(FMaster);
    }
    if (FSlaveKeep >= 0) ::close(FSlaveKeep);
    FMaster = FSlaveKeep = -1;
    // Bytes of a half received frame belong to the old line and must not be joined with those of
    // the next one. The count of skipped bytes restarts at 0 with the new parser.
    FParser = TFrameParser();
    FSerialFreeUs = 0;
    // erase returns the following element, so the loop advances only past entries it keeps. UDP
    // replies go on waiting.
    for (auto It = FOut.begin(); It != FOut.end();)
        It = It->second.Channel == TChannel::Serial ? FOut.erase(It) : std::next(It);
}

void TServer::OpenControl() {
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    // strcpy also writes a final zero, hence the >=: where sun_path has 108 bytes, a path of 107
    // characters is the longest that fits.
    if (FOptions.Control.size() >= sizeof A.sun_path) throw TFailure("--control path is too long");
    std::strcpy(A.sun_path, FOptions.Control.c_str());
    struct stat St{};
    if (::lstat(FOptions.Control.c_str(), &St) == 0) {
        // A socket left behind by an earlier run goes; anything else stays.
        if (!S_ISSOCK(St.st_mode)) throw TFailure("--control " + FOptions.Control + " exists and is not a socket");
        ::unlink(FOptions.Control.c_str());
    }
    FListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Up to about 64 connections wait in this backlog while OnAccept has accepting paused.
    if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr *>(&A), sizeof A) != 0 || ::listen(FListen, 64) != 0)
        throw TFailure(Errno("cannot listen on " + FOptions.Control));
    // Set only after bind has created the path, as the destructor removes the path on the strength
    // of this flag.
    FControlMade = true;
    Watch(FListen, Tagged(kListen));
}

void TServer::PrintReady() {
    std::string Line = "virede-sim ready";
    if (FPorts.front().Fd >= 0) {
        Line += " udp=" + AddressText(FPorts.front().Address);
        for (size_t I = 1; I < FPorts.size(); ++I) Line += "," + std::to_string(ntohs(FPorts[I].Address.sin_port));
    }
    if (FMaster >= 0) Line += " serial=" + FSlavePath;
    if (FLinkMade) Line += " link=" + FOptions.Link;
    if (FControlMade) Line += " control=" + FOptions.Control;
    Line += " seed=" + std::to_string(FSeed);
    Line += " controllers=";
    bool First = true;
    // The simulators of all ports are built from the same addresses, so the first port's list
    // stands for each of them.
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
    // A failed or partial write costs only this log line.
    ssize_t Ignored = ::write(STDERR_FILENO, Text.data(), Text.size());
    (void)Ignored;
}

// Repeats until the whole text is out. EINTR is tried again; when a non-blocking descriptor is
// full, each wait for room lasts at most one second, after which the remainder is given up. The
// constructor ignores SIGPIPE, so a client that has gone only makes write fail.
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
    // tcgetpgrp fails when it cannot name a foreground group; reading is allowed then.
    return Foreground < 0 || Foreground == ::getpgrp();
}

void TServer::OnUdpReadable(size_t Port) {
    // A bounded number per turn, so that one busy port does not starve the
    // others (the rest stays readable).
    for (int Turn = 0; Turn < 64; ++Turn) {
        // A valid frame has at most 255 + 5 = 260 bytes, so a datagram cut off at 2048 could not
        // have been one.
        uint8_t Buf[2048];
        sockaddr_in From{};
        socklen_t Len = sizeof From;
        const ssize_t N =
            ::recvfrom(FPorts[Port].Fd, Buf, sizeof Buf, 0, reinterpret_cast<sockaddr *>(&From), &Len);
        // Ends the turn when nothing is left. An empty datagram gives 0 instead and goes on to be
        // counted as bad.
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
        // The master side does not block, so the loop ends once it is drained. Frames are cut out
        // only after that, and each read restarts the quiet period of a partial frame.
        const ssize_t N = ::read(FMaster, Buf, sizeof Buf);
        if (N <= 0) break;
        FLastSerialUs = NowUs();
        FParser.Feed(std::span<const uint8_t>(Buf, static_cast<size_t>(N)));
    }
    // Discarded counts over the parser's lifetime; the difference is what this call skipped.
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
        // E.events stays 0: the socket remains in the epoll set but waiting connections are no
        // longer reported. Run sets EPOLLIN again when FAcceptPausedUntilUs has passed.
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
        // The descriptor serves as map key and as tag index, which is how Run gets from an event
        // to the client.
        FClients[C] = TClient{C, ""};
        Watch(C, Tagged(kClient, static_cast<uint64_t>(C)));
        return;
    }
    // Only a shortage of descriptors or memory calls for a pause. After another error, such as a
    // connection that has already gone, the next report simply tries again.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) BackOff(std::strerror(errno));
}

// Takes one whole frame to a queued reply. Each frame gets one draw, before it is known whether a
// reply follows, and both Dropped and Resolve work from it. A dropped request never reaches the
// simulator and so changes no controller; the later faults touch only the reply to a command
// already handled.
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
    // Needs the size of the reply: CorruptIndex and the split points are used below without a
    // check and must lie inside it.
    const TFaultPlan Plan = FFaults->Resolve(Draw, Reply->size());
    if (Plan.Corrupt) {
        (*Reply)[Plan.CorruptIndex] ^= Plan.CorruptMask;
        char Note[64];
        std::snprintf(Note, sizeof Note, "# corrupted byte %zu (^%02X)", Plan.CorruptIndex, Plan.CorruptMask);
        Log(Note);
    }
    if (Plan.DelayMs) Log("# delayed " + std::to_string(Plan.DelayMs) + " ms");
    // Logged when the reply is queued, not when it leaves, and with the corruption already in it.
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
    // SplitAt must be in ascending order. A 7-byte reply cut at 3 and 5 gives bytes 0-2, 3-4 and
    // 5-6; without cuts the whole reply is the only piece.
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
        // With pacing each byte is queued alone, and At then moves to the time at which the line
        // is free again. The gap before the next piece therefore starts where this piece ends.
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

// Serial data is never due before FSerialFreeUs, so a prompt reply waits behind an earlier delayed
// one. Without pacing data takes no line time, and pieces may share a due time. A paced byte holds
// the line for 520 us, which is 10000000 / 19200 cut to a whole number. UDP replies do not hold
// each other back, so a delayed one can be overtaken.
void TServer::Queue(TChannel Channel, size_t Port, const sockaddr_in &To, Bytes Data, int64_t DueUs) {
    if (Channel == TChannel::Serial) {
        // One line: bytes leave in order, and a paced byte holds the line.
        DueUs = std::max(DueUs, FSerialFreeUs);
        FSerialFreeUs = DueUs + (FOptions.Pace ? ByteTimeUs * static_cast<int64_t>(Data.size()) : 0);
    }
    FOut.emplace(DueUs, TOutgoing{Channel, Port, To, std::move(Data)});
}

// Sends everything due by Now, earliest first. An entry leaves the queue before it is sent, so it
// gets a single attempt and a failed one is not repeated.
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
            ::sendto(Fd, O.Data.data(), O.Data.size(), 0, reinterpret_cast<const sockaddr *>(&O.To), sizeof O.To);
        }
    }
}

// Every rated controller presents the cards that are due by now.  After a
// stall the backlog is not made up in one go beyond a second's worth.
void TServer::RunRates(int64_t Now) {
    for (auto &[C, R] : FRated) {
        // Worked out from the start time instead of being added up call by call, so rounding
        // errors do not pile up.
        const uint64_t Due = static_cast<uint64_t>(std::floor(static_cast<double>(Now - R.StartUs) * R.Rate / 1e6));
        const uint64_t Cap = static_cast<uint64_t>(std::ceil(R.Rate)) + 1;
        // At 2.5 cards per second, 10 s without a call make Due 25. Cap is 3 + 1 = 4, so Done
        // jumps from 0 to 21 and four cards are presented. The 21 are skipped for good, but
        // NextCard moves only with cards presented, so the card numbers show no gap.
        if (Due > R.Done + Cap) R.Done = Due - Cap;
        for (; R.Done < Due; ++R.Done) C->Swipe(R.NextCard++, R.Door);
    }
}

// The time at which card Done + 1 falls due, rounded up to a whole microsecond: at 2.5 cards per
// second the first comes 400000 us after StartUs. The earliest of these limits how long Run
// sleeps.
int64_t TServer::NextRateUs() const {
    int64_t Next = INT64_MAX;
    for (const auto &[C, R] : FRated)
        Next = std::min(Next, R.StartUs + static_cast<int64_t>(std::ceil(static_cast<double>(R.Done + 1) * 1e6 / R.Rate)));
    return Next;
}

// Does a single read and runs each complete line; text after the last newline waits in Buffer for
// the next call. False tells the caller to stop reading from Fd: end of input, an error, or more
// than 65536 bytes without a newline. A second read could block, since standard input is a
// blocking descriptor.
bool TServer::ReadLines(int Fd, std::string &Buffer, int ReplyFd) {
    char Buf[4096];
    const ssize_t N = ::read(Fd, Buf, sizeof Buf);
    if (N < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    // A terminal read from the background fails (EIO): not the end.
    if (N < 0 && errno == EIO && Fd == STDIN_FILENO && FStdinTty && !StdinWanted()) return true;
    if (N <= 0) return false;
    Buffer.append(Buf, static_cast<size_t>(N));
    size_t End;
    while ((End = Buffer.find('\n')) != std::string::npos) {
        std::string Line = Buffer.substr(0, End);
        Buffer.erase(0, End + 1);
        // Lines that end in CR LF are accepted too.
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        Write(ReplyFd, Command(Line) + "\n");
        // The answer to quit has been written by now; lines after it are not run.
        if (FQuit) return true;
    }
    if (Buffer.size() > 65536) return false;  // no line in sight: not a client
    return true;
}

bool ParseNumber(const std::string &Text, uint64_t Max, uint64_t &Value) { return ParseWhole(Text, 0, Max, Value); }

// CONTROLLER: ADDR (on the first port), @PORT (its first controller),
// @PORT/ADDR, or "all" where AllowAll.  Gives an error text, or "" and the
// controllers in Out.
std::string TServer::Pick(const std::string &Text, bool AllowAll, std::vector<TPicked> &Out) {
    // Empty text picks the first controller of the first port and "2" address 2 there; "@1002"
    // picks the first controller on port 1002 and "@1002/2" address 2 on that port. "@1002/" is an
    // error, because after a slash an address must follow.
    Out.clear();
    if (Text == "all") {
        if (!AllowAll) return "'all' is not allowed here; give one controller";
        for (size_t P = 0; P < FPorts.size(); ++P)
            for (const auto &C : FPorts[P].Sim->Controllers()) Out.push_back({P, C.get()});
        return "";
    }
    size_t Port = 0;
    std::string AddressText = Text;
    if (!Text.empty() && Text[0] == '@') {
        const size_t Slash = Text.find('/');
        const std::string PortText = Text.substr(1, Slash == std::string::npos ? std::string::npos : Slash - 1);
        uint64_t PortNo = 0;
        if (!ParseNumber(PortText, 65535, PortNo)) return "'" + Text + "' is not @PORT or @PORT/ADDR";
        // OpenUdp alone fills this map, so on a run without UDP each @PORT is refused.
        const auto It = FPortIndex.find(static_cast<uint16_t>(PortNo));
        if (It == FPortIndex.end()) return "no UDP port " + PortText;
        Port = It->second;
        AddressText = Slash == std::string::npos ? "" : Text.substr(Slash + 1);
    }
    // The default when no address is given; ParseNumber replaces it otherwise, and its limit of
    // 255 makes the cast to uint8_t below exact.
    uint64_t Address = FPorts[Port].Sim->Controllers().front()->State().Address;
    const bool Given = !Text.empty() && (Text[0] != '@' || Text.find('/') != std::string::npos);
    if (Given && !ParseNumber(AddressText, 255, Address))
        return "'" + Text + "' is not a controller (ADDR, @PORT or @PORT/ADDR)";
    TSimController *C = FPorts[Port].Sim->Find(static_cast<uint8_t>(Address));
    if (!C) return "no controller at address " + std::to_string(Address) + (Port ? " on port " + std::to_string(ntohs(FPorts[Port].Address.sin_port)) : "");
    Out.push_back({Port, C});
    return "";
}

std::string TServer::Where(const TPicked &P) const {
    std::string W = "controller=" + std::to_string(P.C->State().Address);
    if (FPorts.size() > 1) W += " port=" + std::to_string(ntohs(FPorts[P.Port].Address.sin_port));
    return W;
}

// Splits the line at white space; there is no quoting, so a word cannot contain a blank. An
// exception out of Dispatch, for instance a TFailure from a replug, becomes an error answer.
std::string TServer::Command(const std::string &Line) {
    std::istringstream In(Line);
    std::vector<std::string> W;
    for (std::string T; In >> T;) W.push_back(T);
    if (W.empty()) return "error empty command (try help)";
    // Whatever a line holds, it gets an answer and the simulator runs on.
    try {
        return Dispatch(W);
    } catch (const std::exception &E) {
        return std::string("error ") + E.what();
    }
}

// A value that is not compared here ends up as "unknown-card".
const char *ReasonName(uint8_t Reason) {
    return Reason == rsSortedList      ? "sorted-list"
           : Reason == rsUnsortedList  ? "unsorted-list"
           : Reason == rsAnyCard       ? "any-card"
           : Reason == rsOutsidePeriod ? "outside-period"
                                       : "unknown-card";
}

// Runs one command and returns its answer without the newline. The branches that take arguments
// first refuse unexpected keys and a wrong number of words, then check the values and pick the
// controllers, and act only after that.
std::string TServer::Dispatch(const std::vector<std::string> &Words) {
    std::vector<std::string> W;
    // key=value words (card=FIRST, door=D) are options of the burst and rate
    // commands; the rest are positional.
    std::map<std::string, std::string> Keys;
    for (const std::string &T : Words) {
        const size_t Eq = T.find('=');
        // Comparing addresses recognises the first word, which stays positional even with an
        // equals sign in it; so W[0] always exists. A word that begins with = is positional as
        // well, and of a repeated key the last one counts.
        if (Eq != std::string::npos && Eq > 0 && &T != &Words[0]) Keys[T.substr(0, Eq)] = T.substr(Eq + 1);
        else W.push_back(T);
    }
    const std::string &Verb = W[0];
    // For commands without options: an error about the first key in sorted order, or empty text
    // when there is none.
    auto NoKeys = [&]() -> std::string {
        return Keys.empty() ? "" : "error unexpected '" + Keys.begin()->first + "=' for " + Verb;
    };
    std::vector<TPicked> Picked;
    if (Verb == "swipe") {
        if (std::string E = NoKeys(); !E.empty()) return E;
        // The optional words are positional, so naming a controller requires naming the door too.
        if (W.size() < 2 || W.size() > 4) return "error usage: swipe CARD [DOOR [CONTROLLER]]";
        uint64_t Card = 0, Door = 1;
        if (!ParseNumber(W[1], 0xFFFFFFFFull, Card)) return "error '" + W[1] + "' is not a card number (0-4294967295)";
        if (W.size() > 2 && !ParseNumber(W[2], 255, Door)) return "error '" + W[2] + "' is not a door number";
        if (std::string E = Pick(W.size() > 3 ? W[3] : "", false, Picked); !E.empty()) return "error " + E;
        TSimController *C = Picked[0].C;
        const TSwipeResult R = C->Swipe(static_cast<uint32_t>(Card), static_cast<uint8_t>(Door));
        if (!R.Done) return "error no door " + std::to_string(Door) + " on controller " + std::to_string(C->State().Address);
        std::string A = "ok swipe " + Where(Picked[0]) + " door=" + std::to_string(Door) + " card=" + std::to_string(Card) +
                        (R.Granted ? " granted" : " denied") + " reason=" + ReasonName(R.Reason);
        // Without a log record there is no tag to report.
        A += R.Logged ? " tag=" + std::to_string(R.Tag) : " logged=no";
        return A;
    }
    if (Verb == "swipe-burst") {
        for (const auto &[K, V] : Keys)
            if (K != "card") return "error unexpected '" + K + "=' for swipe-burst (only card=FIRST)";
        if (W.size() < 2 || W.size() > 4) return "error usage: swipe-burst N [DOOR [CONTROLLER|all]] [card=FIRST]";
        uint64_t N = 0, Door = 1, First = FirstBurstCard;
        if (!ParseWhole(W[1], 1, 1'000'000, N)) return "error '" + W[1] + "' is not a number of swipes (1-1000000)";
        if (W.size() > 2 && !ParseNumber(W[2], 255, Door)) return "error '" + W[2] + "' is not a door number";
        if (Keys.count("card") && !ParseNumber(Keys["card"], 0xFFFFFFFFull, First))
            return "error '" + Keys["card"] + "' is not a card number (0-4294967295)";
        if (std::string E = Pick(W.size() > 3 ? W[3] : "", true, Picked); !E.empty()) return "error " + E;
        // Checked after Pick because the limit covers all the controllers together: 1000000 swipes
        // each are accepted for up to 100 controllers.
        if (Picked.size() * N > 100'000'000) return "error at most 100000000 swipes in one burst";
        // All controllers are checked for the door before the first swipe, so the burst runs on
        // every picked one or on none.
        for (const TPicked &P : Picked)
            if (!P.C->HasDoor(static_cast<uint8_t>(Door)))
                return "error no door " + std::to_string(Door) + " on controller " + std::to_string(P.C->State().Address);
        uint64_t Swipes = 0, Logged = 0;
        for (const TPicked &P : Picked)
            for (uint64_t I = 0; I < N; ++I) {
                // The card numbers start again at First for each controller. The sum is 64 bits
                // wide and is cut to 32, so 4294967295 is followed by 0.
                const TSwipeResult R = P.C->Swipe(static_cast<uint32_t>(First + I), static_cast<uint8_t>(Door));
                ++Swipes;
                Logged += R.Logged;
            }
        return "ok swipe-burst controllers=" + std::to_string(Picked.size()) + " swipes=" + std::to_string(Swipes) +
               " logged=" + std::to_string(Logged);
    }
    if (Verb == "swipe-rate") {
        for (const auto &[K, V] : Keys)
            if (K != "door" && K != "card") return "error unexpected '" + K + "=' for swipe-rate (door=D, card=FIRST)";
        if (W.size() < 2 || W.size() > 3) return "error usage: swipe-rate R [CONTROLLER|all] [door=D] [card=FIRST]";
        double Rate = -1;
        {
            const std::string &T = W[1];
            const auto [End, Error] = std::from_chars(T.data(), T.data() + T.size(), Rate);
            // The whole word must be used up, and the range is tested as a negated condition so
            // that NaN is refused as well.
            if (Error != std::errc() || End != T.data() + T.size() || !(Rate == 0 || (Rate >= 0.001 && Rate <= 100000)))
                return "error '" + T + "' is not a rate (0, or 0.001-100000 cards per second)";
        }
        uint64_t Door = 1, First = FirstBurstCard;
        if (Keys.count("door") && !ParseNumber(Keys["door"], 255, Door)) return "error '" + Keys["door"] + "' is not a door number";
        if (Keys.count("card") && !ParseNumber(Keys["card"], 0xFFFFFFFFull, First))
            return "error '" + Keys["card"] + "' is not a card number (0-4294967295)";
        if (std::string E = Pick(W.size() > 2 ? W[2] : "", true, Picked); !E.empty()) return "error " + E;
        for (const TPicked &P : Picked)
            if (!P.C->HasDoor(static_cast<uint8_t>(Door)))
                return "error no door " + std::to_string(Door) + " on controller " + std::to_string(P.C->State().Address);
        const int64_t Now = NowUs();
        for (const TPicked &P : Picked) {
            // Rate 0 stops a controller by removing its entry; it is no error if there was none.
            if (Rate == 0) {
                FRated.erase(P.C);
                continue;
            }
            // For a controller not yet running, operator[] makes an entry with Rate 0, and it
            // starts at First. One already running goes on with its next card number unless card=
            // is given.
            TRated &R = FRated[P.C];
            const uint32_t Next = Keys.count("card") || R.Rate == 0 ? static_cast<uint32_t>(First) : R.NextCard;
            // Start time and count restart together, so that the new rate is not applied to time
            // that passed under the old one.
            R = TRated{Rate, Now, 0, Next, static_cast<uint8_t>(Door)};
        }
        char Text[64];
        std::snprintf(Text, sizeof Text, "%g", Rate);
        return "ok swipe-rate controllers=" + std::to_string(Picked.size()) + " rate=" + Text;
    }
    if (Verb == "log-count") {
        if (std::string E = NoKeys(); !E.empty()) return E;
        if (W.size() > 2) return "error usage: log-count [CONTROLLER|all]";
        if (std::string E = Pick(W.size() > 1 ? W[1] : "", true, Picked); !E.empty()) return "error " + E;
        uint64_t N = 0;
        // Adds up the records the logs hold at this moment.
        for (const TPicked &P : Picked) N += P.C->State().Log.size();
        return "ok log-count " + std::to_string(N);
    }
    if (Verb == "logged-total") {
        if (std::string E = NoKeys(); !E.empty()) return E;
        if (W.size() > 1) return "error usage: logged-total";
        // Sums the EventsLogged counters over all ports, not the records currently held as
        // log-count does.
        uint64_t N = 0;
        for (const TPort &P : FPorts)
            for (const auto &C : P.Sim->Controllers()) N += C->State().EventsLogged;
        return "ok logged-total " + std::to_string(N);
    }
    if (Verb == "alarm") {
        if (std::string E = NoKeys(); !E.empty()) return E;
        if (W.size() < 2 || W.size() > 3) return "error usage: alarm DOOR [CONTROLLER]";
        uint64_t Door = 0;
        if (!ParseNumber(W[1], 255, Door)) return "error '" + W[1] + "' is not a door number";
        if (std::string E = Pick(W.size() > 2 ? W[2] : "", false, Picked); !E.empty()) return "error " + E;
        TSimController *C = Picked[0].C;
        // RaiseAlarm reports a missing door itself, so HasDoor is not asked first.
        if (!C->RaiseAlarm(static_cast<uint8_t>(Door)))
            return "error no door " + std::to_string(Door) + " on controller " + std::to_string(C->State().Address);
        return "ok alarm " + Where(Picked[0]) + " door=" + std::to_string(Door);
    }
    // FMaster carries the state of the line: -1 means unplugged.
    if (Verb == "unplug" || Verb == "replug") {
        if (std::string E = NoKeys(); !E.empty()) return E;
        if (W.size() > 1) return "error usage: " + Verb;
        if (!FOptions.Serial) return "error no serial line (start with --serial)";
        if (Verb == "unplug") {
            if (FMaster < 0) return "error already unplugged";
            const std::string Old = FSlavePath;
            CloseSerial();
            Log("# serial: unplugged " + Old);
            return "ok unplug serial=" + Old;
        }
        if (FMaster >= 0) return "error not unplugged";
        // Makes a new pseudo-terminal whose path may differ from the old one, which is why the
        // answer names it. --link is set again on the way.
        OpenSerial();
        Log("# serial: replugged " + FSlavePath);
        return "ok replug serial=" + FSlavePath + (FLinkMade ? " link=" + FOptions.Link : "");
    }
    if (Verb == "status") {
        if (std::string E = NoKeys(); !E.empty()) return E;
        json J;
        if (FPorts.front().Fd >= 0) J["udp"] = AddressText(FPorts.front().Address);
        if (FOptions.Serial) J["serial"] = FMaster >= 0 ? json(FSlavePath) : json(nullptr);
        J["seed"] = FSeed;
        // Each port's simulator keeps its own counters, and K is their sum. Dropped frames are
        // counted by the server, since the simulators do not see them.
        TSimCounters K;
        for (const TPort &P : FPorts) {
            const TSimCounters &C = P.Sim->Counters();
            K.Frames += C.Frames;
            K.BadFrames += C.BadFrames;
            K.Unanswered += C.Unanswered;
            K.Refused += C.Refused;
        }
        J["frames"] = {{"handled", K.Frames},
                       {"bad", K.BadFrames},
                       {"unanswered", K.Unanswered},
                       {"refused", K.Refused},
                       {"dropped", FDropped},
                       {"serial_skipped_bytes", FParser.Discarded()}};
        auto Controllers = [](const TSimulator &S) {
            json Cs = json::array();
            for (const auto &C : S.Controllers()) Cs.push_back(ControllerJson(*C));
            return Cs;
        };
        // "controllers" describes the first port only. "ports" appears when there are several and
        // lists them all, the first one included.
        J["controllers"] = Controllers(*FPorts.front().Sim);
        if (FPorts.size() > 1) {
            json Ports = json::array();
            for (const TPort &P : FPorts) Ports.push_back({{"udp", AddressText(P.Address)}, {"controllers", Controllers(*P.Sim)}});
            J["ports"] = Ports;
        }
        // An indent of -1 keeps the JSON on one line, as answers are ended by a newline. With
        // replace, bytes that are not valid UTF-8 become the replacement character instead of
        // making dump throw.
        return J.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (Verb == "quit" || Verb == "exit") {
        // Only marks the end: ReadLines still writes this answer before the loops see FQuit and
        // stop.
        FQuit = true;
        return "ok quit";
    }
    if (Verb == "help")
        return "ok commands: swipe CARD [DOOR [CONTROLLER]] | swipe-burst N [DOOR [CONTROLLER|all]] [card=FIRST] | "
               "swipe-rate R [CONTROLLER|all] [door=D] [card=FIRST] | alarm DOOR [CONTROLLER] | "
               "log-count [CONTROLLER|all] | logged-total | unplug | replug | status | quit "
               "(CONTROLLER: ADDR, @PORT or @PORT/ADDR)";
    return "error unknown command '" + Verb + "' (try help)";
}

int TServer::Run() {
    // Standard input stays blocking (it may be a terminal shared with the
    // shell): it is read once per readiness report, which never blocks.
    // It is waited on with ppoll beside the epoll descriptor, which holds
    // everything else, since epoll takes neither files nor /dev/null.
    PrintReady();
    // Clients may take the descriptors left, but for a reserve.
    rlimit Limit{};
    // Counts the descriptors open now and leaves the rest, less the reserve, to clients: a limit
    // of 1024 with 12 in use allows 1024 - 12 - 8 = 1004. The comparison comes before the
    // subtraction because size_t would wrap below zero; with nothing to spare, FMaxClients is 0
    // and connections wait in the backlog.
    if (FListen >= 0 && ::getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur != RLIM_INFINITY) {
        size_t Used = 0;
        std::error_code Error;
        for (auto It = std::filesystem::directory_iterator("/proc/self/fd", Error);
             !Error && It != std::filesystem::directory_iterator(); It.increment(Error))
            ++Used;
        const size_t Limit_ = static_cast<size_t>(Limit.rlim_cur);
        FMaxClients = Limit_ > Used + DescriptorReserve ? Limit_ - Used - DescriptorReserve : 0;
    }
    // One turn takes at most 256 events; any others are reported on the next.
    std::vector<epoll_event> Events(256);
    while (!FQuit) {
        int64_t Now = NowUs();
        // At least once a second: a terminal may have handed us the
        // foreground meanwhile.
        int64_t Wake = Now + 1'000'000;
        // Each kind of waiting work can only shorten the sleep: the earliest queued reply, the
        // quiet limit for a partial frame, the end of an accept pause and the next rated card. A
        // time already past gives a wait of 0, not a negative timeout.
        if (!FOut.empty()) Wake = std::min(Wake, FOut.begin()->first);
        if (FParser.Pending()) Wake = std::min(Wake, FLastSerialUs + SerialIdleUs);
        if (FAcceptPausedUntilUs) Wake = std::min(Wake, FAcceptPausedUntilUs);
        if (!FRated.empty()) Wake = std::min(Wake, NextRateUs());
        const int64_t Wait = std::max<int64_t>(0, Wake - Now);
        // ppoll takes nanoseconds, so a wait of 520 us for a paced byte becomes 520000 ns; poll
        // could only wait in whole milliseconds.
        timespec T{static_cast<time_t>(Wait / 1'000'000), static_cast<long>(Wait % 1'000'000) * 1000};
        pollfd P[2] = {{FEpoll, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // Asked once per turn and kept, so that the check after the events refers to what was
        // really polled.
        const bool Stdin = StdinWanted();
        const int N = ::ppoll(P, Stdin ? 2 : 1, &T, nullptr);
        // After EINTR N is -1, so no event is read and the turn goes on with the timed work.
        if (N < 0 && errno != EINTR) throw TFailure(Errno("ppoll"));

        if (N > 0 && (P[0].revents & POLLIN)) {
            // A timeout of 0, because ppoll has already reported that something is ready.
            const int Ready = ::epoll_wait(FEpoll, Events.data(), static_cast<int>(Events.size()), 0);
            // Clients are closed after the batch, so that an accept within it cannot reuse a
            // descriptor number that a later event of the same batch still names.
            std::vector<int> Gone;
            for (int I = 0; I < Ready && !FQuit; ++I) {
                const uint64_t Tag = Events[static_cast<size_t>(I)].data.u64;
                const uint64_t Index = Tag & ((uint64_t{1} << 40) - 1);
                switch (static_cast<TKind>(Tag >> 40)) {
                    case kSignal: {
                        signalfd_siginfo Info;
                        // Empties the descriptor; SIGINT and SIGTERM have the same effect, so Info
                        // is not looked at.
                        while (::read(FSignals, &Info, sizeof Info) == sizeof Info) {
                        }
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
                        // An unplug command earlier in this batch may have closed the line.
                        if (FMaster < 0) break;
                        OnSerialReadable();
                        Flush(NowUs());
                        break;
                    case kListen:
                        OnAccept();
                        break;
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
        // The counterpart of BackOff in OnAccept. If the shortage persists, the next attempt
        // starts another pause.
        if (FAcceptPausedUntilUs && Now >= FAcceptPausedUntilUs) {
            FAcceptPausedUntilUs = 0;
            epoll_event E{};
            E.events = EPOLLIN;
            E.data.u64 = Tagged(kListen);
            ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, FListen, &E);
        }
        // Idle empties the parser, so this does not repeat until new bytes arrive. Complete frames
        // found behind the abandoned start are answered like any others.
        if (FParser.Pending() && Now - FLastSerialUs >= SerialIdleUs) {
            Log("# serial: gave up a partial frame");
            for (const Bytes &Frame : FParser.Idle()) OnFrame(Frame, TChannel::Serial, 0, {});
        }
        if (!FRated.empty()) RunRates(Now);
        // The clock is read again because serving frames and swipes takes time, and more replies
        // may have fallen due.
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
        "commands on standard input (while in the foreground; not with --no-stdin) and on --control:\n"
        "swipe, swipe-burst, swipe-rate, alarm, log-count, logged-total, unplug, replug, status, help,\n"
        "quit (see 'help').  Ends on quit, SIGINT or SIGTERM.",
        "virede-sim"};
    TOptions Options;
    try {
        Options = ParseOptions(App, argc, argv);
    } catch (const CLI::CallForHelp &E) {
        // Both types derive from CLI::ParseError, so their handlers must stand before the one for
        // it; otherwise a request for help would be reported as a usage error.
        return App.exit(E);
    } catch (const CLI::CallForVersion &E) {
        return App.exit(E);
    } catch (const CLI::ParseError &E) {
        std::fprintf(stderr, "virede-sim: %s\n", E.what());
        return UsageExit;
    }
    try {
        // The constructor can raise usage errors too, as it resolves --udp and checks the device
        // IDs, hence the second handler for ParseError. Leaving the block destroys Server, which
        // removes the link and the control socket.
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
