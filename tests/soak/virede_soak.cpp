// virede_soak: many commands through the component against the simulator,
// with a share of the replies faulted, checking every result against the
// result rules for what arrived and every arrival against the faults that
// the simulator's seed injected.
//
//     virede_soak [--commands N] [--link udp|serial] [--fault-rate R]
//                 [--seed S] [--read-timeout MS] [--delay MS] [--sim PATH]
//
// The simulator runs as a child process with --drop, --delay and --corrupt
// (and --split on the serial line), each at R/3 (R/4 with --split).  Its
// fault decisions are replayed here from the same seed: one draw per frame
// it receives.  The component's pauses are counted, not made.
//
// The UDP link never drains queued datagrams, so a late reply would answer
// the next command.  After a command whose reply did not come, the driver
// does what a careful host does: it waits until a late reply must have
// arrived and reads everything queued (DirectReceive with ReadTimeOut 0 on
// UDP; plain reads on the serial line), counting what it threw away.
//
// Exit status 0 when every check held, 1 otherwise, 64 for usage errors.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Controller.h"
#include "Errors.h"
#include "SimFaults.h"
#include "SimProcess.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using virede::TController;

// Defaults for a run, which main overrides from the command line. A negative DelayMs means that
// Run picks one: 100 ms on the serial line, or 2 * ReadTimeOut + 20 on UDP, which is 40 ms with
// the default time-out of 10.
struct TOptions {
    long Commands = 100000;
    bool Serial = false;
    double FaultRate = 0.05;
    uint64_t Seed = 1;
    int ReadTimeOut = 10;
    int DelayMs = -1;  // default by link
    int SplitGapMs = 30;
    std::string Sim = virede::test::TSimProcess::DefaultProgram();
    bool Verbose = false;
};

// Services that count the pauses and boxes instead of making them.
class TCountingServices : public virede::TServices {
public:
    // Counts by length, because Run later compares the number of 50 ms pauses with the
    // acknowledgements sent and the number of 100 ms pauses with the GetDoorStatus calls.
    void Pause(int32_t Ms) override { ++Pauses[Ms]; }
    int32_t MessageBox(const char *Text, const char *, uint32_t) override {
        ++Boxes;
        // Prints the first five boxes only, so a repeated message cannot flood the output. Run
        // fails if there was any box at all.
        if (Boxes <= 5) std::fprintf(stderr, "box: %s\n", Text ? Text : "");
        return 1;
    }
    std::map<int32_t, long> Pauses;
    long Boxes = 0;
};

// One frame the component sent, what the simulator's generator decided for
// it, and what the component read before the next frame.
struct TFrame {
    Bytes Sent;
    virede::sim::TFaultDraw Draw;
    std::vector<Bytes> Pieces;
    Clock::time_point SentAt;
    // Joins the pieces in the order they were read. On the serial line one reply may come in
    // several pieces, while on UDP CheckFrames expects exactly one.
    Bytes Arrived() const {
        Bytes A;
        for (const Bytes &P : Pieces) A.insert(A.end(), P.begin(), P.end());
        return A;
    }
};

// The state OnTrace shares with TSoak. Step clears Frames before a command and reads it
// afterwards. Resync sets Draining while it empties the link, so that late bytes go to Drained and
// are not credited to a frame.
struct TTrace {
    virede::sim::TFaults *Faults = nullptr;
    std::vector<TFrame> Frames;  // of the command running
    bool Draining = false;
    std::vector<Bytes> Drained;
    long FramesSent = 0;
};

void OnTrace(void *Context, int32_t Direction, const uint8_t *Data, int32_t Count) {
    auto &T = *static_cast<TTrace *>(Context);
    Bytes B(Data, Data + Count);
    if (T.Draining) {
        T.Drained.push_back(std::move(B));
        return;
    }
    if (Direction == virede::trSent) {
        ++T.FramesSent;
        // The draw is taken here, once for each frame sent and in sending order, acknowledgements
        // included, because the simulator draws once per frame it receives. A skipped or extra
        // draw would shift the predicted faults of the frames after it.
        T.Frames.push_back({std::move(B), T.Faults->Draw(), {}, Clock::now()});
    } else if (!T.Frames.empty()) {
        // What is read belongs to the latest frame sent. This holds because Resync empties the
        // link after an incomplete reply, before the next command sends anything.
        T.Frames.back().Pieces.push_back(std::move(B));
    }
}

// The last byte must equal the low eight bits of the sum of the bytes before it: 02 01 38 00 adds
// up to 3B, so 02 01 38 00 3B passes. Changing exactly one byte always breaks this, which is why a
// single corrupted byte can be recognised by the checksum alone.
bool ChecksumOk(const Bytes &F) {
    if (F.size() < 5) return false;
    unsigned Sum = 0;
    for (size_t I = 0; I + 1 < F.size(); ++I) Sum += F[I];
    return static_cast<uint8_t>(Sum) == F.back();
}

// What ReceiveFrame gave for these pieces, replayed by the link's rules,
// and the receive buffer it left.
struct TReceived {
    // 0 means no usable reply. On the serial line it can be nonzero while Complete is false, when
    // the bytes stopped before the expected length was reached.
    int Length = 0;
    uint8_t Buf[256] = {};
    bool Complete = false;  // a whole reply by its own length byte
};

