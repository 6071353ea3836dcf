#include "records/Event.h"

#include <charconv>
#include <optional>

#include "common/CsvText.h"
#include "common/Hex.h"

namespace virede::gateway {

using common::AppendCsvField;
using nlohmann::json;

namespace {

template <typename T>
void AppendNumber(std::string &Out, T Value) {
    char Digits[24];
    const auto [End, Error] = std::to_chars(Digits, Digits + sizeof Digits, Value);
    (void)Error;  // 24 digits hold any 64-bit integer
    Out.append(Digits, End);
}

template <typename T>
void AppendOptional(std::string &Out, const std::optional<T> &Value) {
    if (Value)
        AppendNumber(Out, *Value);
    else
        Out += "null";
}

void AppendOptionalText(std::string &Out, const std::string &Text) {
    if (Text.empty())
        Out += "null";
    else
        AppendJsonString(Out, Text);
}

void AppendHex(std::string &Out, const uint8_t *Bytes, size_t Count) {
    static constexpr char Digits[] = "0123456789abcdef";
    const size_t At = Out.size();
    Out.resize(At + 2 * Count);
    char *P = Out.data() + At;
    for (size_t I = 0; I < Count; ++I) {
        *P++ = Digits[Bytes[I] >> 4];
        *P++ = Digits[Bytes[I] & 0x0F];
    }
}

// The length of the well-formed UTF-8 sequence that starts at Text[At] (a
// byte of 0x80 or more), or, when it is ill-formed, minus the number of
// bytes that one U+FFFD stands for: the longest start of a well-formed
// sequence, at least one byte (so the next sequence starts at the byte that
// did not fit, as Unicode recommends and nlohmann's dump does).
int Utf8Sequence(std::string_view Text, size_t At) {
    const auto Byte = [&](size_t I) { return static_cast<unsigned char>(Text[I]); };
    const unsigned char Lead = Byte(At);
    int Length = 0;
    unsigned char Low = 0x80, High = 0xBF;  // of the second byte
    if (Lead >= 0xC2 && Lead <= 0xDF)
        Length = 2;
    else if (Lead >= 0xE0 && Lead <= 0xEF) {
        Length = 3;
        if (Lead == 0xE0)
            Low = 0xA0;  // no overlong forms
        else if (Lead == 0xED)
            High = 0x9F;  // no surrogates
    } else if (Lead >= 0xF0 && Lead <= 0xF4) {
        Length = 4;
        if (Lead == 0xF0)
            Low = 0x90;  // no overlong forms
        else if (Lead == 0xF4)
            High = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (int K = 1; K < Length; ++K) {
        if (At + K >= Text.size()) return -K;
        const unsigned char B = Byte(At + K);
        if (K == 1 ? (B < Low || B > High) : (B < 0x80 || B > 0xBF)) return -K;
    }
    return Length;
}

}  // namespace

void AppendJsonString(std::string &Out, std::string_view Text) {
    static constexpr char Digits[] = "0123456789abcdef";
    Out += '"';
    size_t I = 0;
    while (I < Text.size()) {
        // A run that goes out as it is.
        size_t Run = I;
        while (Run < Text.size()) {
            const auto C = static_cast<unsigned char>(Text[Run]);
            if (C < 0x20 || C == '"' || C == '\\' || C >= 0x80) break;
            ++Run;
        }
        Out.append(Text.data() + I, Run - I);
        I = Run;
        if (I >= Text.size()) break;
        const auto C = static_cast<unsigned char>(Text[I]);
        if (C >= 0x80) {
            const int Length = Utf8Sequence(Text, I);
            if (Length > 0) {
                Out.append(Text.data() + I, static_cast<size_t>(Length));
                I += static_cast<size_t>(Length);
            } else {
                Out += "\xEF\xBF\xBD";
                I += static_cast<size_t>(-Length);
            }
            continue;
        }
        switch (C) {
            case '"': Out += "\\\""; break;
            case '\\': Out += "\\\\"; break;
            case '\b': Out += "\\b"; break;
            case '\t': Out += "\\t"; break;
            case '\n': Out += "\\n"; break;
            case '\f': Out += "\\f"; break;
            case '\r': Out += "\\r"; break;
            default: {
                const char Escape[] = {'\\', 'u', '0', '0', Digits[C >> 4], Digits[C & 0x0F]};
                Out.append(Escape, sizeof Escape);
            }
        }
        ++I;
    }
    Out += '"';
}

namespace {

// A field written as JSON null when empty.
struct TOptionalText {
    const std::string &Text;
};
// The raw record, written as lowercase hex.
struct THexBytes {
    const TRecord &Bytes;
};

// The event's fields for its JSON forms, the one list both are made from:
// Visit(name, value) for each, in name order (the order of the json
// object's keys, so that the text written from it is the object's dump).
template <class TVisit>
void VisitEventFields(const TEvent &E, TVisit &&Visit) {
    const TDecoded &D = E.Decoded;
    Visit("by", TOptionalText{E.By});
    Visit("card", D.Card);
    Visit("controller", E.Controller);
    Visit("door", D.Door);
    Visit("event", D.Event);
    Visit("gateway", E.Gateway);
    Visit("granted", D.Granted);
    Visit("id", E.Id);
    Visit("live", E.Live);
    Visit("person", E.Person);
    Visit("raw", THexBytes{E.Raw});
    Visit("reason", TOptionalText{D.Reason});
    Visit("received_at", E.ReceivedAt);
    Visit("tag", E.Tag);
    Visit("time", TOptionalText{D.Time});
}

template <typename T>
void AppendValue(std::string &Out, T Value) {
    AppendNumber(Out, Value);
}
void AppendValue(std::string &Out, const TPersonRef &Person) {
    Out += "{\"id\":";
    AppendNumber(Out, Person.Id);
    Out += ",\"name\":";
    AppendJsonString(Out, Person.Name);
    Out += '}';
}
void AppendValue(std::string &Out, bool Value) { Out += Value ? "true" : "false"; }
template <typename T>
void AppendValue(std::string &Out, const std::optional<T> &Value) {
    if (Value)
        AppendValue(Out, *Value);
    else
        Out += "null";
}
void AppendValue(std::string &Out, const std::string &Text) { AppendJsonString(Out, Text); }
void AppendValue(std::string &Out, TOptionalText Text) { AppendOptionalText(Out, Text.Text); }
void AppendValue(std::string &Out, THexBytes Raw) {
    Out += '"';
    AppendHex(Out, Raw.Bytes.data(), Raw.Bytes.size());
    Out += '"';
}

template <typename T>
json JsonValue(const T &Value) {
    return json(Value);
}
json JsonValue(const TPersonRef &Person) { return json{{"id", Person.Id}, {"name", Person.Name}}; }
template <typename T>
json JsonValue(const std::optional<T> &Value) {
    return Value ? JsonValue(*Value) : json(nullptr);
}
json JsonValue(TOptionalText Text) { return Text.Text.empty() ? json(nullptr) : json(Text.Text); }
json JsonValue(THexBytes Raw) { return common::ToHex(Raw.Bytes.data(), Raw.Bytes.size()); }

}  // namespace

void AppendEventJson(std::string &Out, const TEvent &E) {
    char Separator = '{';
    VisitEventFields(E, [&](std::string_view Name, const auto &Value) {
        Out += Separator;
        Separator = ',';
        Out += '"';
        Out.append(Name);
        Out += "\":";
        AppendValue(Out, Value);
    });
    Out += '}';
}

std::string EventJsonText(const TEvent &E) {
    std::string Out;
    Out.reserve(384);
    AppendEventJson(Out, E);
    return Out;
}

json EventJson(const TEvent &E) {
    json J = json::object();
    VisitEventFields(E, [&](const char *Name, const auto &Value) { J[Name] = JsonValue(Value); });
    return J;
}

const char *const EventCsvHeader =
    "id,controller,tag,raw,received_at,gateway,card,door,event,granted,reason,time,live,person_id,"
    "person_name,by\r\n";

void AppendEventCsvRow(std::string &Out, const TEvent &E) {
    const TDecoded &D = E.Decoded;
    AppendNumber(Out, E.Id);
    Out += ',';
    AppendCsvField(Out, E.Controller);
    Out += ',';
    AppendNumber(Out, E.Tag);
    Out += ',';
    AppendHex(Out, E.Raw.data(), E.Raw.size());
    Out += ',';
    AppendCsvField(Out, E.ReceivedAt);
    Out += ',';
    AppendCsvField(Out, E.Gateway);
    Out += ',';
    if (D.Card) AppendNumber(Out, *D.Card);
    Out += ',';
    if (D.Door) AppendNumber(Out, *D.Door);
    Out += ',';
    AppendCsvField(Out, D.Event);
    Out += ',';
    if (D.Granted) Out += *D.Granted ? "true" : "false";
    Out += ',';
    AppendCsvField(Out, D.Reason);
    Out += ',';
    AppendCsvField(Out, D.Time);
    Out += ',';
    if (E.Live) Out += *E.Live ? "true" : "false";
    Out += ',';
    if (E.Person) AppendNumber(Out, E.Person->Id);
    Out += ',';
    if (E.Person) AppendCsvField(Out, E.Person->Name);
    Out += ',';
    AppendCsvField(Out, E.By);
    Out += "\r\n";
}

std::string EventCsvRow(const TEvent &E) {
    std::string Row;
    Row.reserve(160);
    AppendEventCsvRow(Row, E);
    return Row;
}

}  // namespace virede::gateway
