// Arbitrary replies into every command of TBasicCom, through the in-memory
// link.
//
// Input: byte 0 picks the command, byte 1 holds flags, byte 2 is the
// controller address, the next 24 bytes are the command's arguments and
// what follows is the script of replies, each a length byte and that many
// bytes (the last one may be cut short).  Missing bytes count as 0.
//
// Checked for every command: each request is a well-formed frame with the
// command's own codes, payload lengths and address; the result is the one
// its rule gives for the reply that arrived; out-parameters are written
// only on success; commands of several frames stop at the first frame that
// is not accepted; the fixed pauses are the documented ones; no exception
// escapes except the conversion errors a command is allowed to raise.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "Conversions.h"
#include "Errors.h"
#include "MemoryLink.h"
#include "virede_variant.h"

using namespace virede;
using virede::fuzz::TMemoryLink;
using virede::fuzz::TSentFrame;

namespace {

// Turns one fuzz input into a single command call on an in-memory link and aborts at the first
// broken rule. The TRun constructor decodes the input and queues the replies, then Go makes the
// call and compares its result with what the rule functions derive from the frames the link
// recorded. Those rules read the reply as the link reported it, so the expectation follows from
// the random reply and needs no table of known answers. The link, its recorded pauses and its
// receive buffer belong to one TRun, so no state passes between inputs.
enum TFlag : uint8_t {
    flSerialRule = 0x01,
    flUseDates = 0x02,
    flAltCode = 0x04,
    flLargeMinutes = 0x08,
    flAllow = 0x10,
};

// Large enough for the cases in Go: the card records use arguments 4 to 23 and the group table 8
// to 23. A case that reads further needs a larger count, which also moves the start of the reply
// script.
constexpr size_t ArgCount = 24;
// Command, flags and address take three bytes, so the reply script starts at byte 27.
constexpr size_t HeaderSize = 3 + ArgCount;

// The order is part of the input format, because byte 0 modulo kCommandCount picks the entry: with
// 33 commands, byte 35 gives entry 2, kSendSetSummerTime. Inserting or moving an entry changes
// what saved inputs do. A new command needs its own case in TRun::Go, and kCommandCount must stay
// last.
enum TCommand {
    kSendPCTime,
    kGetControllerDateTime,
    kSendSetSummerTime,
    kSendSetWinterTime,
    kAddSortedCardA,
    kAddSortedCardB,
    kAddUnSortedCardA,
    kAddUnSortedCardB,
    kReadTransaction,
    kSetDoorOpenTime,
    kSetDoorOpenMode,
    kForceCloseDoorNow,
    kForceOpenDoorNow,
    kGetDoorStatus,
    kOpenDoorNow,
    kResumeDoorNormalNow,
    kSendTimeZone,
    kSendTimeZoneMinutes,
    kSendTimeTable,
    kSendHoliday,
    kSendPinDisableTimeTable,
    kSendAutoOpenDoorTimeTable,
    kSendAutoForceCloseDoorTimeTable,
    kSendAntiPassBack,
    kSendGroup,
    kSetAllowAnyCard,
    kResetController,
    kSendSetDeviceID,
    kBeginSetDeviceID,
    kEndSetDeviceID,
    kSendSetControllerID,
    kSendSetLCDText,
    kGetControllerInfo,
    kCommandCount
};

// A heap copy of exactly Size bytes, so that reading past it is caught.
std::unique_ptr<uint8_t[]> Exact(const uint8_t *Data, size_t Size) {
    // Size 0 still allocates one byte, so callers have a real address to pass on or to compare
    // over a length of zero.
    std::unique_ptr<uint8_t[]> P(new uint8_t[Size == 0 ? 1 : Size]);
    if (Size) std::memcpy(P.get(), Data, Size);
    return P;
}

// A text of exactly Size bytes on the heap (no terminator behind it).
struct TExactText {
    // Both initialisers read the parameter Size, which hides the member of that name, so it does
    // no harm that Bytes is initialised before the member Size.
    TExactText(const uint8_t *Data, size_t Size) : Bytes(Exact(Data, Size)), Size(Size) {}
    // The view borrows the heap bytes, so the TExactText must outlive each use of it; the cases in
    // Go keep it in a named local.
    std::string_view View() const { return {reinterpret_cast<const char *>(Bytes.get()), Size}; }
    std::unique_ptr<uint8_t[]> Bytes;
    size_t Size;
};

// --- the result rules, as the controller protocol defines them ------------

int32_t StatusResultOf(const TSentFrame &F) {
    // A 7-byte reply is five framing bytes plus an echo and a status. Other lengths count as no
    // answer: a partial reply of 6 bytes, which the serial rule lets through, gives -1 here.
    if (F.ReplyLength != 7) return -1;
    return F.ReplyStatus == 0 ? 1 : 0;
}
// Ignores the status byte and separates silence from a reply of the wrong length: the same 6-byte
// partial reply gives 0 here, and a 7-byte reply with a nonzero status still gives 1.
int32_t LengthResultOf(const TSentFrame &F) {
    if (F.ReplyLength == 0) return -1;
    return F.ReplyLength == 7 ? 1 : 0;
}
// For commands that return bool, where silence and refusal both come out as false.
bool StatusFlagOf(const TSentFrame &F) { return F.ReplyLength == 7 && F.ReplyStatus == 0; }
bool LengthFlagOf(const TSentFrame &F) { return F.ReplyLength == 7; }
// Adds the demand that reply byte 4 repeats the request's code, so an accepting reply to some
// other command does not count.
bool EchoedStatusFlagOf(const TSentFrame &F, uint8_t Code) {
    return StatusFlagOf(F) && F.ReplyEcho == Code;
}
// A wrong echo in a 7-byte reply is a refusal, 0, while a reply of another length stays -1.
int32_t EchoedStatusResultOf(const TSentFrame &F, uint8_t Code) {
    if (F.ReplyLength != 7) return -1;
    return EchoedStatusFlagOf(F, Code) ? 1 : 0;
}

// Holds one decoded input and the link it runs on. The constructor only decodes; Go performs the
// command, and the checking helpers read the frames and pauses that the link collected meanwhile.
class TRun {
public:
    // Link is initialised before Flags has been decoded, so the serial flag is read straight from
    // the input. Byte is static and can therefore be called this early.
    TRun(const uint8_t *Data, size_t Size) : Link((Byte(Data, Size, 1) & flSerialRule) != 0) {
        Command = Byte(Data, Size, 0) % kCommandCount;
        Flags = Byte(Data, Size, 1);
        Address = Byte(Data, Size, 2);
        for (size_t I = 0; I < ArgCount; ++I) Args[I] = Byte(Data, Size, 3 + I);
        // The link puts this address into its frames, and Expect later compares them with the same
        // value.
        Link.SetControllerID(Address);
        // The reply script.
        size_t Pos = HeaderSize;
        // Splits the rest of the input into replies. The bytes 03 AA BB CC 05 DD give a reply of
        // three bytes and then one of a single byte, since only DD is left. A length of 0 queues
        // an empty reply, which the link reports as silence while still using up its turn.
        while (Pos < Size) {
            const size_t Length = Data[Pos++];
            // Pos has not passed Size here, so the subtraction cannot wrap, and Take keeps the
            // copy inside the input.
            const size_t Take = Length < Size - Pos ? Length : Size - Pos;
            Link.AddReply(Data + Pos, Take);
            Pos += Take;
        }
    }

