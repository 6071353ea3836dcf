// The control protocol: one command a line on standard input or the
// control socket, one answer a line.
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <map>
#include <sstream>

#include "SimServer.h"
#include "SimStatus.h"

namespace virede::sim {
namespace {

// Accepts 0 up to and including Max. Callers pass the limit of the type the value is later
// narrowed to (255 for doors and addresses, 65535 for ports, 0xFFFFFFFF for cards), so the casts
// after it lose nothing.
bool ParseNumber(const std::string &Text, uint64_t Max, uint64_t &Value) {
    return ParseWhole(Text, 0, Max, Value);
}

// The last branch takes every value not tested above it, so a new reason shows as unknown-card
// until it gets its own test here.
const char *ReasonName(uint8_t Reason) {
    return Reason == rsSortedList      ? "sorted-list"
           : Reason == rsUnsortedList  ? "unsorted-list"
           : Reason == rsAnyCard       ? "any-card"
           : Reason == rsOutsidePeriod ? "outside-period"
                                       : "unknown-card";
}

}  // namespace

// Does one read, appends it to Buffer and answers each complete line in order; a line split over
// two reads waits in Buffer for its rest. True means keep the descriptor, false that it has ended,
// failed or sent an overlong line. The caller must pass the same Buffer for the same Fd each time.
bool TServer::ReadLines(int Fd, std::string &Buffer, int ReplyFd) {
    char Buf[4096];
    const ssize_t N = ::read(Fd, Buf, sizeof Buf);
    // Nothing to read, or an interrupted call, is not the end of input.
    if (N < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    // A terminal read from the background fails (EIO): not the end.
    if (N < 0 && errno == EIO && Fd == STDIN_FILENO && FStdinTty && !StdinWanted()) return true;
    if (N <= 0) return false;
    Buffer.append(Buf, static_cast<size_t>(N));
    size_t End;
    while ((End = Buffer.find('\n')) != std::string::npos) {
        std::string Line = Buffer.substr(0, End);
        Buffer.erase(0, End + 1);
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        Write(ReplyFd, Command(Line) + "\n");
        // The quit has been answered by now; lines after it stay in Buffer and are not run.
        if (FQuit) return true;
    }
    // Measured after the loop, so it counts just the unfinished tail: many short lines in one read
    // do not trip it.
    if (Buffer.size() > 65536) return false;  // no line in sight: not a client
    return true;
}

// CONTROLLER: ADDR (on the first port), @PORT (its first controller),
// @PORT/ADDR, or "all" where AllowAll.  Gives an error text, or "" and the
// controllers in Out.
std::string TServer::Pick(const std::string &Text, bool AllowAll, std::vector<TPicked> &Out) {
    // Emptied first, so that after an error the caller sees no leftovers. A choice other than
    // "all" gives exactly one entry on success.
    Out.clear();
    if (Text == "all") {
        if (!AllowAll) return "'all' is not allowed here; give one controller";
        for (size_t P = 0; P < FPorts.size(); ++P)
            for (const auto &C : FPorts[P].Sim->Controllers()) Out.push_back({P, C.get()});
        return "";
    }
    size_t Port = 0;
    std::string AddressText = Text;
    if (!Text.empty() && Text[0] == '@') {
        // For @5000/12 Slash is 5, so the port text is the 4 characters from index 1, 5000, and
        // the address text is 12. For @5000 there is no slash and all the rest is the port.
        const size_t Slash = Text.find('/');
        const std::string PortText =
            Text.substr(1, Slash == std::string::npos ? std::string::npos : Slash - 1);
        uint64_t PortNo = 0;
        if (!ParseNumber(PortText, 65535, PortNo))
            return "'" + Text + "' is not @PORT or @PORT/ADDR";
        const auto It = FPortIndex.find(static_cast<uint16_t>(PortNo));
        if (It == FPortIndex.end()) return "no UDP port " + PortText;
        Port = It->second;
        AddressText = Slash == std::string::npos ? "" : Text.substr(Slash + 1);
    }
    // The default is the present address of the port's first controller, so it still holds after
    // an address change over the line. Each port must have at least one controller.
    uint64_t Address = FPorts[Port].Sim->Controllers().front()->State().Address;
    // True when the text names an address: 12 or @5000/12, but not the empty text or @5000, which
    // keep the default above.
    const bool Given = !Text.empty() && (Text[0] != '@' || Text.find('/') != std::string::npos);
    if (Given && !ParseNumber(AddressText, 255, Address))
        return "'" + Text + "' is not a controller (ADDR, @PORT or @PORT/ADDR)";
    TSimController *C = FPorts[Port].Sim->Find(static_cast<uint8_t>(Address));
    if (!C)
        return "no controller at address " + std::to_string(Address) +
               (Port ? " on port " + std::to_string(ntohs(FPorts[Port].Address.sin_port)) : "");
    Out.push_back({Port, C});
    return "";
}

// Uses the present address, and adds the port only when there are several, since an address alone
// may then fit more than one controller.
std::string TServer::Where(const TPicked &P) const {
    std::string W = "controller=" + std::to_string(P.C->State().Address);
    if (FPorts.size() > 1) W += " port=" + std::to_string(ntohs(FPorts[P.Port].Address.sin_port));
    return W;
}

// Splits the line at white space, so an argument cannot contain a blank and there is no quoting.
// The test for an empty line also guarantees Dispatch its first word.
std::string TServer::Command(const std::string &Line) {
    std::istringstream In(Line);
    std::vector<std::string> W;
    for (std::string T; In >> T;) W.push_back(T);
    if (W.empty()) return "error empty command (try help)";
    // Whatever a line holds, it gets an answer and the simulator runs on.
    try {
        return Dispatch(W);
    } catch (const std::exception &E) {
        return std::string("error ") + E.what();
    }
}

// Runs one command and gives its answer line. The branches check options, arguments and the choice
// of controller before they change anything, so an error from these checks leaves the controllers
// as they were.
std::string TServer::Dispatch(const std::vector<std::string> &Words) {
    std::vector<std::string> W;
    // key=value words (card=FIRST, door=D) are options of the burst and rate
    // commands; the rest are positional.
    std::map<std::string, std::string> Keys;
    for (const std::string &T : Words) {
        // Split at the first '=', so card=500 gives the key card with the value 500; a repeated
        // key keeps its last value. The first word is the verb even with an '=' in it, which keeps
        // W from being empty, and a word that starts with '=' counts as positional.
        const size_t Eq = T.find('=');
        if (Eq != std::string::npos && Eq > 0 && &T != &Words[0])
            Keys[T.substr(0, Eq)] = T.substr(Eq + 1);
        else
            W.push_back(T);
    }
    const std::string &Verb = W[0];
    auto NoKeys = [&]() -> std::string {
        return Keys.empty() ? "" : "error unexpected '" + Keys.begin()->first + "=' for " + Verb;
    };
    std::vector<TPicked> Picked;
    if (Verb == "swipe") {
        if (std::string E = NoKeys(); !E.empty()) return E;
        if (W.size() < 2 || W.size() > 4) return "error usage: swipe CARD [DOOR [CONTROLLER]]";
        uint64_t Card = 0, Door = 1;
        if (!ParseNumber(W[1], 0xFFFFFFFFull, Card))
            return "error '" + W[1] + "' is not a card number (0-4294967295)";
        if (W.size() > 2 && !ParseNumber(W[2], 255, Door))
            return "error '" + W[2] + "' is not a door number";
        if (std::string E = Pick(W.size() > 3 ? W[3] : "", false, Picked); !E.empty())
            return "error " + E;
        TSimController *C = Picked[0].C;
        // A denied swipe is still an ok answer; only a missing door, shown by Done being false, is
        // an error.
        const TSwipeResult R = C->Swipe(static_cast<uint32_t>(Card), static_cast<uint8_t>(Door));
        if (!R.Done)
            return "error no door " + std::to_string(Door) + " on controller " +
                   std::to_string(C->State().Address);
        std::string A = "ok swipe " + Where(Picked[0]) + " door=" + std::to_string(Door) +
                        " card=" + std::to_string(Card) + (R.Granted ? " granted" : " denied") +
                        " reason=" + ReasonName(R.Reason);
        A += R.Logged ? " tag=" + std::to_string(R.Tag) : " logged=no";
        return A;
    }
    if (Verb == "swipe-burst") {
        for (const auto &[K, V] : Keys)
            if (K != "card")
                return "error unexpected '" + K + "=' for swipe-burst (only card=FIRST)";
        if (W.size() < 2 || W.size() > 4)
            return "error usage: swipe-burst N [DOOR [CONTROLLER|all]] [card=FIRST]";
        uint64_t N = 0, Door = 1, First = FirstBurstCard;
        if (!ParseWhole(W[1], 1, 1'000'000, N))
            return "error '" + W[1] + "' is not a number of swipes (1-1000000)";
        if (W.size() > 2 && !ParseNumber(W[2], 255, Door))
            return "error '" + W[2] + "' is not a door number";
        if (Keys.count("card") && !ParseNumber(Keys["card"], 0xFFFFFFFFull, First))
            return "error '" + Keys["card"] + "' is not a card number (0-4294967295)";
        if (std::string E = Pick(W.size() > 3 ? W[3] : "", true, Picked); !E.empty())
            return "error " + E;
        // Each controller gets all N swipes, so the product is what counts: 1000000 swipes on 101
        // controllers make 101000000 and are refused.
        if (Picked.size() * N > 100'000'000) return "error at most 100000000 swipes in one burst";
        // All doors are checked before the first swipe, so a burst is not left half done because a
        // later controller lacks the door.
        for (const TPicked &P : Picked)
            if (!P.C->HasDoor(static_cast<uint8_t>(Door)))
                return "error no door " + std::to_string(Door) + " on controller " +
                       std::to_string(P.C->State().Address);
        uint64_t Swipes = 0, Logged = 0;
        for (const TPicked &P : Picked)
            for (uint64_t I = 0; I < N; ++I) {
                // Every controller sees the same run of card numbers from First on. The sum is cut
                // to 32 bits, so the number after 4294967295 is 0.
                const TSwipeResult R =
                    P.C->Swipe(static_cast<uint32_t>(First + I), static_cast<uint8_t>(Door));
                ++Swipes;
                Logged += R.Logged;
            }
        return "ok swipe-burst controllers=" + std::to_string(Picked.size()) +
               " swipes=" + std::to_string(Swipes) + " logged=" + std::to_string(Logged);
    }
    if (Verb == "swipe-rate") {
        for (const auto &[K, V] : Keys)
            if (K != "door" && K != "card")
                return "error unexpected '" + K + "=' for swipe-rate (door=D, card=FIRST)";
        if (W.size() < 2 || W.size() > 3)
            return "error usage: swipe-rate R [CONTROLLER|all] [door=D] [card=FIRST]";
        double Rate = -1;
        {
            // The whole word must be the number, so 5x is refused. The range test negates what is
            // allowed, so a NaN, which fails every comparison in it, is refused too.
            const std::string &T = W[1];
            const auto [End, Error] = std::from_chars(T.data(), T.data() + T.size(), Rate);
            if (Error != std::errc() || End != T.data() + T.size() ||
                !(Rate == 0 || (Rate >= 0.001 && Rate <= 100000)))
                return "error '" + T + "' is not a rate (0, or 0.001-100000 cards per second)";
        }
        uint64_t Door = 1, First = FirstBurstCard;
        if (Keys.count("door") && !ParseNumber(Keys["door"], 255, Door))
            return "error '" + Keys["door"] + "' is not a door number";
        if (Keys.count("card") && !ParseNumber(Keys["card"], 0xFFFFFFFFull, First))
            return "error '" + Keys["card"] + "' is not a card number (0-4294967295)";
        if (std::string E = Pick(W.size() > 2 ? W[2] : "", true, Picked); !E.empty())
            return "error " + E;
        for (const TPicked &P : Picked)
            if (!P.C->HasDoor(static_cast<uint8_t>(Door)))
                return "error no door " + std::to_string(Door) + " on controller " +
                       std::to_string(P.C->State().Address);
        const int64_t Now = NowUs();
        for (const TPicked &P : Picked) {
            // Rate 0 stops the controller by removing its entry, so an entry stored below has a
            // rate above 0.
            if (Rate == 0) {
                FRated.erase(P.C);
                continue;
            }
            TRated &R = FRated[P.C];
            // A zero rate here is taken as an entry that operator[] has just made. A running one
            // goes on from its next card unless card= is given: at NextCard 1007, a plain
            // swipe-rate 20 continues with 1007. Next must be read before R is overwritten. The
            // door is not carried over; without door= it is 1 again.
            const uint32_t Next =
                Keys.count("card") || R.Rate == 0 ? static_cast<uint32_t>(First) : R.NextCard;
            R = TRated{Rate, Now, 0, Next, static_cast<uint8_t>(Door)};
        }
        char Text[64];
        std::snprintf(Text, sizeof Text, "%g", Rate);
        return "ok swipe-rate controllers=" + std::to_string(Picked.size()) + " rate=" + Text;
    }
    if (Verb == "log-count") {
        if (std::string E = NoKeys(); !E.empty()) return E;
        if (W.size() > 2) return "error usage: log-count [CONTROLLER|all]";
        if (std::string E = Pick(W.size() > 1 ? W[1] : "", true, Picked); !E.empty())
            return "error " + E;
        uint64_t N = 0;
        for (const TPicked &P : Picked) N += P.C->State().Log.size();
        return "ok log-count " + std::to_string(N);
    }
    if (Verb == "logged-total") {
        if (std::string E = NoKeys(); !E.empty()) return E;
        if (W.size() > 1) return "error usage: logged-total";
        uint64_t N = 0;
        // Unlike log-count, which sums the records still waiting, this does not fall when records
        // are acknowledged. Records dropped by a full log are not in it.
        for (const TPort &P : FPorts)
            for (const auto &C : P.Sim->Controllers()) N += C->State().EventsLogged;
        return "ok logged-total " + std::to_string(N);
    }
    if (Verb == "alarm") {
        if (std::string E = NoKeys(); !E.empty()) return E;
        if (W.size() < 2 || W.size() > 3) return "error usage: alarm DOOR [CONTROLLER]";
        uint64_t Door = 0;
        if (!ParseNumber(W[1], 255, Door)) return "error '" + W[1] + "' is not a door number";
        if (std::string E = Pick(W.size() > 2 ? W[2] : "", false, Picked); !E.empty())
            return "error " + E;
        TSimController *C = Picked[0].C;
        if (!C->RaiseAlarm(static_cast<uint8_t>(Door)))
            return "error no door " + std::to_string(Door) + " on controller " +
                   std::to_string(C->State().Address);
        return "ok alarm " + Where(Picked[0]) + " door=" + std::to_string(Door);
    }
    if (Verb == "door-open" || Verb == "door-hold" || Verb == "door-close") {
        if (std::string E = NoKeys(); !E.empty()) return E;
        if (W.size() < 2 || W.size() > 3) return "error usage: " + Verb + " DOOR [CONTROLLER]";
        uint64_t Door = 0;
        if (!ParseNumber(W[1], 255, Door)) return "error '" + W[1] + "' is not a door number";
        if (std::string E = Pick(W.size() > 2 ? W[2] : "", false, Picked); !E.empty())
            return "error " + E;
        TSimController *C = Picked[0].C;
        // door-open opens the contact and logs it, door-hold opens it without a record, and
        // door-close closes it, also without one.
        if (!C->SetContact(static_cast<uint8_t>(Door), Verb != "door-close", Verb == "door-open"))
            return "error no door " + std::to_string(Door) + " on controller " +
                   std::to_string(C->State().Address);
        return "ok " + Verb + " " + Where(Picked[0]) + " door=" + std::to_string(Door);
    }
    if (Verb == "unplug" || Verb == "replug") {
        if (std::string E = NoKeys(); !E.empty()) return E;
        if (W.size() > 1) return "error usage: " + Verb;
        if (!FOptions.Serial) return "error no serial line (start with --serial)";
        if (Verb == "unplug") {
            if (FMaster < 0) return "error already unplugged";
            // Copied first, so that the answer names the path that was in use whatever CloseSerial
            // does to the member.
            const std::string Old = FSlavePath;
            CloseSerial();
            Log("# serial: unplugged " + Old);
            return "ok unplug serial=" + Old;
        }
        if (FMaster >= 0) return "error not unplugged";
        OpenSerial();
        Log("# serial: replugged " + FSlavePath);
        return "ok replug serial=" + FSlavePath + (FLinkMade ? " link=" + FOptions.Link : "");
    }
    if (Verb == "status") {
        if (std::string E = NoKeys(); !E.empty()) return E;
        json J;
        // The udp key is left out when the first port has no socket. The serial key is left out
        // without --serial but null while the line is unplugged, so a client can tell the two
        // apart.
        if (FPorts.front().Fd >= 0) J["udp"] = AddressText(FPorts.front().Address);
        if (FOptions.Serial) J["serial"] = FMaster >= 0 ? json(FSlavePath) : json(nullptr);
        J["seed"] = FSeed;
        TSimCounters K;
        for (const TPort &P : FPorts) {
            const TSimCounters &C = P.Sim->Counters();
            K.Frames += C.Frames;
            K.BadFrames += C.BadFrames;
            K.Unanswered += C.Unanswered;
            K.Refused += C.Refused;
        }
        J["frames"] = {{"handled", K.Frames},        {"bad", K.BadFrames},
                       {"unanswered", K.Unanswered}, {"refused", K.Refused},
                       {"dropped", FDropped},        {"serial_skipped_bytes", FParser.Discarded()}};
        auto Controllers = [](const TSimulator &S) {
            json Cs = json::array();
            for (const auto &C : S.Controllers()) Cs.push_back(ControllerJson(*C));
            return Cs;
        };
        J["controllers"] = Controllers(*FPorts.front().Sim);
        if (FPorts.size() > 1) {
            json Ports = json::array();
            for (const TPort &P : FPorts)
                Ports.push_back(
                    {{"udp", AddressText(P.Address)}, {"controllers", Controllers(*P.Sim)}});
            J["ports"] = Ports;
        }
        // Indent -1 keeps the JSON on one line, as the protocol needs. The replace handler
        // substitutes bytes that are not UTF-8, where the default would throw.
        return J.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (Verb == "quit" || Verb == "exit") {
        // Only sets the flag; ReadLines still sends the answer and then stops.
        FQuit = true;
        return "ok quit";
    }
    if (Verb == "help")
        return "ok commands: swipe CARD [DOOR [CONTROLLER]] | swipe-burst N [DOOR "
               "[CONTROLLER|all]] [card=FIRST] | "
               "swipe-rate R [CONTROLLER|all] [door=D] [card=FIRST] | alarm DOOR [CONTROLLER] | "
               "door-open DOOR [CONTROLLER] | door-hold DOOR [CONTROLLER] | "
               "door-close DOOR [CONTROLLER] | "
               "log-count [CONTROLLER|all] | logged-total | unplug | replug | status | quit "
               "(CONTROLLER: ADDR, @PORT or @PORT/ADDR)";
    return "error unknown command '" + Verb + "' (try help)";
}

}  // namespace virede::sim
