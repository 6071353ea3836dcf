// Operators' sign-in and sessions.  A session lives in the store (table
// sessions), so that every gateway on a shared PostgreSQL store knows it:
// the cookie's value is 32 random bytes, of which the store keeps only
// the SHA-256.  A session ends when it is signed out, when it has not been
// used for [auth] session_idle_minutes, session_max_hours after its
// sign-in, or when its operator is disabled or gets a new password.
//
// Sign-in failures count per operator in the store (a lock after
// signin_max_failures in a row, for signin_lock_minutes, shared by every
// gateway) and per client address in this process (at most
// signin_per_address_per_minute failures a minute).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "gateway/config/Config.h"
#include "gateway/config/Tokens.h"
#include "gateway/store/Store.h"

namespace virede::gateway {
class TMetricsWriter;
}

namespace virede::gateway::api {

struct TContext;

// The cookie and the header of a session.
extern const char *const SessionCookie;  // "virede_session"
extern const char *const CsrfHeader;     // "X-CSRF-Token"

// What the sign-in limit counts a client address under: an IPv4 address
// (an IPv4-mapped IPv6 one too) as itself, an IPv6 address by its /64
// ("2001:db8:1:2::/64"), the block one site or one line is given, so that
// a client cannot pass the limit, or push others out of its memory, by
// moving through the addresses of its own network.  Anything else as it is.
std::string SignInKey(const std::string &Address);

// The failures of the client addresses and the counters /metrics shows.
class TSignIns {
public:
    // Addresses remembered at most; past it, the oldest are forgotten.
    static constexpr size_t MaxAddresses = 10000;

    // Failures an address may have in a minute at most, whatever the
    // configuration says (the memory of each address stays bounded).
    static constexpr int MaxPerAddress = 1000;

    // Seconds until Address may try again, or 0: it may, and this try is
    // counted as a failure now, before its password is checked, so that
    // tries sent at once cannot all pass the limit.  A try that signs in
    // is taken back with AddressSucceeded.
    int64_t AddressTry(const std::string &Address, int64_t NowS, int PerMinute);
    void AddressSucceeded(const std::string &Address);

    // One sign-in of a user name at a time in this process: the lock-out
    // counts every failure before the next try reads it.
    class TUserTurn {
    public:
        TUserTurn(TSignIns &SignIns, std::string User);
        ~TUserTurn();
        TUserTurn(const TUserTurn &) = delete;
        TUserTurn &operator=(const TUserTurn &) = delete;

    private:
        TSignIns &FSignIns;
        std::string FUser;
    };

    void WriteMetrics(TMetricsWriter &Out) const;

    std::atomic<int64_t> Good{0};
    std::atomic<int64_t> Wrong{0};    // unknown user or wrong password
    std::atomic<int64_t> Locked{0};   // refused: the account is locked
    std::atomic<int64_t> Limited{0};  // refused: the address is over its limit
    std::atomic<int64_t> Disabled{0};
    std::atomic<int64_t> Lockouts{0};  // accounts locked by a failure

private:
    std::mutex FMutex;
    std::map<std::string, std::deque<int64_t>> FFailures;  // address: failure times
    std::deque<std::string> FOrder;                        // addresses, first seen first
    std::condition_variable FTurnFree;
    std::set<std::string> FBusyUsers;  // in a sign-in now (at most one per request thread)
};

int64_t NowSeconds();

// Whether a stored session is in force at NowS for the configuration.
bool SessionInForce(const TSessionRow &Row, const TAuthConfig &Auth, int64_t NowS);
// The principal of a session in force.
std::optional<TPrincipal> SessionPrincipal(const TSessionRow &Row);
// The session cookie's value in a Cookie header ("" when none).
std::string SessionCookieValue(const std::string &CookieHeader);

// The principal of a session cookie's value, or nullopt when it is not in
// force (an expired session is removed).  Touch: the request uses it (its
// idle time starts again).
std::optional<TPrincipal> CheckSession(TContext &Context, const std::string &Value, bool Touch);

}  // namespace virede::gateway::api
