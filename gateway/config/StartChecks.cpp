/*
 * Tests the files and host names that a loaded configuration points at and sorts what it finds
 * into errors and warnings. CheckStart goes through the sections in turn. The helpers either
 * return a problem as text, empty meaning none, or append to the Errors list handed to them, so
 * one run can report several faults together. The messages name paths, owners and modes, but never
 * the content of a password or key file.
 */
#include "gateway/config/StartChecks.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "gateway/config/Tokens.h"

namespace virede::gateway {

namespace fs = std::filesystem;

namespace {

// The mask keeps the permission bits with setuid, setgid and sticky and drops the file type, so a
// regular file's 0100644 becomes "0644". Four octal digits and the terminator fit in the buffer.
std::string Octal(mode_t Mode) {
    char Text[8];
    std::snprintf(Text, sizeof Text, "%04o", static_cast<unsigned>(Mode & 07777));
    return Text;
}

// An id without a passwd entry is shown as its number. getpwuid returns storage that a later call
// may overwrite, so the name is copied into a string at once.
std::string UserName(uid_t Uid) {
    const passwd *P = ::getpwuid(Uid);
    return P ? P->pw_name : std::to_string(Uid);
}

std::string GroupName(gid_t Gid) {
    const group *G = ::getgrgid(Gid);
    return G ? G->gr_name : std::to_string(Gid);
}

// As ssh does for its keys: a file that others may change (the token file)
// or read (a secret) is refused, with the command that mends it.
std::string ModeProblem(const fs::path &File, const std::string &What, mode_t Forbidden,
                        const char *Risk, const char *Chmod) {
    struct stat St {};
    // Forbidden is a mask, and one of its bits is enough for a problem. A file that stat cannot
    // reach yields none here; for the secrets checked below, FirstLine or ReadKey reports it.
    if (::stat(File.c_str(), &St) != 0 || (St.st_mode & Forbidden) == 0) return {};
    return "permissions " + Octal(St.st_mode) + " of " + What + " " + File.string() +
           " are too open: " + Risk + "; mend with: chmod " + Chmod + " " + File.string();
}

void TooOpen(std::vector<std::string> &Errors, const fs::path &File, const std::string &What,
             mode_t Forbidden, const char *Risk, const char *Chmod) {
    std::string Problem = ModeProblem(File, What, Forbidden, Risk, Chmod);
    if (!Problem.empty()) Errors.push_back(std::move(Problem));
}

// Only the bits for other users are refused, so a secret shared with a group passes: 0640 is
// accepted, 0644 is not.
void SecretMode(std::vector<std::string> &Errors, const fs::path &File, const std::string &What) {
    TooOpen(Errors, File, What, S_IRWXO, "every user of this machine can read it", "o-rwx");
}

// The first line of a password file, as the store and the MQTT client read
// it; empty and Reason set when it cannot be read.
bool FirstLine(const fs::path &File, std::string &Reason) {
    std::ifstream In(File);
    std::string Line;
    if (!In) {
        Reason = std::strerror(errno);
        return false;
    }
    // getline fails on a file of no bytes, but succeeds on one that holds just a newline. A blank
    // first line therefore passes here, and CheckStart tests webhook secrets for it separately.
    if (!std::getline(In, Line)) {
        Reason = "it is empty";
        return false;
    }
    return true;
}

// Takes the newest entry of this thread's OpenSSL error queue, then empties the queue so that the
// next failure is not explained with this one's reason. An empty queue, or a code without a text,
// gives "no PEM data".
std::string OpenSslReason() {
    const unsigned long Code = ERR_peek_last_error();
    const char *Reason = Code ? ERR_reason_error_string(Code) : nullptr;
    ERR_clear_error();
    return Reason ? Reason : "no PEM data";
}

// unique_ptr calls its deleter for non-null pointers only, so fclose never sees the null of a
// failed fopen.
struct TFileCloser {
    void operator()(std::FILE *F) const { std::fclose(F); }
};
using TFile = std::unique_ptr<std::FILE, TFileCloser>;
struct TX509Free {
    void operator()(X509 *X) const { X509_free(X); }
};
using TCertificate = std::unique_ptr<X509, TX509Free>;
struct TKeyFree {
    void operator()(EVP_PKEY *K) const { EVP_PKEY_free(K); }
};
using TKey = std::unique_ptr<EVP_PKEY, TKeyFree>;

// A passphrase is never asked for: the service has no terminal.
int NoPassphrase(char *, int, int, void *) { return -1; }

// A null result means that the reason is already in Errors, so callers need not report it again.
TCertificate ReadCertificate(std::vector<std::string> &Errors, const fs::path &File,
                             const std::string &What) {
    TFile F(std::fopen(File.c_str(), "r"));
    if (!F) {
        Errors.push_back("cannot read " + What + " " + File.string() + ": " + std::strerror(errno));
        return nullptr;
    }
    // PEM_read_X509 stops after the first certificate it finds; in a bundle of several, the later
    // ones are not looked at.
    TCertificate C(PEM_read_X509(F.get(), nullptr, NoPassphrase, nullptr));
    if (!C)
        Errors.push_back(What + " " + File.string() + " is not a PEM certificate (" +
                         OpenSslReason() + "): it must hold a -----BEGIN CERTIFICATE----- block");
    ERR_clear_error();
    return C;
}

TKey ReadKey(std::vector<std::string> &Errors, const fs::path &File, const std::string &What) {
    TFile F(std::fopen(File.c_str(), "r"));
    if (!F) {
        Errors.push_back("cannot read " + What + " " + File.string() + ": " + std::strerror(errno));
        return nullptr;
    }
    TKey K(PEM_read_PrivateKey(F.get(), nullptr, NoPassphrase, nullptr));
    if (!K) {
        // NoPassphrase makes the read of a protected key fail like that of a damaged one, so the
        // file is read again as text to tell them apart. PEM writes the word ENCRYPTED into such a
        // key, in its BEGIN line or in a Proc-Type header.
        std::ifstream In(File);
        const std::string Text((std::istreambuf_iterator<char>(In)), {});
        if (Text.find("ENCRYPTED") != std::string::npos)
            Errors.push_back(What + " " + File.string() +
                             " is protected by a passphrase, which the service cannot type: "
                             "keep it without one (openssl pkey -in KEY -out NEW-KEY)");
        else
            Errors.push_back(What + " " + File.string() + " is not a PEM private key (" +
                             OpenSslReason() + ")");
    }
    ERR_clear_error();
    return K;
}

void CertificateAndKey(std::vector<std::string> &Errors, const fs::path &Cert, const fs::path &Key,
                       const std::string &Of) {
    // The mode is checked whether or not the key can be parsed, because the two faults are
    // independent and are mended separately.
    SecretMode(Errors, Key, "the " + Of + " key");
    TCertificate C = ReadCertificate(Errors, Cert, "the " + Of + " certificate");
    TKey K = ReadKey(Errors, Key, "the " + Of + " key");
    // The pair is compared only when both files parsed, so a broken file does not bring a
    // misleading mismatch as well. A renewed certificate left beside a key it was not made for is
    // caught here.
    if (C && K && X509_check_private_key(C.get(), K.get()) != 1)
        Errors.push_back("the " + Of + " key " + Key.string() +
                         " does not belong to the certificate " + Cert.string());
    ERR_clear_error();
}

// What keeps SQLite from opening or creating File, or "".
std::string Unwritable(const fs::path &Path, const char *Kind, int Errno) {
    // Errno comes in as an argument because the calls below may change the global one. A read-only
    // file system is answered first, since the chown advised further down would not help there.
    if (Errno == EROFS)
        return Path.string() +
               " is on a read-only file system: give store.sqlite a path on a "
               "writable one";
    struct stat St {};
    ::stat(Path.c_str(), &St);
    const std::string User = UserName(::geteuid());
    return "permission denied: the " + std::string(Kind) + " " + Path.string() + " (owner " +
           UserName(St.st_uid) + ":" + GroupName(St.st_gid) + ", mode " + Octal(St.st_mode) +
           ") is not writable by the user " + User +
           " that runs the gateway: give it to that user "
           "(chown " +
           User + " " + Path.string() + ") or run the gateway as its owner";
}

std::string SqliteProblem(const fs::path &File) {
    struct stat St {};
    // An existing database is judged by itself and its folder. For a missing one the errno of this
    // stat decides below, so no other call may come between.
    if (::stat(File.c_str(), &St) == 0) {
        if (S_ISDIR(St.st_mode))
            return "it is a directory: store.sqlite names the database file, such as "
                   "\"data/virede.db\"";
        if (!S_ISREG(St.st_mode)) return "it is not a regular file";
        if (::access(File.c_str(), R_OK | W_OK) != 0) return Unwritable(File, "file", errno);
        // The -wal and -shm files are made beside it.
        const fs::path Folder = File.parent_path();
        // Making a file in a folder takes both write and search permission, so the two are asked
        // for together.
        if (::access(Folder.c_str(), W_OK | X_OK) != 0)
            return Unwritable(Folder, "folder", errno) +
                   " (SQLite makes its -wal and -shm files beside the database)";
        return {};
    }
    if (errno == ENOTDIR) return "a part of the path is not a folder";
    if (errno == EACCES)
        return "permission denied: a folder on its path is closed to the user " +
               UserName(::geteuid()) + " that runs the gateway";
    // ENOENT is the one failure that may still be fine, because the database can be created at the
    // first start.
    if (errno != ENOENT) return std::strerror(errno);
    // Not there yet: the nearest folder that is must let the rest be made.
    fs::path Folder = File.parent_path();
    int Found;
    // Climbs until something exists: for /srv/a/b/virede.db with only /srv present, it tries
    // /srv/a/b, /srv/a and then /srv. The parent of "/" is "/" itself, so has_relative_path is
    // what ends the climb at the root.
    while ((Found = ::stat(Folder.c_str(), &St)) != 0 && errno == ENOENT &&
           Folder.has_relative_path())
        Folder = Folder.parent_path();
    if (Found != 0) return Folder.string() + ": " + std::strerror(errno);
    if (!S_ISDIR(St.st_mode)) return Folder.string() + " is not a folder";
    if (::access(Folder.c_str(), W_OK | X_OK) != 0) return Unwritable(Folder, "folder", errno);
    return {};
}

bool IsLoopbackAddress(const sockaddr *A) {
    if (A->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in *>(A)->sin_addr.s_addr) >> 24) == 127;
    if (A->sa_family == AF_INET6) {
        const in6_addr &V6 = reinterpret_cast<const sockaddr_in6 *>(A)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&V6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&V6) && V6.s6_addr[12] == 127;
    }
    return false;
}

