/*
 * Copies people, their cards and groups from an LDAP directory into the access store, in rounds
 * run by one thread. Loop waits for the next due time or a SyncNow request and calls Round, which
 * reads every entry through ReadDirectory before it touches the store, then applies them all in a
 * single ChangeAccess call. An error anywhere gives up the whole round, while an entry that
 * conflicts with a person added by hand is only left out. FMutex guards the status and the request
 * counters and is not held during a round. Each network call is bounded by a watchdog thread that
 * cuts the socket.
 */
#include "gateway/directory/DirectorySync.h"

#include <ldap.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>

#include "gateway/store/AccessStore.h"
#include "gateway/common/Log.h"
#include "gateway/common/Metrics.h"
#include "common/TimeText.h"

namespace virede::gateway {

using namespace access;
using common::UtcNow;
using common::UtcText;

namespace {

// At most this many entries in one round: a bound on the paging loop.
constexpr size_t MaxEntries = 1000000;
// Refused entries listed in the status (all are counted).
constexpr size_t MaxListed = 20;

// Points to the started object without owning it: Start sets it, Stop clears it and Running reads
// it.
std::atomic<TDirectorySync *> Current{nullptr};

// Changes ASCII letters only, byte by byte; other bytes, such as those of UTF-8 text, stay as they
// are. ReadDirectory and ReadEntry both use it, so that group DNs match whatever their case.
std::string Lower(std::string T) {
    for (char &C : T)
        if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
    return T;
}

// The server's words for a failed call: the result code and its message.
std::string Why(LDAP *L, int Code) {
    // L may be null when there is no usable handle; the text is then the code's alone.
    std::string Text = ldap_err2string(Code);
    char *Message = nullptr;
    if (L && ldap_get_option(L, LDAP_OPT_DIAGNOSTIC_MESSAGE, &Message) == LDAP_OPT_SUCCESS &&
        Message) {
        if (*Message) Text += " (" + std::string(Message) + ")";
        ldap_memfree(Message);
    }
    return Text;
}

bool IsLdaps(const TDirectoryConfig &C) { return C.Ldap.rfind("ldaps://", 0) == 0; }

// TLS settings of this connection alone (a context of its own, made by
// LDAP_OPT_X_TLS_NEWCTX), never the process's defaults: the server's
// certificate must chain to a trusted CA and name the host of the URL,
// whatever TLS_REQCERT ldap.conf or the environment set.  With ca_file,
// only its CAs are trusted.
void SetTls(LDAP *L, const TDirectoryConfig &C) {
    // These are options of the handle L. They must all be set before LDAP_OPT_X_TLS_NEWCTX below,
    // which builds the TLS context from what is set at that moment.
    const int Demand = LDAP_OPT_X_TLS_DEMAND;
    if (ldap_set_option(L, LDAP_OPT_X_TLS_REQUIRE_CERT, &Demand) != LDAP_OPT_SUCCESS)
        throw TDirectoryError("cannot ask the LDAP client to check the server's certificate");
    if (!C.CaFile.empty()) {
        if (ldap_set_option(L, LDAP_OPT_X_TLS_CACERTFILE, C.CaFile.c_str()) != LDAP_OPT_SUCCESS ||
            ldap_set_option(L, LDAP_OPT_X_TLS_CACERTDIR, nullptr) != LDAP_OPT_SUCCESS)
            throw TDirectoryError("cannot give the LDAP client the CA file " + C.CaFile.string());
    }
    // 0 asks for a client's context, 1 would ask for a server's.
    const int Client = 0;
    if (ldap_set_option(L, LDAP_OPT_X_TLS_NEWCTX, &Client) != LDAP_OPT_SUCCESS)
        throw TDirectoryError(
            C.CaFile.empty()
                ? std::string("cannot set up TLS with the CAs of OpenLDAP's client settings "
                              "(TLS_CACERT in ldap.conf): name a PEM file of CAs in "
                              "directory.ca_file")
                : "cannot set up TLS with the CA file " + C.CaFile.string() +
                      ": it must be readable and hold PEM certificates");
}

// The host of the URL, which the server's certificate must name.
std::string Host(const TDirectoryConfig &C) {
    std::string Rest = C.Ldap.substr(C.Ldap.find("://") + 3);
    if (!Rest.empty() && Rest.front() == '[') return Rest.substr(1, Rest.find(']') - 1);
    return Rest.substr(0, Rest.find_first_of(":/"));
}

// The message alone, without the result code, since TlsFailure must know whether there is one at
// all.
std::string Diagnostic(LDAP *L) {
    std::string Text;
    char *Message = nullptr;
    if (ldap_get_option(L, LDAP_OPT_DIAGNOSTIC_MESSAGE, &Message) == LDAP_OPT_SUCCESS && Message) {
        Text = Message;
        ldap_memfree(Message);
    }
    return Text;
}

// A connection over TLS that failed, with what TLS checks.  libldap leaves
// a diagnostic message when the handshake or the check of the certificate
// failed, none when the server could not be reached at all.
std::string TlsFailure(LDAP *L, const TDirectoryConfig &C, int Code, const std::string &What) {
    const std::string Needs =
        "the server's certificate must chain to " +
        (C.CaFile.empty() ? std::string("a CA that the system trusts (OpenLDAP's TLS_CACERT; "
                                        "directory.ca_file names others)")
                          : "a CA in " + C.CaFile.string()) +
        " and name " + Host(C);
    // Raw, not Said, is tested below: GnuTLS's empty phrase is left out of the text but still
    // shows that TLS was reached.
    const std::string Raw = Diagnostic(L);
    // GnuTLS's words for a failed check say nothing more.
    const std::string Said = Raw == "(unknown error code)" ? "" : Raw;
    if (Code == LDAP_CONNECT_ERROR || !Raw.empty())
        return What + " failed: the TLS handshake or the check of the server's certificate failed" +
               (Said.empty() ? "" : " (" + Said + ")") + ": " + Needs;
    return What + " failed: " + ldap_err2string(Code) + " (when the server is up: " + Needs + ")";
}

// Cuts the connection (shutdown(2) of its socket) when a call has run past
// its bound.  libldap's own time-outs do not cover everything: with GnuTLS,
// the TLS handshake of ldaps:// (or a StartTLS) with a server that accepted
// the connection but never answers spins on a non-blocking read without
// ever looking at LDAP_OPT_NETWORK_TIMEOUT, and SO_RCVTIMEO makes no
// difference there.  The socket is learnt from a connect callback, which
// libldap calls as soon as the TCP connection is made (before TLS), and
// forgotten in the callback libldap calls before it closes the socket, so a
// descriptor number that was reused is never touched.  Once shut down, every
// read ends at once and the call fails.
class TWatchdog {
public:
    // The thread starts as soon as FThread is constructed. FThread is the last member, so the
    // mutex, the flags and the texts that Loop uses exist by then; FCallback is filled in later,
    // but Loop does not use it.
    TWatchdog() : FThread([this] { Loop(); }) {
        FCallback.lc_add = &TWatchdog::Added;
        FCallback.lc_del = &TWatchdog::Removed;
        FCallback.lc_arg = this;
    }
    // The thread must be joined before the members it uses go away. Any connection that was given
    // Callback() must be closed earlier, since closing it calls Removed on this object.
    ~TWatchdog() {
        {
            std::lock_guard<std::mutex> Lock(FMutex);
            FEnd = true;
        }
        FWake.notify_all();
        FThread.join();
    }
    ldap_conncb *Callback() { return &FCallback; }

