#include "Record.h"

#include <string>

#include "Parse.h"
#include "records/RecordLayout.h"

namespace virede::cli {

namespace {

using virede::gateway::TSimRecord;

// The reason byte tells why a card was granted or denied; for the door
// events the simulator puts the command code there, and no reason is
// shown.
const char *ReasonName(const TSimRecord &F) {
    if (!F.CardEvent()) return nullptr;
    const char *Name = F.ReasonName();
    return Name && !*Name ? "none" : Name;
}

// The controller's clock with a blank between date and time.
std::string Time(const TSimRecord &F) {
    std::string Text = F.Time();
    Text[10] = ' ';
    return Text;
}

}  // namespace

nlohmann::json RecordJson(const uint8_t *Record) {
    const TSimRecord F = TSimRecord::From(Record);
    nlohmann::json Object = {
        {"record", ToHex(Record, 14)},
        {"card", F.Card},
        {"door", F.Door},
        {"event", F.Event},
        {"time", Time(F)},
        {"ack", F.Ack},
        {"reason", F.Reason},
        {"tag", F.Tag},
    };
    if (const char *Name = F.EventName()) Object["event_name"] = Name;
    if (const char *Name = ReasonName(F)) Object["reason_name"] = Name;
    return Object;
}

std::string RecordText(const uint8_t *Record) {
    const TSimRecord F = TSimRecord::From(Record);
    const char *Event = F.EventName();
    const char *Reason = ReasonName(F);
    std::string Text = ToHex(Record, 14) + "  " + Time(F) + " door " + std::to_string(F.Door) +
                       " card " + std::to_string(F.Card) + " " +
                       (Event ? std::string(Event) : "event-" + std::to_string(F.Event));
    if (Reason) Text += std::string(" (") + Reason + ")";
    Text += " tag " + std::to_string(F.Tag);
    if (F.Ack) Text += " ack";
    return Text;
}

}  // namespace virede::cli
