// Card entries for batch loading: the fields of one card, their check,
// and the CSV file form that `virede card import` reads.  Plain C++ (plus
// nlohmann-json for the JSON form), no command-line library, so that other
// programs can take cards in the same form.  Needs Parse.cpp.
//
// The fields, by name (the CSV header names and the JSON keys alike):
//
//   card     card number, decimal, 0 to 4294967295 (required)
//   list     "unsorted" (default), or the position 0 to 65535 in the
//            sorted list
//   start    first day of validity, YYYY-MM-DD, 2000-01-01 to 2099-12-31
//   end      last day of validity; start and end come together or not at
//            all (then the library's default period is sent), and start
//            is not after end
//   value16  16-bit value of the entry, 0 to 65535 (default 0)
//   value32  32-bit value of the entry, 0 to 4294967295 (default 0)
//   alt      sorted list only: send with the alternative command code,
//            on/off, yes/no, true/false, 1/0 (default off)
//
// Numbers are decimal or hex behind 0x (the card number decimal only).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Parse.h"

namespace virede::cli {

// The column names of the CSV header, in the documented order.
inline constexpr const char *CardFieldNames[] = {"card",    "list",    "start", "end",
                                                 "value16", "value32", "alt"};

struct TCardEntry {
    uint32_t Card = 0;
    std::optional<uint16_t> SortedIndex;  // empty: the unsorted list
    std::optional<TDate> Start;           // both or neither
    std::optional<TDate> End;
    uint16_t Value16 = 0;
    uint32_t Value32 = 0;
    bool Alt = false;
};

// The problems of an entry that its types let through: one date without
// the other, a start after the end, a year outside 2000 to 2099, --alt on
// the unsorted list.  Empty when the entry can be sent.
std::vector<std::string> ValidateCard(const TCardEntry &Entry);

// The fields of one card as texts (absent or empty: the default).
struct TCardFields {
    std::string Card, List, Start, End, Value16, Value32, Alt;
};

struct TCardResult {
    std::optional<TCardEntry> Entry;  // set when Errors is empty
    std::vector<std::string> Errors;  // each names its field
};

// Reads and validates the fields of one card.
TCardResult ParseCard(const TCardFields &Fields);

// The JSON form: an object with the keys above; numbers may be JSON
// numbers or texts, alt a Boolean or a text.  Unknown keys are errors.
TCardResult CardFromJson(const nlohmann::json &Object);
nlohmann::json CardToJson(const TCardEntry &Entry);

// One data line of a CSV text.
struct TCsvCardRow {
    int Line = 0;                     // 1-based line number in the text
    std::optional<TCardEntry> Entry;  // set when Errors is empty
    std::vector<std::string> Errors;
};

struct TCsvCards {
    std::string Error;  // a problem of the whole text (its header); then no rows
    std::vector<TCsvCardRow> Rows;
};

// Parses a CSV text: a header line naming the columns (any order, each at
// most once, "card" required), then one card per line.  Fields are
// separated by commas and may be quoted with double quotes ("" inside a
// quoted field is one quote); blanks around a field are ignored.  Empty
// lines and lines whose first character is '#' are skipped; a line with
// more or fewer fields than the header is an error of that row.  A UTF-8
// byte order mark in front is skipped.
TCsvCards ParseCardCsv(std::string_view Text);

}  // namespace virede::cli
