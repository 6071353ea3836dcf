// The POSIX range-list reader (platform/Variant.h) on variants built from
// the input.
//
// Every pointer in the structures built here points into memory this
// target owns, and every block is allocated at exactly the size the
// structure describes (array data of cElements x cbElements bytes, a value
// held by reference at the size of its type, BSTRs with their byte count in
// front), so that AddressSanitizer catches any read beyond what the
// SAFEARRAY or the variant describes.  The shapes: arrays held directly, by
// reference, through chains of referring variants (cycles included), of
// any element type and element size, zero, one or two dimensions, any lower
// bound, with no data, and range counts beyond the array.
//
// Checked: only EVariantError escapes; a failure comes before the range it
// belongs to reaches the callback; a success reports exactly Count ranges,
// which for integer arrays are the elements themselves; the caller's
// structures are never changed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Errors.h"
#include "MemoryLink.h"
#include "Variant.h"

using namespace virede;

namespace {

const VIREDE_VARTYPE ElementTypes[] = {
    VIREDE_VT_I1,           VIREDE_VT_UI1,      VIREDE_VT_I2,      VIREDE_VT_UI2,
    VIREDE_VT_I4,           VIREDE_VT_UI4,      VIREDE_VT_INT,     VIREDE_VT_UINT,
    VIREDE_VT_I8,           VIREDE_VT_UI8,      VIREDE_VT_R4,      VIREDE_VT_R8,
    VIREDE_VT_DATE,         VIREDE_VT_CY,       VIREDE_VT_BOOL,    VIREDE_VT_BSTR,
    VIREDE_VT_VARIANT,      VIREDE_VT_EMPTY,    VIREDE_VT_NULL,    VIREDE_VT_ERROR,
    VIREDE_VT_DECIMAL,      VIREDE_VT_DISPATCH, VIREDE_VT_UNKNOWN, 0x0FFF,
    0x0024 /* VT_RECORD */,
};

// The size of a value of Type as Automation stores it; 0 for the types
// whose values this target never builds.
size_t ValueSize(VIREDE_VARTYPE Type) {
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
        case VIREDE_VT_R4:
        case VIREDE_VT_ERROR: return 4;
        case VIREDE_VT_I8:
        case VIREDE_VT_UI8:
        case VIREDE_VT_R8:
        case VIREDE_VT_DATE:
        case VIREDE_VT_CY: return 8;
        case VIREDE_VT_BSTR: return sizeof(VIREDE_BSTR);
        case VIREDE_VT_VARIANT: return sizeof(VIREDE_VARIANT);
        case VIREDE_VT_DECIMAL: return 16;
        default: return 0;
    }
}

// Everything built for one input; freed together.
class TBuilder {
public:
    explicit TBuilder(FuzzedDataProvider &In) : FIn(In) {}

    // A block of exactly Size bytes (a zero-size block still gets its own
    // address, and any read of it is caught).
    uint8_t *Block(size_t Size) {
        FBlocks.emplace_back(new uint8_t[Size]);
        uint8_t *P = FBlocks.back().get();
        if (Size) std::memset(P, 0, Size);
        return P;
    }

    // A BSTR: a 4-byte byte count, the units, a terminating NUL unit.
    VIREDE_BSTR Bstr() {
        if (FIn.ConsumeIntegralInRange<int>(0, 15) == 0) return nullptr;
        std::vector<uint16_t> Units;
        const size_t Count = FIn.ConsumeIntegralInRange<size_t>(0, 24);
        static const char Alphabet[] = "0123456789 +-.eE\t\x00x,$";
        for (size_t I = 0; I < Count; ++I) {
            if (FIn.ConsumeBool())
                Units.push_back(static_cast<uint16_t>(
                    Alphabet[FIn.ConsumeIntegralInRange<size_t>(0, sizeof Alphabet - 2)]));
            else
                Units.push_back(FIn.ConsumeIntegral<uint16_t>());
        }
        const size_t Bytes = 4 + 2 * Units.size() + 2;
        FBlocks.emplace_back(new uint8_t[Bytes]);
        uint8_t *P = FBlocks.back().get();
        const uint32_t ByteCount = static_cast<uint32_t>(2 * Units.size());
        std::memcpy(P, &ByteCount, 4);
        if (!Units.empty()) std::memcpy(P + 4, Units.data(), 2 * Units.size());
        std::memset(P + 4 + 2 * Units.size(), 0, 2);
        return reinterpret_cast<VIREDE_BSTR>(P + 4);
    }

