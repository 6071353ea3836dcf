#include "records/Event.h"

#include "common/Hex.h"

namespace virede::gateway {

using nlohmann::json;

json EventJson(const TEvent &E) {
    json J = json::object();
    J["id"] = E.Id;
    J["controller"] = E.Controller;
    J["tag"] = E.Tag;
    J["raw"] = common::ToHex(E.Raw.data(), E.Raw.size());
    J["received_at"] = E.ReceivedAt;
    J["gateway"] = E.Gateway;
    J["card"] = E.Decoded.Card ? json(*E.Decoded.Card) : json(nullptr);
    J["door"] = E.Decoded.Door ? json(*E.Decoded.Door) : json(nullptr);
    J["event"] = E.Decoded.Event;
    J["granted"] = E.Decoded.Granted ? json(*E.Decoded.Granted) : json(nullptr);
    J["reason"] = E.Decoded.Reason.empty() ? json(nullptr) : json(E.Decoded.Reason);
    J["time"] = E.Decoded.Time.empty() ? json(nullptr) : json(E.Decoded.Time);
    return J;
}

namespace {

std::string CsvField(const std::string &Text) {
    if (Text.find_first_of(",\"\r\n") == std::string::npos) return Text;
    std::string Out = "\"";
    for (char C : Text) {
        if (C == '"') Out += '"';
        Out += C;
    }
    return Out + "\"";
}

}  // namespace

const char *const EventCsvHeader =
    "id,controller,tag,raw,received_at,gateway,card,door,event,granted,reason,time\r\n";

std::string EventCsvRow(const TEvent &E) {
    std::string Row;
    Row += std::to_string(E.Id) + ",";
    Row += CsvField(E.Controller) + ",";
    Row += std::to_string(E.Tag) + ",";
    Row += common::ToHex(E.Raw.data(), E.Raw.size()) + ",";
    Row += CsvField(E.ReceivedAt) + ",";
    Row += CsvField(E.Gateway) + ",";
    Row += (E.Decoded.Card ? std::to_string(*E.Decoded.Card) : std::string()) + ",";
    Row += (E.Decoded.Door ? std::to_string(*E.Decoded.Door) : std::string()) + ",";
    Row += CsvField(E.Decoded.Event) + ",";
    Row += (E.Decoded.Granted ? (*E.Decoded.Granted ? "true" : "false") : "") + std::string(",");
    Row += CsvField(E.Decoded.Reason) + ",";
    Row += CsvField(E.Decoded.Time) + "\r\n";
    return Row;
}

}  // namespace virede::gateway
