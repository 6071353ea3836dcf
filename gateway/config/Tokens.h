// API tokens.  The token file holds one line per token, "NAME RIGHTS
// SHA256-HEX" (rights "rw" or "ro", or "scim" for a token that may only
// reach /scim/v2 and nothing else), never the token itself; lines
// starting with # are comments.  A token is 32 random bytes in hex with
// the prefix "vgw_".  Comparison of hashes is in constant time.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gateway/config/Roles.h"

namespace virede::gateway {

struct TTokenEntry {
    std::string Name;
    bool ReadOnly = false;
    std::string Sha256Hex;  // lower-case hex of SHA-256(token)
    bool Scim = false;      // an identity provider's token: /scim/v2 only
};

// Who makes a request: an API token (by its name) or an operator signed
// in with a session cookie.
struct TPrincipal {
    std::string Name;
    bool ReadOnly = false;
    bool Scim = false;  // may reach /scim/v2 only (and no other token may)
    TRole Role = TRole::Viewer;  // a token's from its rights (TokenRole)
    bool Operator = false;       // signed in with a session
    std::string SessionHash{};   // an operator's: the SHA-256 of the cookie's value
    std::string Csrf{};          // an operator's: what every write must send
    std::string DisplayName{};   // an operator's
};

std::string Sha256Hex(const std::string &Text);

// A token's name: 1 to 64 letters, digits, '.', '-' or '_' (the rule the
// help, the documentation and the file share).
bool GoodTokenName(const std::string &Name);
extern const char *const TokenNameRule;

// What a token file that cannot be found means: no tokens (at start, where
// it is made by the first "token new"), or an error (when it is read again
// while tokens are in force: a file moved away must not lock every client
// out).
enum class TIfMissing { NoTokens, Error };

class TTokenFile {
public:
    explicit TTokenFile(std::filesystem::path File);
    // (Re)reads the file; false with Error set when it cannot be read or a
    // line is malformed (the tokens in force then stay as they were).
    bool Load(std::string &Error, TIfMissing Missing = TIfMissing::NoTokens);
    // The principal of a presented token, or nullopt.
    std::optional<TPrincipal> Check(const std::string &Token) const;
    // Adds a new token under Name (unique) and gives the token text, which
    // is shown once and kept nowhere.  The file is created with mode 0600
    // and set to 0600 if it had another mode.
    // Scim: a token of an identity provider (rights "scim").
    std::optional<std::string> Add(const std::string &Name, bool ReadOnly, std::string &Error,
                                   bool Scim = false);
    // Takes the line of the token Name out of the file (rewritten whole
    // and renamed into place, with its owner kept and mode 0600); false
    // with Error when there is no such token or the file cannot be written.
    bool Revoke(const std::string &Name, std::string &Error);
    // The tokens' names and rights, in the file's order (no hashes).
    std::vector<TPrincipal> List() const;
    size_t Count() const;

private:
    std::filesystem::path FFile;
    mutable std::mutex FMutex;
    std::vector<TTokenEntry> FEntries;
};

}  // namespace virede::gateway
