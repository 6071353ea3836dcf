/*
 * Gives each outcome its fixed words and its HTTP status code, so that the outlets agree on both.
 * Neither switch has a default, so a compiler that warns about unhandled enumerators points here
 * when TOutcome grows.
 */
#include "gateway/operations/Outcome.h"

namespace virede::gateway {

const char *OutcomeName(TOutcome Outcome) {
    switch (Outcome) {
        case TOutcome::Accepted: return "accepted";
        case TOutcome::Refused: return "refused";
        case TOutcome::NoReply: return "no reply";
        case TOutcome::Busy: return "busy";
        case TOutcome::BadInput: return "bad input";
        case TOutcome::NotFound: return "not found";
        case TOutcome::TooLarge: return "too large";
        case TOutcome::NotOwner: return "not owner";
        case TOutcome::StoreError: return "store error";
    }
    // Reached only by a value outside the enumerators, say from a cast.
    return "store error";
}

int OutcomeStatus(TOutcome Outcome) {
    switch (Outcome) {
        case TOutcome::Accepted: return 200;
        case TOutcome::Refused: return 409;
        case TOutcome::NoReply: return 504;
        // Shares 503 with StoreError: the number alone does not tell them apart.
        case TOutcome::Busy: return 503;
        case TOutcome::BadInput: return 400;
        case TOutcome::NotFound: return 404;
        case TOutcome::TooLarge: return 413;
        case TOutcome::NotOwner: return 421;
        case TOutcome::StoreError: return 503;
    }
    return 503;
}

}  // namespace virede::gateway
