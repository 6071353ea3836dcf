// What both forms of the range-list reader share.
#include "Variant.h"

#include "Errors.h"

namespace virede::platform {

void FailVariant(const std::string &Message) { throw EVariantError(Message); }

void FailElement(int64_t Index, const char *Why) {
    FailVariant("Element " + std::to_string(Index) + " of the range list " + Why);
}

}  // namespace virede::platform
