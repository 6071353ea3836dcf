#include "common/CsvText.h"

namespace virede::common {

void AppendCsvField(std::string &Out, std::string_view Text) {
    if (Text.find_first_of(",\"\r\n") == std::string_view::npos) {
        Out += Text;
        return;
    }
    Out += '"';
    for (char C : Text) {
        if (C == '"') Out += '"';
        Out += C;
    }
    Out += '"';
}

}  // namespace virede::common