TReceived Receive(const TFrame &F, bool Serial) {
    TReceived R;
    // On UDP only the first datagram counts, and its size must be its length byte plus 5. An
    // acknowledgement of 7 bytes carries 2 there; if a flipped bit turns that into 3, the rule
    // wants 8 bytes and the Length becomes 0.
    if (!Serial) {
        if (F.Pieces.empty()) return R;
        const Bytes &D = F.Pieces.front();
        std::memcpy(R.Buf, D.data(), std::min<size_t>(D.size(), 255));
        const int N = static_cast<int>(D.size());
        R.Length = N <= 255 && N == R.Buf[3] + 5 ? N : 0;
        R.Complete = R.Length > 0;
        return R;
    }
    // On the serial line the length is tested after each piece, not after each byte. A 7-byte
    // reply split 3 + 4 first gives Total 3 against 5, as Buf[3] is still zero, and then 7 against
    // 2 + 5, which completes it.
    int Total = 0;
    for (const Bytes &P : F.Pieces) {
        for (uint8_t B : P)
            if (Total < 255) R.Buf[Total++] = B;
        const int Expected = R.Buf[3] + 5;
        if (Total == Expected) {
            R.Length = Total;
            R.Complete = true;
            return R;
        }
        // More bytes than the length byte announces make the whole reply invalid: Length stays 0
        // and Complete stays false, so Step will resynchronise.
        if (Total > Expected) return R;  // 0
    }
    // The pieces ran out early. The bytes so far keep their count, so the result rules can still
    // judge by length, but the reply is not marked complete.
    R.Length = Total;
    return R;
}

// The values index KindName, TStats::Kinds and the arrays in ByCommand, and Run prints its columns
// in this order, so all of these must change together.
enum TKind { kAccepted, kRefused, kMissing };
const char *KindName[] = {"accepted", "refused or malformed", "no valid reply"};

// The result rules.
int32_t StatusResult(const TReceived &R) { return R.Length == 7 ? (R.Buf[5] == 0 ? 1 : 0) : -1; }
// Judges by length alone: a 7-byte reply gives 1 whatever its status byte holds, any other nonzero
// length gives 0, and no reply gives -1. StatusResult differs in giving -1 for every length but 7.
int32_t LengthResult(const TReceived &R) { return R.Length == 0 ? -1 : R.Length == 7 ? 1 : 0; }
int32_t StatusFlag(const TReceived &R) { return R.Length == 7 && R.Buf[5] == 0; }
int32_t LengthFlag(const TReceived &R) { return R.Length == 7; }
// As StatusResult, but the reply must also repeat the command code in byte 4; a good status with
// another code gives 0.
int32_t EchoedStatusResult(const TReceived &R, uint8_t Code) {
    return R.Length != 7 ? -1 : (R.Buf[5] == 0 && R.Buf[4] == Code ? 1 : 0);
}

bool RealDate(int Y, int Mo, int D, int H, int Mi, int S) {
    static const int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes Days. There is no check for negative times, since the
    // caller passes unsigned bytes.
    if (Mo < 1 || Mo > 12 || D < 1 || H > 23 || Mi > 59 || S > 59) return false;
    const bool Leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
    // The leap day is added to February only: 2024 allows 29 days, while 2100 allows 28, being
    // divisible by 100 but not by 400.
    return D <= Days[Mo - 1] + (Mo == 2 && Leap);
}

// The state GetDoorStatus must report for the raw byte 6 of a reply. Step compares the two, so
// this mapping is the test's own statement of the rule; raw values not listed give 2.
uint8_t DoorState(uint8_t Raw) {
    switch (Raw) {
        case 0: return 0;
        case 1:
        case 2: return 3;
        case 5: return 1;
        default: return 2;
    }
}

// Totals for the whole run, the final emptying of the log included. CheckFrames counts the faults
// the draws predict next to what was seen, Resync adds what came late, and Run compares these with
// each other and with the simulator's counters.
struct TStats {
    long Commands = 0, Frames = 0, ReplyFrames = 0;
    long Kinds[3] = {};
    std::map<std::string, std::array<long, 3>> ByCommand;
    long Drops = 0, AckDrops = 0, Delays = 0, Corrupts = 0, CorruptLength = 0, Splits = 0;
    long MissingFrames = 0, CorruptSeen = 0, DrainedDatagrams = 0, DrainedBytes = 0, Resyncs = 0;
    long Records = 0, Duplicates = 0, AcksSent = 0, DoorStatusCalls = 0, LogEmpty = 0;
    long LostByFault = 0;
    long CorruptRecords = 0;  // damaged records refused (and delivered again)
    long Failures = 0;
};

class TSoak {
public:
    // The command mix has its own generator, so choosing commands uses up no fault draws. It is
    // derived from the same seed, which makes the sequence of commands repeatable too.
    explicit TSoak(const TOptions &O) : FOptions(O), FMix(O.Seed ^ 0x5EED) {}
    int Run();

private:
    void Fail(const std::string &What) {
        ++FStats.Failures;
        if (FStats.Failures <= 20)
            std::fprintf(stderr, "FAIL command %ld: %s\n", FStats.Commands, What.c_str());
    }
    // Runs one command of the mix and checks it.
    void Step(bool DrainLog, bool &LogEmpty);
    void CheckFrames(const std::vector<TFrame> &Frames);
    void Resync(Clock::time_point LastSent);
    void Record(const TReceived &R, const TFrame &F);

    TOptions FOptions;
    std::mt19937_64 FMix;
    virede::sim::TFaultConfig FConfig;
    std::unique_ptr<virede::sim::TFaults> FFaults;
    // FTrace and FServices are handed to FController by pointer. Declared before it, they are
    // destroyed after it, so the pointers stay valid for the controller's whole life.
    TTrace FTrace;
    TCountingServices FServices;
    TController FController;
    TStats FStats;
    std::map<uint16_t, Bytes> FTags;  // clean records by tag
};

