/*
 * Turns rows of the store into signed HTTP POSTs, one independent outbox per configured webhook.
 * Each source reads one kind of row after a given id and gives items whose data is already JSON
 * text. An outbox's loop takes the lease, loads its cursors, then passes the items through the
 * filter, the delivery with its retries and the cursor write, in that order. Cursors, back-off and
 * the curl handle belong to the outbox's thread alone; the stop flag, guarded by a mutex, and the
 * atomic counters are what other threads touch. Sources must be complete before the start, because
 * the outboxes keep plain pointers to them.
 */
#include "gateway/webhooks/Webhooks.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "gateway/alarms/Alarms.h"
#include "gateway/config/Config.h"
#include "gateway/store/Lease.h"
#include "gateway/common/Log.h"
#include "gateway/common/Metrics.h"
#include "gateway/config/StartChecks.h"
#include "gateway/store/Store.h"
#include "common/Hex.h"

namespace virede::gateway {

using namespace std::chrono_literals;
using TSteady = std::chrono::steady_clock;

namespace {

// Items read from the store at once, per kind.
constexpr int ReadLimit = 50;
// The first pause after a failed attempt; it doubles up to MaxBackoff.
constexpr auto FirstBackoff = 1s;
// With FirstBackoff the pauses run 1, 2, 4, 8, 16, 32 and then 60 s, since 64 is cut to the
// maximum.
constexpr auto MaxBackoff = 60s;
// The cursor is written at most this often while items flow (and always
// when the outbox is idle, at a failure and at the stop).
constexpr auto CursorWriteInterval = 200ms;
// Of an answer, this much is kept for the error message.
constexpr size_t AnswerKept = 200;

std::once_flag CurlInit;

// Whether the webhook's filters let the item through. An unset Live compares unequal to false, so
// LiveOnly drops only the items that are explicitly not live.
bool Wanted(const TWebhookConfig &W, const TWebhookItem &Item) {
    if (W.LiveOnly && Item.Live == false) return false;
    if (W.Controllers.empty()) return true;
    const auto Listed = [&W](const std::string &Name) {
        return std::find(W.Controllers.begin(), W.Controllers.end(), Name) != W.Controllers.end();
    };
    // The single controller decides when there is one, else any match in the list. An item that
    // names no controller at all passes even a webhook with a controllers list.
    if (!Item.Controller.empty()) return Listed(Item.Controller);
    if (!Item.Controllers.empty())
        return std::any_of(Item.Controllers.begin(), Item.Controllers.end(), Listed);
    return true;
}

// Makes a receiver's answer fit for one log line: control bytes become blanks, so a line break in
// it cannot split the message. The cast to unsigned keeps bytes from 0x80 up, which a signed char
// would make negative and so less than a blank.
std::string Printable(const std::string &Text) {
    std::string Out;
    for (const char C : Text.substr(0, AnswerKept))
        Out += (static_cast<unsigned char>(C) < ' ' || C == 0x7f) ? ' ' : C;
    return Out;
}

}  // namespace

// The lambdas hold the store by reference, so the store must outlive the source; the same goes for
// the other three sources below.
TWebhookSource EventsWebhookSource(TStore &Store) {
    TWebhookSource S;
    S.Kind = "events";
    S.PayloadKind = "event";
    S.Read = [&Store](int64_t After, int Limit) {
        TEventFilter Filter;
        Filter.After = After;
        Filter.Limit = Limit;
        std::vector<TWebhookItem> Items;
        for (const TEvent &E : Store.Events(Filter)) {
            TWebhookItem Item;
            Item.Id = E.Id;
            Item.Controller = E.Controller;
            // Live is taken from the finished text, and stays unset when neither form of the key
            // is found.
            Item.Data = EventJsonText(E);
            // Keys are written unquoted nowhere and quotes inside texts are
            // escaped, so these bytes can only be the key and its value.
            if (Item.Data.find("\"live\":true") != std::string::npos)
                Item.Live = true;
            else if (Item.Data.find("\"live\":false") != std::string::npos)
                Item.Live = false;
            Items.push_back(std::move(Item));
        }
        return Items;
    };
    S.Last = [&Store] { return Store.LastEventId(); };
    return S;
}

TWebhookSource AlarmsWebhookSource(TStore &Store) {
    TWebhookSource S;
    S.Kind = "alarms";
    S.PayloadKind = "alarm";
    S.Read = [&Store](int64_t After, int Limit) {
        std::vector<TWebhookItem> Items;
        for (const auto &[Id, Alarm] : Store.AlarmChanges(After, Limit)) {
            TWebhookItem Item;
            Item.Id = Id;
            Item.Controller = Alarm.Controller;
            Item.Data = TAlarms::Json(Alarm).dump();
            Items.push_back(std::move(Item));
        }
        return Items;
    };
    S.Last = [&Store] { return Store.LastAlarmChange(); };
    return S;
}

// Fills Controllers and leaves Controller empty, so Wanted goes by the list; a change with an
// empty list reaches every webhook.
TWebhookSource LockdownWebhookSource(TStore &Store) {
    TWebhookSource S;
    S.Kind = "lockdown";
    S.PayloadKind = "lockdown";
    S.Read = [&Store](int64_t After, int Limit) {
        std::vector<TWebhookItem> Items;
        for (const TLockdownChange &C : Store.LockdownChanges(After, Limit)) {
            TWebhookItem Item;
            Item.Id = C.Id;
            Item.Controllers = C.Controllers;
            // "active" is derived: true for the action "engage", false for any other. An empty
            // reason is sent as null rather than as an empty text.
            const nlohmann::json J = {
                {"id", C.Id},
                {"action", C.Action},
                {"active", C.Action == "engage"},
                {"controllers", C.Controllers},
                {"reason", C.Reason.empty() ? nlohmann::json() : nlohmann::json(C.Reason)},
                {"by", C.By},
                {"at", C.At}};
            Item.Data = J.dump();
            Items.push_back(std::move(Item));
        }
        return Items;
    };
    S.Last = [&Store] { return Store.LastLockdownChange(); };
    return S;
}

// Sends the JSON recorded with the change, with the time of the change added as "changed_at".
TWebhookSource SyncWebhookSource(TStore &Store) {
    TWebhookSource S;
    S.Kind = "sync";
    S.PayloadKind = "sync";
    S.Read = [&Store](int64_t After, int Limit) {
        std::vector<TWebhookItem> Items;
        for (const TSyncChange &C : Store.SyncChanges(After, Limit)) {
            TWebhookItem Item;
            Item.Id = C.Id;
            Item.Controller = C.Controller;
            // Parsing without exceptions gives a discarded value for bad text. That, like any JSON
            // that is not an object, is replaced by a minimal object with controller and state, so
            // one unreadable row cannot stop the outbox and the assignment of "changed_at" has an
            // object to go into.
            nlohmann::json J = nlohmann::json::parse(C.Data, nullptr, false);
            if (!J.is_object()) J = {{"controller", C.Controller}, {"state", C.State}};
            J["changed_at"] = C.At;
            Item.Data = J.dump();
            Items.push_back(std::move(Item));
        }
        return Items;
    };
    S.Last = [&Store] { return Store.LastSyncChange(); };
    return S;
}

// Item.Data goes in unescaped and must therefore be valid JSON itself. An alarm change with id 7
// gives {"kind":"alarm","id":7,"data":{...}}.
std::string WebhookBody(const std::string &PayloadKind, const TWebhookItem &Item) {
    std::string Body = "{\"kind\":";
    AppendJsonString(Body, PayloadKind);
    Body += ",\"id\":" + std::to_string(Item.Id) + ",\"data\":";
    Body += Item.Data;
    Body += '}';
    return Body;
}

// Gives "t=SECONDS,v1=HEX", where HEX is the HMAC-SHA256 of "SECONDS.BODY" in lower case. For the
// time 1700000000 the signed text begins "1700000000." and the body follows byte for byte, so a
// receiver must check the raw body and not a reformatted one. Signing the time with the body lets
// a receiver refuse an old delivery sent again.
std::string WebhookSignature(const std::string &Secret, int64_t UnixSeconds,
                             const std::string &Body) {
    const std::string Signed = std::to_string(UnixSeconds) + "." + Body;
    unsigned char Mac[EVP_MAX_MD_SIZE];
    unsigned int Length = 0;
    HMAC(EVP_sha256(), Secret.data(), static_cast<int>(Secret.size()),
         reinterpret_cast<const unsigned char *>(Signed.data()), Signed.size(), Mac, &Length);
    std::string Hex = common::ToHex(Mac, Length);
    // Receivers may compare the signature as text, so the case is fixed here whatever ToHex gives.
    std::transform(Hex.begin(), Hex.end(), Hex.begin(),
                   [](unsigned char C) { return std::tolower(C); });
    return "t=" + std::to_string(UnixSeconds) + ",v1=" + Hex;
}

namespace {

// One webhook's outbox and its thread.
class TOutbox {
public:
    // Keeps references to the hook's configuration and the store, and pointers to the sources: all
    // of them must outlive the outbox. The lease's name contains the URL, so gateways that share a
    // store compete per webhook and not for all of them together.
    TOutbox(const TConfig &Config, const TWebhookConfig &Hook, TStore &Store, std::string Secret,
            std::vector<const TWebhookSource *> Sources)
        : Hook(Hook),
          Store(Store),
          Secret(std::move(Secret)),
          Sources(std::move(Sources)),
          GatewayId(Config.Gateway.Id),
          Lease(Store, "outbox:webhook:" + Hook.Url, Config.Gateway.Id, Config.Gateway.LeaseS) {}
    // The thread must have been joined before, since it uses the curl handle. The handle goes
    // first because it still refers to the header list.
    ~TOutbox() {
        if (Curl) curl_easy_cleanup(Curl);
        if (Headers) curl_slist_free_all(Headers);
    }

