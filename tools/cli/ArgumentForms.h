// The forms of the commands' arguments, and the conversions of arguments
// that passed their form.
//
// A form is the type shown in --help (HH:MM, HEX*16, ...) and a check that
// names the form in its message.  The forms are made when first used, so
// that a run makes only those of its command.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "BasicCom.h"

namespace virede::cli {

struct TForm {
    std::string Type;
    CLI::Validator Check;
};

TForm Form(const std::string &Type, std::function<bool(const std::string &)> Ok,
           const std::string &What);

const TForm &Byte();                              // 0..255, decimal or hex behind 0x
const TForm &Word();                              // 0..65535
const TForm &DWord();                             // 0..4294967295
const TForm &Card();                              // a card number
const TForm &Range();                             // HH:MM-HH:MM, not ending before it starts
const TForm &CardDate();                          // YYYY-MM-DD, 2000 to 2099
const TForm &SeasonDateTime();                    // "YYYY-MM-DD HH:MM", 2000 to 2255
TForm HexTable(size_t Count);                     // exactly Count bytes in hex
const TForm &Hex11();                             // HexTable(11)
const TForm &Hex16();                             // HexTable(16)
const TForm &HexAny();                            // 1 to 255 bytes in hex
const TForm &CardRecord();                        // 16 or 20 bytes in hex
const TForm &Switch();                            // on or off
TForm Text(size_t Max, const std::string &What);  // 1 to Max characters
const TForm &DeviceIdText();                      // Text(8, "a device ID")
const TForm &DisplayText();                       // Text(16, "a display text")

// Conversions of texts that passed their form.
uint8_t U8(const std::string &Text);
uint16_t U16(const std::string &Text);
uint32_t U32(const std::string &Text);
std::vector<uint8_t> Hex(const std::string &Text);
TDateTime SeasonValue(const std::string &Text);
// YYYY-MM-DD as the YYMMDD text of the card commands.
std::string CardDateText(const std::string &Text);

// The controller's date-time as "YYYY-MM-DD HH:MM:SS".
std::string FormatDateTime(TDateTime Value);

}  // namespace virede::cli
