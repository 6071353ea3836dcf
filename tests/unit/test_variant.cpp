// The range-list reader: which variants hold a readable array, and how
// each element becomes a 32-bit integer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "Errors.h"
#include "Variant.h"

namespace virede::test {
namespace {

using platform::ReadRangeMinutes;
using TPairs = std::vector<std::pair<int32_t, int32_t>>;

// A BSTR: the byte count, the UTF-16 units and a terminating NUL.
class TBstr {
public:
    // Three extra units: two hold the 32-bit byte count in front of the text, one is the
    // terminating NUL, which the zero fill supplies. For "480" that makes six units with a byte
    // count of 6; the NUL is not counted.
    explicit TBstr(const std::u16string &Text) : FUnits(Text.size() + 3, 0) {
        const uint32_t Bytes = static_cast<uint32_t>(Text.size() * 2);
        std::memcpy(FUnits.data(), &Bytes, sizeof Bytes);
        for (size_t i = 0; i < Text.size(); ++i) FUnits[2 + i] = Text[i];
    }
    // A BSTR points at the first character, not at the count before it. The buffer belongs to this
    // object, so the pointer is good only while it lives.
    VIREDE_BSTR Get() { return FUnits.data() + 2; }

private:
    std::vector<uint16_t> FUnits;
};

// A one-dimensional SAFEARRAY over a vector of elements.
template <typename T>
class TArray {
public:
    // The element size comes from T and the variant type from the argument, independently of each
    // other, so a test can build an array whose two do not match. FElements is filled before its
    // data pointer is stored in the descriptor.
    TArray(std::vector<T> Elements, VIREDE_VARTYPE Type, int32_t LowerBound = 0)
        : FElements(std::move(Elements)), FType(Type) {
        FArray.cDims = 1;
        FArray.cbElements = sizeof(T);
        FArray.pvData = FElements.data();
        FArray.rgsabound[0].cElements = static_cast<uint32_t>(FElements.size());
        FArray.rgsabound[0].lLbound = LowerBound;
    }
    // A copied descriptor would still point at the elements of the original.
    TArray(const TArray &) = delete;
    TArray &operator=(const TArray &) = delete;

