#include "Session.h"

#include <cstdio>
#include <iostream>

#include "Errors.h"
#include "Parse.h"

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

TToolServices &ToolServices() {
    static TToolServices Services;
    return Services;
}

// The first read of an attempt on the serial link waits this long at most.
constexpr int SerialReadMs = 50;

}  // namespace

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

bool SplitHostPort(const std::string &Text, std::string &Host, uint16_t &Port) {
    const size_t Colon = Text.rfind(':');
    Host = Text.substr(0, Colon);
    Port = 1001;
    if (Host.empty()) return false;
    if (Colon == std::string::npos) return true;
    const std::string PortText = Text.substr(Colon + 1);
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

TSerialTiming SerialTiming(int TimeoutMs, std::optional<int> Retries,
                           std::optional<int> RetrySleepMs) {
    if (Retries && RetrySleepMs) return {*Retries, *RetrySleepMs};
    if (Retries) {
        const int Per = *Retries > 0 ? TimeoutMs / *Retries : TimeoutMs;
        return {*Retries, Per > SerialReadMs ? Per - SerialReadMs : 0};
    }
    const int Sleep = RetrySleepMs ? *RetrySleepMs : (TimeoutMs >= 300 ? 100 : TimeoutMs / 6);
    const int Attempts = TimeoutMs / (SerialReadMs + Sleep);
    return {Attempts > 0 ? Attempts : 1, Sleep};
}

TSession::TSession(const TLinkOptions &Options) : FOptions(Options) {
    FController.SetServices(&ToolServices());
    FController.SetTrace(&TSession::OnTrace, this);
}

TSession::~TSession() { FController.Disconnect(); }

bool TSession::Open() {
    if (!FOptions.Serial.empty()) {
        FController.SetConnectMethod(cmSerial);
        FController.SetCOM(FOptions.Serial);
        const TSerialTiming Timing =
            SerialTiming(FOptions.TimeoutMs, FOptions.Retries, FOptions.RetrySleepMs);
        FController.SetRetryTime(Timing.RetryTime);
        FController.SetRetrySleep(Timing.RetrySleep);
    } else {
        std::string Host;
        uint16_t Port = 1001;
        SplitHostPort(FOptions.Udp, Host, Port);
        FController.SetConnectMethod(cmTCPIP);
        FController.SetHost(Host);
        FController.SetHostPort(Port);
        FController.SetReadTimeOut(FOptions.TimeoutMs);
        if (FOptions.Retries) FController.SetRetryTime(*FOptions.Retries);
        if (FOptions.RetrySleepMs) FController.SetRetrySleep(*FOptions.RetrySleepMs);
    }
    FController.SetControllerID(static_cast<uint8_t>(FOptions.Id));
    if (FController.Connect()) return true;
    if (!FOptions.Serial.empty())
        std::fprintf(stderr, "virede: cannot open the serial port %s\n", FOptions.Serial.c_str());
    else
        std::fprintf(stderr, "virede: cannot open a UDP socket\n");
    return false;
}

void TSession::OnTrace(void *Context, int32_t Direction, const uint8_t *Bytes, int32_t Count) {
    auto *Self = static_cast<TSession *>(Context);
    if (Direction == trSent)
        Self->FReceivedSinceSend = 0;
    else
        Self->FReceivedSinceSend += Count;
    if (Self->FOptions.Trace) {
        std::fprintf(stderr, "%c %s\n", Direction == trSent ? '>' : '<',
                     ToHex(Bytes, Count).c_str());
        std::fflush(stderr);
    }
}

TReport TSession::FromInteger(int32_t Result) {
    TReport Report;
    Report.Outcome = Result == 1   ? TOutcome::Accepted
                     : Result == 0 ? TOutcome::Refused
                                   : TOutcome::NoReply;
    Report.Data["result"] = Result;
    if (Result == 0 && FReceivedSinceSend == AckReplyLength) Report.Data["status"] = ReplyStatus();
    return Report;
}

TReport TSession::FromLengthResult(int32_t Result) {
    TReport Report = FromInteger(Result);
    if (Result == 1) {
        const uint8_t Status = ReplyStatus();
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
    const uint8_t Status = ReplyStatus();
    Report.Data["status"] = Status;
    Report.Outcome = Status == 0 ? TOutcome::Accepted : TOutcome::Refused;
    return Report;
}

TReport TSession::FromStatusFlag(bool Result) {
    TReport Report;
    Report.Data["result"] = Result;
    if (Result) {
        Report.Outcome = TOutcome::Accepted;
    } else if (FReceivedSinceSend == AckReplyLength) {
        Report.Outcome = TOutcome::Refused;
        Report.Data["status"] = ReplyStatus();
    } else {
        Report.Outcome = TOutcome::NoReply;
    }
    return Report;
}

void TSession::Print(const std::string &Command, const TReport &Report) {
    if (FOptions.Json) {
        nlohmann::json Object = {{"command", Command}, {"outcome", OutcomeName(Report.Outcome)}};
        Object.update(Report.Data);
        std::cout << Object.dump() << std::endl;
        return;
    }
    if (Report.Outcome == TOutcome::Accepted && !Report.Text.empty()) {
        std::cout << Report.Text << std::endl;
        return;
    }
    std::cout << OutcomeName(Report.Outcome);
    if (Report.Outcome == TOutcome::Refused && Report.Data.contains("status")) {
        char Status[16];
        std::snprintf(Status, sizeof Status, " (status %02X)",
                      Report.Data["status"].get<unsigned>());
        std::cout << Status;
    }
    std::cout << std::endl;
}

void TSession::PrintLine(const nlohmann::json &Object, const std::string &Text) {
    if (FOptions.Json)
        std::cout << Object.dump() << std::endl;
    else
        std::cout << Text << std::endl;
}

}  // namespace virede::cli
