// The listening connection (PostgresListener.h), on libpq's asynchronous
// calls only: a blocking call could wait on a frozen server without end.
#include "gateway/store/PostgresListener.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace virede::gateway {
namespace {

using TClock = std::chrono::steady_clock;

// Ends a session from any depth; TPostgresListener::Run() catches it, drops the connection and
// tries again after the back-off.
struct TFailure {
    std::string Why;
};

std::string Trim(std::string Text) {
    while (!Text.empty() && (Text.back() == '\n' || Text.back() == ' ')) Text.pop_back();
    return Text;
}

// Otherwise stands in when there is no connection object or libpq has left no message.
std::string ErrorOf(PGconn *C, const char *Otherwise) {
    std::string Why = C ? Trim(PQerrorMessage(C)) : std::string();
    return Why.empty() ? Otherwise : Why;
}

// One connection from connect to close. Its waits all go through Wait(), which keeps two outcomes
// apart: a stop comes back as a plain return value, a failure is thrown.
class TSession {
public:
    TSession(const std::atomic<bool> &Stop, int DeadlineMs)
        : FStop(Stop), FDeadlineMs(DeadlineMs) {}
    ~TSession() {
        // Needed after a failed connect too: libpq's object must be freed even when its status is
        // bad.
        if (FConn) PQfinish(FConn);
    }
    TSession(const TSession &) = delete;
    TSession &operator=(const TSession &) = delete;

    // Connects (false: stopped meanwhile); throws TFailure.
    bool Connect(const std::string &Conninfo) {
        FConn = PQconnectStart(Conninfo.c_str());
        if (!FConn || PQstatus(FConn) == CONNECTION_BAD)
            throw TFailure{ErrorOf(FConn, "cannot connect")};
        // One deadline for the whole handshake, not one for each step of it.
        const TClock::time_point Deadline = DeadlineFromNow();
        // libpq asks callers to begin as if the last poll had said "writing", so the first wait is
        // for a writable socket.
        PostgresPollingStatusType Status = PGRES_POLLING_WRITING;
        while (Status != PGRES_POLLING_OK) {
            if (Status == PGRES_POLLING_FAILED) throw TFailure{ErrorOf(FConn, "cannot connect")};
            const int Ready = Wait(Status == PGRES_POLLING_READING ? POLLIN : POLLOUT, Deadline);
            if (Ready < 0) return false;
            if (Ready == 0) throw TFailure{"no answer within the deadline to connect"};
            Status = PQconnectPoll(FConn);
        }
        // Without this, sending a query could block on a full socket buffer, outside Wait() and
        // its deadline.
        if (PQsetnonblocking(FConn, 1) != 0) throw TFailure{ErrorOf(FConn, "cannot connect")};
        return true;
    }

    // Runs Sql (one statement) and gives the first column of its first
    // row ("" when none); false: stopped meanwhile.  Throws TFailure.
    bool Run(const char *Sql, std::string &Value) {
        const TClock::time_point Deadline = DeadlineFromNow();
        if (!PQsendQuery(FConn, Sql)) throw TFailure{ErrorOf(FConn, "cannot send")};
        for (;;) {
            // 0 means that all is sent, 1 that some is still queued, and a negative value that
            // sending failed.
            const int Left = PQflush(FConn);
            if (Left < 0) throw TFailure{ErrorOf(FConn, "cannot send")};
            if (Left == 0) break;
            const int Ready = Wait(POLLOUT, Deadline);
            if (Ready < 0) return false;
            if (Ready == 0) throw TFailure{"no answer within the deadline"};
        }
        std::string Error;
        Value.clear();
        for (;;) {
            // PQgetResult blocks while libpq is busy, so input is read here until a result is
            // complete.
            while (PQisBusy(FConn)) {
                const int Ready = Wait(POLLIN, Deadline);
                if (Ready < 0) return false;
                if (Ready == 0) throw TFailure{"no answer within the deadline"};
                if (!PQconsumeInput(FConn)) throw TFailure{ErrorOf(FConn, "connection lost")};
            }
            PGresult *R = PQgetResult(FConn);
            // Results are read up to the null one even after an error, since libpq refuses the
            // next query before that. The first error is therefore kept and thrown after the loop.
            if (!R) break;
            const ExecStatusType Status = PQresultStatus(R);
            if (Status == PGRES_TUPLES_OK && PQntuples(R) > 0 && PQnfields(R) > 0)
                Value = PQgetvalue(R, 0, 0);
            else if (Status != PGRES_TUPLES_OK && Status != PGRES_COMMAND_OK && Error.empty())
                Error = Trim(PQresultErrorMessage(R));
            PQclear(R);
        }
        if (!Error.empty()) throw TFailure{Error};
        return true;
    }

    // Waits up to SliceMs for something from the server and reads it;
    // false when nothing came.  Throws TFailure when the connection ended.
    bool Listen() {
        const int Ready =
            Wait(POLLIN, TClock::now() + std::chrono::milliseconds(TPostgresListener::SliceMs));
        // A stop and a quiet slice both give false; the caller's loop tests FStop itself.
        if (Ready <= 0) return false;
        if (!PQconsumeInput(FConn)) throw TFailure{ErrorOf(FConn, "connection lost")};
        if (PQstatus(FConn) == CONNECTION_BAD) throw TFailure{ErrorOf(FConn, "connection lost")};
        return true;
    }

    // The notifications read so far, each given to Heard.
    template <typename THeard>
    void Drain(THeard &&Heard) {
        // Hands out only what earlier reads took in; it does not read the socket.
        while (PGnotify *N = PQnotifies(FConn)) {
            Heard(std::string(N->relname), std::string(N->extra ? N->extra : ""));
            PQfreemem(N);
        }
    }

private:
    TClock::time_point DeadlineFromNow() const {
        return TClock::now() + std::chrono::milliseconds(FDeadlineMs);
    }

