// An argument of a store statement: NULL, an integer, text, or a record's
// bytes.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "records/RecordLayout.h"

namespace virede::gateway {

using TSqlValue = std::variant<std::monostate, int64_t, std::string, TRecord>;

}  // namespace virede::gateway