    // The next call (What) must end within Bound.
    void Arm(std::string What, std::chrono::milliseconds Bound) {
        // Wakes the thread so that it leaves its open-ended wait, or a wait for an older deadline,
        // and looks at the new one. Only one call can be timed at once.
        std::lock_guard<std::mutex> Lock(FMutex);
        FWhat = std::move(What);
        FDeadline = std::chrono::steady_clock::now() + Bound;
        FArmed = true;
        FWake.notify_all();
    }
    // Does not wake the thread: it wakes at the old deadline, finds FArmed false and goes back to
    // waiting. FFired is left alone, so a cut can still be asked for after the call.
    void Disarm() {
        std::lock_guard<std::mutex> Lock(FMutex);
        FArmed = false;
    }
    // What was cut, "" when nothing was.
    std::string Fired() const {
        std::lock_guard<std::mutex> Lock(FMutex);
        return FFired;
    }

private:
    static int Added(LDAP *, Sockbuf *Sb, LDAPURLDesc *, sockaddr *, ldap_conncb *Cb) {
        auto *Self = static_cast<TWatchdog *>(Cb->lc_arg);
        ber_socket_t Fd = -1;
        ber_sockbuf_ctrl(Sb, LBER_SB_OPT_GET_FD, &Fd);
        // The descriptor is stored under the lock, as Loop may be at its deadline right now. If
        // the deadline passed before there was a socket, Loop had nothing to shut down, and the
        // test of FFired below does it here.
        std::lock_guard<std::mutex> Lock(Self->FMutex);
        Self->FFd = Fd;
        if (!Self->FFired.empty() && Fd >= 0) ::shutdown(Fd, SHUT_RDWR);  // already late
        return 0;
    }
    // Taking the lock makes libldap wait with its close until Loop is done with the descriptor.
    static void Removed(LDAP *, Sockbuf *, ldap_conncb *Cb) {
        auto *Self = static_cast<TWatchdog *>(Cb->lc_arg);
        std::lock_guard<std::mutex> Lock(Self->FMutex);
        Self->FFd = -1;
    }
    // Every wait gives up FMutex and is followed by a fresh look at all the conditions, so a
    // spurious wake-up or a changed deadline does no harm.
    void Loop() {
        std::unique_lock<std::mutex> Lock(FMutex);
        while (!FEnd) {
            if (!FArmed) {
                FWake.wait(Lock);
                continue;
            }
            if (std::chrono::steady_clock::now() < FDeadline) {
                FWake.wait_until(Lock, FDeadline);
                continue;
            }
            // One cut for each Arm: without this the loop would spin, as the deadline stays in the
            // past.
            FArmed = false;
            FFired = FWhat;
            // shutdown and not close: the descriptor still belongs to libldap, which closes it
            // itself. The lock is held, so Removed cannot run between the test and the call.
            if (FFd >= 0) ::shutdown(FFd, SHUT_RDWR);
        }
    }

