// Frames as the controller sees them: header 0x33, address, command code,
// payload length N, N payload bytes and the additive checksum of all bytes
// before it (N + 5 bytes in all).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace virede::sim {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t Header = 0x33;
inline constexpr size_t Overhead = 5;
// The largest payload whose frame still fits the host's 255-byte buffer.
inline constexpr size_t MaxPayload = 250;

// The low 8 bits of the plain sum of the bytes.
uint8_t Checksum(std::span<const uint8_t> Data);
// A complete frame.
Bytes MakeFrame(uint8_t Address, uint8_t Code, std::span<const uint8_t> Payload);
Bytes MakeFrame(uint8_t Address, uint8_t Code, std::initializer_list<uint8_t> Payload);
// The 7-byte acknowledgement: 33 ADDR CODE 02 CODE STATUS CHK.
Bytes MakeAck(uint8_t Address, uint8_t Code, uint8_t Status);
// True when Data is exactly one frame: header, length byte + 5 bytes and a
// correct checksum.
bool IsWholeFrame(std::span<const uint8_t> Data);

// "33 01 0A"
std::string ToHex(std::span<const uint8_t> Data);
// Parses hexadecimal byte pairs, blanks between them optional.
std::optional<Bytes> FromHex(const std::string &Text);

// Cuts frames out of a byte stream (the serial line).  Bytes before a
// header are skipped; a header whose frame fails the checksum costs only
// its first byte, so that a frame hidden behind garbage is still found.
class TFrameParser {
public:
    void Feed(std::span<const uint8_t> Data);
    // The next complete frame, if one is there.
    std::optional<Bytes> Next();
    // The line went quiet: the partial frame at the front will never be
    // completed.  Abandons it byte by byte and gives the complete frames
    // found behind it; nothing is left pending afterwards.
    std::vector<Bytes> Idle();
    size_t Pending() const { return FBuffer.size(); }
    // Bytes skipped so far because they formed no frame.
    uint64_t Discarded() const { return FDiscarded; }

private:
    Bytes FBuffer;
    uint64_t FDiscarded = 0;
};

}  // namespace virede::sim