    void Start() {
        Thread = std::thread([this] { Loop(); });
    }
    // Only asks for the end; Join waits for it. Setting the flag under the mutex keeps a waiter
    // from testing it, missing the notification and then sleeping its full time.
    void Stop() {
        {
            std::lock_guard Lock(Mutex);
            Stopping = true;
        }
        Changed.notify_all();
    }
    void Join() {
        if (Thread.joinable()) Thread.join();
    }

    // Writes one sample of the family chosen by Part. TWebhooks::WriteMetrics goes over all
    // outboxes once per part, because the samples of one metric family have to stand together
    // under its header.
    void WriteMetrics(TMetricsWriter &Out, int Part) const {
        switch (Part) {
            case 0:
                Out.Sample("virede_webhook_deliveries_total", "url", Hook.Url, Delivered.load());
                break;
            case 1:
                Out.Sample("virede_webhook_attempts_failed_total", "url", Hook.Url,
                           AttemptsFailed.load());
                break;
            case 2:
                Out.Sample("virede_webhook_holder", "url", Hook.Url, Holding.load() ? 1 : 0);
                break;
            default: break;
        }
    }

    const TWebhookConfig &Hook;

private:
    enum class TDelivery { Delivered, GivenUp, Abandoned };

    bool IsStopping() {
        std::lock_guard Lock(Mutex);
        return Stopping;
    }

