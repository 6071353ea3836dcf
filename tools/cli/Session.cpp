#include "Session.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "Errors.h"
#include "Parse.h"
#include "SerialPort.h"
#include "common/SerialTiming.h"

namespace virede::cli {

namespace {

// Message boxes of the library become one line on standard error; nobody
// is there to press OK, so every box is taken as acknowledged.
class TToolServices : public TServices {
public:
    int32_t MessageBox(const char *Text, const char *Caption, uint32_t) override {
        std::fprintf(stderr, "%s: %s\n", Caption ? Caption : "", Text ? Text : "");
        std::fflush(stderr);
        return 1;  // IDOK
    }
};

// A function-local static, because the controller is given only its address: the object has to
// outlive the session that uses it.
TToolServices &ToolServices() {
    static TToolServices Services;
    return Services;
}

}  // namespace

// Both switches on TOutcome leave NoReply to the return behind them, so a value outside the
// enumeration also counts as no reply.
const char *OutcomeName(TOutcome Outcome) {
    switch (Outcome) {
        case TOutcome::Accepted: return "accepted";
        case TOutcome::Refused: return "refused";
        case TOutcome::NoReply: break;
    }
    return "no reply";
}

int ExitStatus(TOutcome Outcome) {
    switch (Outcome) {
        case TOutcome::Accepted: return ExitAccepted;
        case TOutcome::Refused: return ExitRefused;
        case TOutcome::NoReply: break;
    }
    return ExitNoReply;
}

int WorseExit(int A, int B) { return A > B ? A : B; }

// Cuts at the last colon. Without one, substr takes the whole text as the host and the port stays
// 1001. "box:" fails on its empty port text, and ":80" on its empty host. Host and Port are
// written even when the result is false.
bool SplitHostPort(const std::string &Text, std::string &Host, uint16_t &Port) {
    const size_t Colon = Text.rfind(':');
    Host = Text.substr(0, Colon);
    Port = 1001;
    if (Host.empty()) return false;
    if (Colon == std::string::npos) return true;
    const std::string PortText = Text.substr(Colon + 1);
    // Five digits at most keep Value at 99999 or below, so the sum cannot overflow before the
    // range check.
    if (PortText.empty() || PortText.size() > 5) return false;
    uint32_t Value = 0;
    for (char C : PortText) {
        if (C < '0' || C > '9') return false;
        Value = Value * 10 + static_cast<uint32_t>(C - '0');
    }
    if (Value < 1 || Value > 65535) return false;
    Port = static_cast<uint16_t>(Value);
    return true;
}

TSession::TSession(const TLinkOptions &Options) : FOptions(Options) {
    FController.SetServices(&ToolServices());
    if (FOptions.Trace) FController.SetTrace(&TSession::OnTrace, this);
}

// Disconnects while the members are still alive, since a trace call would read FOptions and write
// FReceivedSinceSend.
TSession::~TSession() { FController.Disconnect(); }

namespace {

// The IPv4 address of Host, looked up once; empty and an error text when
// it has none.
std::string ResolveIPv4(const std::string &Host, uint32_t &Address) {
    addrinfo Hints{};
    Hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    Hints.ai_socktype = SOCK_DGRAM;
    addrinfo *Found = nullptr;
    const int Error = getaddrinfo(Host.c_str(), nullptr, &Hints, &Found);
    if (Error != 0 || !Found) {
        // For EAI_SYSTEM the reason is in errno, which has to be read before another call can
        // change it.
        const std::string Reason = Error == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(Error);
        if (Found) freeaddrinfo(Found);
        return "cannot resolve the host '" + Host + "': " + Reason +
               " (the UDP link takes an IPv4 address or a host name that has one)";
    }
    // Takes the first address found, in host byte order, as DottedQuad and CheckDestination expect
    // it.
    Address = ntohl(reinterpret_cast<const sockaddr_in *>(Found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(Found);
    return {};
}

std::string DottedQuad(uint32_t Address) {
    // The shift binds tighter than the mask: 0xC0A80001 gives 192.168.0.1.
    return std::to_string(Address >> 24) + "." + std::to_string(Address >> 16 & 0xFF) + "." +
           std::to_string(Address >> 8 & 0xFF) + "." + std::to_string(Address & 0xFF);
}

// Asks the system whether datagrams can go to Address:Port (a connect of
// a UDP socket sends nothing): a broadcast address, or one without a
// route, is refused here with its reason.
std::string CheckDestination(uint32_t Address, uint16_t Port) {
    const int S = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (S < 0) return std::string("cannot open a UDP socket: ") + std::strerror(errno);
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_addr.s_addr = htonl(Address);
    To.sin_port = htons(Port);
    std::string Error;
    // SO_BROADCAST is not set on this socket, which is why a broadcast address fails here. The
    // message is built before the close, which could overwrite errno.
    if (::connect(S, reinterpret_cast<const sockaddr *>(&To), sizeof To) != 0)
        Error = "cannot send to " + DottedQuad(Address) + ":" + std::to_string(Port) + ": " +
                std::strerror(errno);
    ::close(S);
    return Error;
}

}  // namespace

std::string TSession::Open() {
    if (!FOptions.Serial.empty()) {
        // The library reports only that the port did not open; the port
        // opened here first tells why (missing, busy, denied).
        {
            platform::TSerialPort Probe;
            Probe.SetPort(FOptions.Serial);
            try {
                Probe.Open();
            } catch (const EVirede &E) {
                return E.what();
            }
        }
        FController.SetConnectMethod(cmSerial);
        FController.SetCOM(FOptions.Serial);
        const common::TSerialTiming Timing =
            common::SerialTiming(FOptions.TimeoutMs, FOptions.Retries, FOptions.RetrySleepMs);
        FController.SetRetryTime(Timing.RetryTime);
        FController.SetRetrySleep(Timing.RetrySleep);
    } else {
        std::string Host;
        uint16_t Port = 1001;
        SplitHostPort(FOptions.Udp, Host, Port);
        uint32_t Address = 0;
        if (std::string Error = ResolveIPv4(Host, Address); !Error.empty()) return Error;
        if (std::string Error = CheckDestination(Address, Port); !Error.empty()) return Error;
        FController.SetConnectMethod(cmTCPIP);
        // The address, not the name: the library would look the name up
        // again for every frame.
        FController.SetHost(DottedQuad(Address));
        FController.SetHostPort(Port);
        FController.SetReadTimeOut(FOptions.TimeoutMs);
    }
    FController.SetControllerID(static_cast<uint8_t>(FOptions.Id));
    if (FController.Connect()) return {};
    if (!FOptions.Serial.empty()) return "cannot open the serial port " + FOptions.Serial;
    return "cannot open a UDP socket";
}

bool TSession::Acknowledgement() const {
    const TReplyReport &R = Reply();
    return R.Length == AckReplyLength && (R.Outcome == roAccepted || R.Outcome == roRefused);
}

TReport TSession::Perform(const TRun &Run, bool Repeatable) {
    TReport Report = Run(*this);
    for (int Left = Repeatable ? Resends() : 0;
         Left > 0 && Report.Outcome == TOutcome::NoReply && Reply().Length == 0; --Left)
        Report = Run(*this);
    return Report;
}

void TSession::OnTrace(void *, int32_t Direction, const uint8_t *Bytes, int32_t Count) {
    std::fprintf(stderr, "%c %s\n", Direction == trSent ? '>' : '<', ToHex(Bytes, Count).c_str());
    std::fflush(stderr);
}

TReport TSession::FromInteger(int32_t Result) {
    TReport Report;
    Report.Outcome = Result == 1   ? TOutcome::Accepted
                     : Result == 0 ? TOutcome::Refused
                                   : TOutcome::NoReply;
    Report.Data["result"] = Result;
    if (Result == 0 && Reply().Length == AckReplyLength) Report.Data["status"] = Reply().Status;
    return Report;
}

TReport TSession::FromLengthResult(int32_t Result) {
    TReport Report = FromInteger(Result);
    if (Result == 1) {
        const uint8_t Status = Reply().Status;
        Report.Data["status"] = Status;
        if (Status != 0) Report.Outcome = TOutcome::Refused;
    } else if (Result == 0) {
        // A reply came, but not an acknowledgement: not a valid reply.
        Report.Outcome = TOutcome::NoReply;
    }
    return Report;
}

TReport TSession::FromLengthFlag(bool Result) {
    TReport Report;
    Report.Data["result"] = Result;
    if (!Result) {
        Report.Outcome = TOutcome::NoReply;
        return Report;
    }
    const uint8_t Status = Reply().Status;
    Report.Data["status"] = Status;
    Report.Outcome = Status == 0 ? TOutcome::Accepted : TOutcome::Refused;
    return Report;
}

TReport TSession::FromStatusFlag(bool Result) {
    TReport Report;
    Report.Data["result"] = Result;
    if (Result) {
        Report.Outcome = TOutcome::Accepted;
    } else if (Reply().Length == AckReplyLength) {
        Report.Outcome = TOutcome::Refused;
        Report.Data["status"] = Reply().Status;
    } else {
        Report.Outcome = TOutcome::NoReply;
    }
    return Report;
}

// Later updates win: a key in Report.Data replaces the same key from Extra, and either could
// replace "command" or "outcome". In text mode Report.Text is shown for an accepted command or
// with TextAlways; otherwise the outcome word stands, with the status behind a refusal.
void TSession::Print(const std::string &Command, const TReport &Report,
                     const nlohmann::json &Extra) {
    if (FOptions.Json) {
        nlohmann::json Object = {{"command", Command}, {"outcome", OutcomeName(Report.Outcome)}};
        Object.update(Extra);
        Object.update(Report.Data);
        std::cout << Object.dump() << std::endl;
        return;
    }
    if ((Report.Outcome == TOutcome::Accepted || Report.TextAlways) && !Report.Text.empty()) {
        std::cout << Report.Text << std::endl;
        return;
    }
    std::cout << OutcomeName(Report.Outcome);
    if (Report.Outcome == TOutcome::Refused && Report.Data.contains("status")) {
        char Status[16];
        // A status byte prints as two hex digits, so the text takes 12 characters and its
        // terminator.
        std::snprintf(Status, sizeof Status, " (status %02X)",
                      Report.Data["status"].get<unsigned>());
        std::cout << Status;
    }
    std::cout << std::endl;
}

bool TSession::PrintLine(const nlohmann::json &Object, const std::string &Text) {
    if (FOptions.Json)
        std::cout << Object.dump() << std::endl;
    else
        std::cout << Text << std::endl;
    // std::endl flushes, so a closed pipe shows up with this very line. The stream keeps its error
    // state, and later calls return false too.
    return static_cast<bool>(std::cout);
}

}  // namespace virede::cli
