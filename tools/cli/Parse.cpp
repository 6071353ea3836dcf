#include "Parse.h"

#include <cctype>
#include <cstdio>

namespace virede::cli {

namespace {

bool IsDigit(char C) { return C >= '0' && C <= '9'; }

int HexValue(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<uint64_t> ParseNumber(std::string_view Text) {
    // A bare "0x" is too short for this branch and fails below as a decimal, at the 'x'.
    if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
        Text.remove_prefix(2);
        // Sixteen hex digits fill 64 bits exactly. Leading zeros count towards the limit.
        if (Text.size() > 16) return std::nullopt;
        uint64_t Value = 0;
        for (char C : Text) {
            const int H = HexValue(C);
            if (H < 0) return std::nullopt;
            Value = Value * 16 + static_cast<uint64_t>(H);
        }
        return Value;
    }
    // Nineteen nines still fit in 64 bits, while twenty digits might not; larger values have to be
    // written in hex.
    if (Text.empty() || Text.size() > 19) return std::nullopt;
    uint64_t Value = 0;
    for (char C : Text) {
        if (!IsDigit(C)) return std::nullopt;
        Value = Value * 10 + static_cast<uint64_t>(C - '0');
    }
    return Value;
}

std::optional<uint32_t> ParseCardNumber(std::string_view Text) {
    if (Text.empty() || Text.size() > 10) return std::nullopt;
    // Ten digits can exceed 32 bits, so the sum is kept in 64 and compared afterwards: 4294967295
    // passes, 4294967296 does not.
    uint64_t Value = 0;
    for (char C : Text) {
        if (!IsDigit(C)) return std::nullopt;
        Value = Value * 10 + static_cast<uint64_t>(C - '0');
    }
    if (Value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<uint32_t>(Value);
}

std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view Text) {
    // The tool also takes a leading 0x, and commas or tabs between pairs,
    // as people paste bytes from other tools; the rest is the shared form.
    if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X'))
        Text.remove_prefix(2);
    std::string Plain(Text);
    for (char &C : Plain)
        if (C == ',' || C == '\t') C = ' ';
    auto Bytes = common::ParseHex(Plain);
    if (!Bytes || Bytes->empty()) return std::nullopt;
    return Bytes;
}

std::string CardDateText(const TDate &D) {
    char Buffer[16];
    std::snprintf(Buffer, sizeof Buffer, "%02d%02d%02d", D.Year % 100, D.Month, D.Day);
    return Buffer;
}

std::optional<bool> ParseSwitch(std::string_view Text) {
    std::string Lower;
    // The cast matters: std::tolower is undefined for negative values other than EOF, which a
    // plain char may hold.
    for (char C : Text) Lower += static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    if (Lower == "on" || Lower == "yes" || Lower == "true" || Lower == "1") return true;
    if (Lower == "off" || Lower == "no" || Lower == "false" || Lower == "0") return false;
    return std::nullopt;
}

std::string ToHex(const uint8_t *Bytes, size_t Count) {
    return common::ToHex(Bytes, Count, common::THexForm::Spaced);
}

}  // namespace virede::cli
