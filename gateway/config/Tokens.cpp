/*
 * Keeps the gateway's API tokens: a text file on disk and a copy of its entries in memory. Load
 * parses the whole file and swaps the result in, Check hashes a presented token and looks for that
 * hash, and Add makes a new token, writes its line and then extends the copy. FMutex guards the
 * entries, so these calls may come from several threads. Load has to run before Add, or names
 * already in the file are not seen as taken.
 */
#include "Tokens.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "RecordLayout.h"  // ToHex

namespace virede::gateway {

namespace {

// The character set leaves out blanks and '#', so a name stays one field of its line and cannot
// turn the line into a comment. The cast matters because isalnum is undefined for negative char
// values.
bool GoodTokenName(const std::string &Name) {
    return !Name.empty() && Name.size() <= 64 &&
           std::all_of(Name.begin(), Name.end(), [](char C) {
               return std::isalnum(static_cast<unsigned char>(C)) || C == '-' || C == '_' || C == '.';
           });
}

// Upper-case digits are refused because Check compares text and ToHex writes lower case. The fixed
// length matters too: Check reads as many characters as its own hash has, and a shorter entry
// would be read past its end.
bool IsHex64(const std::string &Text) {
    return Text.size() == 64 && std::all_of(Text.begin(), Text.end(), [](char C) {
               return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'f');
           });
}

}  // namespace

std::string Sha256Hex(const std::string &Text) {
    unsigned char Digest[EVP_MAX_MD_SIZE];
    unsigned int Length = 0;
    EVP_Digest(Text.data(), Text.size(), Digest, &Length, EVP_sha256(), nullptr);
    return ToHex(Digest, Length);
}

TTokenFile::TTokenFile(std::filesystem::path File) : FFile(std::move(File)) {}

bool TTokenFile::Load(std::string &Error) {
    Error.clear();
    std::ifstream In(FFile);
    if (!In) {
        if (!std::filesystem::exists(FFile)) {
            std::lock_guard Lock(FMutex);
            FEntries.clear();
            return true;  // no token file yet: no tokens
        }
        Error = "cannot read the token file " + FFile.string() + ": " + std::strerror(errno);
        return false;
    }
    std::vector<TTokenEntry> Entries;
    std::string Line;
    int Number = 0;
    while (std::getline(In, Line)) {
        ++Number;
        if (Line.empty() || Line[0] == '#') continue;
        std::istringstream Fields(Line);
        TTokenEntry E;
        std::string Rights, Extra;
        // Reading Extra must fail: a fourth field makes the line malformed.
        if (!(Fields >> E.Name >> Rights >> E.Sha256Hex) || (Fields >> Extra) ||
            !GoodTokenName(E.Name) || (Rights != "rw" && Rights != "ro") || !IsHex64(E.Sha256Hex)) {
            Error = FFile.string() + ":" + std::to_string(Number) +
                    ": a token line is NAME rw|ro SHA256-HEX";
            return false;
        }
        E.ReadOnly = Rights == "ro";
        Entries.push_back(std::move(E));
    }
    std::lock_guard Lock(FMutex);
    FEntries = std::move(Entries);
    return true;
}

std::optional<TPrincipal> TTokenFile::Check(const std::string &Token) const {
    // A token made by Add has 4 + 64 = 68 characters, well under this limit, which bounds the work
    // of hashing.
    if (Token.empty() || Token.size() > 256) return std::nullopt;
    const std::string Hash = Sha256Hex(Token);
    std::lock_guard Lock(FMutex);
    std::optional<TPrincipal> Found;
    // Every entry is compared, in constant time each, whatever matched.
    for (const TTokenEntry &E : FEntries)
        if (CRYPTO_memcmp(E.Sha256Hex.data(), Hash.data(), Hash.size()) == 0 && !Found)
            Found = TPrincipal{E.Name, E.ReadOnly};
    return Found;
}

std::optional<std::string> TTokenFile::Add(const std::string &Name, bool ReadOnly,
                                           std::string &Error) {
    if (!GoodTokenName(Name)) {
        Error = "a token name is 1 to 64 letters, digits, '.', '-' or '_'";
        return std::nullopt;
    }
    // Held to the end, so two calls with the same name cannot both pass the test for duplicates.
    std::lock_guard Lock(FMutex);
    for (const TTokenEntry &E : FEntries)
        if (E.Name == Name) {
            Error = "a token named '" + Name + "' exists already";
            return std::nullopt;
        }
    unsigned char Random[32];
    if (RAND_bytes(Random, sizeof Random) != 1) {
        Error = "no random bytes for a token";
        return std::nullopt;
    }
    const std::string Token = "vgw_" + ToHex(Random, sizeof Random);
    TTokenEntry Entry{Name, ReadOnly, Sha256Hex(Token)};
    std::error_code Ec;
    if (!FFile.parent_path().empty()) std::filesystem::create_directories(FFile.parent_path(), Ec);
    // O_APPEND puts the line after those already there, and the mode applies only when the file is
    // created.
    const int Fd = ::open(FFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (Fd < 0) {
        Error = "cannot write the token file " + FFile.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const std::string Line = Entry.Name + (ReadOnly ? " ro " : " rw ") + Entry.Sha256Hex + "\n";
    const bool Ok = ::write(Fd, Line.data(), Line.size()) == static_cast<ssize_t>(Line.size()) &&
                    ::fsync(Fd) == 0;
    ::close(Fd);
    if (!Ok) {
        Error = "cannot write the token file " + FFile.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // The entry joins the list only after write and fsync succeeded, so a token that Check accepts
    // is also on disk.
    FEntries.push_back(std::move(Entry));
    return Token;
}

size_t TTokenFile::Count() const {
    std::lock_guard Lock(FMutex);
    return FEntries.size();
}

}  // namespace virede::gateway
