// One field of a CSV row, as the gateway's downloads and the command-line
// tool write it.
#pragma once

#include <string>
#include <string_view>

namespace virede::common {

// Text as one CSV field at the end of Out: as it is, or in double quotes
// (each quote doubled) when it holds a comma, a quote or a line break.
void AppendCsvField(std::string &Out, std::string_view Text);

}  // namespace virede::common
