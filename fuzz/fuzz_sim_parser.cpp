// The simulator's side of the wire: its frame parser (the serial byte
// stream) and its controller model (TSimulator::Handle), driven by a
// script of actions taken from the input.
//
// Actions: feed bytes to the parser and hand every frame it cuts out to the
// simulator; let the line go quiet (Idle); hand raw bytes to the simulator
// as one datagram; hand it a well-formed request of any known code with
// payload bytes from the input; let time pass; present a card or raise an
// alarm.  One to three controllers, some commands refused.
//
// Checked: the parser gives only whole frames and loses no byte (skipped +
// cut out + pending = fed); every reply is a whole frame that fits the
// host's 255-byte buffer; the counters add up; nothing crashes or throws.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "CommandCodes.h"
#include "MemoryLink.h"
#include "SimController.h"
#include "SimFrame.h"
#include "SimTime.h"

using namespace virede;
using namespace virede::sim;

namespace {

// Runs one fuzz input as a script against a fresh simulator and frame parser. The entry point
// draws the simulator's options first, and TDriver::Run spends the remaining bytes on actions.
// Bytes for the parser are counted in when fed and counted out in Cut, which passes each frame on
// to Handle; datagrams and direct requests go to Handle without touching the parser. Handle is the
// single way into the simulator, so its own tallies can be compared with the simulator's counters
// at the end of the run.
const uint8_t Codes[] = {
    ccSendPCTime,
    ccResetController,
    ccSetControllerIDFirst,
    ccSetDoorOpenTime,
    ccOpenDoorNow,
    ccForceOpenDoorNow,
    ccForceCloseDoorNow,
    ccResumeDoorNormalNow,
    ccSendTimeTable,
    ccSendTimeZone,
    ccSendGroup,
    ccSendHoliday,
    ccSendAutoDoorTimeTable,
    ccSendPinDisableTimeTable,
    ccGetDoorStatus,
    ccReadTransaction,
    ccAddSortedCardA,
    ccAddUnSortedCardA,
    ccSendSetDeviceID,
    ccSetControllerIDSecond,
    ccSendAntiPassBack,
    ccAddSortedCardB,
    ccAddUnSortedCardB,
    ccAddSortedCardAAlt,
    ccEndSetDeviceID,
    ccBeginSetDeviceID,
    ccSendSetLCDText,
    ccSendSetSeasonTime,
    ccSetAllowAnyCard,
    ccGetControllerInfo,
    ccGetControllerDateTime,
    ccSetDoorOpenMode,
    ccAcknowledgeTransaction,
};

// The request lengths the host sends for each code.
uint8_t PayloadOf(uint8_t Code) {
    switch (Code) {
        case ccSendPCTime: return 7;
        case ccSetControllerIDFirst: return 9;
        case ccSetDoorOpenTime:
        case ccOpenDoorNow:
        case ccSetDoorOpenMode: return 3;
        case ccForceOpenDoorNow:
        case ccForceCloseDoorNow:
        case ccResumeDoorNormalNow:
        case ccGetDoorStatus: return 1;
        case ccSendTimeTable:
        case ccSendSetSeasonTime: return 12;
        case ccSendTimeZone: return 14;
        case ccSendGroup: return 11;
        case ccSendHoliday:
        case ccSendAntiPassBack: return 4;
        case ccSendAutoDoorTimeTable:
        case ccSendPinDisableTimeTable: return 16;
        case ccAddSortedCardA:
        case ccAddSortedCardAAlt: return 19;
        case ccAddUnSortedCardA:
        case ccSendSetLCDText: return 17;
        case ccSendSetDeviceID: return 10;
        case ccSetControllerIDSecond: return 8;
        case ccAddSortedCardB: return 18;
        case ccAddUnSortedCardB: return 21;
        case ccSetAllowAnyCard: return 5;
        case ccAcknowledgeTransaction: return 3;
        // Covers the six listed codes that have no case above, such as ccResetController and
        // ccReadTransaction. A code added to Codes without a case here is also sent with an empty
        // payload most of the time.
        default: return 0;
    }
}

// Holds the clock, simulator, parser and running totals for one input. Each path that feeds the
// parser must add to FFed, and each frame taken out must go through Cut, or the byte balance in
// Conserved fails.
class TDriver {
public:
    TDriver(FuzzedDataProvider &In, const TSimOptions &Options) : FIn(In), FSim(Options, FTime) {}