    // Call it once for each object: the frame checks count from the first frame the link recorded,
    // so a second call would see the frames of the first.
    void Go();

private:
    // The index test comes before the access, so inputs of any length decode, even an empty one,
    // which selects command 0 with zero arguments.
    static uint8_t Byte(const uint8_t *Data, size_t Size, size_t I) {
        return I < Size ? Data[I] : 0;
    }
    // High byte first: arguments 12 34 in hexadecimal give 0x1234. I + 1 must stay below ArgCount.
    uint16_t U16(size_t I) const { return static_cast<uint16_t>(Args[I] << 8 | Args[I + 1]); }
    int32_t I32(size_t I) const {
        // The bytes are widened to unsigned before shifting, because a first byte of 0x80 or more
        // would otherwise be shifted into the sign bit of an int.
        return static_cast<int32_t>(uint32_t{Args[I]} << 24 | uint32_t{Args[I + 1]} << 16 |
                                    uint32_t{Args[I + 2]} << 8 | Args[I + 3]);
    }
    double F64(size_t I) const {
        double V;
        std::memcpy(&V, Args + I, sizeof V);
        return V;
    }
    // A text from the arguments, 0 to 24 bytes long.
    TExactText Text() const { return TExactText(Args, Args[ArgCount - 1] % (ArgCount + 1)); }

    // The frames as sent, and the one expected shape of a command.
    size_t Frames() const { return Link.Sent.size(); }
    const TSentFrame &Frame(size_t I) const { return Link.Sent[I]; }
    // For commands that send a single frame. It stops the run on no frame as well as on several,
    // so the reference it returns is to a frame that exists. Call it after the command, when the
    // reply has been recorded in that frame.
    const TSentFrame &Only(uint8_t Code, uint8_t N) const {
        FUZZ_CHECK(Frames() == 1, "command %d sent %zu frames", Command, Frames());
        Expect(0, Code, N, Address);
        return Frame(0);
    }
    // Compares address, code and payload length, frame bytes 1 to 3. The header byte, the total
    // length and the checksum were already checked by the link's SendFrame. The address is a
    // parameter because the address change sends to 0 whatever Address holds.
    void Expect(size_t I, uint8_t Code, uint8_t N, uint8_t ToAddress) const {
        const auto &B = Frame(I).Bytes;
        FUZZ_CHECK(B[1] == ToAddress, "frame %zu goes to %02X, not %02X", I, B[1], ToAddress);
        FUZZ_CHECK(B[2] == Code, "frame %zu has code %02X, not %02X", I, B[2], Code);
        FUZZ_CHECK(B[3] == N, "frame %zu has payload length %d, not %d", I, B[3], N);
    }
    // Compares number, order and length of the pauses; an empty list demands that the command did
    // not pause at all.
    void Pauses(std::initializer_list<int32_t> Want) const {
        const auto &P = Link.Services.Pauses;
        bool Same = P.size() == Want.size();
        // Same starts false when the counts differ, which keeps the loop from indexing past the
        // shorter list.
        for (size_t I = 0; Same && I < P.size(); ++I) Same = P[I] == Want.begin()[I];
        FUZZ_CHECK(Same, "command %d paused %zu times", Command, P.size());
    }

