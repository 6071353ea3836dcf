#include "CardCsv.h"

#include <array>
#include <cstdio>

#include "common/TimeText.h"

namespace virede::cli {

namespace {

// The result is a view into the caller's characters and must not outlive them. A carriage return
// is taken off at the end only, for lines that end in CR LF.
std::string_view Trim(std::string_view Text) {
    while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t')) Text.remove_prefix(1);
    while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t' || Text.back() == '\r'))
        Text.remove_suffix(1);
    return Text;
}

std::string DateText(const TDate &D) {
    return common::DateText(D.Year, static_cast<unsigned>(D.Month), static_cast<unsigned>(D.Day));
}

// Strictly earlier: equal dates give false, so a card may start and end on the same day.
bool Before(const TDate &A, const TDate &B) {
    if (A.Year != B.Year) return A.Year < B.Year;
    if (A.Month != B.Month) return A.Month < B.Month;
    return A.Day < B.Day;
}

// Splits one line into fields; false for an unterminated quote or text
// after a closing quote.
bool SplitCsvLine(std::string_view Line, std::vector<std::string> &Fields) {
    // The caller uses one vector for all lines, so what the last line left must go. After a false
    // return it holds only the fields read so far.
    Fields.clear();
    size_t i = 0;
    // One field per pass. After a comma the loop runs again even at the end of the line, so "a,"
    // gives two fields, "a" and an empty one.
    for (;;) {
        while (i < Line.size() && (Line[i] == ' ' || Line[i] == '\t')) ++i;
        std::string Field;
        if (i < Line.size() && Line[i] == '"') {
            ++i;
            for (;;) {
                // A quoted field cannot run on into the next line, because ParseCardCsv cuts the
                // text at line ends first.
                if (i >= Line.size()) return false;
                if (Line[i] == '"') {
                    // Two quotes inside a quoted field stand for one: "a""b" is read as a"b.
                    if (i + 1 < Line.size() && Line[i + 1] == '"') {
                        Field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                // Quoted text is taken as it stands, with its commas and outer spaces.
                Field += Line[i++];
            }
            while (i < Line.size() && (Line[i] == ' ' || Line[i] == '\t' || Line[i] == '\r')) ++i;
            if (i < Line.size() && Line[i] != ',') return false;
        } else {
            const size_t Comma = Line.find(',', i);
            const size_t End = Comma == std::string_view::npos ? Line.size() : Comma;
            // Unquoted text loses its outer blanks; a quote further inside it is an ordinary
            // character.
            Field = std::string(Trim(Line.substr(i, End - i)));
            i = End;
        }
        Fields.push_back(std::move(Field));
        if (i >= Line.size()) return true;
        ++i;  // the comma
    }
}

}  // namespace

// Collects every problem rather than stopping at the first; an empty result means that the entry
// may be sent.
std::vector<std::string> ValidateCard(const TCardEntry &Entry) {
    std::vector<std::string> Errors;
    if (Entry.Start.has_value() != Entry.End.has_value())
        Errors.push_back(Entry.Start ? "end: a start date needs an end date"
                                     : "start: an end date needs a start date");
    for (const auto *Date : {&Entry.Start, &Entry.End}) {
        // The card's date text has a two-digit year, so 2100 would be sent as "00", the same as
        // 2000.
        if (*Date && ((*Date)->Year < 2000 || (*Date)->Year > 2099))
            Errors.push_back(std::string(Date == &Entry.Start ? "start" : "end") + ": '" +
                             DateText(**Date) + "' is not from 2000-01-01 to 2099-12-31");
    }
    if (Entry.Start && Entry.End && Before(*Entry.End, *Entry.Start))
        Errors.push_back("end: '" + DateText(*Entry.End) + "' is before the start date '" +
                         DateText(*Entry.Start) + "'");
    // SendCard has no place for Alt in the unsorted call, so without this check the setting would
    // be lost silently.
    if (Entry.Alt && !Entry.SortedIndex)
        Errors.push_back("alt: the alternative code is for the sorted list only");
    return Errors;
}

// Goes through all fields even after a failure, so that one pass tells every unreadable one. The
// result holds either an entry or errors, not both.
TCardResult ParseCard(const TCardFields &F) {
    TCardResult R;
    TCardEntry E;
    // Builds messages such as "value16: '70000' is not a number from 0 to 65535".
    auto Fail = [&R](const char *Field, const std::string &Text, const char *What) {
        R.Errors.push_back(std::string(Field) + ": '" + Text + "' is not " + What);
    };
    if (F.Card.empty()) {
        R.Errors.push_back("card: a card number is needed");
    } else if (const auto Card = ParseCardNumber(F.Card)) {
        E.Card = *Card;
    } else {
        Fail("card", F.Card, "a card number (decimal, 0 to 4294967295)");
    }
    // Both forms leave SortedIndex unset. Position 0 is a real one, so unsorted cannot be marked
    // by a zero.
    if (!F.List.empty() && F.List != "unsorted") {
        const auto Index = ParseNumber(F.List);
        // The range is checked before the cast, which would turn 65536 into position 0.
        if (Index && *Index <= 65535)
            E.SortedIndex = static_cast<uint16_t>(*Index);
        else
            Fail("list", F.List, "'unsorted' or a sorted position from 0 to 65535");
    }
    for (const bool IsStart : {true, false}) {
        const std::string &Text = IsStart ? F.Start : F.End;
        // A date that is not given stays unset; ValidateCard later refuses one without the other.
        if (Text.empty()) continue;
        const auto Date = ParseDate(Text);
        if (!Date)
            Fail(IsStart ? "start" : "end", Text, "a date YYYY-MM-DD");
        else
            (IsStart ? E.Start : E.End) = *Date;
    }
    if (!F.Value16.empty()) {
        const auto V = ParseNumber(F.Value16);
        if (V && *V <= 0xFFFF)
            E.Value16 = static_cast<uint16_t>(*V);
        else
            Fail("value16", F.Value16, "a number from 0 to 65535");
    }
    if (!F.Value32.empty()) {
        const auto V = ParseNumber(F.Value32);
        if (V && *V <= 0xFFFFFFFFu)
            E.Value32 = static_cast<uint32_t>(*V);
        else
            Fail("value32", F.Value32, "a number from 0 to 4294967295");
    }
    if (!F.Alt.empty()) {
        const auto V = ParseSwitch(F.Alt);
        // Asks whether the text could be read, not whether the switch is on; "off" gives a V that
        // is set and holds false.
        if (V)
            E.Alt = *V;
        else
            Fail("alt", F.Alt, "on or off");
    }
    // The checks of the whole entry only when every field could be read,
    // so that each problem is told once.
    if (R.Errors.empty()) R.Errors = ValidateCard(E);
    if (R.Errors.empty()) R.Entry = E;
    return R;
}

// Brings each value to the text a CSV field would hold, so that both inputs pass the same checks
// in ParseCard.
TCardResult CardFromJson(const nlohmann::json &Object) {
    TCardResult R;
    if (!Object.is_object()) {
        R.Errors.push_back(
            "a card is an object with the keys card, list, start, end, value16, "
            "value32, alt");
        return R;
    }
    TCardFields F;
    std::string *Targets[] = {&F.Card, &F.List, &F.Start, &F.End, &F.Value16, &F.Value32, &F.Alt};
    for (const auto &[Key, Value] : Object.items()) {
        size_t i = 0;
        while (i < std::size(CardFieldNames) && Key != CardFieldNames[i]) ++i;
        // An unknown key is an error, so that a misspelt one is not dropped unnoticed; the other
        // keys are still checked.
        if (i == std::size(CardFieldNames)) {
            R.Errors.push_back(Key + ": not a field of a card");
            continue;
        }
        // A null counts as not given. Negative numbers, fractions, lists and a boolean for a key
        // other than alt end in the error of the last branch.
        if (Value.is_string())
            *Targets[i] = Value.get<std::string>();
        else if (Value.is_number_unsigned())
            *Targets[i] = std::to_string(Value.get<uint64_t>());
        else if (Value.is_boolean() && Key == "alt")
            *Targets[i] = Value.get<bool>() ? "on" : "off";
        else if (!Value.is_null())
            R.Errors.push_back(Key + ": '" + Value.dump() + "' is not of the field's form");
    }
    // Stops before ParseCard, which would find the rejected field empty and might report it again,
    // as with a card number of 1.5.
    if (!R.Errors.empty()) return R;
    return ParseCard(F);
}

// Uses the keys and forms that CardFromJson takes: list is a number or "unsorted", and a date that
// is not set is left out.
nlohmann::json CardToJson(const TCardEntry &E) {
    nlohmann::json Object = {{"card", E.Card}, {"value16", E.Value16}, {"value32", E.Value32}};
    if (E.SortedIndex)
        Object["list"] = *E.SortedIndex;
    else
        Object["list"] = "unsorted";
    if (E.Start) Object["start"] = DateText(*E.Start);
    if (E.End) Object["end"] = DateText(*E.End);
    Object["alt"] = E.Alt;
    return Object;
}

// If Error is set, no usable header was found and Rows is empty. Otherwise Rows has one item for
// each line after the header that is neither blank nor a comment, good or bad.
TCsvCards ParseCardCsv(std::string_view Text) {
    TCsvCards Result;
    std::array<int, std::size(CardFieldNames)> Column;  // field -> column, -1 absent
    Column.fill(-1);
    size_t Columns = 0;
    bool HaveHeader = false;
    std::vector<std::string> Fields;
    int LineNumber = 0;
    // Spreadsheets often put a byte order mark in front.
    if (Text.substr(0, 3) == "\xEF\xBB\xBF") Text.remove_prefix(3);
    while (!Text.empty()) {
        const size_t Newline = Text.find('\n');
        const std::string_view Line =
            Newline == std::string_view::npos ? Text : Text.substr(0, Newline);
        // Moves only the start of the view, so Line stays valid. A last line without a line end
        // takes all that is left.
        Text.remove_prefix(Newline == std::string_view::npos ? Text.size() : Newline + 1);
        // Counted before blank and comment lines are skipped, so that messages give the line as an
        // editor shows it.
        ++LineNumber;
        const std::string_view Content = Trim(Line);
        if (Content.empty() || Content.front() == '#') continue;

        if (!HaveHeader) {
            if (!SplitCsvLine(Content, Fields)) {
                Result.Error = "line " + std::to_string(LineNumber) + ": the header is not CSV";
                return Result;
            }
            for (size_t c = 0; c < Fields.size(); ++c) {
                size_t i = 0;
                while (i < std::size(CardFieldNames) && Fields[c] != CardFieldNames[i]) ++i;
                // A comma at the end of the header also ends here, since it makes a column with an
                // empty name.
                if (i == std::size(CardFieldNames)) {
                    Result.Error = "line " + std::to_string(LineNumber) + ": '" + Fields[c] +
                                   "' is not a column (card,list,start,end,value16,value32,alt)";
                    return Result;
                }
                if (Column[i] >= 0) {
                    Result.Error = "line " + std::to_string(LineNumber) + ": column '" + Fields[c] +
                                   "' given twice";
                    return Result;
                }
                // The header "list,card" gives Column[0] = 1 for card and Column[1] = 0 for list,
                // so columns may come in any order.
                Column[i] = static_cast<int>(c);
            }
            if (Column[0] < 0) {
                Result.Error =
                    "line " + std::to_string(LineNumber) + ": the header names no 'card' column";
                return Result;
            }
            Columns = Fields.size();
            HaveHeader = true;
            continue;
        }

        TCsvCardRow Row;
        Row.Line = LineNumber;
        if (!SplitCsvLine(Content, Fields)) {
            Row.Errors.push_back("not a CSV line (a quote is not closed)");
        } else if (Fields.size() != Columns) {
            // A row of the wrong length is refused whole, since a missing or extra comma would
            // shift values into other columns.
            Row.Errors.push_back(std::to_string(Fields.size()) + " fields where the header has " +
                                 std::to_string(Columns));
        } else {
            TCardFields F;
            std::string *Targets[] = {&F.Card,    &F.List,    &F.Start, &F.End,
                                      &F.Value16, &F.Value32, &F.Alt};
            // A column that the header does not name leaves its field empty, which ParseCard takes
            // as not given.
            for (size_t i = 0; i < std::size(CardFieldNames); ++i)
                if (Column[i] >= 0) *Targets[i] = Fields[static_cast<size_t>(Column[i])];
            TCardResult Card = ParseCard(F);
            Row.Entry = Card.Entry;
            Row.Errors = std::move(Card.Errors);
        }
        // Bad rows are kept too, with their line number, so that the caller can report them.
        Result.Rows.push_back(std::move(Row));
    }
    // Reached with no header when the text is empty or holds only blank and comment lines.
    if (!HaveHeader) Result.Error = "no header line (card,list,start,end,value16,value32,alt)";
    return Result;
}

}  // namespace virede::cli
