// The route table and the dispatcher.  Fixed routes are written here; the
// controller operations' routes are generated from the operations table
// (Operations.h), so the server, its validation and the OpenAPI document
// (OpenApi.cpp) come from the same rows.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <set>

#include <sys/stat.h>

#include "ApiInternal.h"
#include "Assets.h"
#include "LinkWorker.h"
#include "Log.h"
#include "Ownership.h"
#include "Store.h"

namespace virede::gateway::api {

// ---------------------------------------------------------------- answers

void SendJson(httplib::Response &Res, int Status, const json &Body) {
    // The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would throw, and
    // text echoed from a request, such as a bad query value, could then turn an ordinary answer
    // into a failure.
    Res.status = Status;
    Res.set_content(Body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n",
                    "application/json");
}

// Builds the common error body: the message under "error", the outcome word under "outcome", then
// the members of Extra. Extra may be null or a non-object, in which case it adds nothing.
void SendError(httplib::Response &Res, int Status, const std::string &Outcome,
               const std::string &Message, const json &Extra) {
    json Body = json::object();
    Body["error"] = Message;
    Body["outcome"] = Outcome;
    // Keys already in the body win, so an "error" or "outcome" member inside Extra cannot replace
    // the two set above.
    if (Extra.is_object())
        for (auto It = Extra.begin(); It != Extra.end(); ++It)
            if (!Body.contains(It.key())) Body[It.key()] = It.value();
    SendJson(Res, Status, Body);
}

namespace {

// Supplies the text for a result that carries no message of its own. SendOutcome uses it for
// single commands and RunBatch for the rows of a batch, so both word the same failure alike.
std::string DefaultMessage(TOutcome Outcome) {
    switch (Outcome) {
    case TOutcome::Accepted: return "";
    case TOutcome::Refused: return "the controller refused the command";
    case TOutcome::NoReply:
        return "the controller gave no valid reply: check that it is powered, connected and "
               "configured at the right address";
    case TOutcome::Busy:
        return "the controller's link is busy and the command could not start in time; try "
               "again";
    case TOutcome::BadInput: return "the request's arguments are not valid";
    case TOutcome::NotFound: return "not found";
    case TOutcome::TooLarge: return "the request is too large";
    case TOutcome::NotOwner: return "another gateway holds this controller; send the command there";
    case TOutcome::StoreError: return "the gateway's store failed; see the gateway's log";
    }
    // Reached when the value matches none of the cases above; without it the function would run
    // off its end.
    return "failed";
}

}  // namespace

// Turns a command's result into the HTTP answer. An accepted result has the members of its Data
// laid beside "outcome" at the top level; another result goes through SendError, with Data as the
// extra members.
void SendOutcome(httplib::Response &Res, const TResult &Result) {
    const int Status = HttpStatus(Result.Outcome);
    if (Result.Outcome == TOutcome::Accepted) {
        json Body = json::object();
        Body["outcome"] = OutcomeName(Result.Outcome);
        // Data that is not an object is left out, and a member called "outcome" is skipped so that
        // it cannot overwrite the real one.
        if (Result.Data.is_object())
            for (auto It = Result.Data.begin(); It != Result.Data.end(); ++It)
                if (It.key() != "outcome") Body[It.key()] = It.value();
        SendJson(Res, Status, Body);
        return;
    }
    // Busy means that the command could not start in time, so the client is told to wait one
    // second before it tries again.
    if (Result.Outcome == TOutcome::Busy) Res.set_header("Retry-After", "1");
    SendError(Res, Status, OutcomeName(Result.Outcome),
              Result.Message.empty() ? DefaultMessage(Result.Outcome) : Result.Message, Result.Data);
}

// Makes a request path fit for one log line. Control bytes become percent codes, so a newline
// (0x0A) is written as "%0A" and cannot begin a new line in the log. Bytes from 0x80 up pass
// unchanged.
std::string LogPath(const std::string &Path) {
    std::string Out;
    // The cut at 200 counts input bytes. Escaping turns one byte into three characters, so the
    // result can be longer than 200.
    for (char C : Path.substr(0, 200)) {
        const auto U = static_cast<unsigned char>(C);
        if (U < 0x20 || U == 0x7f) {
            char Hex[8];
            std::snprintf(Hex, sizeof Hex, "%%%02X", U);
            Out += Hex;
        } else {
            Out += C;
        }
    }
    if (Path.size() > 200) Out += "...";
    return Out;
}

// ------------------------------------------------------- query parameters

namespace {

// Strict decimal parser: the whole text must be consumed and must fit in 64 bits, so "12a", " 5"
// and "+5" are refused. Callers should use Value only after a true result.
bool ParseInt(const std::string &Text, int64_t &Value) {
    // Twenty characters are enough for the longest int64_t, "-9223372036854775808"; anything
    // longer is refused before conversion.
    if (Text.empty() || Text.size() > 20) return false;
    const char *B = Text.data();
    const char *E = B + Text.size();
    if (*B == '+') return false;
    // from_chars reports overflow through Ec and stops at the first character that does not belong
    // to the number, hence the two tests on the next line.
    auto [P, Ec] = std::from_chars(B, E, Value);
    return Ec == std::errc() && P == E;
}

// Accepts exactly four spellings, case-sensitive, so "True" or "yes" gives false. The comma
// expressions store the value and then return true for "parsed".
bool ParseBool(const std::string &Text, bool &Value) {
    if (Text == "true" || Text == "1") return Value = true, true;
    if (Text == "false" || Text == "0") return Value = false, true;
    return false;
}

bool ValidName(const std::string &Text) {
    if (Text.empty() || Text.size() > 64) return false;
    // The cast matters: isalnum has undefined behaviour for a negative char, which is what a byte
    // above 0x7F becomes where char is signed.
    return std::all_of(Text.begin(), Text.end(), [](char C) {
        return std::isalnum(static_cast<unsigned char>(C)) || C == '-' || C == '_';
    });
}

// Joins the parameter names for the "this route takes" part of an error; a route without
// parameters yields "none".
std::string Names(const std::vector<TQueryParam> &Params) {
    std::string Out;
    for (const TQueryParam &P : Params) Out += (Out.empty() ? "" : ", ") + P.Name;
    return Out.empty() ? "none" : Out;
}

}  // namespace

std::optional<std::string> NormaliseTimestamp(const std::string &Text) {
    // YYYY-MM-DD, then optionally [T ]HH:MM, :SS, .f+ and a final Z.
    const auto Digits = [&](size_t At, size_t N) {
        if (At + N > Text.size()) return false;
        for (size_t I = At; I < At + N; ++I)
            if (!std::isdigit(static_cast<unsigned char>(Text[I]))) return false;
        return true;
    };
    const auto Num = [&](size_t At, size_t N) { return std::stoi(Text.substr(At, N)); };
    if (!Digits(0, 4) || Text.size() < 10 || Text[4] != '-' || !Digits(5, 2) || Text[7] != '-' ||
        !Digits(8, 2))
        return std::nullopt;
    int Year = Num(0, 4), Month = Num(5, 2), Day = Num(8, 2), Hour = 0, Minute = 0, Second = 0,
        Milli = 0;
    size_t At = 10;
    if (At < Text.size() && (Text[At] == 'T' || Text[At] == ' ')) {
        if (!Digits(At + 1, 2) || At + 3 >= Text.size() || Text[At + 3] != ':' || !Digits(At + 4, 2))
            return std::nullopt;
        Hour = Num(At + 1, 2);
        Minute = Num(At + 4, 2);
        At += 6;
        if (At < Text.size() && Text[At] == ':') {
            if (!Digits(At + 1, 2)) return std::nullopt;
            Second = Num(At + 1, 2);
            At += 3;
            if (At < Text.size() && Text[At] == '.') {
                size_t N = 0;
                while (Digits(At + 1 + N, 1)) ++N;
                if (N == 0 || N > 9) return std::nullopt;
                const std::string Fraction = (Text.substr(At + 1, N) + "00").substr(0, 3);
                Milli = std::stoi(Fraction);
                At += 1 + N;
            }
        }
    }
    if (At < Text.size() && Text[At] == 'Z') ++At;
    if (At != Text.size()) return std::nullopt;
    // The day against its month (and leap years); no leap seconds: the
    // gateway's own clock, which received_at is in, has none.
    static const int DaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool Leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
    if (Year < 1970 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 ||
        Day > DaysIn[Month - 1] + (Month == 2 && Leap ? 1 : 0) || Hour > 23 || Minute > 59 ||
        Second > 59)
        return std::nullopt;
    char Buffer[96];
    std::snprintf(Buffer, sizeof Buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", Year, Month, Day,
                  Hour, Minute, Second, Milli);
    return std::string(Buffer);
}

// Checks the query of a fixed route against its parameter rows and fills Out with typed values:
// numbers, booleans and strings. It stops at the first problem, returns false and leaves the
// reason in Error; Out may then be partly filled.
bool ParseQuery(const std::vector<TQueryParam> &Params, const httplib::Request &Req, json &Out,
                std::string &Error) {
    Out = json::object();
    std::set<std::string> Seen;
    for (const auto &Param : Req.params) {
        const std::string &Key = Param.first;
        const std::string &Value = Param.second;
        const auto It = std::find_if(Params.begin(), Params.end(),
                                     [&](const TQueryParam &P) { return P.Name == Key; });
        // An unknown key is refused rather than ignored, so a misspelt filter cannot quietly
        // return more than the client asked for.
        if (It == Params.end()) {
            Error = "unknown query parameter '" + Key + "' (this route takes: " + Names(Params) + ")";
            return false;
        }
        // The key is recorded before the test for an empty value, so "limit=&limit=5" counts as
        // given twice.
        if (!Seen.insert(Key).second) {
            Error = "query parameter '" + Key + "' is given more than once";
            return false;
        }
        if (Value.empty()) continue;  // an empty form field: not given
        const TQueryParam &P = *It;
        switch (P.Kind) {
        case TParamKind::Integer: {
            int64_t N = 0;
            if (!ParseInt(Value, N)) {
                Error = Key + ": '" + Value + "' is not a whole number";
                return false;
            }
            // Both bounds are inclusive. With the rows of the hourly statistics, 1 and 168 pass,
            // while 0 and 169 are refused.
            if (N < P.Min || N > P.Max) {
                Error = Key + ": " + Value + " is outside " + std::to_string(P.Min) + ".." +
                        std::to_string(P.Max);
                return false;
            }
            Out[Key] = N;
            break;
        }
        case TParamKind::Boolean: {
            bool B = false;
            if (!ParseBool(Value, B)) {
                Error = Key + ": '" + Value + "' is neither true nor false";
                return false;
            }
            Out[Key] = B;
            break;
        }
        case TParamKind::Timestamp: {
            const auto T = NormaliseTimestamp(Value);
            if (!T) {
                Error = Key + ": '" + Value +
                        "' is not a UTC date-time like 2026-12-24T10:00:00Z (or a date 2026-12-24)";
                return false;
            }
            // The normalised text is passed on, not the client's spelling, so a handler sees one
            // format.
            Out[Key] = *T;
            break;
        }
        case TParamKind::Choice:
            if (std::find(P.Choices.begin(), P.Choices.end(), Value) == P.Choices.end()) {
                std::string List;
                for (const auto &C : P.Choices) List += (List.empty() ? "" : ", ") + C;
                Error = Key + ": '" + Value + "' is not one of " + List;
                return false;
            }
            Out[Key] = Value;
            break;
        case TParamKind::Name:
            if (!ValidName(Value)) {
                Error = Key + ": '" + Value +
                        "' is not a controller name (letters, digits, - and _, at most 64)";
                return false;
            }
            Out[Key] = Value;
            break;
        case TParamKind::Text:
            if (static_cast<int64_t>(Value.size()) > P.Max) {
                Error = Key + ": longer than " + std::to_string(P.Max) + " characters";
                return false;
            }
            Out[Key] = Value;
            break;
        }
    }
    // Defaults come last, so they also fill parameters that were sent empty: "limit=" gives the
    // default limit. A parameter without a default stays absent from Out.
    for (const TQueryParam &P : Params)
        if (!Out.contains(P.Name) && !P.Default.is_null()) Out[P.Name] = P.Default;
    return true;
}

// ------------------------------------------------------------ the routes

namespace {

// Matches a path against a pattern such as "/api/v1/controllers/{name}". A segment in braces takes
// the text up to the next '/', here "front" from "/api/v1/controllers/front", and Args maps its
// name to it. Args may hold leftovers after a false result. Patterns must close each brace that
// they open.
bool MatchPath(const std::string &Pattern, const std::string &Path,
               std::map<std::string, std::string> &Args) {
    Args.clear();
    size_t P = 0, Q = 0;
    while (P < Pattern.size() && Q < Path.size()) {
        if (Pattern[P] == '{') {
            const size_t Close = Pattern.find('}', P);
            const std::string Name = Pattern.substr(P + 1, Close - P - 1);
            size_t End = Path.find('/', Q);
            if (End == std::string::npos) End = Path.size();
            // A segment must have at least one character, so "/controllers//doors" does not match
            // with an empty name.
            if (End == Q) return false;
            Args[Name] = Path.substr(Q, End - Q);
            P = Close + 1;
            Q = End;
        } else {
            if (Pattern[P] != Path[Q]) return false;
            ++P;
            ++Q;
        }
    }
    // Both sides must be used up: this refuses a path that is merely a prefix of the pattern, as
    // well as one with a trailing '/'.
    return P == Pattern.size() && Q == Path.size();
}

// Joins the worker's live status with the configuration and the stored event count of one
// controller.
json ControllerJson(TContext &Context, const TControllerStatus &S) {
    const TControllerConfig *K = Context.Config.Find(S.Name);
    json J = json::object();
    J["name"] = S.Name;
    J["link"] = S.Link;
    J["address"] = S.Address;
    J["online"] = S.Online;
    // An empty time is sent as null, so clients can tell "not seen" from a time stamp without
    // testing for an empty string.
    J["last_seen"] = S.LastSeen.empty() ? json(nullptr) : json(S.LastSeen);
    // The state of the links stays visible while the store is away.
    try {
        J["events_stored"] = Context.Store.EventCount(S.Name);
    } catch (const std::exception &) {
        J["events_stored"] = nullptr;
    }
    J["last_error"] = S.LastError;
    J["owned"] = S.Owned;
    J["owner"] = S.Owner;
    // Find may give a null pointer; the door count is then 0.
    J["doors"] = K ? K->Doors : 0;
    J["exchanges"] = S.Exchanges;
    J["failures"] = S.Failures;
    J["no_replies"] = S.NoReplies;
    return J;
}

void HandleControllers(TContext &Context, TCall &Call) {
    json List = json::array();
    for (const TControllerStatus &S : Context.Workers.Status()) List.push_back(ControllerJson(Context, S));
    SendJson(Call.Response, 200, json{{"controllers", List}});
}

void NoSuchController(httplib::Response &Res, const std::string &Name) {
    SendError(Res, 404, "not found",
              "no controller named '" + Name +
                  "' in this gateway's configuration (GET /api/v1/controllers lists them)");
}

// Searches the same status list that HandleControllers prints, so both routes describe a
// controller with the same members. An unknown name ends in the 404 below the loop.
void HandleController(TContext &Context, TCall &Call) {
    const std::string &Name = Call.PathArgs["name"];
    for (const TControllerStatus &S : Context.Workers.Status())
        if (S.Name == Name) {
            SendJson(Call.Response, 200, ControllerJson(Context, S));
            return;
        }
    NoSuchController(Call.Response, Name);
}

void HandleWhoami(TContext &, TCall &Call) {
    SendJson(Call.Response, 200,
             json{{"name", Call.Principal.Name}, {"read_only", Call.Principal.ReadOnly}});
}

// Answers without asking the store or the workers, so it stays "up" while /readyz reports 503.
void HandleHealthz(TContext &, TCall &Call) {
    SendJson(Call.Response, 200, json{{"status", "up"}, {"version", VIREDE_GATEWAY_VERSION}});
}

void HandleReadyz(TContext &Context, TCall &Call) {
    bool Store = false;
    try {
        Store = Context.Store.Healthy();
    } catch (const std::exception &) {
        Store = false;
    }
    const bool Workers = Context.Workers.AllRunning();
    const bool Ready = Store && Workers && !Context.Stopping;
    json Body{{"ready", Ready}, {"store", Store}, {"workers", Workers}};
    if (Ready) {
        SendJson(Call.Response, 200, Body);
        return;
    }
    // Not ready: an error body like every other, with the same fields and
    // the first cause, as a person would fix it.
    const std::string Reason = Context.Stopping ? std::string("the gateway is stopping")
                               : !Store        ? "store: " + Context.Store.Problem()
                                               : std::string("a link worker is not running");
    Body["reason"] = Reason;
    SendError(Call.Response, 503, "not ready", "not ready: " + Reason, Body);
}

void HandleMetrics(TContext &Context, TCall &Call) {
    Call.Response.status = 200;
    Call.Response.set_content(MetricsText(Context), "text/plain; version=0.0.4; charset=utf-8");
}

void HandleOpenApi(TContext &Context, TCall &Call) {
    SendJson(Call.Response, 200, OpenApiDocument(Context));
}

// The depth of nesting of a JSON text, strings skipped; checked before
// parsing so that a body of a million '[' cannot exhaust anything.
int JsonDepth(const std::string &Text) {
    int Depth = 0, Max = 0;
    bool InString = false, Escape = false;
    for (char C : Text) {
        if (InString) {
            // The character after a backslash is passed over, so an escaped quote does not end the
            // string.
            if (Escape) Escape = false;
            else if (C == '\\') Escape = true;
            else if (C == '"') InString = false;
            continue;
        }
        if (C == '"') InString = true;
        else if (C == '[' || C == '{') Max = std::max(Max, ++Depth);
        else if (C == ']' || C == '}') --Depth;
    }
    return Max;
}

bool ParseBody(const std::string &Body, json &Out, std::string &Error) {
    if (std::all_of(Body.begin(), Body.end(), [](char C) { return std::isspace(static_cast<unsigned char>(C)); })) {
        Out = json::object();
        return true;
    }
    if (JsonDepth(Body) > MaxJsonDepth) {
        Error = "the JSON body is nested deeper than " + std::to_string(MaxJsonDepth) + " levels";
        return false;
    }
    try {
        Out = json::parse(Body);
    } catch (const json::exception &E) {
        // parse_error, and out_of_range for a number beyond a double
        // (1e400).
        std::string What = E.what();
        const size_t Bracket = What.find("] ");
        if (What.rfind("[json.exception", 0) == 0 && Bracket != std::string::npos)
            What = What.substr(Bracket + 2);
        Error = "the body is not valid JSON: " + What;
        return false;
    }
    return true;
}

// A {segment} or query value as the JSON value that the argument takes.
bool ArgumentFromText(const TArgument &A, const std::string &Text, json &Out, std::string &Error) {
    int64_t N = 0;
    switch (A.Kind) {
    case TArgKind::Integer:
        if (!ParseInt(Text, N)) {
            // Text such as "0x1f" is for the operations table to judge.
            if (A.InPath || A.NumberText) {
                Out = Text;
                return true;
            }
            Error = A.Name + ": '" + Text + "' is not a whole number";
            return false;
        }
        Out = N;
        return true;
    case TArgKind::Boolean: {
        bool B = false;
        if (!ParseBool(Text, B)) {
            Error = A.Name + ": '" + Text + "' is neither true nor false";
            return false;
        }
        Out = B;
        return true;
    }
    // Splits at commas and drops empty parts: "1-5,,8" gives ["1-5","8"], and an empty text gives
    // an empty array. The loop runs while Start is at most the length, so a trailing comma is
    // handled and the loop still ends.
    case TArgKind::RangeList: {
        Out = json::array();
        size_t Start = 0;
        while (Start <= Text.size()) {
            size_t Comma = Text.find(',', Start);
            if (Comma == std::string::npos) Comma = Text.size();
            if (Comma > Start) Out.push_back(Text.substr(Start, Comma - Start));
            Start = Comma + 1;
        }
        return true;
    }
    case TArgKind::Choice:
        // A choice whose Min is not above its Max may also be given as a number; such text becomes
        // a JSON number, while other text stays a string.
        if (A.Min <= A.Max && ParseInt(Text, N)) Out = N;
        else Out = Text;
        return true;
    default:
        Out = Text;
        return true;
    }
}

// Returns a pointer into the operation's own list, valid as long as the operation, or null when no
// argument has that name.
const TArgument *FindArgument(const TOperation &Op, const std::string &Name) {
    for (const TArgument &A : Op.Arguments)
        if (A.Name == Name) return &A;
    return nullptr;
}

// The floor of one millisecond keeps a zero or negative setting from producing a deadline that has
// already passed.
TClock::time_point Deadline(const TContext &Context) {
    return TClock::now() + std::chrono::milliseconds(std::max(1, Context.Config.Http.CommandDeadlineMs));
}

// Adds the operation's {segment} arguments to one argument object.
bool AddPathArguments(const TOperation &Op, TCall &Call, json &Args, std::string &Error) {
    for (const TArgument &A : Op.Arguments) {
        if (!A.InPath) continue;
        const auto It = Call.PathArgs.find(A.Name);
        if (It == Call.PathArgs.end()) continue;
        // A value in both places is refused even when the two agree, so there is no silent rule
        // about which one wins.
        if (Args.contains(A.Name)) {
            Error = A.Name + " is given in the URL; leave it out of the body";
            return false;
        }
        json Value;
        if (!ArgumentFromText(A, It->second, Value, Error)) return false;
        Args[A.Name] = Value;
    }
    return true;
}

// Runs one operation for each element of an array body. Checking is all or nothing: one bad
// element stops the batch before a command is sent. Running is not: a failed command does not stop
// the later ones or undo the earlier ones, so the answer lists a result per element.
void RunBatch(TContext &Context, TCall &Call, const TOperation &Op, const std::string &Name,
              const json &Array) {
    httplib::Response &Res = Call.Response;
    const size_t Max = Context.Config.Http.MaxArray;
    // Set before the checks, so that a refused batch is audited with what was sent.
    Call.AuditArguments = Array;
    if (Array.empty()) {
        SendError(Res, 400, "bad input", "the array is empty: send at least one element");
        return;
    }
    if (Array.size() > Max) {
        SendError(Res, 413, "too large",
                  "the array has " + std::to_string(Array.size()) + " elements, more than " +
                      std::to_string(Max) + " (http.max_array); send it in parts");
        return;
    }
    // Every element is checked before anything is sent.
    std::vector<json> Items;
    Items.reserve(Array.size());
    for (size_t I = 0; I < Array.size(); ++I) {
        std::string Error;
        if (!Array[I].is_object()) {
            SendError(Res, 400, "bad input",
                      "element " + std::to_string(I) + ": expected a JSON object of arguments",
                      json{{"index", I}});
            return;
        }
        json Args = Array[I];
        // The order matters: ValidateArguments runs after the URL arguments are added, since it
        // must see the complete set, and its text is assigned to Error only if the first step
        // succeeded.
        if (!AddPathArguments(Op, Call, Args, Error) || !(Error = ValidateArguments(Op, Args)).empty()) {
            SendError(Res, 400, "bad input", "element " + std::to_string(I) + ": " + Error,
                      json{{"index", I}});
            return;
        }
        Items.push_back(std::move(Args));
    }
    json Results = json::array();
    json Outcomes = json::array();
    int Accepted = 0, Refused = 0, NoReply = 0, Busy = 0, Other = 0;
    std::optional<size_t> FirstFailure;
    std::optional<TResult> First;
    for (size_t I = 0; I < Items.size(); ++I) {
        TResult R;
        // Tested again for each element. If shutdown begins midway, the remaining elements are
        // reported as busy without being sent, while the earlier results stand.
        if (Context.Stopping) {
            R.Outcome = TOutcome::Busy;
            R.Message = "the gateway is stopping";
        } else {
            // The deadline is taken anew for each element, so a slow command does not use up the
            // time of those after it. A batch can therefore take up to about the element count
            // times the command deadline in waiting.
            R = Context.Workers.Run(Name, Op, Items[I], Deadline(Context));
        }
        json Row = json::object();
        Row["index"] = I;
        Row["outcome"] = OutcomeName(R.Outcome);
        Row["status"] = HttpStatus(R.Outcome);
        // Index, outcome and status are already in the row, so result data with the same keys
        // cannot replace them.
        if (R.Data.is_object())
            for (auto It = R.Data.begin(); It != R.Data.end(); ++It)
                if (!Row.contains(It.key())) Row[It.key()] = It.value();
        if (R.Outcome != TOutcome::Accepted)
            Row["error"] = R.Message.empty() ? DefaultMessage(R.Outcome) : R.Message;
        Results.push_back(std::move(Row));
        Outcomes.push_back(OutcomeName(R.Outcome));
        switch (R.Outcome) {
        case TOutcome::Accepted: ++Accepted; break;
        case TOutcome::Refused: ++Refused; break;
        case TOutcome::NoReply: ++NoReply; break;
        case TOutcome::Busy: ++Busy; break;
        default: ++Other; break;
        }
        if (R.Outcome != TOutcome::Accepted && !FirstFailure) {
            FirstFailure = I;
            First = R;
        }
    }
    json Body = json::object();
    Body["results"] = Results;
    Body["accepted"] = Accepted;
    Body["refused"] = Refused;
    Body["no_reply"] = NoReply;
    Body["busy"] = Busy;
    Body["failed"] = Other;
    // Replaces the plain array with elements and outcomes side by side, so the audit row shows
    // what became of each element.
    Call.AuditArguments = json{{"elements", Array}, {"outcomes", Outcomes}};
    if (!FirstFailure) {
        Body["outcome"] = "accepted";
        Call.AuditOutcome = "accepted";
        SendJson(Res, 200, Body);
        return;
    }
    // Not all accepted: the status and outcome of the first failure, so
    // that a client that looks at the status alone does not miss it.
    Body["outcome"] = OutcomeName(First->Outcome);
    // For three elements of which the second is refused, this reads "1 of 3 elements were not
    // accepted; the first, element 1: ...", since indices start at 0.
    Body["error"] = std::to_string(Items.size() - Accepted) + " of " + std::to_string(Items.size()) +
                    " elements were not accepted; the first, element " +
                    std::to_string(*FirstFailure) + ": " +
                    (First->Message.empty() ? DefaultMessage(First->Outcome) : First->Message);
    Call.AuditOutcome = OutcomeName(First->Outcome);
    SendJson(Res, HttpStatus(First->Outcome), Body);
}

// Handler behind the routes made from the operations table. It collects arguments from query or
// body, adds those in the path, validates the set, and only then runs the command on the
// controller's worker. AuditArguments is filled along the way, so that a refusal can still be
// audited with its input.
void RunOperation(TContext &Context, TCall &Call, const TOperation &Op) {
    httplib::Response &Res = Call.Response;
    const std::string Name = Call.PathArgs["name"];
    // Checked first, so an unknown controller gives 404 even when the arguments are wrong too.
    if (!Context.Workers.Knows(Name)) {
        NoSuchController(Res, Name);
        Call.AuditOutcome = "not found";
        return;
    }
    json Args = json::object();
    std::string Error;
    if (Op.Method == "GET") {
        for (const auto &[Key, Value] : Call.Request.params) {
            const TArgument *A = FindArgument(Op, Key);
            // Arguments that belong in the path are refused in the query as unknown, so they have
            // one source.
            if (!A || A->InPath) {
                SendError(Res, 400, "bad input", "unknown query parameter '" + Key + "'");
                return;
            }
            json V;
            if (!ArgumentFromText(*A, Value, V, Error)) {
                SendError(Res, 400, "bad input", Error);
                return;
            }
            Args[Key] = V;
        }
    } else {
        if (!Call.Request.params.empty()) {
            SendError(Res, 400, "bad input",
                      "this route takes its arguments in a JSON body, not in the query string");
            return;
        }
        if (!ParseBody(Call.Body, Args, Error)) {
            // There is no JSON value to record, so the raw text is kept instead, cut at 4096 bytes
            // to bound the audit row.
            Call.AuditArguments = Call.Body.substr(0, 4096);
            SendError(Res, 400, "bad input", Error);
            return;
        }
        if (Args.is_array()) {
            if (!Op.BatchBody) {
                SendError(Res, 400, "bad input", "this route takes one JSON object, not an array");
                return;
            }
            RunBatch(Context, Call, Op, Name, Args);
            return;
        }
        if (!Args.is_object()) {
            Call.AuditArguments = Args;
            SendError(Res, 400, "bad input", "the body must be a JSON object of arguments");
            return;
        }
    }
    if (!AddPathArguments(Op, Call, Args, Error)) {
        Call.AuditArguments = Args;
        SendError(Res, 400, "bad input", Error);
        return;
    }
    // Recorded before validation, so that refused values reach the audit row as well.
    Call.AuditArguments = Args;
    Error = ValidateArguments(Op, Args);
    if (!Error.empty()) {
        SendError(Res, 400, "bad input", Error);
        return;
    }
    if (Context.Stopping) {
        SendOutcome(Res, TResult{TOutcome::Busy, json::object(), "the gateway is stopping"});
        return;
    }
    const TResult Result = Context.Workers.Run(Name, Op, Args, Deadline(Context));
    Call.AuditOutcome = OutcomeName(Result.Outcome);
    SendOutcome(Res, Result);
}

// Both bounds are inclusive. A null Default means "no default": ParseQuery then leaves an absent
// parameter out of its result.
TQueryParam IntParam(const char *Name, int64_t Min, int64_t Max, json Default, const char *Text) {
    TQueryParam P;
    P.Name = Name;
    P.Kind = TParamKind::Integer;
    P.Min = Min;
    P.Max = Max;
    P.Default = std::move(Default);
    P.Description = Text;
    return P;
}

TQueryParam Param(const char *Name, TParamKind Kind, const char *Text) {
    TQueryParam P;
    P.Name = Name;
    P.Kind = Kind;
    P.Description = Text;
    return P;
}

constexpr int64_t MaxId = 9007199254740991;  // 2^53 - 1: exact in every JSON reader

std::vector<TQueryParam> EventFilters(int64_t MaxLimit, int64_t DefaultLimit) {
    std::vector<TQueryParam> P;
    P.push_back(Param("controller", TParamKind::Name, "only events of this controller"));
    P.push_back(IntParam("after", 0, MaxId, nullptr, "only events with an id above this one"));
    P.push_back(IntParam("before", 1, MaxId, nullptr, "only events with an id below this one"));
    P.push_back(IntParam("limit", 1, MaxLimit, DefaultLimit, "at most this many events"));
    P.push_back(IntParam("door", 1, 255, nullptr, "only events at this door"));
    P.push_back(IntParam("card", 0, 4294967295LL, nullptr, "only events of this card number"));
    P.push_back(Param("granted", TParamKind::Boolean, "true: only granted card events; false: only denied ones"));
    TQueryParam Event = Param("event", TParamKind::Choice, "only events of this type");
    Event.Choices = {"granted", "denied", "door-opened", "forced-open", "forced-closed", "resumed", "alarm"};
    P.push_back(Event);
    P.push_back(Param("from", TParamKind::Timestamp, "only events received at or after this UTC time (ISO 8601)"));
    P.push_back(Param("to", TParamKind::Timestamp, "only events received before this UTC time (ISO 8601)"));
    TQueryParam Order = Param("order", TParamKind::Choice,
                              "asc: oldest first (page on with after=next); desc: newest first "
                              "(page on with before=next)");
    Order.Choices = {"asc", "desc"};
    Order.Default = "asc";
    P.push_back(Order);
    return P;
}

// Builds the table in two parts: the fixed routes, whose queries ParseQuery checks by their rows,
// and then one route per operation, whose arguments RunOperation checks.
std::vector<TRoute> MakeRoutes() {
    std::vector<TRoute> R;
    const auto Fixed = [&](const char *Method, const char *Path, bool Token, const char *Summary,
                           THandler Handler, std::vector<TQueryParam> Query = {},
                           const char *Produces = "application/json") {
        TRoute Route;
        Route.Method = Method;
        Route.Path = Path;
        Route.NeedsToken = Token;
        Route.Summary = Summary;
        Route.Handler = std::move(Handler);
        Route.Query = std::move(Query);
        Route.Produces = Produces;
        R.push_back(std::move(Route));
    };
    Fixed("GET", "/healthz", false, "The process is up (no token needed)", HandleHealthz);
    Fixed("GET", "/readyz", false,
          "The store is open and every link worker runs (no token needed); 503 otherwise",
          HandleReadyz);
    Fixed("GET", "/metrics", true, "Counters and gauges in the Prometheus text format",
          HandleMetrics, {}, "text/plain");
    Fixed("GET", "/api/v1/whoami", true, "The presented token's name and rights", HandleWhoami);
    Fixed("GET", "/api/v1/openapi.json", true, "This document", HandleOpenApi);
    Fixed("GET", "/api/v1/controllers", true, "Every configured controller with its state",
          HandleControllers);
    Fixed("GET", "/api/v1/controllers/{name}", true, "One controller with its state",
          HandleController);
    Fixed("GET", "/api/v1/events", true, "Stored events, one page, in id order", HandleEvents,
          EventFilters(1000, 100));
    Fixed("GET", "/api/v1/events.csv", true,
          "Every stored event that the filters select, as a CSV download", HandleEventsCsv,
          EventFilters(MaxCsvRows, MaxCsvRows), "text/csv");
    {
        std::vector<TQueryParam> Q;
        Q.push_back(Param("controller", TParamKind::Name, "only events of this controller"));
        Q.push_back(IntParam("after", 0, MaxId, nullptr,
                             "start after this id (the Last-Event-ID header wins); without "
                             "either, only events stored from now on"));
        Fixed("GET", "/api/v1/events/stream", true,
              "New events as they are stored (Server-Sent Events), resumable with Last-Event-ID",
              HandleEventStream, std::move(Q), "text/event-stream");
    }
    Fixed("GET", "/api/v1/stats/hourly", true,
          "Events per hour and controller over the last hours (the current hour included)",
          HandleHourly, {IntParam("hours", 1, 168, 24, "how many hours, the current one included")});

    // The table keeps pointers and references to these rows, so the operations must outlive the
    // routes and must not move in memory.
    for (const TOperation &Op : Operations()) {
        TRoute Route;
        Route.Method = Op.Method;
        Route.Path = "/api/v1/controllers/{name}" + Op.Path;
        Route.NeedsToken = true;
        // Writes decides both whether a read-only token is refused and whether the call is
        // audited. A method other than GET counts as writing even if the row does not say so.
        Route.Writes = Op.Writes || Op.Method != "GET";
        Route.Operation = &Op;
        Route.Summary = Op.Summary;
        Route.Handler = [&Op](TContext &Context, TCall &Call) { RunOperation(Context, Call, Op); };
        R.push_back(std::move(Route));
    }
    return R;
}

void Audit(TContext &Context, TCall &Call, const std::string &Method, int64_t Id = 0) {
    const int Status = Call.Response.status;
    std::string Outcome = Call.AuditOutcome;
    if (Outcome.empty()) {
        const json Body = json::parse(Call.Response.body, nullptr, false);
        if (Body.is_object() && Body.contains("outcome") && Body["outcome"].is_string())
            Outcome = Body["outcome"].get<std::string>();
        else
            Outcome = Status < 300 ? "accepted" : "error";
    }
    LogInfo("http: " + Method + " " + LogPath(Call.Request.path) + " by '" + Call.Principal.Name + "': " +
            std::to_string(Status) + " " + Outcome);
    TAuditEntry Entry;
    Entry.Token = Call.Principal.Name;
    Entry.Method = Method;
    Entry.Route = Call.Request.path;
    Entry.Arguments = Call.AuditArguments.is_null() ? std::string("{}")
                      : Call.AuditArguments.is_string()
                          ? Call.AuditArguments.get<std::string>()
                          : Call.AuditArguments.dump(-1, ' ', false, json::error_handler_t::replace);
    Entry.Outcome = Outcome;
    Entry.Status = Status;
    Entry.Id = Id;  // the row written before the call ran
    try {
        Context.Store.Audit(Entry);
    } catch (const std::exception &E) {
        LogError(std::string("http: the audit row of a ") + Method + " " + LogPath(Call.Request.path) +
                 " could not be stored: " + E.what());
    }
}

// The time of the page's files: the program's own, which they are built
// into (never later than now).
const std::string &AssetsModified() {
    static const std::string Text = [] {
        std::time_t When = std::time(nullptr);
        struct stat St {};
        if (::stat("/proc/self/exe", &St) == 0 && St.st_mtime < When) When = St.st_mtime;
        std::tm Tm{};
        gmtime_r(&When, &Tm);
        char Buffer[64];
        std::strftime(Buffer, sizeof Buffer, "%a, %d %b %Y %H:%M:%S GMT", &Tm);
        return std::string(Buffer);
    }();
    return Text;
}

// If-None-Match holds the ETag (or *); weak tags compare by their value.
bool MatchesETag(const std::string &Header, const std::string &ETag) {
    size_t At = 0;
    while (At < Header.size()) {
        size_t Comma = Header.find(',', At);
        if (Comma == std::string::npos) Comma = Header.size();
        std::string Tag = Header.substr(At, Comma - At);
        const size_t B = Tag.find_first_not_of(" \t"), E = Tag.find_last_not_of(" \t");
        Tag = B == std::string::npos ? "" : Tag.substr(B, E - B + 1);
        if (Tag.rfind("W/", 0) == 0) Tag = Tag.substr(2);
        if (Tag == "*" || Tag == ETag) return true;
        At = Comma + 1;
    }
    return false;
}

// If-Modified-Since at or after the files' time (an HTTP date).
bool NotModifiedSince(const std::string &Header) {
    std::tm Since{}, Modified{};
    const char *End = strptime(Header.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &Since);
    if (!End || *End) return false;
    strptime(AssetsModified().c_str(), "%a, %d %b %Y %H:%M:%S GMT", &Modified);
    return timegm(&Since) >= timegm(&Modified);
}

// One of the page's files, with its validators: a revalidation that
// matches is 304 without the body.
void ServeAsset(const httplib::Request &Req, httplib::Response &Res, const TAsset &A) {
    const std::string ETag = "\"" + std::string(A.ETag) + "\"";
    Res.set_header("ETag", ETag);
    Res.set_header("Last-Modified", AssetsModified());
    const bool NotModified = Req.has_header("If-None-Match")
                                 ? MatchesETag(Req.get_header_value("If-None-Match"), ETag)
                                 : Req.has_header("If-Modified-Since") &&
                                       NotModifiedSince(Req.get_header_value("If-Modified-Since"));
    if (NotModified) {
        Res.status = 304;
        Res.set_header("Vary", "Accept-Encoding");
        return;
    }
    Res.status = 200;
    Res.set_content(std::string(A.Body), std::string(A.ContentType));
}

void DispatchRoute(TContext &Context, const httplib::Request &Req, httplib::Response &Res,
                   const std::string &Body) {
    const std::string Method = Req.method == "HEAD" ? "GET" : Req.method;
    const std::string &Path = Req.path;

    if (Context.Config.Http.Web && Path.rfind("/api/", 0) != 0) {
        const std::string &AssetPath = Path == "/index.html" ? std::string("/") : Path;
        for (const TAsset &A : WebAssets()) {
            if (A.Path != AssetPath) continue;
            if (Method != "GET") {
                Res.set_header("Allow", "GET, HEAD");
                SendError(Res, 405, "method not allowed", Req.method + " is not allowed here; use GET");
                return;
            }
            ServeAsset(Req, Res, A);
            return;
        }
    }

    const bool Api = Path.rfind("/api/", 0) == 0;
    std::optional<TPrincipal> Principal;
    if (Api) {
        Principal = Authenticate(Context, Req, Res);
        if (!Principal) return;
    }

    std::map<std::string, std::string> Args;
    const TRoute *Route = nullptr;
    std::map<std::string, std::string> RouteArgs;
    std::vector<std::string> Allowed;
    for (const TRoute &R : Routes()) {
        if (!MatchPath(R.Path, Path, Args)) continue;
        if (R.Method == Method) {
            Route = &R;
            RouteArgs = Args;
            break;
        }
        Allowed.push_back(R.Method);
    }
    if (!Route) {
        if (!Allowed.empty()) {
            std::string Allow;
            for (const auto &M : Allowed) Allow += (Allow.empty() ? "" : ", ") + M;
            if (std::find(Allowed.begin(), Allowed.end(), "GET") != Allowed.end()) Allow += ", HEAD";
            Res.set_header("Allow", Allow);
            SendError(Res, 405, "method not allowed",
                      Req.method + " is not allowed on " + Path + "; allowed: " + Allow);
            return;
        }
        SendError(Res, 404, "not found",
                  Api ? "no such route: " + Req.method + " " + Path +
                            " (see /api/v1/openapi.json for every route)"
                      : "nothing here: " + Path);
        return;
    }
    if (Route->NeedsToken && !Principal) {
        Principal = Authenticate(Context, Req, Res);
        if (!Principal) return;
    }

    TCall Call{Req, Res, RouteArgs, Principal.value_or(TPrincipal{}), Body, json::object(), json(), std::string()};
    if (Route->Writes && Call.Principal.ReadOnly) {
        SendError(Res, 403, "forbidden",
                  "the token '" + Call.Principal.Name +
                      "' is read-only: it may only GET; this needs a read-write token");
        Call.AuditOutcome = "forbidden";
        Audit(Context, Call, Method);
        return;
    }
    if (!Route->Operation) {
        std::string Error;
        if (!ParseQuery(Route->Query, Req, Call.Query, Error)) {
            SendError(Res, 400, "bad input", Error);
            return;
        }
    }
    // A write is recorded before it runs: one whose audit row cannot be
    // stored is refused before anything reaches a controller.
    int64_t AuditId = 0;
    if (Route->Writes) {
        try {
            AuditId = Context.Store.Audit({.Token = Call.Principal.Name, .Method = Method, .Route = Path,
                                           .Arguments = Body.substr(0, 4096), .Outcome = "requested"});
        } catch (const std::exception &E) {
            LogError("http: " + Method + " " + LogPath(Path) + " refused: its audit row could not be stored: " +
                     E.what());
            SendError(Res, 503, "store error", "the gateway's store failed, so nothing was run; try again");
            return;
        }
    }
    try {
        Route->Handler(Context, Call);
    } catch (const TStoreError &E) {
        LogError(std::string("http: ") + Method + " " + LogPath(Path) + ": store: " + E.what());
        SendError(Res, 503, "store error",
                  "the gateway's store failed (see the gateway's log); try again");
        Call.AuditOutcome = "store error";
    }
    if (Route->Writes) Audit(Context, Call, Method, AuditId);
}

}  // namespace

// Built on the first call and then shared. C++ makes this initialisation thread-safe, and the
// vector is const afterwards, so DispatchRoute may keep a pointer to one of its elements while it
// handles a request.
const std::vector<TRoute> &Routes() {
    static const std::vector<TRoute> All = MakeRoutes();
    return All;
}

// Outer guard around DispatchRoute: a standard exception that gets this far becomes a 503 or a
// 500. The exception text goes to the log, while the client gets a general message without
// internal details.
void Dispatch(TContext &Context, const httplib::Request &Req, httplib::Response &Res,
              const std::string &Body) {
    try {
        DispatchRoute(Context, Req, Res, Body);
    } catch (const TStoreError &E) {
        LogError("http: " + Req.method + " " + LogPath(Req.path) + ": store: " + E.what());
        SendError(Res, 503, "store error", "the gateway's store failed (see the gateway's log); try again");
    } catch (const std::exception &E) {
        LogError("http: " + Req.method + " " + LogPath(Req.path) + ": " + E.what());
        SendError(Res, 500, "error", "the gateway failed on this request; see its log");
    }
}

}  // namespace virede::gateway::api
