// Card registration: the sorted and the unsorted card list, each from
// separate fields (A form) or from a record laid out by the host (B form).
#include <string>

#include "BasicCom.h"
#include "Conversions.h"
#include "Errors.h"

namespace virede {

namespace {

// The validity period used when the caller gives none: 2000-01-01 to
// 2063-12-31.
constexpr std::string_view DefaultStartDate = "000101";
constexpr std::string_view DefaultEndDate = "631231";

void PutCardNumber(uint8_t *P, uint32_t CardNo) {
    P[0] = static_cast<uint8_t>(CardNo >> 24);
    P[1] = static_cast<uint8_t>(CardNo >> 16);
    P[2] = static_cast<uint8_t>(CardNo >> 8);
    P[3] = static_cast<uint8_t>(CardNo);
}

// Value32 goes from its last byte to its first; Value16 as
// (Value16 / 256) & 0xFF, Value16 & 0xFF.
void PutValues(uint8_t *P, const uint8_t *Value32, int32_t Value16) {
    P[0] = Value32[3];
    P[1] = Value32[2];
    P[2] = Value32[1];
    P[3] = Value32[0];
    P[4] = static_cast<uint8_t>((Value16 / 256) & 0xFF);
    P[5] = static_cast<uint8_t>(Value16 & 0xFF);
}

// A YYMMDD text as three bytes holding the numbers themselves (no range
// check); characters after the sixth are ignored.  A shorter text or a
// pair that is not an integer raises EConvertError.
void PutDate(uint8_t *P, std::string_view Text) {
    if (Text.size() < 6) throw EConvertError("'" + std::string(Text) + "' is not a valid date");
    for (int I = 0; I < 3; ++I)
        P[I] = static_cast<uint8_t>(StrToInt64(Text.substr(static_cast<size_t>(2 * I), 2)));
}

void PutDates(uint8_t *P, bool UseDates, std::string_view StartDate, std::string_view EndDate) {
    PutDate(P, UseDates ? StartDate : DefaultStartDate);
    PutDate(P + 3, UseDates ? EndDate : DefaultEndDate);
}

// The 16 record bytes 19 down to 4.
void PutRecord(uint8_t *P, const uint8_t *CardRecord) {
    for (int K = 0; K < 16; ++K) P[K] = CardRecord[19 - K];
}

}  // namespace

// Payload: ListIndex (MSB first), 0, card number (MSB first), Value32,
// Value16, start date, end date.  Command 0x34 instead of 0x24 when AltCode
// is set.  Length result.  A NULL Value32 gives 0 with nothing sent; a date
// text that does not convert raises EConvertError with nothing sent.
int32_t TBasicCom::AddSortedCardA(uint16_t ListIndex, uint32_t CardNo, const uint8_t *Value32,
                                  bool UseDates, int32_t Value16, std::string_view StartDate,
                                  std::string_view EndDate, bool AltCode) {
    if (!Value32) return 0;
    uint8_t *P = BeginFrame(AltCode ? ccAddSortedCardAAlt : ccAddSortedCardA, 19);
    P[0] = static_cast<uint8_t>(ListIndex >> 8);
    P[1] = static_cast<uint8_t>(ListIndex);
    P[2] = 0;
    PutCardNumber(P + 3, CardNo);
    PutValues(P + 7, Value32, Value16);
    PutDates(P + 13, UseDates, StartDate, EndDate);
    return LengthResult(Exchange());
}

// Payload: ListIndex (MSB first), record bytes 19 down to 4.  Length
// result; a NULL CardRecord gives 0 with nothing sent.
int32_t TBasicCom::AddSortedCardB(uint16_t ListIndex, const uint8_t *CardRecord) {
    if (!CardRecord) return 0;
    uint8_t *P = BeginFrame(ccAddSortedCardB, 18);
    P[0] = static_cast<uint8_t>(ListIndex >> 8);
    P[1] = static_cast<uint8_t>(ListIndex);
    PutRecord(P + 2, CardRecord);
    return LengthResult(Exchange());
}

// Payload: 0, card number, Value32, Value16, start date, end date.  As
// AddSortedCardA otherwise.
int32_t TBasicCom::AddUnSortedCardA(uint32_t CardNo, const uint8_t *Value32, bool UseDates,
                                    int32_t Value16, std::string_view StartDate,
                                    std::string_view EndDate) {
    if (!Value32) return 0;
    uint8_t *P = BeginFrame(ccAddUnSortedCardA, 17);
    P[0] = 0;
    PutCardNumber(P + 1, CardNo);
    PutValues(P + 5, Value32, Value16);
    PutDates(P + 11, UseDates, StartDate, EndDate);
    return LengthResult(Exchange());
}

// Payload: 0, card number, record bytes 19 down to 4.  Length result; a
// NULL CardRecord gives 0 with nothing sent.
int32_t TBasicCom::AddUnSortedCardB(uint32_t CardNo, const uint8_t *CardRecord) {
    if (!CardRecord) return 0;
    uint8_t *P = BeginFrame(ccAddUnSortedCardB, 21);
    P[0] = 0;
    PutCardNumber(P + 1, CardNo);
    PutRecord(P + 5, CardRecord);
    return LengthResult(Exchange());
}

}  // namespace virede