    // Waits until Until or the stop, renewing the lease meanwhile; false
    // at the stop or when the lease is no longer held.
    bool Pause(TSteady::time_point Until) {
        for (;;) {
            // Called before the mutex is taken, as KeepLease locks the same mutex through
            // IsStopping and a std::mutex cannot be locked twice by one thread.
            if (!KeepLease()) return false;
            const auto Now = TSteady::now();
            if (Now >= Until) return true;
            std::unique_lock Lock(Mutex);
            // Sleeps no longer than to the next renewal, so a 60 s back-off does not let the lease
            // run out; the loop then renews and sleeps on.
            if (Changed.wait_until(Lock, std::min(Until, NextRenewal), [this] { return Stopping; }))
                return false;
        }
    }

    // Renews the lease when due; whether this gateway holds it now.
    bool KeepLease() {
        const auto Now = TSteady::now();
        // NextRenewal starts at the clock's epoch, so the first call asks for the lease at once.
        // Later calls before the due time cost no store access, which is why Deliver can call this
        // before every attempt.
        if (Now >= NextRenewal) {
            try {
                const std::string Holder = Lease.Renew();
                // Logs only a change of holder. LastHolder starts as "?", so the first holder
                // found is reported too.
                if (Holder != LastHolder && !Holder.empty()) {
                    LogInfo(
                        "webhook " + Hook.Url + ": " +
                        (Holder == GatewayId ? std::string("this gateway") : "gateway " + Holder) +
                        " delivers (lease outbox:webhook:" + Hook.Url + ")");
                    LastHolder = Holder;
                }
            } catch (const TStoreError &E) {
                LogWarning("webhook " + Hook.Url + ": cannot renew the outbox lease: " + E.what());
            }
            // Moved on after a failed renewal as well, so that a store that is down is not asked
            // again on every call.
            NextRenewal = Now + Lease.RenewEvery();
        }
        return Lease.Held() && !IsStopping();
    }

