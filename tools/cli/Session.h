// One run of the tool: the controller component on the chosen link, the
// frame trace, and the way a command's outcome reaches the user (a human
// line or a JSON object on standard output, and the exit status).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Controller.h"

namespace virede::cli {

// Exit statuses of the tool.
inline constexpr int ExitAccepted = 0;
inline constexpr int ExitRefused = 1;
inline constexpr int ExitNoReply = 2;
inline constexpr int ExitUsage = 64;

enum class TOutcome { Accepted, Refused, NoReply };

const char *OutcomeName(TOutcome Outcome);
int ExitStatus(TOutcome Outcome);
// The worse of two exit statuses: 0 < 1 < 2 < 64.
int WorseExit(int A, int B);

// What a command reports.  Data holds the fields of the JSON object beyond
// "command" and "outcome"; Text is the human line for an accepted command
// that read something (empty: the outcome word alone).
struct TReport {
    TOutcome Outcome = TOutcome::Accepted;
    nlohmann::json Data = nlohmann::json::object();
    std::string Text;
    // The exit status when it is not the outcome's (batch work).
    std::optional<int> Exit;
    // The command printed its lines itself (a batch): nothing more.
    bool Printed = false;
    // The human line is Text whatever the outcome (a log summary).
    bool TextAlways = false;
};

struct TLinkOptions {
    std::string Udp = "127.0.0.1:1001";  // HOST[:PORT]
    std::string Serial;                  // COMn or a device path; empty: UDP
    int Id = 1;
    int TimeoutMs = 1000;
    std::optional<int> Retries;
    std::optional<int> RetrySleepMs;
    bool Trace = false;
    bool Json = false;
};

// Splits "HOST[:PORT]"; false for an empty host or a port outside 1..65535.
bool SplitHostPort(const std::string &Text, std::string &Host, uint16_t &Port);

class TSession;
using TRun = std::function<TReport(TSession &)>;

class TSession {
public:
    explicit TSession(const TLinkOptions &Options);
    ~TSession();
    TSession(const TSession &) = delete;
    TSession &operator=(const TSession &) = delete;

    // Opens the link.  On UDP the host is resolved here, once, and the
    // library is given the address; on the serial line the port is opened
    // first on its own, so that a failure is told with the system's
    // reason.  Empty on success, else the message (without "virede: ").
    std::string Open();

    TController &Controller() { return FController; }
    const TLinkOptions &Options() const { return FOptions; }
    bool Json() const { return FOptions.Json; }
    bool Tracing() const { return FOptions.Trace; }
    bool Udp() const { return FOptions.Serial.empty(); }
    // How often a command that is safe to repeat is sent again when no
    // reply came: --retries on UDP, none on the serial line (where
    // --retries counts read attempts).
    int Resends() const { return Udp() && FOptions.Retries ? *FOptions.Retries : 0; }

    // What became of the last exchange: the bytes that arrived, the status
    // byte of a 7-byte reply, the raw door-state byte.
    const TReplyReport &Reply() const { return FController.LastReply(); }
    // True when the reply to the last request is exactly a whole 7-byte
    // acknowledgement of it from this controller.
    bool Acknowledgement() const;

    // Runs a command; when it is safe to repeat and nothing at all came
    // back, sends it again up to Resends() times.
    TReport Perform(const TRun &Run, bool Repeatable);

    // --- outcomes of the library's result kinds ---------------------------
    // 1 / 0 / -1 (status result and its relatives).
    TReport FromInteger(int32_t Result);
    // Results that count any acknowledgement as accepted (the card
    // additions, the group, the immediate door commands): an
    // acknowledgement whose status byte is not 0 is reported as refused,
    // since the controller did refuse.
    TReport FromLengthResult(int32_t Result);
    TReport FromLengthFlag(bool Result);
    // Flags that are false both for a refusal and for a missing reply: a
    // 7-byte acknowledgement means refused, anything else no reply.
    TReport FromStatusFlag(bool Result);

    // Writes the report of Command to standard output; Extra fields (a
    // batch line number) go into the JSON object.
    void Print(const std::string &Command, const TReport &Report,
               const nlohmann::json &Extra = nlohmann::json::object());
    // One line of a multi-line result (a transaction record); false when
    // standard output took it not.
    bool PrintLine(const nlohmann::json &Object, const std::string &Text);

private:
    static void OnTrace(void *Context, int32_t Direction, const uint8_t *Bytes, int32_t Count);

    TLinkOptions FOptions;
    TController FController;
};

}  // namespace virede::cli
