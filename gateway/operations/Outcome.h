// What became of a request: the outcomes that every outlet (HTTP, MQTT,
// the web page) reports in words and that the API maps to status codes.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace virede::gateway {

enum class TOutcome {
    Accepted,     // 200
    Refused,      // 409: the controller answered with a refusal
    NoReply,      // 504: no valid reply
    Busy,         // 503: could not start before its deadline
    BadInput,     // 400
    NotFound,     // 404
    TooLarge,     // 413
    NotOwner,     // 421: another gateway holds the controller's lease
    StoreError,   // 503: the store failed
};

// "accepted", "refused", "no reply", "busy", "bad input", "not found",
// "too large", "not owner", "store error".
const char *OutcomeName(TOutcome Outcome);
int HttpStatus(TOutcome Outcome);

struct TResult {
    TOutcome Outcome = TOutcome::Accepted;
    nlohmann::json Data = nlohmann::json::object();  // fields of the answer
    std::string Message;                             // for a person; empty when accepted
};

}  // namespace virede::gateway