    // 1 ready, 0 past Deadline, -1 stopped; a slice at a time so that a
    // stop is seen within SliceMs.  An error on the socket counts as ready:
    // the next libpq call reports it.
    int Wait(short Events, TClock::time_point Deadline) {
        for (;;) {
            if (FStop) return -1;
            const TClock::time_point Now = TClock::now();
            if (Now >= Deadline) return 0;
            // Asked for at each wait, since libpq may change the socket while it connects.
            const int Socket = PQsocket(FConn);
            if (Socket < 0) throw TFailure{ErrorOf(FConn, "no socket")};
            const auto Left =
                std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Now).count();
            pollfd P{Socket, Events, 0};
            // With 450 ms left the polls last about 200, 200 and 50 ms. The lower bound of 1 keeps
            // a rest under a millisecond, truncated to 0, from spinning.
            const int N = ::poll(
                &P, 1, static_cast<int>(std::clamp<int64_t>(Left, 1, TPostgresListener::SliceMs)));
            if (N > 0) return 1;
            if (N < 0 && errno != EINTR) throw TFailure{std::string("poll: ") + strerror(errno)};
        }
    }

    const std::atomic<bool> &FStop;
    const int FDeadlineMs;
    PGconn *FConn = nullptr;
};

}  // namespace

TPostgresListener::TPostgresListener(std::string Conninfo, std::string Describe, int DeadlineMs,
                                     THandlers Handlers)
    : FConninfo(std::move(Conninfo)),
      FDescribe(std::move(Describe)),
      FDeadlineMs(std::max(1, DeadlineMs)),
      FHandlers(std::move(Handlers)),
      FThread([this] { Run(); }) {}

TPostgresListener::~TPostgresListener() { Stop(); }

// May be called again, as the destructor does, because a joined thread is no longer joinable. It
// must not be called from a handler: those run on the thread that is joined here.
void TPostgresListener::Stop() {
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        // Set under the mutex, so that the back-off wait cannot miss it between its test and its
        // sleep.
        FStopping = true;
        FStop = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
}

void TPostgresListener::Run() {
    int BackoffMs = 0;
    bool Failing = false;  // the failure was logged; the next success is too
    auto Heard = [this](const std::string &Channel, const std::string &Payload) {
        if (Channel == "virede_events") {
            char *End = nullptr;
            const long long Id = std::strtoll(Payload.c_str(), &End, 10);
            // Only a whole positive number counts: "42" is passed on as 42, while "", "42x" and
            // "0" are dropped.
            if (End != Payload.c_str() && *End == '\0' && Id > 0 && FHandlers.Events)
                FHandlers.Events(Id);
        } else if (Channel == "virede_access" && FHandlers.Access) {
            FHandlers.Access();
        }
    };
    while (!FStop) {
        if (BackoffMs > 0) {
            std::unique_lock<std::mutex> Lock(FMutex);
            FWake.wait_for(Lock, std::chrono::milliseconds(BackoffMs),
                           [this] { return FStopping; });
            if (FStopping) break;
        }
        try {
            // Lives inside the try block, so the old connection is closed before the back-off
            // begins.
            TSession S(FStop, FDeadlineMs);
            // False means stopped, not failed, so the thread ends without logging or retrying.
            if (!S.Connect(FConninfo)) break;
            std::string Value;
            // LISTEN committed before the read of the last id: whatever
            // commits after the read is notified, the rest is in the read.
            if (!S.Run("LISTEN virede_events", Value) || !S.Run("LISTEN virede_access", Value) ||
                !S.Run("SELECT COALESCE(max(id), 0) FROM events", Value))
                break;
            FListening = true;
            // Reset only once the whole setup has worked; a server that accepts connections but
            // fails a statement still meets growing waits.
            BackoffMs = 0;
            if (Failing && FHandlers.Log)
                FHandlers.Log(false, "store: " + FDescribe + ": listening to other gateways again");
            Failing = false;
            // As if notified: what was committed while nobody listened.
            const long long Top = std::strtoll(Value.c_str(), nullptr, 10);
            if (Top > 0 && FHandlers.Events) FHandlers.Events(Top);
            if (FHandlers.Access) FHandlers.Access();
            // Notifications read along with the answers above already sit in libpq's queue, and
            // the socket would not signal them again.
            S.Drain(Heard);
            auto Quiet = TClock::now();
            while (!FStop) {
                if (S.Listen()) {
                    Quiet = TClock::now();
                    S.Drain(Heard);
                } else if (TClock::now() - Quiet >= std::chrono::milliseconds(2 * FDeadlineMs)) {
                    if (!S.Run("SELECT 1", Value)) break;
                    // The check's answer may have brought notifications with it.
                    S.Drain(Heard);
                    Quiet = TClock::now();
                }
            }
        } catch (const TFailure &F) {
            if (!Failing && FHandlers.Log)
                FHandlers.Log(true, "store: " + FDescribe +
                                        ": the connection that hears other gateways " + "failed (" +
                                        F.Why + "); their changes are read every poll until it " +
                                        "is back");
            Failing = true;
        }
        FListening = false;
        // Successive failures wait 250, 500, 1000, 2000, 4000, 8000 and then 10000 ms; a
        // connection lost after a good setup starts at 250 again.
        BackoffMs = BackoffMs == 0 ? BackoffMinMs : std::min(BackoffMaxMs, BackoffMs * 2);
    }
    FListening = false;
}

}  // namespace virede::gateway
