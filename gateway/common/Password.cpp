/*
 * Checks, hashes and verifies passwords with Argon2id. A new password goes through WeakPassword
 * and then HashPassword, which does not apply the length rule itself; a sign-in needs only
 * VerifyPassword and the stored text. Nothing is kept between calls.
 */
#include "gateway/common/Password.h"

#include <sys/random.h>

#include <argon2.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace virede::gateway {

namespace {

// 64 MiB, 3 passes, one lane: about a tenth of a second on a current core,
// which a sign-in can afford and a guesser cannot.
constexpr uint32_t TimeCost = 3;
constexpr uint32_t MemoryKiB = 64 * 1024;
constexpr uint32_t Lanes = 1;
constexpr size_t SaltBytes = 16;
constexpr size_t HashBytes = 32;
constexpr size_t MinLength = 12;
constexpr size_t MaxLength = 1024;

void RandomBytes(unsigned char *Out, size_t Size) {
    size_t Got = 0;
    // getrandom may give fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from Got until Out is full.
    while (Got < Size) {
        const ssize_t N = ::getrandom(Out + Got, Size - Got, 0);
        if (N < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no random bytes for a password's salt");
        }
        Got += static_cast<size_t>(N);
    }
}

}  // namespace

const char *const PasswordRule = "at least 12 and at most 1024 characters, not only spaces";

std::string WeakPassword(const std::string &Password) {
    if (Password.size() < MinLength) return "a password needs at least 12 characters";
    if (Password.size() > MaxLength) return "a password has at most 1024 characters";
    if (Password.find_first_not_of(" \t") == std::string::npos)
        return "a password is not only spaces";
    return "";
}

std::string HashPassword(const std::string &Password) {
    unsigned char Salt[SaltBytes];
    RandomBytes(Salt, sizeof Salt);
    std::vector<char> Encoded(
        argon2_encodedlen(TimeCost, MemoryKiB, Lanes, SaltBytes, HashBytes, Argon2_id));
    const int Rc =
        argon2id_hash_encoded(TimeCost, MemoryKiB, Lanes, Password.data(), Password.size(), Salt,
                              sizeof Salt, HashBytes, Encoded.data(), Encoded.size());
    if (Rc != ARGON2_OK)
        throw std::runtime_error(std::string("no password hash: ") + argon2_error_message(Rc));
    // argon2_encodedlen counts the closing NUL, so the text ends inside the buffer and data() can
    // be read as a C string.
    return std::string(Encoded.data());
}

bool VerifyPassword(const std::string &Encoded, const std::string &Password) {
    // rfind with position 0 tests only the beginning of the text, which also refuses argon2i and
    // argon2d hashes.
    if (Encoded.rfind("$argon2id$", 0) != 0) return false;
    return argon2id_verify(Encoded.c_str(), Password.data(), Password.size()) == ARGON2_OK;
}

}  // namespace virede::gateway