    mutable std::mutex FMutex;
    std::condition_variable FWake;
    ldap_conncb FCallback{};
    int FFd = -1;
    bool FArmed = false, FEnd = false;
    std::chrono::steady_clock::time_point FDeadline;
    std::string FWhat, FFired;
    std::thread FThread;
};

// Arms the watchdog for one call.
class TGuard {
public:
    // The scope of the guard is the time that is measured. ReadDirectory puts each call in a block
    // of its own so that the work on the answer does not count.
    TGuard(TWatchdog &W, std::string What, std::chrono::milliseconds Bound) : FW(W) {
        FW.Arm(std::move(What), Bound);
    }
    ~TGuard() { FW.Disarm(); }
    TGuard(const TGuard &) = delete;
    TGuard &operator=(const TGuard &) = delete;

private:
    TWatchdog &FW;
};

class TConnection {
public:
    // Closes the connection on every way out of ReadDirectory, exceptions included. L is still
    // null when ldap_initialize gave no handle.
    ~TConnection() {
        if (L) ldap_unbind_ext_s(L, nullptr, nullptr);
    }
    LDAP *L = nullptr;
};

// Values are copied with their length, because a binary one may hold zero bytes. An attribute that
// the entry lacks gives an empty list.
std::vector<std::string> Values(LDAP *L, LDAPMessage *E, const std::string &Attribute) {
    std::vector<std::string> Out;
    berval **V = ldap_get_values_len(L, E, Attribute.c_str());
    if (!V) return Out;
    for (int I = 0; V[I]; ++I) Out.emplace_back(V[I]->bv_val, V[I]->bv_len);
    ldap_value_free_len(V);
    return Out;
}

// A binary id (a GUID) is kept as hex text.
std::string IdText(const std::string &Raw) {
    // One byte outside 0x20 to 0x7e turns the whole value into hex: the bytes 0x41 0x00 become
    // "4100", while 0x41 0x42 stays "AB".
    const bool Printable =
        std::all_of(Raw.begin(), Raw.end(), [](char C) { return C >= 0x20 && C < 0x7f; });
    if (Printable) return Raw;
    static const char Hex[] = "0123456789abcdef";
    std::string Out;
    for (unsigned char C : Raw) Out += std::string{Hex[C >> 4], Hex[C & 15]};
    return Out;
}

// At most ten digits, so std::stoull cannot overflow; the range is tested afterwards. "4294967295"
// passes, "4294967296" has ten digits too but is refused, and "0012" gives 12.
std::optional<uint32_t> CardNumber(const std::string &Text) {
    if (Text.empty() || Text.size() > 10 || !std::all_of(Text.begin(), Text.end(), ::isdigit))
        return std::nullopt;
    const uint64_t V = std::stoull(Text);
    if (V > 4294967295ULL) return std::nullopt;
    return static_cast<uint32_t>(V);
}

// Two kinds of bad data are told apart. A bad id or name goes into Entry.Problem, the first one
// found, and Round leaves that entry out. An unreadable card number throws and ends the whole
// round.
TDirectoryEntry ReadEntry(LDAP *L, LDAPMessage *E, const TDirectoryConfig &C,
                          const std::map<std::string, std::string> &Groups) {
    TDirectoryEntry Entry;
    if (char *Dn = ldap_get_dn(L, E)) {
        Entry.Dn = Dn;
        ldap_memfree(Dn);
    }
    const std::vector<std::string> Ids = Values(L, E, C.IdAttribute);
    // Unlike the id, the name may have several values; the first one is taken.
    const std::vector<std::string> Names = Values(L, E, C.NameAttribute);
    if (Ids.size() != 1 || Ids[0].empty())
        Entry.Problem = "entry '" + Entry.Dn + "' has " + std::to_string(Ids.size()) +
                        " values of " + C.IdAttribute + " (one is needed)";
    else
        Entry.Id = IdText(Ids[0]);
    if (Names.empty() || Names[0].empty() || Names[0].size() > 200) {
        if (Entry.Problem.empty())
            Entry.Problem =
                "entry '" + Entry.Dn + "' has no " + C.NameAttribute + " of 1 to 200 bytes";
    } else {
        Entry.Name = Names[0];
    }
    for (const std::string &V : Values(L, E, C.CardAttribute)) {
        const auto Card = CardNumber(V);
        // A card the gateway cannot read is not left out quietly: the
        // person would lose a door without anyone knowing why.
        if (!Card)
            throw TDirectoryError("entry '" + Entry.Dn + "': " + C.CardAttribute + " '" +
                                  V.substr(0, 40) + "' is not a card number (0 to 4294967295)");
        Entry.Cards.push_back(*Card);
    }
    for (const std::string &V : Values(L, E, C.GroupAttribute)) {
        // Groups has lower-case DNs as keys, so the value is lowered as well. A group that the
        // configuration does not map is skipped without a word.
        const auto It = Groups.find(Lower(V));
        if (It != Groups.end()) Entry.Groups.push_back(It->second);
    }
    return Entry;
}

// Round calls this each time, so a changed password file counts from the next round on. The first
// line is the password, and blanks at its end are part of it. A file with no line at all is an
// error, not an empty password.
std::string Password(const TDirectoryConfig &C) {
    if (C.PasswordFile.empty()) return {};
    std::ifstream In(C.PasswordFile);
    std::string Line;
    if (!In || !std::getline(In, Line))
        throw TDirectoryError("cannot read the password file " + C.PasswordFile.string());
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    return Line;
}

}  // namespace

// Gives all entries or throws; a partial list is not returned, because Round would take the people
// missing from it for people who left. The steps are in a fixed order: options, TLS settings,
// connection, StartTLS, bind, then the paged search. After each network call Cut comes before the
// look at Rc, so that a time-out is reported as one.
std::vector<TDirectoryEntry> ReadDirectory(const TDirectoryConfig &C, const std::string &Secret) {
    std::map<std::string, std::string> Groups;
    for (const auto &[Dn, Name] : C.Groups) Groups[Lower(Dn)] = Name;
    // Declared before the connection: libldap calls its callback when the
    // connection closes.
    TWatchdog Watchdog;
    TConnection Conn;
    // Only makes the handle and checks the URL; nothing is sent until ldap_connect.
    int Rc = ldap_initialize(&Conn.L, C.Ldap.c_str());
    if (Rc != LDAP_SUCCESS) throw TDirectoryError("cannot use " + C.Ldap + ": " + Why(nullptr, Rc));
    LDAP *L = Conn.L;
    const int Version = LDAP_VERSION3;
    timeval Wait{C.TimeoutS, 0};
    int Limit = C.TimeoutS;
    // Every call has a bound: the connection (network time-out), each
    // synchronous call (LDAP_OPT_TIMEOUT) and the server's work (time limit).
    if (ldap_set_option(L, LDAP_OPT_PROTOCOL_VERSION, &Version) != LDAP_OPT_SUCCESS ||
        ldap_set_option(L, LDAP_OPT_NETWORK_TIMEOUT, &Wait) != LDAP_OPT_SUCCESS ||
        ldap_set_option(L, LDAP_OPT_TIMEOUT, &Wait) != LDAP_OPT_SUCCESS ||
        ldap_set_option(L, LDAP_OPT_TIMELIMIT, &Limit) != LDAP_OPT_SUCCESS ||
        ldap_set_option(L, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS ||
        ldap_set_option(L, LDAP_OPT_CONNECT_CB, Watchdog.Callback()) != LDAP_OPT_SUCCESS)
        throw TDirectoryError("cannot set the LDAP client's options");
    const bool Tls = C.StartTls || IsLdaps(C);
    if (Tls) SetTls(L, C);
    // A call that runs past timeout_s (and a second for libldap's own
    // time-out to answer first) is cut by the watchdog.
    const auto Bound = std::chrono::seconds(C.TimeoutS) + std::chrono::seconds(1);
    // A round whose call was cut says so, whatever libldap made of it.
    const auto Cut = [&] {
        // Not empty once the watchdog has cut any call of this round, whatever code the call
        // itself returned.
        const std::string What = Watchdog.Fired();
        if (!What.empty())
            throw TDirectoryError(What + ": no answer within timeout_s = " +
                                  std::to_string(C.TimeoutS) + " s; the connection was cut");
    };
    // The connection (and the TLS handshake of ldaps://) is opened here,
    // bounded, rather than inside the first call.
    {
        TGuard Guard(Watchdog,
                     (IsLdaps(C) ? "connecting to " + C.Ldap + " and its TLS handshake"
                                 : "connecting to " + C.Ldap),
                     Bound);
        Rc = ldap_connect(L);
    }
    Cut();
    if (IsLdaps(C) && Rc != LDAP_SUCCESS)
        throw TDirectoryError(TlsFailure(L, C, Rc, "TLS with " + C.Ldap));
    if (Rc != LDAP_SUCCESS)
        throw TDirectoryError("cannot connect to " + C.Ldap + ": " + Why(L, Rc));
    // A StartTLS that fails ends the round: never a bind in plain text.
    if (C.StartTls) {
        {
            TGuard Guard(Watchdog, "StartTLS with " + C.Ldap, Bound);
            Rc = ldap_start_tls_s(L, nullptr, nullptr);
        }
        Cut();
        if (Rc != LDAP_SUCCESS)
            throw TDirectoryError(Rc == LDAP_CONNECT_ERROR || Rc == LDAP_SERVER_DOWN
                                      ? TlsFailure(L, C, Rc, "StartTLS with " + C.Ldap)
                                      : "StartTLS with " + C.Ldap + " failed: " + Why(L, Rc));
    }
    // Points into Secret without copying it, so Secret must live until the bind is done. The
    // const_cast is there because berval has no const form.
    berval Cred{static_cast<ber_len_t>(Secret.size()), const_cast<char *>(Secret.data())};
    {
        TGuard Guard(Watchdog, "bind to " + C.Ldap, Bound);
        // Without a bind DN, a null name is passed, which makes the bind anonymous.
        Rc = ldap_sasl_bind_s(L, C.BindDn.empty() ? nullptr : C.BindDn.c_str(), LDAP_SASL_SIMPLE,
                              &Cred, nullptr, nullptr, nullptr);
    }
    Cut();
    if (Rc != LDAP_SUCCESS)
        throw TDirectoryError("bind to " + C.Ldap +
                              (C.BindDn.empty() ? "" : " as '" + C.BindDn + "'") +
                              " refused: " + Why(L, Rc));

    // Attributes holds pointers into these strings, so Names must not change or go away before the
    // last search. A null pointer ends the list for libldap.
    std::vector<std::string> Names{C.IdAttribute, C.NameAttribute, C.CardAttribute,
                                   C.GroupAttribute};
    std::vector<char *> Attributes;
    for (std::string &N : Names) Attributes.push_back(N.data());
    Attributes.push_back(nullptr);

    std::vector<TDirectoryEntry> Entries;
    berval *Cookie = nullptr;
    // Holds a reference to the pointer and not a copy, so at the end it frees the cookie of the
    // page reached by then, or nothing when Cookie is null.
    struct TCookie {
        berval *&C;
        ~TCookie() { ber_bvfree(C); }
    } FreeCookie{Cookie};
    // One search for each page. With a page size of 500 and 1200 entries, a server that fills its
    // pages answers with 500, 500 and 200, and the last answer has an empty cookie.
    for (;;) {
        LDAPControl *Page = nullptr;
        // The first request has a null cookie, the later ones the cookie of the answer before. The
        // 1 marks the control as critical: a server that cannot page must then refuse the search
        // rather than ignore the control.
        if ((Rc = ldap_create_page_control(L, C.PageSize, Cookie, 1, &Page)) != LDAP_SUCCESS)
            throw TDirectoryError("cannot make the paged results control: " + Why(L, Rc));
        LDAPControl *Controls[] = {Page, nullptr};
        LDAPMessage *Result = nullptr;
        {
            TGuard Guard(Watchdog, "search of '" + C.BaseDn + "' in " + C.Ldap, Bound);
            Rc = ldap_search_ext_s(L, C.BaseDn.c_str(), LDAP_SCOPE_SUBTREE, C.Filter.c_str(),
                                   Attributes.data(), 0, Controls, nullptr, &Wait, 0, &Result);
        }
        ldap_control_free(Page);
        // Set up before Cut and the test of Rc, since a failed search may leave a result that has
        // to be freed as well.
        struct TResult {
            LDAPMessage *M;
            ~TResult() { ldap_msgfree(M); }
        } FreeResult{Result};
        Cut();
        if (Rc != LDAP_SUCCESS)
            throw TDirectoryError("search of '" + C.BaseDn + "' in " + C.Ldap +
                                  " failed: " + Why(L, Rc));
        for (LDAPMessage *E = ldap_first_entry(L, Result); E; E = ldap_next_entry(L, E)) {
            Entries.push_back(ReadEntry(L, E, C, Groups));
            if (Entries.size() > MaxEntries)
                throw TDirectoryError("more than " + std::to_string(MaxEntries) +
                                      " entries: narrow the filter");
        }
        LDAPControl **Server = nullptr;
        int Code = 0;
        if ((Rc = ldap_parse_result(L, Result, &Code, nullptr, nullptr, nullptr, &Server, 0)) !=
            LDAP_SUCCESS)
            throw TDirectoryError("cannot read the search's result: " + Why(L, Rc));
        LDAPControl *Answer = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, Server, nullptr);
        // The used cookie is freed and the pointer cleared at once, or FreeCookie would free it a
        // second time if the loop ends here.
        ber_bvfree(Cookie);
        Cookie = nullptr;
        berval Next{0, nullptr};
        ber_int_t Estimate = 0;
        // No control in the answer, an unreadable one and an empty cookie all mean that this was
        // the last page.
        const bool More =
            Answer &&
            ldap_parse_pageresponse_control(L, Answer, &Estimate, &Next) == LDAP_SUCCESS &&
            Next.bv_len > 0;
        // A copy, because Next is freed just below while the cookie is needed for the next
        // request.
        if (More) Cookie = ber_bvdup(&Next);
        ber_memfree(Next.bv_val);
        ldap_controls_free(Server);
        if (!More) break;
    }
    return Entries;
}

TDirectorySync::TDirectorySync(const TDirectoryConfig &Config, TAccessStore &Store)
    : FConfig(Config), FStore(Store) {}

TDirectorySync::~TDirectorySync() { Stop(); }

TDirectorySync *TDirectorySync::Running() { return Current.load(); }

// From here on Running() gives this object, until Stop.
void TDirectorySync::Start() {
    FThread = std::thread([this] { Loop(); });
    Current = this;
}

void TDirectorySync::Stop() {
    TDirectorySync *Self = this;
    // Clears the pointer only if it still points to this object, so stopping one does not hide
    // another that was started since.
    Current.compare_exchange_strong(Self, nullptr);
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        // Loop looks at this between rounds only, so a round in progress is finished first and
        // join waits for it. FDone is notified too, for callers waiting in SyncNow.
        FStop = true;
    }
    FWake.notify_all();
    FDone.notify_all();
    // A second Stop, as from the destructor, finds the thread already joined and does nothing.
    if (FThread.joinable()) FThread.join();
}

