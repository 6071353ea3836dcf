/*
 * Simulates door controllers on one line: it decodes a request frame, changes the state of the
 * controller concerned and builds the reply. TSimulator::Handle checks the frame and takes the two
 * address-change codes itself, since those go by device ID; other codes go to the controller at
 * the frame's address, which checks the payload length before acting. Swipes, alarms and contact
 * changes arrive beside the line and meet it in the event log: Append adds at the back,
 * ccReadTransaction shows the front record, and ccAcknowledgeTransaction removes it by its tag.
 */
#include "SimController.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <tuple>

#include "CommandCodes.h"

namespace virede::sim {

namespace {

// The payload length of every request the controller knows; -1: unknown.
int ExpectedPayload(uint8_t Code) {
    // TSimController::Handle compares this with the frame's length byte before its switch, and the
    // cases there index the payload without further checks. A new command therefore needs an entry
    // here as well as a case there, and a changed length must still cover the highest index its
    // case reads.
    switch (Code) {
        case ccSendPCTime: return 7;
        case ccResetController: return 0;
        case ccSetControllerIDFirst: return 9;
        case ccSetDoorOpenTime: return 3;
        case ccOpenDoorNow: return 3;
        case ccForceOpenDoorNow: return 1;
        case ccForceCloseDoorNow: return 1;
        case ccResumeDoorNormalNow: return 1;
        case ccSendTimeTable: return 12;
        case ccSendTimeZone: return 14;
        case ccSendGroup: return 11;
        case ccSendHoliday: return 4;
        case ccSendAutoDoorTimeTable: return 16;
        case ccSendPinDisableTimeTable: return 16;
        case ccGetDoorStatus: return 1;
        case ccReadTransaction: return 0;
        case ccAddSortedCardA: return 19;
        case ccAddUnSortedCardA: return 17;
        case ccSendSetDeviceID: return 10;
        case ccSetControllerIDSecond: return 8;
        case ccSendAntiPassBack: return 4;
        case ccAddSortedCardB: return 18;
        case ccAddUnSortedCardB: return 21;
        case ccAddSortedCardAAlt: return 19;
        case ccEndSetDeviceID: return 0;
        case ccBeginSetDeviceID: return 0;
        case ccSendSetLCDText: return 17;
        case ccSendSetSeasonTime: return 12;
        case ccSetAllowAnyCard: return 5;
        case ccGetControllerInfo: return 0;
        case ccGetControllerDateTime: return 0;
        case ccSetDoorOpenMode: return 3;
        case ccAcknowledgeTransaction: return 3;
        default: return -1;
    }
}

// High byte first: 00 01 E2 40 gives 123456. The bytes are widened before shifting, since a shift
// by 24 in a signed int could overflow.
uint32_t Be32(const uint8_t *P) {
    return uint32_t{P[0]} << 24 | uint32_t{P[1]} << 16 | uint32_t{P[2]} << 8 | P[3];
}

uint16_t Be16(const uint8_t *P) { return static_cast<uint16_t>(P[0] << 8 | P[1]); }

void PutBe32(uint8_t *P, uint32_t V) {
    P[0] = static_cast<uint8_t>(V >> 24);
    P[1] = static_cast<uint8_t>(V >> 16);
    P[2] = static_cast<uint8_t>(V >> 8);
    P[3] = static_cast<uint8_t>(V);
}

// The year byte counts from 2000. Nothing checks that the date exists; CardValid only compares it.
TCardDate Date(const uint8_t *P) { return TCardDate{P[0], P[1], P[2]}; }

// Divides rounding down, where C++ rounds towards zero. For a positive B, -1500 by 1000 gives -2
// instead of -1, so a clock before 2000 still falls into the right second.
int64_t FloorDiv(int64_t A, int64_t B) { return A / B - ((A % B != 0) && ((A < 0) != (B < 0))); }

// A-form entry from card number onwards: card (4), Value32 (4), Value16
// (2), start (3), end (3).
TCard DecodeA(const uint8_t *P, uint8_t Code) {
    // Reads exactly 16 bytes from P. Callers skip the bytes in front of the card number, and the
    // payload lengths leave 16 after that: 19 - 3, 17 - 1, 18 - 2 and 21 - 5.
    TCard C;
    C.CardNo = Be32(P);
    C.Value32 = Be32(P + 4);
    C.Value16 = Be16(P + 8);
    C.Start = Date(P + 10);
    C.End = Date(P + 13);
    C.Code = Code;
    return C;
}

// The 16 bytes of a B-form record, in wire order: the A-form fields, kept
// also as they came.
TCard DecodeRecord(const uint8_t *W, uint8_t Code) {
    TCard C = DecodeA(W, Code);
    std::array<uint8_t, 16> Raw;
    std::copy(W, W + 16, Raw.begin());
    C.Record = Raw;
    return C;
}

// Tuples compare year first, then month, then day, which is date order without any calendar
// arithmetic.
auto DateKey(int Year, int Month, int Day) { return std::make_tuple(Year, Month, Day); }

}  // namespace

// Pads with spaces to the fixed 8 bytes: SIM1 becomes 53 49 4D 31 20 20 20 20. A longer text is
// refused and not cut.
std::optional<TDeviceID> MakeDeviceID(const std::string &Text) {
    if (Text.size() > 8) return std::nullopt;
    TDeviceID ID;
    ID.fill(0x20);
    std::copy(Text.begin(), Text.end(), ID.begin());
    return ID;
}

// Uses the given IDs in order, then counts on from the last one until there are Count. DOOR08 for
// three controllers gives DOOR08, DOOR09 and DOOR10. On failure it returns nothing and puts the
// reason in Error.
std::optional<std::vector<TDeviceID>> DeviceIDsFor(size_t Count,
                                                   const std::vector<std::string> &Given,
                                                   std::string &Error) {
    std::vector<std::string> Texts = Given.empty() ? std::vector<std::string>{"SIM00001"} : Given;
    if (Texts.size() > Count) {
        Error = "more device IDs than controllers";
        return std::nullopt;
    }
    std::vector<TDeviceID> IDs;
    for (const std::string &Text : Texts) {
        auto ID = MakeDeviceID(Text);
        if (!ID) {
            Error = "device ID '" + Text + "' is longer than 8 bytes";
            return std::nullopt;
        }
        IDs.push_back(*ID);
    }
    if (IDs.size() < Count) {
        const std::string &Base = Texts.back();
        size_t Digits = 0;
        // Counts the digits at the end of the text; the size test stops it when the text is all
        // digits.
        while (Digits < Base.size() &&
               std::isdigit(static_cast<unsigned char>(Base[Base.size() - 1 - Digits])))
            ++Digits;
        if (Digits == 0) {
            Error = "device ID '" + Base +
                    "' has no trailing number to count on; give one --device-id per controller";
            return std::nullopt;
        }
        const std::string Stem = Base.substr(0, Base.size() - Digits);
        // The text has passed MakeDeviceID, so there are at most 8 digits; the number and Limit,
        // at most 100000000, fit easily.
        uint64_t Number = std::stoull(Base.substr(Base.size() - Digits));
        uint64_t Limit = 1;
        for (size_t I = 0; I < Digits; ++I) Limit *= 10;
        while (IDs.size() < Count) {
            ++Number;
            // The number must keep its width: after SIM99 comes 100, which reaches the Limit of
            // 100, so counting fails here. The same width keeps each new ID within 8 bytes, so
            // MakeDeviceID below has a value to give.
            if (Number >= Limit) {
                Error = "device ID '" + Base + "' cannot be counted on for " +
                        std::to_string(Count) + " controllers";
                return std::nullopt;
            }
            char Buf[32];
            std::snprintf(Buf, sizeof Buf, "%0*llu", static_cast<int>(Digits),
                          static_cast<unsigned long long>(Number));
            IDs.push_back(*MakeDeviceID(Stem + Buf));
        }
    }
    return IDs;
}

// Makes an ID printable. Padding at the end, zeros or spaces, is dropped, while spaces further in
// are kept.
std::string DeviceIDText(std::span<const uint8_t> ID) {
    size_t End = ID.size();
    while (End > 0 && (ID[End - 1] == 0 || ID[End - 1] == 0x20)) --End;
    std::string Text;
    for (size_t I = 0; I < End; ++I) {
        const uint8_t B = ID[I];
        // The backslash is escaped as well, so that a real one cannot be mistaken for the start of
        // an escape. Byte 07 becomes \x07.
        if (B >= 0x20 && B < 0x7F && B != '\\') {
            Text += static_cast<char>(B);
        } else {
            char Esc[8];
            std::snprintf(Esc, sizeof Esc, "\\x%02X", B);
            Text += Esc;
        }
    }
    return Text;
}

// --- one controller --------------------------------------------------------

TSimController::TSimController(uint8_t Address, const TDeviceID &DeviceID, int Doors,
                               TTimeSource &Time)
    : FTime(Time) {
    FState.Address = Address;
    FState.DeviceID = DeviceID;
    FState.Doors.resize(static_cast<size_t>(Doors));
    // The clock is a base plus the steady time passed since ClockRefMs, so the two are set as a
    // pair. It starts at local time and does not follow later changes of the host's clock.
    FState.ClockBaseMs = ToSeconds2000(Time.LocalNow()) * 1000;
    FState.ClockRefMs = Time.SteadyMs();
}

// With a base of 1000000, a reference of 5000 and steady time now 7500, the clock is at 1002500.
int64_t TSimController::ClockMs() const {
    return FState.ClockBaseMs + (FTime.SteadyMs() - FState.ClockRefMs);
}

TCalendar TSimController::Clock() const { return FromSeconds2000(FloorDiv(ClockMs(), 1000)); }

// Doors are numbered from 1 and stored from 0, so HasDoor must come before the subtraction.
// Callers must test for null.
TDoor *TSimController::DoorAt(uint8_t Door) {
    return HasDoor(Door) ? &FState.Doors[Door - 1] : nullptr;
}

// The order of the tests is the order of precedence: an alarm hides a forced mode, and a forced
// mode hides the contact and a timed opening.
uint8_t TSimController::DoorStateByte(uint8_t Door) const {
    if (!HasDoor(Door)) return dsClosed;
    const TDoor &D = FState.Doors[Door - 1];
    if (D.Alarm) return dsAlarm;
    if (D.Mode == TDoorMode::ForcedOpen) return dsForcedOpen;
    if (D.Mode == TDoorMode::ForcedClosed) return dsForcedClosed;
    if (D.ContactOpen) return dsOpen;
    // Nothing clears Opening when the time runs out; this comparison ends it. A door opened at
    // 10000 ms for 5 seconds reads open up to 14999 and closed from 15000.
    if (D.Opening && FTime.SteadyMs() < D.OpenUntilMs) return dsOpen;
    return dsClosed;
}

// The order is the wire order of the ccGetControllerInfo reply. Sizes stop at 65535, but the last
// value, the events logged, keeps its low 16 bits and wraps: 65537 reads as 1.
std::array<uint16_t, 7> TSimController::InfoValues() const {
    auto Cap = [](size_t N) { return static_cast<uint16_t>(std::min<size_t>(N, 0xFFFF)); };
    return {Cap(FState.Doors.size()),
            FirmwareVersion,
            Cap(FState.Sorted.size()),
            Cap(FState.Unsorted.size()),
            Cap(FState.Log.size()),
            Cap(FState.TimeZones.size()),
            static_cast<uint16_t>(FState.EventsLogged)};
}

// All 8 bytes count, padding included, so an ID padded with zeros does not match one padded with
// spaces.
bool TSimController::MatchesDeviceID(std::span<const uint8_t> ID) const {
    return ID.size() == 8 && std::equal(ID.begin(), ID.end(), FState.DeviceID.begin());
}

// Carries the present address, so SetAddressSecond must store a new address before calling this.
Bytes TSimController::IdentityReply() const {
    uint8_t Data[8];
    std::copy(FState.DeviceID.begin(), FState.DeviceID.end(), Data);
    return Reply(ccSetControllerIDSecond, Data);
}

Bytes TSimController::Reply(uint8_t Code, std::span<const uint8_t> Data) const {
    // Every reply carries the answered code in its first payload byte.
    Bytes Payload;
    Payload.reserve(Data.size() + 1);
    Payload.push_back(Code);
    Payload.insert(Payload.end(), Data.begin(), Data.end());
    return MakeFrame(FState.Address, Code, Payload);
}

// Both end days are included: a card from 1 to 31 March is valid all through 31 March and no
// longer on 1 April. A start after the end is valid on no day. Today comes from the controller's
// own clock, so setting that clock can change the result.
bool TSimController::CardValid(const TCard &Card, const TCalendar &Today) const {
    const auto Now = DateKey(Today.Year, Today.Month, Today.Day);
    return DateKey(2000 + Card.Start.Year, Card.Start.Month, Card.Start.Day) <= Now &&
           Now <= DateKey(2000 + Card.End.Year, Card.End.Month, Card.End.Day);
}

// Adds one event at the back of the log and gives its tag. When the log is full the new record is
// dropped and the old ones stay; this is counted in LogOverflow and uses up no tag.
std::optional<uint16_t> TSimController::Append(uint32_t CardNo, uint8_t Door, uint8_t Event,
                                               uint8_t Reason) {
    if (FState.Log.size() >= FLogCapacity) {
        ++FState.LogOverflow;
        return std::nullopt;
    }
    const uint16_t Tag = FState.NextTag;
    FState.NextTag = static_cast<uint16_t>(Tag + 1);
    // Tags run from 1 to 65535 and then start at 1 again. Skipping 0 leaves it free for Swipe to
    // report that nothing was logged.
    if (FState.NextTag == 0) FState.NextTag = 1;
    TRecord R{};
    // The record as it goes over the line, numbers high byte first: card 0-3, door 4, event 5,
    // seconds since 2000 in 6-9, reason 11, tag 12-13. Handle compares bytes 12 and 13 with the
    // acknowledgement, so they must not move.
    PutBe32(R.data(), CardNo);
    R[4] = Door;
    R[5] = Event;
    PutBe32(R.data() + 6, static_cast<uint32_t>(FloorDiv(ClockMs(), 1000)));
    R[10] = 1;
    R[11] = Reason;
    R[12] = static_cast<uint8_t>(Tag >> 8);
    R[13] = static_cast<uint8_t>(Tag);
    FState.Log.push_back(R);
    ++FState.EventsLogged;
    return Tag;
}

// Looks for a right to enter in the sorted list, then the unsorted list, then the any-card
// setting; the first that fits gives the reason. Reason stays rsNone until then, which is what
// lets the next step run. The swipe is logged whether granted or denied, but Done stays false and
// nothing is logged when the door does not exist.
TSwipeResult TSimController::Swipe(uint32_t CardNo, uint8_t Door) {
    TSwipeResult Result;
    TDoor *D = DoorAt(Door);
    if (!D) return Result;
    Result.Done = true;
    const TCalendar Today = Clock();
    bool Known = false;
    // The list is keyed by index, not by card number, so all of it may have to be searched. A card
    // can stand at several indexes; an entry outside its period does not end the search, as a
    // later one may be valid.
    for (const auto &[Index, Card] : FState.Sorted) {
        if (Card.CardNo != CardNo) continue;
        Known = true;
        if (CardValid(Card, Today)) {
            Result.Reason = rsSortedList;
            break;
        }
    }
    if (Result.Reason == rsNone) {
        for (const TCard &Card : FState.Unsorted) {
            if (Card.CardNo != CardNo) continue;
            Known = true;
            if (CardValid(Card, Today)) {
                Result.Reason = rsUnsortedList;
                break;
            }
        }
    }
    // This also admits a card that was found above but is outside its period.
    if (Result.Reason == rsNone && FState.AllowAnyCard) Result.Reason = rsAnyCard;
    Result.Granted = Result.Reason != rsNone;
    if (!Result.Granted) Result.Reason = Known ? rsOutsidePeriod : rsUnknownCard;
    // At a forced door the swipe is still granted and logged, but starts no timed opening.
    if (Result.Granted && D->Mode == TDoorMode::Normal) {
        D->Opening = true;
        D->OpenUntilMs = FTime.SteadyMs() + int64_t{D->OpenTime} * 1000;
    }
    auto Tag = Append(CardNo, Door, Result.Granted ? evGranted : evDenied, Result.Reason);
    Result.Logged = Tag.has_value();
    Result.Tag = Tag.value_or(0);
    return Result;
}

// The alarm stays until ccResumeDoorNormalNow or ccResetController clears it. It is set, and true
// returned, even if the full log drops the record.
bool TSimController::RaiseAlarm(uint8_t Door) {
    TDoor *D = DoorAt(Door);
    if (!D) return false;
    D->Alarm = true;
    Append(0, Door, evAlarm, rsNone);
    return true;
}

// Logs each opening call that asks for it, even if the contact was open already. Closing leaves no
// record.
bool TSimController::SetContact(uint8_t Door, bool Open, bool Log) {
    TDoor *D = DoorAt(Door);
    if (!D) return false;
    D->ContactOpen = Open;
    if (Open && Log) Append(0, Door, evDoorOpened, rsNone);
    return true;
}

// Takes a frame that TSimulator::Handle has found whole: code in byte 2, payload length in byte 3,
// payload from byte 4. Status 0 in an Ack means taken, 1 refused. Only ccAcknowledgeTransaction
// gets no answer.
std::optional<Bytes> TSimController::Handle(std::span<const uint8_t> F) {
    const uint8_t Code = F[2];
    const size_t N = F[3];
    const uint8_t *P = F.data() + 4;
    const int Expected = ExpectedPayload(Code);
    if (Code == ccAcknowledgeTransaction) {
        // The acknowledgement of a record: never answered.  It pops the
        // record at the head of the log when it names that record's tag.
        if (N == 3 && P[0] == ccReadTransaction && !FState.Log.empty()) {
            const TRecord &Head = FState.Log.front();
            // Comparing the tag makes a repeated acknowledgement harmless to the next record: once
            // tag 5 is gone, a second one for 5 does not match tag 6 at the head.
            if (Head[12] == P[1] && Head[13] == P[2]) FState.Log.pop_front();
        }
        return std::nullopt;
    }
    if (Expected < 0 || static_cast<size_t>(Expected) != N) return Ack(Code, 1);

    switch (Code) {
        case ccSendPCTime: {
            const TCalendar T{2000 + P[0], P[1], P[2], P[3], P[4], P[5]};
            // Checked before the clock is touched, so a refused time leaves the old one running.
            if (!IsValid(T)) return Ack(Code, 1);
            FState.ClockBaseMs = ToSeconds2000(T) * 1000;
            FState.ClockRefMs = FTime.SteadyMs();
            return Ack(Code, 0);
        }
        case ccGetControllerDateTime: {
            const TCalendar T = Clock();
            const uint8_t Data[6] = {
                static_cast<uint8_t>(T.Year - 2000), static_cast<uint8_t>(T.Month),
                static_cast<uint8_t>(T.Day),         static_cast<uint8_t>(T.Hour),
                static_cast<uint8_t>(T.Minute),      static_cast<uint8_t>(T.Second)};
            return Reply(Code, Data);
        }
        case ccSendSetSeasonTime: {
            if (P[0] > 1) return Ack(Code, 1);
            TSeason S;
            S.First = TCalendar{2000 + P[1], P[2], P[3], P[4], P[5], 0};
            // The second date-time carries the low 8 bits of its full year:
            // take the year nearest to the first one.
            int Year = (S.First.Year & ~0xFF) | P[6];
            // The high byte comes from the first year, so near a change of it the guess is 256
            // off. First year 2047 with byte 00 gives 1792, which is 255 too early, and becomes
            // 2048; first year 2048 with byte FF gives 2303 and becomes 2047.
            if (Year - S.First.Year > 128) Year -= 256;
            if (S.First.Year - Year > 127) Year += 256;
            // P[9], the day of the week, stands between date and time, so hour and minute are
            // P[10] and P[11]. It is kept as sent, like the year byte.
            S.Second = TCalendar{Year, P[7], P[8], P[10], P[11], 0};
            S.SecondYearByte = P[6];
            S.SecondDayOfWeek = P[9];
            (P[0] == 1 ? FState.Summer : FState.Winter) = S;
            return Ack(Code, 0);
        }
        case ccResetController: {
            // A restart: the doors go back to normal operation; cards,
            // tables, log and clock survive it.
            for (TDoor &D : FState.Doors) {
                // ContactOpen, OpenTime and OpenMode are left alone, so a door whose contact is
                // open still reads dsOpen after this.
                D.Mode = TDoorMode::Normal;
                D.Alarm = false;
                D.Opening = false;
            }
            FState.DeviceIDWindow = false;
            // An address change whose second frame has not come is forgotten; that frame then gets
            // the identity reply with the old address.
            FState.PendingAddress.reset();
            ++FState.Resets;
            return Ack(Code, 0);
        }
        case ccAddSortedCardA:
        case ccAddSortedCardAAlt: {
            // The index is the key, so sending it again replaces the entry. This form has one more
            // byte, not used here, between index and card.
            FState.Sorted[Be16(P)] = DecodeA(P + 3, Code);
            return Ack(Code, 0);
        }
        case ccAddUnSortedCardA: {
            if (FState.Unsorted.size() >= UnsortedCapacity) return Ack(Code, 1);
            // There is no index in this list: the same card sent twice takes two places.
            FState.Unsorted.push_back(DecodeA(P + 1, Code));
            return Ack(Code, 0);
        }
        case ccAddSortedCardB: {
            FState.Sorted[Be16(P)] = DecodeRecord(P + 2, Code);
            return Ack(Code, 0);
        }
        case ccAddUnSortedCardB: {
            if (FState.Unsorted.size() >= UnsortedCapacity) return Ack(Code, 1);
            TCard C = DecodeRecord(P + 5, Code);
            // Only CardNo is replaced; Record keeps the 16 bytes as they came, with their own card
            // number.
            C.CardNo = Be32(P + 1);  // the frame's own card-number field
            FState.Unsorted.push_back(C);
            return Ack(Code, 0);
        }
        case ccReadTransaction: {
            // Status 0 here means that there is nothing to read. A record is only shown, not
            // removed, so the same one comes again until it is acknowledged.
            if (FState.Log.empty()) return Ack(Code, 0);
            return Reply(Code, FState.Log.front());
        }
        case ccSetDoorOpenTime: {
            TDoor *D = DoorAt(P[0]);
            if (!D) return Ack(Code, 1);
            // In seconds. It counts from the next opening on, as a running one has its end already
            // worked out in OpenUntilMs.
            D->OpenTime = Be16(P + 1);
            return Ack(Code, 0);
        }
        case ccSetDoorOpenMode: {
            TDoor *D = DoorAt(P[0]);
            if (!D) return Ack(Code, 1);
            D->OpenMode = P[1];
            return Ack(Code, 0);
        }
        case ccOpenDoorNow: {
            // The door number travels doubled.
            if (P[0] & 1) return Ack(Code, 1);
            // Door 3 comes as 6. An odd value names no door and was refused above.
            const uint8_t Door = P[0] / 2;
            TDoor *D = DoorAt(Door);
            if (!D || D->Mode == TDoorMode::ForcedClosed) return Ack(Code, 1);
            D->LastOpenA = P[1];
            D->LastOpenB = P[2];
            // A door forced open accepts the command and logs it, but needs no timer.
            if (D->Mode == TDoorMode::Normal) {
                D->Opening = true;
                D->OpenUntilMs = FTime.SteadyMs() + int64_t{D->OpenTime} * 1000;
            }
            Append(0, Door, evDoorOpened, Code);
            return Ack(Code, 0);
        }
        case ccForceOpenDoorNow:
        case ccForceCloseDoorNow:
        case ccResumeDoorNormalNow: {
            TDoor *D = DoorAt(P[0]);
            if (!D) return Ack(Code, 1);
            // Ends a timed opening for all three commands; otherwise its rest could show as open
            // after the door returns to normal.
            D->Opening = false;
            if (Code == ccForceOpenDoorNow) {
                D->Mode = TDoorMode::ForcedOpen;
                Append(0, P[0], evForcedOpen, Code);
            } else if (Code == ccForceCloseDoorNow) {
                D->Mode = TDoorMode::ForcedClosed;
                Append(0, P[0], evForcedClosed, Code);
            } else {
                D->Mode = TDoorMode::Normal;
                D->Alarm = false;
                Append(0, P[0], evResumedNormal, Code);
            }
            return Ack(Code, 0);
        }
        case ccGetDoorStatus: {
            // Needed because DoorStateByte calls a missing door closed.
            if (!HasDoor(P[0])) return Ack(Code, 1);
            const uint8_t Data[2] = {P[0], DoorStateByte(P[0])};
            return Reply(Code, Data);
        }
        case ccSendTimeZone: {
            if (P[1] > 2) return Ack(Code, 1);
            TTimeZone &Z = FState.TimeZones[P[0]];
            // The bitmap comes in three parts of 12 bytes: part 2 fills bytes 24-35. Chunks gets
            // one bit per part, so 7 means that all have come, in whatever order. The first part
            // already creates the zone, which InfoValues then counts.
            std::copy(P + 2, P + 14, Z.Bitmap.begin() + 12 * P[1]);
            Z.Chunks |= static_cast<uint8_t>(1u << P[1]);
            return Ack(Code, 0);
        }
        case ccSendTimeTable: {
            auto &T = FState.TimeTables[P[0]];
            std::copy(P + 1, P + 12, T.begin());
            return Ack(Code, 0);
        }
        case ccSendHoliday: {
            const std::array<uint8_t, 4> H = {P[0], P[1], P[2], P[3]};
            // A holiday already stored is accepted without taking a place, even when the list is
            // full, so a table can be sent again.
            if (std::find(FState.Holidays.begin(), FState.Holidays.end(), H) ==
                FState.Holidays.end()) {
                if (FState.Holidays.size() >= HolidayCapacity) return Ack(Code, 1);
                FState.Holidays.push_back(H);
            }
            return Ack(Code, 0);
        }
        case ccSendPinDisableTimeTable: {
            std::array<uint8_t, 16> T;
            std::copy(P, P + 16, T.begin());
            FState.PinDisable = T;
            return Ack(Code, 0);
        }
        case ccSendAutoDoorTimeTable: {
            std::array<uint8_t, 16> T;
            std::copy(P, P + 16, T.begin());
            FState.AutoSchedule = T;
            ++FState.AutoSchedules;
            return Ack(Code, 0);
        }
        case ccSendAntiPassBack: {
            FState.AntiPassBack = TAntiPassBack{Be16(P), P[2], P[3]};
            return Ack(Code, 0);
        }
        case ccSendGroup: {
            // Selector 1: bits 8-15 and table bytes 8-15; 0: the lower half.
            if (P[0] > 1) return Ack(Code, 1);
            TGroup &G = FState.Groups[P[1]];
            if (P[0] == 1) {
                // Each half leaves the other as it is, so they may come in either order: Bits
                // 0x0034 and P[2] of 0x12 give 0x1234. Halves records which have come, 3 being
                // both.
                G.Bits = static_cast<uint16_t>((G.Bits & 0x00FF) | P[2] << 8);
                std::copy(P + 3, P + 11, G.Table.begin() + 8);
                G.Halves |= 2;
            } else {
                G.Bits = static_cast<uint16_t>((G.Bits & 0xFF00) | P[2]);
                std::copy(P + 3, P + 11, G.Table.begin());
                G.Halves |= 1;
            }
            return Ack(Code, 0);
        }
        case ccSetAllowAnyCard: {
            FState.AllowAnyCard = P[4] != 0;
            return Ack(Code, 0);
        }
        case ccBeginSetDeviceID: {
            FState.DeviceIDWindow = true;
            return Ack(Code, 0);
        }
        case ccEndSetDeviceID: {
            FState.DeviceIDWindow = false;
            return Ack(Code, 0);
        }
        case ccSendSetDeviceID: {
            FState.DeviceIDValueB = P[0];
            FState.DeviceIDValueA = P[1];
            // Takes effect at once: the next address-change frame is matched against the new ID.
            std::copy(P + 2, P + 10, FState.DeviceID.begin());
            return Ack(Code, 0);
        }
        case ccSendSetLCDText: {
            std::array<uint8_t, 16> T;
            std::copy(P + 1, P + 17, T.begin());
            FState.LcdText = T;
            return Ack(Code, 0);
        }
        case ccGetControllerInfo: {
            // Two bytes for each of the seven values of InfoValues, high byte first; the size must
            // grow with that array.
            uint8_t Data[14];
            const auto V = InfoValues();
            for (size_t I = 0; I < V.size(); ++I) {
                Data[2 * I] = static_cast<uint8_t>(V[I] >> 8);
                Data[2 * I + 1] = static_cast<uint8_t>(V[I]);
            }
            return Reply(Code, Data);
        }
        // Reached only by codes that have a length above but no case here, namely the two
        // address-change codes, which TSimulator::Handle takes before any controller sees them.
        default: return Ack(Code, 1);
    }
}

// --- the line --------------------------------------------------------------

TSimulator::TSimulator(const TSimOptions &Options, TTimeSource &Time)
    : FRefused(Options.Refused), FDoors(Options.Doors) {
    for (size_t I = 0; I < Options.Addresses.size(); ++I) {
        TDeviceID ID{};
        // IDs go to addresses by position. A controller without one is named after its place, the
        // third SIM00003; the remainder keeps the number to 5 digits, so the text fits in 8 bytes.
        if (I < Options.DeviceIDs.size()) {
            ID = Options.DeviceIDs[I];
        } else {
            char Text[16];
            std::snprintf(Text, sizeof Text, "SIM%05u", static_cast<unsigned>(I + 1) % 100000u);
            ID = *MakeDeviceID(Text);
        }
        FControllers.push_back(
            std::make_unique<TSimController>(Options.Addresses[I], ID, Options.Doors, Time));
        FControllers.back()->SetLogCapacity(Options.LogCapacity);
    }
}

// Address 0 names no controller, so a frame sent there is lost unless it is an address change.
TSimController *TSimulator::Find(uint8_t Address) {
    if (Address == 0) return nullptr;
    for (auto &C : FControllers)
        if (C->State().Address == Address) return C.get();
    return nullptr;
}

// Gives the reply, or nothing when the line stays silent. A broken frame counts only as bad, not
// as handled or unanswered.
std::optional<Bytes> TSimulator::Handle(std::span<const uint8_t> Frame) {
    if (!IsWholeFrame(Frame)) {
        ++FCounters.BadFrames;
        return std::nullopt;
    }
    ++FCounters.Frames;
    const uint8_t Address = Frame[1];
    const uint8_t Code = Frame[2];
    std::optional<Bytes> Reply;
    // These two come before the lookup by address, since they may be sent to address 0 and choose
    // by device ID.
    if (Code == ccSetControllerIDFirst) {
        Reply = SetAddressFirst(Frame);
    } else if (Code == ccSetControllerIDSecond) {
        Reply = SetAddressSecond(Frame);
    } else if (TSimController *C = Find(Address)) {
        // A refused code never reaches the controller, so its state stays as it was.
        if (FRefused.count(Code)) {
            ++FCounters.Refused;
            if (Code != ccAcknowledgeTransaction) Reply = MakeAck(Address, Code, 1);
        } else {
            Reply = C->Handle(Frame);
        }
    }
    if (!Reply) ++FCounters.Unanswered;
    return Reply;
}

// The controllers that an address-change frame names: those whose device ID
// it carries, and (when the frame is not sent to address 0) whose address
// it is sent to.
std::optional<Bytes> TSimulator::SetAddressFirst(std::span<const uint8_t> F) {
    // The payload is the new address in F[4] and the device ID in F[5] to F[12]. The address is
    // only noted here; SetAddressSecond puts it in force.
    if (F[3] != 9) return std::nullopt;
    if (FRefused.count(ccSetControllerIDFirst)) {
        ++FCounters.Refused;
        return std::nullopt;
    }
    const auto ID = F.subspan(5, 8);
    for (auto &C : FControllers) {
        if (!C->MatchesDeviceID(ID)) continue;
        if (F[1] != 0 && F[1] != C->State().Address) continue;
        C->State().PendingAddress = F[4];
    }
    return std::nullopt;
}

// The first controller that fits both ID and address answers, and the search ends there. Without a
// waiting address the frame changes nothing and just asks for the identity.
std::optional<Bytes> TSimulator::SetAddressSecond(std::span<const uint8_t> F) {
    if (F[3] != 8) return std::nullopt;
    const auto ID = F.subspan(4, 8);
    for (auto &C : FControllers) {
        if (!C->MatchesDeviceID(ID)) continue;
        if (F[1] != 0 && F[1] != C->State().Address) continue;
        if (FRefused.count(ccSetControllerIDSecond)) {
            ++FCounters.Refused;
            return MakeAck(C->State().Address, ccSetControllerIDSecond, 1);
        }
        auto &State = C->State();
        if (State.PendingAddress) {
            const uint8_t New = *State.PendingAddress;
            // Cleared before the check below, so a change that is not taken is dropped for good; a
            // repeated second frame then gets the identity reply with the old address.
            State.PendingAddress.reset();
            // Address 0 names no controller, and two controllers must never
            // share an address: such a change is not taken and not answered.
            const TSimController *Holder = Find(New);
            if (New == 0 || (Holder && Holder != C.get())) return std::nullopt;
            State.Address = New;
        }
        return C->IdentityReply();
    }
    return std::nullopt;
}

}  // namespace virede::sim