void TSoak::Record(const TReceived &R, const TFrame &F) {
    ++FStats.Records;
    // The tag is stored high byte first: 01 2C gives 300.
    const uint16_t Tag = static_cast<uint16_t>(R.Buf[17] << 8 | R.Buf[18]);
    // The library checks a record's checksum before it takes and
    // acknowledges it: a record damaged on the way is never taken.
    if (!ChecksumOk(F.Arrived())) {
        Fail("a damaged record was taken, tag " + std::to_string(Tag));
        return;
    }
    // The 14 bytes between the 5-byte head and the checksum of a 20-byte reply, the same range
    // that ReadTransaction copies to its caller.
    const Bytes Rec(R.Buf + 5, R.Buf + 19);
    // emplace keeps the first copy of a tag. A later delivery counts as a duplicate and must match
    // that copy byte for byte.
    auto [It, New] = FTags.emplace(Tag, Rec);
    if (!New) {
        ++FStats.Duplicates;
        if (It->second != Rec)
            Fail("record " + std::to_string(Tag) + " came back with other bytes");
    }
}

// Compares each frame's arrivals with the faults its draw predicts. The order of the tests
// matters: an acknowledgement expects no answer, a dropped request can have no delayed or
// corrupted reply, and the content of a delayed UDP reply is left to Resync.
void TSoak::CheckFrames(const std::vector<TFrame> &Frames) {
    for (const TFrame &F : Frames) {
        ++FStats.Frames;
        const bool Ack = F.Sent.size() > 2 && F.Sent[2] == 0xFF;
        const bool Dropped = FFaults->Dropped(F.Draw);
        // Lost acknowledgements are counted apart because no reply is missing on their account;
        // Run adds the two counts only to compare them with the simulator's total.
        if (Dropped) ++(Ack ? FStats.AckDrops : FStats.Drops);
        const Bytes Arrived = F.Arrived();
        if (Ack) {
            if (!Arrived.empty()) Fail("an acknowledgement got an answer");
            continue;
        }
        ++FStats.ReplyFrames;
        if (Arrived.empty()) ++FStats.MissingFrames;
        if (Dropped) {
            if (!Arrived.empty() && !FOptions.Serial) Fail("a reply to a lost request");
            continue;
        }
        // A roll below the configured share means the fault strikes. With the default rate on UDP
        // the share is 0.05 / 3, about 0.0167, so a roll of 0.01 is a hit.
        const bool Delayed = F.Draw.DelayRoll < FConfig.Delay;
        const bool Corrupt = F.Draw.CorruptRoll < FConfig.Corrupt;
        if (Delayed) ++FStats.Delays;
        if (Corrupt) ++FStats.Corrupts;
        if (F.Draw.SplitRoll < FConfig.Split) ++FStats.Splits;
        // The serial line gets counts only. Its replies may arrive in part, so the exact checks
        // below, which need one whole datagram per reply, do not apply.
        if (FOptions.Serial) {
            if (!Arrived.empty() && !ChecksumOk(Arrived)) ++FStats.CorruptSeen;
            if (Corrupt && !Delayed && FFaults->Resolve(F.Draw, Arrived.size()).CorruptIndex == 3)
                ++FStats.CorruptLength;
            continue;
        }
        // main insists that a given delay exceeds the read time-out on UDP, and the default does
        // so too, so a delayed reply must show up as no reply here.
        if (Delayed) {
            if (!Arrived.empty()) Fail("a late reply was read in time");
            continue;
        }
        if (F.Pieces.size() != 1) {
            Fail("expected one datagram, got " + std::to_string(F.Pieces.size()));
            continue;
        }
        const virede::sim::TFaultPlan Plan = FFaults->Resolve(F.Draw, Arrived.size());
        if (Plan.Corrupt) {
            ++FStats.CorruptSeen;
            if (Plan.CorruptIndex == 3) ++FStats.CorruptLength;
            Bytes Fixed = Arrived;
            // Flipping the same bits again restores the byte: 02 with mask 04 became 06, and 06
            // with mask 04 is 02 again. The reply must fail its checksum as it arrived and pass
            // once repaired, which ties the damage to the predicted place.
            Fixed[Plan.CorruptIndex] ^= Plan.CorruptMask;
            if (ChecksumOk(Arrived) || !ChecksumOk(Fixed))
                Fail("the flipped bit is not where the seed put it");
        } else if (!ChecksumOk(Arrived)) {
            Fail("a reply corrupted without a fault");
        }
    }
}

// Leaves the link empty, so that the next command cannot read an answer meant for this one. It
// sends nothing and therefore takes no fault draw.
void TSoak::Resync(Clock::time_point LastSent) {
    ++FStats.Resyncs;
    // A late reply leaves DelayMs after its request; on the serial line the
    // pieces of a split one follow it.
    const int Wait = FConfig.DelayMs + (FOptions.Serial ? 3 * FOptions.SplitGapMs : 0) + 15;
    // The wait runs from the last send, so time the command already spent counts towards it. With
    // the defaults it ends 40 + 15 = 55 ms after the send on UDP, and 100 + 90 + 15 = 205 ms after
    // it on the serial line.
    std::this_thread::sleep_until(LastSent + std::chrono::milliseconds(Wait));
    FTrace.Draining = true;
    FTrace.Drained.clear();
    uint8_t Raw[255];
    // With the normal time-out, the final read that finds nothing would wait it out. The option's
    // value is put back right after the loop, before the next command needs it.
    if (!FOptions.Serial) FController.SetReadTimeOut(0);
    while (FController.DirectReceive(Raw) > 0) {}
    if (!FOptions.Serial) FController.SetReadTimeOut(FOptions.ReadTimeOut);
    FTrace.Draining = false;
    for (const Bytes &D : FTrace.Drained) {
        ++FStats.DrainedDatagrams;
        FStats.DrainedBytes += static_cast<long>(D.size());
        // CheckFrames skips the content of delayed replies, so those that were also corrupted are
        // counted here. Without this CorruptSeen would fall short of Corrupts on UDP. Serial reads
        // may be fragments, whose checksum says nothing.
        if (!FOptions.Serial && !ChecksumOk(D)) ++FStats.CorruptSeen;
    }
}