TDirectoryStatus TDirectorySync::Status() const {
    std::lock_guard<std::mutex> Lock(FMutex);
    return FStatus;
}

// True means that a round begun after this request has ended, not that it succeeded; Status tells
// that. False means that the time ran out, the object is stopping, or a round was already running.
bool TDirectorySync::SyncNow(std::chrono::milliseconds Wait, bool Confirm) {
    std::unique_lock<std::mutex> Lock(FMutex);
    // Stays set until the next round begins. While a round is running this is for the one after
    // it, as Loop has already taken the flag for the current one.
    if (Confirm) FConfirm = true;
    // Requests are numbered. If FServed is 4, this one gets 5 and is done when FServed reaches 5;
    // one round can serve several waiting callers.
    const uint64_t Ticket = ++FRequested;
    FWake.notify_all();
    // A round already running: the one asked for comes after it; the caller
    // is not held while both run.
    if (FStatus.Running) return false;
    return FDone.wait_for(Lock, Wait, [&] { return FStop || FServed >= Ticket; }) &&
           FServed >= Ticket;
}

void TDirectorySync::Loop() {
    auto Next = std::chrono::system_clock::now();  // the first round at start
    std::unique_lock<std::mutex> Lock(FMutex);
    while (!FStop) {
        FStatus.NextRound = UtcText(Next);
        FWake.wait_until(Lock, Next, [&] { return FStop || FRequested > FServed; });
        if (FStop) break;
        // Taken before the lock is released: a request that comes during the round gets a higher
        // number, stays above FServed and starts another round without waiting for the due time.
        const uint64_t Ticket = FRequested;
        const bool Confirmed = FConfirm;
        // A confirmation counts for one round, even if that round fails.
        FConfirm = false;
        FStatus.Running = true;
        FStatus.NextRound.reset();
        // Released during the round so that Status and SyncNow do not wait for the network. Round
        // takes the lock itself at its end.
        Lock.unlock();
        Round(Confirmed);
        Lock.lock();
        FStatus.Running = false;
        FServed = std::max(FServed, Ticket);
        FDone.notify_all();
        // After a failure: 2, 4, 8, ... seconds, never more than interval_s.
        const int Delay = FBackoff == 0 ? FConfig.IntervalS
                                        : std::min(FConfig.IntervalS, 1 << std::min(FBackoff, 16));
        // Counted from the end of the round. With an interval of 300 s, the third failure in a row
        // waits 8 s and the ninth 300 s instead of 512. The exponent stops at 16, 65536 s, so that
        // the shift cannot overflow after a long outage.
        Next = std::chrono::system_clock::now() + std::chrono::seconds(Delay);
    }
}

