// 32-bit Windows only: the DLL finds the unwind entries of its own code in
// its own image, without the unwinder's registry of unwind tables.
//
// On i686 the compiler's C++ runtime, which the DLL links statically,
// unwinds with DWARF tables (the .eh_frame section).  Its unwinder asks
// _Unwind_Find_FDE for the entry of each frame, and the runtime's version
// of that function searches a registry that the start-up code fills.  That
// version does not suit a DLL:
//   - The start-up code registers the tables with the shared MinGW runtime
//     (libgcc_s_dw2-1.dll) instead when that DLL is already in the process,
//     as it is in a host built with MinGW's defaults.  The DLL's own
//     unwinder then knows no table at all, finds no handler for the DLL's
//     first exception and ends the process (status 3).
//   - The registry's lock takes a semaphore that is never given back, one
//     per load of the DLL.
// The version here, linked ahead of the runtime's (so that the runtime's
// registry is not linked at all), reads the DLL's own .eh_frame section,
// found from the image's section headers, into a table sorted by address
// on the first exception and searches that.  The registration calls of the
// start-up code are accepted and have nothing to do.  The frames of other
// modules are never unwound by this unwinder: every export catches every
// error before it returns to the host.
#include "UnwindTables.h"

#ifdef VIREDE_DWARF_UNWIND_TABLES

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The start of the DLL's own image (its DOS header), from the linker; no
// bound, as the headers and sections follow.
extern "C" const uint8_t __ImageBase[];

