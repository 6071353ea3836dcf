// The SCIM 2.0 endpoint under /scim/v2 (RFC 7643 resources, RFC 7644
// protocol) for identity providers that push their users: Users are people
// whose source is "scim", Groups are the access groups that [scim.groups]
// maps from SCIM display names.  Every write is one access change (one
// store transaction) made as the writer "scim", so that people of other
// sources stay out of reach.  Answers are application/scim+json, errors in
// SCIM's error form.  See docs/gateway/API.md, "SCIM 2.0".
//
// How a SCIM user is kept: its id is the person's id; userName is the
// person's external_id; externalId is the person's note; displayName (or
// name.formatted, or name.givenName and familyName, or userName) is the
// person's name; active is enabled; the cards travel in the extension
// ScimUserExtension.  Attributes the gateway does not keep (emails, ...)
// are accepted and left out.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "gateway/access/AccessModel.h"
#include "gateway/api/ApiInternal.h"

namespace virede::gateway::api {

using namespace access;

namespace {

// These URNs are part of the wire format. Clients see them in answers, and incoming text is
// matched against some of them: CoreUser and CoreGroup without regard to case as prefixes of paths
// and attribute names, PatchUrn exactly in a PATCH body's schemas.
const char *const CoreUser = "urn:ietf:params:scim:schemas:core:2.0:User";
const char *const CoreGroup = "urn:ietf:params:scim:schemas:core:2.0:Group";
const char *const ErrorUrn = "urn:ietf:params:scim:api:messages:2.0:Error";
const char *const ListUrn = "urn:ietf:params:scim:api:messages:2.0:ListResponse";
const char *const PatchUrn = "urn:ietf:params:scim:api:messages:2.0:PatchOp";
const char *const ConfigUrn = "urn:ietf:params:scim:schemas:core:2.0:ServiceProviderConfig";
const char *const ResourceTypeUrn = "urn:ietf:params:scim:schemas:core:2.0:ResourceType";
const char *const SchemaUrn = "urn:ietf:params:scim:schemas:core:2.0:Schema";
const char *const ScimType = "application/scim+json";

constexpr int64_t MaxResults = 1000;  // of one page (filter.maxResults)
constexpr size_t MaxText = 200;       // userName, externalId, displayName
constexpr size_t MaxCards = 1000;     // of one user
// Counts the operations as the client sent them. The single steps that ApplyOperation makes from
// an operation without a path are not counted.
constexpr size_t MaxOperations = 1000;
// The largest value of a uint32_t, so that CardNumber's final cast loses nothing once the range is
// checked.
constexpr int64_t MaxCard = 4294967295LL;
constexpr int64_t MaxPersonId = 9007199254740991LL;

// A refusal, thrown inside this file and answered in SCIM's error form.
struct TScimError {
    int Status = 400;
    std::string Type;  // scimType; "" for none
    std::string Detail;
};

// Ends the handler from any depth: Answer catches the TScimError and writes the error answer.
// Being noreturn, it lets functions such as ActiveFrom and ScimPerson end on a call to it without
// a return value.
[[noreturn]] void Fail(int Status, const std::string &Type, const std::string &Detail) {
    throw TScimError{Status, Type, Detail};
}

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which the bytes of UTF-8 text can be where char is signed. In the default "C"
// locale only A to Z change, so accented letters still compare by case.
std::string Lower(std::string Text) {
    for (char &C : Text) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    return Text;
}

bool IEqual(const std::string &A, const std::string &B) { return Lower(A) == Lower(B); }

void SendScim(THttpResponse &Res, int Status, const json &Body) {
    Res.status = Status;
    // The replace handler matters: error details repeat client input cut after a fixed number of
    // bytes, which can split a multi-byte character. A strict dump would throw on such text, while
    // this one writes the replacement character.
    Res.set_content(Body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", ScimType);
}

void SendNoContent(THttpResponse &Res) {
    Res.status = 204;
    Res.body.clear();
}

// The base of the locations in answers: the address the client used.
std::string BaseUrl(const TContext &Context, const THttpRequest &Req) {
    // Host comes from the client and ends up in the Location header and in every $ref and
    // location, so its length and characters are checked before it is used. Colon and square
    // brackets are allowed for a port and for IPv6 literals.
    const std::string Host = Req.get_header_value("Host");
    const bool Clean =
        !Host.empty() && Host.size() <= 255 && std::all_of(Host.begin(), Host.end(), [](char C) {
            return std::isalnum(static_cast<unsigned char>(C)) || C == '.' || C == '-' ||
                   C == ':' || C == '[' || C == ']';
        });
    // With a missing or odd Host the locations become paths relative to the server instead of
    // failing the request.
    if (!Clean) return "/scim/v2";
    return std::string(Context.Config.Http.TlsCertificate.empty() ? "http://" : "https://") + Host +
           "/scim/v2";
}

// The value of Key in Object, its name compared without regard to case
// (SCIM attribute names are case-insensitive), or nullptr.
const json *Find(const json &Object, const std::string &Key) {
    // A value that is not an object holds no attributes, so callers may pass whatever JSON they
    // got. The pointer given back points into Object and must not be used after Object changes or
    // goes away. If two keys differ only in case, the first in the object's order is taken.
    if (!Object.is_object()) return nullptr;
    for (auto It = Object.begin(); It != Object.end(); ++It)
        if (IEqual(It.key(), Key)) return &It.value();
    return nullptr;
}

// Null counts as absent, as SCIM treats unassigned attributes. With Required set the result holds
// a value whenever the function returns, which is why UserFrom can dereference it unchecked.
// Without Required, an empty string comes back as an empty string and not as nullopt, so callers
// test for both.
std::optional<std::string> TextOf(const json &Object, const std::string &Key, bool Required) {
    const json *V = Find(Object, Key);
    if (!V || V->is_null()) {
        if (Required) Fail(400, "invalidValue", Key + " is required");
        return std::nullopt;
    }
    if (!V->is_string()) Fail(400, "invalidValue", Key + " must be a string");
    const std::string Text = V->get<std::string>();
    // The limit is in bytes, not characters: 100 letters of two bytes each just fit into 200.
    if (Text.size() > MaxText)
        Fail(400, "invalidValue", Key + " is longer than " + std::to_string(MaxText) + " bytes");
    if (Required && Text.empty()) Fail(400, "invalidValue", Key + " must not be empty");
    return Text;
}

// ------------------------------------------------------------ groups

// [scim.groups]: SCIM display name <-> access group.
struct TScimGroup {
    std::string Display, Access;
};

// Display names are matched without regard to case, but the result carries the spelling of the
// configuration, so answers show that one and not the client's.
std::optional<TScimGroup> GroupByDisplay(const TContext &Context, const std::string &Display) {
    for (const auto &[D, A] : Context.Config.Scim.Groups)
        if (IEqual(D, Display)) return TScimGroup{D, A};
    return std::nullopt;
}

// A group's SCIM id is the name of its access group, matched exactly. Should two display names map
// to the same access group, the first one iterated stands for it.
std::optional<TScimGroup> GroupById(const TContext &Context, const std::string &Id) {
    for (const auto &[D, A] : Context.Config.Scim.Groups)
        if (A == Id) return TScimGroup{D, A};
    return std::nullopt;
}

// ------------------------------------------------------------ users

json CardsJson(const TPerson &P) {
    json Cards = json::array();
    for (const TCard &C : P.Cards) {
        // The number goes out as a JSON number, and ElementMatches relies on its decimal text when
        // a PATCH filter names a card. The days are left out when unset, which DayOf reads back as
        // no limit.
        json Card = {{"value", C.Number}};
        if (C.ValidFrom) Card["validFrom"] = *C.ValidFrom;
        if (C.ValidUntil) Card["validUntil"] = *C.ValidUntil;
        Cards.push_back(Card);
    }
    return Cards;
}

// Besides being the answer, this is the document PATCH edits and UserFrom reads back. A field that
// UserFrom reads but that is missing here would be reset by every PATCH that does not mention it.
json UserJson(const TContext &Context, const std::string &Base, const TPerson &P) {
    json Groups = json::array();
    // Access groups that the configuration does not map have no SCIM name and are left out of the
    // list. The person still keeps them, because UserFrom does not touch P.Groups.
    for (const std::string &G : P.Groups)
        if (const std::optional<TScimGroup> S = GroupById(Context, G))
            Groups.push_back(
                {{"value", S->Access}, {"display", S->Display}, {"$ref", Base + "/Groups/" + G}});
    json User = {
        {"schemas", {CoreUser, ScimUserExtension}},
        {"id", std::to_string(P.Id)},
        {"userName", P.ExternalId.value_or("")},
        {"displayName", P.Name},
        {"active", P.Enabled},
        {"groups", Groups},
        {ScimUserExtension, {{"cards", CardsJson(P)}}},
        {"meta",
         {{"resourceType", "User"}, {"location", Base + "/Users/" + std::to_string(P.Id)}}}};
    // An empty note and an absent externalId are the same thing here: UserFrom turns a missing
    // externalId back into an empty note.
    if (!P.Note.empty()) User["externalId"] = P.Note;
    return User;
}

// Uses -1 as the mark for "not a card number", so that wrong types, negative numbers and
// unreadable text all end in the one range check below. A JSON number with a fraction or exponent,
// such as 12.0, is a float and is refused too.
uint32_t CardNumber(const json &V) {
    int64_t N = -1;
    if (V.is_number_integer()) {
        N = V.get<int64_t>();
    } else if (V.is_number_unsigned()) {
        N = V.get<uint64_t>() > static_cast<uint64_t>(MaxCard)
                ? -1
                : static_cast<int64_t>(V.get<uint64_t>());
    } else if (V.is_string()) {
        const std::string T = V.get<std::string>();
        // The test for a minus sign refuses text such as "-0", whose value would lie within the
        // range. T[0] is read only after ParseInt has accepted the text.
        if (!ParseInt(T, N) || T[0] == '-') N = -1;
    }
    if (N < 0 || N > MaxCard)
        Fail(400, "invalidValue",
             "a card's value is a card number 0..4294967295 (a number or its decimal text): " +
                 V.dump().substr(0, 40));
    return static_cast<uint32_t>(N);
}

// Gives the day as the text the client sent, once ParseDate accepts it. Absent and null both mean
// no limit on that side. The order of a card's two days is not compared here.
TDay DayOf(const json &Card, const char *Key) {
    const json *V = Find(Card, Key);
    if (!V || V->is_null()) return std::nullopt;
    if (!V->is_string() || !common::ParseDate(V->get<std::string>()))
        Fail(400, "invalidValue", std::string("a card's ") + Key + " must be a date YYYY-MM-DD");
    return V->get<std::string>();
}

// A missing or null extension, or one without cards, gives an empty list, and UserFrom assigns
// that list as it is. So a PUT without the extension takes away the person's cards, while PATCH
// starts from UserJson's document, which lists them.
std::vector<TCard> CardsFrom(const json &User) {
    std::vector<TCard> Cards;
    const json *Ext = Find(User, ScimUserExtension);
    if (!Ext || Ext->is_null()) return Cards;
    if (!Ext->is_object())
        Fail(400, "invalidValue", std::string(ScimUserExtension) + " must be an object");
    const json *List = Find(*Ext, "cards");
    if (!List || List->is_null()) return Cards;
    if (!List->is_array()) Fail(400, "invalidValue", "cards must be an array");
    if (List->size() > MaxCards)
        Fail(400, "invalidValue", "more than " + std::to_string(MaxCards) + " cards");
    // Duplicates are found by the number after conversion, so 12 and "12" in one list count as the
    // same card given twice.
    std::set<uint32_t> Seen;
    for (const json &C : *List) {
        TCard Card;
        if (C.is_object()) {
            const json *V = Find(C, "value");
            if (!V) Fail(400, "invalidValue", "a card needs a value (its number)");
            Card.Number = CardNumber(*V);
            Card.ValidFrom = DayOf(C, "validFrom");
            Card.ValidUntil = DayOf(C, "validUntil");
        } else {
            // An element that is not an object is taken as the bare card number, without validity
            // days.
            Card.Number = CardNumber(C);
        }
        if (!Seen.insert(Card.Number).second)
            Fail(400, "invalidValue", "card " + std::to_string(Card.Number) + " is given twice");
        Cards.push_back(Card);
    }
    return Cards;
}

// Absent or null means active, so a new user is enabled unless the provider says otherwise. Other
// types, and text other than true or false in any case, are refused instead of being guessed at.
bool ActiveFrom(const json &User) {
    const json *V = Find(User, "active");
    if (!V || V->is_null()) return true;
    if (V->is_boolean()) return V->get<bool>();
    // Some providers send "True"/"False" as text.
    if (V->is_string() && IEqual(V->get<std::string>(), "true")) return true;
    if (V->is_string() && IEqual(V->get<std::string>(), "false")) return false;
    Fail(400, "invalidValue", "active must be true or false");
}

// The fields a user's resource sets (userName, externalId, name, active,
// cards) into P; the rest of P stays.
void UserFrom(const json &User, TPerson &P) {
    if (!User.is_object()) Fail(400, "invalidSyntax", "a User is a JSON object");
    if (const json *S = Find(User, "schemas"); S && !S->is_array())
        Fail(400, "invalidSyntax", "schemas must be an array of URNs");
    // Read first and required, because it serves as the fallback for the person's name further
    // down.
    const std::string UserName = *TextOf(User, "userName", true);
    const std::optional<std::string> External = TextOf(User, "externalId", false);
    std::optional<std::string> Name = TextOf(User, "displayName", false);
    // The name is looked for in order: displayName, name.formatted, givenName and familyName
    // joined, then userName. An empty string counts as missing at each step, so the person ends up
    // with a name that is not empty.
    if (!Name || Name->empty()) {
        const json *N = Find(User, "name");
        if (N && N->is_object()) {
            Name = TextOf(*N, "formatted", false);
            if (!Name || Name->empty()) {
                const std::string Given = TextOf(*N, "givenName", false).value_or("");
                const std::string Family = TextOf(*N, "familyName", false).value_or("");
                // The blank is put in only when both parts are there: "A" and "B" give "A B", "A"
                // alone gives "A". With neither, Name is empty and userName takes over below.
                Name = Given + (Given.empty() || Family.empty() ? "" : " ") + Family;
            }
        }
    }
    if (!Name || Name->empty()) Name = UserName;
    // From here on each field is overwritten, also with the default of an attribute the client
    // left out. P is partly changed if ActiveFrom or CardsFrom throws, so callers pass a separate
    // object and not the store's own person.
    P.ExternalId = UserName;
    P.Note = External.value_or("");
    P.Name = *Name;
    P.Enabled = ActiveFrom(User);
    P.Cards = CardsFrom(User);
    // Ordering by number makes the stored list independent of the order in which the provider
    // sends the cards.
    std::sort(P.Cards.begin(), P.Cards.end(),
              [](const TCard &A, const TCard &B) { return A.Number < B.Number; });
    // This mark is what ScimPerson, StoredScimPerson, SetMembers and the lists select by. A person
    // without it cannot be reached through this endpoint.
    P.Source = "scim";
}

// ------------------------------------------------------------ filters

// The filters this endpoint answers: ATTR eq "VALUE" (RFC 7644 3.4.2.2),
// ATTR one of Attributes (compared without regard to case, optionally
// with its schema's URN before it).
struct TFilter {
    std::string Attribute;  // as in Attributes
    std::string Value;
};

TFilter ParseFilter(const std::string &Text, const std::string &Schema,
                    const std::vector<std::string> &Attributes) {
    // The list of supported attributes is built up front because nearly every refusal below starts
    // with it, telling the client what it may ask instead.
    std::string Names;
    for (const std::string &A : Attributes) Names += (Names.empty() ? "" : ", ") + A;
    const std::string Supported =
        "only the filter ATTRIBUTE eq \"VALUE\" is supported, with ATTRIBUTE one of " + Names;
    size_t At = 0;
    const auto Space = [&] {
        while (At < Text.size() && (Text[At] == ' ' || Text[At] == '\t')) ++At;
    };
    Space();
    const size_t Start = At;
    // The colon and the dot belong to the set because the attribute may be written with its schema
    // URN, which contains both.
    while (At < Text.size() &&
           (std::isalnum(static_cast<unsigned char>(Text[At])) || Text[At] == ':' ||
            Text[At] == '.' || Text[At] == '_' || Text[At] == '-' || Text[At] == '$'))
        ++At;
    std::string Path = Text.substr(Start, At - Start);
    if (Path.empty()) Fail(400, "invalidFilter", Supported + ": the filter names no attribute");
    // The prefix is cut only with its colon: the core User URN followed by ":userName" leaves
    // "userName". ParsePath passes an empty Schema, which skips this step.
    if (!Schema.empty() && Lower(Path).rfind(Lower(Schema) + ":", 0) == 0)
        Path = Path.substr(Schema.size() + 1);
    const auto Known = std::find_if(Attributes.begin(), Attributes.end(),
                                    [&](const std::string &A) { return IEqual(A, Path); });
    if (Known == Attributes.end())
        Fail(400, "invalidFilter", Supported + ": '" + Path.substr(0, 60) + "' is not one");
    Space();
    const size_t OpStart = At;
    while (At < Text.size() && std::isalpha(static_cast<unsigned char>(Text[At]))) ++At;
    const std::string Op = Lower(Text.substr(OpStart, At - OpStart));
    if (Op != "eq")
        Fail(400, "invalidFilter",
             Supported + (Op.empty()
                              ? ": no operator"
                              : ": the operator '" + Op.substr(0, 10) + "' is not supported"));
    Space();
    if (At >= Text.size() || Text[At] != '"')
        Fail(400, "invalidFilter", Supported + ": the value must be a quoted string");
    // The string literal ends at the first quote not escaped.
    size_t End = At + 1;
    while (End < Text.size() && Text[End] != '"') End += Text[End] == '\\' ? 2 : 1;
    if (End >= Text.size()) Fail(400, "invalidFilter", "the filter's string is not closed");
    // The literal, quotes included, is handed to the JSON parser, which resolves its escapes.
    // Parsing runs without exceptions: bad input gives a discarded value, which is not a string
    // and is refused on the next line.
    const json Value = json::parse(Text.substr(At, End - At + 1), nullptr, false);
    if (!Value.is_string()) Fail(400, "invalidFilter", "the filter's string is not valid");
    At = End + 1;
    Space();
    // Anything after the literal is refused. Ignoring it would answer a compound filter with the
    // results of its first comparison only.
    if (At != Text.size())
        Fail(400, "invalidFilter",
             Supported + " (no and, or, not or brackets): '" + Text.substr(At, 40) +
                 "' follows the comparison");
    // Gives the attribute in the spelling of Attributes and not the client's, so that callers can
    // compare it with ==.
    return TFilter{*Known, Value.get<std::string>()};
}

// startIndex and count (RFC 7644 3.4.2.4): 1-based; below 1 is 1; count
// below 0 is 0, above MaxResults is MaxResults.
void Paging(const THttpRequest &Req, int64_t &Start, int64_t &Count) {
    // The defaults stay when a parameter is absent; text that is no whole number is refused, while
    // a number out of range is only corrected. For example startIndex=0 becomes 1, count=-5
    // becomes 0 and count=5000 becomes 1000.
    Start = 1;
    Count = MaxResults;
    const auto Number = [&](const char *Name, int64_t &Out) {
        if (!Req.has_param(Name)) return;
        if (!ParseInt(Req.get_param_value(Name), Out))
            Fail(400, "invalidValue", std::string(Name) + " must be a whole number");
    };
    Number("startIndex", Start);
    Number("count", Count);
    Start = std::max<int64_t>(Start, 1);
    Count = std::clamp<int64_t>(Count, 0, MaxResults);
}

json ListJson(const std::vector<json> &All, int64_t Start, int64_t Count) {
    json Page = json::array();
    // Start is 1-based: with four entries, Start 3 and Count 2 the page holds indexes 2 and 3. The
    // size is tested first, so for a huge Start the sum on the right is not computed and cannot
    // overflow. A Start beyond the end gives an empty page.
    for (int64_t I = Start - 1; I < static_cast<int64_t>(All.size()) && I < Start - 1 + Count; ++I)
        Page.push_back(All[static_cast<size_t>(I)]);
    // totalResults counts the entries before paging, so a client can ask with count=0 for the
    // number alone.
    return {{"schemas", {ListUrn}},
            {"totalResults", All.size()},
            {"startIndex", Start},
            {"itemsPerPage", Page.size()},
            {"Resources", Page}};
}

// attributes / excludedAttributes (RFC 7644 3.9), on top-level names;
// schemas and id always come.
json Project(const THttpRequest &Req, json Resource) {
    const auto Names = [&](const char *Param) {
        std::set<std::string> Out;
        std::string Text = Req.get_param_value(Param);
        size_t At = 0;
        while (At <= Text.size() && !Text.empty()) {
            size_t Comma = Text.find(',', At);
            if (Comma == std::string::npos) Comma = Text.size();
            std::string Name = Lower(Text.substr(At, Comma - At));
            // The core URN has to go before the name is cut at its first dot, because the URN
            // itself contains a dot. With the prefix gone, "meta.location" becomes "meta", and the
            // whole top-level attribute is selected.
            for (const char *U : {CoreUser, CoreGroup})
                if (Name.rfind(Lower(U) + ":", 0) == 0) Name = Name.substr(std::strlen(U) + 1);
            if (Name.rfind(Lower(ScimUserExtension), 0) == 0)
                Name = Lower(ScimUserExtension);  // the extension, whatever of it is named
            else
                Name = Name.substr(0, Name.find('.'));
            if (!Name.empty()) Out.insert(Name);
            At = Comma + 1;
        }
        return Out;
    };
    // When attributes is given, excludedAttributes has no effect: the test below looks at Except
    // only if Only is empty.
    const std::set<std::string> Only = Names("attributes"), Except = Names("excludedAttributes");
    if (Only.empty() && Except.empty()) return Resource;
    json Out = json::object();
    for (auto It = Resource.begin(); It != Resource.end(); ++It) {
        const std::string Key = Lower(It.key());
        const bool Always = Key == "schemas" || Key == "id";
        // Names are compared in lower case, but the key is written as the resource has it. An
        // unknown name in attributes selects nothing, which leaves schemas and id.
        if (Always || (Only.empty() ? !Except.count(Key) : Only.count(Key) > 0))
            Out[It.key()] = It.value();
    }
    return Out;
}

// ------------------------------------------------------------ PATCH

// A PATCH path (RFC 7644 3.5.2): ATTR[.SUB], ATTR[value eq "X"][.SUB], an
// extension's URN (ATTR inside it), or the core schema's URN before ATTR.
struct TPath {
    std::string Container;             // "" or the extension URN whose object holds Attribute
    std::string Attribute;             // canonical name (as the resource's JSON has it)
    std::optional<std::string> Match;  // [value eq "X"]
    std::string Sub;                   // .SUB, "" for none
};

// Canonical names of the attributes a resource has; anything else is
// an attribute the gateway does not keep.
std::string Canonical(const std::vector<std::string> &Names, const std::string &Name) {
    for (const std::string &N : Names)
        if (IEqual(N, Name)) return N;
    return "";
}

// The name attribute is listed although UserJson does not give it, so that a PATCH can write it.
// The cards are not listed because they live in the extension object; ParsePath treats them
// separately.
const std::vector<std::string> UserAttributes = {
    "userName", "externalId", "displayName", "active", "name", "groups", "id", "meta", "schemas"};
// externalId is listed so that a PATCH of it is accepted, but the code that reads a group's
// resource back looks only at displayName and members.
const std::vector<std::string> GroupAttributes = {"displayName", "members", "externalId",
                                                  "id",          "meta",    "schemas"};

// Expects the canonical spelling, as Canonical or ParsePath gives it. A user's groups are
// read-only because membership is changed from the group's side, in SetMembers.
bool ReadOnlyName(const std::string &Attribute, bool User) {
    return Attribute == "id" || Attribute == "meta" || Attribute == "schemas" ||
           (User && Attribute == "groups");
}

TPath ParsePath(const std::string &Text, bool User) {
    TPath P;
    std::string Rest = Text;
    const std::string Core = User ? CoreUser : CoreGroup;
    // The extension is tested first, and its URN alone is a valid path meaning the whole object.
    // Any further text has to start with a colon: the URN plus ":cards" gives Container and
    // Attribute "cards", while the URN plus "x" is refused.
    if (User && Lower(Rest).rfind(Lower(ScimUserExtension), 0) == 0) {
        Rest = Rest.substr(std::strlen(ScimUserExtension));
        P.Container = ScimUserExtension;
        if (Rest.empty()) return P;  // the whole extension
        if (Rest[0] != ':') Fail(400, "invalidPath", "unknown path '" + Text.substr(0, 100) + "'");
        Rest = Rest.substr(1);
    } else if (Lower(Rest).rfind(Lower(Core) + ":", 0) == 0) {
        Rest = Rest.substr(Core.size() + 1);
    }
    size_t At = 0;
    while (At < Rest.size() && (std::isalnum(static_cast<unsigned char>(Rest[At])) ||
                                Rest[At] == '_' || Rest[At] == '-' || Rest[At] == '$'))
        ++At;
    P.Attribute = Rest.substr(0, At);
    if (P.Attribute.empty())
        Fail(400, "invalidPath", "the path '" + Text.substr(0, 100) + "' names no attribute");
    if (P.Container.empty()) {
        // An unknown name is kept as the client wrote it and is no error here; ApplyOperation
        // later passes over it as an attribute that is not kept.
        const std::string Name = Canonical(User ? UserAttributes : GroupAttributes, P.Attribute);
        if (!Name.empty()) P.Attribute = Name;
        // An attribute of the extension named without its URN.
        if (User && IEqual(P.Attribute, "cards")) {
            P.Container = ScimUserExtension;
            P.Attribute = "cards";
        }
    } else if (IEqual(P.Attribute, "cards")) {
        P.Attribute = "cards";
    }
    if (At < Rest.size() && Rest[At] == '[') {
        // For a path like members[value eq "5"], the text between the brackets becomes the filter,
        // and At moves on behind the closing bracket, where a .SUB may follow.
        const size_t Close = Rest.find(']', At);
        if (Close == std::string::npos)
            Fail(400, "invalidPath",
                 "the path's filter is not closed: '" + Text.substr(0, 100) + "'");
        // Only the lists kept here are filtered; the filter of an attribute
        // that is not kept (emails[type eq "work"]) is not read.
        if (P.Attribute == "cards" || P.Attribute == "members") {
            std::string Inner = Rest.substr(At + 1, Close - At - 1);
            // value eq "X", or value eq X for a number (quoted here).
            if (Inner.find('"') == std::string::npos) {
                const size_t Last = Inner.find_last_not_of(" \t");
                const size_t Begin =
                    Last == std::string::npos ? Last : Inner.find_last_of(" \t", Last);
                if (Begin != std::string::npos)
                    Inner = Inner.substr(0, Begin + 1) + "\"" +
                            Inner.substr(Begin + 1, Last - Begin) + "\"";
            }
            P.Match = ParseFilter(Inner, "", {"value"}).Value;
        } else if (!Canonical(User ? UserAttributes : GroupAttributes, P.Attribute).empty() &&
                   !ReadOnlyName(P.Attribute, User)) {
            Fail(400, "invalidPath",
                 "'" + P.Attribute + "' is not a list: '" + Text.substr(0, 100) + "'");
        }
        At = Close + 1;
    }
    if (At < Rest.size()) {
        if (Rest[At] != '.' || At + 1 >= Rest.size())
            Fail(400, "invalidPath", "unknown path '" + Text.substr(0, 100) + "'");
        // Everything after the dot is taken as it stands; the spelling of sub-attributes is not
        // normalised here.
        P.Sub = Rest.substr(At + 1);
    }
    return P;
}

// The container has to be empty, because an attribute named id or meta inside the extension is not
// the core one.
bool ReadOnlyAttribute(const TPath &P, bool User) {
    return P.Container.empty() && ReadOnlyName(P.Attribute, User);
}

// Compares as text, exactly. Numbers go through their JSON form, so the card 1234 matches the
// filter "1234" but not "01234". Elements without a value match nothing.
bool ElementMatches(const json &Element, const std::string &Value) {
    const json *V = Find(Element, "value");
    if (!V) return false;
    if (V->is_string()) return V->get<std::string>() == Value;
    if (V->is_number()) return V->dump() == Value;
    return false;
}

json AsArray(const json &Value) { return Value.is_array() ? Value : json::array({Value}); }

// One operation on the resource's JSON (Resource: as UserJson/GroupJson
// give it, so that the result reads back through UserFrom/GroupFrom).
void ApplyOperation(json &Resource, const json &Operation, bool User) {
    if (!Operation.is_object()) Fail(400, "invalidSyntax", "an operation is a JSON object");
    // Keys are found through Find and op is lowered before it is compared, so "Op": "Replace"
    // works like "op": "replace".
    const json *OpValue = Find(Operation, "op");
    if (!OpValue || !OpValue->is_string())
        Fail(400, "invalidSyntax", "an operation needs op: add, replace or remove");
    const std::string Op = Lower(OpValue->get<std::string>());
    if (Op != "add" && Op != "replace" && Op != "remove")
        Fail(400, "invalidSyntax",
             "op must be add, replace or remove, not '" +
                 OpValue->get<std::string>().substr(0, 20) + "'");
    const json *PathValue = Find(Operation, "path");
    if (PathValue && !PathValue->is_null() && !PathValue->is_string())
        Fail(400, "invalidPath", "path must be a string");
    const json *Value = Find(Operation, "value");
    // A missing, null or empty path makes the value a set of attributes, each applied by a
    // recursive call. A read-only name among them therefore refuses the operation just as an
    // explicit path would. A remove has nothing to point at and is refused.
    if (!PathValue || PathValue->is_null() || PathValue->get<std::string>().empty()) {
        if (Op == "remove") Fail(400, "noTarget", "remove needs a path");
        if (!Value || !Value->is_object())
            Fail(400, "invalidValue", Op + " without a path needs an object as value");
        // Each attribute of the value as if it were the operation's path.
        for (auto It = Value->begin(); It != Value->end(); ++It)
            ApplyOperation(Resource, {{"op", Op}, {"path", It.key()}, {"value", It.value()}}, User);
        return;
    }
    const TPath P = ParsePath(PathValue->get<std::string>(), User);
    // Comes before the check for unknown attributes and before any change, so that the client gets
    // an error instead of a silent no-op when it tries to change an id.
    if (ReadOnlyAttribute(P, User)) Fail(400, "mutability", "'" + P.Attribute + "' is read-only");
    if (Op != "remove" && !Value) Fail(400, "invalidValue", Op + " needs a value");
    if (!P.Container.empty() && P.Attribute.empty()) {  // the whole extension object
        if (Op == "remove") {
            // Removing the extension means no cards. An object with an empty list is left in
            // place, so that later operations of the same PATCH find the usual shape.
            Resource[P.Container] = {{"cards", json::array()}};
        } else {
            if (!Value->is_object()) Fail(400, "invalidValue", P.Container + " is an object");
            // Each member of the extension runs again with its full path, so cards get the list
            // handling below and names the gateway does not keep are skipped there.
            for (auto It = Value->begin(); It != Value->end(); ++It)
                ApplyOperation(
                    Resource,
                    {{"op", Op}, {"path", P.Container + ":" + It.key()}, {"value", It.value()}},
                    User);
        }
        return;
    }
    // A reference into the document that is being edited: writes through Holder land in Resource
    // directly, either at the top level or inside the extension object.
    json &Holder = P.Container.empty() ? Resource : Resource[P.Container];
    const bool Known =
        !P.Container.empty()
            ? P.Attribute == "cards"
            : !Canonical(User ? UserAttributes : GroupAttributes, P.Attribute).empty();
    if (!Known) return;  // an attribute the gateway does not keep (emails, ...)
    // The lists need their own add, remove and filter handling; the other kept attributes are set
    // or erased as a whole, except for name, which can also be changed by its parts.
    const bool Multi = P.Attribute == "cards" || P.Attribute == "members";
    if (P.Match || !P.Sub.empty()) {
        // Goes on only for the two lists and for a plain name.SUB. A sub-path below a simple
        // attribute, such as userName.x, changes nothing and is not an error.
        if (!Multi && !(P.Attribute == "name" && !P.Match)) return;  // nothing kept below it
        if (P.Attribute == "name") {
            json &Name = Holder["name"];
            // UserJson gives no name object, so the first operation on one of its parts has to
            // create it.
            if (!Name.is_object()) Name = json::object();
            if (Op == "remove")
                Name.erase(P.Sub);
            else
                Name[P.Sub] = *Value;
            return;
        }
        json &List = Holder[P.Attribute];
        if (!List.is_array()) List = json::array();
        bool Hit = false;
        // Without a filter each element is meant, so cards.validUntil reaches all cards of the
        // user. The iterator advances by hand because erase already gives the next element;
        // stepping after it as well would skip one.
        for (auto It = List.begin(); It != List.end();) {
            if (P.Match && !ElementMatches(*It, *P.Match)) {
                ++It;
                continue;
            }
            Hit = true;
            if (Op == "remove" && P.Sub.empty()) {
                It = List.erase(It);
                continue;
            }
            // A bare element such as "5" first becomes an object with that value, since a
            // sub-attribute cannot be set on text or a number.
            if (!It->is_object()) *It = json{{"value", *It}};
            if (Op == "remove")
                It->erase(P.Sub);
            else if (P.Sub.empty())
                *It = *Value;
            else
                (*It)[P.Sub] = *Value;
            ++It;
        }
        // A filter without a match fails remove and replace. An add without a match leaves the
        // list as it is and adds no element.
        if (!Hit && Op != "add")
            Fail(400, "noTarget", "no element of " + P.Attribute + " matches the path's filter");
        return;
    }
    if (Op == "remove") {
        if (Multi && Value && !Value->is_null()) {
            // remove with a value: those elements (a form some providers send).
            json &List = Holder[P.Attribute];
            // Takes a single element or a list of them, each an object with a value or the bare
            // value. Members that are not in the list are passed over, so repeating the removal
            // does no harm. Elements without a value name nothing and are skipped.
            for (const json &Gone : AsArray(*Value)) {
                const json *V = Gone.is_object() ? Find(Gone, "value") : &Gone;
                if (!V) continue;
                const std::string Key = V->is_string() ? V->get<std::string>() : V->dump();
                for (auto It = List.begin(); It != List.end();)
                    It = ElementMatches(*It, Key) ? List.erase(It) : It + 1;
            }
        } else {
            // The readers then see the attribute as absent: no cards, no members or an empty note,
            // and displayName falls back as UserFrom describes. Removing userName is refused
            // later, because UserFrom requires it.
            Holder.erase(P.Attribute);
        }
        return;
    }
    if (Multi && Op == "add") {
        json &List = Holder[P.Attribute];
        if (!List.is_array()) List = json::array();
        for (const json &New : AsArray(*Value)) {
            const json *V = New.is_object() ? Find(New, "value") : &New;
            // The key is the value as text, so 1234 and "1234" are recognised as the same card. An
            // entry without a value is still added here, and CardsFrom or MembersFrom refuses it
            // when the result is read.
            const std::string Key = !V ? "" : V->is_string() ? V->get<std::string>() : V->dump();
            if (V && std::any_of(List.begin(), List.end(),
                                 [&](const json &E) { return ElementMatches(E, Key); }))
                continue;  // there already: add changes nothing
            List.push_back(New);
        }
        return;
    }
    // An add to an existing name merges its parts into it. If there is no name object yet, the
    // test fails and the last line sets the value as a whole.
    if (P.Attribute == "name" && Op == "add" && Value->is_object() && Holder["name"].is_object()) {
        for (auto It = Value->begin(); It != Value->end(); ++It)
            Holder["name"][It.key()] = It.value();
        return;
    }
    // Sets the attribute as a whole. For the lists a single element is wrapped first, since
    // CardsFrom and MembersFrom accept only arrays.
    Holder[P.Attribute] = Multi ? AsArray(*Value) : *Value;
}

// Applies the operations in the order given, each seeing the result of those before it. A failure
// leaves Resource partly changed, so callers hand in a copy, and the exception keeps that copy
// from being used. A missing schemas is accepted; one that is given has to hold the PatchOp URN.
void ApplyPatch(json &Resource, const json &Body, bool User) {
    if (!Body.is_object()) Fail(400, "invalidSyntax", "a PATCH body is a JSON object");
    if (const json *S = Find(Body, "schemas");
        S && (!S->is_array() || std::find(S->begin(), S->end(), json(PatchUrn)) == S->end()))
        Fail(400, "invalidSyntax", std::string("a PATCH body's schemas must hold ") + PatchUrn);
    const json *Ops = Find(Body, "Operations");
    if (!Ops || !Ops->is_array() || Ops->empty())
        Fail(400, "invalidSyntax", "a PATCH body needs Operations: a list of operations");
    if (Ops->size() > MaxOperations)
        Fail(400, "invalidSyntax", "more than " + std::to_string(MaxOperations) + " operations");
    for (const json &Op : *Ops) ApplyOperation(Resource, Op, User);
}

// ------------------------------------------------------------ changes

// A provider may send a user's password (RFC 7643's password attribute):
// it is not kept, and the audit gets the request without it.
bool PasswordPath(const std::string &Path) {
    const std::string P = Lower(Path);
    // Matches the bare name and any URN-qualified form, by the nine characters of ":password" at
    // the end. The size test keeps the subtraction from wrapping around on shorter paths.
    return P == "password" || (P.size() > 9 && P.compare(P.size() - 9, 9, ":password") == 0);
}

// Copies the JSON and descends into arrays and objects, because a password can sit at the top,
// inside an operation's value, or in an operation whose path names it. In {"path": "password",
// "value": "x"} the key value gives nothing away, so the path of the same object decides.
json WithoutPasswords(const json &Value) {
    if (Value.is_array()) {
        json Out = json::array();
        for (const json &V : Value) Out.push_back(WithoutPasswords(V));
        return Out;
    }
    if (!Value.is_object()) return Value;
    const json *Path = Find(Value, "path");
    const bool Secret = Path && Path->is_string() && PasswordPath(Path->get<std::string>());
    json Out = json::object();
    for (const auto &[Key, V] : Value.items())
        Out[Key] = PasswordPath(Key) || (Secret && IEqual(Key, "value")) ? json("(not kept)")
                                                                         : WithoutPasswords(V);
    return Out;
}

json ParseScimBody(TCall &Call) {
    json Body;
    std::string Error;
    if (!ParseBody(Call.Body, Body, Error)) {
        // Text that does not parse cannot be searched for passwords, so the audit gets its size
        // only.
        Call.AuditArguments = {
            {"request", "(not JSON: " + std::to_string(Call.Body.size()) + " bytes)"}};
        Fail(400, "invalidSyntax", Error);
    }
    // This assigns the whole of AuditArguments, so it has to run before a handler adds "before" or
    // "after"; run later, it would drop them.
    Call.AuditArguments = {{"request", WithoutPasswords(Body)}};
    return Body;
}

// Runs Body as one access change of the writer "scim"; a TScimError inside
// or the store's refusal ends it with nothing written.  Gives the ids of
// people added.
std::vector<int64_t> ScimChange(TContext &Context, const std::function<void(TAccessData &)> &Body) {
    std::optional<TScimError> Own;
    try {
        return Context.Store.ChangeAccess(
            [&](TAccessData &Data) {
                // Clears a refusal left from an earlier run, in case the store calls the function
                // more than once for one change.
                Own.reset();
                try {
                    Body(Data);
                } catch (const TScimError &E) {
                    Own = E;
                    // The refusal crosses the store as a TAccessError, which carries no scimType.
                    // Own keeps the original, and the outer catch throws that one again, so the
                    // client still gets the precise type.
                    throw TAccessError(E.Status, E.Detail);
                }
            },
            "scim");
    } catch (const TAccessError &E) {
        if (Own) throw *Own;
        const std::string What = E.what();
        // These are the store's own refusals. A 409 becomes "uniqueness" unless its text starts
        // with "conflict", a 400 becomes "invalidValue", and other statuses go out without a
        // scimType.
        Fail(E.Status(),
             E.Status() == 409 && What.rfind("conflict", 0) != 0 ? "uniqueness"
             : E.Status() == 400                                 ? "invalidValue"
                                                                 : "",
             What);
    }
}

// Accepts ids from 1 to MaxPersonId. Callers treat nullopt as they see fit: as an unknown user
// (404) in a path, as a bad value (400) in a member list.
std::optional<int64_t> UserId(const std::string &Text) {
    int64_t Id = 0;
    if (!ParseInt(Text, Id) || Id < 1 || Id > MaxPersonId) return std::nullopt;
    return Id;
}

// Never gives nullptr: without a match it throws. A person of another source is answered just like
// one that does not exist. The pointer leads into Data.People and is void once that list grows or
// shrinks.
TPerson *ScimPerson(TAccessData &Data, const std::string &IdText) {
    const std::optional<int64_t> Id = UserId(IdText);
    for (TPerson &P : Data.People)
        if (Id && P.Id == *Id && P.Source == "scim") return &P;
    Fail(404, "", "no SCIM user with id '" + IdText.substr(0, 64) + "'");
}

// userName is unique without regard to case, among every person's
// external_id (the store keeps external_id unique as it is).
void CheckUserName(const TAccessData &Data, const TPerson &P) {
    for (const TPerson &O : Data.People)
        if (O.Id != P.Id && O.ExternalId && IEqual(*O.ExternalId, *P.ExternalId))
            throw TScimError{409, "uniqueness",
                             "userName '" + *P.ExternalId + "' is taken" +
                                 (O.Source == "scim" ? " (SCIM user " + std::to_string(O.Id) + ")"
                                                     : " (the external_id of person " +
                                                           std::to_string(O.Id) + ")")};
}

// Reads the store afresh after a change, so the answer shows what was stored. By then another
// request may have deleted the person, hence the optional result.
std::optional<TPerson> StoredScimPerson(TContext &Context, int64_t Id) {
    for (TPerson &P : Context.Store.AccessData().People)
        if (P.Id == Id && P.Source == "scim") return std::move(P);
    return std::nullopt;
}

// A group's resource: its SCIM members are the SCIM people in the access
// group (people of other sources in it are not SCIM's to show).
json GroupJson(const std::string &Base, const TScimGroup &G, const TAccessData &Data) {
    // Member ids go out as text, and MembersFrom reads them back the same way, which lets PATCH
    // edit this document and return it.
    json Members = json::array();
    for (const TPerson &P : Data.People)
        if (P.Source == "scim" &&
            std::find(P.Groups.begin(), P.Groups.end(), G.Access) != P.Groups.end())
            Members.push_back({{"value", std::to_string(P.Id)},
                               {"display", P.Name},
                               {"$ref", Base + "/Users/" + std::to_string(P.Id)}});
    return {{"schemas", {CoreGroup}},
            {"id", G.Access},
            {"displayName", G.Display},
            {"members", Members},
            {"meta", {{"resourceType", "Group"}, {"location", Base + "/Groups/" + G.Access}}}};
}

// The member ids of a group's resource.
std::set<int64_t> MembersFrom(const json &Group) {
    // Being a set, it makes a member listed twice count once. Elements may be objects with a value
    // or bare ids, as text or as numbers. An entry without a value gives empty text, which is no
    // id and is refused.
    std::set<int64_t> Ids;
    const json *List = Find(Group, "members");
    if (!List || List->is_null()) return Ids;
    if (!List->is_array()) Fail(400, "invalidValue", "members must be an array");
    for (const json &M : *List) {
        const json *V = M.is_object() ? Find(M, "value") : &M;
        const std::string Text = !V ? "" : V->is_string() ? V->get<std::string>() : V->dump();
        const std::optional<int64_t> Id = UserId(Text);
        if (!Id)
            Fail(400, "invalidValue",
                 "a member's value is a SCIM user's id, not '" + Text.substr(0, 40) + "'");
        Ids.insert(*Id);
    }
    return Ids;
}

// Sets the SCIM members of G to Ids.
void SetMembers(TAccessData &Data, const TScimGroup &G, const std::set<int64_t> &Ids) {
    std::set<int64_t> Found;
    // One pass brings each SCIM person in line with Ids. People of other sources are skipped
    // before anything is touched, so they stay in the access group even though the new list does
    // not name them.
    for (TPerson &P : Data.People) {
        if (P.Source != "scim") continue;
        const auto It = std::find(P.Groups.begin(), P.Groups.end(), G.Access);
        const bool Want = Ids.count(P.Id) > 0;
        if (Want) Found.insert(P.Id);
        if (Want && It == P.Groups.end()) P.Groups.push_back(G.Access);
        if (!Want && It != P.Groups.end()) P.Groups.erase(It);
    }
    // Runs after the memberships were already altered in Data; throwing here makes ScimChange drop
    // the whole change. Naming a person of another source ends here as well, since such a person
    // never gets into Found.
    for (int64_t Id : Ids)
        if (!Found.count(Id))
            Fail(400, "invalidValue", "member " + std::to_string(Id) + " is not a SCIM user");
}

// The display name a group's resource gives must be the group's own.
void CheckDisplayName(const TContext &Context, const json &Group, const TScimGroup *Own,
                      std::optional<TScimGroup> &Out) {
    // displayName is required only without Own, that is for POST, where it is the one thing that
    // selects the group. With Own the path has chosen the group already, so the name may be
    // missing or differ in case but not otherwise.
    const std::optional<std::string> Display = TextOf(Group, "displayName", Own == nullptr);
    if (Own) {
        if (Display && !IEqual(*Display, Own->Display))
            Fail(400, "mutability",
                 "the group '" + Own->Display +
                     "' cannot be renamed: [scim.groups] of the configuration maps the names");
        Out = *Own;
        return;
    }
    Out = GroupByDisplay(Context, *Display);
    if (!Out)
        Fail(400, "invalidValue",
             "no access group for the SCIM group '" + *Display +
                 "': map it under [scim.groups] of the gateway's configuration");
}

// ------------------------------------------------------------ schemas

json Attr(const char *Name, const char *Type, bool Multi, bool Required, const char *Mutability,
          const char *Description, bool CaseExact = false, const char *Uniqueness = "none",
          json Sub = nullptr) {
    json A = {{"name", Name},
              {"type", Type},
              {"multiValued", Multi},
              {"description", Description},
              {"required", Required},
              {"caseExact", CaseExact},
              {"mutability", Mutability},
              {"returned", "default"},
              {"uniqueness", Uniqueness}};
    if (!Sub.is_null()) A["subAttributes"] = Sub;
    return A;
}

// These documents are written by hand and not derived from the code that reads and writes
// resources. A change to UserJson, UserFrom, GroupJson or MembersFrom has to be repeated here, or
// clients are told of a different shape.
std::vector<json> SchemaDocuments(const std::string &Base) {
    const json Ref =
        json::array({Attr("value", "string", false, false, "readOnly", "the group's id"),
                     Attr("display", "string", false, false, "readOnly", "its display name"),
                     Attr("$ref", "reference", false, false, "readOnly", "its location")});
    json User = {
        {"id", CoreUser},
        {"name", "User"},
        {"description", "A person who holds cards"},
        {"attributes",
         {Attr("userName", "string", false, true, "readWrite",
               "unique (without regard to case); the person's external_id", false, "server"),
          Attr("externalId", "string", false, false, "readWrite",
               "the provider's identifier (kept as the person's note)", true),
          Attr("displayName", "string", false, false, "readWrite", "the person's name"),
          Attr("name", "complex", false, false, "readWrite",
               "formatted, or givenName and familyName, name the person when displayName is absent",
               false, "none",
               json::array(
                   {Attr("formatted", "string", false, false, "readWrite", "the full name"),
                    Attr("givenName", "string", false, false, "readWrite", "given name"),
                    Attr("familyName", "string", false, false, "readWrite", "family name")})),
          Attr("active", "boolean", false, false, "readWrite",
               "false: the person's cards open nothing"),
          Attr("groups", "complex", true, false, "readOnly",
               "the SCIM groups ([scim.groups]) the person is in", false, "none", Ref)}},
        {"meta", {{"resourceType", "Schema"}, {"location", Base + "/Schemas/" + CoreUser}}}};
    json Group = {
        {"id", CoreGroup},
        {"name", "Group"},
        {"description", "An access group that [scim.groups] maps from this display name"},
        {"attributes",
         {Attr("displayName", "string", false, true, "readWrite",
               "a display name listed under [scim.groups]", false, "server"),
          Attr(
              "members", "complex", true, false, "readWrite", "the SCIM users in the group", false,
              "none",
              json::array({Attr("value", "string", false, false, "immutable", "a User's id"),
                           Attr("display", "string", false, false, "readOnly", "its name"),
                           Attr("$ref", "reference", false, false, "readOnly", "its location")}))}},
        {"meta", {{"resourceType", "Schema"}, {"location", Base + "/Schemas/" + CoreGroup}}}};
    json Access = {
        {"id", ScimUserExtension},
        {"name", "AccessUser"},
        {"description", "The cards of a person at the doors"},
        {"attributes",
         {Attr("cards", "complex", true, false, "readWrite",
               "the person's cards; each card number belongs to one person", false, "none",
               json::array({Attr("value", "integer", false, true, "readWrite",
                                 "the card number, 0..4294967295 (its decimal text is accepted)",
                                 false, "server"),
                            Attr("validFrom", "string", false, false, "readWrite",
                                 "first valid day, YYYY-MM-DD"),
                            Attr("validUntil", "string", false, false, "readWrite",
                                 "last valid day, YYYY-MM-DD")}))}},
        {"meta",
         {{"resourceType", "Schema"}, {"location", Base + "/Schemas/" + ScimUserExtension}}}};
    // Sets schemas in the three local documents through pointers, before the return copies them
    // into the vector.
    for (json *S : {&User, &Group, &Access}) (*S)["schemas"] = {SchemaUrn};
    return {User, Group, Access};
}

// The endpoints are relative to the base URL, unlike the locations. The extension is marked as not
// required, in keeping with CardsFrom, which takes a user without it.
std::vector<json> ResourceTypeDocuments(const std::string &Base) {
    return {
        {{"schemas", {ResourceTypeUrn}},
         {"id", "User"},
         {"name", "User"},
         {"endpoint", "/Users"},
         {"description", "People with their cards"},
         {"schema", CoreUser},
         {"schemaExtensions", {{{"schema", ScimUserExtension}, {"required", false}}}},
         {"meta", {{"resourceType", "ResourceType"}, {"location", Base + "/ResourceTypes/User"}}}},
        {{"schemas", {ResourceTypeUrn}},
         {"id", "Group"},
         {"name", "Group"},
         {"endpoint", "/Groups"},
         {"description", "Access groups, by the display names of [scim.groups]"},
         {"schema", CoreGroup},
         {"meta",
          {{"resourceType", "ResourceType"}, {"location", Base + "/ResourceTypes/Group"}}}}};
}

// Runs a SCIM handler: a TScimError becomes its error answer.
void Answer(TCall &Call, const std::function<void()> &Body) {
    // Catches only TScimError; other exceptions go on to the caller. The handlers send their
    // answer as the last step, so a refusal does not follow an answer already written. The
    // scimType becomes the audit outcome, or "refused" where there is none.
    try {
        Body();
    } catch (const TScimError &E) {
        SendScimError(Call.Response, E.Status, E.Type, E.Detail);
        Call.AuditOutcome = E.Type.empty() ? "refused" : E.Type;
    }
}

// The at() throws std::out_of_range for a name the route did not bind, and Answer does not turn
// that into a SCIM error. The names used here must therefore match those in the routes.
const std::string &PathArg(const TCall &Call, const char *Name) { return Call.PathArgs.at(Name); }

}  // namespace

// The key of the extension object in a user's JSON and the prefix of PATCH paths into it. It
// contains a dot, which is why Project recognises it before cutting names at the first dot.
const char *const ScimUserExtension = "urn:virede:params:scim:schemas:extension:access:2.0:User";

void SendScimError(THttpResponse &Res, int Status, const std::string &Type,
                   const std::string &Detail) {
    // SCIM's error form carries the status as a string, in addition to the HTTP status itself.
    json Body = {{"schemas", {ErrorUrn}}, {"status", std::to_string(Status)}, {"detail", Detail}};
    if (!Type.empty()) Body["scimType"] = Type;
    SendScim(Res, Status, Body);
}

// Asks for the exact path or a slash after it, so that a path like /scim/v2x does not count.
bool IsScimPath(const std::string &Path) {
    return Path == "/scim/v2" || Path.rfind("/scim/v2/", 0) == 0;
}

// On nullopt Res already holds the complete answer, 401 or 403, and the caller must stop there.
std::optional<TPrincipal> ScimAuthenticate(TContext &Context, const THttpRequest &Req,
                                           THttpResponse &Res) {
    const std::string Header = Req.get_header_value("Authorization");
    const size_t Space = Header.find(' ');
    std::string Token;
    // The scheme name is compared without regard to case. With another scheme or no blank in the
    // header, Token stays empty, and the 401 then explains how to make a token instead of calling
    // it unknown.
    if (Space != std::string::npos && IEqual(Header.substr(0, Space), "Bearer")) {
        Token = Header.substr(Space + 1);
        while (!Token.empty() && (Token.front() == ' ' || Token.front() == '\t')) Token.erase(0, 1);
        while (!Token.empty() && (Token.back() == ' ' || Token.back() == '\t')) Token.pop_back();
    }
    const std::optional<TPrincipal> Principal = Context.Tokens.Check(Token);
    if (!Principal) {
        Res.set_header("WWW-Authenticate", "Bearer realm=\"virede-gateway\"");
        SendScimError(Res, 401, "",
                      Token.empty() ? "/scim/v2 needs a SCIM token: 'Authorization: Bearer TOKEN' "
                                      "(made with 'virede-gateway --config FILE token new NAME "
                                      "--scim')"
                                    : "the token is not known to this gateway");
        return std::nullopt;
    }
    // A known token of another kind gets 403 and not 401: the caller is identified, but the token
    // was not made for this endpoint.
    if (!Principal->Scim) {
        SendScimError(Res, 403, "",
                      "the token '" + Principal->Name +
                          "' is not a SCIM token: /scim/v2 takes only tokens made with 'token new "
                          "NAME --scim'");
        return std::nullopt;
    }
    return Principal;
}

void HandleScimUsers(TContext &Context, TCall &Call) {
    Answer(Call, [&] {
        // Filter and paging are read before the store, so a bad query is refused without going
        // through the people.
        std::optional<TFilter> Filter;
        if (Call.Request.has_param("filter"))
            Filter = ParseFilter(Call.Request.get_param_value("filter"), CoreUser,
                                 {"userName", "externalId", "displayName"});
        int64_t Start = 1, Count = MaxResults;
        Paging(Call.Request, Start, Count);
        const std::string Base = BaseUrl(Context, Call.Request);
        std::vector<json> All;
        for (const TPerson &P : Context.Store.AccessData().People) {
            if (P.Source != "scim") continue;
            if (Filter) {
                // userName and displayName match without regard to case, externalId exactly, in
                // line with caseExact in the schema documents. A person without a note matches no
                // externalId filter, not even one for the empty string.
                const bool Hit = Filter->Attribute == "userName"
                                     ? IEqual(P.ExternalId.value_or(""), Filter->Value)
                                 : Filter->Attribute == "externalId"
                                     ? !P.Note.empty() && P.Note == Filter->Value
                                     : IEqual(P.Name, Filter->Value);
                if (!Hit) continue;
            }
            All.push_back(Project(Call.Request, UserJson(Context, Base, P)));
        }
        SendScim(Call.Response, 200, ListJson(All, Start, Count));
    });
}

void HandleScimUser(TContext &Context, TCall &Call) {
    Answer(Call, [&] {
        const std::optional<int64_t> Id = UserId(PathArg(Call, "id"));
        // An id that is no valid number and an id nobody has lead to the same 404.
        const std::optional<TPerson> P = Id ? StoredScimPerson(Context, *Id) : std::nullopt;
        if (!P) Fail(404, "", "no SCIM user with id '" + PathArg(Call, "id").substr(0, 64) + "'");
        SendScim(Call.Response, 200,
                 Project(Call.Request, UserJson(Context, BaseUrl(Context, Call.Request), *P)));
    });
}

void HandleScimAddUser(TContext &Context, TCall &Call) {
    Answer(Call, [&] {
        const json Body = ParseScimBody(Call);
        TPerson New;
        // The body is read before the change begins, so a malformed user is refused without
        // opening one. The userName check has to sit inside the change, where it sees the same
        // people the new one is added to.
        UserFrom(Body, New);
        const std::vector<int64_t> Ids = ScimChange(Context, [&](TAccessData &Data) {
            CheckUserName(Data, New);
            Data.People.push_back(New);
        });
        // The store assigns the id during the change, so the person is looked up by the id it
        // gives back, and the answer is built from the stored entry.
        const std::optional<TPerson> Stored = StoredScimPerson(Context, Ids.at(0));
        if (!Stored) Fail(500, "", "the user was stored but cannot be read back");
        const std::string Base = BaseUrl(Context, Call.Request);
        const json User = UserJson(Context, Base, *Stored);
        Call.AuditArguments["after"] = User;
        Call.Response.set_header("Location", User["meta"]["location"].get<std::string>());
        SendScim(Call.Response, 201, User);
    });
}

// PUT and PATCH: the new resource is made from the stored one inside the
// change, so that two writers cannot lose each other's edits.
void ChangeUser(TContext &Context, TCall &Call, const std::function<json(const json &Old)> &Edit) {
    const std::string Base = BaseUrl(Context, Call.Request);
    int64_t Id = 0;
    json Before;
    ScimChange(Context, [&](TAccessData &Data) {
        TPerson &P = *ScimPerson(Data, PathArg(Call, "id"));
        Id = P.Id;
        Before = UserJson(Context, Base, P);
        // The edit works on a copy that starts from the stored person, which keeps the id, the
        // groups and whatever else SCIM does not set. P is overwritten only after reading and the
        // userName check have both passed.
        TPerson Changed = P;
        UserFrom(Edit(Before), Changed);
        CheckUserName(Data, Changed);
        P = Changed;
    });
    // Read after the change has ended, so a deletion by another request in between is possible and
    // is answered with 404.
    const std::optional<TPerson> Stored = StoredScimPerson(Context, Id);
    if (!Stored) Fail(404, "", "the user is gone");
    const json User = UserJson(Context, Base, *Stored);
    Call.AuditArguments["before"] = Before;
    Call.AuditArguments["after"] = User;
    SendScim(Call.Response, 200, User);
}

void HandleScimPutUser(TContext &Context, TCall &Call) {
    Answer(Call, [&] {
        const json Body = ParseScimBody(Call);
        // Ignores the stored resource, which makes PUT a full replacement: attributes missing from
        // the body fall back to UserFrom's defaults, for instance an empty note and no cards.
        // Group membership is not affected.
        ChangeUser(Context, Call, [&](const json &) { return Body; });
    });
}

void HandleScimPatchUser(TContext &Context, TCall &Call) {
    Answer(Call, [&] {
        const json Body = ParseScimBody(Call);
        // Runs inside the change, on a copy of the current resource, so the operations apply to
        // what is stored at that moment. The body was parsed beforehand, outside the change.
        ChangeUser(Context, Call, [&](const json &Old) {
            json New = Old;
            ApplyPatch(New, Body, true);
            return New;
        });
    });
}

void HandleScimDeleteUser(TContext &Context, TCall &Call) {
    Answer(Call, [&] {
        const std::string Base = BaseUrl(Context, Call.Request);
        json Before;
        ScimChange(Context, [&](TAccessData &Data) {
            const TPerson *P = ScimPerson(Data, PathArg(Call, "id"));
            Before = UserJson(Context, Base, *P);
            // The id is copied because P points into the list that is about to be rearranged:
            // remove_if moves elements, and P would then refer to another person or to a
            // moved-from one.
            const int64_t Id = P->Id;
            Data.People.erase(std::remove_if(Data.People.begin(), Data.People.end(),
                                             [&](const TPerson &O) { return O.Id == Id; }),
                              Data.People.end());
        });
        Call.AuditArguments = {{"before", Before}};
        SendNoContent(Call.Response);
    });
}

void HandleScimGroups(TContext &Context, TCall &Call) {
    Answer(Call, [&] {
        std::optional<TFilter> Filter;
        if (Call.Request.has_param("filter"))
            Filter =
                ParseFilter(Call.Request.get_param_value("filter"), CoreGroup, {"displayName"});
        int64_t Start = 1, Count = MaxResults;
        Paging(Call.Request, Start, Count);
        const std::string Base = BaseUrl(Context, Call.Request);
        // One snapshot serves the whole list, so all groups are shown as of the same moment.
        const TAccessData Data = Context.Store.AccessData();
        std::vector<json> All;
        // The list comes from the configuration and not from the store, so a mapped group without
        // SCIM members appears too, with an empty list.
        for (const auto &[Display, Access] : Context.Config.Scim.Groups) {
            if (Filter && !IEqual(Display, Filter->Value)) continue;
            All.push_back(Project(Call.Request, GroupJson(Base, {Display, Access}, Data)));
        }
        SendScim(Call.Response, 200, ListJson(All, Start, Count));
    });
}

void HandleScimGroup(TContext &Context, TCall &Call) {
    Answer(Call, [&] {
        const std::optional<TScimGroup> G = GroupById(Context, PathArg(Call, "id"));
        if (!G) Fail(404, "", "no SCIM group with id '" + PathArg(Call, "id").substr(0, 64) + "'");
        const TScimGroup Group = *G;
        SendScim(Call.Response, 200,
                 Project(Call.Request, GroupJson(BaseUrl(Context, Call.Request), Group,
                                                 Context.Store.AccessData())));
    });
}

// POST, PUT, PATCH and DELETE of a group: its SCIM members set from the
// resource that Edit makes of the stored one.  POST of a group that
// [scim.groups] lists sets its members (201): the group itself comes from
// the configuration.
void ChangeGroup(TContext &Context, TCall &Call, const TScimGroup *Own, int Status,
                 const std::function<json(const json &Old)> &Edit) {
    const std::string Base = BaseUrl(Context, Call.Request);
    TScimGroup Group;
    json Before;
    ScimChange(Context, [&](TAccessData &Data) {
        json Old;
        // For POST there is no Own, so Old stays null. The audit then gets no "before", and Edit
        // has to supply a complete resource by itself.
        if (Own) Old = GroupJson(Base, *Own, Data);
        Before = Old;
        const json New = Edit(Old);
        if (!New.is_object()) Fail(400, "invalidSyntax", "a Group is a JSON object");
        std::optional<TScimGroup> Target;
        CheckDisplayName(Context, New, Own, Target);
        Group = *Target;
        // The members given replace the present ones, also for POST. A body without members gives
        // an empty set, which takes all SCIM people out of the group.
        SetMembers(Data, Group, MembersFrom(New));
    });
    if (!Before.is_null()) Call.AuditArguments["before"] = Before;
    // Set by DELETE, which answers without a body; the audit then holds no "after".
    if (Status == 204) return SendNoContent(Call.Response);
    const json Result = GroupJson(Base, Group, Context.Store.AccessData());
    Call.AuditArguments["after"] = Result;
    if (Status == 201)
        Call.Response.set_header("Location", Result["meta"]["location"].get<std::string>());
    SendScim(Call.Response, Status, Result);
}

// Copies the group into Out and gives a pointer to it, the form ChangeGroup takes. The caller's
// variable therefore has to outlive the call. An unknown id throws before any change begins, so
// this must run within Answer.
const TScimGroup *NamedGroup(TContext &Context, TCall &Call, TScimGroup &Out) {
    const std::optional<TScimGroup> G = GroupById(Context, PathArg(Call, "id"));
    if (!G) Fail(404, "", "no SCIM group with id '" + PathArg(Call, "id").substr(0, 64) + "'");
    Out = *G;
    return &Out;
}

void HandleScimAddGroup(TContext &Context, TCall &Call) {
    Answer(Call, [&] {
        const json Body = ParseScimBody(Call);
        ChangeGroup(Context, Call, nullptr, 201, [&](const json &) { return Body; });
    });
}

void HandleScimPutGroup(TContext &Context, TCall &Call) {
    Answer(Call, [&] {
        const json Body = ParseScimBody(Call);
        TScimGroup G;
        ChangeGroup(Context, Call, NamedGroup(Context, Call, G), 200,
                    [&](const json &) { return Body; });
    });
}

void HandleScimPatchGroup(TContext &Context, TCall &Call) {
    Answer(Call, [&] {
        const json Body = ParseScimBody(Call);
        TScimGroup G;
        // Old is the group with its current SCIM members, so an add or remove touches the named
        // ones and the others are carried over.
        ChangeGroup(Context, Call, NamedGroup(Context, Call, G), 200, [&](const json &Old) {
            json New = Old;
            ApplyPatch(New, Body, false);
            return New;
        });
    });
}

void HandleScimDeleteGroup(TContext &Context, TCall &Call) {
    Answer(Call, [&] {
        TScimGroup G;
        ChangeGroup(Context, Call, NamedGroup(Context, Call, G), 204, [&](const json &Old) {
            json New = Old;
            // Deleting a group only empties it of SCIM people. The display name stays in place and
            // passes CheckDisplayName, and the group is still listed afterwards because it comes
            // from the configuration.
            New["members"] = json::array();
            return New;
        });
    });
}

void HandleScimServiceProviderConfig(TContext &Context, TCall &Call) {
    // Needs no Answer around it, since nothing it calls throws a TScimError. The flags are fixed
    // text, to be kept in step with what the handlers do; only maxResults follows its constant.
    const std::string Base = BaseUrl(Context, Call.Request);
    SendScim(Call.Response, 200,
             {{"schemas", {ConfigUrn}},
              {"patch", {{"supported", true}}},
              {"bulk", {{"supported", false}, {"maxOperations", 0}, {"maxPayloadSize", 0}}},
              {"filter", {{"supported", true}, {"maxResults", MaxResults}}},
              {"changePassword", {{"supported", false}}},
              {"sort", {{"supported", false}}},
              {"etag", {{"supported", false}}},
              {"authenticationSchemes",
               {{{"type", "oauthbearertoken"},
                 {"name", "Bearer token"},
                 {"description",
                  "a token made with 'virede-gateway --config FILE token new NAME --scim'"},
                 {"primary", true}}}},
              {"meta",
               {{"resourceType", "ServiceProviderConfig"},
                {"location", Base + "/ServiceProviderConfig"}}}});
}

void HandleScimResourceTypes(TContext &Context, TCall &Call) {
    const std::vector<json> All = ResourceTypeDocuments(BaseUrl(Context, Call.Request));
    // Start 1 and MaxResults put the whole fixed list on one page; query parameters are not read.
    SendScim(Call.Response, 200, ListJson(All, 1, MaxResults));
}

void HandleScimResourceType(TContext &Context, TCall &Call) {
    // The id is compared exactly, so "user" does not find "User". The single document goes out as
    // it is, without the list wrapper.
    for (const json &R : ResourceTypeDocuments(BaseUrl(Context, Call.Request)))
        if (R["id"] == PathArg(Call, "id")) return SendScim(Call.Response, 200, R);
    SendScimError(Call.Response, 404, "",
                  "no resource type '" + PathArg(Call, "id").substr(0, 64) + "'");
}

void HandleScimSchemas(TContext &Context, TCall &Call) {
    const std::vector<json> All = SchemaDocuments(BaseUrl(Context, Call.Request));
    SendScim(Call.Response, 200, ListJson(All, 1, MaxResults));
}

void HandleScimSchema(TContext &Context, TCall &Call) {
    // The id in the path is the full schema URN, the same text that the location of each document
    // ends with.
    for (const json &S : SchemaDocuments(BaseUrl(Context, Call.Request)))
        if (S["id"] == PathArg(Call, "id")) return SendScim(Call.Response, 200, S);
    SendScimError(Call.Response, 404, "", "no schema '" + PathArg(Call, "id").substr(0, 100) + "'");
}

}  // namespace virede::gateway::api
