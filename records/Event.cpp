#include "records/Event.h"

#include <array>
#include <charconv>
#include <cstring>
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

// Bytes that do not go out as they are in a JSON string: control
// characters, the quote and the backslash (escaped), and 0x80 and up (a
// UTF-8 sequence, checked).
constexpr auto Special = [] {
    std::array<bool, 256> Table{};
    for (int C = 0; C < 256; ++C) Table[C] = C < 0x20 || C == '"' || C == '\\' || C >= 0x80;
    return Table;
}();

// The most bytes a text of Count bytes takes as a JSON string: a control
// character takes 6 (\u00XX), an ill-formed byte 3 (U+FFFD), anything
// else what it takes in the text; and the quotes.
constexpr size_t JsonStringBound(size_t Count) { return 2 + 6 * Count; }

// Text as a JSON string at P, which has room for JsonStringBound of its
// size; gives the end of what was written.
char *PutJsonString(char *P, std::string_view Text) {
    static constexpr char Digits[] = "0123456789abcdef";
    const char *S = Text.data();
    const char *const End = S + Text.size();
    *P++ = '"';
    for (;;) {
        // A run that goes out as it is.
        const char *Run = S;
        while (Run != End && !Special[static_cast<unsigned char>(*Run)]) ++Run;
        if (Run != S) std::memcpy(P, S, static_cast<size_t>(Run - S));  // S may be null
        P += Run - S;
        S = Run;
        if (S == End) break;
        const auto C = static_cast<unsigned char>(*S);
        if (C >= 0x80) {
            const size_t At = static_cast<size_t>(S - Text.data());
            const int Length = Utf8Sequence(Text, At);
            if (Length > 0) {
                std::memcpy(P, S, static_cast<size_t>(Length));
                P += Length;
                S += Length;
            } else {
                std::memcpy(P, "\xEF\xBF\xBD", 3);
                P += 3;
                S += -Length;
            }
            continue;
        }
        *P++ = '\\';
        switch (C) {
            case '"': *P++ = '"'; break;
            case '\\': *P++ = '\\'; break;
            case '\b': *P++ = 'b'; break;
            case '\t': *P++ = 't'; break;
            case '\n': *P++ = 'n'; break;
            case '\f': *P++ = 'f'; break;
            case '\r': *P++ = 'r'; break;
            default:
                std::memcpy(P, "u00", 3);
                P[3] = Digits[C >> 4];
                P[4] = Digits[C & 0x0F];
                P += 5;
        }
        ++S;
    }
    *P++ = '"';
    return P;
}

}  // namespace

void AppendJsonString(std::string &Out, std::string_view Text) {
    const size_t At = Out.size();
    Out.resize(At + JsonStringBound(Text.size()));
    char *const End = PutJsonString(Out.data() + At, Text);
    Out.resize(static_cast<size_t>(End - Out.data()));
}

