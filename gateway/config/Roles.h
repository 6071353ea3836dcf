// Roles and their rights: the one table that says what an operator or a
// token of each role may do.  The outlets ask Allows(Role, Right) for the
// right that an action needs; nothing here knows how the action arrived.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace virede::gateway {

enum class TRole { Viewer, Desk, Admin };

enum class TRight {
    Read,               // every read: controllers, events, history, people, the stream
    DoorCommand,        // open, force open, force close, resume a door
    AcknowledgeAlarm,   // acknowledge an alarm
    ManagePeopleCards,  // add, change, block and remove people and their cards
    Configure,          // controllers' settings: clock, time zones and tables, schedules,
                        // door times and modes, access groups, anti-passback
    ManageAccounts,     // operators, their roles and passwords, the audit trail
};

struct TRoleRights {
    TRole Role;
    const char *Name;  // "viewer", "desk", "admin"
    std::vector<TRight> Rights;
};

// Every role with its rights, in order viewer, desk, admin.
const std::vector<TRoleRights> &RoleTable();
// Every right in declaration order.
const std::vector<TRight> &AllRights();

bool Allows(TRole Role, TRight Right);
const char *RoleName(TRole Role);
const char *RightName(TRight Right);
std::optional<TRole> ParseRole(std::string_view Name);
// "viewer, desk or admin", for help texts and errors.
std::string RoleNames();

// The role of an API token of the token file: a read-only token ("ro") is
// a viewer, a read-write token ("rw"), which may make every write, an
// admin, so that existing token files keep their rights.
inline TRole TokenRole(bool ReadOnly) { return ReadOnly ? TRole::Viewer : TRole::Admin; }

}  // namespace virede::gateway
