/*
 * Turns a raw 14-byte record into the decoded form that gets stored and shown. A layout is found
 * by name in a fixed table, and its decoder first splits the bytes into numbers, then adds names
 * and a time text. A code without a name is kept as text with its hex value, so an unknown event
 * or reason still decodes.
 */
#include "records/RecordLayout.h"

#include <chrono>
#include <cstdio>

#include "common/TimeText.h"

namespace virede::gateway {

namespace {

uint32_t Be32(const uint8_t *P) {
    return uint32_t{P[0]} << 24 | uint32_t{P[1]} << 16 | uint32_t{P[2]} << 8 | P[3];
}

// Pads to two lower-case digits: Hex2("event-", 0x7F) gives "event-7f", and 0x05 gives "event-05".
std::string Hex2(const char *Prefix, uint8_t Code) {
    char Buffer[32];
    std::snprintf(Buffer, sizeof Buffer, "%s%02x", Prefix, Code);
    return Buffer;
}

TDecoded DecodeSim(const TRecord &R) {
    const TSimRecord F = TSimRecord::From(R.data());
    TDecoded D;
    D.Door = F.Door;
    const char *Name = F.EventName();
    D.Event = Name ? Name : Hex2("event-", F.Event);
    D.Time = F.Time();
    // For other events Card, Granted and Reason keep their empty state, even though F.Card and
    // F.Reason hold numbers.
    if (F.CardEvent()) {
        D.Card = F.Card;
        D.Granted = F.Event == 0x01;
        const char *Reason = F.ReasonName();
        D.Reason = Reason ? Reason : Hex2("reason-", F.Reason);
    }
    // For door events byte 11 carries the command code: not a reason.
    return D;
}

}  // namespace

TSimRecord TSimRecord::From(const uint8_t *Record) {
    TSimRecord F;
    F.Card = Be32(Record);
    F.Door = Record[4];
    F.Event = Record[5];
    F.Clock = Be32(Record + 6);
    F.Ack = Record[10] != 0;
    F.Reason = Record[11];
    // The bytes widen to int before the shift, so the high one is not lost: 01 02 gives 258.
    F.Tag = static_cast<uint16_t>(Record[12] << 8 | Record[13]);
    return F;
}

const char *TSimRecord::EventName() const {
    switch (Event) {
        case 0x01: return "granted";
        case 0x02: return "denied";
        case 0x10: return "door-opened";
        case 0x11: return "forced-open";
        case 0x12: return "forced-closed";
        case 0x13: return "resumed";
        case 0x20: return "alarm";
        default: return nullptr;
    }
}

const char *TSimRecord::ReasonName() const {
    switch (Reason) {
        case 0x00: return "";
        case 0x01: return "sorted-list";
        case 0x02: return "unsorted-list";
        case 0x03: return "any-card";
        case 0x81: return "unknown-card";
        case 0x82: return "outside-period";
        default: return nullptr;
    }
}

// A wall-clock time of the controller, without a zone.
std::string TSimRecord::Time() const {
    using namespace std::chrono;
    // Clock 3600 gives 2000-01-01T01:00:00.
    const sys_days Epoch = year{2000} / January / 1;
    const sys_seconds At = Epoch + seconds{Clock};
    const sys_days Day = floor<days>(At);
    const year_month_day Date{Day};
    const hh_mm_ss<seconds> Of{At - Day};
    return common::DateTimeText(int(Date.year()), unsigned(Date.month()), unsigned(Date.day()),
                                unsigned(Of.hours().count()), unsigned(Of.minutes().count()),
                                unsigned(Of.seconds().count()));
}

const std::vector<TRecordLayout> &Layouts() {
    // Built once and const, so the pointers FindLayout hands out stay valid.
    static const std::vector<TRecordLayout> All{
        {"sim", &DecodeSim},
    };
    return All;
}

const TRecordLayout *FindLayout(const std::string &Name) {
    for (const TRecordLayout &L : Layouts())
        if (L.Name == Name) return &L;
    return nullptr;
}

uint16_t RecordTag(const TRecord &Record) {
    return static_cast<uint16_t>(Record[12] << 8 | Record[13]);
}

}  // namespace virede::gateway