    // Brings the store up to the cursors in memory. Without Force it does nothing until
    // CursorWriteInterval has passed since the last write, so a crash can repeat the items
    // delivered since then.
    void WriteCursors(bool Force) {
        const auto Now = TSteady::now();
        if (!Force && Now - LastCursorWrite < CursorWriteInterval) return;
        for (auto &[Kind, C] : Cursors) {
            // Both tests are needed: if item 7 was delivered and 8 given up before a write, Id and
            // Stored are both 8, yet the delivery of 7 still has to be recorded.
            if (C.Id == C.Stored && !C.DeliveredSinceWrite) continue;
            try {
                TWebhookUpdate U;
                U.Cursor = C.Id;
                U.Delivered = C.DeliveredSinceWrite;
                Store.UpdateWebhook(Hook.Url, Kind, U);
                // Reached only when the update did not throw; after a failure the entry stays due
                // and a later call writes it.
                C.Stored = C.Id;
                C.DeliveredSinceWrite = false;
            } catch (const TStoreError &E) {
                LogWarning("webhook " + Hook.Url + ": cannot write the cursor: " + E.what());
            }
        }
        LastCursorWrite = Now;
    }

    // Collects the first AnswerKept bytes of the answer for the error message and drops the rest.
    // It has to return the full size all the same: libcurl takes a smaller number as a write error
    // and fails the transfer.
    static size_t Discard(char *Data, size_t Size, size_t Count, void *User) {
        std::string &Answer = *static_cast<std::string *>(User);
        if (Answer.size() < AnswerKept)
            Answer.append(Data, std::min(Size * Count, AnswerKept - Answer.size()));
        return Size * Count;
    }
    // libcurl calls this during a transfer, and a nonzero result aborts it, so a stop need not
    // wait for the receiver's time-out.
    static int Progress(void *User, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<TOutbox *>(User)->IsStopping() ? 1 : 0;
    }

