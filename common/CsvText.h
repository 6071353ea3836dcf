// One field of a CSV row, as the gateway's downloads and the command-line
// tool write it.
#pragma once

#include <string>
#include <string_view>

namespace virede::common {

// Text as one CSV field at the end of Out: as it is, or in double quotes
// (each quote doubled) when it holds a comma, a quote or a line break.  A
// text that a spreadsheet would take for a formula (= + - @, a tab or a
// carriage return first, after any ') gets a ' in front, so that it shows
// as the text it is and runs nothing.
void AppendCsvField(std::string &Out, std::string_view Text);

// The other way, for a field read back (an export imported again): the '
// that AppendCsvField put in front of a formula-like text is taken off.
void UnguardCsvField(std::string &Field);

}  // namespace virede::common
