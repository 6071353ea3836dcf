// Time zones: the day's 288 five-minute slots as a 36-byte bitmap, most
// significant bit first (slot i is bit 0x80 >> (i % 8) of byte i / 8),
// sent in three chunk frames of 12 bytes each.
#include <algorithm>
#include <cstring>

#include "BasicCom.h"
#include "Variant.h"

namespace virede {

namespace {

constexpr int SlotCount = 288;
constexpr int BitmapSize = SlotCount / 8;
constexpr int ChunkSize = 12;
constexpr int MinutesPerSlot = 5;

void SetTimeSlot(int32_t Slot, uint8_t *Bitmap) {
    Bitmap[Slot / 8] |= static_cast<uint8_t>(0x80 >> (Slot % 8));
}

// Sets every slot from the start minute's slot to the end minute's slot,
// both included; nothing when the end's slot lies before the start's.
// Minutes outside the day count as its first or last minute.
void SetTimeSlotRange(int32_t Start, int32_t End, uint8_t *Bitmap) {
    const int32_t First = Start / MinutesPerSlot;
    const int32_t Last = End / MinutesPerSlot;
    // Only the part of the range that lies within the day counts: a range
    // wholly before or after it sets nothing.
    if (Last < First || Last < 0 || First >= SlotCount) return;
    const int32_t From = std::clamp(First, 0, SlotCount - 1);
    const int32_t To = std::clamp(Last, 0, SlotCount - 1);
    for (int32_t Slot = From; Slot <= To; ++Slot) SetTimeSlot(Slot, Bitmap);
}

}  // namespace

int32_t TBasicCom::SendTimeZone(uint8_t Zone, int32_t Count, const VIREDE_VARIANT &Ranges) {
    // The whole bitmap is built before anything is sent: a range list that
    // cannot be read raises here and leaves the controller untouched.
    uint8_t Bitmap[BitmapSize] = {};
    platform::ReadRangeMinutes(Ranges, Count, [&Bitmap](int32_t Start, int32_t End) {
        SetTimeSlotRange(Start, End, Bitmap);
    });
    return SendTimeZoneBitmap(Zone, Bitmap);
}

int32_t TBasicCom::SendTimeZoneMinutes(uint8_t Zone, int32_t Count, const int32_t *Minutes) {
    if (Count > 0 && !Minutes) return 0;
    uint8_t Bitmap[BitmapSize] = {};
    for (int32_t k = 0; k < Count; ++k)
        SetTimeSlotRange(Minutes[2 * int64_t(k)], Minutes[2 * int64_t(k) + 1], Bitmap);
    return SendTimeZoneBitmap(Zone, Bitmap);
}

// Chunk 0 carries slots 0-95 (00:00-07:59), chunk 1 slots 96-191, chunk 2
// slots 192-287; the first chunk that is not accepted ends the download.
int32_t TBasicCom::SendTimeZoneBitmap(uint8_t Zone, const uint8_t *Bitmap) {
    int32_t Result = 1;
    for (uint8_t Chunk = 0; Chunk < BitmapSize / ChunkSize && Result == 1; ++Chunk)
        Result = SendTimeZoneChunk(Zone, Chunk, Bitmap, Chunk * ChunkSize);
    return Result;
}

int32_t TBasicCom::SendTimeZoneChunk(uint8_t Zone, uint8_t Chunk, const uint8_t *Bitmap,
                                     int Offset) {
    uint8_t *P = BeginFrame(ccSendTimeZone, 2 + ChunkSize);
    P[0] = Zone;
    P[1] = Chunk;
    std::memcpy(P + 2, Bitmap + Offset, ChunkSize);
    return StatusResult(Exchange());
}

}  // namespace virede