    // A value of Type written at P (which holds ValueSize(Type) bytes).
    void Value(VIREDE_VARTYPE Type, uint8_t *P, int Depth) {
        if (Type == VIREDE_VT_BSTR) {
            VIREDE_BSTR B = Bstr();
            std::memcpy(P, &B, sizeof B);
        } else if (Type == VIREDE_VT_VARIANT) {
            VIREDE_VARIANT V = Variant(Depth + 1);
            std::memcpy(static_cast<void *>(P), &V, sizeof V);
        } else {
            std::vector<uint8_t> Bytes = FIn.ConsumeBytes<uint8_t>(ValueSize(Type));
            std::memset(P, 0, ValueSize(Type));
            if (!Bytes.empty()) std::memcpy(P, Bytes.data(), Bytes.size());
        }
    }

    // A variant as an element of an array of variants, or as the target of
    // a referring variant: a value, a value by reference, a reference to
    // another variant, an array (which the reader must refuse).
    VIREDE_VARIANT Variant(int Depth) {
        VIREDE_VARIANT V{};
        const VIREDE_VARTYPE Type = FIn.PickValueInArray(ElementTypes);
        const int Shape = Depth > 3 ? 0 : FIn.ConsumeIntegralInRange<int>(0, 5);
        switch (Shape) {
            case 0:
            case 1: {  // a value held in the variant itself
                V.vt = Type == VIREDE_VT_VARIANT ? VIREDE_VT_I4 : Type;
                if (V.vt == VIREDE_VT_BSTR) {
                    V.u.bstrVal = Bstr();
                } else if (ValueSize(V.vt) && ValueSize(V.vt) <= 8) {
                    std::vector<uint8_t> Bytes = FIn.ConsumeBytes<uint8_t>(ValueSize(V.vt));
                    if (!Bytes.empty()) std::memcpy(&V.u, Bytes.data(), Bytes.size());
                }
                break;
            }
            case 2: {  // a value by reference, in a block of its exact size
                V.vt = VIREDE_VT_BYREF | Type;
                if (Type == VIREDE_VT_VARIANT) {
                    V.u.pvarVal = Referred(Depth);
                } else if (ValueSize(Type)) {
                    uint8_t *P = Block(ValueSize(Type));
                    Value(Type, P, Depth);
                    V.u.byref = P;
                } else {
                    V.u.byref = FIn.ConsumeBool() ? nullptr : Block(1);
                }
                break;
            }
            case 3: {  // a reference to a variant
                V.vt = VIREDE_VT_VARIANT | VIREDE_VT_BYREF;
                V.u.pvarVal =
                    FIn.ConsumeIntegralInRange<int>(0, 7) == 0 ? nullptr : Referred(Depth);
                break;
            }
            case 4: {  // an array inside the array
                V.vt = VIREDE_VT_ARRAY | Type;
                V.u.parray = Array(Depth + 1, Type);
                break;
            }
            default: {  // a type this target builds no value for, with flags
                V.vt = static_cast<VIREDE_VARTYPE>(FIn.ConsumeIntegral<uint16_t>() &
                                                   ~(VIREDE_VT_BYREF | VIREDE_VT_ARRAY));
                if ((V.vt & 0x0FFF) == VIREDE_VT_BSTR) V.u.bstrVal = Bstr();
                break;
            }
        }
        return V;
    }

    VIREDE_VARIANT *Referred(int Depth) {
        FVariants.emplace_back(new VIREDE_VARIANT(Variant(Depth + 1)));
        return FVariants.back().get();
    }

