/*
 * Turns a raw 14-byte record into a TDecoded. A caller picks a layout by name with FindLayout and
 * calls its Decode pointer; for "sim" that is DecodeSim, which reads fixed offsets and looks the
 * codes up in the name tables. A code without a name is kept as hex text, so it is not lost.
 * RecordTag and ToHex work on raw bytes and need no layout.
 */
#include "RecordLayout.h"

#include <chrono>
#include <cstdio>

namespace virede::gateway {

namespace {

uint32_t Be32(const uint8_t *P) {
    // Widened before the shift: as an int, a first byte of 0x80 or more would reach the sign bit.
    return uint32_t{P[0]} << 24 | uint32_t{P[1]} << 16 | uint32_t{P[2]} << 8 | P[3];
}

const char *SimEventName(uint8_t Code) {
    switch (Code) {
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

const char *SimReasonName(uint8_t Code) {
    switch (Code) {
    case 0x00: return "";
    // A known code with no text: Reason stays empty, while nullptr makes DecodeSim write
    // "reason-NN".
    case 0x01: return "sorted-list";
    case 0x02: return "unsorted-list";
    case 0x03: return "any-card";
    case 0x81: return "unknown-card";
    case 0x82: return "outside-period";
    default: return nullptr;
    }
}

std::string Hex2(const char *Prefix, uint8_t Code) {
    char Buffer[32];
    std::snprintf(Buffer, sizeof Buffer, "%s%02x", Prefix, Code);
    return Buffer;
}

// Seconds since 2000-01-01 00:00:00 as "YYYY-MM-DDTHH:MM:SS", a wall-clock
// time of the controller without a zone.
std::string SimTime(uint32_t Seconds) {
    using namespace std::chrono;
    const sys_days Epoch = year{2000} / January / 1;
    // 86461 gives 2000-01-02T00:01:01; the sum is wider than 32 bits, so the largest count does
    // not wrap.
    const sys_seconds At = Epoch + seconds{Seconds};
    const sys_days Day = floor<days>(At);
    const year_month_day Date{Day};
    const hh_mm_ss<seconds> Clock{At - Day};
    char Buffer[48];
    std::snprintf(Buffer, sizeof Buffer, "%04d-%02u-%02uT%02d:%02d:%02d", int(Date.year()),
                  unsigned(Date.month()), unsigned(Date.day()), int(Clock.hours().count()),
                  int(Clock.minutes().count()), int(Clock.seconds().count()));
    return Buffer;
}

TDecoded DecodeSim(const TRecord &R) {
    TDecoded D;
    const uint8_t Code = R[5];
    const bool CardEvent = Code == 0x01 || Code == 0x02;
    D.Door = R[4];
    const char *Name = SimEventName(Code);
    D.Event = Name ? Name : Hex2("event-", Code);
    D.Time = SimTime(Be32(R.data() + 6));
    // Other events leave Card and Granted unset, which TCardSync::Seen relies on to skip them.
    if (CardEvent) {
        D.Card = Be32(R.data());
        D.Granted = Code == 0x01;
        const char *Reason = SimReasonName(R[11]);
        D.Reason = Reason ? Reason : Hex2("reason-", R[11]);
    }
    // For door events byte 11 carries the command code: not a reason.
    return D;
}

}  // namespace

const std::vector<TRecordLayout> &Layouts() {
    // Built once, on the first call, and constant after that, so pointers from FindLayout stay
    // valid.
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

std::string ToHex(const uint8_t *Bytes, size_t Count) {
    static const char Digits[] = "0123456789abcdef";
    std::string Text;
    Text.reserve(Count * 2);
    for (size_t i = 0; i < Count; ++i) {
        // High half first: 0x0a becomes "0a".
        Text += Digits[Bytes[i] >> 4];
        Text += Digits[Bytes[i] & 0x0F];
    }
    return Text;
}

}  // namespace virede::gateway
