// The HTTP status of each outcome: 200 accepted, 409 refused, 504 no
// reply, 503 busy, 400 bad input, 404 not found, 413 too large, 421 not
// owner, 503 store error.  The audit rows of every outlet record it too.
#pragma once

#include "gateway/operations/Outcome.h"

namespace virede::gateway {

int HttpStatus(TOutcome Outcome);

}  // namespace virede::gateway
