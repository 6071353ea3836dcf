// What became of a request: the outcomes that every outlet reports, in
// these words and in its own form.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace virede::gateway {

enum class TOutcome {
    Accepted,
    Refused,     // the controller answered with a refusal
    NoReply,     // no valid reply
    Busy,        // could not start before its deadline
    BadInput,    // arguments that cannot be sent
    NotFound,    // no controller (or thing) of that name
    TooLarge,    // more than the outlet takes at once
    NotOwner,    // another gateway holds the controller's lease
    StoreError,  // the store failed
};

// "accepted", "refused", "no reply", "busy", "bad input", "not found",
// "too large", "not owner", "store error".
const char *OutcomeName(TOutcome Outcome);

// The status code of each outcome, in HTTP's numbers: 200 accepted, 409
// refused, 504 no reply, 503 busy, 400 bad input, 404 not found, 413 too
// large, 421 not owner, 503 store error.  The HTTP outlet answers with it
// and the audit row of every outlet records it.
int OutcomeStatus(TOutcome Outcome);

struct TResult {
    TOutcome Outcome = TOutcome::Accepted;
    nlohmann::json Data = nlohmann::json::object();  // fields of the answer
    std::string Message;                             // for a person; empty when accepted
};

}  // namespace virede::gateway
