// The simulator's command line.
#include "SimOptions.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <set>
#include <stdexcept>

namespace virede::sim {
namespace {

double Probability(const std::string &Text, const std::string &Option) {
    size_t Used = 0;
    double P = -1;
    try {
        P = std::stod(Text, &Used);
    } catch (const std::exception &) {}
    if (Used != Text.size() || !(P >= 0 && P <= 1))
        throw CLI::ValidationError(Option, "'" + Text + "' is not a probability from 0 to 1");
    return P;
}

int Milliseconds(const std::string &Text, const std::string &Option) {
    size_t Used = 0;
    long V = -1;
    try {
        V = std::stol(Text, &Used);
    } catch (const std::exception &) {}
    if (Text.empty() || Used != Text.size() || V < 0 || V > 600000)
        throw CLI::ValidationError(Option,
                                   "'" + Text + "' is not a number of milliseconds (0-600000)");
    return static_cast<int>(V);
}

uint8_t CommandCode(const std::string &Text) {
    size_t Used = 0;
    unsigned long V = 256;
    try {
        V = std::stoul(Text, &Used, 0);
    } catch (const std::exception &) {}
    if (Text.empty() || Used != Text.size() || V > 255)
        throw CLI::ValidationError("--refuse", "'" + Text + "' is not a command code (e.g. 0x22)");
    return static_cast<uint8_t>(V);
}

}  // namespace

TOptions ParseOptions(CLI::App &App, int argc, char **argv) {
    TOptions O;
    App.add_option(
        "--udp", O.Udp,
        "answer on UDP at HOST:PORT, or on every port of HOST:FIRST-LAST (default 127.0.0.1:1001; "
        "port 0: any free port)");
    App.add_option("--udp-count", O.UdpCount, "with --udp HOST:0: take N free ports (default 1)")
        ->check(CLI::Range(1, 10000));
    App.add_flag("--serial", O.Serial,
                 "answer on a new pseudo-terminal; its slave path is printed");
    App.add_option("--link", O.Link,
                   "with --serial: a symbolic link to the pseudo-terminal at PATH");
    auto *Count = App.add_option("--controllers", O.Controllers,
                                 "N controllers at addresses 1..N (default 1)")
                      ->check(CLI::Range(1, 255));
    App.add_option("--id", O.Ids, "a controller at address N (repeatable)")
        ->check(CLI::Range(1, 255))
        ->excludes(Count);
    App.add_option(
        "--device-id", O.DeviceIds,
        "device ID of the next controller (repeatable, at most 8 bytes); later controllers "
        "count the last one's trailing number on (default SIM00001, SIM00002, ...)");
    App.add_option("--doors", O.Doors, "doors per controller (default 4)")
        ->check(CLI::Range(1, 255));
    auto *SeedOption =
        App.add_option("--seed", O.Seed, "seed of the fault generator (default: random, printed)");
    std::string Drop, Delay, Corrupt, Split, Other;
    std::vector<std::string> Refuse;
    App.add_option("--drop", Drop, "lose a request with probability P");
    App.add_option("--delay", Delay, "P:MS: send a reply MS milliseconds late with probability P");
    App.add_option("--corrupt", Corrupt, "flip one bit of a reply with probability P");
    App.add_option(
        "--split", Split,
        "P[:MS]: send a serial reply in 2-3 pieces MS apart (default 30) with probability P");
    App.add_option("--refuse", Refuse,
                   "answer command CODE (e.g. 0x22) with status 1 (repeatable)");
    App.add_option("--other-port", Other,
                   "send a UDP reply from another socket with probability P");
    App.add_flag("--pace", O.Pace, "pace serial replies at 19200 baud (about 0.52 ms per byte)");
    App.add_flag("-v,--verbose", O.Verbose,
                 "log frames in hex on standard error (> received, < sent)");
    App.add_option("--control", O.Control, "also take commands on a Unix-domain socket at PATH");
    App.add_flag("--no-stdin", O.NoStdin, "do not read commands on standard input");
    App.add_option(
           "--rate", O.Rate,
           "every controller presents R cards per second from the start (as swipe-rate R all)")
        ->check(CLI::Range(0.0, 100000.0));
    App.add_option("--log-capacity", O.LogCapacity,
                   "records each controller's log holds (default 10000)")
        ->check(CLI::Range(size_t{1}, size_t{10'000'000}));
    App.set_version_flag("--version", "virede-sim " VIREDE_VERSION);
    App.parse(argc, argv);

    O.UdpGiven = App.count("--udp") > 0;
    if (O.Rate > 0 && O.Rate < 0.001)
        throw CLI::ValidationError("--rate", "a rate is 0, or 0.001 to 100000 cards per second");
    if (App.count("--udp-count") && !O.UdpGiven)
        throw CLI::ValidationError("--udp-count", "needs --udp HOST:0");
    O.SeedGiven = SeedOption->count() > 0;
    if (!O.Link.empty() && !O.Serial) throw CLI::ValidationError("--link", "needs --serial");
    if (!Drop.empty()) O.Faults.Drop = Probability(Drop, "--drop");
    if (!Corrupt.empty()) O.Faults.Corrupt = Probability(Corrupt, "--corrupt");
    if (!Other.empty()) O.Faults.OtherPort = Probability(Other, "--other-port");
    if (!Delay.empty()) {
        const size_t Colon = Delay.find(':');
        if (Colon == std::string::npos)
            throw CLI::ValidationError("--delay", "expects P:MS, e.g. 0.5:200");
        O.Faults.Delay = Probability(Delay.substr(0, Colon), "--delay");
        O.Faults.DelayMs = Milliseconds(Delay.substr(Colon + 1), "--delay");
    }
    if (!Split.empty()) {
        const size_t Colon = Split.find(':');
        O.Faults.Split = Probability(Split.substr(0, Colon), "--split");
        if (Colon != std::string::npos)
            O.Faults.SplitGapMs = Milliseconds(Split.substr(Colon + 1), "--split");
    }
    for (const std::string &R : Refuse) O.Refuse.push_back(CommandCode(R));
    std::set<int> Seen;
    for (int Id : O.Ids)
        if (!Seen.insert(Id).second)
            throw CLI::ValidationError("--id", "address " + std::to_string(Id) + " given twice");
    return O;
}

// A decimal number in Min..Max, the whole text; no exceptions.
bool ParseWhole(const std::string &Text, uint64_t Min, uint64_t Max, uint64_t &Value) {
    if (Text.empty()) return false;
    const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    return Error == std::errc() && End == Text.data() + Text.size() && Value >= Min && Value <= Max;
}

// HOST:PORT or HOST:FIRST-LAST -> the IPv4 address and the ports.
TUdpPlan ResolveUdp(const std::string &Text, int Count) {
    const size_t Colon = Text.rfind(':');
    if (Colon == std::string::npos || Colon == 0)
        throw CLI::ValidationError("--udp",
                                   "expects HOST:PORT or HOST:FIRST-LAST, e.g. 127.0.0.1:0");
    const std::string Host = Text.substr(0, Colon);
    const std::string PortText = Text.substr(Colon + 1);
    TUdpPlan Plan;
    const size_t Dash = PortText.find('-');
    if (Dash == std::string::npos) {
        uint64_t Port = 0;
        if (!ParseWhole(PortText, 0, 65535, Port))
            throw CLI::ValidationError("--udp",
                                       "'" + PortText + "' is not a port number (0-65535)");
        if (Count > 1 && Port != 0)
            throw CLI::ValidationError(
                "--udp-count", "needs port 0 (--udp HOST:0); for fixed ports give HOST:FIRST-LAST");
        Plan.Ports.assign(static_cast<size_t>(Count), static_cast<uint16_t>(Port));
    } else {
        uint64_t First = 0, Last = 0;
        if (!ParseWhole(PortText.substr(0, Dash), 1, 65535, First) ||
            !ParseWhole(PortText.substr(Dash + 1), 1, 65535, Last) || Last < First)
            throw CLI::ValidationError(
                "--udp",
                "'" + PortText + "' is not a port range FIRST-LAST (1-65535, FIRST <= LAST)");
        if (Count > 1)
            throw CLI::ValidationError("--udp-count", "needs --udp HOST:0, not a port range");
        for (uint64_t P = First; P <= Last; ++P) Plan.Ports.push_back(static_cast<uint16_t>(P));
    }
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

std::string AddressText(const sockaddr_in &A) {
    char Text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &A.sin_addr, Text, sizeof Text);
    return std::string(Text) + ":" + std::to_string(ntohs(A.sin_port));
}

}  // namespace virede::sim