// 127.0.0.0/8, ::1 or localhost, without a look-up.
bool IsLoopbackLiteral(const std::string &Host) {
    in_addr V4{};
    in6_addr V6{};
    // inet_pton takes numeric addresses only, so a name falls through to the comparison with
    // localhost. An IPv6 address must come without its brackets.
    if (::inet_pton(AF_INET, Host.c_str(), &V4) == 1) return (ntohl(V4.s_addr) >> 24) == 127;
    if (::inet_pton(AF_INET6, Host.c_str(), &V6) == 1) return IN6_IS_ADDR_LOOPBACK(&V6);
    return strcasecmp(Host.c_str(), "localhost") == 0;
}

}  // namespace

// Forbids writing, not reading, by group and others: 0644 passes, 0664 is a problem.
std::string TokenFileModeProblem(const fs::path &File) {
    return ModeProblem(File, "the token file", S_IWGRP | S_IWOTH,
                       "other users can add a token to it", "go-w");
}

// An unreadable file and a blank first line both give an empty string, which callers must take as
// no key. Trailing blanks and a carriage return are cut, so a file saved with Windows line ends
// gives the same key; leading blanks stay part of it.
std::string WebhookSecret(const fs::path &File) {
    std::ifstream In(File);
    std::string Line;
    std::getline(In, Line);
    while (!Line.empty() && (Line.back() == '\r' || Line.back() == ' ' || Line.back() == '\t'))
        Line.pop_back();
    return Line;
}

