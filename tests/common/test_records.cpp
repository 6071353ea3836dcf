// The stored event's JSON object and CSV row, the one form that the API,
// the event stream, the MQTT events topic and the CSV download give.
#include <gtest/gtest.h>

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
    return E;
}

TEST(RecordsEvent, JsonAndCsvCarryTheSameFields) {
    const TEvent E = CardEvent();
    const nlohmann::json J = EventJson(E);
    EXPECT_EQ(J.dump(),
              R"({"card":1000001,"controller":"front","door":1,"event":"denied","gateway":"gw-1",)"
              R"("granted":false,"id":42,"raw":"000f4241010232bfaabb01810201",)"
              R"("reason":"unknown-card","received_at":"2026-12-24T10:00:00.123Z","tag":513,)"
              R"("time":"2026-12-24T10:04:43"})");
    EXPECT_EQ(EventCsvRow(E), "42,front,513,000f4241010232bfaabb01810201,2026-12-24T10:00:00.123Z,gw-1,"
                              "1000001,1,denied,false,unknown-card,2026-12-24T10:04:43\r\n");
    EXPECT_STREQ(EventCsvHeader,
                 "id,controller,tag,raw,received_at,gateway,card,door,event,granted,reason,time\r\n");
}

TEST(RecordsEvent, MissingFieldsAreNullOrEmptyAndTextIsQuoted) {
    TEvent E;
    E.Id = 7;
    E.Controller = "a,b";
    E.Gateway = "say \"hi\"";
    E.ReceivedAt = "line\nbreak";
    E.Decoded.Event = "event-7f";
    const nlohmann::json J = EventJson(E);
    for (const char *Null : {"card", "door", "granted", "reason", "time"})
        EXPECT_TRUE(J[Null].is_null()) << Null;
    EXPECT_EQ(EventCsvRow(E), "7,\"a,b\",0,0000000000000000000000000000,\"line\nbreak\","
                              "\"say \"\"hi\"\"\",,,event-7f,,,\r\n");
}

}  // namespace
}  // namespace virede::gateway
