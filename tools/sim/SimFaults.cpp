/*
 * Turns a seeded random stream into fault plans for received frames. Draw advances the generator
 * by a fixed number of steps without looking at the rates; Resolve is const and compares the
 * stored values with them. A draw can thus be taken before the reply length is known, and
 * resolving it never shifts later faults.
 */
#include "SimFaults.h"

#include <algorithm>

namespace virede::sim {

uint64_t TRandom::Next() {
    uint64_t Z = (FState += 0x9E3779B97F4A7C15ull);
    Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
    Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
    return Z ^ (Z >> 31);
}

// Keeps 53 bits, which a double holds exactly, so the result never rounds up to 1.0 and a rate of
// 1 always hits.
double TRandom::Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

bool TFaults::Any() const {
    return FConfig.Drop > 0 || FConfig.Delay > 0 || FConfig.Corrupt > 0 || FConfig.Split > 0 ||
           FConfig.OtherPort > 0;
}

TFaultDraw TFaults::Draw() {
    // Nine draws per frame, always in this order.
    TFaultDraw D;
    D.DropRoll = FRandom.Unit();
    D.DelayRoll = FRandom.Unit();
    D.CorruptRoll = FRandom.Unit();
    D.CorruptAt = FRandom.Next();
    D.CorruptBit = FRandom.Next();
    D.SplitRoll = FRandom.Unit();
    D.CutA = FRandom.Next();
    D.CutB = FRandom.Next();
    D.OtherRoll = FRandom.Unit();
    return D;
}

TFaultPlan TFaults::Resolve(const TFaultDraw &D, size_t ReplyLength) const {
    const auto &[DropRoll, DelayRoll, CorruptRoll, CorruptAt, CorruptBit, SplitRoll, CutA, CutB,
                 OtherRoll] = D;
    TFaultPlan P;
    P.Drop = Dropped(D);
    // A length of 0 must leave here, since the modulo below would divide by zero.
    if (P.Drop || ReplyLength == 0) return P;
    if (DelayRoll < FConfig.Delay) P.DelayMs = FConfig.DelayMs;
    if (CorruptRoll < FConfig.Corrupt) {
        P.Corrupt = true;
        P.CorruptIndex = static_cast<size_t>(CorruptAt % ReplyLength);
        P.CorruptMask = static_cast<uint8_t>(1u << (CorruptBit % 8));
    }
    if (SplitRoll < FConfig.Split && ReplyLength >= 2) {
        // Two or three pieces: CutB decides whether a second cut is made.
        const size_t First = 1 + static_cast<size_t>(CutA % (ReplyLength - 1));
        P.SplitAt.push_back(First);
        if (ReplyLength >= 3 && (CutB & 1)) {
            // Bit 0 of CutB is already spent, so it is shifted out. Length 10, CutA 20 and CutB 15
            // give cuts 3 and 8: pieces of 3, 5 and 2 bytes.
            size_t Second = 1 + static_cast<size_t>((CutB >> 1) % (ReplyLength - 1));
            if (Second != First) P.SplitAt.push_back(Second);
            std::sort(P.SplitAt.begin(), P.SplitAt.end());
        }
    }
    P.OtherPort = OtherRoll < FConfig.OtherPort;
    return P;
}

}  // namespace virede::sim
