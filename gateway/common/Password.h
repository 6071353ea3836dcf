// Operators' passwords: Argon2id (libargon2) in its encoded form
// "$argon2id$v=19$m=...,t=...,p=...$SALT$HASH", which carries its
// parameters and its random salt, so that a verification needs nothing
// else and parameters may grow later without breaking stored hashes.
// The password itself is kept nowhere.
#pragma once

#include <string>

namespace virede::gateway {

// The rule that a new password must meet (for help texts and errors).
extern const char *const PasswordRule;

// "" when Password meets the rule, else why it does not.
std::string WeakPassword(const std::string &Password);

// The encoded Argon2id hash of Password with a fresh salt from the
// operating system's random source; throws std::runtime_error when no
// hash can be made (no randomness, no memory).
std::string HashPassword(const std::string &Password);

// Whether Password matches Encoded (compared in constant time by the
// library); false for anything that is not an Argon2id hash.
bool VerifyPassword(const std::string &Encoded, const std::string &Password);

}  // namespace virede::gateway
