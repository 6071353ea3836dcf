// The integer texts and the date-time conversions of link/Conversions.h,
// and the date pairs of the card commands through the in-memory link.
//
// Byte 0 picks the part; the rest is its input.
//   0: integer text: TryStrToInt64 against a reference reading of the
//      grammar, StrToInt64's error, CardNumberFromText's low 32 bits, and
//      the round trip of the decimal text of the value.
//   1: date-time value: SplitDateTime of any 64-bit pattern gives real
//      fields (or the conversion error for what is out of reach) that
//      compose back to the same instant.
//   2: fields: TryComposeDateTime of any seven integers accepts exactly the
//      real dates and times, and the value splits back into them;
//      ComposeDateTime raises the conversion error for the others.
//   3: card dates: AddUnSortedCardA / AddSortedCardA with the input's date
//      texts: either the conversion error with nothing sent, or the three
//      pairs of each text as their integer values' low 8 bits.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Conversions.h"
#include "Errors.h"
#include "MemoryLink.h"

using namespace virede;
using virede::fuzz::TMemoryLink;

namespace {

// The grammar read independently: blanks, a sign, then decimal digits in
// the signed 64-bit range, or "$"/"0x"/"0X" and hexadecimal digits of at
// most 64 significant bits taken as a bit pattern.
std::optional<int64_t> ReferenceInt64(std::string_view T) {
    size_t I = 0;
    while (I < T.size() && T[I] == ' ') ++I;
    bool Negative = false;
    if (I < T.size() && (T[I] == '+' || T[I] == '-')) Negative = T[I++] == '-';
    bool Hex = false;
    if (I < T.size() && T[I] == '$') {
        Hex = true;
        ++I;
    } else if (T.substr(I, 2) == "0x" || T.substr(I, 2) == "0X") {
        Hex = true;
        I += 2;
    }
    const std::string_view Digits = T.substr(I);
    if (Digits.empty()) return std::nullopt;
    if (Hex) {
        size_t Significant = 0;
        bool Leading = true;
        unsigned __int128 V = 0;
        for (char C : Digits) {
            int D;
            if (C >= '0' && C <= '9')
                D = C - '0';
            else if (C >= 'a' && C <= 'f')
                D = C - 'a' + 10;
            else if (C >= 'A' && C <= 'F')
                D = C - 'A' + 10;
            else
                return std::nullopt;
            if (Leading && D == 0) continue;
            Leading = false;
            if (++Significant > 16) return std::nullopt;
            V = V << 4 | static_cast<unsigned>(D);
        }
        const uint64_t Bits = static_cast<uint64_t>(V);
        return static_cast<int64_t>(Negative ? 0 - Bits : Bits);
    }
    __int128 V = 0;
    for (char C : Digits) {
        if (C < '0' || C > '9') return std::nullopt;
        V = V * 10 + (C - '0');
        if (V > (static_cast<__int128>(1) << 63)) return std::nullopt;
    }
    if (Negative) V = -V;
    if (V > INT64_MAX || V < INT64_MIN) return std::nullopt;
    return static_cast<int64_t>(V);
}

void IntegerText(std::string_view T) {
    int64_t Value = 0x5A5A5A5A5A5A5A5A;
    const bool Ok = TryStrToInt64(T, Value);
    const std::optional<int64_t> Want = ReferenceInt64(T);
    FUZZ_CHECK(Ok == Want.has_value(), "'%.*s' accepted %d", static_cast<int>(T.size()), T.data(),
               Ok);
    if (!Ok) {
        FUZZ_CHECK(Value == 0x5A5A5A5A5A5A5A5A, "a failed conversion wrote its result");
        bool Raised = false;
        try {
            (void)StrToInt64(T);
        } catch (const EConvertError &E) {
            Raised = true;
            const std::string Message = "'" + std::string(T) + "' is not a valid integer value";
            // what() ends at the first NUL of the text.
            FUZZ_CHECK(std::string(Message.c_str()) == E.what(), "message '%s'", E.what());
        }
        FUZZ_CHECK(Raised, "StrToInt64 did not raise");
        return;
    }
    FUZZ_CHECK(Value == *Want, "'%.*s' gave %lld, want %lld", static_cast<int>(T.size()), T.data(),
               static_cast<long long>(Value), static_cast<long long>(*Want));
    FUZZ_CHECK(StrToInt64(T) == Value, "StrToInt64 differs");
    FUZZ_CHECK(CardNumberFromText(T) == static_cast<uint32_t>(static_cast<uint64_t>(Value)),
               "card number is not the low 32 bits");
    // The decimal text of the value reads back as the value.
    const std::string Decimal = std::to_string(Value);
    int64_t Back = 0;
    FUZZ_CHECK(TryStrToInt64(Decimal, Back) && Back == Value, "%s does not round-trip",
               Decimal.c_str());
}

bool RealFields(const TDateTimeFields &F) {
    static const int Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (F.Month < 1 || F.Month > 12 || F.Day < 1) return false;
    const bool Leap = F.Year % 4 == 0 && (F.Year % 100 != 0 || F.Year % 400 == 0);
    const int Length = F.Month == 2 && Leap ? 29 : Days[F.Month - 1];
    return F.Day <= Length && F.Hour < 24 && F.Minute < 60 && F.Second < 60 &&
           F.Millisecond < 1000 && F.DayOfWeek < 7;
}

bool SameFields(const TDateTimeFields &A, const TDateTimeFields &B) {
    return A.Year == B.Year && A.Month == B.Month && A.Day == B.Day && A.Hour == B.Hour &&
           A.Minute == B.Minute && A.Second == B.Second && A.Millisecond == B.Millisecond &&
           A.DayOfWeek == B.DayOfWeek;
}

void DateTimeValue(double V) {
    TDateTimeFields F{};
    try {
        F = SplitDateTime(V);
    } catch (const EConvertError &E) {
        FUZZ_CHECK(!std::isfinite(V) || std::fabs(V) > 3.6e8, "%.17g refused: %s", V, E.what());
        FUZZ_CHECK(std::strstr(E.what(), "is not a valid date and time") != nullptr, "message '%s'",
                   E.what());
        return;
    }
    FUZZ_CHECK(std::isfinite(V) && std::fabs(V) <= 3.66e8, "%.17g split", V);
    FUZZ_CHECK(RealFields(F), "%.17g split into %d-%d-%d %d:%d:%d.%d dow %d", V, F.Year, F.Month,
               F.Day, F.Hour, F.Minute, F.Second, F.Millisecond, F.DayOfWeek);
    if (F.Year < 1 || F.Year > 9999) return;
    TDateTime Back = 0;
    FUZZ_CHECK(
        TryComposeDateTime(F.Year, F.Month, F.Day, F.Hour, F.Minute, F.Second, F.Millisecond, Back),
        "fields of %.17g do not compose", V);
    const TDateTimeFields Again = SplitDateTime(Back);
    FUZZ_CHECK(SameFields(F, Again), "%.17g -> %.17g splits differently", V, Back);
    // Away from the ambiguous day before 1899-12-30 (where -0.25 and 0.25
    // are the same instant), the value itself comes back to the millisecond.
    if (V >= 0 || V <= -1)
        FUZZ_CHECK(std::fabs(Back - V) <= 0.6 / 86400000.0 + std::fabs(V) * 1e-15,
                   "%.17g came back as %.17g", V, Back);
}

void Fields(const int32_t *P) {
    const int32_t Year = P[0], Month = P[1], Day = P[2], Hour = P[3], Minute = P[4], Second = P[5],
                  Ms = P[6];
    static const int Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool Real = Year >= 1 && Year <= 9999 && Month >= 1 && Month <= 12 && Day >= 1 && Hour >= 0 &&
                Hour < 24 && Minute >= 0 && Minute < 60 && Second >= 0 && Second < 60 && Ms >= 0 &&
                Ms < 1000;
    if (Real) {
        const bool Leap = Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0);
        Real = Day <= (Month == 2 && Leap ? 29 : Days[Month - 1]);
    }
    TDateTime V = -12345.5;
    const bool Ok = TryComposeDateTime(Year, Month, Day, Hour, Minute, Second, Ms, V);
    FUZZ_CHECK(Ok == Real, "%d-%d-%d %d:%d:%d.%d composed %d", Year, Month, Day, Hour, Minute,
               Second, Ms, Ok);
    bool Raised = false;
    try {
        const TDateTime W = ComposeDateTime(Year, Month, Day, Hour, Minute, Second, Ms);
        FUZZ_CHECK(Ok && W == V, "ComposeDateTime differs");
    } catch (const EConvertError &E) {
        Raised = true;
        FUZZ_CHECK(std::strstr(E.what(), "is not a valid date and time") != nullptr, "message '%s'",
                   E.what());
    }
    FUZZ_CHECK(Raised == !Ok, "ComposeDateTime raised %d", Raised);
    if (!Ok) {
        FUZZ_CHECK(V == -12345.5, "a failed composition wrote its value");
        return;
    }
    const TDateTimeFields F = SplitDateTime(V);
    FUZZ_CHECK(F.Year == Year && F.Month == Month && F.Day == Day && F.Hour == Hour &&
                   F.Minute == Minute && F.Second == Second && F.Millisecond == Ms,
               "%d-%d-%d %d:%d:%d.%d came back as %d-%d-%d %d:%d:%d.%d", Year, Month, Day, Hour,
               Minute, Second, Ms, F.Year, F.Month, F.Day, F.Hour, F.Minute, F.Second,
               F.Millisecond);
    // Day of week, by Zeller's congruence (0 = Sunday).
    int Y = Year, M = Month;
    if (M < 3) {
        M += 12;
        --Y;
    }
    const int H = (Day + 13 * (M + 1) / 5 + Y + Y / 4 - Y / 100 + Y / 400) % 7;  // 0 = Saturday
    FUZZ_CHECK(F.DayOfWeek == (H + 6) % 7, "%d-%d-%d is day %d", Year, Month, Day, F.DayOfWeek);
}

