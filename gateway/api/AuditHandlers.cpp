// The audit trail as people read it (GET /api/v1/audit and its CSV form),
// retention run on demand, and a person's export and erasure.  The audit
// routes and the export need ManageAccounts (admin), the erasure
// ManagePeopleCards, retention Configure.
#include <algorithm>

#include "gateway/access/AccessModel.h"
#include "gateway/api/ApiInternal.h"
#include "gateway/api/CsvDownload.h"
#include "gateway/common/Log.h"
#include "gateway/retention/Retention.h"
#include "common/CsvText.h"

namespace virede::gateway::api {

namespace {

using common::AppendCsvField;

TAuditFilter AuditFilterOf(const json &Q) {
    TAuditFilter F;
    F.Actor = Q.value("actor", std::string());
    F.Action = Q.value("action", std::string());
    F.From = Q.value("from", std::string());
    F.Until = Q.value("until", std::string());
    F.After = Q.value("after", int64_t{0});
    F.Before = Q.value("before", int64_t{0});
    F.Limit = static_cast<int>(Q.value("limit", int64_t{100}));
    F.Descending = Q.value("order", std::string("asc")) == "desc";
    return F;
}

// The stored arguments as JSON where they are JSON (a body that was not
// stays its text).
json ArgumentsJson(const std::string &Text) {
    json J = json::parse(Text, nullptr, false);
    return J.is_discarded() ? json(Text) : J;
}

json AuditJson(const TAuditRecord &A) {
    return {{"id", A.Id},
            {"at", A.At},
            {"actor", A.Token},
            {"role", A.Role.empty() ? json(nullptr) : json(A.Role)},
            {"client", A.Client.empty() ? json(nullptr) : json(A.Client)},
            {"method", A.Method},
            {"route", A.Route},
            {"arguments", ArgumentsJson(A.Arguments)},
            {"outcome", A.Outcome},
            {"status", A.Status},
            {"subject", A.Subject.empty() ? json(nullptr) : json(A.Subject)}};
}

const char *const AuditCsvHeader =
    "id,at,actor,role,client,method,route,outcome,status,subject,arguments\r\n";

void AppendAuditCsv(std::string &Out, const TAuditRecord &A) {
    Out += std::to_string(A.Id);
    for (const std::string *F :
         {&A.At, &A.Token, &A.Role, &A.Client, &A.Method, &A.Route, &A.Outcome}) {
        Out += ',';
        AppendCsvField(Out, *F);
    }
    Out += ',' + std::to_string(A.Status) + ',';
    AppendCsvField(Out, A.Subject);
    Out += ',';
    AppendCsvField(Out, A.Arguments);
    Out += "\r\n";
}

}  // namespace

void HandleAudit(TContext &Context, TCall &Call) {
    const TAuditFilter F = AuditFilterOf(Call.Query);
    const std::vector<TAuditRecord> Rows = Context.Store.AuditEntries(F);
    json Entries = json::array();
    for (const TAuditRecord &A : Rows) Entries.push_back(AuditJson(A));
    int64_t Next = F.Descending ? F.Before : F.After;
    if (!Rows.empty()) Next = Rows.back().Id;
    SendJson(Call.Response, 200,
             json{{"entries", Entries},
                  {"next", Next},
                  {"more", static_cast<int>(Rows.size()) == F.Limit}});
}

void HandleAuditCsv(TContext &Context, TCall &Call) {
    SendPagedCsv(
        Context, Call, AuditFilterOf(Call.Query), AuditCsvHeader, "audit.csv", "audit CSV download",
        [&Context](const TAuditFilter &F) { return Context.Store.AuditEntries(F); },
        AppendAuditCsv);
}

void HandleRetentionRun(TContext &Context, TCall &Call) {
    if (Call.Body.find_first_not_of(" \t\r\n") != std::string::npos) {
        Call.AuditArguments = Call.Body.substr(0, 4096);
        return SendError(Call.Response, 400, "bad input", "this POST takes no body");
    }
    if (!Context.Retention)
        return SendError(Call.Response, 503, "busy", "the retention job is not running");
    const TRetentionReport R = Context.Retention->RunNow();
    json Removed = json::object(), Before = json::object();
    for (const auto &[Table, N] : R.Removed) Removed[Table] = N;
    for (const auto &[Table, B] : R.Before) Before[Table] = B;
    json Body{{"removed", Removed},
              {"before", Before},
              {"kept_above", R.KeptAbove == INT64_MAX ? json(nullptr) : json(R.KeptAbove)}};
    Call.AuditArguments = Body;
    if (!R.Error.empty()) {
        Call.AuditOutcome = "store error";
        return SendError(Call.Response, 503, "store error",
                         "retention stopped on a store error (see the gateway's log); what it "
                         "removed before stays removed",
                         Body);
    }
    Body["outcome"] = "accepted";
    SendJson(Call.Response, 200, Body);
}

// ------------------------------------------------------ a person's data

namespace {

constexpr int64_t MaxPersonId = 9007199254740991LL;
// Events of one person's export at most (the answer says when cut).
constexpr int64_t MaxExportEvents = 100000;

std::optional<access::TPerson> FindPerson(TContext &Context, TCall &Call, int64_t &Id) {
    if (!ParseInt(Call.PathArgs["id"], Id) || Id < 1 || Id > MaxPersonId) {
        SendError(Call.Response, 400, "bad input",
                  "a person's id is a whole number 1..9007199254740991");
        return std::nullopt;
    }
    Call.AuditSubject = "person:" + std::to_string(Id);
    for (access::TPerson &P : Context.Store.AccessData().People)
        if (P.Id == Id) return std::move(P);
    SendError(Call.Response, 404, "not found", "no person with id " + std::to_string(Id));
    return std::nullopt;
}

}  // namespace

void HandlePersonExport(TContext &Context, TCall &Call) {
    int64_t Id = 0;
    const std::optional<access::TPerson> P = FindPerson(Context, Call, Id);
    if (!P) return;
    const access::TAccessData Data = Context.Store.AccessData();
    json Groups = json::array();
    for (const access::TGroup &G : Data.Groups)
        if (std::find(P->Groups.begin(), P->Groups.end(), G.Name) != P->Groups.end())
            Groups.push_back(GroupAsJson(G));
    json Events = json::array();
    bool Cut = false;
    int64_t Count = 0;
    // The events stored with this person as the card's holder (whatever
    // the card, one taken from them since included), then the events of
    // their cards stored with no holder (before holders were stored, or
    // while the card was nobody's); an event of their card stored with
    // another holder (a card number given out again) is not theirs.
    std::vector<TEventFilter> Filters;
    Filters.emplace_back().Person = Id;
    for (const access::TCard &C : P->Cards) Filters.emplace_back().Card = C.Number;
    for (size_t I = 0; I < Filters.size() && !Cut; ++I) {
        TEventFilter &F = Filters[I];
        F.Limit = 1000;
        for (;;) {
            const std::vector<TEvent> Page = Context.Store.Events(F);
            for (const TEvent &E : Page) {
                if (I > 0 && E.Person) continue;  // a holder's: in the first pass, or not theirs
                if (Count == MaxExportEvents) {
                    Cut = true;
                    break;
                }
                Events.push_back(EventJson(E));
                ++Count;
            }
            if (Cut || static_cast<int>(Page.size()) < F.Limit) break;
            F.After = Page.back().Id;
        }
    }
    json Audit = json::array();
    TAuditFilter AF;
    AF.Subject = "person:" + std::to_string(Id);
    AF.Limit = 1000;
    for (;;) {
        const std::vector<TAuditRecord> Page = Context.Store.AuditEntries(AF);
        for (const TAuditRecord &A : Page) Audit.push_back(AuditJson(A));
        if (static_cast<int>(Page.size()) < AF.Limit) break;
        AF.After = Page.back().Id;
    }
    Call.AuditArguments = {{"person", Id}, {"events", Count}, {"audit", Audit.size()}};
    Call.Response.set_header("Content-Disposition",
                             "attachment; filename=\"person-" + std::to_string(Id) + ".json\"");
    SendJson(Call.Response, 200,
             json{{"exported_at", common::UtcNow()},
                  {"person", PersonAsJson(*P)},
                  {"cards", PersonAsJson(*P)["cards"]},
                  {"groups", Groups},
                  {"events", Events},
                  {"events_cut", Cut},
                  {"audit", Audit}});
}

void HandlePersonErase(TContext &Context, TCall &Call) {
    if (Call.Body.find_first_not_of(" \t\r\n") != std::string::npos) {
        Call.AuditArguments = Call.Body.substr(0, 4096);
        return SendError(Call.Response, 400, "bad input",
                         "this POST takes no body: the person is named in the path");
    }
    int64_t Id = 0;
    const std::optional<access::TPerson> P = FindPerson(Context, Call, Id);
    if (!P) return;
    if (!P->Source.empty())
        return SendError(Call.Response, 409, "conflict",
                         "person " + std::to_string(Id) + " is kept by the directory (" +
                             P->Source + "): remove them there; the next round removes them here");
    std::vector<uint32_t> Cards;
    for (const access::TCard &C : P->Cards) Cards.push_back(C.Number);
    // The events first, while the person still holds the cards: a failure
    // in between leaves the person there to erase again.  The card marks
    // drawn here are kept by the pass after the removal, which takes the
    // events stored in between.
    TErasure E = Context.Store.EraseCardsFromEvents(Cards, 500, 0, Id);
    try {
        Context.Store.ChangeAccess([&](access::TAccessData &Data) {
            const auto It = std::find_if(Data.People.begin(), Data.People.end(),
                                         [&](const access::TPerson &Q) { return Q.Id == Id; });
            if (It == Data.People.end())
                throw TAccessError(404, "no person with id " + std::to_string(Id));
            Data.People.erase(It);
        });
    } catch (const TAccessError &Error) {
        return SendError(Call.Response, Error.Status(),
                         Error.Status() == 404 ? "not found" : "conflict", Error.what());
    }
    const TErasure Late = Context.Store.EraseCardsFromEvents(Cards, 500, E.Number, Id);
    E.Events += Late.Events;
    json Marks = json::array();
    for (const auto &[Card, Mark] : E.Marks) Marks.push_back(Mark);
    // No name and no card number: the entry says what was done, not to whom
    // beyond the id.
    const json Body{{"person", Id},
                    {"erasure", E.Number},
                    {"cards", Cards.size()},
                    {"events", E.Events},
                    {"marks", Marks}};
    Call.AuditArguments = Body;
    json Answer = Body;
    Answer["outcome"] = "accepted";
    SendJson(Call.Response, 200, Answer);
}

}  // namespace virede::gateway::api