    void Run() {
        int Steps = 0;
        // Steps is raised before the comparison, so at most 199 actions run, however long the
        // input is.
        while (FIn.remaining_bytes() > 0 && ++Steps < 200) {
            switch (FIn.ConsumeIntegralInRange<int>(0, 7)) {
                case 0:
                case 1: Feed(); break;
                case 2: Quiet(); break;
                case 3: Datagram(); break;
                case 4:
                case 5: Request(); break;
                // Moves only the clock given to FSim. The parser has no clock, so silence on the
                // line is a separate action, Quiet.
                case 6: FTime.Advance(FIn.ConsumeIntegralInRange<int64_t>(0, 86400000)); break;
                default: Event(); break;
            }
        }
        // Flushes what the parser still holds, so that frames released by the last Idle also reach
        // the simulator before the totals are compared.
        Quiet();
        const TSimCounters &C = FSim.Counters();
        FUZZ_CHECK(C.Frames + C.BadFrames == FHandled, "counters %llu + %llu for %llu frames",
                   static_cast<unsigned long long>(C.Frames),
                   static_cast<unsigned long long>(C.BadFrames),
                   static_cast<unsigned long long>(FHandled));
        // Together with the check above, this accounts for each frame handed over. With 10 handled
        // and 3 bad, Frames is 7; if 2 of those went unanswered, FAnswered must be 5.
        FUZZ_CHECK(C.Unanswered + FAnswered == C.Frames, "%llu unanswered, %llu answered of %llu",
                   static_cast<unsigned long long>(C.Unanswered),
                   static_cast<unsigned long long>(FAnswered),
                   static_cast<unsigned long long>(C.Frames));
    }

private:
    void Handle(std::span<const uint8_t> Frame) {
        // Counted before the early return, because the simulator's counters must cover frames
        // without a reply too.
        ++FHandled;
        const std::optional<Bytes> Reply = FSim.Handle(Frame);
        if (!Reply) return;
        ++FAnswered;
        FUZZ_CHECK(IsWholeFrame(*Reply), "reply %s to %s", ToHex(*Reply).c_str(),
                   ToHex(Frame).c_str());
        FUZZ_CHECK(Reply->size() <= 255, "reply of %zu bytes", Reply->size());
        // Frame may be a raw datagram, even an empty one, so this check stands before byte 2, the
        // command code, is read.
        FUZZ_CHECK(IsWholeFrame(Frame), "a reply to a broken frame %s", ToHex(Frame).c_str());
        FUZZ_CHECK(Frame[2] != ccAcknowledgeTransaction, "the acknowledgement was answered");
    }

    // Valid only when FFed and FCut are both up to date. For example, 20 bytes fed with 2 skipped
    // and 12 cut out must leave 6 pending.
    void Conserved() const {
        FUZZ_CHECK(FParser.Discarded() + FCut + FParser.Pending() == FFed,
                   "parser: %llu skipped + %llu cut + %zu pending != %llu fed",
                   static_cast<unsigned long long>(FParser.Discarded()),
                   static_cast<unsigned long long>(FCut), FParser.Pending(),
                   static_cast<unsigned long long>(FFed));
    }

    void Cut(const Bytes &Frame) {
        FUZZ_CHECK(IsWholeFrame(Frame), "parser cut out %s", ToHex(Frame).c_str());
        FCut += Frame.size();
        Handle(Frame);
    }

    void Feed() {
        const std::vector<uint8_t> Chunk =
            FIn.ConsumeBytes<uint8_t>(FIn.ConsumeIntegralInRange<size_t>(0, 64));
        FParser.Feed(Chunk);
        // Adds the actual chunk size, since ConsumeBytes returns fewer bytes than asked for when
        // the input runs short. It must precede the loop, where Conserved already relies on it.
        FFed += Chunk.size();
        while (auto Frame = FParser.Next()) {
            Cut(*Frame);
            Conserved();
        }
        Conserved();
    }

    void Quiet() {
        // Idle has released all its frames before the first Cut, so FCut lags behind until the
        // loop ends. That is why the balance is checked once afterwards and not per frame as in
        // Feed.
        for (const Bytes &Frame : FParser.Idle()) Cut(Frame);
        FUZZ_CHECK(FParser.Pending() == 0, "%zu bytes pending after the line went quiet",
                   FParser.Pending());
        Conserved();
    }