namespace {

// A field written as JSON null when empty.
struct TOptionalText {
    std::string_view Text;
};
// The raw record, written as lowercase hex.
struct THexBytes {
    const TRecord &Bytes;
};
// The card's holder: {"id": N, "name": "..."}.
struct TPersonView {
    int64_t Id;
    std::string_view Name;
};

// The event's fields for its JSON forms, the one list both are made from:
// Visit(name, value) for each, in name order (the order of the json
// object's keys, so that the text written from it is the object's dump).
template <class TVisit>
void VisitEventFields(const TEventView &E, TVisit &&Visit) {
    Visit("by", TOptionalText{E.By});
    Visit("card", E.Card);
    Visit("controller", E.Controller);
    Visit("door", E.Door);
    Visit("event", E.Event);
    Visit("gateway", E.Gateway);
    Visit("granted", E.Granted);
    Visit("id", E.Id);
    Visit("live", E.Live);
    Visit("person",
          E.HasPerson ? std::optional<TPersonView>({E.PersonId, E.PersonName}) : std::nullopt);
    Visit("raw", THexBytes{E.Raw});
    Visit("reason", TOptionalText{E.Reason});
    Visit("received_at", E.ReceivedAt);
    Visit("tag", E.Tag);
    Visit("time", TOptionalText{E.Time});
}

// The text writer: each value at P, which has room for it (EventBound).
template <size_t N>
char *Put(char *P, const char (&Literal)[N]) {
    std::memcpy(P, Literal, N - 1);
    return P + N - 1;
}
template <typename T>
char *PutValue(char *P, T Value) {
    return std::to_chars(P, P + 24, Value).ptr;  // 24 digits hold any 64-bit integer
}
char *PutValue(char *P, bool Value) { return Value ? Put(P, "true") : Put(P, "false"); }
char *PutValue(char *P, std::string_view Text) { return PutJsonString(P, Text); }
char *PutValue(char *P, TOptionalText Text) {
    return Text.Text.empty() ? Put(P, "null") : PutJsonString(P, Text.Text);
}
char *PutValue(char *P, TPersonView Person) {
    P = Put(P, "{\"id\":");
    P = PutValue(P, Person.Id);
    P = Put(P, ",\"name\":");
    P = PutJsonString(P, Person.Name);
    *P++ = '}';
    return P;
}
char *PutValue(char *P, THexBytes Raw) {
    static constexpr char Digits[] = "0123456789abcdef";
    *P++ = '"';
    for (const uint8_t Byte : Raw.Bytes) {
        *P++ = Digits[Byte >> 4];
        *P++ = Digits[Byte & 0x0F];
    }
    *P++ = '"';
    return P;
}
template <typename T>
char *PutValue(char *P, const std::optional<T> &Value) {
    return Value ? PutValue(P, *Value) : Put(P, "null");
}

// The most bytes the event's JSON text takes: the names, the punctuation,
// the numbers, the hex and the literals stay under 512; each text adds
// JsonStringBound of its size.
size_t EventBound(const TEventView &E) {
    const size_t Texts = E.Controller.size() + E.ReceivedAt.size() + E.Gateway.size() +
                         E.Event.size() + E.Reason.size() + E.Time.size() + E.PersonName.size() +
                         E.By.size();
    return 512 + 6 * Texts;
}

template <typename T>
json JsonValue(const T &Value) {
    return json(Value);
}
json JsonValue(std::string_view Text) { return json(std::string(Text)); }
json JsonValue(TPersonView Person) {
    return json{{"id", Person.Id}, {"name", std::string(Person.Name)}};
}
template <typename T>
json JsonValue(const std::optional<T> &Value) {
    return Value ? JsonValue(*Value) : json(nullptr);
}
json JsonValue(TOptionalText Text) {
    return Text.Text.empty() ? json(nullptr) : json(std::string(Text.Text));
}
json JsonValue(THexBytes Raw) { return common::ToHex(Raw.Bytes.data(), Raw.Bytes.size()); }

}  // namespace

TEventView ViewOf(const TEvent &E) {
    TEventView V;
    V.Id = E.Id;
    V.Controller = E.Controller;
    V.Tag = E.Tag;
    V.Raw = E.Raw;
    V.ReceivedAt = E.ReceivedAt;
    V.Gateway = E.Gateway;
    V.Card = E.Decoded.Card;
    V.Door = E.Decoded.Door;
    V.Event = E.Decoded.Event;
    V.Granted = E.Decoded.Granted;
    V.Reason = E.Decoded.Reason;
    V.Time = E.Decoded.Time;
    V.Live = E.Live;
    if (E.Person) {
        V.HasPerson = true;
        V.PersonId = E.Person->Id;
        V.PersonName = E.Person->Name;
    }
    V.By = E.By;
    return V;
}

void AppendEventJson(std::string &Out, const TEventView &E) {
    const size_t At = Out.size();
    Out.resize(At + EventBound(E));
    char *P = Out.data() + At;
    char Separator = '{';
    VisitEventFields(E, [&](std::string_view Name, const auto &Value) {
        *P++ = Separator;
        Separator = ',';
        *P++ = '"';
        std::memcpy(P, Name.data(), Name.size());
        P += Name.size();
        P = Put(P, "\":");
        P = PutValue(P, Value);
    });
    *P++ = '}';
    Out.resize(static_cast<size_t>(P - Out.data()));
}

void AppendEventJson(std::string &Out, const TEvent &E) { AppendEventJson(Out, ViewOf(E)); }

std::string EventJsonText(const TEvent &E) {
    std::string Out;
    Out.reserve(384);
    AppendEventJson(Out, E);
    return Out;
}

json EventJson(const TEvent &E) {
    json J = json::object();
    VisitEventFields(ViewOf(E),
                     [&](const char *Name, const auto &Value) { J[Name] = JsonValue(Value); });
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
