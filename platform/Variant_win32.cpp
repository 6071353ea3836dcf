// The range-list reader on Windows: the system's SAFEARRAY functions find
// the elements and VariantChangeType converts each one, on a copy, to a
// 32-bit integer.
#include "Variant.h"

#include <windows.h>
#include <oleauto.h>

#include <cstring>
#include <string>

#include "Errors.h"

namespace virede::platform {

namespace {

// The size of one element of a typed array; 0 for a type that is not read.
// The same types as on every other system.
UINT ElementSize(VARTYPE Type) {
    switch (Type) {
        case VT_I1:
        case VT_UI1: return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL: return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4: return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_DATE:
        case VT_CY: return 8;
        case VT_BSTR: return sizeof(BSTR);
        case VT_DECIMAL: return sizeof(DECIMAL);
        case VT_VARIANT: return sizeof(VARIANT);
        default: return 0;
    }
}

// Whether an element variant holds a type that is read: a value, a value
// by reference, or a reference to one further variant holding either.
bool Readable(const VARIANT &Element, bool MayRefer = true) {
    const VARTYPE Vt = V_VT(&Element);
    if (Vt & VT_ARRAY) return false;
    if (Vt == (VT_VARIANT | VT_BYREF)) {
        const VARIANT *Inner = V_VARIANTREF(&Element);
        return MayRefer && Inner && Readable(*Inner, false);
    }
    const VARTYPE Type = Vt & VT_TYPEMASK;
    if (Type == VT_VARIANT || ElementSize(Type) == 0) return false;
    return !(Vt & VT_BYREF) || V_BYREF(&Element) != nullptr;
}

// Clears a variant that the reader owns when it goes out of scope.
class TOwnedVariant {
public:
    TOwnedVariant() { VariantInit(&FValue); }
    ~TOwnedVariant() { VariantClear(&FValue); }
    TOwnedVariant(const TOwnedVariant &) = delete;
    TOwnedVariant &operator=(const TOwnedVariant &) = delete;
    VARIANT *Get() { return &FValue; }

private:
    VARIANT FValue;
};

// Keeps the array's data locked while it is read.
class TArrayAccess {
public:
    explicit TArrayAccess(SAFEARRAY *Array) : FArray(Array) {
        if (FAILED(SafeArrayAccessData(FArray, &FData)))
            FailVariant("The range list cannot be read");
    }
    ~TArrayAccess() { SafeArrayUnaccessData(FArray); }
    TArrayAccess(const TArrayAccess &) = delete;
    TArrayAccess &operator=(const TArrayAccess &) = delete;
    const unsigned char *Data() const { return static_cast<const unsigned char *>(FData); }

private:
    SAFEARRAY *FArray;
    void *FData = nullptr;
};

// Unsigned 32-bit values above the signed range, which not every
// system's conversion refuses.
bool UnsignedOverflow(const VARIANT &Element) {
    const VARIANT *Value = &Element;
    if (V_VT(Value) == (VT_VARIANT | VT_BYREF)) Value = V_VARIANTREF(Value);
    const VARTYPE Vt = V_VT(Value);
    const VARTYPE Type = Vt & VT_TYPEMASK;
    if (Type != VT_UI4 && Type != VT_UINT) return false;
    const ULONG Unsigned =
        (Vt & VT_BYREF) ? *static_cast<const ULONG *>(V_BYREF(Value)) : V_UI4(Value);
    return Unsigned > 0x7FFFFFFFu;
}

// Converts Source, which the caller owns, through a copy of it.
bool Convert(const VARIANT &Source, int32_t &Out) {
    if (!Readable(Source) || UnsignedOverflow(Source)) return false;
    TOwnedVariant Copy, Result;
    // VariantCopy only reads its source; some headers declare it non-const.
    if (FAILED(VariantCopy(Copy.Get(), const_cast<VARIANT *>(&Source)))) return false;
    if (FAILED(VariantChangeType(Result.Get(), Copy.Get(), 0, VT_I4))) return false;
    Out = V_I4(Result.Get());
    return true;
}

SAFEARRAY *FindArray(const VARIANT &Ranges, VARTYPE &ElementType) {
    const VARIANT *Current = &Ranges;
    for (int Depth = 0; Depth <= VariantDepthLimit; ++Depth) {
        const VARTYPE Vt = V_VT(Current);
        if (Vt == (VT_VARIANT | VT_BYREF)) {
            Current = V_VARIANTREF(Current);
            if (!Current) break;
            continue;
        }
        if (!(Vt & VT_ARRAY)) break;
        ElementType = Vt & VT_TYPEMASK;
        if (Vt & VT_BYREF) return V_ARRAYREF(Current) ? *V_ARRAYREF(Current) : nullptr;
        return V_ARRAY(Current);
    }
    return nullptr;
}

}  // namespace

void ReadRanges(const VIREDE_VARIANT &Ranges, int32_t Count, TRangeFunction OnRange,
                void *Context) {
    if (Count <= 0) return;
    VARTYPE ElementType = VT_EMPTY;
    SAFEARRAY *Array = FindArray(Ranges, ElementType);
    if (!Array) FailVariant("The range list holds no array");
    if (SafeArrayGetDim(Array) != 1) FailVariant("The range list is not an array of one dimension");
    const UINT Size = ElementSize(ElementType);
    if (Size == 0 || SafeArrayGetElemsize(Array) != Size)
        FailVariant("The range list is not an array of numbers or variants");

    LONG Low = 0, High = -1;
    if (FAILED(SafeArrayGetLBound(Array, 1, &Low)) || FAILED(SafeArrayGetUBound(Array, 1, &High)))
        FailVariant("The range list has no bounds");
    const int64_t Needed = 2 * static_cast<int64_t>(Count);
    if (Low > 0) FailElement(0, "does not exist");
    if (High < Needed - 1) FailElement(High < 0 ? 0 : int64_t(High) + 1, "does not exist");

    TArrayAccess Access(Array);
    auto Read = [&](int64_t Index) {
        const unsigned char *Element = Access.Data() + static_cast<size_t>(Index - Low) * Size;
        int32_t Value = 0;
        bool Done;
        if (ElementType == VT_VARIANT) {
            Done = Convert(*reinterpret_cast<const VARIANT *>(Element), Value);
        } else {
            // A view of the element, not owned: it is copied before use and
            // never cleared.
            VARIANT View;
            VariantInit(&View);
            if (ElementType == VT_DECIMAL) {
                // A decimal fills the whole variant; its reserved first
                // field is where the type goes.
                std::memcpy(static_cast<void *>(&V_DECIMAL(&View)), Element, Size);
            } else {
                std::memcpy(static_cast<void *>(&V_BYREF(&View)), Element, Size);
            }
            V_VT(&View) = ElementType;
            Done = Convert(View, Value);
        }
        if (!Done) FailElement(Index, "is not a 32-bit integer value");
        return Value;
    };
    for (int64_t k = 0; k < Count; ++k) {
        const int32_t End = Read(2 * k + 1);
        const int32_t Start = Read(2 * k);
        OnRange(Context, Start, End);
    }
}

}  // namespace virede::platform
