// Bytes as hex text and back, in the two forms the programs show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace virede::common {

enum class THexForm {
    Compact,  // "0a1bff": lower case, no blanks (the gateway: API, MQTT, CSV, store, tokens)
    Spaced,   // "0A 1B FF": upper case, one blank between bytes (the command-line tool)
};

std::string ToHex(const uint8_t *Bytes, size_t Count, THexForm Form = THexForm::Compact);

// Pairs of hex digits in either case; blanks, colons or dashes may stand
// between pairs ("0a1b", "0A 1B", "0a:1b", "0a-1b"), never inside one.  An
// empty text gives no bytes; the caller checks the count.  std::nullopt for
// anything else (an odd digit, another character, a "0x" in front).
std::optional<std::vector<uint8_t>> ParseHex(std::string_view Text);

// Exactly Count bytes as plain digit pairs (2 * Count digits, nothing
// between them) into Bytes; false otherwise.
bool ParseHex(std::string_view Text, uint8_t *Bytes, size_t Count);

}  // namespace virede::common
