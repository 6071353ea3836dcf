// The access data in the store: people, their cards, access groups and
// memberships.  Both engines keep the same tables (Schema.cpp); the logic
// is written once here, over the small SQL session that each engine gives
// (AccessSql).  Every change is one write transaction.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gateway/access/AccessModel.h"
#include "gateway/store/StoreValue.h"

namespace virede::gateway {

// A change refused for what it asks: 400 (bad input), 404 (not found) or
// 409 (a duplicate or a conflict).  Nothing of it was written.
class TAccessError : public std::runtime_error {
public:
    TAccessError(int Status, const std::string &Message)
        : std::runtime_error(Message), FStatus(Status) {}
    int Status() const { return FStatus; }

private:
    int FStatus;
};

// One result row of a session's query.
class TSqlRow {
public:
    virtual ~TSqlRow() = default;
    virtual bool Null(int Column) const = 0;
    virtual int64_t Integer(int Column) const = 0;
    virtual std::string Text(int Column) const = 0;
};

// Statements inside one transaction of an engine; placeholders are "?".
class TSqlSession {
public:
    virtual ~TSqlSession() = default;
    virtual void Query(const std::string &Sql, const std::vector<TSqlValue> &Args,
                       const std::function<void(const TSqlRow &)> &Row = nullptr) = 0;
};

// One entry of a controller's sorted list as it was written (its dates
// as sent, YYMMDD).  Sure is false after a forced re-send was asked for:
// the entry is written again whatever it holds.
struct THeldEntry {
    uint32_t Card = 0;
    uint16_t Value16 = 0;
    uint32_t Value32 = 0;
    std::string Start, End;
    bool Sure = true;
    bool operator==(const THeldEntry &) const = default;
};

struct TPeopleFilter {
    std::string Q;                 // part of the name or external_id (any case); empty: all
    std::string Group;             // only members of this group; empty: all
    std::optional<uint32_t> Card;  // only the holder of this card
    int64_t After = 0;             // id > After
    int Limit = 100;
};

class TAccessStore {
public:
    virtual ~TAccessStore() = default;

    // Everything, read in one transaction.
    access::TAccessData AccessData();
    // One page of people in id order.
    std::vector<access::TPerson> People(const TPeopleFilter &Filter);

    // Runs Change on the access data as stored, in one write transaction:
    // Change edits Data (a new person has Id 0) or throws TAccessError to
    // refuse.  The result is then checked (names unique, cards unique,
    // groups known, no conflict: TAccessError) and what differs is
    // written.  Gives the ids of the people added, in the order of
    // Data.People.
    //
    // Writer is where the change comes from ("" the API, "ldap" the
    // directory, "scim" an identity provider over /scim/v2): a change that edits or removes a person of another
    // source, or adds one of another source, is refused with 409.
    std::vector<int64_t> ChangeAccess(const std::function<void(access::TAccessData &Data)> &Change,
                                      const std::string &Writer = "");

    // Called after every access change that committed (on the caller's
    // thread; must not block).
    void SetAccessListener(std::function<void()> Listener) { FListener = std::move(Listener); }

    // What this gateway believes Controller's sorted list holds, by
    // position (SyncState.cpp): written only after the controller
    // acknowledged the entries.
    std::map<int, THeldEntry> HeldEntries(const std::string &Controller);
    void SetHeldEntries(const std::string &Controller,
                        const std::vector<std::pair<int, THeldEntry>> &Written);
    // Every entry of Controller unsure: the next sync writes them all.
    void DoubtHeldEntries(const std::string &Controller);
    // The entries at positions From..To (both included) unsure.
    void DoubtHeldRange(const std::string &Controller, int From, int To);

protected:
    // Runs Body in one transaction (Write: a write one, serialised with
    // every other access change, also of other gateways on the store).
    // Stores without access tables throw TStoreError.
    virtual void AccessSql(bool Write, const std::function<void(TSqlSession &)> &Body);

private:
    std::function<void()> FListener;
};

// The checks of ChangeAccess, on their own (TAccessError).
void CheckAccessData(const access::TAccessData &Data);

}  // namespace virede::gateway