    // A variant holding the array directly.
    VIREDE_VARIANT Direct() {
        // The variant only borrows the descriptor, so the TArray must outlive it.
        VIREDE_VARIANT V{};
        V.vt = VIREDE_VT_ARRAY | FType;
        V.u.parray = &FArray;
        return V;
    }
    // A variant holding it by reference.
    VIREDE_VARIANT ByReference() {
        // The by-reference form needs the address of a pointer to the array. FPointer is a member
        // so that this address stays valid after the call.
        FPointer = &FArray;
        VIREDE_VARIANT V{};
        V.vt = VIREDE_VT_ARRAY | VIREDE_VT_BYREF | FType;
        V.u.pparray = &FPointer;
        return V;
    }
    VIREDE_SAFEARRAY &Raw() { return FArray; }

private:
    std::vector<T> FElements;
    VIREDE_VARTYPE FType;
    VIREDE_SAFEARRAY FArray{};
    VIREDE_SAFEARRAY *FPointer = nullptr;
};

// Stores the address of Target, which therefore has to be a named variant that outlives the
// result.
VIREDE_VARIANT Refer(VIREDE_VARIANT &Target) {
    VIREDE_VARIANT V{};
    V.vt = VIREDE_VT_VARIANT | VIREDE_VT_BYREF;
    V.u.pvarVal = &Target;
    return V;
}

// Count is the number of pairs, not of elements. Pairs are kept in the order in which the reader
// hands them on.
TPairs Read(const VIREDE_VARIANT &V, int32_t Count) {
    TPairs Out;
    ReadRangeMinutes(V, Count, [&](int32_t Start, int32_t End) { Out.push_back({Start, End}); });
    return Out;
}

// An element variant of a given type.
VIREDE_VARIANT Of(VIREDE_VARTYPE Type) {
    // The value part is zeroed, so a pointer type built here and not filled in holds a null
    // pointer. Several failure cases below depend on that.
    VIREDE_VARIANT V{};
    V.vt = Type;
    return V;
}
VIREDE_VARIANT I4(int32_t Value) {
    auto V = Of(VIREDE_VT_I4);
    V.u.lVal = Value;
    return V;
}
VIREDE_VARIANT R8(double Value) {
    auto V = Of(VIREDE_VT_R8);
    V.u.dblVal = Value;
    return V;
}
// Takes the raw scaled integer: 25000 means 2.5.
VIREDE_VARIANT Cy(int64_t Value) {
    auto V = Of(VIREDE_VT_CY);
    V.u.cyVal = Value;
    return V;
}
VIREDE_VARIANT Str(TBstr &Text) {
    auto V = Of(VIREDE_VT_BSTR);
    V.u.bstrVal = Text.Get();
    return V;
}

// Reads one element variant as the first of a pair whose second is 0.
int32_t Convert(const VIREDE_VARIANT &Element) {
    TArray<VIREDE_VARIANT> A({Element, I4(0)}, VIREDE_VT_VARIANT);
    return Read(A.Direct(), 1).at(0).first;
}

TEST(VariantReader, TypedArrayGivesPairsInOrderAndIgnoresSurplusElements) {
    // Two pairs use four elements; the trailing 7 is never asked for.
    TArray<int32_t> A({480, 540, 1020, 1079, 7}, VIREDE_VT_I4);
    EXPECT_EQ(Read(A.Direct(), 2), (TPairs{{480, 540}, {1020, 1079}}));
}

TEST(VariantReader, ReachesTheArrayByReferenceAndThroughReferringVariants) {
    TArray<int32_t> A({1, 2}, VIREDE_VT_I4);
    auto ByRef = A.ByReference();
    EXPECT_EQ(Read(ByRef, 1), (TPairs{{1, 2}}));

    // Each referred-to variant is a named local, because Refer keeps its address. Twice needs two
    // steps to reach the array, and ToByRef ends at a variant that itself holds the array by
    // reference.
    auto Direct = A.Direct();
    auto Once = Refer(Direct);
    auto Twice = Refer(Once);
    auto ToByRef = Refer(ByRef);
    EXPECT_EQ(Read(Once, 1), (TPairs{{1, 2}}));
    EXPECT_EQ(Read(Twice, 1), (TPairs{{1, 2}}));
    EXPECT_EQ(Read(ToByRef, 1), (TPairs{{1, 2}}));
}

TEST(VariantReader, TypedArraysOfOtherElementTypes) {
    TArray<int16_t> Shorts({-3, 1439}, VIREDE_VT_I2);
    EXPECT_EQ(Read(Shorts.Direct(), 1), (TPairs{{-3, 1439}}));

    TArray<double> Doubles({0.5, 1.5, 2.5, -2.5}, VIREDE_VT_R8);
    // Halves go to the even neighbour: 0.5 gives 0, 1.5 gives 2, 2.5 gives 2 and -2.5 gives -2.
    EXPECT_EQ(Read(Doubles.Direct(), 2), (TPairs{{0, 2}, {2, -2}}));

    TArray<uint8_t> Bytes({200, 255}, VIREDE_VT_UI1);
    // Read as signed bytes, these would come out as -56 and -1.
    EXPECT_EQ(Read(Bytes.Direct(), 1), (TPairs{{200, 255}}));

    TBstr A(u"480"), B(u" 540.5 ");
    TArray<VIREDE_BSTR> Texts({A.Get(), B.Get()}, VIREDE_VT_BSTR);
    // Blanks around the number are skipped, and 540.5 is rounded to the even 540.
    EXPECT_EQ(Read(Texts.Direct(), 1), (TPairs{{480, 540}}));
}

// Each element is converted by its own type. The first pair takes a 16-bit integer and a variant
// referring to the double 539.6, which rounds to 540; the second takes a text and an integer held
// by reference.
TEST(VariantReader, ArrayOfVariantsWithMixedElementTypes) {
    TBstr Text(u"1020");
    int32_t Held = 1079;
    auto ByRef = Of(VIREDE_VT_I4 | VIREDE_VT_BYREF);
    ByRef.u.byref = &Held;
    auto Target = R8(539.6);
    auto Referring = Refer(Target);
    auto Short = Of(VIREDE_VT_I2);
    Short.u.iVal = 480;
    TArray<VIREDE_VARIANT> A({Short, Referring, Str(Text), ByRef}, VIREDE_VT_VARIANT);
    EXPECT_EQ(Read(A.Direct(), 2), (TPairs{{480, 540}, {1020, 1079}}));
}

TEST(VariantReader, EveryIntegerTypeAndTheirLimits) {
    // Set writes the one union member that belongs to Type, so each line below pairs a type tag
    // with its field.
    auto Make = [](VIREDE_VARTYPE Type, auto Set) {
        auto V = Of(Type);
        Set(V.u);
        return V;
    };
    using U = decltype(VIREDE_VARIANT::u);
    EXPECT_EQ(Convert(Make(VIREDE_VT_I1, [](U &u) { u.cVal = -128; })), -128);
    EXPECT_EQ(Convert(Make(VIREDE_VT_UI1, [](U &u) { u.bVal = 255; })), 255);
    EXPECT_EQ(Convert(Make(VIREDE_VT_I2, [](U &u) { u.iVal = -32768; })), -32768);
    EXPECT_EQ(Convert(Make(VIREDE_VT_UI2, [](U &u) { u.uiVal = 65535; })), 65535);
    // A true VARIANT_BOOL is -1, and it stays -1 rather than becoming 1.
    EXPECT_EQ(Convert(Make(VIREDE_VT_BOOL, [](U &u) { u.boolVal = -1; })), -1);
    EXPECT_EQ(Convert(Make(VIREDE_VT_I4, [](U &u) { u.lVal = INT32_MIN; })), INT32_MIN);
    EXPECT_EQ(Convert(Make(VIREDE_VT_INT, [](U &u) { u.intVal = 77; })), 77);
    EXPECT_EQ(Convert(Make(VIREDE_VT_UI4, [](U &u) { u.ulVal = INT32_MAX; })), INT32_MAX);
    EXPECT_EQ(Convert(Make(VIREDE_VT_UINT, [](U &u) { u.uintVal = 5; })), 5);
    EXPECT_EQ(Convert(Make(VIREDE_VT_I8, [](U &u) { u.llVal = -1440; })), -1440);
    EXPECT_EQ(Convert(Make(VIREDE_VT_UI8, [](U &u) { u.ullVal = 1439; })), 1439);
    EXPECT_EQ(Convert(Make(VIREDE_VT_R4, [](U &u) { u.fltVal = 3.5f; })), 4);
    // A date is a double counting days; its half rounds to the even 44000 like other fractions.
    EXPECT_EQ(Convert(Make(VIREDE_VT_DATE, [](U &u) { u.date = 44000.5; })), 44000);
}

TEST(VariantReader, FractionsRoundToNearestWithHalvesToEven) {
    const std::pair<double, int32_t> Doubles[] = {{0.5, 0},
                                                  {1.5, 2},
                                                  {2.5, 2},
                                                  {3.5, 4},
                                                  {-0.5, 0},
                                                  {-1.5, -2},
                                                  {-2.5, -2},
                                                  {2.49, 2},
                                                  {2.51, 3},
                                                  {-2.51, -3},
                                                  {2147483647.4, INT32_MAX},
                                                  {-2147483648.5, INT32_MIN}};
    for (auto [In, Out] : Doubles) EXPECT_EQ(Convert(R8(In)), Out) << In;

    // Currency holds the value times 10000.
    const std::pair<int64_t, int32_t> Currency[] = {
        {25000, 2}, {35000, 4}, {25001, 3}, {-25000, -2}, {-35000, -4}, {-25001, -3}, {4999, 0}};
    for (auto [In, Out] : Currency) EXPECT_EQ(Convert(Cy(In)), Out) << In;
}

// Builds a decimal of value (Hi * 2^64 + Lo) / 10^Scale, so Dec(4805, 1) is 480.5. A decimal fills
// the variant from its first byte, unlike the other types, whose value sits behind the type field.
// The type must therefore be written after the copy, which would otherwise overwrite it.
VIREDE_VARIANT Dec(uint64_t Lo, uint8_t Scale, bool Negative = false, uint32_t Hi = 0) {
    VIREDE_DECIMAL D{};
    D.scale = Scale;
    D.sign = Negative ? 0x80 : 0;
    D.Hi32 = Hi;
    D.Lo64 = Lo;
    VIREDE_VARIANT V{};
    std::memcpy(static_cast<void *>(&V), &D, sizeof D);
    V.vt = VIREDE_VT_DECIMAL;  // over the decimal's reserved field
    return V;
}

// What VB6 CDec and .NET decimal pass: the 96-bit value over 10^scale,
// rounded with halves to even, as element variants, by reference and as
// an array of decimals.
TEST(VariantReader, Decimals) {
    const std::pair<VIREDE_VARIANT, int32_t> Cases[] = {{Dec(480, 0), 480},
                                                        {Dec(25, 1), 2},
                                                        {Dec(35, 1), 4},
                                                        {Dec(36, 1, true), -4},
                                                        {Dec(4805, 1), 480},
                                                        {Dec(14395, 1), 1440},
                                                        {Dec(2147483648u, 0, true), INT32_MIN},
                                                        {Dec(0, 10, false, 1), 1844674407},
                                                        {Dec(1, 28), 0}};
    for (auto &[In, Out] : Cases) EXPECT_EQ(Convert(In), Out) << Out;

    VIREDE_DECIMAL Held{};
    Held.Lo64 = 540;
    auto ByRef = Of(VIREDE_VT_DECIMAL | VIREDE_VT_BYREF);
    ByRef.u.pdecVal = &Held;
    EXPECT_EQ(Convert(ByRef), 540);

    VIREDE_DECIMAL A{}, B{};
    A.Lo64 = 4800;
    A.scale = 1;
    B.Lo64 = 540;
    TArray<VIREDE_DECIMAL> Decimals({A, B}, VIREDE_VT_DECIMAL);
    EXPECT_EQ(Read(Decimals.Direct(), 1), (TPairs{{480, 540}}));

    for (const VIREDE_VARIANT &Bad : {Dec(2147483648u, 0), Dec(1, 29), Dec(0, 0, false, 1)})
        EXPECT_THROW(Convert(Bad), EVariantError);
}

TEST(VariantReader, NumericTexts) {
    const std::pair<std::u16string, int32_t> Cases[] = {
        {u"480", 480},
        {u"  -7\t", -7},
        {u"+12", 12},
        {u"2.5", 2},
        {u"3.5", 4},
        {u"2.500000000001", 3},
        {u"-0.5", 0},
        {u"0.0049e2", 0},
        {u"1e3", 1000},
        {u"1439.4", 1439},
        {u".5", 0},
        {u"7.", 7},
        {u"2147483647", INT32_MAX},
        {u"-2147483648", INT32_MIN},
        {u"000000000000123", 123},
        // The further forms of the Automation conversion (C locale).
        {u"&H1E0", 480},
        {u"&h1e0", 480},
        {u" &O740 ", 480},
        {u"&o17", 15},
        {u"&HFFFFFFFF", -1},
        {u"&O37777777777", -1},
        {u"&H7FFFFFFF", INT32_MAX},
        {u"480-", -480},
        {u"  480 -  ", -480},
        {u"480+", 480},
        {u"(480)", -480},
        {u"( 480 )", -480},
        {u"(2.5)", -2},
        {u"- 480", -480},
        {u"0,480", 480},
        {u"1,440", 1440},
        {u"4,80", 480},
        {u"1,,480", 1480},
        {u"480,", 480},
        {u"1,000.5", 1000},
        {u"1,0e3", 10000},
        {u"2147483648-", INT32_MIN},
        {u"(2147483648)", INT32_MIN}};
    for (auto &[Text, Out] : Cases) {
        TBstr B(Text);
        EXPECT_EQ(Convert(Str(B)), Out) << std::string(Text.begin(), Text.end());
    }
}

TEST(VariantReader, ElementsThatDoNotConvertFail) {
    std::vector<VIREDE_VARIANT> Bad = {R8(2147483647.5),
                                       R8(-2147483649.0),
                                       R8(std::numeric_limits<double>::quiet_NaN()),
                                       R8(std::numeric_limits<double>::infinity()),
                                       Cy(int64_t(1) << 60),
                                       Of(VIREDE_VT_EMPTY),
                                       Of(VIREDE_VT_NULL),
                                       Of(VIREDE_VT_DISPATCH),
                                       Of(VIREDE_VT_ERROR),
                                       Of(VIREDE_VT_BSTR) /* null BSTR */,
                                       Of(VIREDE_VT_I4 | VIREDE_VT_BYREF) /* null reference */};
    auto Unsigned = Of(VIREDE_VT_UI4);
    Unsigned.u.ulVal = 0x80000000u;
    Bad.push_back(Unsigned);
    auto Wide = Of(VIREDE_VT_I8);
    Wide.u.llVal = int64_t(1) << 40;
    Bad.push_back(Wide);
    TArray<int32_t> Inner({1, 2}, VIREDE_VT_I4);
    Bad.push_back(Inner.Direct());  // an array as an element

    const std::u16string BadTexts[] = {u"",
                                       u"  ",
                                       u"12x",
                                       u"1e",
                                       u"--1",
                                       u"1 2",
                                       u"0x10",
                                       u".",
                                       u"2147483648",
                                       u"-2147483649",
                                       u",480",
                                       u",",
                                       u"&740",
                                       u"&H",
                                       u"& H10",
                                       u"&H-1",
                                       u"&HF.8",
                                       u"&Hg",
                                       u"&H100000000",
                                       u"&O8",
                                       u"&O40000000000",
                                       u"-&H10",
                                       u"-480-",
                                       u"+480-",
                                       u"(480",
                                       u"480)",
                                       u"480 )",
                                       u"()",
                                       u"(-480)",
                                       u"-(480)",
                                       u"(480)-",
                                       u"$480",
                                       u"&B101"};
    std::vector<TBstr> Texts;
    Texts.reserve(std::size(BadTexts));
    for (auto &T : BadTexts) Texts.emplace_back(T);
    for (auto &T : Texts) Bad.push_back(Str(T));

    for (size_t i = 0; i < Bad.size(); ++i)
        EXPECT_THROW(Convert(Bad[i]), EVariantError) << "case " << i;
}

TEST(VariantReader, ShapesThatHoldNoReadableArrayFail) {
    auto Scalar = I4(5);
    EXPECT_THROW(Read(Scalar, 1), EVariantError);
    EXPECT_THROW(Read(Of(VIREDE_VT_EMPTY), 1), EVariantError);

    // The type announces an array, but the zeroed value makes its pointer null.
    auto NullArray = Of(VIREDE_VT_ARRAY | VIREDE_VT_I4);
    EXPECT_THROW(Read(NullArray, 1), EVariantError);

    // A variant that refers to itself ends at the depth limit.
    VIREDE_VARIANT Loop{};
    Loop.vt = VIREDE_VT_VARIANT | VIREDE_VT_BYREF;
    Loop.u.pvarVal = &Loop;
    EXPECT_THROW(Read(Loop, 1), EVariantError);

    // Two dimensions.
    struct {
        VIREDE_SAFEARRAY Head;
        VIREDE_SAFEARRAYBOUND Second;
    } TwoDims{};
    int32_t Data[4] = {1, 2, 3, 4};
    TwoDims.Head.cDims = 2;
    // Element size, data and bounds are consistent, which leaves the number of dimensions as the
    // reason for the failure.
    TwoDims.Head.cbElements = 4;
    TwoDims.Head.pvData = Data;
    TwoDims.Head.rgsabound[0] = {2, 0};
    TwoDims.Second = {2, 0};
    auto V = Of(VIREDE_VT_ARRAY | VIREDE_VT_I4);
    V.u.parray = &TwoDims.Head;
    EXPECT_THROW(Read(V, 1), EVariantError);

    // An element size that does not match the element type.
    TArray<int32_t> Mismatch({1, 2}, VIREDE_VT_I2);
    EXPECT_THROW(Read(Mismatch.Direct(), 1), EVariantError);
    TArray<int32_t> Untyped({1, 2}, VIREDE_VT_EMPTY);
    EXPECT_THROW(Read(Untyped.Direct(), 1), EVariantError);
}

TEST(VariantReader, ElementsAreIndexedAbsolutely) {
    // Lower bound 1: element 0 does not exist.
    TArray<int32_t> FromOne({480, 540, 600}, VIREDE_VT_I4, 1);
    EXPECT_THROW(Read(FromOne.Direct(), 1), EVariantError);
    // Lower bound -1: element 0 is the array's second entry.
    TArray<int32_t> FromMinusOne({9, 480, 540}, VIREDE_VT_I4, -1);
    EXPECT_EQ(Read(FromMinusOne.Direct(), 1), (TPairs{{480, 540}}));
    // Too few elements for the count: nothing is handed on.
    TArray<int32_t> Short({1, 2, 3}, VIREDE_VT_I4);
    TPairs Seen;
    EXPECT_THROW(ReadRangeMinutes(Short.Direct(), 2,
                                  [&](int32_t S, int32_t E) {
                                      Seen.push_back({S, E});
                                  }),
                 EVariantError);
    EXPECT_TRUE(Seen.empty());
}

TEST(VariantReader, NoRangesMeansTheVariantIsNotLookedAt) {
    auto Broken = Of(VIREDE_VT_ARRAY | VIREDE_VT_I4);  // null array
    // The same variant fails in the test of unreadable shapes with a count of 1. A count of zero
    // or less returns before the variant is examined.
    EXPECT_TRUE(Read(Broken, 0).empty());
    EXPECT_TRUE(Read(Broken, -5).empty());
    EXPECT_TRUE(Read(Of(VIREDE_VT_EMPTY), 0).empty());
}

TEST(VariantReader, TheCallersVariantAndArrayAreLeftAsTheyWere) {
    TBstr Text(u"540");
    TArray<VIREDE_VARIANT> A({I4(480), Str(Text)}, VIREDE_VT_VARIANT);
    auto V = A.Direct();
    // A copy of the descriptor, not of the elements. The byte comparisons cover the descriptor and
    // the outer variant, and the check on the first character covers the text, which the reader
    // must parse in place without changing it.
    VIREDE_SAFEARRAY Before = A.Raw();
    VIREDE_VARIANT VBefore = V;
    EXPECT_EQ(Read(V, 1), (TPairs{{480, 540}}));
    EXPECT_EQ(std::memcmp(&Before, &A.Raw(), sizeof Before), 0);
    EXPECT_EQ(std::memcmp(&VBefore, &V, sizeof V), 0);
    EXPECT_EQ(Text.Get()[0], u'5');
}

}  // namespace
}  // namespace virede::test