// Picks a command, runs it, replays the result rules on what the trace recorded and compares. With
// DrainLog set it always runs ReadTransaction. LogEmpty is set to true on an intact empty-log
// answer and is never cleared here; that is up to Run.
void TSoak::Step(bool DrainLog, bool &LogEmpty) {
    static const uint8_t Table[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    static const uint8_t Value32[4] = {1, 2, 3, 4};
    // One random number supplies everything the command needs: its remainder by 1000 picks the
    // command, higher bits give a door from 1 to 4 and an index from 0 to 999.
    const uint64_t R = FMix();
    const uint8_t Door = static_cast<uint8_t>(1 + (R >> 8) % 4);
    const uint16_t Index = static_cast<uint16_t>((R >> 16) % 1000);
    // Weights of the mix, in per mille.
    enum {
        cPCTime,
        cCardB,
        cCardA,
        cZone,
        cHoliday,
        cTable,
        cGroup,
        cAnyCard,
        cLCD,
        cOpen,
        cForceOpen,
        cForceClose,
        cResume,
        cDoorStatus,
        cTransaction,
        cClock,
        cOpenTime,
        cReset
    };
    // In the order of the enum above, and adding up to 1000. The assertion below checks the number
    // of entries but not the sum; with a smaller sum, a high roll would run past the end of the
    // table.
    static const int Weights[] = {220, 120, 50, 80, 50, 40,  40, 30, 30,
                                  30,  20,  20, 20, 50, 120, 40, 30, 10};
    static_assert(sizeof Weights / sizeof Weights[0] == cReset + 1);
    int Pick = cTransaction;
    if (!DrainLog) {
        int Roll = static_cast<int>(R % 1000);
        // Subtracts weights until the rest falls inside one. A roll of 350 becomes 130 after
        // SendPCTime and 10 after AddSortedCardB, and 10 is below 50, so AddUnSortedCardA is
        // chosen.
        for (Pick = 0; Roll >= Weights[Pick]; ++Pick) Roll -= Weights[Pick];
    }

    FTrace.Frames.clear();
    // Taken before the call, so that the pause for an acknowledgement can be checked for this
    // command alone.
    const int64_t PausesBefore = FServices.Pauses[50];
    int32_t Result = 0;
    std::string Name;
    std::vector<int32_t> FrameResults;  // by the rule, per frame that expects a reply
    uint8_t Record[14];
    // A filler that shows whether the library wrote to the buffer. ReadTransaction must leave it
    // untouched unless it takes a record; Status below serves GetDoorStatus in the same way.
    std::memset(Record, 0xEE, sizeof Record);
    uint8_t Status = 0xEE;
    bool Threw = false;
    virede::TDateTime When = 0;
    switch (Pick) {
        case cPCTime:
            Name = "SendPCTime";
            Result = FController.SendPCTime();
            break;
        case cCardB: {
            uint8_t Card[20] = {0, 0, 0, 0, 31, 12, 30, 1, 1, 25, 0, 0, 0, 0, 0, 0};
            const uint32_t No = static_cast<uint32_t>(R >> 20);
            // The last four of the 20 bytes take the number from R in the host's byte order.
            std::memcpy(Card + 16, &No, 4);
            Name = "AddSortedCardB";
            Result = FController.AddSortedCardB(Index, Card);
            break;
        }
        case cCardA:
            Name = "AddUnSortedCardA";
            Result = FController.AddUnSortedCardA(static_cast<uint32_t>(R >> 24), Value32, true, 7,
                                                  "250101", "301231");
            break;
        case cZone: {
            // Four rising values for any R: at most 599, then 700, 900, and 1000 to 1399, which
            // stays below the 1440 minutes of a day.
            const int32_t M[4] = {static_cast<int32_t>(R % 600), 700, 900,
                                  static_cast<int32_t>(1000 + R % 400)};
            Name = "SendTimeZoneMinutes";
            Result = FController.SendTimeZoneMinutes(static_cast<uint8_t>(1 + R % 8), 2, M);
            break;
        }
        case cHoliday:
            Name = "SendHoliday";
            Result = FController.SendHoliday(25, 12, Door, 1);
            break;
        case cTable:
            Name = "SendTimeTable";
            Result = FController.SendTimeTable(Door, Table);
            break;
        case cGroup:
            Name = "SendGroup";
            Result = FController.SendGroup(Door, 0x1234, Table);
            break;
        case cAnyCard:
            Name = "SetAllowAnyCard";
            Result = FController.SetAllowAnyCard(false);
            break;
        case cLCD:
            Name = "SendSetLCDText";
            Result = FController.SendSetLCDText("soak");
            break;
        case cOpen:
            Name = "OpenDoorNow";
            Result = FController.OpenDoorNow(Door, 0, 0);
            break;
        case cForceOpen:
            Name = "ForceOpenDoorNow";
            Result = FController.ForceOpenDoorNow(Door);
            break;
        case cForceClose:
            Name = "ForceCloseDoorNow";
            Result = FController.ForceCloseDoorNow(Door);
            break;
        case cResume:
            Name = "ResumeDoorNormalNow";
            Result = FController.ResumeDoorNormalNow(Door);
            break;
        case cDoorStatus:
            Name = "GetDoorStatus";
            ++FStats.DoorStatusCalls;
            Result = FController.GetDoorStatus(Door, &Status);
            break;
        case cTransaction:
            Name = "ReadTransaction";
            Result = FController.ReadTransaction(Record);
            break;
        case cClock:
            Name = "GetControllerDateTime";
            try {
                When = FController.GetControllerDateTime();
            } catch (const virede::EVirede &) {
                Threw = true;
            }
            break;
        case cOpenTime:
            Name = "SetDoorOpenTime";
            Result = FController.SetDoorOpenTime(Door, 5, 0);
            break;
        case cReset:
            Name = "ResetController";
            Result = FController.ResetController();
            break;
    }
    ++FStats.Commands;
    const std::vector<TFrame> Frames = FTrace.Frames;
    CheckFrames(Frames);

    // The frames that expect a reply, and what the rules make of each.
    std::vector<TReceived> Got;
    for (const TFrame &F : Frames)
        if (!(F.Sent.size() > 2 && F.Sent[2] == 0xFF)) Got.push_back(Receive(F, FOptions.Serial));
    // Must return here, since the code below takes the last element of Got.
    if (Got.empty()) {
        Fail(Name + " sent nothing");
        return;
    }
    const TReceived &Last = Got.back();
    if (!FOptions.Serial) {
        // The deciding reply: the last frame's.  On UDP it is lost when the
        // request was dropped, the reply delayed or its length byte hit.
        const TFrame *Deciding = nullptr;
        for (const TFrame &F : Frames)
            if (!(F.Sent.size() > 2 && F.Sent[2] == 0xFF)) Deciding = &F;
        const auto &D = Deciding->Draw;
        bool Lost = FFaults->Dropped(D) || D.DelayRoll < FConfig.Delay;
        // Only damage to byte 3 loses a UDP reply, because the size then no longer matches. A flip
        // elsewhere leaves a reply of valid length, which the result rules may still refuse or
        // accept.
        if (!Lost && D.CorruptRoll < FConfig.Corrupt && !Deciding->Pieces.empty())
            Lost = FFaults->Resolve(D, Deciding->Pieces.front().size()).CorruptIndex == 3;
        if (Lost) ++FStats.LostByFault;
    }
    int32_t Expected = 0;
    size_t ExpectedFrames = 1;
    TKind Kind = kAccepted;
    // Flag commands give 0 both for a refusal and for silence, so the length of the last reply
    // tells them apart. The others give 0 for a refusal and -1 for no valid reply.
    auto KindOf = [&](int32_t Value, bool IsFlag) {
        if (Value == 1) return kAccepted;
        if (IsFlag) return Last.Length == 0 ? kMissing : kRefused;
        return Value == 0 ? kRefused : kMissing;
    };
    switch (Pick) {
        case cPCTime:
        case cHoliday:
        case cTable:
        case cOpenTime:
        case cReset:
            Expected = StatusResult(Last);
            Kind = KindOf(Expected, false);
            break;
        case cCardB:
        case cCardA:
            Expected = LengthResult(Last);
            Kind = KindOf(Expected, false);
            break;
        case cZone:
        case cGroup: {
            // Frame by frame, up to the first that is not accepted.
            const size_t Count = Pick == cZone ? 3 : 2;
            // Counts the frames that should have been sent. If the second of three zone frames is
            // refused, this ends at 2, and a third frame would then fail the comparison of frame
            // counts below.
            ExpectedFrames = 0;
            for (const TReceived &G : Got) {
                ++ExpectedFrames;
                Expected = Pick == cZone ? StatusResult(G) : LengthResult(G);
                if (Expected != 1) break;
            }
            // The loop also ends when the frames run out, so a command that stopped after an
            // accepted frame is caught here.
            if (Expected == 1 && ExpectedFrames != Count) Fail(Name + " stopped early");
            Kind = KindOf(Expected, false);
            break;
        }
        case cAnyCard:
            Expected = StatusFlag(Last);
            Kind = KindOf(Expected, true);
            break;
        case cLCD:
            Expected = EchoedStatusResult(Last, 0x38);
            Kind = KindOf(Expected, false);
            break;
        case cOpen:
        case cForceOpen:
        case cForceClose:
        case cResume:
            Expected = LengthFlag(Last);
            Kind = KindOf(Expected, true);
            break;
        case cDoorStatus: {
            // The reply must be 8 bytes long and name the door that was asked for; an answer about
            // another door counts as refused.
            Expected = Last.Length == 8 && Last.Buf[5] == Door;
            Kind = KindOf(Expected, true);
            if (Expected && Status != DoorState(Last.Buf[6]))
                Fail("GetDoorStatus gave the wrong state");
            if (!Expected && Status != 0xEE) Fail("GetDoorStatus wrote the state");
            break;
        }
        case cTransaction: {
            // A 20-byte record whose checksum is wrong is refused (-1),
            // not acknowledged, and delivered again by the controller.
            const bool Intact = Last.Length == 20 && ChecksumOk(Bytes(Last.Buf, Last.Buf + 20));
            if (Last.Length == 20 && !Intact) ++FStats.CorruptRecords;
            Expected = Intact ? 1 : -1;
            Kind = Expected == 1 ? kAccepted : Last.Length == 0 ? kMissing : kRefused;
            // Byte 15 of the reply decides: a record with zero there is taken without an
            // acknowledgement, and sending one anyway is a failure just as leaving it out is.
            const bool WantAck = Expected == 1 && Last.Buf[15] != 0;
            const bool SentAck =
                Frames.size() == 2 && Frames[1].Sent.size() == 8 && Frames[1].Sent[2] == 0xFF;
            if (WantAck != SentAck)
                Fail("ReadTransaction: acknowledgement sent " + std::to_string(SentAck));
            if (SentAck) {
                ++FStats.AcksSent;
                // The acknowledgement carries the record's tag in its bytes 5 and 6, in the same
                // order as bytes 17 and 18 of the reply.
                if (Frames[1].Sent[5] != Last.Buf[17] || Frames[1].Sent[6] != Last.Buf[18])
                    Fail("ReadTransaction acknowledged another tag");
                if (FServices.Pauses[50] != PausesBefore + 1)
                    Fail("no 50 ms pause before the acknowledgement");
            }
            if (Expected == 1) {
                if (std::memcmp(Record, Last.Buf + 5, 14) != 0)
                    Fail("ReadTransaction copied other bytes");
                // The qualifier is needed because the local array Record hides the method of that
                // name.
                this->Record(Last, Frames[0]);
            } else {
                for (uint8_t B : Record)
                    if (B != 0xEE) {
                        Fail("ReadTransaction wrote the buffer without a record");
                        break;
                    }
                // An intact 7-byte reply means the log is empty. The checksum is tested first so
                // that a damaged reply cannot end the reading of the log while records remain.
                if (Last.Length == 7 && ChecksumOk(Frames[0].Arrived())) {
                    ++FStats.LogEmpty;
                    LogEmpty = true;
                }
            }
            break;
        }
        case cClock: {
            const uint8_t *B = Last.Buf;
            const bool Real =
                Last.Length == 12 && RealDate(2000 + B[5], B[6], B[7], B[8], B[9], B[10]);
            // The call must throw exactly when a 12-byte reply holds an impossible date: both a
            // missing exception and a needless one fail.
            if (Last.Length == 12 && !Real != Threw)
                Fail("GetControllerDateTime: an impossible clock reply");
            // Without a 12-byte reply the call must return this fixed value instead of throwing.
            if (Last.Length != 12 && When != 36892.0) Fail("GetControllerDateTime without a reply");
            // Setting both to the same value makes the shared comparison below pass, as the clock
            // was already checked above.
            Expected = Result = Real;  // compare the kind only
            Kind = Real ? kAccepted : Last.Length == 0 ? kMissing : kRefused;
            break;
        }
    }
    if (Result != Expected)
        Fail(Name + " gave " + std::to_string(Result) + ", the rules give " +
             std::to_string(Expected));
    if (Got.size() != ExpectedFrames)
        Fail(Name + " sent " + std::to_string(Got.size()) + " frames");
    ++FStats.Kinds[Kind];
    ++FStats.ByCommand[Name][Kind];
    if (FOptions.Verbose && Kind != kAccepted)
        std::fprintf(stderr, "%ld %s -> %d (%s)\n", FStats.Commands, Name.c_str(), Result,
                     KindName[Kind]);

    // A reply that did not come whole may still be on its way.
    bool Incomplete = false;
    // Looks at all frames, not just the last, and cannot tell a dropped reply from a late one, so
    // both cost a wait. A UDP reply with a damaged length byte is incomplete too.
    for (const TReceived &G : Got) Incomplete |= !G.Complete;
    if (Incomplete) Resync(Frames.back().SentAt);
}

// Starts the simulator, runs the mix, empties the log, then compares three accounts of the run:
// the predicted faults, the simulator's counters and what the component delivered. Returns the
// exit status.
int TSoak::Run() {
    // FaultRate is divided among the kinds of fault: 0.05 gives about 0.0167 each on UDP, and
    // 0.0125 each on the serial line, where splitting is a fourth kind.
    const double Share = FOptions.Serial ? FOptions.FaultRate / 4 : FOptions.FaultRate / 3;
    FConfig.Drop = FConfig.Delay = FConfig.Corrupt = Share;
    FConfig.DelayMs = FOptions.DelayMs >= 0 ? FOptions.DelayMs
                      : FOptions.Serial     ? 100
                                            : 2 * FOptions.ReadTimeOut + 20;
    if (FOptions.Serial) {
        FConfig.Split = Share;
        FConfig.SplitGapMs = FOptions.SplitGapMs;
    }
    // Built from the same seed that is passed to the simulator, and only after FConfig is
    // complete, since the configuration is handed over here.
    FFaults = std::make_unique<virede::sim::TFaults>(FConfig, FOptions.Seed);
    FTrace.Faults = FFaults.get();

    char P[32];
    std::vector<std::string> Args = {"--seed", std::to_string(FOptions.Seed)};
    auto Add = [&](const char *Option, double V) {
        std::snprintf(P, sizeof P, "%.6f", V);
        Args.push_back(Option);
        Args.push_back(P);
    };
    Add("--drop", FConfig.Drop);
    Add("--corrupt", FConfig.Corrupt);
    std::snprintf(P, sizeof P, "%.6f:%d", FConfig.Delay, FConfig.DelayMs);
    Args.insert(Args.end(), {"--delay", P});
    if (FOptions.Serial) {
        std::snprintf(P, sizeof P, "%.6f:%d", FConfig.Split, FConfig.SplitGapMs);
        Args.insert(Args.end(), {"--serial", "--split", P});
    } else {
        // Port 0 lets the system choose a free port, which is read back through UdpPort below.
        Args.insert(Args.end(), {"--udp", "127.0.0.1:0"});
    }
    // The generator here must draw exactly what the simulator draws.
    {
        std::string Line;
        for (const auto &A : Args) Line += " " + A;
        std::printf("simulator:%s\n", Line.c_str());
    }
    virede::test::TSimProcess Sim(Args, FOptions.Sim);

    FController.SetServices(&FServices);
    // Set before Connect, so that no frame can go out unseen; a missed one would put the replayed
    // draws out of step with the simulator.
    FController.SetTrace(OnTrace, &FTrace);
    if (FOptions.Serial) {
        FController.SetCOM(Sim.SerialPath());
        FController.SetRetryTime(5);
        // Differs from the 50 and 100 ms pauses that are counted for acknowledgements and door
        // status, so waits between read attempts cannot be mistaken for those.
        FController.SetRetrySleep(10);
    } else {
        FController.SetConnectMethod(virede::cmTCPIP);
        FController.SetHost("127.0.0.1");
        FController.SetHostPort(Sim.UdpPort());
        FController.SetReadTimeOut(FOptions.ReadTimeOut);
    }
    if (!FController.Connect()) {
        std::fprintf(stderr, "cannot connect\n");
        return 1;
    }

    const auto Start = Clock::now();
    bool LogEmpty = false;
    for (long I = 0; I < FOptions.Commands; ++I) Step(false, LogEmpty);
    // Read the log to its end: every record must come, none may be lost.
    long DrainCommands = 0;
    // The mix may have met an empty log and then caused new records, so the flag has to be cleared
    // before the final reading.
    LogEmpty = false;
    // Faults continue during this phase, so a record may take several tries. The limit ends the
    // loop even if no empty-log answer ever comes; records still in the log are then reported
    // below.
    while (!LogEmpty && DrainCommands < 100000) {
        Step(true, LogEmpty);
        ++DrainCommands;
    }
    const double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();

    const auto Line = Sim.Command("status", 10000);
    // Parsing without exceptions turns bad text into a discarded value, which the next test
    // reports as a failure, so the rest of the report still appears.
    nlohmann::json S = Line ? nlohmann::json::parse(*Line, nullptr, false) : nlohmann::json();
    if (S.is_discarded() || !S.contains("frames")) {
        Fail("no status from the simulator");
        // An empty object is needed because the lookups below throw on a value that is not an
        // object. With it they fall back to -1, which makes the comparisons fail instead of
        // passing unnoticed.
        S = nlohmann::json::object();
    }
    auto Ptr = [](const char *P) { return nlohmann::json::json_pointer(P); };
    const long SimDropped = S.value(Ptr("/frames/dropped"), -1L);
    const long SimHandled = S.value(Ptr("/frames/handled"), -1L);
    const long SimBad = S.value(Ptr("/frames/bad"), -1L);
    const long Events = S.value(Ptr("/controllers/0/log/events"), -1L);
    const long LogCount = S.value(Ptr("/controllers/0/log/count"), -1L);
    // Comes after the status request, which needs the simulator still running.
    const long StopStatus = Sim.Stop();

    TStats &T = FStats;
    const long Dropped = T.Drops + T.AckDrops;
    if (SimDropped != Dropped)
        Fail("the simulator dropped " + std::to_string(SimDropped) + ", the seed says " +
             std::to_string(Dropped));
    // Frames includes the acknowledgements, and so must the drops taken off: 1000 frames with 17
    // dropped leave 983 to be handled.
    if (SimHandled != T.Frames - Dropped)
        Fail("the simulator handled " + std::to_string(SimHandled) + " frames");
    if (SimBad != 0) Fail("the simulator saw bad frames");
    if (LogCount != 0) Fail("records left in the log: " + std::to_string(LogCount));
    // Every record logged was delivered intact at least once.
    long Missing = 0;
    // Relies on the log numbering its records from 1 without gaps, so the event count is also the
    // highest tag. The loop after this checks the reverse, that no delivered tag lies outside that
    // range.
    for (long Tag = 1; Tag <= Events; ++Tag)
        if (!FTags.count(static_cast<uint16_t>(Tag))) ++Missing;
    if (Events < 0 || Missing)
        Fail("records lost: " + std::to_string(Missing) + " of " + std::to_string(Events));
    for (const auto &[Tag, Rec] : FTags)
        if (Tag < 1 || Tag > Events)
            Fail("a record with tag " + std::to_string(Tag) + " was never logged");
    if (!FOptions.Serial) {
        // Each fault shows exactly where the seed put it.
        if (T.MissingFrames != T.Drops + T.Delays) Fail("missing replies do not match the faults");
        // Each delayed reply must turn up as exactly one datagram in Resync. More would mean that
        // a stray reply was queued, fewer that the wait was too short or a command read it.
        if (T.DrainedDatagrams != T.Delays) Fail("late replies drained do not match the delays");
        if (T.CorruptSeen != T.Corrupts) Fail("corrupted replies seen do not match the faults");
        // A command ends without a valid reply exactly when the reply that decides its result was
        // dropped, delayed or hit in its length byte, so the two counts, kept separately in Step,
        // must agree.
        if (T.Kinds[kMissing] != T.LostByFault)
            Fail(
                "results without a valid reply do not match the faults that lose the deciding "
                "reply");
    }
    // One 100 ms pause is expected for each call, whether or not the door status came back.
    if (T.DoorStatusCalls != FServices.Pauses[100]) Fail("GetDoorStatus pauses");
    if (T.AcksSent != FServices.Pauses[50]) Fail("acknowledgement pauses");
    if (FServices.Boxes != 0) Fail("message boxes: " + std::to_string(FServices.Boxes));
    if (StopStatus != 0) Fail("the simulator ended with " + std::to_string(StopStatus));

    std::printf("link: %s  seed: %llu  fault rate: %.3f  %s  delay: %d ms\n",
                FOptions.Serial ? "serial" : "udp", static_cast<unsigned long long>(FOptions.Seed),
                FOptions.FaultRate,
                FOptions.Serial
                    ? "5 read attempts 10 ms apart"
                    : ("read time-out: " + std::to_string(FOptions.ReadTimeOut) + " ms").c_str(),
                FConfig.DelayMs);
    std::printf(
        "commands: %ld (+%ld to empty the log)  frames sent: %ld (%ld expecting a reply)  "
        "duration: %.1f s\n",
        FOptions.Commands, DrainCommands, T.Frames, T.ReplyFrames, Seconds);
    std::printf(
        "faults injected: dropped %ld (%ld of them acknowledgements), delayed %ld, corrupted %ld "
        "(%ld in the length byte)%s\n",
        Dropped, T.AckDrops, T.Delays, T.Corrupts, T.CorruptLength,
        FOptions.Serial ? (", split " + std::to_string(T.Splits)).c_str() : "");
    std::printf("simulator: handled %ld, dropped %ld, bad 0=%s\n", SimHandled, SimDropped,
                SimBad == 0 ? "yes" : "no");
    std::printf(
        "seen: replies missing %ld, corrupted %ld, late datagrams drained %ld (%ld bytes, %ld "
        "resyncs)\n",
        T.MissingFrames, T.CorruptSeen, T.DrainedDatagrams, T.DrainedBytes, T.Resyncs);
    std::printf("results: accepted %ld, refused or malformed %ld, no valid reply %ld\n",
                T.Kinds[kAccepted], T.Kinds[kRefused], T.Kinds[kMissing]);
    for (const auto &[Name, K] : T.ByCommand)
        std::printf("  %-22s %8ld %6ld %6ld\n", Name.c_str(), K[0], K[1], K[2]);
    std::printf(
        "log: %ld records logged, %ld read (%ld again after a lost acknowledgement or reply), "
        "%ld damaged deliveries refused, %ld acknowledged, %ld lost; empty log answers %ld\n",
        Events, T.Records, T.Duplicates, T.CorruptRecords, T.AcksSent, Missing, T.LogEmpty);
    std::printf("checks: %s (%ld failures)\n", T.Failures ? "FAILED" : "all held", T.Failures);
    // Failures beyond the twentieth are not printed but still counted, so they appear in the total
    // and in the exit status.
    return T.Failures ? 1 : 0;
}

int Usage() {
    std::fprintf(
        stderr,
        "usage: virede_soak [--commands N] [--link udp|serial] [--fault-rate R] [--seed S]\n"
        "                   [--read-timeout MS] [--delay MS] [--split-gap MS] [--sim PATH] [-v]\n");
    return 64;
}

}  // namespace

