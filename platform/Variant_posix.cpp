// The range-list reader over the library's own VARIANT and SAFEARRAY
// structures: the Automation conversion to a 32-bit integer, done by hand
// and without allocating.
#include "Variant.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

#include "Errors.h"

namespace virede::platform {

namespace {

// Reads pairs of 32-bit integers out of a variant that holds a one-dimensional array and hands
// each pair to a callback. FindArray follows variant references to the array, ReadRanges checks
// its shape and bounds before it touches an element, and each element then goes to Convert, by way
// of ConvertVariant when the elements are variants. Convert picks a helper by type. The converters
// share one contract: they return false with Out unchanged when the value has no 32-bit integer
// form. No state is kept between calls.
constexpr VIREDE_VARTYPE TypeMask = 0x0FFF;

// The size of one element of a typed array; 0 for a type that is not read.
size_t ElementSize(VIREDE_VARTYPE Type) {
    switch (Type) {
        case VIREDE_VT_I1:
        case VIREDE_VT_UI1: return 1;
        case VIREDE_VT_I2:
        case VIREDE_VT_UI2:
        case VIREDE_VT_BOOL: return 2;
        case VIREDE_VT_I4:
        case VIREDE_VT_UI4:
        case VIREDE_VT_INT:
        case VIREDE_VT_UINT:
        case VIREDE_VT_R4: return 4;
        case VIREDE_VT_I8:
        case VIREDE_VT_UI8:
        case VIREDE_VT_R8:
        case VIREDE_VT_DATE:
        case VIREDE_VT_CY: return 8;
        case VIREDE_VT_BSTR: return sizeof(VIREDE_BSTR);
        case VIREDE_VT_DECIMAL: return sizeof(VIREDE_DECIMAL);
        case VIREDE_VT_VARIANT: return sizeof(VIREDE_VARIANT);
        default: return 0;
    }
}

bool FromInt64(int64_t Value, int32_t &Out) {
    if (Value < INT32_MIN || Value > INT32_MAX) return false;
    Out = static_cast<int32_t>(Value);
    return true;
}

bool FromUInt64(uint64_t Value, int32_t &Out) {
    // The top half of the unsigned range is refused: 2147483648 fails here instead of turning
    // negative in the cast.
    if (Value > static_cast<uint64_t>(INT32_MAX)) return false;
    Out = static_cast<int32_t>(Value);
    return true;
}

// To the nearest integer, halves to even.
bool FromDouble(double Value, int32_t &Out) {
    // NaN has to go first: both range comparisons below are false for it, so it would reach a cast
    // with no defined result.
    if (!std::isfinite(Value)) return false;
    // floor leaves a fraction from 0 up to 1 for negative values too, so one test serves both
    // signs. -2.5 gives -3 and 0.5; -3 is odd, so the result is -2. fmod yields -1 for an odd
    // negative, hence the comparison with 0.
    double Rounded = std::floor(Value);
    const double Fraction = Value - Rounded;
    if (Fraction > 0.5 || (Fraction == 0.5 && std::fmod(Rounded, 2.0) != 0.0)) Rounded += 1.0;
    // Tested after rounding: 2147483647.4 is still accepted, while 2147483647.5 goes up to the
    // even 2147483648 and is refused.
    if (Rounded < -2147483648.0 || Rounded > 2147483647.0) return false;
    Out = static_cast<int32_t>(Rounded);
    return true;
}

// Currency is the value times 10000; divided back with halves to even.
bool FromCurrency(int64_t Value, int32_t &Out) {
    // Division truncates toward zero and the remainder takes the value's sign, so each sign has
    // its own correction. 25000 gives 2 and 5000 and stays 2; -35000 gives -3 and -5000, is odd
    // and becomes -4.
    int64_t Quotient = Value / 10000;
    const int64_t Remainder = Value % 10000;
    const bool Odd = (Quotient & 1) != 0;
    if (Remainder > 5000 || (Remainder == 5000 && Odd)) ++Quotient;
    if (Remainder < -5000 || (Remainder == -5000 && Odd)) --Quotient;
    return FromInt64(Quotient, Out);
}

// A decimal is a 96-bit magnitude divided by 10^scale (scale 0..28) with
// a sign bit; rounded to the nearest integer, halves to even.
bool FromDecimal(const VIREDE_DECIMAL &D, int32_t &Out) {
    // The scale limit also keeps Divisor at 10^28 or less, well within 128 bits.
    if (D.scale > 28 || (D.sign & 0x7F) != 0) return false;
    unsigned __int128 Magnitude = (static_cast<unsigned __int128>(D.Hi32) << 64) | D.Lo64;
    unsigned __int128 Divisor = 1;
    for (int i = 0; i < D.scale; ++i) Divisor *= 10;
    unsigned __int128 Quotient = Magnitude / Divisor;
    const unsigned __int128 Remainder = Magnitude % Divisor;
    // Twice the remainder is compared with the divisor, so no half is lost. 25 at scale 1 gives
    // quotient 2 and remainder 5; 10 equals the divisor and 2 is even, so it stays 2.
    const unsigned __int128 Twice = Remainder * 2;
    if (Twice > Divisor || (Twice == Divisor && (Quotient & 1) != 0)) ++Quotient;
    // One more than INT32_MAX passes because it is the magnitude of INT32_MIN; FromInt64 refuses
    // it without the sign. The test must precede the cast, which could cut off high bits.
    if (Quotient > static_cast<unsigned __int128>(INT32_MAX) + 1) return false;
    const int64_t Value = static_cast<int64_t>(Quotient);
    return FromInt64((D.sign & 0x80) ? -Value : Value, Out);
}

bool IsBlank(uint16_t Unit) { return Unit == ' ' || (Unit >= 0x09 && Unit <= 0x0D); }
bool IsDigit(uint16_t Unit) { return Unit >= '0' && Unit <= '9'; }
uint16_t Upper(uint16_t Unit) { return Unit >= 'a' && Unit <= 'z' ? Unit - 'a' + 'A' : Unit; }
int DigitValue(uint16_t Unit, int Base) {
    int V = -1;
    if (Unit >= '0' && Unit <= '9')
        V = Unit - '0';
    else if (Upper(Unit) >= 'A' && Upper(Unit) <= 'F')
        V = Upper(Unit) - 'A' + 10;
    return V < Base ? V : -1;
}

// A numeric text as the Automation conversion reads it in the C locale
// (see the header for the grammar).  Read from the BSTR's own length, up
// to an embedded NUL.
bool FromText(VIREDE_BSTR Text, int32_t &Out) {
    if (!Text) return false;
    uint32_t ByteCount;
    std::memcpy(&ByteCount, reinterpret_cast<const unsigned char *>(Text) - sizeof ByteCount,
                sizeof ByteCount);
    size_t Length = ByteCount / 2;
    for (size_t i = 0; i < Length; ++i)
        if (Text[i] == 0) Length = i;

    size_t Pos = 0;
    auto At = [&](size_t i) -> uint16_t { return i < Length ? Text[i] : 0; };
    auto SkipBlanks = [&] {
        while (Pos < Length && IsBlank(Text[Pos])) ++Pos;
    };
    SkipBlanks();

    // &H hexadecimal or &O octal: the 32 bits of the value, no sign.
    if (At(Pos) == '&' && (Upper(At(Pos + 1)) == 'H' || Upper(At(Pos + 1)) == 'O')) {
        const int Base = Upper(At(Pos + 1)) == 'H' ? 16 : 8;
        Pos += 2;
        uint64_t Value = 0;
        bool Any = false;
        for (int D; (D = DigitValue(At(Pos), Base)) >= 0; ++Pos) {
            Any = true;
            Value = Value * static_cast<uint64_t>(Base) + static_cast<uint64_t>(D);
            if (Value > 0xFFFFFFFFu) return false;
        }
        SkipBlanks();
        if (!Any || Pos != Length) return false;
        Out = static_cast<int32_t>(static_cast<uint32_t>(Value));
        return true;
    }

    // One sign at most: before the number, behind it, or parentheses.
    bool Negative = false, Signed = false, Parenthesised = false;
    if (At(Pos) == '+' || At(Pos) == '-') {
        Negative = Text[Pos++] == '-';
        Signed = true;
        SkipBlanks();
    } else if (At(Pos) == '(') {
        ++Pos;
        Negative = Parenthesised = Signed = true;
        SkipBlanks();
    }

    // Significant digits (leading zeros dropped), and how many of them
    // stand before the decimal point.
    constexpr int MaxDigits = 40;
    uint8_t Digits[MaxDigits];
    int DigitCount = 0;
    int64_t PointPos = 0;
    bool Sticky = false;  // a nonzero digit beyond MaxDigits
    bool AnyDigit = false;
    auto Take = [&](uint16_t Unit, bool BeforePoint) {
        AnyDigit = true;
        const uint8_t D = static_cast<uint8_t>(Unit - '0');
        if (DigitCount == 0 && D == 0) {
            if (!BeforePoint) --PointPos;
            return;
        }
        if (BeforePoint) ++PointPos;
        if (DigitCount < MaxDigits)
            Digits[DigitCount++] = D;
        else if (D != 0)
            Sticky = true;
    };
    // Thousands separators may follow any digit of the whole part.
    while (IsDigit(At(Pos)) || (AnyDigit && At(Pos) == ',')) {
        if (Text[Pos] != ',') Take(Text[Pos], true);
        ++Pos;
    }
    if (At(Pos) == '.') {
        ++Pos;
        while (IsDigit(At(Pos))) Take(Text[Pos++], false);
    }
    if (!AnyDigit) return false;
    if (Upper(At(Pos)) == 'E') {
        ++Pos;
        bool ExpNegative = false;
        if (At(Pos) == '+' || At(Pos) == '-') ExpNegative = Text[Pos++] == '-';
        if (!IsDigit(At(Pos))) return false;
        int64_t Exponent = 0;
        while (IsDigit(At(Pos))) {
            if (Exponent < 100000) Exponent = Exponent * 10 + (Text[Pos] - '0');
            ++Pos;
        }
        PointPos += ExpNegative ? -Exponent : Exponent;
    }
    SkipBlanks();
    if (Parenthesised) {
        if (At(Pos) != ')') return false;
        ++Pos;
    } else if (!Signed && (At(Pos) == '+' || At(Pos) == '-')) {
        Negative = Text[Pos++] == '-';
    }
    SkipBlanks();
    if (Pos != Length) return false;

    if (DigitCount == 0) {
        Out = 0;
        return true;
    }
    if (PointPos > 10) return false;  // at least 10^10
    int64_t Magnitude = 0;
    for (int64_t i = 0; i < PointPos; ++i)
        Magnitude = Magnitude * 10 + (i < DigitCount ? Digits[i] : 0);
    if (PointPos >= 0 && PointPos < DigitCount) {
        const uint8_t Next = Digits[PointPos];
        bool Beyond = Sticky;
        for (int i = static_cast<int>(PointPos) + 1; i < DigitCount; ++i) Beyond |= Digits[i] != 0;
        if (Next > 5 || (Next == 5 && (Beyond || (Magnitude & 1) != 0))) ++Magnitude;
    }
    return FromInt64(Negative ? -Magnitude : Magnitude, Out);
}

// A value of Type whose bytes start at Data.
bool Convert(VIREDE_VARTYPE Type, const void *Data, int32_t &Out) {
    switch (Type) {
        case VIREDE_VT_I1: {
            int8_t V;
            std::memcpy(&V, Data, sizeof V);
            Out = V;
            return true;
        }
        case VIREDE_VT_UI1: {
            uint8_t V;
            std::memcpy(&V, Data, sizeof V);
            Out = V;
            return true;
        }
        case VIREDE_VT_I2:
        case VIREDE_VT_BOOL: {
            int16_t V;
            std::memcpy(&V, Data, sizeof V);
            Out = V;
            return true;
        }
        case VIREDE_VT_UI2: {
            uint16_t V;
            std::memcpy(&V, Data, sizeof V);
            Out = V;
            return true;
        }
        case VIREDE_VT_I4:
        case VIREDE_VT_INT: {
            int32_t V;
            std::memcpy(&V, Data, sizeof V);
            Out = V;
            return true;
        }
        case VIREDE_VT_UI4:
        case VIREDE_VT_UINT: {
            uint32_t V;
            std::memcpy(&V, Data, sizeof V);
            return FromUInt64(V, Out);
        }
        case VIREDE_VT_I8: {
            int64_t V;
            std::memcpy(&V, Data, sizeof V);
            return FromInt64(V, Out);
        }
        case VIREDE_VT_UI8: {
            uint64_t V;
            std::memcpy(&V, Data, sizeof V);
            return FromUInt64(V, Out);
        }
        case VIREDE_VT_R4: {
            float V;
            std::memcpy(&V, Data, sizeof V);
            return FromDouble(V, Out);
        }
        case VIREDE_VT_R8:
        case VIREDE_VT_DATE: {
            double V;
            std::memcpy(&V, Data, sizeof V);
            return FromDouble(V, Out);
        }
        case VIREDE_VT_CY: {
            int64_t V;
            std::memcpy(&V, Data, sizeof V);
            return FromCurrency(V, Out);
        }
        case VIREDE_VT_BSTR: {
            VIREDE_BSTR V;
            std::memcpy(&V, Data, sizeof V);
            return FromText(V, Out);
        }
        case VIREDE_VT_DECIMAL: {
            VIREDE_DECIMAL V;
            std::memcpy(&V, Data, sizeof V);
            return FromDecimal(V, Out);
        }
        default: return false;
    }
}

// An element of an array of VARIANTs: a value, a value held by reference,
// or a reference to one further variant holding either.
bool ConvertVariant(const VIREDE_VARIANT &Element, int32_t &Out, bool MayRefer = true) {
    const VIREDE_VARTYPE Vt = Element.vt;
    if (Vt & VIREDE_VT_ARRAY) return false;
    if (Vt == (VIREDE_VT_VARIANT | VIREDE_VT_BYREF)) {
        if (!MayRefer || !Element.u.pvarVal) return false;
        // Passing false ends the chain after one step, even for a variant that refers to itself.
        return ConvertVariant(*Element.u.pvarVal, Out, false);
    }
    const VIREDE_VARTYPE Type = Vt & TypeMask;
    // VT_VARIANT has a size but no value for Convert; size 0 covers the types that are not read,
    // such as VT_EMPTY.
    if (Type == VIREDE_VT_VARIANT || ElementSize(Type) == 0) return false;
    if (Vt & VIREDE_VT_BYREF) {
        if (!Element.u.byref) return false;
        return Convert(Type, Element.u.byref, Out);
    }
    // A decimal fills the whole variant, its first field standing where
    // the type is.
    if (Type == VIREDE_VT_DECIMAL) return Convert(Type, &Element, Out);
    return Convert(Type, &Element.u, Out);
}

// Returns null on a null pointer, on a variant without an array and on a chain longer than
// VariantDepthLimit, which also ends a cycle. ElementType is written only once an array is found.
const VIREDE_SAFEARRAY *FindArray(const VIREDE_VARIANT &Ranges, VIREDE_VARTYPE &ElementType) {
    const VIREDE_VARIANT *Current = &Ranges;
    for (int Depth = 0; Depth <= VariantDepthLimit; ++Depth) {
        const VIREDE_VARTYPE Vt = Current->vt;
        if (Vt == (VIREDE_VT_VARIANT | VIREDE_VT_BYREF)) {
            Current = Current->u.pvarVal;
            if (!Current) break;
            continue;
        }
        if (!(Vt & VIREDE_VT_ARRAY)) break;
        ElementType = Vt & TypeMask;
        if (Vt & VIREDE_VT_BYREF) return Current->u.pparray ? *Current->u.pparray : nullptr;
        return Current->u.parray;
    }
    return nullptr;
}

}  // namespace

// Pairs are delivered as they are read, so the callback has already seen the earlier ones when a
// later element fails. A Count of zero or less returns without looking at Ranges.
void ReadRanges(const VIREDE_VARIANT &Ranges, int32_t Count, TRangeFunction OnRange,
                void *Context) {
    if (Count <= 0) return;
    VIREDE_VARTYPE ElementType = VIREDE_VT_EMPTY;
    const VIREDE_SAFEARRAY *Array = FindArray(Ranges, ElementType);
    // FailVariant must not return: the next line dereferences Array.
    if (!Array) FailVariant("The range list holds no array");
    if (Array->cDims != 1) FailVariant("The range list is not an array of one dimension");
    const size_t Size = ElementSize(ElementType);
    if (Size == 0 || Array->cbElements != Size)
        FailVariant("The range list is not an array of numbers or variants");

    const int64_t Low = Array->rgsabound[0].lLbound;
    // Computed in 64 bits, as the bound plus the element count can exceed 32. An empty array with
    // lower bound 0 gives -1.
    const int64_t High = Low + static_cast<int64_t>(Array->rgsabound[0].cElements) - 1;
    const int64_t Needed = 2 * static_cast<int64_t>(Count);
    if (Low > 0) FailElement(0, "does not exist");
    // Names the first index that does not exist: bounds 0 to 2 with Count 2 need index 3 and
    // report 3, bounds -5 to -2 report 0.
    if (High < Needed - 1) FailElement(High < 0 ? 0 : High + 1, "does not exist");
    if (!Array->pvData) FailVariant("The range list has no data");

    const unsigned char *Data = static_cast<const unsigned char *>(Array->pvData);
    auto Read = [&](int64_t Index) {
        // Index counts from 0 whatever the lower bound: with Low at -2, index 0 is the third
        // element in storage.
        const unsigned char *Element = Data + static_cast<size_t>(Index - Low) * Size;
        int32_t Value = 0;
        bool Done;
        if (ElementType == VIREDE_VT_VARIANT) {
            VIREDE_VARIANT Copy;
            std::memcpy(static_cast<void *>(&Copy), Element, sizeof Copy);
            Done = ConvertVariant(Copy, Value);
        } else {
            Done = Convert(ElementType, Element, Value);
        }
        if (!Done) FailElement(Index, "is not a 32-bit integer value");
        return Value;
    };
    for (int64_t k = 0; k < Count; ++k) {
        // End is read first, so when both elements of a pair are bad the error names the odd
        // index.
        const int32_t End = Read(2 * k + 1);
        const int32_t Start = Read(2 * k);
        OnRange(Context, Start, End);
    }
}

}  // namespace virede::platform