// True only when every address found for the host is a loopback one; a single outside address
// makes it false. An empty host or a failed look-up is false too. The look-up may block while the
// resolver answers.
bool IsLoopbackHost(const std::string &Host) {
    addrinfo Hints{};
    Hints.ai_family = AF_UNSPEC;
    Hints.ai_socktype = SOCK_STREAM;
    Hints.ai_flags = AI_PASSIVE;
    addrinfo *Found = nullptr;
    if (Host.empty() || ::getaddrinfo(Host.c_str(), nullptr, &Hints, &Found) != 0 || !Found)
        return false;
    bool All = true;
    for (const addrinfo *A = Found; A; A = A->ai_next) All = All && IsLoopbackAddress(A->ai_addr);
    ::freeaddrinfo(Found);
    return All;
}

TStartCheck CheckStart(const TConfig &Config) {
    TStartCheck R;
    std::vector<std::string> &Errors = R.Errors;

    // The token file: no other user may add a line to it.
    const fs::path &Tokens = Config.Auth.Tokens;
    if (std::string Problem = TokenFileModeProblem(Tokens); !Problem.empty())
        Errors.push_back(std::move(Problem));
    {
        // The file is loaded only to learn whether it can be; the object is gone at the closing
        // brace.
        TTokenFile File(Tokens);
        std::string Error;
        if (!File.Load(Error)) Errors.push_back(Error);
    }

    if (!Config.Store.Sqlite.empty()) {
        const std::string Problem = SqliteProblem(Config.Store.Sqlite);
        if (!Problem.empty())
            Errors.push_back("cannot open the store " + Config.Store.Sqlite.string() + ": " +
                             Problem);
    }
    if (!Config.Store.PasswordFile.empty()) {
        std::string Reason;
        if (!FirstLine(Config.Store.PasswordFile, Reason))
            Errors.push_back("cannot read the PostgreSQL password file " +
                             Config.Store.PasswordFile.string() + ": " + Reason);
        SecretMode(Errors, Config.Store.PasswordFile, "the PostgreSQL password file");
    }

    // The certificate and key are configured both or neither, so testing one path is enough.
    if (!Config.Http.TlsCertificate.empty())
        CertificateAndKey(Errors, Config.Http.TlsCertificate, Config.Http.TlsKey, "TLS");

    const TMqttConfig &M = Config.Mqtt;
    if (M.Enabled) {
        if (!M.PasswordFile.empty()) {
            std::string Reason;
            if (!FirstLine(M.PasswordFile, Reason))
                Errors.push_back("mqtt: cannot read the password file " + M.PasswordFile.string() +
                                 ": " + Reason);
            SecretMode(Errors, M.PasswordFile, "the MQTT password file");
        }
        if (!M.CaFile.empty()) ReadCertificate(Errors, M.CaFile, "the MQTT CA file");
        if (!M.CertFile.empty()) CertificateAndKey(Errors, M.CertFile, M.KeyFile, "MQTT client");
    }

    for (const TWebhookConfig &W : Config.Webhooks) {
        std::string Reason;
        // FirstLine goes first because WebhookSecret cannot tell an unreadable file from a blank
        // line; in this order each gets its own message.
        if (!FirstLine(W.SecretFile, Reason))
            Errors.push_back("webhook " + W.Url + ": cannot read the secret file " +
                             W.SecretFile.string() + ": " + Reason);
        else if (WebhookSecret(W.SecretFile).empty())
            Errors.push_back("webhook " + W.Url + ": the secret file " + W.SecretFile.string() +
                             " has an empty first line: write the key there");
        SecretMode(Errors, W.SecretFile, "the webhook secret file");
    }
    const TDirectoryConfig &Y = Config.Directory;
    if (Y.Enabled && !Y.PasswordFile.empty()) {
        std::string Reason;
        if (!FirstLine(Y.PasswordFile, Reason))
            Errors.push_back("directory: cannot read the password file " + Y.PasswordFile.string() +
                             ": " + Reason);
        SecretMode(Errors, Y.PasswordFile, "the directory's password file");
    }
    if (Y.Enabled && !Y.CaFile.empty())
        ReadCertificate(Errors, Y.CaFile, "the directory's CA file");
    // A bind password over plain ldap:// to another machine can be read on
    // the way.
    if (Y.Enabled && !Y.BindDn.empty() && !Y.StartTls && Y.Ldap.rfind("ldap://", 0) == 0) {
        std::string Host = Y.Ldap.substr(7);
        Host = Host.front() == '[' ? Host.substr(1, Host.find(']') - 1)
                                   : Host.substr(0, Host.find_first_of(":/"));
        if (!IsLoopbackLiteral(Host))
            R.Warnings.push_back("directory: the bind password of '" + Y.BindDn +
                                 "' travels in clear text to " + Host +
                                 ": use ldaps:// or start_tls = true");
    }

    // A controller's host name, looked up as its link will (IPv4).
    std::set<std::string> Seen;
    for (const TControllerConfig &K : Config.Controllers) {
        // A host name shared by several controllers is looked up once, so a dead name brings one
        // error, under the first controller that uses it. Serial controllers are passed over
        // before their empty UdpHost can enter Seen.
        if (K.Udp.empty() || !Seen.insert(K.UdpHost).second) continue;
        addrinfo Hints{};
        // With AF_INET, a name that has only IPv6 addresses counts as not resolving.
        Hints.ai_family = AF_INET;
        Hints.ai_socktype = SOCK_DGRAM;
        addrinfo *Found = nullptr;
        const int Code = ::getaddrinfo(K.UdpHost.c_str(), nullptr, &Hints, &Found);
        const bool Resolved = Code == 0 && Found;
        if (Found) ::freeaddrinfo(Found);
        if (Resolved) continue;
        // EAI_SYSTEM only says that the cause is in errno; the other codes have their own text in
        // gai_strerror.
        const std::string Reason = Code == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(Code);
        // Built just for Text(), so that this message has the FILE:LINE form of the errors from
        // LoadConfig.
        Errors.push_back(TConfigError{K.Line,
                                      "controller '" + K.Name + "': the host name '" + K.UdpHost +
                                          "' does not resolve (" + Reason +
                                          "); udp takes an IPv4 address or a name that has one",
                                      Config.File}
                             .Text());
    }

    // Only a warning, because the API can be served without a controller.
    if (Config.Controllers.empty())
        R.Warnings.push_back("no [[controller]] in " + Config.File.string() +
                             ": the gateway serves its API but reads no controller");
    return R;
}

}  // namespace virede::gateway