int main(int argc, char **argv) {
    TOptions O;
    for (int I = 1; I < argc; ++I) {
        const std::string A = argv[I];
        // Consumes the following argument as the option's value. At the end of the line it gives
        // null, the option's condition fails, and the chain runs on to the usage message.
        auto Next = [&]() -> const char * { return I + 1 < argc ? argv[++I] : nullptr; };
        const char *V = nullptr;
        try {
            if (A == "-v" || A == "--verbose")
                O.Verbose = true;
            else if (A == "--commands" && (V = Next()))
                O.Commands = std::stol(V);
            else if (A == "--link" && (V = Next()) &&
                     (std::string(V) == "udp" || std::string(V) == "serial"))
                O.Serial = std::string(V) == "serial";
            else if (A == "--fault-rate" && (V = Next()))
                O.FaultRate = std::stod(V);
            else if (A == "--seed" && (V = Next()))
                O.Seed = std::stoull(V);
            else if (A == "--read-timeout" && (V = Next()))
                O.ReadTimeOut = std::stoi(V);
            else if (A == "--delay" && (V = Next()))
                O.DelayMs = std::stoi(V);
            else if (A == "--split-gap" && (V = Next()))
                O.SplitGapMs = std::stoi(V);
            else if (A == "--sim" && (V = Next()))
                O.Sim = V;
            else
                return Usage();
        } catch (const std::exception &) {
            return Usage();
        }
    }
    // The fault rate is a probability from 0 to 1. Zero commands are allowed: the run then only
    // reads the log to its end and makes the final checks.
    if (O.Commands < 0 || O.FaultRate < 0 || O.FaultRate > 1 || O.ReadTimeOut < 1) return Usage();
    // A shorter delay would let a late reply arrive in time, and CheckFrames would report that as
    // a failure. A negative delay passes, because Run then picks one that is long enough.
    if (!O.Serial && O.DelayMs >= 0 && O.DelayMs <= O.ReadTimeOut)
        return std::fprintf(stderr, "virede_soak: --delay must exceed --read-timeout on UDP\n"), 64;
    try {
        TSoak Soak(O);
        return Soak.Run();
    } catch (const std::exception &E) {
        std::fprintf(stderr, "virede_soak: %s\n", E.what());
        return 1;
    }
}