    void Datagram() {
        const std::vector<uint8_t> Chunk =
            FIn.ConsumeBytes<uint8_t>(FIn.ConsumeIntegralInRange<size_t>(0, 40));
        Handle(Chunk);
        // Hexadecimal text round-trips.
        const std::optional<Bytes> Back = FromHex(ToHex(Chunk));
        // An empty chunk must round-trip as well: FromHex has to return an empty value, not
        // nullopt.
        FUZZ_CHECK(Back && *Back == Chunk, "hex of %zu bytes", Chunk.size());
    }

    void Request() {
        const uint8_t Address = FIn.ConsumeIntegralInRange<uint8_t>(0, 4);
        // The pick is by index, so reordering or inserting entries in Codes changes what stored
        // inputs do.
        const uint8_t Code = FIn.PickValueInArray(Codes);
        // Mostly the length the host sends, sometimes another.
        const size_t N = FIn.ConsumeIntegralInRange<int>(0, 7) == 0
                             ? FIn.ConsumeIntegralInRange<size_t>(0, 30)
                             : PayloadOf(Code);
        std::vector<uint8_t> Payload = FIn.ConsumeBytes<uint8_t>(N);
        // Pads with zeros when the input ends early, so the payload keeps length N: with N = 3 and
        // one byte left, it is that byte and two zeros.
        Payload.resize(N);
        const Bytes Frame = MakeFrame(Address, Code, Payload);
        if (FIn.ConsumeBool()) {
            Handle(Frame);
        } else {
            // Over the serial line, maybe behind noise.
            const std::vector<uint8_t> Noise =
                FIn.ConsumeBytes<uint8_t>(FIn.ConsumeIntegralInRange<size_t>(0, 3));
            FParser.Feed(Noise);
            FParser.Feed(Frame);
            // Both feeds are counted before any frame is taken out. Noise or bytes pending from
            // earlier may keep this frame from coming out now, so only the balance is checked, not
            // its arrival.
            FFed += Noise.size() + Frame.size();
            while (auto Cut_ = FParser.Next()) Cut(*Cut_);
            Conserved();
        }
    }

    void Event() {
        TSimController *C = FSim.Find(FIn.ConsumeIntegralInRange<uint8_t>(0, 4));
        if (!C) return;
        // Reaches past the largest configured door count of 6, so swipes and alarms at doors the
        // controller lacks are tried too; they must report failure exactly when HasDoor is false.
        const uint8_t Door = FIn.ConsumeIntegralInRange<uint8_t>(0, 8);
        if (FIn.ConsumeBool()) {
            const TSwipeResult R = C->Swipe(FIn.ConsumeIntegral<uint32_t>(), Door);
            FUZZ_CHECK(R.Done == C->HasDoor(Door), "swipe at door %d", Door);
        } else {
            FUZZ_CHECK(C->RaiseAlarm(Door) == C->HasDoor(Door), "alarm at door %d", Door);
        }
        FUZZ_CHECK(C->DoorStateByte(Door) <= 5, "door state %d", C->DoorStateByte(Door));
    }

    FuzzedDataProvider &FIn;
    // Must stay declared before FSim: members are initialised in declaration order, and FSim's
    // constructor is given FTime.
    TManualTime FTime;
    TSimulator FSim;
    TFrameParser FParser;
    // FFed and FCut count bytes on the parser's side; FHandled and FAnswered count frames and
    // replies on the simulator's side.
    uint64_t FFed = 0, FCut = 0, FHandled = 0, FAnswered = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    FuzzedDataProvider In(Data, Size);
    TSimOptions Options;
    Options.Addresses.clear();
    const int Controllers = In.ConsumeIntegralInRange<int>(1, 3);
    // Addresses are drawn independently, so duplicates such as 2, 2, 3 can occur.
    for (int I = 0; I < Controllers; ++I)
        Options.Addresses.push_back(In.ConsumeIntegralInRange<uint8_t>(1, 4));
    Options.Doors = In.ConsumeIntegralInRange<int>(0, 6);
    if (In.ConsumeIntegralInRange<int>(0, 3) == 0)
        Options.Refused.insert(In.PickValueInArray(Codes));
    TDriver Driver(In, Options);
    Driver.Run();
    return 0;
}