    void CheckCardA(int32_t Result, uint8_t Code, uint8_t N, size_t DateOffset);
    void CheckTimeZone(int32_t Result);

    TMemoryLink Link;
    int Command = 0;
    uint8_t Flags = 0;
    uint8_t Address = 0;
    uint8_t Args[ArgCount] = {};
};

// DateOffset is where the last six payload bytes begin, counted from the start of the frame: 4 +
// 19 - 6 = 17 for a sorted card and 4 + 17 - 6 = 15 for an unsorted one.
void TRun::CheckCardA(int32_t Result, uint8_t Code, uint8_t N, size_t DateOffset) {
    const TSentFrame &F = Only(Code, N);
    FUZZ_CHECK(Result == LengthResultOf(F), "card A result %d", Result);
    // Without dates the command must fill in this fixed period, whatever the two texts hold. With
    // dates, this helper checks the frame's shape and the result but not the date bytes.
    if (!(Flags & flUseDates)) {
        static const uint8_t Default[6] = {0x00, 0x01, 0x01, 0x3F, 0x0C, 0x1F};
        FUZZ_CHECK(std::memcmp(F.Bytes.data() + DateOffset, Default, 6) == 0,
                   "default period not sent");
    }
}

// A time zone is a 36-byte bitmap sent in three chunks of 12. Each payload of 14 bytes holds the
// zone, the chunk number and the chunk.
void TRun::CheckTimeZone(int32_t Result) {
    FUZZ_CHECK(Frames() >= 1 && Frames() <= 3, "time zone in %zu frames", Frames());
    for (size_t I = 0; I < Frames(); ++I) {
        Expect(I, 0x0E, 14, Address);
        FUZZ_CHECK(Frame(I).Bytes[5] == I, "chunk %d in frame %zu", Frame(I).Bytes[5], I);
        if (I + 1 < Frames())
            FUZZ_CHECK(StatusResultOf(Frame(I)) == 1, "went on after chunk %zu failed", I);
    }
    // The last frame sent decides the result. The count check above guarantees at least one frame,
    // so the index cannot wrap below zero.
    FUZZ_CHECK(Result == StatusResultOf(Frame(Frames() - 1)), "time zone result %d", Result);
    // Catches a command that stops early but reports success; a refusal of the third chunk also
    // leaves three frames, but with result 0.
    if (Result == 1) FUZZ_CHECK(Frames() == 3, "accepted after %zu chunks", Frames());
}

// Each case decodes its arguments, makes the call, checks the frames and then the result. The
// cases reuse the same argument bytes for different parameters, so one input byte may feed two of
// them. Constructing the reply expectation comes after the call because the link records reply
// data only while the command runs.
void TRun::Go() {
    const uint8_t Door = Args[0];
    switch (Command) {
        case kSendPCTime: {
            const int32_t R = Link.SendPCTime();
            FUZZ_CHECK(R == StatusResultOf(Only(0x01, 7)), "SendPCTime %d", R);
            break;
        }
        case kGetControllerDateTime: {
            bool Raised = false;
            TDateTime R = 0;
            try {
                R = Link.GetControllerDateTime();
            } catch (const EConvertError &) {
                // Only noted here, since whether an exception is right depends on the reply, which
                // is examined below.
                Raised = true;
            }
            const TSentFrame &F = Only(0x43, 0);
            const uint8_t *B = Link.RecvBuf();
            // A reply of another length must give the sentinel value and must not raise, whatever
            // its bytes are.
            if (F.ReplyLength != 12) {
                FUZZ_CHECK(!Raised && R == NoControllerDateTime, "no clock reply gave %.17g", R);
                break;
            }
            TDateTime Want = 0;
            const bool Real =
                TryComposeDateTime(B[5] + 2000, B[6], B[7], B[8], B[9], B[10], 0, Want);
            FUZZ_CHECK(Raised == !Real, "clock reply %d-%d-%d %d:%d:%d raised %d", B[5] + 2000,
                       B[6], B[7], B[8], B[9], B[10], Raised);
            if (Real) {
                FUZZ_CHECK(R == Want, "clock %.17g, want %.17g", R, Want);
                const TDateTimeFields S = SplitDateTime(R);
                FUZZ_CHECK(S.Year == B[5] + 2000 && S.Month == B[6] && S.Day == B[7] &&
                               S.Hour == B[8] && S.Minute == B[9] && S.Second == B[10] &&
                               S.Millisecond == 0,
                           "clock %.17g splits into other fields", R);
            }
            break;
        }
        case kSendSetSummerTime:
        case kSendSetWinterTime: {
            const bool Summer = Command == kSendSetSummerTime;
            // The two dates take argument bytes 0 to 15 as raw doubles, so many inputs hold values
            // that no calendar can represent.
            const double First = F64(0), Second = F64(8);
            int32_t R = 0;
            try {
                R = Summer ? Link.SendSetSummerTime(First, Second)
                           : Link.SendSetWinterTime(First, Second);
            } catch (const EConvertError &) {
                // Both dates have to be converted before the frame goes out, or the controller
                // would receive a setting for a call that failed.
                FUZZ_CHECK(Frames() == 0, "sent before the conversion failed");
                // An error is accepted only for a value that is not finite or lies beyond 1e8
                // days; ordinary dates have to convert.
                FUZZ_CHECK(!std::isfinite(First) || !std::isfinite(Second) ||
                               std::fabs(First) > 1e8 || std::fabs(Second) > 1e8,
                           "%.17g / %.17g not converted", First, Second);
                break;
            }
            const TSentFrame &F = Only(0x39, 12);
            FUZZ_CHECK(F.Bytes[4] == (Summer ? 1 : 0), "season byte %d", F.Bytes[4]);
            // The weekday must go out as 1 to 7. SplitDateTime counts Sunday as 0, so passing its
            // value on unchanged would fail here on Sundays.
            FUZZ_CHECK(F.Bytes[13] >= 1 && F.Bytes[13] <= 7, "ISO day of week %d", F.Bytes[13]);
            FUZZ_CHECK(R == StatusResultOf(F), "season result %d", R);
            break;
        }
        case kAddSortedCardA:
        case kAddUnSortedCardA: {
            const bool Sorted = Command == kAddSortedCardA;
            auto Value32 = Exact(Args + 4, 4);
            // The lengths run from 0 to 8, which covers texts too short for three pairs as well as
            // longer ones. The texts share argument bytes 14 and 15 when Start is long enough to
            // reach them.
            const TExactText Start(Args + 8, Args[22] % 9), End(Args + 14, Args[23] % 9);
            const bool UseDates = Flags & flUseDates;
            int32_t R = 0;
            try {
                R = Sorted ? Link.AddSortedCardA(U16(0), static_cast<uint32_t>(I32(0)),
                                                 Value32.get(), UseDates, I32(2), Start.View(),
                                                 End.View(), Flags & flAltCode)
                           : Link.AddUnSortedCardA(static_cast<uint32_t>(I32(0)), Value32.get(),
                                                   UseDates, I32(2), Start.View(), End.View());
            } catch (const EConvertError &) {
                // With UseDates off the texts must not be converted, so even unreadable ones may
                // not raise.
                FUZZ_CHECK(UseDates, "the default period failed to convert");
                FUZZ_CHECK(Frames() == 0, "card sent before its dates failed");
                break;
            }
            if (Sorted)
                CheckCardA(R, (Flags & flAltCode) ? 0x34 : 0x24, 19, 17);
            else
                CheckCardA(R, 0x25, 17, 15);
            break;
        }
        case kAddSortedCardB:
        case kAddUnSortedCardB: {
            uint8_t Record[20];
            for (size_t I = 0; I < 20; ++I) Record[I] = Args[I + 4];
            auto Exact20 = Exact(Record, 20);
            const bool Sorted = Command == kAddSortedCardB;
            const int32_t R =
                Sorted ? Link.AddSortedCardB(U16(0), Exact20.get())
                       : Link.AddUnSortedCardB(static_cast<uint32_t>(I32(0)), Exact20.get());
            const TSentFrame &F = Sorted ? Only(0x31, 18) : Only(0x32, 21);
            // The record ends the payload in both frames. Two payload bytes come before it in the
            // sorted form and five in the unsorted one, giving offsets 6 and 9.
            const size_t At = Sorted ? 6 : 9;
            // The record travels backwards: Record[19] first and Record[4] last. Record[0] to
            // Record[3] are not compared.
            for (size_t K = 0; K < 16; ++K)
                FUZZ_CHECK(F.Bytes[At + K] == Record[19 - K], "record byte %zu", 19 - K);
            FUZZ_CHECK(R == LengthResultOf(F), "card B result %d", R);
            break;
        }
        case kReadTransaction: {
            std::unique_ptr<uint8_t[]> Buffer(new uint8_t[14]);
            // The fill pattern shows whether a failed read touched the caller's buffer.
            std::memset(Buffer.get(), 0xA5, 14);
            const int32_t R = Link.ReadTransaction(Buffer.get());
            FUZZ_CHECK(Frames() >= 1, "no request");
            Expect(0, 0x22, 0, Address);
            // A record is a 20-byte reply to this request (the transaction
            // code, and the controller's address unless the request went to
            // address 0) whose checksum is right.
            const uint8_t *Reply = Link.RecvBuf();
            // Address 0 reaches a controller whatever its own address is, so the sender's address
            // cannot be compared then.
            const bool Answers = Reply[2] == 0x22 && (Address == 0 || Reply[1] == Address);
            if (Frame(0).ReplyLength != 20 || !Answers ||
                Reply[19] != TBasicCom::Checksum(Reply, 19)) {
                FUZZ_CHECK(R == -1, "ReadTransaction %d without a record", R);
                FUZZ_CHECK(Frames() == 1, "acknowledged no record");
                for (int I = 0; I < 14; ++I)
                    FUZZ_CHECK(Buffer[I] == 0xA5, "buffer written without a record");
                Pauses({});
                break;
            }
            const uint8_t *B = Link.RecvBuf();
            FUZZ_CHECK(R == 1, "ReadTransaction %d with a record", R);
            FUZZ_CHECK(std::memcmp(Buffer.get(), B + 5, 14) == 0, "record not copied");
            // Reply byte 15 is nonzero when the controller wants an acknowledgement. The receive
            // buffer still holds the record at this point, because the reply to the
            // acknowledgement is not read.
            if (B[15] != 0) {
                FUZZ_CHECK(Frames() == 2, "record not acknowledged");
                Expect(1, 0xFF, 3, Address);
                // The acknowledgement names the acknowledged code, 0x22, and returns the two tag
                // bytes from reply bytes 17 and 18.
                FUZZ_CHECK(Frame(1).Bytes[4] == 0x22 && Frame(1).Bytes[5] == B[17] &&
                               Frame(1).Bytes[6] == B[18],
                           "acknowledgement carries the wrong tag");
                FUZZ_CHECK(!Frame(1).ReplyRead, "acknowledgement's reply read");
                Pauses({50});
            } else {
                FUZZ_CHECK(Frames() == 1, "acknowledged a record that did not ask");
                Pauses({});
            }
            break;
        }
        case kSetDoorOpenTime: {
            const int32_t R = Link.SetDoorOpenTime(Door, Args[1], Args[2]);
            const TSentFrame &F = Only(0x04, 3);
            // The two values go out in the opposite order to the parameters: Args[2] is passed
            // last but sent first.
            FUZZ_CHECK(F.Bytes[4] == Door && F.Bytes[5] == Args[2] && F.Bytes[6] == Args[1],
                       "open time payload");
            FUZZ_CHECK(R == StatusResultOf(F), "SetDoorOpenTime %d", R);
            break;
        }
        case kSetDoorOpenMode: {
            const bool R = Link.SetDoorOpenMode(Door, Args[1]);
            FUZZ_CHECK(R == StatusFlagOf(Only(0x47, 3)), "SetDoorOpenMode %d", R);
            break;
        }
        case kForceCloseDoorNow:
        case kForceOpenDoorNow:
        case kResumeDoorNormalNow: {
            const bool R = Command == kForceCloseDoorNow  ? Link.ForceCloseDoorNow(Door)
                           : Command == kForceOpenDoorNow ? Link.ForceOpenDoorNow(Door)
                                                          : Link.ResumeDoorNormalNow(Door);
            const uint8_t Code = Command == kForceCloseDoorNow  ? 0x0B
                                 : Command == kForceOpenDoorNow ? 0x0A
                                                                : 0x0C;
            // These three commands are judged by reply length alone, so a 7-byte reply with a
            // nonzero status still gives true.
            FUZZ_CHECK(R == LengthFlagOf(Only(Code, 1)), "door command %d gave %d", Command, R);
            break;
        }
        case kOpenDoorNow: {
            const bool R = Link.OpenDoorNow(Door, Args[1], Args[2]);
            const TSentFrame &F = Only(0x09, 3);
            // The door number is doubled and cut to a byte: door 3 is sent as 6, and door 200 as
            // 400 - 256 = 144.
            FUZZ_CHECK(F.Bytes[4] == static_cast<uint8_t>(Door * 2), "door byte %d", F.Bytes[4]);
            FUZZ_CHECK(R == LengthFlagOf(F), "OpenDoorNow %d", R);
            break;
        }
        case kGetDoorStatus: {
            std::unique_ptr<uint8_t[]> Status(new uint8_t[1]);
            // The mapped states run from 0 to 3, so 0xEE can only mean that nothing was written.
            Status[0] = 0xEE;
            const bool R = Link.GetDoorStatus(Door, Status.get());
            const TSentFrame &F = Only(0x20, 1);
            Pauses({100});
            const uint8_t *B = Link.RecvBuf();
            // The reply must also name the door that was asked about; a well-formed reply for
            // another door counts as failure.
            const bool Want = F.ReplyLength == 8 && B[5] == Door;
            FUZZ_CHECK(R == Want, "GetDoorStatus %d", R);
            if (!R) {
                FUZZ_CHECK(Status[0] == 0xEE, "status written on failure");
            } else {
                const uint8_t S = B[6];
                // States 0 and 5 map to 0 and 1, states 1 and 2 both to 3, and the remaining
                // values to 2, so a state of 4 is reported as 2.
                const uint8_t Mapped = S == 0 ? 0 : (S == 1 || S == 2) ? 3 : S == 5 ? 1 : 2;
                FUZZ_CHECK(Status[0] == Mapped, "door state %d reported as %d", S, Status[0]);
            }
            break;
        }
        case kSendTimeZone:
        case kSendTimeZoneMinutes: {
            // Up to 5 ranges of 16-bit minutes (or large ones), the same list
            // as an Automation array of I4 and as a plain array.
            const int32_t Count = static_cast<int8_t>(Args[1]) % 6;
            // Count lies between -5 and 5, since the remainder keeps the sign: byte 0xFE is -2. A
            // negative Count is still passed on to the command, with an array of no elements.
            const size_t Elements = Count > 0 ? 2 * static_cast<size_t>(Count) : 0;
            std::unique_ptr<int32_t[]> Minutes(new int32_t[Elements ? Elements : 1]);
            for (size_t I = 0; I < Elements; ++I) {
                int32_t M = static_cast<int16_t>(Args[2 + 2 * I] << 8 | Args[3 + 2 * I]);
                // Multiplying by 65537 repeats the 16-bit pattern in the upper half, so 300
                // becomes 19661100, far outside a day. The product is formed in unsigned
                // arithmetic, where wrapping is defined.
                if (Flags & flLargeMinutes)
                    M = static_cast<int32_t>(static_cast<uint32_t>(M) * 65537u);
                Minutes[I] = M;
            }
            int32_t R;
            if (Command == kSendTimeZone) {
                VIREDE_SAFEARRAY Array{};
                Array.cDims = 1;
                Array.cbElements = 4;
                // The array borrows the Minutes storage, and V in turn points at the local Array,
                // so both have to stay alive until the call returns.
                Array.pvData = Minutes.get();
                Array.rgsabound[0].cElements = static_cast<uint32_t>(Elements);
                VIREDE_VARIANT V{};
                V.vt = VIREDE_VT_ARRAY | VIREDE_VT_I4;
                V.u.parray = &Array;
                R = Link.SendTimeZone(Door, Count, V);
            } else {
                R = Link.SendTimeZoneMinutes(Door, Count, Minutes.get());
            }
            CheckTimeZone(R);
            // Slots from Start/5 to End/5, as far as they lie within the
            // day: a range wholly outside it sets nothing.
            uint8_t Bitmap[36] = {};
            for (int32_t K = 0; K < Count; ++K) {
                const int32_t First = Minutes[2 * K] / 5, Last = Minutes[2 * K + 1] / 5;
                // Clamping to slots 0 to 287 keeps the writes inside 36 bytes and the loop short
                // even for huge minutes. The range 60 to 70 gives slots 12 to 14, which are bits
                // 0x08, 0x04 and 0x02 of byte 1, together 0x0E. A range that ends before it starts
                // sets nothing.
                for (int32_t S = First < 0 ? 0 : First; S <= Last && S <= 287; ++S)
                    Bitmap[S / 8] |= static_cast<uint8_t>(0x80 >> (S % 8));
            }
            // Checks the frames that were sent, however many: a command that stopped after a
            // refused chunk must still have sent the right 12 bytes up to there.
            for (size_t I = 0; I < Frames(); ++I)
                FUZZ_CHECK(Frame(I).Bytes[4] == Door &&
                               std::memcmp(Frame(I).Bytes.data() + 6, Bitmap + 12 * I, 12) == 0,
                           "chunk %zu carries another bitmap", I);
            break;
        }
        case kSendTimeTable: {
            auto Table = Exact(Args + 1, 11);
            const int32_t R = Link.SendTimeTable(Door, Table.get());
            const TSentFrame &F = Only(0x0D, 12);
            FUZZ_CHECK(std::memcmp(F.Bytes.data() + 5, Args + 1, 11) == 0, "time table bytes");
            FUZZ_CHECK(R == StatusResultOf(F), "SendTimeTable %d", R);
            break;
        }
        case kSendHoliday: {
            const int32_t R = Link.SendHoliday(Args[0], Args[1], Args[2], Args[3]);
            FUZZ_CHECK(R == StatusResultOf(Only(0x10, 4)), "SendHoliday %d", R);
            break;
        }
        case kSendPinDisableTimeTable: {
            auto Table = Exact(Args, 16);
            const int32_t R = Link.SendPinDisableTimeTable(Table.get());
            FUZZ_CHECK(R == StatusResultOf(Only(0x15, 16)), "SendPinDisableTimeTable %d", R);
            break;
        }
        case kSendAutoOpenDoorTimeTable:
        case kSendAutoForceCloseDoorTimeTable: {
            // Sizes run from 0 to 23, so schedules fall on both sides of the 16 bytes required.
            // Args[0] serves as the size and as the first schedule byte.
            const size_t Size = Args[0] % (ArgCount);
            auto Schedule = Exact(Args, Size);
            const std::span<const uint8_t> S(Schedule.get(), Size);
            const bool R = Command == kSendAutoOpenDoorTimeTable
                               ? Link.SendAutoOpenDoorTimeTable(S)
                               : Link.SendAutoForceCloseDoorTimeTable(S);
            // The command must notice the short span itself and return false before sending, since
            // the exactly sized copy has no bytes beyond Size to read.
            if (Size < 16) {
                FUZZ_CHECK(!R && Frames() == 0, "short schedule sent");
                break;
            }
            const TSentFrame &F = Only(0x14, 16);
            FUZZ_CHECK(std::memcmp(F.Bytes.data() + 4, Args, 16) == 0, "schedule bytes");
            FUZZ_CHECK(R == StatusFlagOf(F), "schedule %d", R);
            break;
        }
        case kSendAntiPassBack: {
            const int32_t R = Link.SendAntiPassBack(U16(0), Args[2], Args[3]);
            FUZZ_CHECK(R == StatusResultOf(Only(0x30, 4)), "SendAntiPassBack %d", R);
            break;
        }
        case kSendGroup: {
            // The group number and bits use arguments 0 to 7 and the table 8 to 23, so Args + 16
            // below is the table's upper half.
            auto Table = Exact(Args + 8, 16);
            const int32_t R = Link.SendGroup(I32(0), I32(4), Table.get());
            FUZZ_CHECK(Frames() >= 1 && Frames() <= 2, "group in %zu frames", Frames());
            Expect(0, 0x0F, 11, Address);
            FUZZ_CHECK(
                Frame(0).Bytes[4] == 1 && std::memcmp(Frame(0).Bytes.data() + 7, Args + 16, 8) == 0,
                "upper half");
            const int32_t First = LengthResultOf(Frame(0));
            // Silence or a reply of the wrong length ends the command, and the result of the first
            // frame becomes the result of the call.
            if (First != 1) {
                FUZZ_CHECK(Frames() == 1 && R == First, "group went on after %d", First);
                break;
            }
            FUZZ_CHECK(Frames() == 2, "lower half not sent");
            Expect(1, 0x0F, 11, Address);
            FUZZ_CHECK(
                Frame(1).Bytes[4] == 0 && std::memcmp(Frame(1).Bytes.data() + 7, Args + 8, 8) == 0,
                "lower half");
            FUZZ_CHECK(R == LengthResultOf(Frame(1)), "SendGroup %d", R);
            break;
        }
        case kSetAllowAnyCard: {
            const bool Allow = Flags & flAllow;
            const bool R = Link.SetAllowAnyCard(Allow);
            const TSentFrame &F = Only(0x41, 5);
            // The flag is the last of the five payload bytes, at 4 + 5 - 1 = 8.
            FUZZ_CHECK(F.Bytes[8] == (Allow ? 1 : 0), "allow byte %d", F.Bytes[8]);
            FUZZ_CHECK(R == StatusFlagOf(F), "SetAllowAnyCard %d", R);
            break;
        }
        case kResetController: {
            const int32_t R = Link.ResetController();
            FUZZ_CHECK(R == StatusResultOf(Only(0x02, 0)), "ResetController %d", R);
            break;
        }
        case kSendSetDeviceID: {
            const TExactText ID = Text();
            const int32_t R = Link.SendSetDeviceID(Args[0], Args[1], ID.View());
            const TSentFrame &F = Only(0x26, 10);
            Pauses({2000});
            FUZZ_CHECK(F.Bytes[4] == Args[1] && F.Bytes[5] == Args[0], "value order");
            // An ID longer than eight characters is cut to eight. For a shorter one only the
            // characters given are compared, not what fills the rest of the field.
            const size_t N = ID.Size < 8 ? ID.Size : 8;
            FUZZ_CHECK(std::memcmp(F.Bytes.data() + 6, ID.Bytes.get(), N) == 0, "device ID bytes");
            FUZZ_CHECK(R == StatusResultOf(F), "SendSetDeviceID %d", R);
            break;
        }
        case kBeginSetDeviceID: {
            const bool R = Link.BeginSetDeviceID();
            // An accepting status is not enough here: the reply must also carry code 0x37 in byte
            // 4.
            FUZZ_CHECK(R == EchoedStatusFlagOf(Only(0x37, 0), 0x37), "BeginSetDeviceID %d", R);
            break;
        }
        case kEndSetDeviceID: {
            const bool R = Link.EndSetDeviceID();
            FUZZ_CHECK(R == EchoedStatusFlagOf(Only(0x36, 0), 0x36), "EndSetDeviceID %d", R);
            break;
        }
        case kSendSetControllerID: {
            const TExactText ID = Text();
            const int32_t R = Link.SendSetControllerID(Args[0], ID.View());
            FUZZ_CHECK(Frames() == 2, "address change in %zu frames", Frames());
            Expect(0, 0x03, 9, 0);
            Expect(1, 0x29, 8, 0);
            // The first frame's reply is left unread; the result rests on the second frame alone.
            FUZZ_CHECK(!Frame(0).ReplyRead && Frame(1).ReplyRead, "replies read");
            Pauses({1000, 1000});
            const auto &A = Frame(0).Bytes, &B = Frame(1).Bytes;
            FUZZ_CHECK(A[4] == Args[0], "new address byte");
            // The ID starts at byte 5 in the first frame, behind the new address, and at byte 4 in
            // the second. Both copies must agree, including whatever fills a short ID.
            FUZZ_CHECK(std::memcmp(A.data() + 5, B.data() + 4, 8) == 0, "two device IDs");
            const size_t N = ID.Size < 8 ? ID.Size : 8;
            FUZZ_CHECK(std::memcmp(B.data() + 4, ID.Bytes.get(), N) == 0, "device ID bytes");
            const int L = Frame(1).ReplyLength;
            // Starts at 1 because a reply that is neither silent nor 14 bytes long counts as
            // success, even a 7-byte one with a nonzero status.
            int32_t Want = 1;
            if (L == 0) {
                Want = -1;
            } else if (L == 14) {
                const uint8_t *Reply = Link.RecvBuf();
                // A 14-byte reply is accepted only if its last byte matches the checksum of the 13
                // before it and bytes 5 to 12 repeat the ID that was sent.
                const bool Intact = Reply[13] == TBasicCom::Checksum(Reply, 13);
                Want = Intact && std::memcmp(Reply + 5, B.data() + 4, 8) == 0 ? 1 : 0;
            }
            FUZZ_CHECK(R == Want, "SendSetControllerID %d, want %d", R, Want);
            break;
        }
        case kSendSetLCDText: {
            const TExactText T = Text();
            const int32_t R = Link.SendSetLCDText(T.View());
            const TSentFrame &F = Only(0x38, 17);
            // The payload is a zero byte followed by 16 text bytes, so longer texts are cut at 16.
            const size_t N = T.Size < 16 ? T.Size : 16;
            FUZZ_CHECK(F.Bytes[4] == 0 && std::memcmp(F.Bytes.data() + 5, T.Bytes.get(), N) == 0,
                       "display text bytes");
            FUZZ_CHECK(R == EchoedStatusResultOf(F, 0x38), "SendSetLCDText %d", R);
            break;
        }
        case kGetControllerInfo: {
            TControllerInfo Info;
            // A marker in each value shows later whether a failed call left Info untouched.
            for (uint16_t &V : Info.Values) V = 0xBEEF;
            const bool R = Link.GetControllerInfo(Info);
            const TSentFrame &F = Only(0x42, 0);
            FUZZ_CHECK(R == (F.ReplyLength == 20), "GetControllerInfo %d", R);
            const uint8_t *B = Link.RecvBuf();
            for (int I = 0; I < 7; ++I) {
                // The first two values are swapped in the reply: value 0 is at byte 7 and value 1
                // at byte 5. From value 2 on they follow in order, at bytes 9, 11 and so on up to
                // 17, each with its high byte first.
                const int At = I == 0 ? 7 : I == 1 ? 5 : 5 + 2 * I;
                const uint16_t Want = R ? static_cast<uint16_t>(B[At] << 8 | B[At + 1]) : 0xBEEF;
                FUZZ_CHECK(Info.Values[I] == Want, "info value %d", I);
            }
            break;
        }
    }
    char What[32];
    std::snprintf(What, sizeof What, "command %d", Command);
    // Reached only when the checks in the switch have passed; an input that fails one of them
    // aborts before its frames are listed.
    Link.Describe(What);
    // The address byte is the controller's except for the address change.
    if (Command != kSendSetControllerID)
        for (size_t I = 0; I < Frames(); ++I)
            FUZZ_CHECK(Frame(I).Bytes[1] == Address, "frame %zu to address %02X", I,
                       Frame(I).Bytes[1]);
}

}  // namespace

// The constructor copies the arguments and the replies out of Data, so the run does not depend on
// the input buffer once decoding is done. A failed check aborts the process instead of returning.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    TRun Run(Data, Size);
    Run.Go();
    return 0;
}
