// The simulator's command line: what to simulate and where to answer.
#pragma once

#include <netinet/in.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "SimController.h"
#include "SimFaults.h"

namespace virede::sim {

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
    int UdpCount = 1;
    bool NoStdin = false;
    double Rate = 0;
    size_t LogCapacity = virede::sim::LogCapacity;
};

// Parses the command line; throws CLI::ParseError for usage errors.
TOptions ParseOptions(CLI::App &App, int argc, char **argv);

// A decimal number in Min..Max, the whole text; no exceptions.
bool ParseWhole(const std::string &Text, uint64_t Min, uint64_t Max, uint64_t &Value);

// Where the UDP sockets go: one address and the ports (FIRST-LAST; 0 is
// one free port per socket, Count of them).
struct TUdpPlan {
    sockaddr_in Address{};
    std::vector<uint16_t> Ports;
};

// HOST:PORT or HOST:FIRST-LAST -> the IPv4 address and the ports.
TUdpPlan ResolveUdp(const std::string &Text, int Count);

// "ADDRESS:PORT" of an IPv4 socket address.
std::string AddressText(const sockaddr_in &A);

}  // namespace virede::sim
