#include "SimFrame.h"

#include <cctype>
#include <cstdio>

namespace virede::sim {

uint8_t Checksum(std::span<const uint8_t> Data) {
    unsigned Sum = 0;
    for (uint8_t B : Data) Sum += B;
    return static_cast<uint8_t>(Sum);
}

Bytes MakeFrame(uint8_t Address, uint8_t Code, std::span<const uint8_t> Payload) {
    Bytes F;
    F.reserve(Payload.size() + Overhead);
    F.push_back(Header);
    F.push_back(Address);
    F.push_back(Code);
    // The length field is one byte, so a payload must not exceed 255 bytes; TFrameParser accepts
    // no more than MaxPayload.
    F.push_back(static_cast<uint8_t>(Payload.size()));
    F.insert(F.end(), Payload.begin(), Payload.end());
    F.push_back(Checksum(F));
    return F;
}

Bytes MakeFrame(uint8_t Address, uint8_t Code, std::initializer_list<uint8_t> Payload) {
    return MakeFrame(Address, Code, std::span<const uint8_t>(Payload.begin(), Payload.size()));
}

Bytes MakeAck(uint8_t Address, uint8_t Code, uint8_t Status) {
    // Address 1, code 0x22 and status 0 give 33 01 22 02 22 00 and the checksum 7A.
    return MakeFrame(Address, Code, {Code, Status});
}

bool IsWholeFrame(std::span<const uint8_t> Data) {
    // The size test comes first because Data[0] and Data[3] are read without another check.
    if (Data.size() < Overhead || Data[0] != Header) return false;
    if (Data.size() != size_t{Data[3]} + Overhead) return false;
    return Checksum(Data.first(Data.size() - 1)) == Data.back();
}

std::string ToHex(std::span<const uint8_t> Data) {
    std::string Text;
    Text.reserve(Data.size() * 3);
    char Pair[4];
    for (size_t I = 0; I < Data.size(); ++I) {
        std::snprintf(Pair, sizeof Pair, "%02X", Data[I]);
        if (I) Text += ' ';
        Text += Pair;
    }
    return Text;
}

std::optional<Bytes> FromHex(const std::string &Text) {
    Bytes Out;
    // The first digit of a pair, or -1 between pairs. A blank or the end of the text is refused
    // while a digit waits: "33 01" parses, "3 3" does not. Empty text gives an empty result, not a
    // failure.
    int High = -1;
    for (char C : Text) {
        if (std::isspace(static_cast<unsigned char>(C))) {
            if (High >= 0) return std::nullopt;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(C))) return std::nullopt;
        const int V = std::isdigit(static_cast<unsigned char>(C))
                          ? C - '0'
                          : std::tolower(static_cast<unsigned char>(C)) - 'a' + 10;
        if (High < 0) {
            High = V;
        } else {
            Out.push_back(static_cast<uint8_t>(High << 4 | V));
            High = -1;
        }
    }
    if (High >= 0) return std::nullopt;
    return Out;
}

void TFrameParser::Feed(std::span<const uint8_t> Data) {
    FBuffer.insert(FBuffer.end(), Data.begin(), Data.end());
}

std::optional<Bytes> TFrameParser::Next() {
    size_t Start = 0;
    std::optional<Bytes> Found;
    while (Start < FBuffer.size()) {
        if (FBuffer[Start] != Header) {
            ++Start;
            continue;
        }
        const size_t Left = FBuffer.size() - Start;
        if (Left < 4) break;
        const size_t Length = size_t{FBuffer[Start + 3]} + Overhead;
        if (FBuffer[Start + 3] > MaxPayload) {
            ++Start;
            continue;
        }
        if (Left < Length) break;
        const std::span<const uint8_t> Candidate(FBuffer.data() + Start, Length);
        if (IsWholeFrame(Candidate)) {
            Found = Bytes(Candidate.begin(), Candidate.end());
            FDiscarded += Start;
            FBuffer.erase(FBuffer.begin(),
                          FBuffer.begin() + static_cast<std::ptrdiff_t>(Start + Length));
            return Found;
        }
        ++Start;
    }
    FDiscarded += Start;
    FBuffer.erase(FBuffer.begin(), FBuffer.begin() + static_cast<std::ptrdiff_t>(Start));
    return Found;
}

std::vector<Bytes> TFrameParser::Idle() {
    std::vector<Bytes> Frames;
    while (!FBuffer.empty()) {
        FBuffer.erase(FBuffer.begin());
        ++FDiscarded;
        while (auto Frame = Next()) Frames.push_back(std::move(*Frame));
    }
    return Frames;
}

}  // namespace virede::sim
