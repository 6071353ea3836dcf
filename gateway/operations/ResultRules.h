// The result rules: how a library call's result and the controller's last
// reply become an operation's outcome (accepted, refused with the status
// byte, no reply), as the command-line tool reads the same results.
#pragma once

#include <cstdint>
#include <string>

#include "gateway/operations/Outcome.h"

namespace virede {
class TController;
}

namespace virede::gateway::rules {

// A reply of acknowledgement size (7 bytes, whole or not) to the last
// request: its status byte says whether the controller took the command.
bool Acknowledged(TController &C);
uint8_t ReplyStatus(TController &C);
std::string StatusHex(uint8_t Status);

TResult Refused(TResult R, uint8_t Status);
TResult NoReply(TResult R);

// 1 accepted, 0 refused, -1 no reply.
TResult FromInteger(TController &C, int32_t Result);
// Results that count any acknowledgement as accepted: the status byte of
// the acknowledgement says whether the controller took it.
TResult FromAcknowledgement(TController &C, TResult R, bool Acknowledged);
TResult FromLengthResult(TController &C, int32_t Result);
TResult FromLengthFlag(TController &C, bool Result);
// False both for a refusal and for a missing reply: a 7-byte
// acknowledgement means refused.
TResult FromStatusFlag(TController &C, bool Result);

}  // namespace virede::gateway::rules
