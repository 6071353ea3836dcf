// What the start reads or opens besides the configuration file, checked
// without changing anything, so that --check-config and the start refuse
// the same things with the same words: the token file (its lines, and that
// no other user may write it), the secret files (password files, keys:
// not readable by every user), the certificates and keys (parsed as PEM, a
// key against its certificate), the SQLite file's folder, the controllers'
// host names.
#pragma once

#include <string>
#include <vector>

#include "gateway/config/Config.h"

namespace virede::gateway {

struct TStartCheck {
    std::vector<std::string> Errors;    // each one refuses the start
    std::vector<std::string> Warnings;  // said, and the start goes on
};

TStartCheck CheckStart(const TConfig &Config);

// Why the token file may not be used as it is (other users may write it),
// or "" (also when there is no such file).
std::string TokenFileModeProblem(const std::filesystem::path &File);

// The key of a webhook's secret file: its first line without the line end
// and trailing blanks; "" when it cannot be read.
std::string WebhookSecret(const std::filesystem::path &File);

// True when every address Host stands for is a loopback one (127.0.0.0/8,
// ::1): a literal address, or a name resolved here.  A name that does not
// resolve is not loopback.
bool IsLoopbackHost(const std::string &Host);

}  // namespace virede::gateway
