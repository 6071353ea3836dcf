#include "gateway/api/OutcomeStatus.h"

namespace virede::gateway {

int HttpStatus(TOutcome Outcome) {
    switch (Outcome) {
        case TOutcome::Accepted: return 200;
        case TOutcome::Refused: return 409;
        case TOutcome::NoReply: return 504;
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
