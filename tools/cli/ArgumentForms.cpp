#include "ArgumentForms.h"

#include "common/TimeText.h"

#include <cstdio>

#include "Conversions.h"
#include "Parse.h"

namespace virede::cli {

TForm Form(const std::string &Type, std::function<bool(const std::string &)> Ok,
           const std::string &What) {
    return {Type, CLI::Validator(
                      [Ok, What](std::string &Text) {
                          return Ok(Text) ? std::string() : "'" + Text + "' is not " + What;
                      },
                      "", "form")};
}

namespace {

TForm Number(uint64_t Max) {
    return Form(
        "0.." + std::to_string(Max),
        [Max](const std::string &Text) {
            const auto Value = ParseNumber(Text);
            return Value && *Value <= Max;
        },
        "a number from 0 to " + std::to_string(Max) + " (decimal, or hex behind 0x)");
}

}  // namespace

const TForm &Byte() {
    static const TForm F = Number(255);
    return F;
}
const TForm &Word() {
    static const TForm F = Number(65535);
    return F;
}
const TForm &DWord() {
    static const TForm F = Number(0xFFFFFFFFu);
    return F;
}

const TForm &Card() {
    static const TForm F = Form(
        "CARD", [](const std::string &Text) { return ParseCardNumber(Text).has_value(); },
        "a card number (decimal, 0 to 4294967295)");
    return F;
}

const TForm &Range() {
    static const TForm F = {"HH:MM-HH:MM",
                            CLI::Validator(
                                [](std::string &Text) -> std::string {
                                    common::TRangeFault Fault{};
                                    if (ParseMinuteRange(Text, &Fault)) return {};
                                    if (Fault == common::TRangeFault::Reversed)
                                        return "'" + Text + "' ends before it starts";
                                    return "'" + Text +
                                           "' is not a range of times HH:MM-HH:MM (00:00 to "
                                           "23:59; 24:00 as the end means 23:59)";
                                },
                                "", "form")};
    return F;
}

// The card dates travel as two-digit years counted from 2000.
const TForm &CardDate() {
    static const TForm F = Form(
        "YYYY-MM-DD",
        [](const std::string &Text) {
            const auto Date = ParseDate(Text);
            return Date && Date->Year >= 2000 && Date->Year <= 2099;
        },
        "a date YYYY-MM-DD from 2000-01-01 to 2099-12-31");
    return F;
}

// The summer/winter time frame carries year - 2000 in one byte.
const TForm &SeasonDateTime() {
    static const TForm F = Form(
        "\"YYYY-MM-DD HH:MM\"",
        [](const std::string &Text) {
            const auto Value = ParseDateMinute(Text);
            return Value && Value->Date.Year >= 2000 && Value->Date.Year <= 2255;
        },
        "a date and time \"YYYY-MM-DD HH:MM\" (years 2000 to 2255)");
    return F;
}

TForm HexTable(size_t Count) {
    return Form(
        "HEX*" + std::to_string(Count),
        [Count](const std::string &Text) {
            const auto Bytes = ParseHexBytes(Text);
            return Bytes && Bytes->size() == Count;
        },
        "exactly " + std::to_string(Count) + " bytes in hex (e.g. 0102...)");
}

const TForm &Hex11() {
    static const TForm F = HexTable(11);
    return F;
}

const TForm &Hex16() {
    static const TForm F = HexTable(16);
    return F;
}

const TForm &HexAny() {
    static const TForm F = Form(
        "HEX",
        [](const std::string &Text) {
            const auto Bytes = ParseHexBytes(Text);
            return Bytes && Bytes->size() <= 255;
        },
        "1 to 255 bytes in hex (e.g. \"33 01 02 00 36\")");
    return F;
}

const TForm &CardRecord() {
    static const TForm F = Form(
        "HEX*16|HEX*20",
        [](const std::string &Text) {
            const auto Bytes = ParseHexBytes(Text);
            return Bytes && (Bytes->size() == 16 || Bytes->size() == 20);
        },
        "a card record: 16 bytes in hex (record bytes 4 to 19), or all 20");
    return F;
}

const TForm &Switch() {
    static const TForm F = Form(
        "on|off", [](const std::string &Text) { return ParseSwitch(Text).has_value(); },
        "on or off");
    return F;
}

TForm Text(size_t Max, const std::string &What) {
    return Form(
        "TEXT", [Max](const std::string &Value) { return !Value.empty() && Value.size() <= Max; },
        What + " (1 to " + std::to_string(Max) + " characters)");
}

const TForm &DeviceIdText() {
    static const TForm F = Text(8, "a device ID");
    return F;
}

const TForm &DisplayText() {
    static const TForm F = Text(16, "a display text");
    return F;
}

uint8_t U8(const std::string &Text) { return static_cast<uint8_t>(*ParseNumber(Text)); }
uint16_t U16(const std::string &Text) { return static_cast<uint16_t>(*ParseNumber(Text)); }
uint32_t U32(const std::string &Text) { return static_cast<uint32_t>(*ParseNumber(Text)); }
std::vector<uint8_t> Hex(const std::string &Text) { return *ParseHexBytes(Text); }

TDateTime SeasonValue(const std::string &Text) {
    const TDateMinute V = *ParseDateMinute(Text);
    return ComposeDateTime(V.Date.Year, V.Date.Month, V.Date.Day, V.Hour, V.Minute, 0, 0);
}

std::string CardDateText(const std::string &Text) { return cli::CardDateText(*ParseDate(Text)); }

std::string FormatDateTime(TDateTime Value) {
    const TDateTimeFields F = SplitDateTime(Value);
    return common::DateTimeText(static_cast<int>(F.Year), F.Month, F.Day, F.Hour, F.Minute,
                                F.Second, ' ');
}

}  // namespace virede::cli
