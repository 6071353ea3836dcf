// The operations table, its argument checks and the record decoder: no
// controller needed.
#include <gtest/gtest.h>

#include <set>

#include "gateway/operations/OperationTable.h"
#include "gateway/operations/Outcome.h"
#include "RecordLayout.h"

namespace virede::gateway {
namespace {

using nlohmann::json;

// The arguments are kept as JSON text so that each case also goes through the parser and keeps the
// type it was written with: "7" stays a text and 7 a number.
struct TCase {
    const char *Operation;
    const char *Args;      // JSON
    const char *Expected;  // a part of the message; "" when the arguments pass
};

// Every field type and range is checked before anything is sent, with a
// message that names the field and what it takes.
TEST(LinksValidation, RefusesWhatCannotBeSentAndTakesWhatCan) {
    // Most limits are tried from just outside, such as door 0 and 256 for 1..255. Text for a
    // number passes for the door but not for seconds or card, while value32 also takes hex text:
    // "0x1ffffffff" is 8589934591 and too large for 32 bits. The dates include 29 February, valid
    // in 2024 but not in 2023, and a card valid for a single day.
    const TCase Cases[] = {
        {"door-open", R"({"door": 0})", "door: 0 is outside 1..255"},
        {"door-open", R"({"door": 256})", "door: 256 is outside 1..255"},
        {"door-open", R"({"door": -1})", "door: -1 is outside 1..255"},
        {"door-open", R"({"door": "abc"})", "door: must be a whole number"},
        {"door-open", R"({"door": 1.5})", "door: must be a whole number"},
        {"door-open", R"({"door": "7"})", ""},  // a path segment is text
        {"door-open", R"({"door": 1, "value_a": 256})", "value_a: 256 is outside 0..255"},
        {"door-open", R"({"door": 1, "valuea": 1})", "unknown field 'valuea'"},
        {"door-open", R"({})", "door: missing"},
        {"door-open", R"([1])", "must be a JSON object"},
        {"door-open-time", R"({"door": 1})", "seconds: missing"},
        {"door-open-time", R"({"door": 1, "seconds": 65536})",
         "seconds: 65536 is outside 0..65535"},
        {"door-open-time", R"({"door": 1, "seconds": "5"})", "seconds: must be a whole number"},
        {"clock", R"({"x": 1})", "unknown field 'x' (this operation takes no fields)"},
        {"time-zone", R"({"zone": 1, "ranges": ["10:00-09:00"]})",
         "ranges[0]: '10:00-09:00' ends before it starts"},
        {"time-zone", R"({"zone": 1, "ranges": ["08:00-09:00", "12:00-11:59"]})", "ranges[1]:"},
        {"time-zone", R"({"zone": 1, "ranges": ["08:00-24:00", "0:00-0:05"]})", ""},
        {"time-zone", R"({"zone": 1, "ranges": []})", ""},
        {"time-zone", R"({"zone": 1, "ranges": ["8-9"]})", "is not a range HH:MM-HH:MM"},
        {"time-zone", R"({"zone": 1, "ranges": ["08:60-09:00"]})", "is not a range"},
        {"time-zone", R"({"zone": 1, "ranges": "08:00-09:00"})", "ranges: must be an array"},
        {"time-zone", R"({"zone": 1, "ranges": [800]})", "ranges[0]: must be a text"},
        {"allow-any-card", R"({"allow": "yes"})", "allow: must be true or false"},
        {"allow-any-card", R"({"allow": 1})", "allow: must be true or false"},
        {"allow-any-card", R"({"allow": false})", ""},
        {"holiday", R"({"bytes": "010203"})", "bytes: 3 bytes given, exactly 4 needed"},
        {"holiday", R"({"bytes": "01 02 03 04"})", ""},
        {"holiday", R"({"bytes": "01020g04"})", "bytes: must be a text of exactly 4 bytes in hex"},
        {"holiday", R"({"bytes": 16909060})", "bytes: must be a text"},
        {"time-table", R"({"table": 3, "bytes": "0102030405060708090a0b"})", ""},
        {"time-table", R"({"table": 3, "bytes": "0102030405060708090a"})",
         "10 bytes given, exactly 11"},
        {"group", R"({"group": 2, "bits": 65535, "table": "00112233445566778899aabbccddeeff"})",
         ""},
        {"group", R"({"group": 2, "bits": 65536, "table": "00112233445566778899aabbccddeeff"})",
         "bits: 65536"},
        {"card-add", R"({"card": 1})", "list: missing"},
        {"card-add", R"({"card": 1, "list": "sorted"})",
         "list: 'sorted' is not one of \"unsorted\" or a number 0..65535"},
        {"card-add", R"({"card": 1, "list": 65536})", "list: 65536 is outside 0..65535"},
        {"card-add", R"({"card": 1, "list": true})", "list: must be"},
        {"card-add", R"({"card": 4294967296, "list": "unsorted"})",
         "card: 4294967296 is outside 0..4294967295"},
        {"card-add", R"({"card": "12", "list": "unsorted"})", "card: must be a whole number"},
        {"card-add", R"({"card": 4294967295, "list": "unsorted"})", ""},
        {"card-add", R"({"card": 1, "list": 3, "start": "2024-01-01"})", "give both dates"},
        {"card-add", R"({"card": 1, "list": 3, "end": "2024-01-01"})", "start is missing"},
        {"card-add", R"({"card": 1, "list": 3, "start": "2024-02-01", "end": "2024-01-31"})",
         "start: 2024-02-01 is after end 2024-01-31"},
        {"card-add", R"({"card": 1, "list": 3, "start": "1999-12-31", "end": "2024-01-31"})",
         "start: the year 1999 is outside 2000..2099"},
        {"card-add", R"({"card": 1, "list": 3, "start": "2023-02-29", "end": "2024-01-31"})",
         "start: must be a date YYYY-MM-DD"},
        {"card-add", R"({"card": 1, "list": 3, "start": "2024-02-29", "end": "2024-02-29"})", ""},
        {"card-add", R"({"card": 1, "list": "unsorted", "alt": true})",
         "alt: only for the sorted list"},
        {"card-add", R"({"card": 1, "list": 5, "alt": true, "value32": "0x01020304"})", ""},
        {"card-add", R"({"card": 1, "list": 5, "value32": "0x1ffffffff"})",
         "value32: 8589934591 is outside"},
        {"card-add", R"({"card": 1, "list": 5, "value16": 70000})",
         "value16: 70000 is outside 0..65535"},
        {"card-add", R"({"card": 1, "list": 5, "pin": 1234})", "unknown field 'pin'"},
    };
    for (const TCase &C : Cases) {
        const TOperation *Op = FindOperation(C.Operation);
        // The operation is dereferenced just below, so a misspelt name in the table has to end the
        // test here.
        ASSERT_NE(Op, nullptr) << C.Operation;
        // A fresh, non-const copy for each case, because the validation fills in defaults and
        // rewrites values in place.
        json Args = json::parse(C.Args);
        const std::string Message = ValidateArguments(*Op, Args);
        // Passing cases need their own branch: searching any message for an empty text succeeds,
        // so the other check could never fail for them.
        if (std::string(C.Expected).empty())
            EXPECT_EQ(Message, "") << C.Operation << " " << C.Args;
        else
            EXPECT_NE(Message.find(C.Expected), std::string::npos)
                << C.Operation << " " << C.Args << " gave: " << Message;
    }
}

TEST(LinksValidation, FillsDefaultsAndNormalisesForms) {
    // Validation does more than check. The command code reads the same object afterwards, so it
    // has to find numbers and defaults there whatever form the caller used.
    json Open = {{"door", "3"}};
    ASSERT_EQ(ValidateArguments(*FindOperation("door-open"), Open), "");
    // The whole object is compared, so this also shows that the text "3" became the number 3 and
    // that no other field was added.
    EXPECT_EQ(Open, (json{{"door", 3}, {"value_a", 0}, {"value_b", 0}}));

    json Card = {{"card", 77}, {"list", "unsorted"}, {"value32", "0x10"}};
    ASSERT_EQ(ValidateArguments(*FindOperation("card-add"), Card), "");
    // Read as hex, "0x10" is the number 16 and no longer a text.
    EXPECT_EQ(Card["value32"], 16);
    EXPECT_EQ(Card["value16"], 0);
    EXPECT_EQ(Card["alt"], false);
    // Dates have no default. They stay absent, so a card without a period of validity can still be
    // told from one with it.
    EXPECT_FALSE(Card.contains("start"));

    // Separators and upper case are accepted on input but removed, so every way of writing the
    // same bytes ends in one form.
    json Holiday = {{"bytes", "0A:0b:0C:0d"}};
    ASSERT_EQ(ValidateArguments(*FindOperation("holiday"), Holiday), "");
    EXPECT_EQ(Holiday["bytes"], "0a0b0c0d");
}

// The outlets make their commands from the table: its rows must agree
// with themselves.  (The HTTP routes of the rows: ApiRoutes in
// test_api_units.cpp.)
TEST(LinksTable, EveryRowIsCoherent) {
    std::set<std::string> Names;
    for (const TOperation &Op : Operations()) {
        SCOPED_TRACE(Op.Name);
        // insert() returns false in its second part when the name is already there. A repeated
        // name would leave one of the two rows out of reach for a lookup by name.
        EXPECT_TRUE(Names.insert(Op.Name).second) << "name twice";
        EXPECT_NE(Op.Run, nullptr);
        EXPECT_FALSE(Op.Summary.empty());
        // A new set for each operation: a field name may occur in several operations but only once
        // within one.
        std::set<std::string> Fields;
        for (const TArgument &A : Op.Arguments) {
            EXPECT_TRUE(Fields.insert(A.Name).second) << A.Name << " twice";
            EXPECT_FALSE(A.Description.empty()) << A.Name;
            if (A.Target) {
                // A target says what the operation acts on, such as the door, so it must not be
                // optional.
                EXPECT_TRUE(A.Required) << A.Name;
            }
        }
    }
    // The door commands (MQTT's among them) run with a door alone.
    for (const char *Door : {"door-open", "door-force-open", "door-force-close", "door-resume"}) {
        // For these commands every field other than the door needs a default, because a caller
        // such as MQTT may supply nothing else.
        const TOperation *Op = FindOperation(Door);
        ASSERT_NE(Op, nullptr) << Door;
        // Each of them changes the state of a door, so the table has to mark it as writing.
        EXPECT_TRUE(Op->Writes) << Door;
        json Args = {{"door", 1}};
        EXPECT_EQ(ValidateArguments(*Op, Args), "") << Door;
    }
}

TEST(LinksOutcome, NamesAndStatuses) {
    // The status alone does not identify an outcome, since Busy and StoreError are both 503; a
    // caller has to use the name to tell them apart.
    const std::tuple<TOutcome, const char *, int> Table[] = {
        {TOutcome::Accepted, "accepted", 200},      {TOutcome::Refused, "refused", 409},
        {TOutcome::NoReply, "no reply", 504},       {TOutcome::Busy, "busy", 503},
        {TOutcome::BadInput, "bad input", 400},     {TOutcome::NotFound, "not found", 404},
        {TOutcome::TooLarge, "too large", 413},     {TOutcome::NotOwner, "not owner", 421},
        {TOutcome::StoreError, "store error", 503},
    };
    for (const auto &[Outcome, Name, Status] : Table) {
        // The names are C strings, so the characters have to be compared and not the pointers.
        EXPECT_STREQ(OutcomeName(Outcome), Name);
        EXPECT_EQ(OutcomeStatus(Outcome), Status) << Name;
    }
}

// Builds a record from hex text, two digits per byte. The text must cover the whole record, which
// is 28 digits for its 14 bytes, because the loop runs over the size of the record and not over
// the text. In "000004d2..." byte 3 comes from digits 6 and 7, "d2", which is 210.
TRecord Record(const char *Hex) {
    TRecord R{};
    for (size_t i = 0; i < R.size(); ++i)
        R[i] = static_cast<uint8_t>(std::stoul(std::string(Hex + 2 * i, 2), nullptr, 16));
    return R;
}

TEST(LinksRecordLayout, DecodesTheSimulatorsRecords) {
    const TRecordLayout *Sim = FindLayout("sim");
    ASSERT_NE(Sim, nullptr);
    // An unknown layout name gives a null pointer and not a default layout, so callers have to
    // check the result.
    EXPECT_EQ(FindLayout("other"), nullptr);

    // Card 1234 granted at door 2 from the sorted list, 2024-02-29 23:59:59
    // (762566399 s after 2000-01-01), tag 0x0102.
    const TRecord Granted = Record(
        "000004d20201"
        "2d73d6ff"
        "01"
        "01"
        "0102");
    const TDecoded G = Sim->Decode(Granted);
    EXPECT_EQ(G.Card, 1234u);
    EXPECT_EQ(G.Door, 2);
    EXPECT_EQ(G.Event, "granted");
    EXPECT_EQ(G.Granted, true);
    EXPECT_EQ(G.Reason, "sorted-list");
    EXPECT_EQ(G.Time, "2024-02-29T23:59:59");
    // The tag is the last two bytes, high byte first: 01 02 is 0x0102, or 258, and not 0x0201.
    EXPECT_EQ(RecordTag(Granted), 0x0102);
    // Turning the bytes back into hex gives the text the record was made from, which checks Record
    // and ToHex against each other.
    EXPECT_EQ(ToHex(Granted.data(), Granted.size()), "000004d202012d73d6ff01010102");

    // The extremes: the largest card number must not turn negative, and a time of 0 is the start
    // of the year 2000. The reason byte 81 stands for an unknown card.
    const TDecoded Denied =
        Sim->Decode(Record("ffffffff0102"
                           "00000000"
                           "01"
                           "81"
                           "ffff"));
    EXPECT_EQ(Denied.Card, 4294967295u);
    // False differs from having no value: a denied card has a decision, while a door event below
    // has none.
    EXPECT_EQ(Denied.Granted, false);
    EXPECT_EQ(Denied.Event, "denied");
    EXPECT_EQ(Denied.Reason, "unknown-card");
    EXPECT_EQ(Denied.Time, "2000-01-01T00:00:00");

    // Door events: no card, no reason (byte 11 is the command code there).
    const TDecoded Forced =
        Sim->Decode(Record("000000000311"
                           "00015180"
                           "01"
                           "0a"
                           "0003"));
    // The card bytes are 0 here, but the field must be empty rather than hold card 0, so that a
    // door event is not taken for a swipe.
    EXPECT_FALSE(Forced.Card);
    EXPECT_FALSE(Forced.Granted);
    EXPECT_EQ(Forced.Event, "forced-open");
    EXPECT_EQ(Forced.Reason, "");
    EXPECT_EQ(Forced.Time, "2000-01-02T00:00:00");

    // An event code that the layout does not know still decodes, with the code in the name, so a
    // record of a new kind can be stored and not hold up the log.
    EXPECT_EQ(Sim->Decode(Record("0000000001"
                                 "7f"
                                 "00000000"
                                 "00"
                                 "00"
                                 "0000"))
                  .Event,
              "event-7f");
    // The same holds for an unknown reason on a granted card: event 01 with reason byte 44 becomes
    // "reason-44".
    EXPECT_EQ(Sim->Decode(Record("0000000101"
                                 "01"
                                 "00000000"
                                 "00"
                                 "44"
                                 "0000"))
                  .Reason,
              "reason-44");
}

TEST(LinksDoorState, NamesTheControllersStateByte) {
    EXPECT_EQ(DoorStateText(0), "closed");
    // States 1 and 2 share one name, so the text cannot be turned back into the byte.
    EXPECT_EQ(DoorStateText(1), "alarm");
    EXPECT_EQ(DoorStateText(2), "alarm");
    EXPECT_EQ(DoorStateText(3), "forced-open");
    EXPECT_EQ(DoorStateText(4), "forced-closed");
    EXPECT_EQ(DoorStateText(5), "open");
    // An unknown state keeps its value as two lower-case hex digits instead of being shown as one
    // of the known states.
    EXPECT_EQ(DoorStateText(0x9c), "state-9c");
}

}  // namespace
}  // namespace virede::gateway
