/*
 * Keeps the token list twice, as lines of a file and as entries in memory, and answers from the
 * memory copy which principal a presented token stands for. Load replaces the entries as a whole;
 * Add and Revoke change the file first and the entries only once the file is written, so a failure
 * leaves the entries as they were. Only hashes are stored: Check hashes what it is given and
 * compares it with each entry. One mutex guards the entries, and Add and Revoke hold it during
 * their file work too.
 */
#include "gateway/config/Tokens.h"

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

#include "common/Hex.h"

namespace virede::gateway {

const char *const TokenNameRule = "1 to 64 letters, digits, '.', '-' or '_'";

// No blank and no '#' can pass, so a good name is one field of a token line and cannot turn the
// line into a comment. The cast is needed because std::isalnum is undefined for negative char
// values.
bool GoodTokenName(const std::string &Name) {
    return !Name.empty() && Name.size() <= 64 && std::all_of(Name.begin(), Name.end(), [](char C) {
        return std::isalnum(static_cast<unsigned char>(C)) || C == '-' || C == '_' || C == '.';
    });
}

namespace {

// Reads errno, so it must be called before anything else that may set it.
std::string CannotWrite(const std::filesystem::path &File) {
    return "cannot write the token file " + File.string() + ": " + std::strerror(errno);
}

// The exact length matters beyond the format: Check compares as many bytes as its own hash has,
// 64, and would read past a shorter entry.
bool IsHex64(const std::string &Text) {
    return Text.size() == 64 && std::all_of(Text.begin(), Text.end(), [](char C) {
               return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'f');
           });
}

}  // namespace

// The digest's 32 bytes become 64 characters, the length IsHex64 asks for.
std::string Sha256Hex(const std::string &Text) {
    unsigned char Digest[EVP_MAX_MD_SIZE];
    unsigned int Length = 0;
    EVP_Digest(Text.data(), Text.size(), Digest, &Length, EVP_sha256(), nullptr);
    return common::ToHex(Digest, Length);
}

// Keeps the path only; there are no entries until Load or Add.
TTokenFile::TTokenFile(std::filesystem::path File) : FFile(std::move(File)) {}

bool TTokenFile::Load(std::string &Error, TIfMissing Missing) {
    Error.clear();
    std::ifstream In(FFile);
    if (!In) {
        std::error_code Ec;
        // With Ec set, it is unknown whether the file exists, so that counts as an error and not
        // as "no tokens".
        if (Missing == TIfMissing::NoTokens && !std::filesystem::exists(FFile, Ec) && !Ec) {
            std::lock_guard Lock(FMutex);
            FEntries.clear();
            return true;  // no token file yet: no tokens
        }
        Error = "cannot read the token file " + FFile.string() + ": " + std::strerror(errno);
        return false;
    }
    // Filled without the lock and moved into FEntries at the end, so Check is not held up by the
    // reading, and a malformed line leaves the tokens in force untouched.
    std::vector<TTokenEntry> Entries;
    std::string Line;
    int Number = 0;
    while (std::getline(In, Line)) {
        ++Number;
        if (Line.empty() || Line[0] == '#') continue;
        std::istringstream Fields(Line);
        TTokenEntry E;
        std::string Rights, Extra;
        // Exactly three fields: a fourth one makes the read into Extra succeed and the line is
        // refused.
        if (!(Fields >> E.Name >> Rights >> E.Sha256Hex) || (Fields >> Extra) ||
            !GoodTokenName(E.Name) || (Rights != "rw" && Rights != "ro" && Rights != "scim") ||
            !IsHex64(E.Sha256Hex)) {
            Error = FFile.string() + ":" + std::to_string(Number) +
                    ": a token line is NAME rw|ro|scim SHA256-HEX";
            return false;
        }
        E.ReadOnly = Rights == "ro";
        E.Scim = Rights == "scim";
        Entries.push_back(std::move(E));
    }
    std::lock_guard Lock(FMutex);
    FEntries = std::move(Entries);
    return true;
}

std::optional<TPrincipal> TTokenFile::Check(const std::string &Token) const {
    // A token made by Add has 68 characters ("vgw_" and 64 hex digits). The bound keeps the
    // hashing short for overlong input.
    if (Token.empty() || Token.size() > 256) return std::nullopt;
    const std::string Hash = Sha256Hex(Token);
    std::lock_guard Lock(FMutex);
    // With several matching entries the first one in the list wins. In the condition below, the
    // comparison must stay ahead of !Found, or && would skip it after a match.
    std::optional<TPrincipal> Found;
    // Every entry is compared, in constant time each, whatever matched.
    for (const TTokenEntry &E : FEntries)
        if (CRYPTO_memcmp(E.Sha256Hex.data(), Hash.data(), Hash.size()) == 0 && !Found)
            Found =
                TPrincipal{.Name = E.Name, .ReadOnly = E.ReadOnly, .Scim = E.Scim, .Role = TokenRole(E.ReadOnly)};
    return Found;
}

