// The link workers against the real simulator, over UDP on 127.0.0.1 and
// over a pseudo-terminal, with an in-memory store.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "Controller.h"
#include "LinksFixture.h"
#include "gateway/operations/OperationTable.h"
#include "SimProcess.h"

namespace virede::gateway::test {
namespace {

using nlohmann::json;
using virede::test::TSimProcess;

// The number at the end of an answer line such as "ok log-count 3".
long LogCount(TSimProcess &Sim, const std::string &Which = "all") {
    // With no second argument the command asks for "all", so on a simulator with several
    // controllers the result is the total over their logs, and 0 means that each of them is empty.
    const auto Line = Sim.Command("log-count " + Which);
    // A missing or unexpected answer throws instead of yielding a number. The drain tests wait for
    // a count of 0, so a default of 0 here would let them pass on a simulator that has died.
    if (!Line || Line->rfind("ok log-count ", 0) != 0)
        throw std::runtime_error("log-count: " + Line.value_or("no answer"));
    // The prefix "ok log-count " is 13 characters long, so for "ok log-count 3" the conversion
    // starts at the "3".
    return std::stol(Line->substr(13));
}

// Unlike the other commands used here, status answers with a bare JSON object and no leading "ok",
// so the whole line goes to the parser.
json SimStatus(TSimProcess &Sim) {
    const auto Line = Sim.Command("status");
    if (!Line) throw std::runtime_error("status: no answer");
    return json::parse(*Line);
}

// ASSERT_TRUE returns only from this helper. After a failed command the calling test is marked as
// failed but runs on, so later failures in the same test may just follow from this one.
void Ok(TSimProcess &Sim, const std::string &Command) {
    const auto Line = Sim.Command(Command);
    ASSERT_TRUE(Line && Line->rfind("ok", 0) == 0) << Command << ": " << Line.value_or("no answer");
}

// --- draining ------------------------------------------------------------------------

TEST(LinksDrain, EveryRecordStoredOnceInOrderAndTheLogEmptied) {
    TSimProcess Sim({"--udp", "127.0.0.1:0"});
    // The checks below rest on this burst: 25 records at door 2 with card numbers that count up
    // from 5000, so the last one is card 5024 with tag 25.
    Ok(Sim, "swipe-burst 25 2 all card=5000");
    TCore Core(MakeConfig({UdpController("front", Sim.UdpPort(), 1)}));
    Core.Start();
    // Both conditions are needed. A record is committed before it is acknowledged, so the store
    // can already hold 25 while the last record is still in the controller's log.
    ASSERT_TRUE(WaitFor([&] { return Core.Store.Count() == 25 && LogCount(Sim) == 0; }))
        << Core.Store.Count() << " stored";
    const auto Events = Core.Store.All();
    for (size_t i = 0; i < Events.size(); ++i) {
        EXPECT_EQ(Events[i].Controller, "front");
        // Tags start at 1 in a fresh simulator, so index 0 must carry tag 1. A lost, doubled or
        // swapped record would shift the tag or the card of some entry.
        EXPECT_EQ(Events[i].Tag, i + 1);
        EXPECT_EQ(Events[i].Decoded.Card, 5000 + i);
        EXPECT_EQ(Events[i].Decoded.Door, 2);
        EXPECT_EQ(Events[i].Decoded.Event, "denied");
        // The length is 10 for the date, 1 for the T, 8 for the time, 4 for the point and
        // milliseconds, and 1 for the Z.
        EXPECT_EQ(Events[i].ReceivedAt.size(), 24u) << Events[i].ReceivedAt;  // ...T..:..:..mmmZ
        EXPECT_EQ(Events[i].ReceivedAt.back(), 'Z');
    }
    const TControllerStatus S = Core.Status("front");
    EXPECT_TRUE(S.Online);
    EXPECT_EQ(S.EventsStored, 25u);
    EXPECT_FALSE(S.LastSeen.empty());
    // This is a lower bound, one more than the number of records. The exact number depends on
    // timing, so it is not checked.
    EXPECT_GE(S.Exchanges, 26u);
    // The observer hears of the change to online once, not once per record or exchange.
    EXPECT_EQ(Core.Observer.Count("front", true), 1);
}

TEST(LinksDrain, AFailingStoreAcknowledgesNothing) {
    TSimProcess Sim({"--udp", "127.0.0.1:0"});
    Ok(Sim, "swipe-burst 3");
    TCore Core(MakeConfig({UdpController("front", Sim.UdpPort(), 1)}));
    // The failure is set before Start so that not even the first commit can get through.
    Core.Store.FailCommits = true;
    Core.Start();
    // It keeps trying (backing off), and the controller keeps every record.
    ASSERT_TRUE(WaitFor([&] { return Core.Store.CommitCalls() >= 3; }));
    // Three commit attempts have gone by and all three records are still in the log, so a failed
    // commit was not followed by an acknowledgement.
    EXPECT_EQ(LogCount(Sim), 3);
    EXPECT_EQ(Core.Store.Count(), 0u);
    // The store's own error text has to reach the controller's status, where an operator can see
    // why nothing is being drained.
    EXPECT_NE(Core.Status("front").LastError.find("disk is full"), std::string::npos);
    EXPECT_EQ(Core.Status("front").EventsStored, 0u);

    Core.Store.FailCommits = false;
    // The same workers recover without a restart once commits succeed again.
    ASSERT_TRUE(WaitFor([&] { return Core.Store.Count() == 3 && LogCount(Sim) == 0; }));
    // The failed attempts stored nothing, so the records delivered again afterwards count as new
    // ones and not as repeats.
    EXPECT_EQ(Core.Store.Repeats(), 0);
}

// The store commits while the worker keeps the pause before the
// acknowledgement; a commit that outlasts the pause holds the
// acknowledgement back, and a commit that fails leaves the record in the
// controller's log.
TEST(LinksDrain, ARecordIsAcknowledgedOnlyOnceItsCommitSucceeded) {
    TSimProcess Sim({"--udp", "127.0.0.1:0"});
    Ok(Sim, "swipe-burst 3");
    TCore Core(MakeConfig({UdpController("front", Sim.UdpPort(), 1)}));
    // A held commit has begun but does not return, which stands for a slow disk. The wait below
    // ends when the worker's first record is stuck there.
    Core.Store.HoldCommits = true;
    Core.Start();
    ASSERT_TRUE(WaitFor([&] { return Core.Store.Held() >= 1; }));
    // There is no event to wait for when something must not happen, hence a fixed sleep. A worker
    // that acknowledged after its pause without looking at the commit would have shortened the log
    // by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // six pauses
    EXPECT_EQ(LogCount(Sim), 3);

    // The held commit fails; the worker tries again after a while.
    Core.Store.FailCommits = true;
    // The order matters: the failure is switched on before the hold is released, so the waiting
    // commit cannot slip through and succeed in between.
    Core.Store.HoldCommits = false;
    // A second commit call shows that the worker has dealt with the failure of the first and come
    // back to the record, so the log can now be checked for a wrong acknowledgement.
    ASSERT_TRUE(WaitFor([&] { return Core.Store.CommitCalls() >= 2; }));
    EXPECT_EQ(LogCount(Sim), 3);
    EXPECT_EQ(Core.Store.Count(), 0u);

    Core.Store.FailCommits = false;
    ASSERT_TRUE(WaitFor([&] { return Core.Store.Count() == 3 && LogCount(Sim) == 0; }));
    EXPECT_EQ(Core.Store.Repeats(), 0);
}

// A gateway that committed a record and died before acknowledging it
// finds the record again at the head of the log.
TEST(LinksDrain, ARecordCommittedBeforeACrashIsAcknowledgedNotStoredTwice) {
    TSimProcess Sim({"--udp", "127.0.0.1:0"});
    Ok(Sim, "swipe-burst 2");
    TMemoryStore Earlier;
    TCore Core(MakeConfig({UdpController("front", Sim.UdpPort(), 1)}));
    {
        // This controller object plays the gateway that died. It lives in its own block so that it
        // is destroyed before the worker starts to talk to the same simulator.
        TController C;
        C.SetConnectMethod(cmTCPIP);
        C.SetHost("127.0.0.1");
        C.SetHostPort(Sim.UdpPort());
        C.SetReadTimeOut(1000);
        ASSERT_TRUE(C.Connect());
        TNewEvent E;
        // Only the controller name and the raw bytes are filled in, so these are all the store
        // gets to recognise the record by when the worker commits it again.
        E.Controller = "front";
        uint16_t Tag = 0;
        bool NeedsAck = false;
        // Peeking reads the record at the head of the log without removing it, which is why the
        // log count is still 2 after this block.
        ASSERT_EQ(C.PeekTransaction(E.Raw.data(), &Tag, &NeedsAck), 1);
        ASSERT_TRUE(NeedsAck);
        Core.Store.CommitEvent(E);  // ... and no acknowledgement
    }
    ASSERT_EQ(LogCount(Sim), 2);
    Core.Start();
    ASSERT_TRUE(WaitFor([&] { return LogCount(Sim) == 0 && Core.Store.Count() == 2; }));
    EXPECT_EQ(Core.Store.Repeats(), 1);
    // The store ends with two events, but this worker added only the second. The first was a
    // repeat, which is acknowledged without being counted as stored.
    EXPECT_EQ(Core.Status("front").EventsStored, 1u);
    const auto Events = Core.Store.All();
    EXPECT_EQ(Events[0].Tag, 1);
    EXPECT_EQ(Events[1].Tag, 2);
}

// The parameter picks the transport: false runs the test over UDP, true over the pseudo-terminal.
class LinksFaults : public ::testing::TestWithParam<bool> {};

// Lost frames (requests and acknowledgements), late and damaged replies:
// a record is taken only whole, and one delivered again is recognised.
TEST_P(LinksFaults, LoseNothingAndStoreNothingTwice) {
    const bool Serial = GetParam();
    // The fault options are common to both transports, so that the same promise is tested on each:
    // every record ends up stored, once and in order.
    std::vector<std::string> Args = {"--seed",    "7",   "--drop",  "0.15",
                                     "--corrupt", "0.1", "--delay", "0.1:250"};
    if (Serial) {
        // Splitting a reply into pieces is tried only on the serial line, where bytes arrive as a
        // stream. A UDP datagram arrives whole or not at all.
        Args.insert(Args.end(), {"--serial", "--split", "0.2:20"});
    } else {
        Args.insert(Args.end(), {"--udp", "127.0.0.1:0"});
    }
    TSimProcess Sim(Args);
    Ok(Sim, "swipe-burst 40 1 all card=1");
    TCore Core(MakeConfig({Serial ? SerialController("front", Sim.SerialPath(), 1, 200, 20)
                                  : UdpController("front", Sim.UdpPort(), 1, 200, 20)}));
    Core.Start();
    // An empty log is enough to wait for, since a record leaves it only after its commit. The
    // limit is a minute because each lost or damaged frame costs a retry.
    ASSERT_TRUE(WaitFor([&] { return LogCount(Sim) == 0; }, 60000)) << Core.Store.Count();
    const auto Events = Core.Store.All();
    // The exact count catches both kinds of error: fewer than 40 means a record was acknowledged
    // but lost, more means a repeated one was stored twice.
    ASSERT_EQ(Events.size(), 40u);
    for (size_t i = 0; i < Events.size(); ++i) {
        EXPECT_EQ(Events[i].Tag, i + 1);
        EXPECT_EQ(Events[i].Decoded.Card, i + 1);
    }
    const TControllerStatus S = Core.Status("front");
    // Without this check the test would also pass if the fault options had no effect.
    EXPECT_GT(S.NoReplies + S.Failures, 0u);  // the faults did happen
}

// The name function makes the tests end in "/Udp" and "/Serial" instead of "/0" and "/1".
INSTANTIATE_TEST_SUITE_P(UdpAndSerial, LinksFaults, ::testing::Values(false, true),
                         [](const auto &Info) { return Info.param ? "Serial" : "Udp"; });

// --- shared links --------------------------------------------------------------------

class LinksShared : public ::testing::TestWithParam<bool> {};

TEST_P(LinksShared, OneWorkerServesTwoControllersByAddress) {
    const bool Serial = GetParam();
    TSimProcess Sim(Serial
                        ? std::vector<std::string>{"--serial", "--controllers", "2"}
                        : std::vector<std::string>{"--udp", "127.0.0.1:0", "--controllers", "2"});
    const auto Make = [&](const std::string &Name, int Address) {
        // Both controllers get the same port or serial path and differ only in address, which is
        // what makes the configuration put them on one link.
        return Serial ? SerialController(Name, Sim.SerialPath(), Address)
                      : UdpController(Name, Sim.UdpPort(), Address);
    };
    TCore Core(MakeConfig({Make("east", 1), Make("west", 2)}));
    // This is checked before Start: with two links the rest could still pass, but it would no
    // longer test a shared one.
    ASSERT_EQ(Core.Config().Links.size(), 1u);
    // The numbers of a swipe are card, door and controller. East gets cards 100 to 103 at door 1
    // and west gets 200 to 203 at door 3, so a record filed under the wrong name shows in both
    // card and door.
    for (int i = 0; i < 4; ++i) {
        Ok(Sim, "swipe " + std::to_string(100 + i) + " 1 1");
        Ok(Sim, "swipe " + std::to_string(200 + i) + " 3 2");
    }
    Core.Start();
    // Eight is four records from each controller, and the log count covers both logs.
    ASSERT_TRUE(WaitFor([&] { return Core.Store.Count() == 8 && LogCount(Sim) == 0; }))
        << Core.Store.Count();
    for (const TEvent &E : Core.Store.All()) {
        const bool East = E.Controller == "east";
        EXPECT_TRUE(East || E.Controller == "west");
        // Integer division leaves the hundreds: 103 / 100 is 1 for east and 203 / 100 is 2 for
        // west.
        EXPECT_EQ(*E.Decoded.Card / 100, East ? 1u : 2u) << E.Controller;
        EXPECT_EQ(E.Decoded.Door, East ? 1 : 3);
    }
    // Commands reach the right one of the two.
    EXPECT_EQ(Core.Run("west", "door-force-open", {{"door", 2}}).Outcome, TOutcome::Accepted);
    const json Status = SimStatus(Sim);
    // The arrays in the status count from 0, so door 2 is index 1 and west, at address 2, is
    // controller index 1. East's door 2 must stay closed, since the command was for west only.
    EXPECT_EQ(Status["controllers"][0]["doors"][1]["state"], "closed");
    EXPECT_EQ(Status["controllers"][1]["doors"][1]["state"], "forced-open");
    EXPECT_EQ(Core.Workers().Links().size(), 1u);
    EXPECT_TRUE(Core.Status("east").Online);
    EXPECT_TRUE(Core.Status("west").Online);
}

INSTANTIATE_TEST_SUITE_P(UdpAndSerial, LinksShared, ::testing::Values(false, true),
                         [](const auto &Info) { return Info.param ? "Serial" : "Udp"; });

// --- commands ---------------------------------------------------------------------------

TEST(LinksCommands, APastDeadlineIsBusyAndNothingIsSent) {
    TSimProcess Sim({"--udp", "127.0.0.1:0"});
    TCore Core(MakeConfig({UdpController("front", Sim.UdpPort(), 1)}));
    Core.Start();
    // The last argument of -1 puts the deadline in the past, so the command has expired before a
    // worker can take it.
    const TResult Late = Core.Run("front", "door-force-open", {{"door", 1}}, -1);
    EXPECT_EQ(Late.Outcome, TOutcome::Busy);
    EXPECT_FALSE(Late.Message.empty());
    // The door is given as text here and as a number elsewhere; both forms are accepted. The
    // "closed" state shows that the expired command never reached the door.
    const TResult Read = Core.Run("front", "door-status", {{"door", "1"}});
    ASSERT_EQ(Read.Outcome, TOutcome::Accepted) << Read.Message;
    EXPECT_EQ(Read.Data["state"], "closed");

    ASSERT_EQ(Core.Run("front", "door-force-open", {{"door", 1}}).Outcome, TOutcome::Accepted);
    EXPECT_EQ(Core.Run("front", "door-status", {{"door", 1}}).Data["state"], "forced-open");
    const auto Doors = Core.Observer.Doors();
    // Three reports are expected: the first door-status, the force-open and the second
    // door-status. The late command adds none. Index 1 is therefore the force-open itself, which
    // reports the new state without waiting for a read.
    ASSERT_EQ(Doors.size(), 3u);
    EXPECT_EQ(Doors[1], std::make_tuple(std::string("front"), 1, std::string("forced-open")));
    // The door command's own record is drained like any other.
    ASSERT_TRUE(WaitFor([&] { return Core.Store.Count() == 1; }));
    EXPECT_EQ(Core.Store.All()[0].Decoded.Event, "forced-open");
}

// The controller does not tell when a door it opened closes again: the
// worker reads it until it does, so the door state seen by the outlets
// follows.
TEST(LinksCommands, AnOpenedDoorIsReadAgainUntilItHasClosed) {
    TSimProcess Sim({"--udp", "127.0.0.1:0"});
    TCore Core(MakeConfig({UdpController("front", Sim.UdpPort(), 1)}));
    Core.Start();
    // A short open time keeps the test quick, yet two seconds is long enough for the read after
    // one second to find the door still open.
    ASSERT_EQ(Core.Run("front", "door-open-time", {{"door", 3}, {"seconds", 2}}).Outcome,
              TOutcome::Accepted);
    ASSERT_EQ(Core.Run("front", "door-open", {{"door", 3}}).Outcome, TOutcome::Accepted);
    const auto Door3 = [&] {
        std::vector<std::string> States;
        // Collects the states reported for door 3 in the order in which they came, so front() is
        // the report of the command and back() the latest read.
        for (const auto &[Name, Door, State] : Core.Observer.Doors())
            if (Name == "front" && Door == 3) States.push_back(State);
        return States;
    };
    // A size of at least 2 makes sure that the closing is seen as a change after the opening.
    ASSERT_TRUE(WaitFor([&] { return Door3().size() >= 2 && Door3().back() == "closed"; }, 15000));
    const auto States = Door3();
    EXPECT_EQ(States.front(), "open");
    // The three are "open" from the command, "open" from the first read and "closed" from a later
    // one.
    EXPECT_GE(States.size(), 3u);  // still open at the first read after 1 s
    // The sleep is longer than the one second between reads, so a worker that kept on reading
    // would add at least one more state.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Door3().size(), States.size());  // and no more reads once closed
}

TEST(LinksCommands, UnknownControllersAndBadArgumentsSendNothing) {
    TSimProcess Sim({"--udp", "127.0.0.1:0"});
    TCore Core(MakeConfig({UdpController("front", Sim.UdpPort(), 1)}));
    Core.Start();
    EXPECT_EQ(Core.Run("back", "door-open", {{"door", 1}}).Outcome, TOutcome::NotFound);
    const TResult Bad = Core.Run("front", "door-open", {{"door", 0}});
    EXPECT_EQ(Bad.Outcome, TOutcome::BadInput);
    EXPECT_EQ(Bad.Message, "door: 0 is outside 1..255");
    // A door command that reaches the controller leaves a record in its log, so a count of 0 shows
    // that neither call was sent.
    EXPECT_EQ(SimStatus(Sim)["controllers"][0]["log"]["events"], 0);
}

// A refusal is read from the acknowledgement's status byte, also where the
// library counts any acknowledgement as success.
TEST(LinksCommands, ARefusalIsRefusedNeverAccepted) {
    // Six command codes are refused, for the six operations listed below. door-force-close is not
    // among them, and its success at the end shows that the simulator refuses by command and not
    // across the board.
    TSimProcess Sim({"--udp", "127.0.0.1:0", "--refuse", "0x0A", "--refuse", "0x25", "--refuse",
                     "0x0F", "--refuse", "0x47", "--refuse", "0x30", "--refuse", "0x14"});
    TCore Core(MakeConfig({UdpController("front", Sim.UdpPort(), 1)}));
    Core.Start();
    const std::pair<const char *, json> Refused[] = {
        {"door-force-open", {{"door", 1}}},                                       // length flag
        {"card-add", {{"card", 9}, {"list", "unsorted"}}},                        // length result
        {"group", {{"group", 1}, {"bits", 3}, {"table", std::string(32, '0')}}},  // length result
        {"door-open-mode", {{"door", 1}, {"mode", 2}}},                           // status flag
        {"anti-passback", {{"value", 1}, {"param1", 2}, {"param2", 3}}},          // status result
        {"schedule-auto-open", {{"schedule", std::string(32, 'f')}}},             // status flag
    };
    for (const auto &[Op, Args] : Refused) {
        const TResult R = Core.Run("front", Op, Args);
        EXPECT_EQ(R.Outcome, TOutcome::Refused) << Op << ": " << R.Message;
        // The default of -1 makes a missing status fail the check in a way that can be told from a
        // wrong one.
        EXPECT_EQ(R.Data.value("status", -1), 1) << Op;
    }
    const TResult Accepted = Core.Run("front", "door-force-close", {{"door", 1}});
    EXPECT_EQ(Accepted.Outcome, TOutcome::Accepted) << Accepted.Message;
    // Each of the six refusals counts as a failure, while the accepted door-force-close adds
    // nothing.
    EXPECT_EQ(Core.Status("front").Failures, 6u);
}

TEST(LinksCommands, ArgumentsArriveAsTheControllerReadsThem) {
    TSimProcess Sim({"--udp", "127.0.0.1:0"});
    TCore Core(MakeConfig({UdpController("front", Sim.UdpPort(), 1)}));
    Core.Start();
    // The values are chosen to expose mistakes in width and byte order. 300 does not fit in one
    // byte, 513 is 0x0201 and 0x01020304 has four different bytes, so a swap changes them. Card
    // 4000000000 is too large for a signed 32-bit number.
    const std::pair<const char *, json> Calls[] = {
        {"door-open-time", {{"door", 2}, {"seconds", 300}}},
        {"card-add",
         {{"card", 4000000000LL},
          {"list", 7},
          {"start", "2024-01-31"},
          {"end", "2099-12-31"},
          {"value16", 513},
          {"value32", "0x01020304"}}},
        {"card-add", {{"card", 12}, {"list", "unsorted"}}},
        {"time-zone", {{"zone", 4}, {"ranges", {"00:00-00:04", "23:55-24:00"}}}},
        {"allow-any-card", {{"allow", true}}},
        {"holiday", {{"bytes", "01020304"}}},
        {"clock-sync", json::object()},
    };
    for (const auto &[Op, Args] : Calls) {
        const TResult R = Core.Run("front", Op, Args);
        EXPECT_EQ(R.Outcome, TOutcome::Accepted) << Op << ": " << R.Message;
    }
    // The status is read once after all the calls, so it shows their combined effect on the
    // controller's memory.
    const json C = SimStatus(Sim)["controllers"][0];
    EXPECT_EQ(C["doors"][1]["open_time"], 300);
    // Two cards were added, one to each list. A size of 1 here and in the unsorted list shows that
    // neither went to the wrong one or to both.
    ASSERT_EQ(C["sorted_cards"].size(), 1u);
    EXPECT_EQ(C["sorted_cards"][0]["index"], 7);
    EXPECT_EQ(C["sorted_cards"][0]["card"], 4000000000LL);
    EXPECT_EQ(C["sorted_cards"][0]["value16"], 513);
    EXPECT_EQ(C["sorted_cards"][0]["value32"], 0x01020304);
    EXPECT_EQ(C["sorted_cards"][0]["start"], "2024-01-31");
    EXPECT_EQ(C["sorted_cards"][0]["end"], "2099-12-31");
    ASSERT_EQ(C["unsorted_cards"].size(), 1u);
    EXPECT_EQ(C["unsorted_cards"][0]["card"], 12);
    ASSERT_EQ(C["time_zones"].size(), 1u);
    const std::string Bitmap = C["time_zones"][0]["bitmap"];
    // The first slot is the highest bit of the first byte, hence 0x80, and the day's last slot is
    // the lowest bit of the last byte, hence 0x01. The two ranges lie at the ends of the day to
    // pin down both the bit order and the length.
    EXPECT_EQ(Bitmap.substr(0, 2), "80");               // slot 0 only
    EXPECT_EQ(Bitmap.substr(Bitmap.size() - 2), "01");  // the day's last slot
    EXPECT_EQ(C["allow_any_card"], true);

    const TResult Clock = Core.Run("front", "clock", json::object());
    ASSERT_EQ(Clock.Outcome, TOutcome::Accepted);
    // A date, a separator and a time to the second take 10 + 1 + 8 = 19 characters, so there are
    // no milliseconds and no Z as in ReceivedAt.
    EXPECT_EQ(Clock.Data["datetime"].get<std::string>().size(), 19u);
    const TResult Info = Core.Run("front", "info", json::object());
    ASSERT_EQ(Info.Outcome, TOutcome::Accepted);
    EXPECT_EQ(Info.Data["values"][0], 0x0100);  // firmware
}

// --- fairness ---------------------------------------------------------------------------

// Commands go first, but a flood of them does not stall the capture: the
// records of both controllers of a shared link are all stored while the
// commands keep coming.  (Each record takes the acknowledgement's pause,
// so the log takes seconds to drain and the flood begins long before.)
TEST(LinksFairness, AFloodOfCommandsDoesNotStallTheLog) {
    TSimProcess Sim({"--udp", "127.0.0.1:0", "--controllers", "2"});
    // Each of the two controllers gets 30 records, which is why the wait below looks for 30 per
    // name and not in total.
    Ok(Sim, "swipe-burst 30 1 all");
    TCore Core(MakeConfig(
        {UdpController("east", Sim.UdpPort(), 1), UdpController("west", Sim.UdpPort(), 2)}));
    Core.Start();

    // Six threads with 500 commands each make up to 3000, split evenly because odd threads talk to
    // west and even ones to east.
    constexpr int Threads = 6;
    constexpr int PerThread = 500;
    std::atomic<bool> Done{false};
    // These counters are written by the flood threads while the test thread reads them, so they
    // have to be atomic.
    std::atomic<int> Finished{0}, Completed{0}, NotAccepted{0};
    std::vector<std::thread> Flood;
    for (int t = 0; t < Threads; ++t)
        Flood.emplace_back([&, t] {
            const std::string Name = t % 2 ? "west" : "east";
            // Done lets the test end the flood as soon as the records are stored, instead of
            // waiting for the rest of the commands.
            for (int i = 0; i < PerThread && !Done; ++i) {
                if (Core.Run(Name, "clock", json::object()).Outcome != TOutcome::Accepted)
                    ++NotAccepted;
                ++Completed;
            }
            ++Finished;
        });
    const auto Stored = [&](const std::string &Name) {
        TEventFilter F;
        F.Controller = Name;
        return Core.Store.Events(F).size();
    };
    // The wait also ends when all threads have finished, so that a stalled capture fails soon
    // after the flood and not only after a minute.
    const bool All = WaitFor(
        [&] { return (Stored("east") == 30 && Stored("west") == 30) || Finished == Threads; },
        60000);
    // The wait can succeed in two ways, so this tells them apart: it is true only if some thread
    // was still sending when the wait ended. Both this and the completed count are taken before
    // Done stops the threads.
    const bool FloodOn = Finished < Threads;
    const int AtStored = Completed;
    Done = true;
    // The threads use local variables by reference and must be joined before the test can return.
    // That is why no ASSERT, which returns early, stands between their start and this line.
    for (auto &T : Flood) T.join();

    EXPECT_TRUE(All && FloodOn) << Stored("east") << " + " << Stored("west")
                                << " stored when the flood of " << Threads * PerThread
                                << " commands ended";
    EXPECT_GT(AtStored, 0);  // commands went on meanwhile
    EXPECT_EQ(NotAccepted, 0);
    EXPECT_EQ(LogCount(Sim), 0);
}

// --- offline and back -------------------------------------------------------------------

TEST(LinksOnline, SilenceMakesAControllerOfflineAndItComesBackByItself) {
    // The simulator sits behind a pointer so that a second process can take its place later in the
    // test.
    auto Sim = std::make_unique<TSimProcess>(std::vector<std::string>{"--udp", "127.0.0.1:0"});
    // Port 0 lets the system choose a free port. The number is kept because the second simulator
    // has to listen where the configuration expects the first.
    const uint16_t Port = Sim->UdpPort();
    TCore Core(MakeConfig({UdpController("front", Port, 1, 150, 50)}));
    Core.Start();
    ASSERT_TRUE(WaitFor([&] { return Core.Observer.Count("front", true) == 1; }));
    const std::string Seen = Core.Status("front").LastSeen;

    Sim->Stop();
    ASSERT_TRUE(WaitFor([&] { return Core.Observer.Count("front", false) == 1; }));
    TControllerStatus S = Core.Status("front");
    EXPECT_FALSE(S.Online);
    // Going offline takes several unanswered exchanges, so one lost frame is not enough.
    EXPECT_GE(S.NoReplies, 3u);
    // The stamps are compared as text. The last one must survive the change to offline: if it were
    // cleared, the empty text would sort before Seen.
    EXPECT_GE(S.LastSeen, Seen);
    // A command to it fails without a reply, and says so.
    const TResult R = Core.Run("front", "door-status", {{"door", 1}});
    EXPECT_EQ(R.Outcome, TOutcome::NoReply);
    EXPECT_NE(R.Message.find("no valid reply"), std::string::npos);

    // The first process was stopped above, which it has to be before another can bind its port,
    // since this constructor runs before the old object is destroyed.
    Sim = std::make_unique<TSimProcess>(
        std::vector<std::string>{"--udp", "127.0.0.1:" + std::to_string(Port)});
    Ok(*Sim, "swipe 42");
    // The observer's count is cumulative: the first report came at the start and the second tells
    // of the return. The longer limit leaves time for the worker's retries.
    ASSERT_TRUE(WaitFor([&] { return Core.Observer.Count("front", true) == 2; }, 15000));
    EXPECT_TRUE(Core.Status("front").Online);
    ASSERT_TRUE(WaitFor([&] { return Core.Store.Count() == 1; }));
    EXPECT_EQ(Core.Store.All()[0].Decoded.Card, 42u);
}

// A serial device that disappears (the adapter pulled) is opened again
// once it is back.
TEST(LinksOnline, AnUnpluggedSerialLineIsOpenedAgainWhenItIsBack) {
    // The process id keeps test runs side by side from using the same path. The worker opens this
    // link and not the terminal's own name, so the path in its configuration stays the same across
    // the unplugging.
    const std::string Link =
        ::testing::TempDir() + "virede-links-tty-" + std::to_string(::getpid());
    TSimProcess Sim({"--serial", "--link", Link});
    TCore Core(MakeConfig({SerialController("front", Link, 1, 150, 50)}));
    Core.Start();
    ASSERT_TRUE(WaitFor([&] { return Core.Observer.Count("front", true) == 1; }));
    Ok(Sim, "unplug");
    ASSERT_TRUE(WaitFor([&] { return Core.Observer.Count("front", false) == 1; }));
    // The swipe happens while the line is down, so its record can only arrive if the log kept it
    // and the worker opened the device again.
    Ok(Sim, "swipe 77");
    Ok(Sim, "replug");
    ASSERT_TRUE(WaitFor([&] { return Core.Observer.Count("front", true) == 2; }, 15000));
    ASSERT_TRUE(WaitFor([&] { return Core.Store.Count() == 1 && LogCount(Sim) == 0; }));
    EXPECT_EQ(Core.Store.All()[0].Decoded.Card, 77u);
}

// --- ownership --------------------------------------------------------------------------

TEST(LinksOwnership, AControllerOfAnotherGatewayIsLeftAloneUntilItsLeaseIsFree) {
    TSimProcess Sim({"--udp", "127.0.0.1:0"});
    Ok(Sim, "swipe 7");
    TCore Core(MakeConfig({UdpController("front", Sim.UdpPort(), 1)}, 3));
    // The other gateway takes the lease before Start, so this one finds the controller taken from
    // the outset. TryLease answers with the holder, which shows that the lease was granted.
    ASSERT_EQ(Core.Store.TryLease("front", "gw-other", 30), "gw-other");
    Core.Start();
    const TResult R = Core.Run("front", "door-open", {{"door", 1}});
    EXPECT_EQ(R.Outcome, TOutcome::NotOwner);
    // The refusal names the owner, so that a caller knows which gateway to turn to.
    EXPECT_EQ(R.Data["owner"], "gw-other");
    EXPECT_FALSE(Core.Status("front").Owned);
    // Long enough for a worker that wrongly polled to have drained the single record.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(LogCount(Sim), 1);  // not polled

    // The lease is released by hand, so the test need not wait for it to run out.
    Core.Store.ReleaseLease("front", "gw-other");
    ASSERT_TRUE(WaitFor([&] { return Core.Ownership().Owns("front"); }, 5000));
    // This comes before the door command, which leaves a record of its own and would upset the
    // count of 1.
    ASSERT_TRUE(WaitFor([&] { return LogCount(Sim) == 0 && Core.Store.Count() == 1; }));
    EXPECT_EQ(Core.Run("front", "door-open", {{"door", 1}}).Outcome, TOutcome::Accepted);

    // Stopping gives the lease back at once.
    Core.Stop();
    EXPECT_EQ(Core.Store.LeaseHolder("front"), "");
}

}  // namespace
}  // namespace virede::gateway::test
