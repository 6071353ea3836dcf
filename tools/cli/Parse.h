// The argument forms of the command-line tool: numbers, times of day,
// minute ranges, dates, date-times and byte tables in hex.  Each parser
// gives std::nullopt (or false) for text that is not of its form; the
// validators in Commands.cpp turn that into a usage error naming the form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Hex.h"
#include "common/TimeForms.h"

namespace virede::cli {

// A decimal number, or hexadecimal behind "0x"; nothing else (no sign, no
// blanks, no octal).  Range-checked by the caller.
std::optional<uint64_t> ParseNumber(std::string_view Text);

// A card number: decimal digits only, 0 to 4294967295.
std::optional<uint32_t> ParseCardNumber(std::string_view Text);

// The dates, times of day and minute ranges (common/TimeForms.h) and the
// hex text (common/Hex.h) follow the gateway's rules.
using common::ParseDate;
using common::ParseDateMinute;
using common::ParseMinuteRange;
using common::ParseTimeOfDay;
using common::TDate;
using common::TDateMinute;
using common::TMinuteRange;

// Bytes in hex (common::ParseHex: pairs of hex digits, blanks, colons or
// dashes between pairs); std::nullopt also for no bytes at all.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view Text);

// "on"/"off", "yes"/"no", "true"/"false", "1"/"0".
std::optional<bool> ParseSwitch(std::string_view Text);

// "33 01 FF": upper case, a blank between bytes.
std::string ToHex(const uint8_t *Bytes, size_t Count);

}  // namespace virede::cli