void CardDates(FuzzedDataProvider &In) {
    const bool Sorted = In.ConsumeBool();
    const std::string Start = In.ConsumeRandomLengthString(10);
    const std::string End = In.ConsumeRandomLengthString(10);
    // Exactly sized copies: nothing may be read past a text's end.
    std::unique_ptr<char[]> S(new char[Start.size()]), E(new char[End.size()]);
    std::memcpy(S.get(), Start.data(), Start.size());
    std::memcpy(E.get(), End.data(), End.size());
    const std::string_view StartView(S.get(), Start.size()), EndView(E.get(), End.size());

    TMemoryLink Link;
    static const uint8_t Ack[7] = {0x33, 0x01, 0x25, 0x02, 0x25, 0x00, 0x80};
    Link.AddReply(Ack, sizeof Ack);
    const uint8_t Value32[4] = {1, 2, 3, 4};
    int32_t R = 0;
    bool Raised = false;
    try {
        R = Sorted
                ? Link.AddSortedCardA(5, 0x12345678, Value32, true, 300, StartView, EndView, false)
                : Link.AddUnSortedCardA(0x12345678, Value32, true, 300, StartView, EndView);
    } catch (const EConvertError &) {
        Raised = true;
    }
    // What the pairs should give.
    auto Pairs = [](std::string_view T, uint8_t *Out) {
        if (T.size() < 6) return false;
        for (int I = 0; I < 3; ++I) {
            const auto V = ReferenceInt64(T.substr(2 * static_cast<size_t>(I), 2));
            if (!V) return false;
            Out[I] = static_cast<uint8_t>(*V);
        }
        return true;
    };
    uint8_t Want[6];
    const bool Valid = Pairs(StartView, Want) && Pairs(EndView, Want + 3);
    FUZZ_CHECK(Raised == !Valid, "dates '%s' / '%s' raised %d", Start.c_str(), End.c_str(), Raised);
    if (Raised) {
        FUZZ_CHECK(Link.Sent.empty(), "a card went out with dates that failed");
        return;
    }
    FUZZ_CHECK(Link.Sent.size() == 1 && R == 1, "card result %d", R);
    const size_t At = Sorted ? 17 : 15;
    FUZZ_CHECK(std::memcmp(Link.Sent[0].Bytes.data() + At, Want, 6) == 0,
               "date bytes for '%s' / '%s'", Start.c_str(), End.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    if (Size == 0) return 0;
    const uint8_t Part = Data[0] % 4;
    ++Data;
    --Size;
    switch (Part) {
        case 0: {
            // An exactly sized copy of the text.
            std::unique_ptr<char[]> T(new char[Size]);
            if (Size) std::memcpy(T.get(), Data, Size);
            IntegerText(std::string_view(T.get(), Size));
            break;
        }
        case 1: {
            double V = 0;
            std::memcpy(&V, Data, Size < sizeof V ? Size : sizeof V);
            DateTimeValue(V);
            // The same near the dates a clock holds: whole numbers of
            // milliseconds from the input.
            if (Size >= 12) {
                int32_t Ms;
                std::memcpy(&Ms, Data + 8, 4);
                DateTimeValue(std::trunc(V) + Ms / 86400000.0);
            }
            break;
        }
        case 2: {
            int32_t P[7] = {};
            std::memcpy(P, Data, Size < sizeof P ? Size : sizeof P);
            // Small fields are far more interesting than random ones.
            if (Size > sizeof P && (Data[sizeof P] & 1)) {
                const int32_t Span[7] = {10000, 14, 32, 25, 61, 61, 1001};
                for (int I = 0; I < 7; ++I) P[I] = ((P[I] % Span[I]) + Span[I]) % Span[I];
            }
            Fields(P);
            break;
        }
        case 3: {
            FuzzedDataProvider In(Data, Size);
            CardDates(In);
            break;
        }
    }
    return 0;
}
