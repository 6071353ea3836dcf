// People, their cards and the access groups (AccessStore.h), and what a
// controller must hold, computed from them (AccessModel.h).  Every change
// is one store transaction; its audit row has the values before and after.
#include <algorithm>
#include <map>
#include <set>

#include "gateway/access/AccessModel.h"
#include "gateway/api/ApiInternal.h"
#include "common/CsvText.h"

namespace virede::gateway::api {

using namespace access;

namespace {

// Counted in bytes, as std::string::size does, and used for external_id as well as name. The
// import checks against this constant too, but its error texts spell out 200, so a new limit has
// to be written there as well.
constexpr size_t MaxName = 200;
constexpr size_t MaxNote = 2000;
constexpr size_t MaxCards = 1000;  // of one person
constexpr size_t MaxGroups = 100;  // of one person
constexpr size_t MaxControllers = 1000;
// The largest uint32_t. PersonFrom, GroupFrom and the import check against it before they cast to
// uint32_t, so a number such as 4294967296 is refused instead of wrapping to 0. It bounds value32
// as well as card numbers.
constexpr int64_t MaxCard = 4294967295LL;
// 2^53 - 1: up to here a double, and so a JavaScript number, holds whole numbers exactly. PersonId
// repeats the number in its error text.
constexpr int64_t MaxPersonId = 9007199254740991LL;
// The export writes this line and the import compares the file's header with it. The import then
// takes the fields by position (0 name, 1 external_id, 2 card, 3 and 4 the dates, 5 groups), so a
// change of order here needs the same change in both handlers.
const char *const CsvHeader = "name,external_id,card,valid_from,valid_until,groups";

// The rule for group names, applied to a group's path name, a person's groups and the import. It
// lets no ';' through, which is what allows the CSV to join several groups with ';' in one field.
// PersonSchema's pattern and the error texts state the same rule and have to change with it.
bool IsName(const std::string &Text) {
    return !Text.empty() && Text.size() <= 64 && std::all_of(Text.begin(), Text.end(), [](char C) {
        return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') ||
               C == '_' || C == '-';
    });
}

// An unset day becomes null rather than an empty string, which is also the form DayFrom reads back
// as unset.
json DayJson(const TDay &D) { return D ? json(*D) : json(nullptr); }

json CardJson(const TCard &C) {
    return {{"card", C.Number},
            {"valid_from", DayJson(C.ValidFrom)},
            {"valid_until", DayJson(C.ValidUntil)}};
}

// The one form of a person for API answers and for the before and after of audit rows, so a field
// added here shows up in both. PersonFrom does not take "id": an answer sent back as a body has to
// lose that field first.
json PersonJson(const TPerson &P) {
    json Cards = json::array();
    for (const TCard &C : P.Cards) Cards.push_back(CardJson(C));
    return {{"id", P.Id},
            {"name", P.Name},
            {"external_id", P.ExternalId ? json(*P.ExternalId) : json(nullptr)},
            {"enabled", P.Enabled},
            {"valid_from", DayJson(P.ValidFrom)},
            {"valid_until", DayJson(P.ValidUntil)},
            {"note", P.Note},
            {"cards", Cards},
            {"groups", P.Groups},
            {"source", P.Source.empty() ? json(nullptr) : json(P.Source)}};
}

// The name is part of the answer but not of a PUT body, where GroupFrom refuses it as an unknown
// field: a group's name comes from the path.
json GroupJson(const TGroup &G) {
    return {{"name", G.Name},
            {"controllers", G.Controllers},
            {"valid_from", DayJson(G.ValidFrom)},
            {"valid_until", DayJson(G.ValidUntil)},
            {"value16", G.Value16},
            {"value32", G.Value32}};
}

// A date field: null/absent, or "YYYY-MM-DD" (common/TimeForms.h).
bool DayFrom(const json &J, const char *Field, TDay &Out, std::string &Error) {
    // Cleared first, so that an absent or null field leaves the day unset whatever Out held
    // before.
    Out.reset();
    if (!J.contains(Field) || J[Field].is_null()) return true;
    if (!J[Field].is_string() || !common::ParseDate(J[Field].get<std::string>())) {
        Error = std::string(Field) + " must be a date YYYY-MM-DD or null";
        return false;
    }
    Out = J[Field].get<std::string>();
    return true;
}

// Reads both dates and checks their order; stops at the first error. Where goes in front of the
// message, so a fault in a card reads "cards[2]: valid_from must be a date YYYY-MM-DD or null",
// while a person's or group's own dates have no prefix.
bool Period(const json &J, TDay &From, TDay &Until, std::string &Error,
            const std::string &Where = "") {
    if (!DayFrom(J, "valid_from", From, Error) || !DayFrom(J, "valid_until", Until, Error)) {
        Error = Where + Error;
        return false;
    }
    // Compared as text, which for YYYY-MM-DD is calendar order: "2024-09-30" sorts before
    // "2024-10-01". Equal dates pass, a period of one day, and a side left unset is not compared.
    if (From && Until && *From > *Until) {
        Error = Where + "valid_from (" + *From + ") is after valid_until (" + *Until + ")";
        return false;
    }
    return true;
}

// J must be an object, since key() throws on the iterator of an array; the callers check is_object
// first. Refusing unknown names turns a misspelt "valid_untill" into an error instead of a date
// silently left out.
bool OnlyFields(const json &J, const std::set<std::string> &Known, std::string &Error,
                const std::string &Where = "") {
    for (auto It = J.begin(); It != J.end(); ++It)
        if (!Known.count(It.key())) {
            Error = Where + "unknown field '" + It.key() + "'";
            return false;
        }
    return true;
}

// Takes JSON whole numbers only: 5.0 is a float and "5" a string, and both are refused. Out may be
// written even when the answer is false, so callers use it only after true.
bool Integer(const json &J, int64_t Min, int64_t Max, int64_t &Out) {
    if (J.is_number_unsigned()) {
        const uint64_t V = J.get<uint64_t>();
        // Compared while still unsigned. A value above the int64_t range, such as
        // 18446744073709551615, would turn into -1 in the cast below; here it is refused before
        // that.
        if (V > static_cast<uint64_t>(Max)) return false;
        Out = static_cast<int64_t>(V);
    } else if (J.is_number_integer()) {
        Out = J.get<int64_t>();
    } else {
        return false;
    }
    return Out >= Min && Out <= Max;
}

// The field must be present, because operator[] on a const json object has no defined result for a
// missing key. Callers test contains first. A null is not text and is refused here, so
// external_id, which may be null, is tested for that before the call.
bool TextField(const json &J, const char *Field, size_t Most, std::string &Out,
               std::string &Error) {
    if (!J[Field].is_string() || J[Field].get<std::string>().size() > Most) {
        Error = std::string(Field) + " must be text of at most " + std::to_string(Most) + " bytes";
        return false;
    }
    Out = J[Field].get<std::string>();
    return true;
}

// A person's body: every field but name has a default, and no other field
// is taken.
bool PersonFrom(const json &J, TPerson &P, std::string &Error) {
    if (!J.is_object()) {
        Error = "the body must be a JSON object";
        return false;
    }
    // "source" is let through but not read below, so a value sent for it has no effect on P.
    if (!OnlyFields(J,
                    {"name", "external_id", "enabled", "valid_from", "valid_until", "note", "cards",
                     "groups", "source"},
                    Error))
        return false;
    if (!J.contains("name")) {
        Error = "name is required";
        return false;
    }
    if (!TextField(J, "name", MaxName, P.Name, Error)) return false;
    // Only spaces and tabs count as blank, and an empty name fails here too. The name is stored as
    // sent, with its outer spaces; the import, in contrast, trims names.
    if (P.Name.find_first_not_of(" \t") == std::string::npos) {
        Error = "name must not be blank";
        return false;
    }
    if (J.contains("external_id") && !J["external_id"].is_null()) {
        std::string Id;
        if (!TextField(J, "external_id", MaxName, Id, Error)) return false;
        if (Id.empty()) {
            Error = "external_id must be null or not empty";
            return false;
        }
        P.ExternalId = Id;
    }
    if (J.contains("enabled")) {
        if (!J["enabled"].is_boolean()) {
            Error = "enabled must be true or false";
            return false;
        }
        P.Enabled = J["enabled"].get<bool>();
    }
    if (J.contains("note") && !TextField(J, "note", MaxNote, P.Note, Error)) return false;
    if (!Period(J, P.ValidFrom, P.ValidUntil, Error)) return false;
    if (J.contains("cards")) {
        const json &Cards = J["cards"];
        if (!Cards.is_array() || Cards.size() > MaxCards) {
            Error = "cards must be an array of at most " + std::to_string(MaxCards) + " cards";
            return false;
        }
        // The first bad card ends the reading, with its index counted from 0 in the message. P may
        // be half filled by then, so a caller drops P when the answer is false.
        for (size_t I = 0; I < Cards.size(); ++I) {
            const std::string Where = "cards[" + std::to_string(I) + "]: ";
            const json &C = Cards[I];
            if (!C.is_object() || !C.contains("card")) {
                Error = Where + "a card is an object with at least \"card\"";
                return false;
            }
            if (!OnlyFields(C, {"card", "valid_from", "valid_until"}, Error, Where)) return false;
            int64_t Number = 0;
            if (!Integer(C["card"], 0, MaxCard, Number)) {
                Error = Where + "card must be a whole number 0..4294967295";
                return false;
            }
            TCard Card;
            Card.Number = static_cast<uint32_t>(Number);
            if (!Period(C, Card.ValidFrom, Card.ValidUntil, Error, Where)) return false;
            P.Cards.push_back(Card);
        }
    }
    if (J.contains("groups")) {
        const json &Groups = J["groups"];
        if (!Groups.is_array() || Groups.size() > MaxGroups) {
            Error =
                "groups must be an array of at most " + std::to_string(MaxGroups) + " group names";
            return false;
        }
        for (const json &G : Groups) {
            if (!G.is_string() || !IsName(G.get<std::string>())) {
                Error = "groups: a group name is 1 to 64 of A-Z a-z 0-9 _ -";
                return false;
            }
            // Only the form of the name is checked here. Whether a group of that name exists
            // cannot be seen from the body alone, as this function has no access to the stored
            // groups.
            P.Groups.push_back(G.get<std::string>());
        }
    }
    return true;
}

// G.Name is set by the caller from the path. Fields missing from the body keep the defaults of the
// G passed in, so with a fresh G the body describes the whole group and not a change to the stored
// one.
bool GroupFrom(TContext &Context, const json &J, TGroup &G, std::string &Error) {
    if (!J.is_object()) {
        Error = "the body must be a JSON object";
        return false;
    }
    if (!OnlyFields(J, {"controllers", "valid_from", "valid_until", "value16", "value32"}, Error))
        return false;
    if (J.contains("controllers")) {
        const json &List = J["controllers"];
        if (!List.is_array() || List.size() > MaxControllers) {
            Error = "controllers must be an array of controller names";
            return false;
        }
        // Unknown names are gathered instead of stopping at the first, so that one answer names
        // them all: 'a', 'b'. Each is cut to 64 bytes in the message, which keeps an overlong name
        // from filling it. G.Controllers gets the full names.
        std::string Unknown;
        for (const json &C : List) {
            if (!C.is_string()) {
                Error = "controllers must be an array of controller names";
                return false;
            }
            const std::string Name = C.get<std::string>();
            if (!Context.Config.Find(Name))
                Unknown += (Unknown.empty() ? "'" : ", '") + Name.substr(0, 64) + "'";
            G.Controllers.push_back(Name);
        }
        if (!Unknown.empty()) {
            Error = "no controller named " + Unknown +
                    " in this gateway's configuration (GET /api/v1/controllers lists them)";
            return false;
        }
    }
    if (!Period(J, G.ValidFrom, G.ValidUntil, Error)) return false;
    int64_t V = 0;
    if (J.contains("value16")) {
        if (!Integer(J["value16"], 0, 65535, V)) {
            Error = "value16 must be a whole number 0..65535";
            return false;
        }
        G.Value16 = static_cast<uint16_t>(V);
    }
    if (J.contains("value32")) {
        if (!Integer(J["value32"], 0, MaxCard, V)) {
            Error = "value32 must be a whole number 0..4294967295";
            return false;
        }
        G.Value32 = static_cast<uint32_t>(V);
    }
    return true;
}

// On false the 400 has been sent already, and the caller just returns. That the body is an object
// is checked in PersonFrom and GroupFrom.
bool BodyObject(TCall &Call, json &Body) {
    std::string Error;
    if (!ParseBody(Call.Body, Body, Error)) {
        Call.AuditArguments = Call.Body.substr(0, 4096);
        SendError(Call.Response, 400, "bad input", Error);
        return false;
    }
    return true;
}

// A DELETE names what goes in its path and takes no body.
bool NoBody(TCall &Call) {
    // A body of nothing but spaces and line ends counts as none.
    if (Call.Body.find_first_not_of(" \t\r\n") == std::string::npos) return true;
    Call.AuditArguments = Call.Body.substr(0, 4096);
    SendError(Call.Response, 400, "bad input",
              "DELETE takes no body: what goes is named in the path");
    return false;
}

// Sends the 400 itself when the path's id is no number in range, so callers return without
// answering again. An id in range may still belong to nobody; that is found out against the store
// and answered with 404.
std::optional<int64_t> PersonId(TCall &Call) {
    int64_t Id = 0;
    if (!ParseInt(Call.PathArgs["id"], Id) || Id < 1 || Id > MaxPersonId) {
        SendError(Call.Response, 400, "bad input",
                  "a person's id is a whole number 1..9007199254740991");
        return std::nullopt;
    }
    return Id;
}

// The pointer goes into Data.People: it holds only until a person is added or erased, and only
// inside the change that Data was handed to.
TPerson *FindPerson(TAccessData &Data, int64_t Id) {
    for (TPerson &P : Data.People)
        if (P.Id == Id) return &P;
    return nullptr;
}

TGroup *FindGroup(TAccessData &Data, const std::string &Name) {
    for (TGroup &G : Data.Groups)
        if (G.Name == Name) return &G;
    return nullptr;
}

void NoSuchPerson(TCall &Call, int64_t Id) {
    SendError(Call.Response, 404, "not found", "no person with id " + std::to_string(Id));
}

// The status goes out as the error carries it; only the label is chosen here, and a status other
// than 404 and 409 is labelled "bad input".
void Refused(TCall &Call, const TAccessError &E) {
    SendError(Call.Response, E.Status(),
              E.Status() == 404   ? "not found"
              : E.Status() == 409 ? "conflict"
                                  : "bad input",
              E.what());
}

// Runs one change; the audit gets Before and After (set by Change).
bool Change(TContext &Context, TCall &Call, json &Before, json &After,
            const std::function<void(TAccessData &)> &Body, std::vector<int64_t> *Ids = nullptr) {
    try {
        // Body edits Data in place, and a TAccessError, whether thrown by Body or by the store,
        // refuses the change. Before and After are reset at the start of the callback, so they
        // hold what its latest run set and nothing from an earlier one.
        std::vector<int64_t> Added = Context.Store.ChangeAccess([&](TAccessData &Data) {
            Before = nullptr;
            After = nullptr;
            Body(Data);
        });
        if (Ids) *Ids = std::move(Added);
    } catch (const TAccessError &E) {
        // In a refused change After is what was asked for, not what is stored, so the audit row
        // calls it "request". Both can be null when Body threw before it set them, as for an
        // unknown id. Call.AuditArguments is replaced as a whole, which drops the body a handler
        // put there earlier.
        Call.AuditArguments = {{"before", Before}, {"request", After}};
        Refused(Call, E);
        return false;
    }
    Call.AuditArguments = {{"before", Before}, {"after", After}};
    return true;
}

// Read in a separate step after the change, so the person may be gone again by then. The add and
// put handlers therefore have an answer for an empty result.
std::optional<TPerson> StoredPerson(TContext &Context, int64_t Id) {
    for (TPerson &P : Context.Store.AccessData().People)
        if (P.Id == Id) return std::move(P);
    return std::nullopt;
}

// ------------------------------------------------------------- CSV

// The fields of a CSV text's records (RFC 4180: "..." quoting, "" inside
// quotes, CRLF or LF), each with the line it starts on.
struct TCsvRecord {
    int Line = 0;
    std::vector<std::string> Fields;
};

bool ReadCsv(const std::string &Text, std::vector<TCsvRecord> &Out, std::string &Error) {
    // A UTF-8 byte order mark, which spreadsheet programs often write, is skipped; otherwise it
    // would become part of the first header field and the header would not match.
    size_t I = Text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    int Line = 1;
    while (I < Text.size()) {
        TCsvRecord R;
        R.Line = Line;
        std::string Field;
        bool End = false;
        while (!End) {
            // A field that starts with a quote. A doubled quote inside stands for one, so "a
            // ""b""" is read as a "b", and commas and line ends belong to the field until the
            // closing quote. A missing closing quote is reported with the line the record starts
            // on, since the reading has run to the end of the text by then.
            if (I < Text.size() && Text[I] == '"') {
                ++I;
                for (;;) {
                    if (I >= Text.size()) {
                        Error = "line " + std::to_string(R.Line) + ": a quoted field is not closed";
                        return false;
                    }
                    if (Text[I] == '"') {
                        if (I + 1 < Text.size() && Text[I + 1] == '"') {
                            Field += '"';
                            I += 2;
                            continue;
                        }
                        ++I;
                        break;
                    }
                    if (Text[I] == '\n') ++Line;
                    Field += Text[I++];
                }
            }
            while (I < Text.size() && Text[I] != ',' && Text[I] != '\n' && Text[I] != '\r') {
                if (Text[I] == '"') {
                    Error = "line " + std::to_string(Line) + ": a quote inside an unquoted field";
                    return false;
                }
                Field += Text[I++];
            }
            // Done for quoted and unquoted fields alike before they are stored, so the header
            // check and the row checks of the import see the field after it.
            common::UnguardCsvField(Field);
            R.Fields.push_back(std::move(Field));
            Field.clear();
            // A comma always brings another field, even at the end of the text: "a," gives two
            // fields, the second empty.
            if (I < Text.size() && Text[I] == ',') {
                ++I;
                continue;
            }
            // CRLF, a lone LF or a lone CR each end one record and count as one line. The end of
            // the text ends the last record in the same way, so a final line end is not needed.
            if (I < Text.size() && Text[I] == '\r') ++I;
            if (I < Text.size() && Text[I] == '\n') ++I;
            ++Line;
            End = true;
        }
        if (!(R.Fields.size() == 1 && R.Fields[0].empty()))
            Out.push_back(std::move(R));  // blank lines
    }
    return true;
}

std::string CsvField(const std::string &Value) {
    std::string Out;
    common::AppendCsvField(Out, Value);
    return Out;
}

// One row of the import that passed its own checks. A person with several cards has several rows,
// which are put together by key; Line is kept so that faults found later, against the store, can
// still name the row.
struct TImportLine {
    int Line = 0;
    std::string Name, ExternalId;
    std::optional<uint32_t> Card;
    TDay ValidFrom, ValidUntil;
    std::vector<std::string> Groups;
};

// Takes off spaces and tabs only. For " \tAnn " the first kept byte is 2 and the last 4, so the
// length is 4 - 2 + 1 = 3.
std::string Trim(const std::string &Text) {
    const size_t A = Text.find_first_not_of(" \t");
    if (A == std::string::npos) return "";
    return Text.substr(A, Text.find_last_not_of(" \t") - A + 1);
}

}  // namespace

// Describes by hand what PersonFrom accepts. The limits are the same constants, but the field
// names, the date and group patterns and the defaults are written twice, so a change to one side
// needs the other.
json PersonSchema() {
    const json Day = {{"type", "string"},
                      {"format", "date"},
                      {"nullable", true},
                      {"pattern", R"(^\d{4}-\d{2}-\d{2}$)"}};
    return {
        {"type", "object"},
        {"required", {"name"}},
        {"additionalProperties", false},
        {"properties",
         {{"name", {{"type", "string"}, {"minLength", 1}, {"maxLength", MaxName}}},
          {"external_id",
           {{"type", "string"},
            {"nullable", true},
            {"minLength", 1},
            {"maxLength", MaxName},
            {"description", "unique when set"}}},
          {"enabled", {{"type", "boolean"}, {"default", true}}},
          {"valid_from", Day},
          {"valid_until", Day},
          {"note", {{"type", "string"}, {"maxLength", MaxNote}, {"default", ""}}},
          {"source",
           {{"type", "string"},
            {"nullable", true},
            {"readOnly", true},
            {"description",
             "null: added by hand; \"ldap\": kept by the directory (read-only, 409 on a change)"}}},
          {"cards",
           {{"type", "array"},
            {"maxItems", MaxCards},
            {"items",
             {{"type", "object"},
              {"required", {"card"}},
              {"additionalProperties", false},
              {"properties",
               {{"card",
                 {{"type", "integer"},
                  {"minimum", 0},
                  {"maximum", MaxCard},
                  {"description", "unique across the site"}}},
                {"valid_from", Day},
                {"valid_until", Day}}}}}}},
          {"groups",
           {{"type", "array"},
            {"maxItems", MaxGroups},
            {"items", {{"type", "string"}, {"pattern", "^[A-Za-z0-9_-]{1,64}$"}}}}}}}};
}

// The counterpart of GroupFrom, without the name because that is in the path. The bounds 65535 and
// MaxCard are those GroupFrom checks before it casts to 16 and 32 bits.
json GroupSchema() {
    const json Day = {{"type", "string"},
                      {"format", "date"},
                      {"nullable", true},
                      {"pattern", R"(^\d{4}-\d{2}-\d{2}$)"}};
    return {
        {"type", "object"},
        {"additionalProperties", false},
        {"properties",
         {{"controllers",
           {{"type", "array"},
            {"maxItems", MaxControllers},
            {"items", {{"type", "string"}, {"description", "a controller of the configuration"}}}}},
          {"valid_from", Day},
          {"valid_until", Day},
          {"value16", {{"type", "integer"}, {"minimum", 0}, {"maximum", 65535}, {"default", 0}}},
          {"value32",
           {{"type", "integer"}, {"minimum", 0}, {"maximum", MaxCard}, {"default", 0}}}}}};
}

// Describes the answer of HandleControllerAccess, whose entry fields have to keep these names and
// types.
json AccessListSchema() {
    const json Day = {{"type", "string"}, {"format", "date"}, {"nullable", true}};
    json Entry = {{"type", "object"}};
    Entry["properties"] = {{"card", {{"type", "integer"}}},
                           {"value16", {{"type", "integer"}}},
                           {"value32", {{"type", "integer"}}},
                           {"valid_from", Day},
                           {"valid_until", Day},
                           {"person", {{"type", "integer"}}}};
    json List = {{"type", "object"}};
    List["properties"] = {{"controller", {{"type", "string"}}},
                          {"entries", {{"type", "array"}, {"items", Entry}}}};
    return List;
}

void HandlePeople(TContext &Context, TCall &Call) {
    TPeopleFilter F;
    F.Q = Call.Query.value("q", std::string());
    F.Group = Call.Query.value("group", std::string());
    if (Call.Query.contains("card"))
        F.Card = static_cast<uint32_t>(Call.Query["card"].get<int64_t>());
    F.After = Call.Query.value("after", int64_t{0});
    F.Limit = static_cast<int>(Call.Query.value("limit", int64_t{100}));
    const std::vector<TPerson> Page = Context.Store.People(F);
    json List = json::array();
    for (const TPerson &P : Page) List.push_back(PersonJson(P));
    // Paging goes by id: a client sends "next" as the following request's "after". "more" is true
    // when the page is full, so with 100 people and a limit of 100 the first page says true and
    // the second is empty with false. An empty page gives back the "after" it was asked with.
    SendJson(Call.Response, 200,
             json{{"people", List},
                  {"next", Page.empty() ? F.After : Page.back().Id},
                  {"more", static_cast<int>(Page.size()) >= F.Limit}});
}

void HandlePerson(TContext &Context, TCall &Call) {
    const std::optional<int64_t> Id = PersonId(Call);
    if (!Id) return;
    const std::optional<TPerson> P = StoredPerson(Context, *Id);
    if (!P) return NoSuchPerson(Call, *Id);
    SendJson(Call.Response, 200, PersonJson(*P));
}

void HandleAddPerson(TContext &Context, TCall &Call) {
    json Body;
    if (!BodyObject(Call, Body)) return;
    // Set before the checks, so that a refused body still gets into the audit. Once Change has
    // run, the before and after values take its place.
    Call.AuditArguments = Body;
    TPerson P;
    std::string Error;
    if (!PersonFrom(Body, P, Error)) return SendError(Call.Response, 400, "bad input", Error);
    json Before, After;
    std::vector<int64_t> Ids;
    if (!Change(
            Context, Call, Before, After,
            [&](TAccessData &Data) {
                After = PersonJson(P);
                Data.People.push_back(P);
            },
            &Ids))
        return;
    // The id is known only from Ids, after the change, so the person is read back and the audit's
    // "after" is replaced with the stored form. If somebody deleted the person in between, the
    // answer has the id alone.
    const std::optional<TPerson> Stored = StoredPerson(Context, Ids.at(0));
    const json Answer = Stored ? PersonJson(*Stored) : json{{"id", Ids.at(0)}};
    Call.AuditArguments["after"] = Answer;
    Call.AuditSubject = "person:" + std::to_string(Ids.at(0));
    SendJson(Call.Response, 201, Answer);
}

// Replaces the whole person: P starts from the defaults, so a body without "cards" or "groups"
// asks for a person without them, and a missing "enabled" does not keep the old value. The id
// comes from the path, and an unknown one is a 404, not a new person.
void HandlePutPerson(TContext &Context, TCall &Call) {
    const std::optional<int64_t> Id = PersonId(Call);
    if (!Id) return;
    json Body;
    if (!BodyObject(Call, Body)) return;
    Call.AuditArguments = Body;
    TPerson P;
    std::string Error;
    if (!PersonFrom(Body, P, Error)) return SendError(Call.Response, 400, "bad input", Error);
    P.Id = *Id;
    json Before, After;
    if (!Change(Context, Call, Before, After, [&](TAccessData &Data) {
            TPerson *Old = FindPerson(Data, *Id);
            // Thrown inside the change, so the lookup and the replacement see the same data.
            // Change turns it into the 404 answer.
            if (!Old) throw TAccessError(404, "no person with id " + std::to_string(*Id));
            Before = PersonJson(*Old);
            *Old = P;
            After = PersonJson(P);
        }))
        return;
    const std::optional<TPerson> Stored = StoredPerson(Context, *Id);
    const json Answer = Stored ? PersonJson(*Stored) : After;
    Call.AuditArguments["after"] = Answer;
    SendJson(Call.Response, 200, Answer);
}

void HandleDeletePerson(TContext &Context, TCall &Call) {
    const std::optional<int64_t> Id = PersonId(Call);
    // The order matters for the answer: PersonId and NoBody each send their own 400, and the
    // second is not called when the first has failed, so only one is sent.
    if (!Id || !NoBody(Call)) return;
    json Before, After;
    if (!Change(Context, Call, Before, After, [&](TAccessData &Data) {
            const auto It = std::find_if(Data.People.begin(), Data.People.end(),
                                         [&](const TPerson &P) { return P.Id == *Id; });
            if (It == Data.People.end())
                throw TAccessError(404, "no person with id " + std::to_string(*Id));
            // Copied before the erase, which makes It invalid. The copy is both the audit's
            // "before" and the "deleted" of the answer, and After stays null.
            Before = PersonJson(*It);
            Data.People.erase(It);
        }))
        return;
    SendJson(Call.Response, 200, json{{"outcome", "accepted"}, {"deleted", Before}});
}

void HandleGroups(TContext &Context, TCall &Call) {
    json List = json::array();
    for (const TGroup &G : Context.Store.AccessData().Groups) List.push_back(GroupJson(G));
    SendJson(Call.Response, 200, json{{"groups", List}});
}

// Creates the group or replaces it whole, and answers 201 or 200 accordingly. Fields left out of
// the body go back to their defaults. People refer to a group by its name, so its members stay
// when it is replaced.
void HandlePutGroup(TContext &Context, TCall &Call) {
    const std::string Name = Call.PathArgs["name"];
    json Body;
    if (!BodyObject(Call, Body)) return;
    Call.AuditArguments = Body;
    if (!IsName(Name))
        return SendError(Call.Response, 400, "bad input",
                         "a group name is 1 to 64 of A-Z a-z 0-9 _ -");
    TGroup G;
    G.Name = Name;
    std::string Error;
    if (!GroupFrom(Context, Body, G, Error))
        return SendError(Call.Response, 400, "bad input", Error);
    json Before, After;
    bool Created = false;
    if (!Change(Context, Call, Before, After, [&](TAccessData &Data) {
            After = GroupJson(G);
            if (TGroup *Old = FindGroup(Data, Name)) {
                Before = GroupJson(*Old);
                *Old = G;
            } else {
                Created = true;
                Data.Groups.push_back(G);
            }
        }))
        return;
    // Sorted first, because std::unique drops only neighbours that are equal: ["b","a","b"]
    // becomes ["a","b"]. This shapes the answer and the audit's "after"; the change above was
    // given the list as sent.
    std::sort(G.Controllers.begin(), G.Controllers.end());
    G.Controllers.erase(std::unique(G.Controllers.begin(), G.Controllers.end()),
                        G.Controllers.end());
    Call.AuditArguments["after"] = GroupJson(G);
    SendJson(Call.Response, Created ? 201 : 200, GroupJson(G));
}

void HandleDeleteGroup(TContext &Context, TCall &Call) {
    const std::string Name = Call.PathArgs["name"];
    if (!NoBody(Call)) return;
    json Before, After;
    if (!Change(Context, Call, Before, After, [&](TAccessData &Data) {
            const auto It = std::find_if(Data.Groups.begin(), Data.Groups.end(),
                                         [&](const TGroup &G) { return G.Name == Name; });
            if (It == Data.Groups.end())
                throw TAccessError(404, "no group named '" + Name.substr(0, 64) + "'");
            // Taken before the erase, and given the ids of the members further down. The group and
            // its memberships go in the same change, so no person is left naming a group that is
            // gone, and the audit row tells who was in it.
            Before = GroupJson(*It);
            Data.Groups.erase(It);
            // Its members leave it.
            json Members = json::array();
            for (TPerson &P : Data.People) {
                const auto M = std::find(P.Groups.begin(), P.Groups.end(), Name);
                if (M == P.Groups.end()) continue;
                P.Groups.erase(M);
                Members.push_back(P.Id);
            }
            Before["members"] = Members;
        }))
        return;
    SendJson(Call.Response, 200, json{{"outcome", "accepted"}, {"deleted", Before}});
}

void HandleControllerAccess(TContext &Context, TCall &Call) {
    const std::string &Name = Call.PathArgs["name"];
    if (!Context.Config.Find(Name)) return NoSuchController(Call.Response, Name);
    // Computed from the people and groups as stored now. It is what the controller must hold, not
    // something read from the controller.
    const TControllerList List = ComputeList(Context.Store.AccessData(), Name);
    json Entries = json::array();
    for (const TEntry &E : List.Entries)
        Entries.push_back({{"card", E.Card},
                           {"value16", E.Value16},
                           {"value32", E.Value32},
                           {"valid_from", DayJson(E.ValidFrom)},
                           {"valid_until", DayJson(E.ValidUntil)},
                           {"person", E.Person}});
    SendJson(Call.Response, 200, json{{"controller", Name}, {"entries", Entries}});
}

void HandleExportPeople(TContext &Context, TCall &Call) {
    std::string Out = std::string(CsvHeader) + "\r\n";
    for (const TPerson &P : Context.Store.AccessData().People) {
        std::string Groups;
        // Joined with ';', which a group name cannot contain, so the import can split the field
        // again: "staff;night".
        for (const std::string &G : P.Groups) Groups += (Groups.empty() ? "" : ";") + G;
        // The dates are the person's own. A card's own dates have no column in this file; the
        // import keeps them for a card that stays with its person.
        const std::string Tail = "," + CsvField(P.ValidFrom.value_or("")) + "," +
                                 CsvField(P.ValidUntil.value_or("")) + "," + CsvField(Groups) +
                                 "\r\n";
        const std::string Head = CsvField(P.Name) + "," + CsvField(P.ExternalId.value_or("")) + ",";
        // A person without cards still gets one row, with the card field empty; otherwise there is
        // one row per card with the same name, dates and groups, which the import puts together
        // again.
        if (P.Cards.empty()) Out += Head + Tail;
        for (const TCard &C : P.Cards) Out += Head + std::to_string(C.Number) + Tail;
    }
    Call.Response.status = 200;
    Call.Response.set_header("Content-Disposition", "attachment; filename=\"people.csv\"");
    Call.Response.set_content(Out, "text/csv; charset=utf-8");
}

void HandleImportPeople(TContext &Context, TCall &Call) {
    // The audit gets the size of the file rather than its content. Answers sent before the change
    // leave it at that; later the lines and the changed people are added or take its place.
    Call.AuditArguments = {{"bytes", Call.Body.size()}};
    const std::string Type = Call.Request.get_header_value("Content-Type");
    if (Type.rfind("text/csv", 0) != 0)
        return SendError(Call.Response, 400, "bad input",
                         "the body must be CSV (Content-Type: text/csv) with the header " +
                             std::string(CsvHeader));
    std::vector<TCsvRecord> Records;
    std::string Error;
    if (!ReadCsv(Call.Body, Records, Error))
        return SendError(Call.Response, 400, "bad input", Error);
    // Checked by field count and then as text, with spaces around the names taken off, so "name,
    // external_id, ..." passes. The rows below rely on this order of the columns.
    if (Records.empty() || Records[0].Fields.size() != 6 || [&] {
            std::string H;
            for (const std::string &F : Records[0].Fields) H += (H.empty() ? "" : ",") + Trim(F);
            return H != CsvHeader;
        }())
        return SendError(Call.Response, 400, "bad input",
                         "line 1: the header must be " + std::string(CsvHeader));
    json Bad = json::array();
    // Faults are gathered, not thrown, so that one answer lists the bad rows together. The lambda
    // writes to Bad by reference and serves both the row checks here and the checks against the
    // store.
    const auto Fault = [&](int Line, const std::string &Why) {
        Bad.push_back({{"line", Line}, {"error", Why}});
    };
    // The people of the file, by key: external_id when given, else name.
    std::map<std::string, std::vector<TImportLine>> People;
    // Keys in the order of their first row. People is sorted by key, so without this list new
    // people would be added, and faults reported, in key order instead of file order.
    std::vector<std::string> Order;
    std::map<uint32_t, int> CardLine;
    for (size_t I = 1; I < Records.size(); ++I) {
        const TCsvRecord &R = Records[I];
        if (R.Fields.size() != 6) {
            Fault(R.Line, "6 fields expected, " + std::to_string(R.Fields.size()) + " found");
            continue;
        }
        TImportLine L;
        L.Line = R.Line;
        L.Name = Trim(R.Fields[0]);
        L.ExternalId = Trim(R.Fields[1]);
        if (L.Name.empty() || L.Name.size() > MaxName) {
            Fault(R.Line, "name must be 1 to 200 bytes");
            continue;
        }
        if (L.ExternalId.size() > MaxName) {
            Fault(R.Line, "external_id must be at most 200 bytes");
            continue;
        }
        const std::string Card = Trim(R.Fields[2]);
        if (!Card.empty()) {
            int64_t N = 0;
            if (!ParseInt(Card, N) || N < 0 || N > MaxCard) {
                Fault(R.Line, "card must be a whole number 0..4294967295, not '" +
                                  Card.substr(0, 20) + "'");
                continue;
            }
            L.Card = static_cast<uint32_t>(N);
            // emplace leaves an existing entry alone, so It->second is the line that had the card
            // first. As a card can be on one row only, no two people of the file can claim the
            // same one later on.
            const auto [It, New] = CardLine.emplace(*L.Card, R.Line);
            if (!New) {
                Fault(R.Line,
                      "card " + Card + " is on line " + std::to_string(It->second) + " already");
                continue;
            }
        }
        bool Ok = true;
        for (int F : {3, 4}) {
            const std::string D = Trim(R.Fields[F]);
            // An empty date leaves the day unset, which for a person already stored takes the old
            // date away.
            if (D.empty()) continue;
            if (!common::ParseDate(D)) {
                Fault(R.Line, std::string(F == 3 ? "valid_from" : "valid_until") +
                                  " must be a date YYYY-MM-DD");
                Ok = false;
            }
            (F == 3 ? L.ValidFrom : L.ValidUntil) = D;
        }
        if (!Ok) continue;
        if (L.ValidFrom && L.ValidUntil && *L.ValidFrom > *L.ValidUntil) {
            Fault(R.Line, "valid_from is after valid_until");
            continue;
        }
        std::string Groups = R.Fields[5];
        size_t Start = 0;
        while (Start <= Groups.size()) {
            // find gives npos after the last ';', which min turns into the length. For "a;b" the
            // parts are 0..1 and 2..3, then Start is 4 and the loop ends. Empty parts, as in
            // "a;;b" or an empty field, are skipped.
            const size_t End = std::min(Groups.find(';', Start), Groups.size());
            const std::string G = Trim(Groups.substr(Start, End - Start));
            if (!G.empty() && !IsName(G)) {
                Fault(R.Line,
                      "'" + G.substr(0, 64) + "' is not a group name (1 to 64 of A-Z a-z 0-9 _ -)");
                Ok = false;
            } else if (!G.empty()) {
                L.Groups.push_back(G);
            }
            Start = End + 1;
        }
        if (!Ok) continue;
        // The prefixes keep the two kinds of key apart: a person named "7" without an external_id
        // does not fall together with external_id "7".
        const std::string Key = L.ExternalId.empty() ? "n:" + L.Name : "x:" + L.ExternalId;
        auto &Lines = People[Key];
        if (Lines.empty()) Order.push_back(Key);
        // Further rows of a person have to agree with the first in name and dates, because only
        // the first row's values are used when the person is built. Cards and groups may differ,
        // and are added up.
        if (!Lines.empty()) {
            const TImportLine &First = Lines.front();
            if (First.Name != L.Name) {
                Fault(R.Line, "external_id '" + L.ExternalId + "' is named '" + First.Name +
                                  "' on line " + std::to_string(First.Line));
                continue;
            }
            if (First.ValidFrom != L.ValidFrom || First.ValidUntil != L.ValidUntil) {
                Fault(R.Line, "valid_from/valid_until differ from line " +
                                  std::to_string(First.Line) + " of the same person");
                continue;
            }
        }
        Lines.push_back(std::move(L));
    }
    // The checks that need only the file end here. The store is not touched while a row is bad.
    if (!Bad.empty())
        return SendError(Call.Response, 400, "bad input",
                         std::to_string(Bad.size()) + " bad line(s); nothing was imported",
                         {{"lines", Bad}});
    json Before = json::array(), After = json::array();
    int Added = 0, Changed = 0, Unchanged = 0;
    try {
        // Runs in one change, so the file is imported whole or not at all. The results are cleared
        // at the start, which keeps a further run of the callback from counting or listing twice.
        Context.Store.ChangeAccess([&](TAccessData &Data) {
            Bad = json::array();
            Before = json::array();
            After = json::array();
            Added = Changed = Unchanged = 0;
            std::set<std::string> Groups;
            for (const TGroup &G : Data.Groups) Groups.insert(G.Name);
            // Who has each card now. These pointers, like those in Target, Matched and Updates, go
            // into Data.People, so nothing may be added to or erased from it until the updates are
            // written.
            std::map<uint32_t, TPerson *> Holder;
            for (TPerson &P : Data.People)
                for (const TCard &C : P.Cards) Holder[C.Number] = &P;
            // The person each key means: matched first, so that cards may
            // move between people of the file.
            std::map<std::string, TPerson *> Target;
            for (const std::string &Key : Order) {
                const TImportLine &First = People[Key].front();
                TPerson *Match = nullptr;
                int Count = 0;
                // By external_id when the row has one, else by name. A stored person without an
                // external_id never equals one that is given. A name that fits several people is a
                // fault, because the file does not say which is meant; no match at all means a new
                // person.
                for (TPerson &P : Data.People)
                    if (First.ExternalId.empty() ? P.Name == First.Name
                                                 : P.ExternalId == First.ExternalId) {
                        Match = &P;
                        ++Count;
                    }
                if (Count > 1) {
                    Fault(First.Line,
                          "several people are named '" + First.Name + "': give their external_id");
                    continue;
                }
                Target[Key] = Match;
            }
            std::set<TPerson *> Matched;
            for (const auto &[Key, P] : Target)
                if (P) Matched.insert(P);
            std::vector<TPerson> New;
            std::vector<std::pair<TPerson *, TPerson>> Updates;
            for (const std::string &Key : Order) {
                // A key left out of Target had an ambiguous name, and its fault is noted already.
                // Without this test Target[Key] would add a null entry and the person would be
                // treated as new.
                if (!Target.count(Key)) continue;
                TPerson *Old = Target[Key];
                // Starts from the stored person, so what the file has no column for (id, note,
                // enabled, source) stays. Cards and groups are then emptied and built from the
                // rows: a card missing from the file is taken from its person.
                TPerson P = Old ? *Old : TPerson();
                const TImportLine &First = People[Key].front();
                P.Name = First.Name;
                if (!First.ExternalId.empty()) P.ExternalId = First.ExternalId;
                P.ValidFrom = First.ValidFrom;
                P.ValidUntil = First.ValidUntil;
                P.Cards.clear();
                P.Groups.clear();
                for (const TImportLine &L : People[Key]) {
                    std::string Unknown;
                    for (const std::string &G : L.Groups) {
                        if (!Groups.count(G)) Unknown += (Unknown.empty() ? "'" : ", '") + G + "'";
                        if (std::find(P.Groups.begin(), P.Groups.end(), G) == P.Groups.end())
                            P.Groups.push_back(G);
                    }
                    if (!Unknown.empty()) Fault(L.Line, "no such group: " + Unknown);
                    if (!L.Card) continue;
                    TCard C;
                    C.Number = *L.Card;
                    const auto H = Holder.find(C.Number);
                    if (H != Holder.end() && H->second != Old) {
                        // A card held by somebody else may move only if that person is in the file
                        // too, as their cards are rebuilt from their own rows and lose this one.
                        // With card 5 stored for Ann and listed under Bob, the import passes if
                        // Ann has a row as well, and is a fault if she has none.
                        if (!Matched.count(H->second)) {
                            Fault(L.Line, "card " + std::to_string(C.Number) +
                                              " belongs to person " +
                                              std::to_string(H->second->Id) + " ('" +
                                              H->second->Name + "')");
                            continue;
                        }
                    } else if (H != Holder.end()) {  // kept: its own validity stays
                        for (const TCard &K : Old->Cards)
                            if (K.Number == C.Number) C = K;
                    }
                    P.Cards.push_back(C);
                }
                // Sorted, so that the order of the rows in the file leaves no trace in P when it
                // is compared with the stored person below.
                std::sort(P.Cards.begin(), P.Cards.end(),
                          [](const TCard &A, const TCard &B) { return A.Number < B.Number; });
                std::sort(P.Groups.begin(), P.Groups.end());
                if (!Old) {
                    New.push_back(std::move(P));
                } else {
                    Updates.emplace_back(Old, std::move(P));
                }
            }
            // Up to here Data has only been read. Throwing now refuses the change with the
            // complete list of faults in Bad, which the catch below puts into the answer.
            if (!Bad.empty())
                throw TAccessError(
                    400, std::to_string(Bad.size()) + " bad line(s); nothing was imported");
            // Updates come before the new people, because push_back may move the vector's content
            // and leave the Old pointers dangling. A person equal to the stored one is counted but
            // neither written nor put in the audit.
            for (auto &[Old, P] : Updates) {
                if (*Old == P) {
                    ++Unchanged;
                    continue;
                }
                ++Changed;
                Before.push_back(PersonJson(*Old));
                After.push_back(PersonJson(P));
                *Old = std::move(P);
            }
            for (TPerson &P : New) {
                ++Added;
                After.push_back(PersonJson(P));
                Data.People.push_back(std::move(P));
            }
        });
    } catch (const TAccessError &E) {
        Call.AuditArguments["lines"] = static_cast<int64_t>(Records.size() - 1);
        // Bad has entries when the rows themselves were at fault, and the answer lists them by
        // line. When it is empty the refusal came from elsewhere in the change, and goes out with
        // its own status.
        if (!Bad.empty()) {
            Call.AuditArguments["bad"] = Bad;
            return SendError(Call.Response, 400, "bad input", E.what(), {{"lines", Bad}});
        }
        return Refused(Call, E);
    }
    // "before" has the changed people only; "after" has the same people in the same order,
    // followed by the new ones. The line count leaves out the header and the blank lines ReadCsv
    // drops.
    Call.AuditArguments = {{"lines", Records.size() - 1}, {"before", Before}, {"after", After}};
    SendJson(Call.Response, 200,
             json{{"outcome", "accepted"},
                  {"lines", Records.size() - 1},
                  {"added", Added},
                  {"changed", Changed},
                  {"unchanged", Unchanged}});
}

// PersonJson and GroupJson are in the unnamed namespace and cannot be called from other source
// files; these two give them the same JSON.
json PersonAsJson(const TPerson &P) { return PersonJson(P); }
json GroupAsJson(const TGroup &G) { return GroupJson(G); }

}  // namespace virede::gateway::api
