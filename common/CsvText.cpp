#include "common/CsvText.h"

namespace virede::common {

namespace {

// Whether Text would be a formula, or is one with the guard's ' already in
// front (so that a typed ' survives an export and an import).
bool FormulaLike(std::string_view Text) {
    const size_t First = Text.find_first_not_of('\'');
    return First != std::string_view::npos &&
           std::string_view("=+-@\t\r").find(Text[First]) != std::string_view::npos;
}

}  // namespace

void AppendCsvField(std::string &Out, std::string_view Text) {
    const bool Guard = FormulaLike(Text);
    if (Text.find_first_of(",\"\r\n") == std::string_view::npos) {
        if (Guard) Out += '\'';
        Out += Text;
        return;
    }
    Out += '"';
    if (Guard) Out += '\'';
    for (char C : Text) {
        if (C == '"') Out += '"';
        Out += C;
    }
    Out += '"';
}

void UnguardCsvField(std::string &Field) {
    if (!Field.empty() && Field[0] == '\'' && FormulaLike(Field)) Field.erase(0, 1);
}

}  // namespace virede::common