namespace {

// DWARF pointer encodings (the low nibble is the format, the next three
// bits how the value applies).
constexpr uint8_t PeOmit = 0xFF;
constexpr uint8_t PeAbsPtr = 0x00, PeULeb128 = 0x01, PeUData2 = 0x02, PeUData4 = 0x03,
                  PeUData8 = 0x04, PeSLeb128 = 0x09, PeSData2 = 0x0A, PeSData4 = 0x0B,
                  PeSData8 = 0x0C;
constexpr uint8_t PePcRel = 0x10, PeAligned = 0x50;

struct TEntry {
    uintptr_t Begin;
    uintptr_t End;
    const uint8_t *Fde;
};

struct TImage {
    uintptr_t Base = 0;
    uintptr_t Size = 0;
    const uint8_t *Frames = nullptr;  // .eh_frame
    size_t FramesSize = 0;
};

uint32_t Read32(const uint8_t *P) {
    uint32_t V;
    std::memcpy(&V, P, sizeof V);
    return V;
}

uintptr_t ReadULeb(const uint8_t *&P, const uint8_t *Limit) {
    uintptr_t V = 0;
    unsigned Shift = 0;
    while (P < Limit) {
        const uint8_t B = *P++;
        if (Shift < 8 * sizeof V) V |= static_cast<uintptr_t>(B & 0x7F) << Shift;
        Shift += 7;
        if (!(B & 0x80)) break;
    }
    return V;
}

intptr_t ReadSLeb(const uint8_t *&P, const uint8_t *Limit) {
    uintptr_t V = 0;
    unsigned Shift = 0;
    uint8_t B = 0;
    while (P < Limit) {
        B = *P++;
        if (Shift < 8 * sizeof V) V |= static_cast<uintptr_t>(B & 0x7F) << Shift;
        Shift += 7;
        if (!(B & 0x80)) break;
    }
    if (Shift < 8 * sizeof V && (B & 0x40)) V |= ~static_cast<uintptr_t>(0) << Shift;
    return static_cast<intptr_t>(V);
}

// Reads one value of Encoding at P (advanced past it).  Gives false for an
// encoding that it does not know or a value beyond Limit.  With Apply, a
// pc-relative value has the field's address added.
bool ReadEncoded(uint8_t Encoding, const uint8_t *&P, const uint8_t *Limit, bool Apply,
                 uintptr_t &Value) {
    const uint8_t *Field = P;
    if ((Encoding & 0x70) == PeAligned) {
        const uintptr_t At = reinterpret_cast<uintptr_t>(P);
        P = reinterpret_cast<const uint8_t *>((At + sizeof(void *) - 1) & ~(sizeof(void *) - 1));
        Encoding = PeAbsPtr;
        Field = P;
    }
    auto Fixed = [&](size_t Size, bool Signed) {
        if (static_cast<size_t>(Limit - P) < Size) return false;
        uint64_t Raw = 0;
        std::memcpy(&Raw, P, Size);
        if (Signed && Size < 8 && (Raw >> (8 * Size - 1)) & 1) Raw |= ~uint64_t{0} << (8 * Size);
        Value = static_cast<uintptr_t>(Raw);
        P += Size;
        return true;
    };
    bool Ok = true;
    switch (Encoding & 0x0F) {
        case PeAbsPtr: Ok = Fixed(sizeof(void *), false); break;
        case PeULeb128: Value = ReadULeb(P, Limit); break;
        case PeSLeb128: Value = static_cast<uintptr_t>(ReadSLeb(P, Limit)); break;
        case PeUData2: Ok = Fixed(2, false); break;
        case PeUData4: Ok = Fixed(4, false); break;
        case PeUData8: Ok = Fixed(8, false); break;
        case PeSData2: Ok = Fixed(2, true); break;
        case PeSData4: Ok = Fixed(4, true); break;
        case PeSData8: Ok = Fixed(8, true); break;
        default: return false;
    }
    if (Ok && Apply && (Encoding & 0x70) == PePcRel) Value += reinterpret_cast<uintptr_t>(Field);
    return Ok;
}

// The encoding of the code addresses in the FDEs of the CIE at Cie (its
// 'R' augmentation; absolute pointers without one).  False for a record
// that is not a CIE or cannot be read.
bool CieEncoding(const uint8_t *Cie, const uint8_t *Limit, uint8_t &Encoding) {
    if (Limit - Cie < 9) return false;
    const uint32_t Length = Read32(Cie);
    if (Length < 5 || Length > static_cast<size_t>(Limit - Cie) - 4 || Read32(Cie + 4) != 0)
        return false;
    Limit = Cie + 4 + Length;
    const uint8_t Version = Cie[8];
    const char *Augmentation = reinterpret_cast<const char *>(Cie + 9);
    const uint8_t *P = Cie + 9;
    while (P < Limit && *P) ++P;
    if (P >= Limit) return false;
    ++P;
    Encoding = PeAbsPtr;
    if (Augmentation[0] != 'z') return true;
    ReadULeb(P, Limit);  // code alignment
    ReadSLeb(P, Limit);  // data alignment
    if (Version == 1)
        ++P;  // return address register
    else
        ReadULeb(P, Limit);
    ReadULeb(P, Limit);  // length of the augmentation data
    for (const char *A = Augmentation + 1; *A; ++A) {
        if (P >= Limit) return false;
        if (*A == 'R') {
            Encoding = *P;
            return true;
        }
        if (*A == 'L') {
            ++P;
        } else if (*A == 'P') {
            const uint8_t Personality = *P++;
            uintptr_t Ignored;
            if (!ReadEncoded(Personality, P, Limit, false, Ignored)) return false;
        } else if (*A != 'S' && *A != 'B') {
            return true;  // an augmentation that this reader does not know
        }
    }
    return true;
}

// A section that holds a CIE at its start.
bool StartsWithCie(const uint8_t *P, size_t Size) {
    uint8_t Ignored;
    return Size >= 12 && (P[8] == 1 || P[8] == 3) && CieEncoding(P, P + Size, Ignored);
}

// The DLL's .eh_frame section.  A stripped image names it ".eh_fram" (the
// header has room for 8 characters); an image with a symbol table names it
// "/n", an offset into a string table that is not loaded, so there the
// section is the one with a long name that starts with a CIE (.debug_frame
// starts with a different CIE mark).
TImage FindImage() {
    TImage I;
    const uint8_t *Base = __ImageBase;
    const auto *Nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(
        Base + reinterpret_cast<const IMAGE_DOS_HEADER *>(Base)->e_lfanew);
    I.Base = reinterpret_cast<uintptr_t>(Base);
    I.Size = Nt->OptionalHeader.SizeOfImage;
    const IMAGE_SECTION_HEADER *Section = IMAGE_FIRST_SECTION(Nt);
    for (WORD i = 0; i < Nt->FileHeader.NumberOfSections; ++i, ++Section) {
        const char *Name = reinterpret_cast<const char *>(Section->Name);
        const uint8_t *Data = Base + Section->VirtualAddress;
        const size_t Size = Section->Misc.VirtualSize;
        if (std::memcmp(Name, ".eh_fram", 8) == 0 ||
            (Name[0] == '/' && StartsWithCie(Data, Size))) {
            I.Frames = Data;
            I.FramesSize = Size;
            break;
        }
    }
    return I;
}

// Calls Visit(Entry) for every FDE of the image that covers code of it.
template <typename F>
void ForEachFde(const TImage &I, F &&Visit) {
    const uint8_t *P = I.Frames;
    const uint8_t *const Limit = I.Frames + I.FramesSize;
    while (P && Limit - P >= 8) {
        const uint32_t Length = Read32(P);
        if (Length == 0 || Length > static_cast<size_t>(Limit - P) - 4) break;  // the end
        const uint8_t *Next = P + 4 + Length;
        const uint32_t CieOffset = Read32(P + 4);
        uint8_t Encoding;
        if (CieOffset != 0 && CieOffset <= static_cast<size_t>(P + 4 - I.Frames) &&
            CieEncoding(P + 4 - CieOffset, Limit, Encoding) && Encoding != PeOmit) {
            const uint8_t *Q = P + 8;
            uintptr_t Begin, Range;
            if (ReadEncoded(Encoding, Q, Next, true, Begin) &&
                ReadEncoded(Encoding & 0x0F, Q, Next, false, Range) && Range != 0 &&
                Begin >= I.Base && Begin - I.Base < I.Size)
                Visit(TEntry{Begin, Begin + Range, P});
        }
        P = Next;
    }
}

// The sorted table, made on the first look-up.  State: 0 none, 1 being
// made, 2 ready, 3 none to be made (allocation failed, or the DLL is
// unloading): then every look-up reads the section.
volatile long TableState = 0;
TImage Image;
TEntry *Table = nullptr;
size_t TableSize = 0;

void MakeTable() {
    Image = FindImage();
    size_t Count = 0;
    ForEachFde(Image, [&](const TEntry &) { ++Count; });
    auto *Entries = static_cast<TEntry *>(std::malloc((Count ? Count : 1) * sizeof(TEntry)));
    if (!Entries) {
        InterlockedExchange(&TableState, 3);
        return;
    }
    size_t N = 0;
    ForEachFde(Image, [&](const TEntry &E) {
        if (N < Count) Entries[N++] = E;
    });
    std::sort(Entries, Entries + N,
              [](const TEntry &A, const TEntry &B) { return A.Begin < B.Begin; });
    Table = Entries;
    TableSize = N;
    InterlockedExchange(&TableState, 2);
}

// The entry that covers Pc.
bool Find(uintptr_t Pc, TEntry &Found) {
    for (;;) {
        const long State = InterlockedCompareExchange(&TableState, 1, 0);
        if (State == 0) {
            MakeTable();
            continue;
        }
        if (State == 1) {
            SwitchToThread();
            continue;
        }
        if (State == 2) {
            const TEntry *After =
                std::upper_bound(Table, Table + TableSize, Pc,
                                 [](uintptr_t Value, const TEntry &E) { return Value < E.Begin; });
            if (After == Table || Pc >= After[-1].End) return false;
            Found = After[-1];
            return true;
        }
        break;
    }
    bool Hit = false;
    ForEachFde(FindImage(), [&](const TEntry &E) {
        if (!Hit && Pc >= E.Begin && Pc < E.End) {
            Found = E;
            Hit = true;
        }
    });
    return Hit;
}

}  // namespace

