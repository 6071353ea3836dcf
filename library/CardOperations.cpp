// The card exports.  The card-number text is converted here; of the 64-bit
// value only the low 32 bits go on.  The host's texts are read only during
// the call.
#include "Conversions.h"
#include "Operations.h"
#include "MessageBox.h"

using namespace virede;
using virede::library::Guarded;
using virede::library::Text;

namespace {
constexpr const char *CardCaption = "VIREDE Exception";

const uint8_t *BytesOf(const void *Pointer) { return static_cast<const uint8_t *>(Pointer); }
}  // namespace

namespace virede::library::op {

// A failure of the library's error class shows a box and gives 0.
int32_t AddSortedCardA(TController &C, uint16_t ListIndex, const char *CardNo, const void *Value32,
                       uint8_t UseDates, int32_t Value16, const char *StartDate,
                       const char *EndDate, uint8_t AltCode) {
    return Guarded(int32_t{0}, [&]() -> int32_t {
        try {
            const uint32_t Card = CardNumberFromText(Text(CardNo));
            return C.AddSortedCardA(ListIndex, Card, BytesOf(Value32), UseDates != 0, Value16,
                                    Text(StartDate), Text(EndDate), AltCode != 0);
        } catch (const EVirede &E) {
            platform::ShowMessageBox(E.what(), CardCaption,
                                     platform::mbOK | platform::mbIconInformation);
            return 0;
        }
    });
}

int32_t AddSortedCardB(TController &C, uint16_t ListIndex, const void *CardRecord) {
    return Guarded(int32_t{-1}, [&] { return C.AddSortedCardB(ListIndex, BytesOf(CardRecord)); });
}

// A failure of the library's error class gives 0 silently.
int32_t AddUnSortedCardA(TController &C, const char *CardNo, const void *Value32, uint8_t UseDates,
                         int32_t Value16, const char *StartDate, const char *EndDate) {
    return Guarded(int32_t{0}, [&]() -> int32_t {
        try {
            const uint32_t Card = CardNumberFromText(Text(CardNo));
            return C.AddUnSortedCardA(Card, BytesOf(Value32), UseDates != 0, Value16,
                                      Text(StartDate), Text(EndDate));
        } catch (const EVirede &) {
            return 0;
        }
    });
}

int32_t AddUnSortedCardB(TController &C, const char *CardNo, const void *CardRecord) {
    return Guarded(int32_t{0}, [&]() -> int32_t {
        try {
            const uint32_t Card = CardNumberFromText(Text(CardNo));
            return C.AddUnSortedCardB(Card, BytesOf(CardRecord));
        } catch (const EVirede &) {
            return 0;
        }
    });
}

}  // namespace virede::library::op
