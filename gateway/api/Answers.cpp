// The answers of the HTTP outlet: JSON bodies, error bodies, and a
// result's outcome as its status code and body.
#include <cstdio>

#include "gateway/api/ApiInternal.h"

namespace virede::gateway::api {

void SendJson(THttpResponse &Res, int Status, const json &Body) {
    Res.status = Status;
    // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; by default dump()
    // would throw. Such bytes can come from a text cut by length, as the 40 bytes of a bad alarm
    // id, which may split a character.
    Res.set_content(Body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n",
                    "application/json");
}

void SendError(THttpResponse &Res, int Status, const std::string &Outcome,
               const std::string &Message, const json &Extra) {
    json Body = json::object();
    // Set before Extra is merged, so that its fields cannot replace these two: an Extra of
    // {"error": "x", "owner": "b"} adds only owner. An Extra that is not an object adds nothing.
    Body["error"] = Message;
    Body["outcome"] = Outcome;
    if (Extra.is_object())
        for (auto It = Extra.begin(); It != Extra.end(); ++It)
            if (!Body.contains(It.key())) Body[It.key()] = It.value();
    SendJson(Res, Status, Body);
}

std::string DefaultMessage(TOutcome Outcome) {
    switch (Outcome) {
        // SendOutcome answers Accepted before it would ask for a message, so this text stays
        // empty.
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
        case TOutcome::NotOwner:
            return "another gateway holds this controller; send the command there";
        case TOutcome::StoreError: return "the gateway's store failed; see the gateway's log";
    }
    return "failed";
}

void SendOutcome(THttpResponse &Res, const TResult &Result) {
    const int Status = OutcomeStatus(Result.Outcome);
    if (Result.Outcome == TOutcome::Accepted) {
        json Body = json::object();
        Body["outcome"] = OutcomeName(Result.Outcome);
        // The result's fields go beside outcome, not under a key of their own; an "outcome" among
        // them is dropped so that the name set above stands.
        if (Result.Data.is_object())
            for (auto It = Result.Data.begin(); It != Result.Data.end(); ++It)
                if (It.key() != "outcome") Body[It.key()] = It.value();
        SendJson(Res, Status, Body);
        return;
    }
    // Retrying here makes sense when the link is busy or no owner is named. When Data names an
    // owner, the header is left out, as the command belongs at that gateway.
    if (Result.Outcome == TOutcome::Busy ||
        (Result.Outcome == TOutcome::NotOwner && Result.Data.value("owner", "").empty()))
        Res.set_header("Retry-After", "1");
    SendError(Res, Status, OutcomeName(Result.Outcome),
              Result.Message.empty() ? DefaultMessage(Result.Outcome) : Result.Message,
              Result.Data);
}

std::string LogPath(const std::string &Path) {
    std::string Out;
    for (char C : Path.substr(0, 200)) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the < 0x20 test; as
        // unsigned they are kept as they came.
        const auto U = static_cast<unsigned char>(C);
        if (U < 0x20 || U == 0x7f) {
            char Hex[8];
            // A line feed becomes %0A, so the path stays on one log line. The limit counts bytes
            // of the input: 200 control characters give 600 bytes of output, and a longer path
            // adds the three dots.
            std::snprintf(Hex, sizeof Hex, "%%%02X", U);
            Out += Hex;
        } else {
            Out += C;
        }
    }
    if (Path.size() > 200) Out += "...";
    return Out;
}

}  // namespace virede::gateway::api