extern "C" {

// The unwinder's view of the bases of the relative encodings and of the
// function that an entry covers.
struct dwarf_eh_bases {
    void *tbase;
    void *dbase;
    void *func;
};

const void *_Unwind_Find_FDE(void *Pc, dwarf_eh_bases *Bases);
void __register_frame_info(const void *, void *);
void *__deregister_frame_info(const void *);

const void *_Unwind_Find_FDE(void *Pc, dwarf_eh_bases *Bases) {
    TEntry E;
    if (!Find(reinterpret_cast<uintptr_t>(Pc), E)) return nullptr;
    Bases->tbase = nullptr;
    Bases->dbase = nullptr;
    Bases->func = reinterpret_cast<void *>(E.Begin);
    return E.Fde;
}

// The start-up code's registration of the DLL's tables (when the shared
// runtime is not loaded): the tables are found from the image instead.
void __register_frame_info(const void *, void *) {}
void *__deregister_frame_info(const void *) { return nullptr; }

}  // extern "C"

namespace virede::library {

void ReleaseUnwindTables() {
    if (InterlockedExchange(&TableState, 3) == 2) std::free(Table);
    Table = nullptr;
    TableSize = 0;
}

}  // namespace virede::library

#endif  // VIREDE_DWARF_UNWIND_TABLES
