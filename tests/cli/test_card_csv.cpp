// The card fields and their CSV and JSON forms (tools/cli/CardCsv.h), on
// their own: what a row becomes, and which rows are refused and why.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CardCsv.h"

namespace {

using namespace virede::cli;

// Checks how card data in CSV and JSON becomes entries, and which inputs are refused with what
// reasons. Each test hands text to ParseCardCsv or parsed JSON to CardFromJson and looks at the
// entry or at the errors; CSV also has an error for the text as a whole. Refusals are tables that
// pair an input with a fragment of the expected reason. Joined flattens a list of reasons into one
// string, so that a fragment can be searched for in it and the whole list shown on failure.
std::string Joined(const std::vector<std::string> &Errors) {
    std::string Text;
    for (const std::string &E : Errors) Text += (Text.empty() ? "" : " | ") + E;
    return Text;
}

TEST(CardCsv, RowsBecomeEntriesWithTheirLineNumbers) {
    // The columns stand in an unusual order with blanks around their names, so the header alone
    // decides which field is which. Both line endings, quoted fields and a last line without a
    // newline are mixed in.
    const TCsvCards Cards = ParseCardCsv(
        "\xEF\xBB\xBF# comment before the header, behind a byte order mark\r\n"
        " value32 , card,list , alt,start,end,value16\r\n"
        "0x04030201,305419896,5,yes,2024-03-15,2025-12-31,300\r\n"
        "\r\n"
        ",7,,,,,\n"
        "0,\"4294967295\",\"65535\",\"off\",,,0x10\n"
        "# the end");
    ASSERT_TRUE(Cards.Error.empty()) << Cards.Error;
    ASSERT_EQ(Cards.Rows.size(), 3u);
    EXPECT_EQ(Cards.Rows[0].Line, 3);
    EXPECT_EQ(Cards.Rows[1].Line, 5);
    EXPECT_EQ(Cards.Rows[2].Line, 6);
    for (const TCsvCardRow &Row : Cards.Rows) ASSERT_TRUE(Row.Entry) << Joined(Row.Errors);

    const TCardEntry &A = *Cards.Rows[0].Entry;
    EXPECT_EQ(A.Card, 305419896u);
    EXPECT_EQ(A.SortedIndex, 5);
    EXPECT_EQ(A.Value32, 0x04030201u);
    EXPECT_EQ(A.Value16, 300);
    EXPECT_TRUE(A.Alt);
    ASSERT_TRUE(A.Start && A.End);
    EXPECT_EQ(A.Start->Day, 15);
    EXPECT_EQ(A.End->Year, 2025);

    const TCardEntry &B = *Cards.Rows[1].Entry;  // the defaults
    EXPECT_EQ(B.Card, 7u);
    EXPECT_FALSE(B.SortedIndex);
    EXPECT_FALSE(B.Start || B.End);
    EXPECT_EQ(B.Value16, 0);
    EXPECT_EQ(B.Value32, 0u);
    EXPECT_FALSE(B.Alt);

    // The largest card number and list place that fit, from quoted fields. One more of either,
    // 4294967296 or 65536, is refused in the next test.
    EXPECT_EQ(Cards.Rows[2].Entry->Card, 4294967295u);
    EXPECT_EQ(Cards.Rows[2].Entry->SortedIndex, 65535);
    EXPECT_EQ(Cards.Rows[2].Entry->Value16, 16);
}

TEST(CardCsv, BadRowsAreRefusedEachWithItsReasons) {
    struct TCase {
        const char *Row;   // under the header card,list,start,end,value16,value32,alt
        const char *Says;  // part of the reasons
    };
    // 0x10 is refused as a card number although value16 takes it in the test above.
    const TCase Cases[] = {
        {",unsorted,,,,,", "card: a card number is needed"},
        {"4294967296,,,,,,", "card: '4294967296'"},
        {"0x10,,,,,,", "card: '0x10'"},
        {"1,65536,,,,,", "list: '65536'"},
        {"1,sorted,,,,,", "list: 'sorted'"},
        {"1,,2024-01-01,,,,", "end: a start date needs an end date"},
        {"1,,,2024-01-01,,,", "start: an end date needs a start date"},
        {"1,,2024-02-30,2024-03-01,,,", "start: '2024-02-30'"},
        {"1,,2024-03-02,2024-03-01,,,", "end: '2024-03-01' is before the start date '2024-03-02'"},
        {"1,,1999-12-31,2024-03-01,,,", "start: '1999-12-31' is not from 2000-01-01"},
        {"1,,,,65536,,", "value16: '65536'"},
        {"1,,,,,-1,", "value32: '-1'"},
        {"1,,,,,,maybe", "alt: 'maybe'"},
        {"1,unsorted,,,,,on", "alt: the alternative code is for the sorted list only"},
        {"1,2,3", "3 fields where the header has 7"},
        {"\"1,,,,,,", "a quote is not closed"},
        {"\"1\"x,,,,,,", "a quote is not closed"},
    };
    for (const TCase &Case : Cases) {
        const TCsvCards Cards = ParseCardCsv(
            std::string("card,list,start,end,value16,value32,alt\n") + Case.Row + "\n");
        // A bad row is no error of the whole text: Error stays empty and the row is still listed,
        // with its reasons in place of an entry.
        ASSERT_TRUE(Cards.Error.empty()) << Case.Row;
        ASSERT_EQ(Cards.Rows.size(), 1u) << Case.Row;
        const TCsvCardRow &Row = Cards.Rows[0];
        EXPECT_EQ(Row.Line, 2);
        EXPECT_FALSE(Row.Entry) << Case.Row;
        EXPECT_NE(Joined(Row.Errors).find(Case.Says), std::string::npos)
            << Case.Row << ": " << Joined(Row.Errors);
    }
    // Each bad field of a row is told.
    const TCsvCards Two = ParseCardCsv("card,value16,alt\nx,99999,maybe\n");
    ASSERT_EQ(Two.Rows.size(), 1u);
    // The card x, the value 99999 and the word maybe are each wrong; checking goes on after the
    // first fault, so there are three reasons.
    EXPECT_EQ(Two.Rows[0].Errors.size(), 3u) << Joined(Two.Rows[0].Errors);
}

TEST(CardCsv, AHeaderThatNamesNoCardsRefusesTheWholeText) {
    for (const char *Text : {"", "# only a comment\n", "list,start\n1,2024-01-01\n",
                             "card,colour\n1,red\n", "card,card\n1,2\n", "\"card\n"}) {
        const TCsvCards Cards = ParseCardCsv(Text);
        EXPECT_FALSE(Cards.Error.empty()) << Text;
        // No row may come out even where a data row follows the bad header.
        EXPECT_TRUE(Cards.Rows.empty()) << Text;
    }
    EXPECT_NE(ParseCardCsv("card,colour\n").Error.find("'colour'"), std::string::npos);
}

TEST(CardCsv, TheJsonFormTakesTheSameFields) {
    // Numbers are taken as JSON numbers or as text: 0x12C is 256 + 44 = 300.
    const TCardResult A = CardFromJson(nlohmann::json::parse(
        R"({"card": 305419896, "list": 5, "start": "2024-03-15", "end": "2025-12-31",
            "value16": "0x12C", "value32": 67305985, "alt": true})"));
    ASSERT_TRUE(A.Entry) << Joined(A.Errors);
    EXPECT_EQ(A.Entry->SortedIndex, 5);
    EXPECT_EQ(A.Entry->Value16, 300);
    EXPECT_TRUE(A.Entry->Alt);
    // Back to JSON and in again: the same entry.
    const TCardResult Again = CardFromJson(CardToJson(*A.Entry));
    ASSERT_TRUE(Again.Entry) << Joined(Again.Errors);
    // Compared in JSON form, which covers every field that CardToJson writes.
    EXPECT_EQ(CardToJson(*Again.Entry), CardToJson(*A.Entry));
    EXPECT_EQ(CardToJson(*CardFromJson({{"card", 1}}).Entry)["list"], "unsorted");

    struct TCase {
        const char *Json;
        const char *Says;
    };
    const TCase Cases[] = {
        {R"({"list": 1})", "card: a card number is needed"},
        {R"({"card": -1})", "card: '-1'"},
        {R"({"card": 1.5})", "card: '1.5'"},
        {R"({"card": 1, "colour": "red"})", "colour: not a field of a card"},
        {R"({"card": 1, "list": "unsorted", "alt": true})", "alt: the alternative code"},
        {R"({"card": 1, "start": "2024-05-01", "end": "2024-04-01"})", "is before the start"},
        {R"([1, 2])", "a card is an object"},
    };
    // Each text is valid JSON, so parse succeeds and the refusal comes from CardFromJson.
    for (const TCase &Case : Cases) {
        const TCardResult R = CardFromJson(nlohmann::json::parse(Case.Json));
        EXPECT_FALSE(R.Entry) << Case.Json;
        EXPECT_NE(Joined(R.Errors).find(Case.Says), std::string::npos)
            << Case.Json << ": " << Joined(R.Errors);
    }
}

}  // namespace
