/*
 * Answers what a role may do and turns roles and rights into text and back. Allows, RoleName and
 * ParseRole each scan RoleTable, so a role exists for them only through its row there. The admin
 * row copies AllRights, so a right left out of that list is one that admin lacks too. RightName
 * and RoleNames carry their own text and must be kept in step by hand.
 */
#include "gateway/config/Roles.h"

#include <algorithm>

namespace virede::gateway {

const std::vector<TRight> &AllRights() {
    static const std::vector<TRight> List = {TRight::Read,
                                             TRight::DoorCommand,
                                             TRight::AcknowledgeAlarm,
                                             TRight::ManagePeopleCards,
                                             TRight::Configure,
                                             TRight::ManageAccounts};
    return List;
}

const std::vector<TRoleRights> &RoleTable() {
    static const std::vector<TRoleRights> Table = {
        {TRole::Viewer, "viewer", {TRight::Read}},
        {TRole::Desk,
         "desk",
         {TRight::Read, TRight::DoorCommand, TRight::AcknowledgeAlarm, TRight::ManagePeopleCards}},
        {TRole::Admin, "admin", AllRights()},
    };
    return Table;
}

bool Allows(TRole Role, TRight Right) {
    for (const TRoleRights &R : RoleTable())
        if (R.Role == Role)
            return std::find(R.Rights.begin(), R.Rights.end(), Right) != R.Rights.end();
    // A role without a row is denied everything.
    return false;
}

const char *RoleName(TRole Role) {
    for (const TRoleRights &R : RoleTable())
        if (R.Role == Role) return R.Name;
    return "?";
}

const char *RightName(TRight Right) {
    switch (Right) {
        case TRight::Read: return "read";
        case TRight::DoorCommand: return "door-command";
        case TRight::AcknowledgeAlarm: return "acknowledge-alarm";
        case TRight::ManagePeopleCards: return "manage-people-cards";
        case TRight::Configure: return "configure";
        case TRight::ManageAccounts: return "manage-accounts";
    }
    return "?";
}

// The match is exact and case-sensitive: "desk" gives TRole::Desk, "Desk" gives nullopt.
std::optional<TRole> ParseRole(std::string_view Name) {
    for (const TRoleRights &R : RoleTable())
        if (Name == R.Name) return R.Role;
    return std::nullopt;
}

std::string RoleNames() { return "viewer, desk or admin"; }

}  // namespace virede::gateway
