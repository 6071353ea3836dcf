/*
 * Keeps people, cards, groups and memberships by comparing whole states instead of editing single
 * rows. A change loads everything, lets the caller edit a copy, sorts its lists, checks it, and
 * only then writes the rows that differ. All of that runs inside one AccessSql body, so the checks
 * and the writes work on the same state. A refusal is held until the body has returned and is
 * thrown afterwards. Reads use the same loader, and paging filters its result in memory.
 */
#include "gateway/store/AccessStore.h"

#include <algorithm>
#include <map>
#include <set>

#include "gateway/store/Store.h"

namespace virede::gateway {

using namespace access;

namespace {

TSqlValue Day(const TDay &D) { return D ? TSqlValue(*D) : TSqlValue(); }
TDay DayOf(const TSqlRow &R, int Column) { return R.Null(Column) ? TDay() : TDay(R.Text(Column)); }

// Reads parents first: cards and memberships are attached through Index, controllers through
// Groups, so the people and group queries must run before them. Both maps hold positions, not
// pointers, because the vectors still grow and may move their elements. A child row whose parent
// was not read is skipped.
TAccessData Load(TSqlSession &S) {
    TAccessData Data;
    std::map<int64_t, size_t> Index;
    S.Query(
        "SELECT id, name, external_id, enabled, valid_from, valid_until, note, source FROM people "
        "ORDER BY id",
        {}, [&](const TSqlRow &R) {
            TPerson P;
            P.Id = R.Integer(0);
            P.Name = R.Text(1);
            if (!R.Null(2)) P.ExternalId = R.Text(2);
            P.Enabled = R.Integer(3) != 0;
            P.ValidFrom = DayOf(R, 4);
            P.ValidUntil = DayOf(R, 5);
            P.Note = R.Text(6);
            P.Source = R.Text(7);
            Index[P.Id] = Data.People.size();
            Data.People.push_back(std::move(P));
        });
    S.Query("SELECT number, person_id, valid_from, valid_until FROM cards ORDER BY number", {},
            [&](const TSqlRow &R) {
                const auto It = Index.find(R.Integer(1));
                if (It == Index.end()) return;
                Data.People[It->second].Cards.push_back(
                    {static_cast<uint32_t>(R.Integer(0)), DayOf(R, 2), DayOf(R, 3)});
            });
    S.Query("SELECT person_id, group_name FROM memberships ORDER BY group_name", {},
            [&](const TSqlRow &R) {
                const auto It = Index.find(R.Integer(0));
                if (It != Index.end()) Data.People[It->second].Groups.push_back(R.Text(1));
            });
    std::map<std::string, size_t> Groups;
    S.Query(
        "SELECT name, valid_from, valid_until, value16, value32 FROM access_groups ORDER BY name",
        {}, [&](const TSqlRow &R) {
            TGroup G;
            G.Name = R.Text(0);
            G.ValidFrom = DayOf(R, 1);
            G.ValidUntil = DayOf(R, 2);
            G.Value16 = static_cast<uint16_t>(R.Integer(3));
            G.Value32 = static_cast<uint32_t>(R.Integer(4));
            Groups[G.Name] = Data.Groups.size();
            Data.Groups.push_back(std::move(G));
        });
    S.Query("SELECT group_name, controller FROM group_controllers ORDER BY controller", {},
            [&](const TSqlRow &R) {
                const auto It = Groups.find(R.Text(0));
                if (It != Groups.end()) Data.Groups[It->second].Controllers.push_back(R.Text(1));
            });
    return Data;
}

// Lists in their stored order, so that an unchanged person compares equal.
void Normalise(TAccessData &Data) {
    for (TPerson &P : Data.People) {
        // A card number listed twice stays in the list, so that CheckAccessData can refuse it; a
        // group listed twice is merged below.
        std::sort(P.Cards.begin(), P.Cards.end(),
                  [](const TCard &A, const TCard &B) { return A.Number < B.Number; });
        std::sort(P.Groups.begin(), P.Groups.end());
        // std::unique drops only neighbours, so it needs the sort above: {b, a, b} becomes {a, b,
        // b} and then {a, b}.
        P.Groups.erase(std::unique(P.Groups.begin(), P.Groups.end()), P.Groups.end());
    }
    std::sort(Data.Groups.begin(), Data.Groups.end(),
              [](const TGroup &A, const TGroup &B) { return A.Name < B.Name; });
    for (TGroup &G : Data.Groups) {
        std::sort(G.Controllers.begin(), G.Controllers.end());
        G.Controllers.erase(std::unique(G.Controllers.begin(), G.Controllers.end()),
                            G.Controllers.end());
    }
}

std::string Who(const TPerson &P) {
    return P.Id ? "person " + std::to_string(P.Id) + " ('" + P.Name + "')" : "'" + P.Name + "'";
}

// Only inserts, so the person's old cards and memberships must be gone and P.Id must be the stored
// id. WriteDifference writes groups before people, so the groups named here have their rows.
void InsertPersonRows(TSqlSession &S, const TPerson &P) {
    for (const TCard &C : P.Cards)
        S.Query(
            "INSERT INTO cards (number, person_id, valid_from, valid_until) VALUES (?, ?, ?, ?)",
            {int64_t{C.Number}, P.Id, Day(C.ValidFrom), Day(C.ValidUntil)});
    for (const std::string &G : P.Groups)
        S.Query("INSERT INTO memberships (person_id, group_name) VALUES (?, ?)", {P.Id, G});
}

// The order is that of the columns in both people statements of WriteDifference; the UPDATE
// appends the id for its WHERE.
std::vector<TSqlValue> PersonArgs(const TPerson &P) {
    return {P.Name,
            P.ExternalId ? TSqlValue(*P.ExternalId) : TSqlValue(),
            int64_t{P.Enabled ? 1 : 0},
            Day(P.ValidFrom),
            Day(P.ValidUntil),
            P.Note,
            P.Source};
}

// Name comes last so that one list fits both statements: the last column of the INSERT and the
// WHERE value of the UPDATE.
std::vector<TSqlValue> GroupArgs(const TGroup &G) {
    return {Day(G.ValidFrom), Day(G.ValidUntil), int64_t{G.Value16}, int64_t{G.Value32}, G.Name};
}

// Writes what differs between Old and New (both normalised); new people
// get their ids in New.
void WriteDifference(TSqlSession &S, const TAccessData &Old, TAccessData &New) {
    // The maps and lists below point into Old and New, so neither People vector may grow or be
    // reordered before the function ends.
    std::map<int64_t, const TPerson *> Before;
    for (const TPerson &P : Old.People) Before[P.Id] = &P;
    std::set<int64_t> Kept;
    std::vector<TPerson *> Changed, Added;
    for (TPerson &P : New.People) {
        if (P.Id == 0) {
            Added.push_back(&P);
            continue;
        }
        Kept.insert(P.Id);
        // A non-zero id must come from Old: at() throws std::out_of_range for one that the change
        // made up.
        if (*Before.at(P.Id) != P) Changed.push_back(&P);
    }
    // Rows that go come out first, so that a card or a name may move to
    // another person in the same change.
    for (const auto &[Id, P] : Before) {
        const auto PersonId = Id;  // a lambda may not capture a structured binding (clang 14)
        // Skips a person who is kept and unchanged. A changed one loses all cards and memberships
        // here and gets the full new set from InsertPersonRows later, even if a single card
        // differs.
        if (Kept.count(Id) && std::none_of(Changed.begin(), Changed.end(),
                                           [&](TPerson *C) { return C->Id == PersonId; }))
            continue;
        S.Query("DELETE FROM cards WHERE person_id = ?", {Id});
        S.Query("DELETE FROM memberships WHERE person_id = ?", {Id});
        // A kept person's external id is cleared first so that two people can swap theirs: with A
        // on person 3 and B on person 5, updating 3 to B would otherwise meet 5 still holding B.
        if (!Kept.count(Id))
            S.Query("DELETE FROM people WHERE id = ?", {Id});
        else if (P->ExternalId)
            S.Query("UPDATE people SET external_id = NULL WHERE id = ?", {Id});
    }
    std::map<std::string, const TGroup *> GroupsBefore, GroupsAfter;
    for (const TGroup &G : Old.Groups) GroupsBefore[G.Name] = &G;
    for (const TGroup &G : New.Groups) GroupsAfter[G.Name] = &G;
    for (const auto &[Name, G] : GroupsBefore) {
        const auto After = GroupsAfter.find(Name);
        // A changed group loses only its controller rows here; its memberships stay, because they
        // refer to it by a name that still exists. A renamed group counts as one removed and one
        // added.
        if (After != GroupsAfter.end() && *After->second == *G) continue;
        S.Query("DELETE FROM group_controllers WHERE group_name = ?", {Name});
        if (After == GroupsAfter.end()) {
            S.Query("DELETE FROM memberships WHERE group_name = ?", {Name});
            S.Query("DELETE FROM access_groups WHERE name = ?", {Name});
        }
    }
    // Groups are written before people, since the memberships inserted further down refer to them
    // by name.
    for (const auto &[Name, G] : GroupsAfter) {
        const auto Was = GroupsBefore.find(Name);
        if (Was != GroupsBefore.end() && *Was->second == *G) continue;
        if (Was == GroupsBefore.end())
            S.Query(
                "INSERT INTO access_groups (valid_from, valid_until, value16, value32, name) "
                "VALUES (?, ?, ?, ?, ?)",
                GroupArgs(*G));
        else
            S.Query(
                "UPDATE access_groups SET valid_from = ?, valid_until = ?, value16 = ?, value32 = "
                "? "
                "WHERE name = ?",
                GroupArgs(*G));
        for (const std::string &C : G->Controllers)
            S.Query("INSERT INTO group_controllers (group_name, controller) VALUES (?, ?)",
                    {Name, C});
    }
    for (TPerson *P : Changed) {
        std::vector<TSqlValue> Args = PersonArgs(*P);
        Args.push_back(P->Id);
        S.Query(
            "UPDATE people SET name = ?, external_id = ?, enabled = ?, valid_from = ?, valid_until "
            "= ?, "
            "note = ?, source = ? WHERE id = ?",
            Args);
        InsertPersonRows(S, *P);
    }
    for (TPerson *P : Added) {
        S.Query(
            "INSERT INTO people (name, external_id, enabled, valid_from, valid_until, note, "
            "source) "
            "VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id",
            PersonArgs(*P), [&](const TSqlRow &R) { P->Id = R.Integer(0); });
        // Id stays 0 if the statement gave no row back, and the cards would then be filed under
        // person 0. ChangeAccess does not catch this error, so it leaves the transaction body.
        if (P->Id == 0) throw TStoreError("a person was inserted without an id");
        InsertPersonRows(S, *P);
    }
}

// All given filters must hold together. Q is expected in lower case, as People prepares it once
// for the whole scan; only the stored side is lowered here.
bool Matches(const TPerson &P, const TPeopleFilter &F, const std::string &Q) {
    if (!F.Group.empty() && std::find(P.Groups.begin(), P.Groups.end(), F.Group) == P.Groups.end())
        return false;
    if (F.Card && std::none_of(P.Cards.begin(), P.Cards.end(),
                               [&](const TCard &C) { return C.Number == *F.Card; }))
        return false;
    if (Q.empty()) return true;
    const auto Lower = [](std::string T) {
        for (char &C : T)
            if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
        return T;
    };
    return Lower(P.Name).find(Q) != std::string::npos ||
           (P.ExternalId && Lower(*P.ExternalId).find(Q) != std::string::npos);
}

// People are changed only through their own source: the directory's
// people only by the directory, the others only through the API.
void CheckSources(const TAccessData &Old, const TAccessData &New, const std::string &Writer) {
    // Refuse always throws. The wording follows the person's own source; the last branch serves a
    // person added by hand whom the directory sync or SCIM tried to touch.
    const auto Refuse = [&](const TPerson &P) {
        if (P.Source == "ldap")
            throw TAccessError(
                409, Who(P) +
                         " is kept by the LDAP directory ([directory] of the configuration): "
                         "change it in the directory");
        if (P.Source == "scim")
            throw TAccessError(409, Who(P) +
                                        " is kept by an identity provider over SCIM (/scim/v2): "
                                        "change it in the identity provider");
        throw TAccessError(409, Who(P) + " was added by hand: " +
                                    (Writer == "scim" ? "SCIM does not change it"
                                                      : "the directory sync does not change it"));
    };
    std::map<int64_t, const TPerson *> After;
    for (const TPerson &P : New.People) {
        if (P.Id == 0) {
            if (P.Source != Writer) Refuse(P);
        } else {
            After[P.Id] = &P;
        }
    }
    // Goes by the source stored in Old, not the one the change may have put in New. A person
    // missing from After was removed, which is refused like an edit.
    for (const TPerson &P : Old.People) {
        if (P.Source == Writer) continue;
        const auto It = After.find(P.Id);
        if (It == After.end() || *It->second != P) Refuse(P);
    }
}

}  // namespace

// Throws at the first problem found. Group names are collected first because the membership check
// looks them up, and FindConflicts runs last, on names and cards already found unique.
void CheckAccessData(const TAccessData &Data) {
    std::set<std::string> Groups;
    for (const TGroup &G : Data.Groups)
        if (!Groups.insert(G.Name).second)
            throw TAccessError(409, "a group named '" + G.Name + "' exists already");
    std::map<std::string, const TPerson *> External;
    std::map<uint32_t, const TPerson *> Cards;
    for (const TPerson &P : Data.People) {
        if (P.ExternalId) {
            const auto [It, New] = External.emplace(*P.ExternalId, &P);
            if (!New)
                throw TAccessError(409, "external_id '" + *P.ExternalId + "' belongs to " +
                                            Who(*It->second) + " already");
        }
        for (const TCard &C : P.Cards) {
            // emplace keeps the first holder, so on a clash It->second is the person met earlier;
            // if that is P itself, the message says "twice".
            const auto [It, New] = Cards.emplace(C.Number, &P);
            if (!New)
                throw TAccessError(409, "card " + std::to_string(C.Number) + " belongs to " +
                                            Who(*It->second) +
                                            (It->second == &P ? " twice" : " already"));
        }
        std::vector<std::string> Unknown;
        for (const std::string &G : P.Groups)
            if (!Groups.count(G)) Unknown.push_back("'" + G + "'");
        if (!Unknown.empty()) {
            std::string List;
            for (const std::string &U : Unknown) List += (List.empty() ? "" : ", ") + U;
            throw TAccessError(400,
                               "no such group: " + List + " (PUT /api/v1/groups/{name} makes one)");
        }
    }
    const std::vector<TConflict> Conflicts = FindConflicts(Data);
    if (!Conflicts.empty()) throw TAccessError(409, "conflict: " + Conflicts.front().Why);
}

void TAccessStore::AccessSql(bool, const std::function<void(TSqlSession &)> &) {
    throw TStoreError("this store keeps no access data");
}

TAccessData TAccessStore::AccessData() {
    TAccessData Data;
    AccessSql(false, [&](TSqlSession &S) { Data = Load(S); });
    return Data;
}

// Each call loads everything and filters in memory. Load gives people by ascending id, so the last
// id of a page is the After of the next: with ids 1 to 5 and Limit 2, After 2 gives 3 and 4.
std::vector<TPerson> TAccessStore::People(const TPeopleFilter &Filter) {
    std::string Q = Filter.Q;
    for (char &C : Q)
        if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
    std::vector<TPerson> Page;
    for (TPerson &P : AccessData().People) {
        if (P.Id <= Filter.After || !Matches(P, Filter, Q)) continue;
        Page.push_back(std::move(P));
        if (static_cast<int>(Page.size()) >= Filter.Limit) break;
    }
    return Page;
}

std::vector<int64_t> TAccessStore::ChangeAccess(const std::function<void(TAccessData &)> &Change,
                                                const std::string &Writer) {
    std::optional<TAccessError> Refused;
    std::vector<int64_t> Ids;
    AccessSql(true, [&](TSqlSession &S) {
        // Both results are cleared at the start, so that a body run more than once would report
        // only its last run.
        Refused.reset();
        Ids.clear();
        const TAccessData Old = Load(S);
        TAccessData New = Old;
        try {
            Change(New);
            // Must come before the comparisons: cards or groups listed in another order would
            // otherwise look like an edit, and be refused for a person of another source.
            Normalise(New);
            CheckSources(Old, New, Writer);
            CheckAccessData(New);
        } catch (const TAccessError &E) {
            Refused = E;  // nothing written: the transaction ends empty
            return;
        }
        // Noted by position before writing, because WriteDifference replaces the zeros with real
        // ids and the new people could no longer be told apart.
        std::vector<size_t> Added;
        for (size_t I = 0; I < New.People.size(); ++I)
            if (New.People[I].Id == 0) Added.push_back(I);
        WriteDifference(S, Old, New);
        for (size_t I : Added) Ids.push_back(New.People[I].Id);
    });
    // Thrown only after AccessSql has returned, so the engine sees a normal end; the listener is
    // then not called.
    if (Refused) throw *Refused;
    if (FListener) FListener();
    return Ids;
}

}  // namespace virede::gateway
