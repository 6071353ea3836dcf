#include "gateway/operations/ResultRules.h"

#include <cstdio>

#include "CommandCodes.h"
#include "Controller.h"

namespace virede::gateway::rules {

// A reply of acknowledgement size (7 bytes, whole or not) to the last
// request: its status byte says whether the controller took the command.
bool Acknowledged(TController &C) { return C.LastReply().Length == AckReplyLength; }

uint8_t ReplyStatus(TController &C) { return C.LastReply().Status; }

std::string StatusHex(uint8_t Status) {
    char Buffer[8];
    std::snprintf(Buffer, sizeof Buffer, "0x%02x", Status);
    return Buffer;
}

TResult Refused(TResult R, uint8_t Status) {
    R.Outcome = TOutcome::Refused;
    R.Data["status"] = Status;
    R.Message = "the controller refused the command (status " + StatusHex(Status) + ")";
    return R;
}

TResult NoReply(TResult R) {
    R.Outcome = TOutcome::NoReply;
    R.Message =
        "no valid reply from the controller within its time-out: check that it is powered, "
        "connected, and at the configured address";
    return R;
}

// 1 accepted, 0 refused, -1 no reply.
TResult FromInteger(TController &C, int32_t Result) {
    TResult R;
    R.Data["result"] = Result;
    if (Result == 1) return R;
    if (Result == 0) {
        if (Acknowledged(C)) return Refused(R, ReplyStatus(C));
        R.Outcome = TOutcome::Refused;
        R.Message = "the controller refused the command";
        return R;
    }
    return NoReply(R);
}

// Results that count any acknowledgement as accepted: the status byte of
// the acknowledgement says whether the controller took it.
TResult FromAcknowledgement(TController &C, TResult R, bool Acknowledged) {
    if (!Acknowledged) return NoReply(R);
    const uint8_t Status = ReplyStatus(C);
    R.Data["status"] = Status;
    return Status == 0 ? R : Refused(R, Status);
}

TResult FromLengthResult(TController &C, int32_t Result) {
    TResult R;
    R.Data["result"] = Result;
    return FromAcknowledgement(C, R, Result == 1);  // 0: a reply, but no acknowledgement
}

TResult FromLengthFlag(TController &C, bool Result) {
    TResult R;
    R.Data["result"] = Result;
    return FromAcknowledgement(C, R, Result);
}

// False both for a refusal and for a missing reply: a 7-byte
// acknowledgement means refused.
TResult FromStatusFlag(TController &C, bool Result) {
    TResult R;
    R.Data["result"] = Result;
    if (Result) return R;
    if (Acknowledged(C)) return Refused(R, ReplyStatus(C));
    return NoReply(R);
}

}  // namespace virede::gateway::rules
