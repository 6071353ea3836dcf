// API tokens.  The token file holds one line per token, "NAME RIGHTS
// SHA256-HEX" (rights "rw" or "ro"), never the token itself; lines
// starting with # are comments.  A token is 32 random bytes in hex with
// the prefix "vgw_".  Comparison of hashes is in constant time.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace virede::gateway {

struct TTokenEntry {
    std::string Name;
    bool ReadOnly = false;
    std::string Sha256Hex;   // lower-case hex of SHA-256(token)
};

struct TPrincipal {
    std::string Name;
    bool ReadOnly = false;
};

std::string Sha256Hex(const std::string &Text);

class TTokenFile {
public:
    explicit TTokenFile(std::filesystem::path File);
    // (Re)reads the file; false with Error set when it cannot be read or a
    // line is malformed (the tokens in force then stay as they were).
    bool Load(std::string &Error);
    // The principal of a presented token, or nullopt.
    std::optional<TPrincipal> Check(const std::string &Token) const;
    // Adds a new token under Name (unique) and gives the token text, which
    // is shown once and kept nowhere.  The file is created with mode 0600.
    std::optional<std::string> Add(const std::string &Name, bool ReadOnly, std::string &Error);
    size_t Count() const;

private:
    std::filesystem::path FFile;
    mutable std::mutex FMutex;
    std::vector<TTokenEntry> FEntries;
};

}  // namespace virede::gateway