    // A SAFEARRAY of Type with 0 to 2 dimensions.
    VIREDE_SAFEARRAY *Array(int Depth, VIREDE_VARTYPE Type) {
        const uint16_t Dims = static_cast<uint16_t>(
            FIn.ConsumeIntegralInRange<int>(0, 7) == 0 ? FIn.ConsumeIntegralInRange<int>(0, 2) : 1);
        const size_t Bounds = Dims > 1 ? Dims : 1;
        const size_t Bytes =
            sizeof(VIREDE_SAFEARRAY) + (Bounds - 1) * sizeof(VIREDE_SAFEARRAYBOUND);
        uint8_t *Raw = Block(Bytes);
        auto *A = reinterpret_cast<VIREDE_SAFEARRAY *>(Raw);
        A->cDims = Dims;
        A->fFeatures = FIn.ConsumeIntegral<uint16_t>();
        const size_t Size = ValueSize(Type);
        A->cbElements = FIn.ConsumeIntegralInRange<int>(0, 15) == 0
                            ? FIn.ConsumeIntegralInRange<uint32_t>(0, 32)
                            : static_cast<uint32_t>(Size);
        // The bounds: the first one describes the data; further ones are
        // there for the shape only, with one element each.
        uint32_t Elements = FIn.ConsumeIntegralInRange<uint32_t>(0, 40);
        int32_t Low = 0;
        switch (FIn.ConsumeIntegralInRange<int>(0, 7)) {
            case 0: Low = 1; break;
            case 1: Low = -1; break;
            case 2: Low = FIn.ConsumeIntegral<int32_t>(); break;
            case 3: Low = INT32_MAX; break;
            case 4: Low = INT32_MIN; break;
            default: Low = 0; break;
        }
        A->rgsabound[0].cElements = Elements;
        A->rgsabound[0].lLbound = Low;
        for (size_t I = 1; I < Bounds; ++I) {
            VIREDE_SAFEARRAYBOUND B{1, 0};
            std::memcpy(Raw + sizeof(VIREDE_SAFEARRAY) + (I - 1) * sizeof B, &B, sizeof B);
        }
        if (FIn.ConsumeIntegralInRange<int>(0, 15) == 0) {
            A->pvData = nullptr;
            return A;
        }
        // The data: exactly cElements x cbElements bytes.  Elements are
        // built as Type when the element size is the type's own; otherwise
        // the bytes are raw (and, for pointer types, never dereferenced by
        // a reader that checks the element size).
        uint8_t *Data = Block(static_cast<size_t>(Elements) * A->cbElements);
        A->pvData = Data;
        const bool Typed = A->cbElements == Size && Size != 0;
        const bool Pointers = Type == VIREDE_VT_BSTR || Type == VIREDE_VT_VARIANT;
        for (uint32_t I = 0; I < Elements; ++I) {
            uint8_t *E = Data + static_cast<size_t>(I) * A->cbElements;
            if (Typed) {
                Value(Type, E, Depth);
            } else if (A->cbElements) {
                // Raw bytes where a pointer could be read stay null.
                std::memset(E, 0, A->cbElements);
                if (!Pointers) {
                    std::vector<uint8_t> B = FIn.ConsumeBytes<uint8_t>(A->cbElements);
                    if (!B.empty()) std::memcpy(E, B.data(), B.size());
                }
            }
        }
        return A;
    }

private:
    FuzzedDataProvider &FIn;
    std::vector<std::unique_ptr<uint8_t[]>> FBlocks;
    std::vector<std::unique_ptr<VIREDE_VARIANT>> FVariants;
};

struct TRanges {
    std::vector<std::pair<int32_t, int32_t>> Seen;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    FuzzedDataProvider In(Data, Size);
    TBuilder Build(In);

    // The count: mostly small, sometimes far beyond any array.
    int32_t Count;
    switch (In.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: Count = In.ConsumeIntegral<int32_t>(); break;
        case 1: Count = INT32_MAX; break;
        default: Count = In.ConsumeIntegralInRange<int32_t>(-2, 24); break;
    }

    // The array and the shape around it.
    const VIREDE_VARTYPE Type = In.PickValueInArray(ElementTypes);
    VIREDE_SAFEARRAY *Array = Build.Array(0, Type);
    VIREDE_SAFEARRAY *ArrayPointer = Array;
    VIREDE_VARIANT Holder{};
    const int Shape = In.ConsumeIntegralInRange<int>(0, 3);
    if (Shape == 1) {
        Holder.vt = VIREDE_VT_ARRAY | VIREDE_VT_BYREF | Type;
        Holder.u.pparray = In.ConsumeIntegralInRange<int>(0, 15) == 0 ? nullptr : &ArrayPointer;
    } else if (Shape == 3) {
        Holder = Build.Variant(0);  // no array at all
    } else {
        Holder.vt = VIREDE_VT_ARRAY | Type;
        Holder.u.parray = Array;
    }
    // A chain of referring variants in front of it (Shape 2), possibly
    // closing on itself.
    std::vector<VIREDE_VARIANT> Chain;
    bool Cycle = false;
    if (Shape == 2) {
        const size_t Links = In.ConsumeIntegralInRange<size_t>(1, 20);
        Chain.resize(Links);
        Cycle = In.ConsumeIntegralInRange<int>(0, 7) == 0;
        for (size_t I = 0; I < Links; ++I) {
            Chain[I].vt = VIREDE_VT_VARIANT | VIREDE_VT_BYREF;
            Chain[I].u.pvarVal = I + 1 < Links ? &Chain[I + 1] : Cycle ? &Chain[0] : &Holder;
        }
    }
    const VIREDE_VARIANT &Top = Chain.empty() ? Holder : Chain[0];

