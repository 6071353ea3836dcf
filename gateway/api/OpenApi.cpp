// The OpenAPI 3.0 document, made from the same route table that the server
// answers from (Routes.cpp) and from the operations table, so that it lists
// exactly the routes there are, with the ranges that are enforced.
#include "gateway/api/ApiInternal.h"

namespace virede::gateway::api {

namespace {

// Name must be a key of Schemas in Components(). Nothing here checks it: a misspelt name gives a
// document whose reference leads nowhere.
json Ref(const char *Name) { return json{{"$ref", std::string("#/components/schemas/") + Name}}; }

// Makes the value of a "content" field: the media type as key, the schema below it.
json JsonContent(const json &Schema) { return json{{"application/json", {{"schema", Schema}}}}; }

// The text differs by status and route, the body does not: errors made here share the one Error
// schema.
json ErrorResponse(const char *Text) {
    return json{{"description", Text}, {"content", JsonContent(Ref("Error"))}};
}

// Which fields of P count depends on its Kind. Max is the largest value of an Integer but the
// greatest length of a Text, and Choices is read for Choice alone.
json ParamSchema(const TQueryParam &P) {
    json S = json::object();
    switch (P.Kind) {
        case TParamKind::Integer:
            S = {{"type", "integer"}, {"format", "int64"}, {"minimum", P.Min}, {"maximum", P.Max}};
            break;
        case TParamKind::Boolean: S = {{"type", "boolean"}}; break;
        case TParamKind::Text: S = {{"type", "string"}, {"maxLength", P.Max}}; break;
        // The pattern lets a time be cut short, but not after the hour: "2026-12-24", "2026-12-24
        // 10:00" and "2026-12-24T10:00:00.5Z" match, "2026-12-24T10" does not. The Z may be left
        // out.
        case TParamKind::Timestamp:
            S = {{"type", "string"},
                 {"format", "date-time"},
                 {"example", "2026-12-24T10:00:00Z"},
                 {"pattern", R"(^\d{4}-\d{2}-\d{2}([T ]\d{2}:\d{2}(:\d{2}(\.\d{1,9})?)?)?Z?$)"}};
            break;
        case TParamKind::Choice: S = {{"type", "string"}, {"enum", P.Choices}}; break;
        // The same pattern is written out for the {name} path parameter in OpenApiDocument; change
        // both together.
        case TParamKind::Name:
            S = {{"type", "string"}, {"pattern", "^[A-Za-z0-9_-]{1,64}$"}};
            break;
    }
    // Must follow the switch, since a case assigns S as a whole and would drop a default set
    // earlier. A null Default means that there is none to show.
    if (!P.Default.is_null()) S["default"] = P.Default;
    return S;
}

// Builds the schemas that Ref() points to by name and the two ways to sign in. Renaming a key here
// means changing the Ref() calls that use it.
json Components() {
    json Schemas = json::object();
    Schemas["Error"] = {
        {"type", "object"},
        {"required", {"error", "outcome"}},
        {"properties",
         {{"error", {{"type", "string"}, {"description", "what went wrong, for a person"}}},
          {"outcome",
           {{"type", "string"},
            {"description",
             "accepted, refused, no reply, busy, bad input, not found, too large, not owner, "
             "store error, unauthorized, forbidden, method not allowed, not ready"}}},
          {"owner",
           {{"type", "string"},
            {"description", "with 'not owner': the gateway that holds the controller"}}},
          {"index",
           {{"type", "integer"}, {"description", "with an array body: the element at fault"}}}}}};
    Schemas["Ready"] = {
        {"type", "object"},
        {"required", {"ready", "store", "workers"}},
        {"properties",
         {{"ready", {{"type", "boolean"}}},
          {"store", {{"type", "boolean"}, {"description", "the store is open and healthy"}}},
          {"workers", {{"type", "boolean"}, {"description", "every link worker runs"}}},
          {"reason",
           {{"type", "string"}, {"description", "when not ready: the first cause, as text"}}}}}};
    // The further properties are allowed so that an answer that carries an operation's own fields
    // beside "outcome" still fits. This also makes the schema overlap with BatchResult, which the
    // batch operations' 200 has to reckon with.
    Schemas["Outcome"] = {
        {"type", "object"},
        {"required", {"outcome"}},
        {"properties", {{"outcome", {{"type", "string"}, {"enum", {"accepted"}}}}}},
        {"additionalProperties", true}};
    // "busy", "failed" and "error" are not among the required fields, so a client has to cope
    // without them. The status of an element stands in its own entry of "results".
    Schemas["BatchResult"] = {
        {"type", "object"},
        {"required", {"results", "accepted", "refused", "no_reply", "outcome"}},
        {"properties",
         {{"outcome", {{"type", "string"}}},
          {"error", {{"type", "string"}}},
          {"accepted", {{"type", "integer"}}},
          {"refused", {{"type", "integer"}}},
          {"no_reply", {{"type", "integer"}}},
          {"busy", {{"type", "integer"}}},
          {"failed", {{"type", "integer"}}},
          {"results",
           {{"type", "array"},
            {"items",
             {{"type", "object"},
              {"required", {"index", "outcome", "status"}},
              {"properties",
               {{"index", {{"type", "integer"}}},
                {"outcome", {{"type", "string"}}},
                {"status", {{"type", "integer"}}},
                {"error", {{"type", "string"}}}}}}}}}}}};
    // OpenAPI 3.0 marks a value that may be null with "nullable" beside its type. Version 3.1
    // dropped that keyword, so raising the "openapi" version in OpenApiDocument means rewriting
    // these.
    const json NullableInt = {{"type", "integer"}, {"nullable", true}};
    const json NullableText = {{"type", "string"}, {"nullable", true}};
    Schemas["Event"] = {
        {"type", "object"},
        {"properties",
         {{"id", {{"type", "integer"}, {"format", "int64"}}},
          {"controller", {{"type", "string"}}},
          {"tag", {{"type", "integer"}}},
          {"raw", {{"type", "string"}, {"description", "the 14 record bytes in hex"}}},
          {"received_at", {{"type", "string"}, {"format", "date-time"}}},
          {"gateway", {{"type", "string"}}},
          {"card", NullableInt},
          {"door", NullableInt},
          {"event", {{"type", "string"}}},
          {"granted", {{"type", "boolean"}, {"nullable", true}}},
          {"reason", NullableText},
          {"time",
           {{"type", "string"},
            {"nullable", true},
            {"description", "the controller's clock, no zone"}}},
          {"live",
           {{"type", "boolean"},
            {"nullable", true},
            {"description",
             "read live (true) or out of a backlog (false); null: stored before it was "
             "recorded"}}},
          {"by",
           {{"type", "string"},
            {"nullable", true},
            {"description",
             "who sent the door command that logged this record (an operator's or token's "
             "name, mqtt:CLIENT); null for any other record"}}}}}};
    Schemas["Controller"] = {{"type", "object"},
                             {"properties",
                              {{"name", {{"type", "string"}}},
                               {"link", {{"type", "string"}}},
                               {"address", {{"type", "integer"}}},
                               {"online", {{"type", "boolean"}}},
                               {"last_seen", {{"type", "string"}, {"nullable", true}}},
                               {"events_stored", {{"type", "integer"}, {"nullable", true}}},
                               {"last_error", {{"type", "string"}}},
                               {"owned", {{"type", "boolean"}}},
                               {"owner", {{"type", "string"}}},
                               {"doors", {{"type", "integer"}}},
                               {"exchanges", {{"type", "integer"}}},
                               {"failures", {{"type", "integer"}}},
                               {"no_replies", {{"type", "integer"}}}}}};
    Schemas["Person"] = PersonSchema();
    // Added after PersonSchema() has been assigned, as the assignment would overwrite it. readOnly
    // says that the id comes in answers and is not to be sent in a request.
    Schemas["Person"]["properties"]["id"] = {
        {"type", "integer"}, {"format", "int64"}, {"readOnly", true}};
    Schemas["Group"] = GroupSchema();
    // Read-only for the same reason: a group is named by the {name} in its path, not by the body.
    Schemas["Group"]["properties"]["name"] = {{"type", "string"}, {"readOnly", true}};
    // The keys "bearer" and "session" are what the "security" list at the end of OpenApiDocument
    // refers to; rename them in both places. The cookie's name comes from the SessionCookie
    // constant, so it is not spelled out here.
    return json{{"schemas", Schemas},
                {"securitySchemes",
                 {{"bearer", {{"type", "http"}, {"scheme", "bearer"}}},
                  {"session",
                   {{"type", "apiKey"},
                    {"in", "cookie"},
                    {"name", SessionCookie},
                    {"description",
                     "an operator's session from POST /api/v1/session; every write also sends "
                     "the header X-CSRF-Token"}}}}}};
}

// Used for a route that has neither an operation nor a schema of its own in R.Ok. It compares the
// path as the route table writes it and does not look at the method, so a path changed there must
// be changed here too, or the route drops to the bare object at the end.
json OkSchemaOf(const TRoute &R) {
    if (R.Path == "/api/v1/events")
        return {{"type", "object"},
                {"properties",
                 {{"events", {{"type", "array"}, {"items", Ref("Event")}}},
                  {"next",
                   {{"type", "integer"},
                    {"description", "after= (asc) or before= (desc) of the next page"}}},
                  {"more", {{"type", "boolean"}}}}}};
    if (R.Path == "/api/v1/controllers")
        return {
            {"type", "object"},
            {"properties", {{"controllers", {{"type", "array"}, {"items", Ref("Controller")}}}}}};
    // Compared with the template itself, braces included; no real controller name ever appears in
    // R.Path.
    if (R.Path == "/api/v1/controllers/{name}") return Ref("Controller");
    if (R.Path == "/api/v1/gateways") {
        // One schema for both lists, "holds" and "unreachable": plain names.
        const json Names = {{"type", "array"}, {"items", {{"type", "string"}}}};
        json Gateway = {{"type", "object"}};
        Gateway["properties"] = {
            {"id", {{"type", "string"}}},
            {"this", {{"type", "boolean"}, {"description", "the answering gateway"}}},
            {"heartbeat_at", {{"type", "string"}, {"description", "UTC, by the store's clock"}}},
            {"heartbeat_age_ms", {{"type", "integer"}}},
            {"live",
             {{"type", "boolean"}, {"description", "the heartbeat is younger than lease_s"}}},
            {"lease_s", {{"type", "integer"}}},
            {"holds", Names},
            {"unreachable", Names}};
        json Body = {{"type", "object"}};
        Body["properties"] = {
            {"shared",
             {{"type", "boolean"}, {"description", "false on SQLite: this gateway alone"}}},
            {"gateways", {{"type", "array"}, {"items", Gateway}}}};
        return Body;
    }
    if (R.Path == "/readyz") return Ref("Ready");
    if (R.Path == "/api/v1/attendance") {
        const json Text = {{"type", "string"}};
        const json Int = {{"type", "integer"}};
        // One sighting. "first" and "last" below both use it, so a field added here shows in both.
        const json Seen = {{"type", "object"},
                           {"properties",
                            {{"at", {{"type", "string"}, {"description", "received_at (UTC)"}}},
                             {"controller", Text},
                             {"door", {{"type", "integer"}, {"nullable", true}}},
                             {"event", {{"type", "integer"}, {"description", "the event's id"}}}}}};
        // Not the component called Person: this one wraps a small object of id and name together
        // with the sightings and the two counts.
        const json Person = {
            {"type", "object"},
            {"properties",
             {{"person",
               {{"type", "object"},
                {"properties",
                 {{"id", Int},
                  {"name",
                   {{"type", "string"}, {"description", "as stored with the last event"}}}}}}},
              {"first", Seen},
              {"last", Seen},
              {"granted", Int},
              {"denied", Int}}}};
        return {{"type", "object"},
                {"properties",
                 {{"from", Text},
                  {"to", Text},
                  {"people",
                   {{"type", "array"},
                    {"items", Person},
                    {"description", "one per person seen, by name then id"}}}}}};
    }
    if (R.Path == "/api/v1/webhooks") return WebhooksSchema();
    if (R.Path == "/api/v1/whoami")
        return {
            {"type", "object"},
            {"properties", {{"name", {{"type", "string"}}}, {"read_only", {{"type", "boolean"}}}}}};
    // Tells a client no more than that an object comes back. A new route with a richer answer
    // needs R.Ok or a branch above.
    return {{"type", "object"}};
}

}  // namespace

// Turns one argument of the operations table into a schema, for path, query and body alike. The
// Kind decides how the limits are read: Min and Max are values or years, MinItems and MaxItems are
// characters, bytes or list elements.
json ArgumentSchema(const TArgument &A) {
    json S = json::object();
    // Checks the form, not the clock: "08:00-17:30" matches, and so would "99:99-00:00". Used for
    // a single range and for the elements of a list.
    const json MinuteRange = {{"type", "string"}, {"pattern", R"(^\d{2}:\d{2}-\d{2}:\d{2}$)"}};
    switch (A.Kind) {
        case TArgKind::Integer:
            S = {{"type", "integer"}, {"minimum", A.Min}, {"maximum", A.Max}};
            // The right side is built in full before it is assigned, so the S inside it is still
            // the integer schema. 255 may then come as 255, "255" or "0xFF". The limits stand in
            // the integer form alone, as a pattern on text cannot state them.
            if (A.NumberText)
                S = {{"oneOf",
                      {S,
                       {{"type", "string"},
                        {"pattern", "^(0[xX][0-9A-Fa-f]+|[0-9]+)$"},
                        {"description", "the same number as text: decimal, or hex behind 0x"}}}}};
            break;
        case TArgKind::Boolean: S = {{"type", "boolean"}}; break;
        case TArgKind::Text:
            S = {{"type", "string"}, {"minLength", A.MinItems}};
            // MaxItems 0 stands for no upper limit, so the key is left out; a maxLength of 0 would
            // admit the empty text alone. Hex and RangeList treat it the same way.
            if (A.MaxItems) S["maxLength"] = A.MaxItems;
            break;
        // Items are bytes here, two digits to the byte: MinItems 4 gives a minLength of 8. The
        // pattern takes digits in pairs, so "ABC" does not match.
        case TArgKind::Hex:
            S = {{"type", "string"},
                 {"pattern", "^([0-9A-Fa-f]{2})*$"},
                 {"minLength", 2 * A.MinItems}};
            if (A.MaxItems) S["maxLength"] = 2 * A.MaxItems;
            break;
        // A pattern is a poor place for a range of years, so Min and Max go into "x-years". Keys
        // that begin with x- are extensions: people and tools that know it can use it, general
        // validators pass over it.
        case TArgKind::Date:
            S = {{"type", "string"},
                 {"format", "date"},
                 {"pattern", R"(^\d{4}-\d{2}-\d{2}$)"},
                 {"x-years", {A.Min, A.Max}}};
            break;
        // No "format" here: the standard date-time format wants seconds and a zone, and this text
        // has neither.
        case TArgKind::DateTime:
            S = {{"type", "string"},
                 {"pattern", R"(^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}$)"},
                 {"x-years", {A.Min, A.Max}}};
            break;
        case TArgKind::MinuteRange: S = MinuteRange; break;
        case TArgKind::RangeList:
            S = {{"type", "array"}, {"items", MinuteRange}, {"minItems", A.MinItems}};
            if (A.MaxItems) S["maxItems"] = A.MaxItems;
            break;
        case TArgKind::Choice:
            // Min above Max marks a choice that is made by name alone. With Min 1 and Max 3 the
            // client may send one of the names or a number from 1 to 3; with Min 1 and Max 0 just
            // a name.
            if (A.Min <= A.Max)
                S = {{"oneOf",
                      {{{"type", "string"}, {"enum", A.Choices}},
                       {{"type", "integer"}, {"minimum", A.Min}, {"maximum", A.Max}}}}};
            else
                S = {{"type", "string"}, {"enum", A.Choices}};
            break;
    }
    // Set after the switch, so for the kinds that become a "oneOf" the description stands beside
    // it and covers both forms.
    if (!A.Description.empty()) S["description"] = A.Description;
    // A default makes sense only for an argument that may be left out, so a required one shows
    // none even if the table has it.
    if (!A.Required && !A.Default.is_null()) S["default"] = A.Default;
    return S;
}

// Goes once through the route table. For a route it gathers parameters and responses, from the
// operation's arguments if it has one and otherwise from the route's own fields, and files the
// result under path and method. Responses are set by status, so a later assignment replaces an
// earlier one and the order of the steps below decides the text.
json OpenApiDocument(const TContext &Context) {
    json Paths = json::object();
    for (const TRoute &R : Routes()) {
        json Op = json::object();
        // An operation's name serves as the id; otherwise it is made from method and path: GET and
        // /api/v1/events give "GET-api-v1-events". OpenAPI wants ids to be unique in the document.
        // The cast is needed because isalnum is undefined for negative char values.
        std::string Id = R.Operation ? R.Operation->Name : R.Method + R.Path;
        for (char &C : Id)
            if (!std::isalnum(static_cast<unsigned char>(C))) C = '-';
        Op["operationId"] = Id;
        Op["summary"] = R.Summary;
        // An empty list lifts the document-wide "security" for this route. Leaving the key out
        // would instead inherit it and show the route as needing a sign-in.
        if (!R.NeedsToken) Op["security"] = json::array();
        // The right the caller's role must have (RouteRights.cpp).
        if (R.NeedsToken) {
            Op["x-required-right"] = R.Right ? json(RightName(*R.Right)) : json(nullptr);
            json Roles = json::array();
            // R.Right is tested before it is dereferenced. A route that needs a token but has no
            // right thus gets an empty role list, which matches its null in "x-required-right".
            for (const TRoleRights &Role : RoleTable())
                if (R.Right && Allows(Role.Role, *R.Right)) Roles.push_back(Role.Name);
            Op["x-roles"] = Roles;
            std::string Names;
            for (const auto &N : Roles) Names += (Names.empty() ? "" : ", ") + N.get<std::string>();
            // For a route without a right this reads: Needs the right 'none: refused to everyone'
            // (roles: none).
            Op["description"] = std::string("Needs the right '") +
                                (R.Right ? RightName(*R.Right) : "none: refused to everyone") +
                                "' (roles: " + (Names.empty() ? "none" : Names) + ").";
        }
        json Params = json::array();
        const bool Named = R.Path.find("{name}") != std::string::npos;
        // rfind with position 0 is a test for the beginning of the path. The closing slash
        // matters: /api/v1/groups itself does not count. Further down the flag also adds the 201
        // of a PUT and holds back the 404 that speaks of controllers.
        const bool Group = R.Path.rfind("/api/v1/groups/", 0) == 0;
        if (Named)
            Params.push_back(
                {{"name", "name"},
                 {"in", "path"},
                 {"required", true},
                 {"description",
                  Group ? "the access group's name" : "the controller's name in the configuration"},
                 {"schema", {{"type", "string"}, {"pattern", "^[A-Za-z0-9_-]{1,64}$"}}}});
        // Whatever is not below /api/v1/alarms/ is described as a person's id, so a route with
        // another kind of {id} needs its own text here.
        if (R.Path.find("{id}") != std::string::npos)
            Params.push_back(
                {{"name", "id"},
                 {"in", "path"},
                 {"required", true},
                 {"description",
                  R.Path.rfind("/api/v1/alarms/", 0) == 0 ? "the alarm's id" : "the person's id"},
                 {"schema",
                  {{"type", "integer"},
                   {"format", "int64"},
                   {"minimum", 1},
                   {"maximum", MaxEventId}}}});
        // Query parameters are listed as optional throughout; what applies when one is missing is
        // the "default" that ParamSchema adds.
        for (const TQueryParam &P : R.Query)
            Params.push_back({{"name", P.Name},
                              {"in", "query"},
                              {"required", false},
                              {"description", P.Description},
                              {"schema", ParamSchema(P)}});
        json Responses = json::object();
        if (R.Operation) {
            const TOperation &O = *R.Operation;
            json Properties = json::object();
            json Required = json::array();
            // An argument ends up in one of three places: a Target in the path, the others in the
            // query for GET and in the body for the rest. Target is tested first, so that a path
            // argument does not show up in the body as well.
            for (const TArgument &A : O.Arguments) {
                if (A.Target) {
                    Params.push_back({{"name", A.Name},
                                      {"in", "path"},
                                      {"required", true},
                                      {"description", A.Description},
                                      {"schema", ArgumentSchema(A)}});
                    continue;
                }
                if (R.Method == "GET") {
                    Params.push_back({{"name", A.Name},
                                      {"in", "query"},
                                      {"required", A.Required},
                                      {"description", A.Description},
                                      {"schema", ArgumentSchema(A)}});
                    continue;
                }
                Properties[A.Name] = ArgumentSchema(A);
                if (A.Required) Required.push_back(A.Name);
            }
            if (R.Method != "GET") {
                json Body = {{"type", "object"},
                             {"properties", Properties},
                             {"additionalProperties", false}};
                // Left out when empty, because a "required" list in an OpenAPI 3.0 schema must
                // have at least one entry.
                if (!Required.empty()) Body["required"] = Required;
                json Schema = Body;
                // Body is kept apart from Schema because it is used twice: as the single command
                // and as the element of the array. The upper bound is the configured MaxArray, so
                // the document differs between gateways set up differently.
                if (O.Batch)
                    Schema = {{"oneOf",
                               {Body,
                                {{"type", "array"},
                                 {"items", Body},
                                 {"minItems", 1},
                                 {"maxItems", Context.Config.Http.MaxArray}}}}};
                // The body may be missing altogether when no argument in it is required.
                Op["requestBody"] = {{"required", !Required.empty()},
                                     {"content", JsonContent(Schema)}};
            }
            // anyOf, not oneOf: a batch result whose outcome is "accepted" fits Outcome too, since
            // that allows further fields, and oneOf rejects a value that fits both.
            Responses["200"] = {
                {"description", "accepted"},
                {"content",
                 JsonContent(O.Batch ? json{{"anyOf", {Ref("Outcome"), Ref("BatchResult")}}}
                                     : Ref("Outcome"))}};
            Responses["400"] = ErrorResponse(
                "bad input (a field missing, unknown, of the wrong type or out of range; bad "
                "JSON): nothing was sent");
            Responses["404"] = ErrorResponse("no controller of that name");
            Responses["409"] = ErrorResponse("refused by the controller");
            Responses["421"] = ErrorResponse("another gateway holds the controller (see owner)");
            Responses["503"] = ErrorResponse(
                "busy: the command could not start before its deadline; or the store failed");
            Responses["504"] = ErrorResponse("no valid reply from the controller");
            if (R.Method != "GET") {
                Responses["403"] = ErrorResponse("the token is read-only");
                Responses["413"] = ErrorResponse("the body (or the array) is over the limit");
            }
        } else {
            // The route's own schema wins; OkSchemaOf is asked only when there is none.
            json Content = JsonContent(R.Ok.is_null() ? OkSchemaOf(R) : R.Ok);
            // Anything but JSON is described as plain text under its own media type, and the
            // schema chosen just above is dropped.
            if (R.Produces != "application/json")
                Content = json{{R.Produces, {{"schema", {{"type", "string"}}}}}};
            // The status is turned into text because the responses are an object keyed by strings;
            // a number in [] would address an array element.
            Responses[std::to_string(R.OkStatus)] = {{"description", "success"},
                                                     {"content", Content}};
            // A PUT to a group can also create it, so 201 stands beside the usual status with the
            // same content.
            if (Group && R.Method == "PUT")
                Responses["201"] = {{"description", "created"}, {"content", Content}};
            if (!R.Body.is_null())
                Op["requestBody"] = {{"required", true},
                                     {"content", {{R.Consumes, {{"schema", R.Body}}}}}};
            // Has to come after the general body above, as it replaces whatever that put into
            // "requestBody" with the CSV form.
            if (R.Path == "/api/v1/people/import") {
                const json Csv = {{"type", "string"},
                                  {"description",
                                   "header name,external_id,card,valid_from,valid_until,groups; "
                                   "groups separated by ';'; one card a line"}};
                json Body = json::object();
                Body["required"] = true;
                Body["content"]["text/csv"]["schema"] = Csv;
                Op["requestBody"] = Body;
            }
            if (!R.Query.empty())
                Responses["400"] =
                    ErrorResponse("a query parameter is unknown, malformed or out of range");
            if (Named && !Group) Responses["404"] = ErrorResponse("no controller of that name");
            // The route's own errors come after the general 400 and 404 and so replace them where
            // both exist. The 403 and the special 503s below come later still, and they win over a
            // text given here.
            for (const auto &[Status, Text] : R.Errors)
                Responses[Status] = ErrorResponse(Text.c_str());
            if (R.NeedsToken)
                Responses["403"] = ErrorResponse(
                    "the caller's role lacks the route's right, or a session's write without "
                    "its X-CSRF-Token");
            // allOf, because this answer is both things at once: it carries "error" and "outcome"
            // as well as "ready", "store" and "workers".
            if (R.Path == "/readyz")
                Responses["503"] = {
                    {"description", "not ready: the error body with the fields of 200"},
                    {"content", JsonContent({{"allOf", {Ref("Error"), Ref("Ready")}}})}};
            if (R.Path == "/api/v1/events/stream") {
                Responses["503"] =
                    ErrorResponse("too many event streams open, or the gateway is stopping");
                // 0 is allowed here although the ids in paths begin at 1: starting after 0 skips
                // no such id.
                Params.push_back({{"name", "Last-Event-ID"},
                                  {"in", "header"},
                                  {"required", false},
                                  {"description",
                                   "start after this event id (wins over after=); what an SSE "
                                   "client sends when it reconnects"},
                                  {"schema",
                                   {{"type", "integer"},
                                    {"format", "int64"},
                                    {"minimum", 0},
                                    {"maximum", MaxEventId}}}});
            }
        }
        // Placed behind both branches because it holds for operations and other routes alike.
        if (R.NeedsToken)
            Responses["401"] = ErrorResponse(
                "no sign-in or token, a session that ended, or a token that is not "
                "known");
        Op["responses"] = Responses;
        // Runs after the responses are in Op, since it edits them there, and before Op is filed
        // under its method below. Called earlier, its changes would be overwritten.
        if (R.Path == "/api/v1/lockdown") LockdownDocument(R, Op);
        if (!Params.empty()) Op["parameters"] = Params;
        std::string Method = R.Method;
        // The keys of a path item are lower case in OpenAPI, while the route table writes GET and
        // POST. The cast is there for the same reason as with isalnum above.
        for (char &C : Method) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
        // [] creates the entry at a path's first route and finds it again at the next, so the
        // methods of one path gather in one item.
        json &Item = Paths[R.Path];
        Item["description"] =
            "Any other method than the ones listed here is answered 405 (method not allowed) "
            "with an Allow header that lists them; HEAD is answered where GET is.";
        if (Method == "get") {
            // HEAD: the same answer without its body (for a controller's
            // route, the same exchange with the controller).
            json Head = Op;
            // HEAD needs an id of its own. "GET-api-v1-events" loses its first four characters and
            // becomes "HEAD-api-v1-events"; an id taken from an operation's name gets "head-" in
            // front.
            Head["operationId"] = Id.rfind("GET-", 0) == 0 ? "HEAD-" + Id.substr(4) : "head-" + Id;
            Head["summary"] = R.Summary + " (headers only)";
            // Head is a copy, so the GET keeps its content. Erasing a key that is not there does
            // nothing, so responses without content need no test.
            for (auto &Answer : Head["responses"]) Answer.erase("content");
            Item["head"] = Head;
        }
        Item[Method] = Op;
    }
    // The two entries of "security" are alternatives: a bearer token or a session is enough. Put
    // into one object they would both be demanded. The server "/" is relative, so a client
    // resolves it against the place it got the document from, and no host name has to be known
    // here.
    return json{{"openapi", "3.0.3"},
                {"info",
                 {{"title", "virede-gateway API"},
                  {"version", VIREDE_GATEWAY_VERSION},
                  {"description",
                   "Every controller's events, stored once, and commands to the controllers. "
                   "Every /api/v1 route but the sign-in needs 'Authorization: Bearer TOKEN' or "
                   "an operator's session cookie (POST /api/v1/session), and the right that "
                   "x-required-right names; the roles: viewer (read), desk (read, "
                   "door-command, acknowledge-alarm, manage-people-cards), admin (every "
                   "right). A method that a path does not list is answered 405 with an Allow "
                   "header; every answer is a whole document (Range is ignored)."}}},
                {"servers", {{{"url", "/"}}}},
                {"security", {{{"bearer", json::array()}}, {{"session", json::array()}}}},
                {"components", Components()},
                {"paths", Paths}};
}

}  // namespace virede::gateway::api