// Reads the directory, applies it and records the outcome. A confirmed round does not replay the
// one that was held back: it reads the directory anew and applies what it finds then, without the
// limit on disabled people.
void TDirectorySync::Round(bool Confirmed) {
    const std::string Started = UtcNow();
    TDirectoryCounts Counts;
    std::string Error;
    // Set just before the throw in the change below, so that the handler can tell the limit on
    // disabled people from a refusal by the store.
    bool Guarded = false;
    int Pending = 0, Of = 0;
    try {
        const std::vector<TDirectoryEntry> Entries = ReadDirectory(FConfig, Password(FConfig));
        Counts.Entries = static_cast<int>(Entries.size());
        // An id found twice ends the round, as either entry could be the person's. Entries without
        // an id are passed over here; they have a Problem and are left out later.
        std::set<std::string> Ids;
        for (const TDirectoryEntry &E : Entries)
            if (!E.Id.empty() && !Ids.insert(E.Id).second)
                throw TDirectoryError("two entries have " + FConfig.IdAttribute + " '" + E.Id +
                                      "'");
        FStore.ChangeAccess(
            [&](TAccessData &Data) {
                // Keeps the number of entries and starts the other counts from zero each time the
                // change is run.
                Counts = TDirectoryCounts{Counts.Entries, 0, 0, 0, 0, {}};
                // Both maps hold indexes and not pointers, because adding people below may move
                // the vector's elements.
                std::map<std::string, size_t> ByExternal;
                std::map<uint32_t, size_t> ByCard;
                for (size_t I = 0; I < Data.People.size(); ++I) {
                    if (Data.People[I].ExternalId) ByExternal[*Data.People[I].ExternalId] = I;
                    for (const TCard &C : Data.People[I].Cards) ByCard[C.Number] = I;
                }
                // The people from before this round are those below this index; the ones added
                // below lie behind it and must not be disabled at the end.
                const size_t Stored = Data.People.size();
                std::set<size_t> Seen;
                for (const TDirectoryEntry &E : Entries) {
                    // The first reason found is kept: a problem of the entry itself, then its id,
                    // then its cards.
                    std::string Refusal = E.Problem;
                    const auto It = E.Id.empty() ? ByExternal.end() : ByExternal.find(E.Id);
                    if (Refusal.empty() && It != ByExternal.end() &&
                        Data.People[It->second].Source != "ldap")
                        Refusal = "entry '" + E.Dn + "': external_id '" + E.Id +
                                  "' belongs to person " +
                                  std::to_string(Data.People[It->second].Id) + ", added by hand";
                    for (uint32_t Card : E.Cards) {
                        // Only a card of a person added by hand is a reason to refuse. One that is
                        // held by another person of the directory may move, as when a card is
                        // handed on.
                        const auto Holder = ByCard.find(Card);
                        if (Refusal.empty() && Holder != ByCard.end() && Holder->second < Stored &&
                            Data.People[Holder->second].Source != "ldap")
                            Refusal = "entry '" + E.Dn + "': card " + std::to_string(Card) +
                                      " belongs to person " +
                                      std::to_string(Data.People[Holder->second].Id) +
                                      ", added by hand";
                    }
                    // Marked before the refusal is acted on: a person whose entry is refused, say
                    // for a missing name, stays as stored and is not disabled as if the entry were
                    // gone.
                    if (It != ByExternal.end() && Data.People[It->second].Source == "ldap")
                        Seen.insert(It->second);
                    if (!Refusal.empty()) {
                        Counts.Refused.push_back(Refusal);
                        continue;
                    }
                    // Starts from the stored person, so whatever the directory does not supply is
                    // kept and the comparison further down sees real differences only.
                    TPerson Wanted = It != ByExternal.end() ? Data.People[It->second] : TPerson{};
                    Wanted.Name = E.Name;
                    Wanted.ExternalId = E.Id;
                    // A person disabled earlier whose entry is back is enabled again and counted
                    // as changed.
                    Wanted.Enabled = true;
                    Wanted.Source = "ldap";
                    std::vector<TCard> Cards;
                    for (uint32_t Number : E.Cards) {
                        TCard Card{Number, {}, {}};
                        for (const TCard &Old : Wanted.Cards)
                            if (Old.Number == Number) Card = Old;  // a validity set by hand stays
                        Cards.push_back(Card);
                    }
                    // The server may send the values in any order; sorting keeps a mere change of
                    // order from counting as a change of the person.
                    std::sort(Cards.begin(), Cards.end(),
                              [](const TCard &A, const TCard &B) { return A.Number < B.Number; });
                    Wanted.Cards = std::move(Cards);
                    Wanted.Groups = E.Groups;
                    // std::unique drops equal neighbours only, so the sort must come first.
                    // Doubles arise when two group DNs are mapped to the same name.
                    std::sort(Wanted.Groups.begin(), Wanted.Groups.end());
                    Wanted.Groups.erase(std::unique(Wanted.Groups.begin(), Wanted.Groups.end()),
                                        Wanted.Groups.end());
                    if (It == ByExternal.end()) {
                        Data.People.push_back(std::move(Wanted));
                        ++Counts.Created;
                    } else if (Data.People[It->second] != Wanted) {
                        Data.People[It->second] = std::move(Wanted);
                        ++Counts.Changed;
                    } else {
                        ++Counts.Unchanged;
                    }
                }
                int Enabled = 0;
                for (size_t I = 0; I < Stored; ++I) {
                    TPerson &P = Data.People[I];
                    if (P.Source != "ldap") continue;
                    // Counted before the person may be disabled, so Enabled includes those who are
                    // about to be. It is the whole that the percentage below refers to.
                    if (P.Enabled) ++Enabled;
                    // People who are disabled already are skipped, so they count neither here nor
                    // towards the limit in later rounds.
                    if (Seen.count(I) || !P.Enabled) continue;
                    P.Enabled = false;  // kept, so that its history keeps its name
                    ++Counts.Disabled;
                }
                // Multiplied out to avoid rounding: with a limit of 20 percent and 50 enabled
                // people, 10 pass (1000 is not more than 1000) and 11 are held back (1100 is). The
                // throw leaves the change before it is complete.
                if (!Confirmed && Counts.Disabled > 0 &&
                    Counts.Disabled * 100 > FConfig.MaxDisablePercent * Enabled) {
                    Guarded = true;
                    Pending = Counts.Disabled;
                    Of = Enabled;
                    throw TAccessError(
                        409, "the round would disable " + std::to_string(Counts.Disabled) + " of " +
                                 std::to_string(Enabled) + " people of the directory");
                }
            },
            "ldap");
    } catch (const TDirectoryError &E) {
        Error = E.what();
    } catch (const TAccessError &E) {
        Error = Guarded ? std::string(E.what()) + " (more than max_disable_percent = " +
                              std::to_string(FConfig.MaxDisablePercent) +
                              "): nothing changed; POST /api/v1/directory/confirm applies it"
                        : std::string("the store refused the round: ") + E.what();
    } catch (const std::exception &E) {
        // Round runs on the thread of Loop, where an exception that got out would end the process.
        Error = std::string("the round failed: ") + E.what();
    }
    std::lock_guard<std::mutex> Lock(FMutex);
    ++FStatus.Rounds;
    FStatus.LastRound = Started;
    // Written after every round, so a success clears the error of the round before.
    FStatus.LastError = Error;
    FStatus.WaitingForConfirm = Guarded;
    FStatus.PendingDisable = Pending;
    FStatus.PendingOf = Of;
    if (!Error.empty()) {
        ++FStatus.Failures;
        // A round held back for confirmation counts as a failure too and is tried again after the
        // shorter delay. Counts and LastSuccess stay those of the last applied round.
        ++FBackoff;
        (Guarded ? LogWarning : LogError)("directory: " + Error);
        return;
    }
    FBackoff = 0;
    FStatus.LastSuccess = Started;
    FStatus.RefusedEntries += Counts.Refused.size();
    for (const std::string &R : Counts.Refused)
        LogWarning("directory: " + R + "; the entry was left out");
    // Cut only now, after the total and the warnings above have taken in every refusal.
    if (Counts.Refused.size() > MaxListed) Counts.Refused.resize(MaxListed);
    FStatus.Counts = std::move(Counts);
    const TDirectoryCounts &N = FStatus.Counts;
    if (N.Created || N.Changed || N.Disabled || !N.Refused.empty())
        LogInfo("directory: " + std::to_string(N.Entries) +
                " entries: " + std::to_string(N.Created) + " created, " +
                std::to_string(N.Changed) + " changed, " + std::to_string(N.Disabled) +
                " disabled, " + std::to_string(N.Refused.size()) + " refused");
}

void TDirectorySync::WriteMetrics(TMetricsWriter &Out) const {
    // One copy for all the values, so they belong to the same moment and the lock is not held
    // while writing.
    const TDirectoryStatus S = Status();
    Out.Single("virede_directory_rounds_total", "counter", "Directory rounds run", S.Rounds);
    Out.Single("virede_directory_failures_total", "counter",
               "Directory rounds that changed nothing (unreachable, bind refused, bad data, "
               "waiting for confirmation)",
               S.Failures);
    Out.Single("virede_directory_refused_entries_total", "counter",
               "Directory entries left out of an applied round (a card or id of a person added by "
               "hand, ...)",
               S.RefusedEntries);
    // Before the first round LastError is empty as well, so Rounds is tested too and the value
    // starts at 0.
    Out.Single("virede_directory_up", "gauge", "1 when the last directory round was applied",
               S.LastError.empty() && S.Rounds ? 1 : 0);
    Out.Single("virede_directory_waiting_for_confirmation", "gauge",
               "1 while a round that disables more than the share waits for POST "
               "/api/v1/directory/confirm",
               S.WaitingForConfirm ? 1 : 0);
}

}  // namespace virede::gateway
