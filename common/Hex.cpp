#include "common/Hex.h"

namespace virede::common {

namespace {

int Digit(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

bool Separator(char C) { return C == ' ' || C == ':' || C == '-'; }

}  // namespace

std::string ToHex(const uint8_t *Bytes, size_t Count, THexForm Form) {
    const bool Spaced = Form == THexForm::Spaced;
    const char *Digits = Spaced ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string Text;
    Text.reserve(Count * (Spaced ? 3 : 2));
    for (size_t i = 0; i < Count; ++i) {
        if (Spaced && i) Text += ' ';
        Text += Digits[Bytes[i] >> 4];
        Text += Digits[Bytes[i] & 0x0F];
    }
    return Text;
}

std::optional<std::vector<uint8_t>> ParseHex(std::string_view Text) {
    std::vector<uint8_t> Bytes;
    int High = -1;
    for (const char C : Text) {
        if (Separator(C)) {
            if (High >= 0) return std::nullopt;  // inside a pair
            continue;
        }
        const int D = Digit(C);
        if (D < 0) return std::nullopt;
        if (High < 0) {
            High = D;
        } else {
            Bytes.push_back(static_cast<uint8_t>(High << 4 | D));
            High = -1;
        }
    }
    if (High >= 0) return std::nullopt;
    return Bytes;
}

bool ParseHex(std::string_view Text, uint8_t *Bytes, size_t Count) {
    if (Text.size() != 2 * Count) return false;
    for (size_t i = 0; i < Count; ++i) {
        const int High = Digit(Text[2 * i]), Low = Digit(Text[2 * i + 1]);
        if (High < 0 || Low < 0) return false;
        Bytes[i] = static_cast<uint8_t>(High << 4 | Low);
    }
    return true;
}

}  // namespace virede::common
