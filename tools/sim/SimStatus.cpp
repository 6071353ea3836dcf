// A simulated controller's state as JSON.
#include "SimStatus.h"

#include <cstdio>
#include <span>
#include <string>

#include "SimFrame.h"
#include "SimTime.h"

namespace virede::sim {

using json = nlohmann::ordered_json;

namespace {

std::string Hex(std::span<const uint8_t> Data) { return ToHex(Data); }

std::string DateText(const TCardDate &D) {
    char Text[32];
    std::snprintf(Text, sizeof Text, "%04d-%02d-%02d", 2000 + D.Year, D.Month, D.Day);
    return Text;
}

std::string MinuteText(const TCalendar &C) { return Format(C).substr(0, 16); }

json CardJson(const TCard &C) {
    char Code[8];
    std::snprintf(Code, sizeof Code, "0x%02X", C.Code);
    json J = {{"card", C.CardNo},           {"value32", C.Value32},   {"value16", C.Value16},
              {"start", DateText(C.Start)}, {"end", DateText(C.End)}, {"code", Code}};
    if (C.Record) J["record"] = Hex(*C.Record);
    return J;
}

const char *DoorStateName(uint8_t B) {
    switch (B) {
        case dsClosed: return "closed";
        case dsOpen: return "open";
        case dsForcedOpen: return "forced-open";
        case dsForcedClosed: return "forced-closed";
        case dsAlarm: return "alarm";
        default: return "?";
    }
}

json SeasonJson(const std::optional<TSeason> &S) {
    if (!S) return nullptr;
    return {{"first", MinuteText(S->First)},
            {"second", MinuteText(S->Second)},
            {"second_year_byte", S->SecondYearByte},
            {"second_day_of_week", S->SecondDayOfWeek}};
}

template <size_t N>
json OptionalHex(const std::optional<std::array<uint8_t, N>> &A) {
    if (!A) return nullptr;
    return Hex(*A);
}

}  // namespace

json ControllerJson(const TSimController &C) {
    const TControllerState &S = C.State();
    json J;
    J["address"] = S.Address;
    J["device_id"] = DeviceIDText(S.DeviceID);
    J["device_id_hex"] = Hex(S.DeviceID);
    J["clock"] = Format(C.Clock());
    json Doors = json::array();
    for (size_t I = 0; I < S.Doors.size(); ++I) {
        const TDoor &D = S.Doors[I];
        const uint8_t Byte = C.DoorStateByte(static_cast<uint8_t>(I + 1));
        Doors.push_back({{"door", I + 1},
                         {"state", DoorStateName(Byte)},
                         {"state_byte", Byte},
                         {"mode", D.Mode == TDoorMode::Normal       ? "normal"
                                  : D.Mode == TDoorMode::ForcedOpen ? "forced-open"
                                                                    : "forced-closed"},
                         {"alarm", D.Alarm},
                         {"open_time", D.OpenTime},
                         {"open_mode", D.OpenMode}});
    }
    J["doors"] = Doors;
    json Sorted = json::array();
    for (const auto &[Index, Card] : S.Sorted) {
        json E = CardJson(Card);
        E["index"] = Index;
        Sorted.push_back(E);
    }
    J["sorted_cards"] = Sorted;
    json Unsorted = json::array();
    for (const TCard &Card : S.Unsorted) Unsorted.push_back(CardJson(Card));
    J["unsorted_cards"] = Unsorted;
    J["allow_any_card"] = S.AllowAnyCard;
    json Zones = json::array();
    for (const auto &[No, Z] : S.TimeZones)
        Zones.push_back({{"zone", No}, {"chunks", Z.Chunks}, {"bitmap", Hex(Z.Bitmap)}});
    J["time_zones"] = Zones;
    json Tables = json::array();
    for (const auto &[No, T] : S.TimeTables) Tables.push_back({{"table", No}, {"bytes", Hex(T)}});
    J["time_tables"] = Tables;
    json Holidays = json::array();
    for (const auto &H : S.Holidays) Holidays.push_back(Hex(H));
    J["holidays"] = Holidays;
    J["pin_disable"] = OptionalHex(S.PinDisable);
    J["auto_schedule"] = OptionalHex(S.AutoSchedule);
    J["auto_schedules"] = S.AutoSchedules;
    if (S.AntiPassBack)
        J["anti_passback"] = {{"value", S.AntiPassBack->Value},
                              {"param1", S.AntiPassBack->Param1},
                              {"param2", S.AntiPassBack->Param2}};
    else
        J["anti_passback"] = nullptr;
    json Groups = json::array();
    for (const auto &[No, G] : S.Groups)
        Groups.push_back(
            {{"group", No}, {"bits", G.Bits}, {"table", Hex(G.Table)}, {"halves", G.Halves}});
    J["groups"] = Groups;
    J["lcd_text"] = S.LcdText ? json(DeviceIDText(*S.LcdText)) : json(nullptr);
    J["summer"] = SeasonJson(S.Summer);
    J["winter"] = SeasonJson(S.Winter);
    J["device_id_window"] = S.DeviceIDWindow;
    J["device_id_values"] = {S.DeviceIDValueA, S.DeviceIDValueB};
    J["pending_address"] = S.PendingAddress ? json(*S.PendingAddress) : json(nullptr);
    J["info"] = C.InfoValues();
    J["resets"] = S.Resets;
    J["log"] = {{"count", S.Log.size()},
                {"next_tag", S.NextTag},
                {"events", S.EventsLogged},
                {"overflow", S.LogOverflow},
                {"head", S.Log.empty() ? json(nullptr) : json(Hex(S.Log.front()))}};
    return J;
}

}  // namespace virede::sim
