// The controller operations' routes: the arguments from the path, the
// query string or the JSON body (one object, or an array of them for a
// batch), checked against the operations table, then run by the workers.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include "gateway/api/ApiInternal.h"
#include "gateway/links/LinkWorker.h"

namespace virede::gateway::api {

namespace {

// The depth of nesting of a JSON text, strings skipped; checked before
// parsing so that a body of a million '[' cannot exhaust anything.
int JsonDepth(const std::string &Text) {
    int Depth = 0, Max = 0;
    bool InString = false, Escape = false;
    for (char C : Text) {
        if (InString) {
            if (Escape)
                Escape = false;
            else if (C == '\\')
                Escape = true;
            else if (C == '"')
                InString = false;
            continue;
        }
        if (C == '"')
            InString = true;
        else if (C == '[' || C == '{')
            Max = std::max(Max, ++Depth);
        else if (C == ']' || C == '}')
            --Depth;
    }
    return Max;
}

}  // namespace

bool ParseBody(const std::string &Body, json &Out, std::string &Error) {
    if (std::all_of(Body.begin(), Body.end(),
                    [](char C) { return std::isspace(static_cast<unsigned char>(C)); })) {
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

namespace {

// A {segment} or query value as the JSON value that the argument takes.
bool ArgumentFromText(const TArgument &A, const std::string &Text, json &Out, std::string &Error) {
    int64_t N = 0;
    switch (A.Kind) {
        case TArgKind::Integer:
            if (!ParseInt(Text, N)) {
                // Text such as "0x1f" is for the operations table to judge.
                if (A.Target || A.NumberText) {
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
            if (A.Min <= A.Max && ParseInt(Text, N))
                Out = N;
            else
                Out = Text;
            return true;
        default: Out = Text; return true;
    }
}

const TArgument *FindArgument(const TOperation &Op, const std::string &Name) {
    for (const TArgument &A : Op.Arguments)
        if (A.Name == Name) return &A;
    return nullptr;
}

TClock::time_point Deadline(const TContext &Context) {
    return TClock::now() +
           std::chrono::milliseconds(std::max(1, Context.Config.Http.CommandDeadlineMs));
}

// Adds the operation's {segment} arguments to one argument object.
bool AddPathArguments(const TOperation &Op, TCall &Call, json &Args, std::string &Error) {
    for (const TArgument &A : Op.Arguments) {
        if (!A.Target) continue;
        const auto It = Call.PathArgs.find(A.Name);
        if (It == Call.PathArgs.end()) continue;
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

void RunBatch(TContext &Context, TCall &Call, const TOperation &Op,
              const TControllerRef &Controller, const json &Array) {
    THttpResponse &Res = Call.Response;
    const size_t Max = Context.Config.Http.MaxArray;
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
    std::vector<TCheckedArguments> Items;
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
        std::optional<TCheckedArguments> Checked;
        if (AddPathArguments(Op, Call, Args, Error))
            Checked = CheckArguments(Op, std::move(Args), Error);
        if (!Checked) {
            SendError(Res, 400, "bad input", "element " + std::to_string(I) + ": " + Error,
                      json{{"index", I}});
            return;
        }
        Items.push_back(std::move(*Checked));
    }
    json Results = json::array();
    json Outcomes = json::array();
    int Accepted = 0, Refused = 0, NoReply = 0, Busy = 0, Other = 0;
    std::optional<size_t> FirstFailure;
    std::optional<TResult> First;
    for (size_t I = 0; I < Items.size(); ++I) {
        TResult R;
        if (Context.Stopping) {
            R.Outcome = TOutcome::Busy;
            R.Message = "the gateway is stopping";
        } else {
            R = Context.Workers.Run(Controller, Items[I], Deadline(Context), Call.Principal.Name);
        }
        json Row = json::object();
        Row["index"] = I;
        Row["outcome"] = OutcomeName(R.Outcome);
        Row["status"] = OutcomeStatus(R.Outcome);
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
    Body["error"] =
        std::to_string(Items.size() - Accepted) + " of " + std::to_string(Items.size()) +
        " elements were not accepted; the first, element " + std::to_string(*FirstFailure) + ": " +
        (First->Message.empty() ? DefaultMessage(First->Outcome) : First->Message);
    Call.AuditOutcome = OutcomeName(First->Outcome);
    SendJson(Res, OutcomeStatus(First->Outcome), Body);
}

}  // namespace

void RunOperation(TContext &Context, TCall &Call, const TOperation &Op, const std::string &Method) {
    THttpResponse &Res = Call.Response;
    const std::string Name = Call.PathArgs["name"];
    const std::optional<TControllerRef> Controller = Context.Workers.Find(Name);
    if (!Controller) {
        NoSuchController(Res, Name);
        Call.AuditOutcome = "not found";
        return;
    }
    json Args = json::object();
    std::string Error;
    if (Method == "GET") {
        for (const auto &[Key, Value] : Call.Request.params) {
            const TArgument *A = FindArgument(Op, Key);
            if (!A || A->Target) {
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
            Call.AuditArguments = Call.Body.substr(0, 4096);
            SendError(Res, 400, "bad input", Error);
            return;
        }
        if (Args.is_array()) {
            if (!Op.Batch) {
                SendError(Res, 400, "bad input", "this route takes one JSON object, not an array");
                return;
            }
            RunBatch(Context, Call, Op, *Controller, Args);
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
    Call.AuditArguments = Args;
    const std::optional<TCheckedArguments> Checked = CheckArguments(Op, std::move(Args), Error);
    if (!Checked) {
        SendError(Res, 400, "bad input", Error);
        return;
    }
    if (Context.Stopping) {
        SendOutcome(Res, TResult{TOutcome::Busy, json::object(), "the gateway is stopping"});
        return;
    }
    const TResult Result =
        Context.Workers.Run(*Controller, *Checked, Deadline(Context), Call.Principal.Name);
    Call.AuditOutcome = OutcomeName(Result.Outcome);
    SendOutcome(Res, Result);
}

}  // namespace virede::gateway::api