    // What the reader must leave alone.
    const VIREDE_VARIANT TopBefore = Top;
    const VIREDE_SAFEARRAY ArrayBefore = *Array;
    const size_t DataSize =
        Array->pvData ? static_cast<size_t>(Array->rgsabound[0].cElements) * Array->cbElements : 0;
    std::vector<uint8_t> DataBefore(DataSize);
    if (DataSize) std::memcpy(DataBefore.data(), Array->pvData, DataSize);

    TRanges Got;
    bool Failed = false;
    try {
        platform::ReadRangeMinutes(
            Top, Count, [&Got](int32_t Start, int32_t End) { Got.Seen.emplace_back(Start, End); });
    } catch (const EVariantError &E) {
        Failed = true;
        if (std::getenv("VIREDE_FUZZ_VERBOSE")) std::fprintf(stderr, "raised: %s\n", E.what());
    }
    if (std::getenv("VIREDE_FUZZ_VERBOSE"))
        std::fprintf(
            stderr,
            "shape %d, type %d, %d dimensions, bounds %u from %d, count %d: %s, %zu ranges\n",
            Shape, Type, Array->cDims, Array->rgsabound[0].cElements, Array->rgsabound[0].lLbound,
            Count, Failed ? "failed" : "read", Got.Seen.size());

    FUZZ_CHECK(std::memcmp(&TopBefore, &Top, sizeof Top) == 0, "the variant was changed");
    FUZZ_CHECK(std::memcmp(&ArrayBefore, Array, sizeof ArrayBefore) == 0, "the array was changed");
    FUZZ_CHECK(DataSize == 0 || std::memcmp(DataBefore.data(), Array->pvData, DataSize) == 0,
               "the array data was changed");

    if (Count <= 0) {
        FUZZ_CHECK(!Failed && Got.Seen.empty(), "a count of %d read the variant", Count);
        return 0;
    }
    if (Failed) {
        FUZZ_CHECK(Got.Seen.size() < static_cast<size_t>(Count), "failed after all %d ranges",
                   Count);
        return 0;
    }
    FUZZ_CHECK(Got.Seen.size() == static_cast<size_t>(Count), "%zu ranges for a count of %d",
               Got.Seen.size(), Count);
    // A variant of shape 3 may refer to an array of its own, not checked
    // here.  Otherwise a success needs the array within the reach of the
    // chain, of one dimension, holding elements 0 .. 2*Count-1.
    if (Shape == 3) return 0;
    const bool Reached = Shape != 2 || (!Cycle && Chain.size() <= 16);
    FUZZ_CHECK(Reached, "read %d ranges through %zu links (cycle %d)", Count, Chain.size(), Cycle);
    FUZZ_CHECK(Array->cDims == 1, "read an array of %d dimensions", Array->cDims);
    const int64_t Low = Array->rgsabound[0].lLbound;
    const int64_t Elements = Array->rgsabound[0].cElements;
    FUZZ_CHECK(Low <= 0 && Low + Elements >= 2 * int64_t{Count},
               "read %d ranges from bounds %lld, %lld", Count, static_cast<long long>(Low),
               static_cast<long long>(Elements));
    // Integer arrays give their elements as they are.
    if (Type == VIREDE_VT_I4 || Type == VIREDE_VT_I2 || Type == VIREDE_VT_UI1) {
        const uint8_t *D = static_cast<const uint8_t *>(Array->pvData);
        auto At = [&](int64_t Index) -> int32_t {
            const uint8_t *E = D + (Index - Low) * Array->cbElements;
            if (Type == VIREDE_VT_UI1) return *E;
            if (Type == VIREDE_VT_I2) {
                int16_t V;
                std::memcpy(&V, E, 2);
                return V;
            }
            int32_t V;
            std::memcpy(&V, E, 4);
            return V;
        };
        for (int32_t K = 0; K < Count; ++K)
            FUZZ_CHECK(Got.Seen[K].first == At(2 * K) && Got.Seen[K].second == At(2 * K + 1),
                       "range %d is (%d, %d)", K, Got.Seen[K].first, Got.Seen[K].second);
    }
    return 0;
}
