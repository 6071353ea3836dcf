// Who may enter where: people with their cards, the access groups that say
// which controllers they open, and what a controller must hold, computed
// from them.  Dates are "YYYY-MM-DD" (inclusive); none is an open end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace virede::gateway::access {

using TDay = std::optional<std::string>;

struct TCard {
    uint32_t Number = 0;
    TDay ValidFrom, ValidUntil;
    bool operator==(const TCard &) const = default;
};

struct TPerson {
    int64_t Id = 0;  // 0: not stored yet
    std::string Name;
    std::optional<std::string> ExternalId;  // unique when set
    bool Enabled = true;
    TDay ValidFrom, ValidUntil;
    std::string Note;
    std::vector<TCard> Cards;         // card number order
    std::vector<std::string> Groups;  // name order
    std::string Source;               // "" typed in; "ldap": kept by the directory; "scim": by SCIM
    bool operator==(const TPerson &) const = default;
};

struct TGroup {
    std::string Name;
    std::vector<std::string> Controllers;  // name order
    TDay ValidFrom, ValidUntil;
    uint16_t Value16 = 0;
    uint32_t Value32 = 0;
    bool operator==(const TGroup &) const = default;
};

// Everything the store keeps about access: people in id order, groups in
// name order.
struct TAccessData {
    std::vector<TPerson> People;
    std::vector<TGroup> Groups;
};

// One entry of a controller's list.
struct TEntry {
    uint32_t Card = 0;
    uint16_t Value16 = 0;
    uint32_t Value32 = 0;
    TDay ValidFrom, ValidUntil;
    int64_t Person = 0;
    bool operator==(const TEntry &) const = default;
};

// Two groups that would give one card different entries on one controller.
struct TConflict {
    std::string Controller;
    uint32_t Card = 0;
    std::string First, Second;  // the two groups
    std::string Why;            // for a person
};

struct TControllerList {
    std::vector<TEntry> Entries;  // card number ascending
    std::vector<TConflict> Conflicts;
};

// What Controller must hold: every card of an enabled person in a group
// that names Controller, valid over the intersection of the person's, the
// card's and the group's validity (a card whose intersection is empty is
// left out: it could never be granted).  One card through several groups
// is one entry when the groups agree on value16/value32 and their periods
// overlap or touch (the entry spans their union); otherwise a conflict.
TControllerList ComputeList(const TAccessData &Data, const std::string &Controller);

// The conflicts on every controller that a group names (empty: none).
std::vector<TConflict> FindConflicts(const TAccessData &Data);

// The day after a "YYYY-MM-DD" date (given back as it is when malformed).
std::string NextDay(const std::string &Day);

}  // namespace virede::gateway::access
