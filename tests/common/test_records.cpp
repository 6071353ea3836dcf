// The stored event's JSON object and CSV row, the one form that the API,
// the event stream, the MQTT events topic and the CSV download give.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "records/Event.h"

namespace virede::gateway {
namespace {

TEvent CardEvent() {
    TEvent E;
    E.Id = 42;
    E.Controller = "front";
    E.Tag = 513;
    E.Raw = {0x00, 0x0f, 0x42, 0x41, 0x01, 0x02, 0x32, 0xbf, 0xaa, 0xbb, 0x01, 0x81, 0x02, 0x01};
    E.ReceivedAt = "2026-12-24T10:00:00.123Z";
    E.Gateway = "gw-1";
    E.Decoded = FindLayout("sim")->Decode(E.Raw);
    E.Live = true;
    return E;
}

TEST(RecordsEvent, JsonAndCsvCarryTheSameFields) {
    const TEvent E = CardEvent();
    const nlohmann::json J = EventJson(E);
    EXPECT_EQ(J.dump(),
              R"({"by":null,"card":1000001,"controller":"front","door":1,"event":"denied",)"
              R"("gateway":"gw-1",)"
              R"("granted":false,"id":42,"live":true,"person":null,)"
              R"("raw":"000f4241010232bfaabb01810201",)"
              R"("reason":"unknown-card","received_at":"2026-12-24T10:00:00.123Z","tag":513,)"
              R"("time":"2026-12-24T10:04:43"})");
    EXPECT_EQ(EventCsvRow(E),
              "42,front,513,000f4241010232bfaabb01810201,2026-12-24T10:00:00.123Z,gw-1,"
              "1000001,1,denied,false,unknown-card,2026-12-24T10:04:43,true,,,\r\n");
    EXPECT_STREQ(EventCsvHeader,
                 "id,controller,tag,raw,received_at,gateway,card,door,event,granted,reason,time,"
                 "live,person_id,person_name,by\r\n");
    TEvent Backlog = E;
    Backlog.Live = false;
    EXPECT_FALSE(EventJson(Backlog)["live"].get<bool>());
    EXPECT_TRUE(EventCsvRow(Backlog).ends_with(",2026-12-24T10:04:43,false,,,\r\n"));
    // The card's holder: an object in the JSON, two columns in the CSV.
    TEvent Held = E;
    Held.Person = TPersonRef{17, "Ada, \"the\" Example"};
    EXPECT_EQ(EventJson(Held)["person"],
              (nlohmann::json{{"id", 17}, {"name", "Ada, \"the\" Example"}}));
    EXPECT_TRUE(EventCsvRow(Held).ends_with(",true,17,\"Ada, \"\"the\"\" Example\",\r\n"));
    // A door command's record names who sent it, in both forms.
    TEvent Commanded = E;
    Commanded.By = "alice, front desk";
    EXPECT_EQ(EventJson(Commanded)["by"], "alice, front desk");
    EXPECT_TRUE(EventCsvRow(Commanded).ends_with(",true,,,\"alice, front desk\"\r\n"));
}

TEST(RecordsEvent, MissingFieldsAreNullOrEmptyAndTextIsQuoted) {
    TEvent E;
    E.Id = 7;
    E.Controller = "a,b";
    E.Gateway = "say \"hi\"";
    E.ReceivedAt = "line\nbreak";
    E.Decoded.Event = "event-7f";
    const nlohmann::json J = EventJson(E);
    for (const char *Null : {"by", "card", "door", "granted", "reason", "time", "live", "person"})
        EXPECT_TRUE(J[Null].is_null()) << Null;
    EXPECT_EQ(EventCsvRow(E),
              "7,\"a,b\",0,0000000000000000000000000000,\"line\nbreak\","
              "\"say \"\"hi\"\"\",,,event-7f,,,,,,,\r\n");
}

// The JSON text written straight into a buffer is byte for byte the json
// object's dump, in the form the outlets send (invalid UTF-8 replaced).
std::string Dumped(const TEvent &E) {
    return EventJson(E).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(RecordsEventJsonText, IsTheObjectsDumpForEveryKindOfEvent) {
    std::vector<TEvent> Table;
    for (const TRecordLayout &Layout : Layouts()) {
        // Every event and reason byte, so every event type (known or not),
        // card and door events, with and without a reason.
        for (int Type = 0; Type < 256; ++Type) {
            TEvent E = CardEvent();
            E.Id = 1000 + Type;
            E.Raw[4] = static_cast<uint8_t>(Type % 5);
            E.Raw[5] = static_cast<uint8_t>(Type);
            E.Raw[11] = static_cast<uint8_t>(Type % 2 ? 0x00 : Type * 7);
            E.Decoded = Layout.Decode(E.Raw);
            // live: true, false and unknown (stored before it was recorded)
            E.Live = Type % 3 == 0 ? std::optional<bool>() : std::optional<bool>(Type % 3 == 1);
            Table.push_back(E);
        }
    }
    TEvent Empty;  // every optional field null, every text empty
    Table.push_back(Empty);
    TEvent Big = CardEvent();
    Big.Id = std::numeric_limits<int64_t>::max();
    Big.Tag = 65535;
    Big.Decoded.Card = std::numeric_limits<uint32_t>::max();
    Big.Decoded.Door = std::numeric_limits<int>::min();
    Big.Decoded.Granted = true;
    Big.Raw.fill(0xff);
    Table.push_back(Big);
    TEvent Negative = Big;
    Negative.Id = std::numeric_limits<int64_t>::min();
    Negative.Decoded.Door = -1;
    Negative.Decoded.Card = 0;
    Negative.Person = TPersonRef{std::numeric_limits<int64_t>::min(), ""};
    Table.push_back(Negative);
    // Texts as a store may hold them: odd controller names and gateway ids.
    using namespace std::string_literals;
    for (const std::string &Text :
         {"front door"s, "say \"hi\""s, "back\\slash"s, "tab\there"s, "nl\ncr\rff\fbs\b"s,
          "nul\0x"s, "\x01\x1f\x7f"s, "caf\xc3\xa9"s, "\xe2\x82\xac\xf0\x9f\x9a\xaa"s, "</script>"s,
          "\u00e9\u4e2d"s, "\xff"s, "\xc3"s, "\xe2\x82"s, "\xed\xa0\x80"s, "\xc0\xaf"s,
          "\xf4\x90\x80\x80"s,
          "a\x80"
          "b"s}) {
        TEvent E = CardEvent();
        E.Controller = Text;
        E.Gateway = Text + "-gw";
        E.Decoded.Reason = Text;
        E.Decoded.Time = Text;
        E.Person = TPersonRef{static_cast<int64_t>(Table.size()), Text};
        E.By = Text;
        Table.push_back(E);
    }
    for (const TEvent &E : Table) {
        std::string Out = "prefix";
        AppendEventJson(Out, E);
        EXPECT_EQ(Out, "prefix" + Dumped(E)) << E.Controller;
        EXPECT_EQ(EventJsonText(E), Dumped(E));
    }
}

TEST(RecordsEventJsonText, EscapesAnyBytesAsTheJsonLibraryDoes) {
    // Every single byte, then random strings weighted towards the bytes
    // that UTF-8 decoding turns on (leads, continuations, controls).
    std::vector<std::string> Texts;
    for (int B = 0; B < 256; ++B) Texts.push_back(std::string(1, static_cast<char>(B)));
    std::mt19937 Random(20);
    const unsigned char Odd[] = {0x00, 0x1f, 0x22, 0x5c, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    for (int N = 0; N < 20000; ++N) {
        std::string Text(Random() % 12, '\0');
        for (char &C : Text)
            C = static_cast<char>(Random() % 3 ? Odd[Random() % sizeof Odd] : Random() % 256);
        Texts.push_back(Text);
    }
    for (const std::string &Text : Texts) {
        std::string Out;
        AppendJsonString(Out, Text);
        ASSERT_EQ(Out, nlohmann::json(Text).dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace))
            << testing::PrintToString(Text);
    }
}

}  // namespace
}  // namespace virede::gateway