std::optional<std::string> TTokenFile::Add(const std::string &Name, bool ReadOnly,
                                           std::string &Error, bool Scim) {
    if (!GoodTokenName(Name)) {
        Error = "a token name is ";
        Error += TokenNameRule;
        return std::nullopt;
    }
    // Held from the search for the name to the push_back, so two calls with the same name cannot
    // both find it free.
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
    const std::string Token = "vgw_" + common::ToHex(Random, sizeof Random);
    // Scim outweighs ReadOnly: with both set, the entry has ReadOnly false, just as Load reads a
    // "scim" line back.
    TTokenEntry Entry{Name, ReadOnly && !Scim, Sha256Hex(Token), Scim};
    // Ec is not looked at: if the folder could not be made, the open below fails and reports it.
    std::error_code Ec;
    if (!FFile.parent_path().empty()) std::filesystem::create_directories(FFile.parent_path(), Ec);
    // O_APPEND leaves the existing lines alone. The mode given here counts only for a file that
    // this call creates.
    const int Fd = ::open(FFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (Fd < 0) {
        Error = CannotWrite(FFile);
        return std::nullopt;
    }
    // Whatever mode the file had (created under another umask, or changed
    // by hand), it leaves here readable and writable by its owner alone.
    const std::string Line = Entry.Name +
                             (Scim             ? " scim "
                              : Entry.ReadOnly ? " ro "
                                               : " rw ") +
                             Entry.Sha256Hex + "\n";
    // The order of the && chain counts: the mode is narrowed before the line is written, and the
    // line is on disk before the caller gets the token.
    const bool Ok = ::fchmod(Fd, 0600) == 0 &&
                    ::write(Fd, Line.data(), Line.size()) == static_cast<ssize_t>(Line.size()) &&
                    ::fsync(Fd) == 0;
    ::close(Fd);
    if (!Ok) {
        Error = CannotWrite(FFile);
        return std::nullopt;
    }
    FEntries.push_back(std::move(Entry));
    return Token;
}

bool TTokenFile::Revoke(const std::string &Name, std::string &Error) {
    std::lock_guard Lock(FMutex);
    std::ifstream In(FFile);
    if (!In) {
        Error = "cannot read the token file " + FFile.string() + ": " + std::strerror(errno);
        return false;
    }
    // Every other line stays as it was, comments included.
    std::string Kept, Line;
    // Lines are matched by their first field alone, so several lines with the name all go, and
    // malformed lines of other names stay.
    bool Found = false;
    while (std::getline(In, Line)) {
        std::istringstream Fields(Line);
        std::string First;
        if (!Line.empty() && Line[0] != '#' && (Fields >> First) && First == Name) {
            Found = true;
            continue;
        }
        Kept += Line + "\n";
    }
    In.close();
    if (!Found) {
        Error = "no token named '" + Name + "' in " + FFile.string();
        return false;
    }
    // Taken before the rename, while the path still leads to the old file whose owner is to be
    // kept.
    struct stat Old {};
    if (::stat(FFile.c_str(), &Old) != 0) {
        Error = "cannot read the token file " + FFile.string() + ": " + std::strerror(errno);
        return false;
    }
    // A new file beside the old one, renamed over it: a crash leaves the
    // old file or the new one, never a part.
    std::string Temp = FFile.string() + ".XXXXXX";
    // The name is in the same folder as the token file, because rename cannot cross file systems.
    const int Fd = ::mkstemp(Temp.data());  // mode 0600
    if (Fd < 0) {
        Error = CannotWrite(FFile);
        return false;
    }
    // The owner stays (root revoking a token of the service's file must
    // not leave a file the service cannot read).  Only root may give a
    // file away; anyone else makes the new file their own, as it was.
    [[maybe_unused]] const int Chown = ::fchown(Fd, Old.st_uid, Old.st_gid);
    bool Ok = ::write(Fd, Kept.data(), Kept.size()) == static_cast<ssize_t>(Kept.size()) &&
              ::fsync(Fd) == 0;
    // close stands first so that it runs even when the write has failed.
    Ok = ::close(Fd) == 0 && Ok;
    Ok = Ok && ::rename(Temp.c_str(), FFile.c_str()) == 0;
    if (!Ok) {
        Error = CannotWrite(FFile);
        ::unlink(Temp.c_str());
        return false;
    }
    // The rename is an entry in the folder, so the folder is synced as well for it to outlast a
    // power cut. The revocation holds even if the folder cannot be opened.
    const std::string Folder = FFile.parent_path().empty() ? "." : FFile.parent_path().string();
    const int Dir = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Dir >= 0) {
        ::fsync(Dir);
        ::close(Dir);
    }
    // Reached only after the rename: until then the token stays valid in memory as it does in the
    // file.
    FEntries.erase(std::remove_if(FEntries.begin(), FEntries.end(),
                                  [&](const TTokenEntry &E) { return E.Name == Name; }),
                   FEntries.end());
    return true;
}

std::vector<TPrincipal> TTokenFile::List() const {
    std::lock_guard Lock(FMutex);
    std::vector<TPrincipal> All;
    for (const TTokenEntry &E : FEntries)
        All.push_back({.Name = E.Name, .ReadOnly = E.ReadOnly, .Scim = E.Scim, .Role = TokenRole(E.ReadOnly)});
    return All;
}

size_t TTokenFile::Count() const {
    std::lock_guard Lock(FMutex);
    return FEntries.size();
}

}  // namespace virede::gateway