    // One POST; "" when the receiver answered 2xx, else why not.
    std::string Post(const std::string &Body) {
        if (!Curl) {
            Curl = curl_easy_init();
            if (!Curl) return "cannot make an HTTP client (curl_easy_init)";
        }
        // Clears the options but keeps the open connections, so successive deliveries can reuse
        // one. It comes before the old header list is freed, because the handle still points to
        // that list.
        curl_easy_reset(Curl);
        if (Headers) curl_slist_free_all(Headers);
        Headers = nullptr;
        // Signed anew for each attempt, so a retry carries the current time and not that of the
        // first try.
        const std::string Signature =
            "X-Virede-Signature: " +
            WebhookSignature(Secret, static_cast<int64_t>(std::time(nullptr)), Body);
        // "Expect:" with no value takes out the "Expect: 100-continue" that libcurl may add to
        // larger bodies and that would cost a wait when the receiver ignores it.
        for (const char *H : {"Content-Type: application/json", "Expect:", Signature.c_str()})
            Headers = curl_slist_append(Headers, H);
        std::string Answer;
        char Error[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(Curl, CURLOPT_URL, Hook.Url.c_str());
        curl_easy_setopt(Curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // Several outbox threads use libcurl at once, and time-outs made with signals do not work
        // with threads.
        curl_easy_setopt(Curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(Curl, CURLOPT_HTTPHEADER, Headers);
        curl_easy_setopt(Curl, CURLOPT_USERAGENT, "virede-gateway/" VIREDE_GATEWAY_VERSION);
        // libcurl does not copy this data, so Body must stay unchanged until the transfer ends;
        // Deliver owns it across all attempts.
        curl_easy_setopt(Curl, CURLOPT_POSTFIELDS, Body.data());
        curl_easy_setopt(Curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body.size()));
        curl_easy_setopt(Curl, CURLOPT_TIMEOUT_MS, static_cast<long>(Hook.TimeoutMs));
        curl_easy_setopt(Curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(Hook.TimeoutMs));
        curl_easy_setopt(Curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(Curl, CURLOPT_SSL_VERIFYHOST, 2L);
        // Redirects are not followed: a 3xx answer counts as a failure like any other status
        // outside 200 to 299.
        curl_easy_setopt(Curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(Curl, CURLOPT_WRITEFUNCTION, Discard);
        curl_easy_setopt(Curl, CURLOPT_WRITEDATA, &Answer);
        // Progress is called only when this is 0; the default of 1 would leave the stop without
        // effect on a running transfer.
        curl_easy_setopt(Curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(Curl, CURLOPT_XFERINFOFUNCTION, Progress);
        curl_easy_setopt(Curl, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(Curl, CURLOPT_ERRORBUFFER, Error);
        const CURLcode Code = curl_easy_perform(Curl);
        // Error is a local array while the handle lives on, so the pointer is taken back before
        // the function returns.
        curl_easy_setopt(Curl, CURLOPT_ERRORBUFFER, nullptr);
        if (Code != CURLE_OK)
            return std::string(curl_easy_strerror(Code)) +
                   (Error[0] ? std::string(": ") + Error : "");
        long Status = 0;
        curl_easy_getinfo(Curl, CURLINFO_RESPONSE_CODE, &Status);
        if (Status >= 200 && Status < 300) return "";
        std::string Why = "the receiver answered HTTP " + std::to_string(Status);
        if (!Answer.empty()) Why += ": " + Printable(Answer);
        return Why;
    }

    // Posts one item until it is accepted, given up or abandoned. Cursor is the position before
    // this item and is only read here; Loop moves it. Abandoned means that the stop or the loss of
    // the lease came first, and the item is left for whoever holds the lease next.
    TDelivery Deliver(const TWebhookSource &Source, const TWebhookItem &Item, int64_t &Cursor) {
        const std::string Body = WebhookBody(Source.PayloadKind, Item);
        auto Backoff = std::chrono::duration_cast<TSteady::duration>(FirstBackoff);
        for (;;) {
            if (!KeepLease()) return TDelivery::Abandoned;
            const std::string Error = Post(Body);
            // Tested before the result is looked at: a transfer cut off by the stop must not count
            // as a failed attempt. An answer that arrives just as the stop is asked for is dropped
            // too, and the item is sent again later.
            if (IsStopping()) return TDelivery::Abandoned;
            const auto Now = TSteady::now();
            if (Error.empty()) {
                ++Delivered;
                if (FailingSince) {
                    LogInfo("webhook " + Hook.Url + ": delivering again from " +
                            Source.PayloadKind + " " + std::to_string(Item.Id));
                    FailingSince.reset();
                }
                return TDelivery::Delivered;
            }
            ++AttemptsFailed;
            // The failing period belongs to the webhook, not to the item, and only a 2xx ends it.
            // Once an item was given up, the following ones get one attempt each until the
            // receiver accepts one, so a long outage does not cost RetryS for every item.
            if (!FailingSince) {
                FailingSince = Now;
                LogWarning("webhook " + Hook.Url + ": " + Source.PayloadKind + " " +
                           std::to_string(Item.Id) + " not delivered: " + Error +
                           "; trying again for up to " + std::to_string(Hook.RetryS) + " s");
            }
            const auto Deadline = *FailingSince + std::chrono::seconds(Hook.RetryS);
            TWebhookUpdate U;
            // Before the deadline the update records the error with the cursor still in front of
            // this item, so a restart or takeover tries it again.
            U.Cursor = Cursor;
            U.Error = Error;
            if (Now >= Deadline) {
                // Moving the cursor and marking the item as given up go into one update, so the
                // item is not skipped without being recorded.
                U.Cursor = Item.Id;
                U.GaveUp = Item.Id;
            }
            try {
                Store.UpdateWebhook(Hook.Url, Source.Kind, U);
            } catch (const TStoreError &E) {
                // The cursor stays where the store has it: the item is
                // tried again rather than lost.
                LogWarning("webhook " + Hook.Url + ": cannot write the outbox state: " + E.what());
                if (!Pause(Now + 1s)) return TDelivery::Abandoned;
                continue;
            }
            if (U.GaveUp) {
                ++GivenUp;
                LogWarning("webhook " + Hook.Url + ": " + Source.PayloadKind + " " +
                           std::to_string(Item.Id) + " given up after " +
                           std::to_string(Hook.RetryS) + " s of failures: " + Error);
                return TDelivery::GivenUp;
            }
            // Cut to the deadline so that a last attempt is made there. With RetryS 10 and
            // attempts that fail at once, they come at 0, 1, 3, 7 and 10 s, and the one at 10
            // gives up.
            if (!Pause(std::min(Now + Backoff, Deadline))) return TDelivery::Abandoned;
            Backoff =
                std::min(Backoff * 2, std::chrono::duration_cast<TSteady::duration>(MaxBackoff));
        }
    }

    // The position in one kind. Id is the last item dealt with, delivered or not wanted; Stored is
    // the last position known to be in the store. They differ between two writes.
    struct TCursor {
        int64_t Id = 0;
        int64_t Stored = 0;
        bool DeliveredSinceWrite = false;
    };

    // The thread's body: waits for the lease, then goes round the sources with up to ReadLimit
    // items each, so that a busy kind cannot starve the others.
    void Loop() {
        bool Held = false;
        int64_t Notified = 0;
        while (!IsStopping()) {
            const bool HeldNow = KeepLease();
            if (HeldNow != Held) {
                Held = HeldNow;
                if (!Held) {
                    LogWarning("webhook " + Hook.Url +
                               ": the outbox lease is lost; delivering stops");
                    // Another gateway may move the cursors from now on, so the copies are
                    // worthless; they are loaded again when the lease comes back.
                    Cursors.clear();
                } else if (!LoadCursors()) {
                    Held = false;
                    Lease.Drop();
                    Pause(TSteady::now() + 1s);
                    continue;
                }
                Holding = Held;
            }
            if (!Held) {
                // While another gateway delivers, sleeps until the next renewal, which is also the
                // next try to take the lease over; the stop ends the sleep early.
                std::unique_lock Lock(Mutex);
                Changed.wait_until(Lock, NextRenewal, [this] { return Stopping; });
                continue;
            }
            bool Any = false;
            // The events cursor for the wait below; -1 when this webhook does not ask for events.
            int64_t EventsAfter = -1;
            for (const TWebhookSource *Source : Sources) {
                TCursor &C = Cursors[Source->Kind];
                if (Source->Kind == "events") EventsAfter = C.Id;
                std::vector<TWebhookItem> Items;
                try {
                    Items = Source->Read(C.Id, ReadLimit);
                } catch (const TStoreError &E) {
                    LogWarning("webhook " + Hook.Url + ": cannot read " + Source->Kind + ": " +
                               E.what());
                    Pause(TSteady::now() + 1s);
                    break;
                }
                Any = Any || !Items.empty();
                for (const TWebhookItem &Item : Items) {
                    if (Wanted(Hook, Item)) {
                        const TDelivery D = Deliver(*Source, Item, C.Id);
                        // Leaves C.Id in front of the item, so it is read and tried again if this
                        // gateway goes on.
                        if (D == TDelivery::Abandoned) break;
                        if (D == TDelivery::GivenUp)
                            C.Stored = Item.Id;  // written with the failure
                        else
                            C.DeliveredSinceWrite = true;
                    }
                    // Also done for items the filters drop, which would otherwise be read again in
                    // every round.
                    C.Id = Item.Id;
                    WriteCursors(false);
                }
                if (!Lease.Held() || IsStopping()) break;
            }
            if (!Lease.Held()) continue;
            // Sleeps only when the round found nothing; while there are items the next batch is
            // read at once.
            if (!Any) {
                WriteCursors(true);
                // Caught up: woken by a commit of this process, or polling
                // for other kinds and for commits of other gateways.
                if (EventsAfter >= 0)
                    Notified = Store.Notifier().WaitAfter(std::max(EventsAfter, Notified), 250ms);
                else
                    Pause(TSteady::now() + 250ms);
            }
        }
        // The cursors are written before the lease is given back, so the next holder starts from
        // them and not from an older position.
        if (Held) {
            WriteCursors(true);
            try {
                Lease.Release();
            } catch (const TStoreError &E) {
                LogWarning("webhook " + Hook.Url +
                           ": cannot give the outbox lease back: " + E.what());
            }
        }
        Holding = false;
    }

    // Must succeed before anything is delivered: Loop reads Cursors with operator[], which would
    // make a missing entry start at id 0 and send the whole history. Id and Stored begin equal, so
    // nothing is due for writing yet.
    bool LoadCursors() {
        try {
            for (const TWebhookSource *Source : Sources) {
                const auto State = Store.WebhookState(Hook.Url, Source->Kind);
                const int64_t Id = State ? State->Cursor : 0;
                Cursors[Source->Kind] = {Id, Id, false};
            }
        } catch (const TStoreError &E) {
            LogWarning("webhook " + Hook.Url + ": cannot read the outbox cursor: " + E.what());
            return false;
        }
        LogInfo("webhook " + Hook.Url + ": delivering after " + [this] {
            std::string List;
            for (const auto &[Kind, C] : Cursors)
                List += (List.empty() ? "" : ", ") + Kind + " id " + std::to_string(C.Id);
            return List;
        }());
        return true;
    }

    TStore &Store;
    const std::string Secret;
    const std::vector<const TWebhookSource *> Sources;
    const std::string GatewayId;
    TLease Lease;
    std::string LastHolder = "?";
    TSteady::time_point NextRenewal{};
    TSteady::time_point LastCursorWrite{};
    std::map<std::string, TCursor> Cursors;           // per kind, while the lease is held
    std::optional<TSteady::time_point> FailingSince;  // since the last 2xx
    CURL *Curl = nullptr;
    curl_slist *Headers = nullptr;

    std::mutex Mutex;
    std::condition_variable Changed;
    bool Stopping = false;
    // Counted on the outbox's thread and read by whichever thread writes the metrics, hence
    // atomic.
    std::atomic<uint64_t> Delivered{0};
    std::atomic<uint64_t> AttemptsFailed{0};
    std::atomic<uint64_t> GivenUp{0};
    std::atomic<bool> Holding{false};
    std::thread Thread;
};

}  // namespace

// Sources are held by pointer so that their addresses stay the same when AddSource makes the
// vector grow. Outboxes is declared last and so destroyed first, before the sources it points
// into.
struct TWebhooks::TImpl {
    const TConfig &Config;
    TStore &Store;
    std::vector<std::unique_ptr<TWebhookSource>> Sources;
    std::vector<std::unique_ptr<TOutbox>> Outboxes;
};

TWebhooks::TWebhooks(const TConfig &Config, TStore &Store)
    : FImpl(new TImpl{Config, Store, {}, {}}) {
    // Once per process, and before any outbox thread exists, since the implicit initialisation in
    // curl_easy_init is not thread-safe in every libcurl.
    std::call_once(CurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    FImpl->Sources.push_back(std::make_unique<TWebhookSource>(EventsWebhookSource(Store)));
    FImpl->Sources.push_back(std::make_unique<TWebhookSource>(AlarmsWebhookSource(Store)));
    FImpl->Sources.push_back(std::make_unique<TWebhookSource>(LockdownWebhookSource(Store)));
    FImpl->Sources.push_back(std::make_unique<TWebhookSource>(SyncWebhookSource(Store)));
}

// A std::thread destroyed while still joinable ends the process, so the threads are joined here
// even if nobody called Stop.
TWebhooks::~TWebhooks() { Stop(); }

void TWebhooks::AddSource(TWebhookSource Source) {
    FImpl->Sources.push_back(std::make_unique<TWebhookSource>(std::move(Source)));
}

// Works in two passes: first every webhook gets its cursor rows and its outbox, then the threads
// start. An error in the first pass therefore returns with no thread running. A kind that no
// source matches adds nothing to Mine.
bool TWebhooks::Start(std::string &Error) {
    for (const TWebhookConfig &W : FImpl->Config.Webhooks) {
        std::vector<const TWebhookSource *> Mine;
        for (const std::string &Kind : W.Kinds)
            for (const auto &S : FImpl->Sources)
                if (S->Kind == Kind) Mine.push_back(S.get());
        try {
            for (const TWebhookSource *S : Mine)
                FImpl->Store.StartWebhook(W.Url, S->Kind, S->Last());
        } catch (const TStoreError &E) {
            Error = "webhook " + W.Url + ": cannot make its outbox in the store: " + E.what();
            return false;
        }
        FImpl->Outboxes.push_back(std::make_unique<TOutbox>(
            FImpl->Config, W, FImpl->Store, WebhookSecret(W.SecretFile), std::move(Mine)));
    }
    for (const auto &O : FImpl->Outboxes) O->Start();
    return true;
}

// Signals all outboxes before joining the first, so they wind down at the same time. Calling it
// again, or after a failed Start, does no harm because Join skips threads that are not joinable.
void TWebhooks::Stop() {
    for (const auto &O : FImpl->Outboxes) O->Stop();
    for (const auto &O : FImpl->Outboxes) O->Join();
}

void TWebhooks::WriteMetrics(TMetricsWriter &Out) {
    if (FImpl->Outboxes.empty()) return;
    Out.Family("virede_webhook_deliveries_total", "counter",
               "Deliveries that the receiver acknowledged (2xx), by this gateway");
    for (const auto &O : FImpl->Outboxes) O->WriteMetrics(Out, 0);
    Out.Family("virede_webhook_attempts_failed_total", "counter",
               "Delivery attempts that failed, by this gateway");
    for (const auto &O : FImpl->Outboxes) O->WriteMetrics(Out, 1);
    Out.Family("virede_webhook_holder", "gauge",
               "1 when this gateway delivers the webhook (holds its lease)");
    for (const auto &O : FImpl->Outboxes) O->WriteMetrics(Out, 2);
    Out.Family("virede_webhook_failed_total", "counter",
               "Deliveries given up after the retry period, by every gateway of the store");
    // Unlike the three families above, this one is read from the store and summed over the
    // webhook's kinds, as other gateways may have given items up too.
    for (const auto &O : FImpl->Outboxes) {
        int64_t Failed = 0;
        for (const std::string &Kind : O->Hook.Kinds) {
            try {
                if (const auto State = FImpl->Store.WebhookState(O->Hook.Url, Kind))
                    Failed += State->Failed;
            } catch (const TStoreError &) {
                // The store's problem shows in virede_store_healthy.
            }
        }
        Out.Sample("virede_webhook_failed_total", "url", O->Hook.Url, Failed);
    }
}

}  // namespace virede::gateway
