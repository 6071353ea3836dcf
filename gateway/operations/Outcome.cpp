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
    return "store error";
}

}  // namespace virede::gateway
