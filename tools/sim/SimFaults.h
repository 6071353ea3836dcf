// Faults on demand.  Every decision comes from one seeded generator, drawn
// in a fixed order per received frame, so the same seed and the same
// sequence of requests give the same faults whatever else happens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace virede::sim {

struct TFaultConfig {
    double Drop = 0;   // a request is lost before the controller sees it
    double Delay = 0;  // a reply goes out DelayMs late
    int DelayMs = 0;
    double Corrupt = 0;    // one bit of a reply is flipped
    double Split = 0;      // a serial reply goes out in 2 or 3 pieces
    int SplitGapMs = 30;   // the gap between two pieces
    double OtherPort = 0;  // a UDP reply comes from a second socket
};

// What happens to one received frame and its reply.
struct TFaultPlan {
    bool Drop = false;
    int DelayMs = 0;
    bool Corrupt = false;
    size_t CorruptIndex = 0;  // byte of the reply, taken modulo its length
    uint8_t CorruptMask = 0;  // one bit
    // Piece boundaries inside the reply (ascending, each in 1 .. length-1);
    // empty: the reply goes whole.
    std::vector<size_t> SplitAt;
    bool OtherPort = false;
};

// splitmix64: small, fast and the same everywhere.
class TRandom {
public:
    explicit TRandom(uint64_t Seed) : FState(Seed) {}
    uint64_t Next();
    // Uniform in [0, 1).
    double Unit();

private:
    uint64_t FState;
};

// The values drawn for one received frame.
struct TFaultDraw {
    double DropRoll, DelayRoll, CorruptRoll;
    uint64_t CorruptAt, CorruptBit;
    double SplitRoll;
    uint64_t CutA, CutB;
    double OtherRoll;
};

class TFaults {
public:
    TFaults(const TFaultConfig &Config, uint64_t Seed) : FConfig(Config), FRandom(Seed) {}
    // The draw for the next received frame: always the same number of
    // values, whatever the frame and whichever faults are on.
    TFaultDraw Draw();
    // Whether the frame of this draw is lost before the controller sees it.
    bool Dropped(const TFaultDraw &D) const { return D.DropRoll < FConfig.Drop; }
    // What happens to the frame and to its reply of ReplyLength bytes
    // (0: no reply).
    TFaultPlan Resolve(const TFaultDraw &D, size_t ReplyLength) const;
    TFaultPlan Plan(size_t ReplyLength) { return Resolve(Draw(), ReplyLength); }
    const TFaultConfig &Config() const { return FConfig; }
    bool Any() const;

private:
    TFaultConfig FConfig;
    TRandom FRandom;
};

}  // namespace virede::sim
