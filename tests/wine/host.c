/*
 * host.exe - a Windows host program for virede.dll, driven from its
 * command line so that a test on the Linux side can run it under Wine.
 *
 * It loads virede.dll by name with LoadLibraryA, as a host application
 * does, resolves every export by name and by ordinal and calls the
 * functions through stdcall pointers.  Results are printed one per line
 * for the caller to parse.
 *
 *   host.exe exports
 *       Checks the export table: every known export resolves by name and by
 *       ordinal to the same address, and the module exports nothing else.
 *       Prints "export <ordinal> <name>" per export, then "exports ok <n>".
 *
 *   host.exe version
 *       Reads the version resource of the loaded module and prints
 *       "fileversion a.b.c.d", "productversion a.b.c.d",
 *       "translation llll cccc" and "string <Name>=<value>" for each of the
 *       usual text fields (or "string <Name> absent").
 *
 *   host.exe run STEP...
 *       Calls exports in order.  A step is an export name followed by its
 *       arguments (as many as the export takes), or a directive:
 *         @sleep MS       pause the host
 *         @boxresult N    the value that the message box handler returns
 *         @reload         FreeLibrary and LoadLibraryA again
 *         @cycles N       N times: FreeLibrary, LoadLibraryA, and one
 *                         internal error (AddUnSortedCardA of "12x")
 *         @handles        print "handles <n>", the process's open handles
 *         @threads N      N threads at once, each making 200 internal
 *                         errors (AddUnSortedCardA of "12x"); prints
 *                         "threads ok" when every call gave 0
 *       Argument forms, by the kind the export takes:
 *         integer         decimal or 0x hexadecimal, may be negative
 *         string          the text; @null gives NULL, @empty ""
 *         bytes in        hex digits ("330101"); @null gives NULL
 *         bytes out       N: a 512-byte buffer (filled with EE) whose first
 *                         N bytes are printed afterwards; r: as many as the
 *                         result says (at most 512); @null gives NULL
 *         box handler     print (prints each box), @null
 *         trace handler   print (prints each trace), @null
 *         minute list     comma-separated integers ("60,120"), @null
 *         variant         comma-separated integers, passed as a VARIANT
 *                         holding a one-dimensional VT_I4 array; with
 *                         "dec:" before them, comma-separated numbers
 *                         ("480.5") in a VT_DECIMAL array
 *       Each call prints "call <Name> = <result> (<ms> ms)" (void exports
 *       print "call <Name> done (<ms> ms)"), output buffers
 *       "out <Name> <hex>", boxes "box <style> <caption>|<text>" and traces
 *       "trace <direction> <hex>".
 *
 *   host.exe udp PORT HEX
 *       run SetMessageBoxHandler print SetConnectMethod 1
 *           SetHost 127.0.0.1 SetHostPort PORT SetReadTimeOut 1000 Connect
 *           DirectSend HEX <len> DirectReceive r Disconnect
 *
 *   host.exe serial N HEX
 *       run SetMessageBoxHandler print SetCOM N Connect
 *           DirectSend HEX <len> DirectReceive r Disconnect
 *
 * Exit status: 0 when every check passed, 1 when one failed, 2 for a
 * command line that cannot be understood.
 *
 * Built twice on 32-bit Windows: host.exe with the MinGW runtime linked
 * statically, and host-shared.exe against the shared runtime
 * (libgcc_s_dw2-1.dll beside it), as a host built with MinGW's defaults is:
 * that DLL is then loaded before virede.dll.  host-cxx.exe is this program
 * inside a C++ one (host_cxx.cpp) built the same way, which throws and
 * catches an exception of its own first.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <oleauto.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Every argument of every export occupies one machine-word slot (one
 * 32-bit stack slot on i686, one register or stack slot on x86_64) and the
 * callee reads from it only the width it declares, so the exports are
 * called through pointers typed by their number of arguments. */
typedef INT_PTR(WINAPI *TCall0)(void);
typedef INT_PTR(WINAPI *TCall1)(INT_PTR);
typedef INT_PTR(WINAPI *TCall2)(INT_PTR, INT_PTR);
typedef INT_PTR(WINAPI *TCall3)(INT_PTR, INT_PTR, INT_PTR);
typedef INT_PTR(WINAPI *TCall4)(INT_PTR, INT_PTR, INT_PTR, INT_PTR);
typedef INT_PTR(WINAPI *TCall5)(INT_PTR, INT_PTR, INT_PTR, INT_PTR, INT_PTR);
typedef INT_PTR(WINAPI *TCall6)(INT_PTR, INT_PTR, INT_PTR, INT_PTR, INT_PTR, INT_PTR);
typedef INT_PTR(WINAPI *TCall7)(INT_PTR, INT_PTR, INT_PTR, INT_PTR, INT_PTR, INT_PTR, INT_PTR);
typedef INT_PTR(WINAPI *TCall8)(INT_PTR, INT_PTR, INT_PTR, INT_PTR, INT_PTR, INT_PTR, INT_PTR,
                                INT_PTR);

/* The handlers that the library calls back. */
typedef int32_t(WINAPI *TBoxHandler)(const char *Text, const char *Caption, uint32_t Style);
typedef void(WINAPI *TTraceHandler)(int32_t Direction, const uint8_t *Bytes, int32_t Count);

/* Argument kinds: i integer, s string, d bytes in, o bytes out, h box
 * handler, t trace handler, m minute list, v variant.  Result kinds:
 * i 32-bit integer, b byte, B Boolean (printed as the whole 32-bit value),
 * n none. */
typedef struct {
    const char *Name;
    int Ordinal;
    const char *Args;
    char Result;
} TExport;

static const TExport Exports[] = {
    {"SetAllowAnyCard", 1, "i", 'B'},
    {"SendSetLCDText", 2, "s", 'i'},
    {"ResumeDoorNormalNow", 3, "i", 'B'},
    {"OpenDoorNow", 4, "iii", 'B'},
    {"GetDoorStatus", 5, "io", 'B'},
    {"ForceOpenDoorNow", 6, "i", 'B'},
    {"ForceCloseDoorNow", 7, "i", 'B'},
    {"EndSetDeviceID", 8, "", 'B'},
    {"BeginSetDeviceID", 9, "", 'B'},
    {"SetDoorOpenMode", 10, "ii", 'B'},
    {"GetControllerID", 11, "", 'b'},
    {"SetRetryTime", 12, "i", 'n'},
    {"SetRetrySleep", 13, "i", 'n'},
    {"SetReadTimeOut", 14, "i", 'n'},
    {"SetHostPort", 15, "i", 'n'},
    {"SetHost", 16, "s", 'n'},
    {"SetDoorOpenTime", 17, "iii", 'i'},
    {"SetControllerID", 18, "i", 'n'},
    {"SetConnectMethod", 19, "i", 'n'},
    {"SetCOM", 20, "i", 'n'},
    {"SendTimeZone", 21, "iiv", 'i'},
    {"SendTimeTable", 22, "id", 'i'},
    {"SendSetDeviceID", 23, "iis", 'i'},
    {"SendSetControllerID", 24, "is", 'i'},
    {"SendPinDisableTimeTable", 25, "d", 'i'},
    {"SendPCTime", 26, "", 'i'},
    {"SendHoliday", 27, "iiii", 'i'},
    {"SendGroup", 28, "iid", 'i'},
    {"SendAntiPassBack", 29, "iii", 'i'},
    {"ResetController", 30, "", 'i'},
    {"ReadTransaction", 31, "o", 'i'},
    {"Disconnect", 32, "", 'n'},
    {"DirectSend", 33, "di", 'n'},
    {"DirectReceive", 34, "o", 'i'},
    {"Connect", 35, "", 'i'},
    {"AddUnSortedCardB", 36, "sd", 'i'},
    {"AddUnSortedCardA", 37, "sdiiss", 'i'},
    {"AddSortedCardB", 38, "id", 'i'},
    {"AddSortedCardA", 39, "isdiissi", 'i'},
    {"About", 40, "", 'i'},
    /* Beyond the 40 of the classic table. */
    {"SetCOMName", 41, "s", 'n'},
    {"SetMessageBoxHandler", 42, "h", 'n'},
    {"SendTimeZoneMinutes", 43, "iim", 'i'},
    {"SetTraceHandler", 44, "t", 'n'},
};
#define EXPORT_COUNT ((int)(sizeof Exports / sizeof Exports[0]))

#define OUT_CAPACITY 512
#define MAX_ARGS 8

static HMODULE Library;
static int32_t BoxResult = 1;

/* ---------------------------------------------------------------------
 * Small helpers
 * ------------------------------------------------------------------- */

static void PrintHex(const uint8_t *Bytes, int Count) {
    for (int i = 0; i < Count; ++i) printf("%02X", Bytes[i]);
}

static double NowMs(void) {
    static LARGE_INTEGER Frequency;
    LARGE_INTEGER Now;
    if (Frequency.QuadPart == 0) QueryPerformanceFrequency(&Frequency);
    QueryPerformanceCounter(&Now);
    return (double)Now.QuadPart * 1000.0 / (double)Frequency.QuadPart;
}

static int ParseInteger(const char *Text, INT_PTR *Value) {
    char *End = NULL;
    const char *Digits = Text;
    int Negative = 0;
    int Base = 10;
    long long Parsed;
    if (*Digits == '-') {
        Negative = 1;
        ++Digits;
    }
    if (Digits[0] == '0' && (Digits[1] == 'x' || Digits[1] == 'X')) {
        Base = 16;
        Digits += 2;
    }
    if (*Digits == '\0') return 0;
    Parsed = strtoll(Digits, &End, Base);
    if (*End != '\0') return 0;
    *Value = (INT_PTR)(Negative ? -Parsed : Parsed);
    return 1;
}

static int HexValue(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

/* Parses hex digits into a new buffer; NULL when they are not hex. */
static uint8_t *ParseHex(const char *Text, int *Count) {
    size_t Length = strlen(Text);
    uint8_t *Bytes;
    if (Length % 2 != 0) return NULL;
    Bytes = (uint8_t *)malloc(Length / 2 + 1);
    for (size_t i = 0; i < Length / 2; ++i) {
        int High = HexValue(Text[2 * i]), Low = HexValue(Text[2 * i + 1]);
        if (High < 0 || Low < 0) {
            free(Bytes);
            return NULL;
        }
        Bytes[i] = (uint8_t)(High * 16 + Low);
    }
    *Count = (int)(Length / 2);
    return Bytes;
}

/* Parses "1,2,3" into a new array of 32-bit integers. */
/* A VT_DECIMAL array of the comma-separated numbers in Text (with a '.'
 * decimal point); NULL when one is not a number. */
static SAFEARRAY *MakeDecimalArray(const char *Text) {
    char Copy[512];
    LONG Count = 0;
    SAFEARRAY *Array;
    const char *P;
    if (strlen(Text) >= sizeof Copy) return NULL;
    for (P = Text; *P; ++P) Count += *P == ',';
    Array = SafeArrayCreateVector(VT_DECIMAL, 0, (ULONG)(Count + 1));
    if (!Array) return NULL;
    strcpy(Copy, Text);
    {
        LONG I = 0;
        char *Item = strtok(Copy, ",");
        for (; Item; Item = strtok(NULL, ","), ++I) {
            WCHAR Wide[64];
            DECIMAL D;
            MultiByteToWideChar(CP_ACP, 0, Item, -1, Wide, 64);
            if (FAILED(VarDecFromStr(Wide, LOCALE_INVARIANT, 0, &D)) ||
                FAILED(SafeArrayPutElement(Array, &I, &D))) {
                SafeArrayDestroy(Array);
                return NULL;
            }
        }
    }
    return Array;
}

static int32_t *ParseList(const char *Text, int *Count) {
    size_t Capacity = strlen(Text) / 2 + 2;
    int32_t *Values = (int32_t *)malloc(Capacity * sizeof(int32_t));
    char *Copy = _strdup(Text);
    int N = 0;
    for (char *Item = strtok(Copy, ","); Item; Item = strtok(NULL, ",")) {
        INT_PTR Value;
        if (!ParseInteger(Item, &Value)) {
            free(Copy);
            free(Values);
            return NULL;
        }
        Values[N++] = (int32_t)Value;
    }
    free(Copy);
    *Count = N;
    return Values;
}

/* GetProcAddress gives FARPROC; the exports are called through the
 * pointer types above.  The detour through void (*)(void) is the
 * conversion that GCC accepts between unrelated function types. */
typedef void (*TAnyFunction)(void);
#define AS_CALL(Type, Proc) ((Type)(TAnyFunction)(Proc))

/* ---------------------------------------------------------------------
 * Callbacks of the library
 * ------------------------------------------------------------------- */

static int32_t WINAPI PrintBox(const char *Text, const char *Caption, uint32_t Style) {
    printf("box %u %s|%s\n", (unsigned)Style, Caption ? Caption : "(null)", Text ? Text : "(null)");
    return BoxResult;
}

static void WINAPI PrintTrace(int32_t Direction, const uint8_t *Bytes, int32_t Count) {
    printf("trace %d ", (int)Direction);
    PrintHex(Bytes, Count);
    printf("\n");
}

/* ---------------------------------------------------------------------
 * Loading and the export table
 * ------------------------------------------------------------------- */

static int Load(void) {
    Library = LoadLibraryA("virede.dll");
    if (!Library) {
        printf("FAIL LoadLibraryA virede.dll: error %lu\n", (unsigned long)GetLastError());
        return 0;
    }
    return 1;
}

static const TExport *FindExport(const char *Name) {
    for (int i = 0; i < EXPORT_COUNT; ++i)
        if (strcmp(Exports[i].Name, Name) == 0) return &Exports[i];
    return NULL;
}

/* The address of an export, looked up by name and by ordinal; NULL (with
 * a FAIL line) when either look-up fails or they differ. */
static FARPROC Resolve(const TExport *E) {
    FARPROC ByName = GetProcAddress(Library, E->Name);
    FARPROC ByOrdinal = GetProcAddress(Library, MAKEINTRESOURCEA(E->Ordinal));
    if (!ByName || !ByOrdinal || ByName != ByOrdinal) {
        printf("FAIL export %d %s: by name %p, by ordinal %p\n", E->Ordinal, E->Name,
               (void *)(INT_PTR)ByName, (void *)(INT_PTR)ByOrdinal);
        return NULL;
    }
    return ByName;
}

/* Compares the module's export directory with the table: the same names
 * with their fixed ordinals, no others (no decorated duplicates), ordinals
 * from 1 without gaps.  The handle forms (virede_...) follow the fixed
 * ordinals and are looked up by name only. */
static int CheckExportDirectory(void) {
    const BYTE *Base = (const BYTE *)Library;
    const IMAGE_DOS_HEADER *Dos = (const IMAGE_DOS_HEADER *)Base;
    const IMAGE_NT_HEADERS *Nt = (const IMAGE_NT_HEADERS *)(Base + Dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY *Entry =
        &Nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const IMAGE_EXPORT_DIRECTORY *Directory =
        (const IMAGE_EXPORT_DIRECTORY *)(Base + Entry->VirtualAddress);
    const DWORD *Names = (const DWORD *)(Base + Directory->AddressOfNames);
    const WORD *NameOrdinals = (const WORD *)(Base + Directory->AddressOfNameOrdinals);
    int Ok = 1, Fixed = 0, Handles = 0;

    printf("directory base %lu functions %lu names %lu\n", (unsigned long)Directory->Base,
           (unsigned long)Directory->NumberOfFunctions, (unsigned long)Directory->NumberOfNames);
    if (Directory->Base != 1 || Directory->NumberOfFunctions != Directory->NumberOfNames) {
        printf("FAIL export directory: expected base 1 and one name per function\n");
        Ok = 0;
    }
    for (DWORD i = 0; i < Directory->NumberOfNames; ++i) {
        const char *Name = (const char *)(Base + Names[i]);
        const TExport *E = FindExport(Name);
        DWORD Ordinal = Directory->Base + NameOrdinals[i];
        if (!E) {
            if (strncmp(Name, "virede_", 7) == 0 && Ordinal > (DWORD)EXPORT_COUNT &&
                strchr(Name, '@') == NULL) {
                ++Handles;
                continue;
            }
            printf("FAIL unexpected export %s @%lu\n", Name, (unsigned long)Ordinal);
            Ok = 0;
        } else if ((DWORD)E->Ordinal != Ordinal) {
            printf("FAIL export %s has ordinal %lu, expected %d\n", Name, (unsigned long)Ordinal,
                   E->Ordinal);
            Ok = 0;
        } else {
            ++Fixed;
        }
    }
    if (Fixed != EXPORT_COUNT) {
        printf("FAIL %d of the %d fixed exports in the directory\n", Fixed, EXPORT_COUNT);
        Ok = 0;
    }
    printf("handle exports %d\n", Handles);
    return Ok;
}

static int CommandExports(void) {
    int Ok = CheckExportDirectory();
    int Resolved = 0;
    for (int i = 0; i < EXPORT_COUNT; ++i) {
        if (!Resolve(&Exports[i])) {
            Ok = 0;
            continue;
        }
        printf("export %d %s\n", Exports[i].Ordinal, Exports[i].Name);
        ++Resolved;
    }
    /* The handle forms follow the fixed ordinals, first virede_create. */
    FARPROC Create = GetProcAddress(Library, "virede_create");
    if (!Create || GetProcAddress(Library, MAKEINTRESOURCEA(EXPORT_COUNT + 1)) != Create) {
        printf("FAIL ordinal %d is not virede_create\n", EXPORT_COUNT + 1);
        Ok = 0;
    } else {
        /* A handle of its own, with the defaults of a fresh library; a
         * destroyed handle is refused. */
        typedef void *(WINAPI * TCreate)(void);
        typedef void(WINAPI * TDestroy)(void *);
        typedef int32_t(WINAPI * TGetText)(void *, char *, int32_t);
        typedef uint16_t(WINAPI * TGetPort)(void *);
        TDestroy Destroy = (TDestroy)(void *)GetProcAddress(Library, "virede_destroy");
        TGetText GetCOM = (TGetText)(void *)GetProcAddress(Library, "virede_GetCOM");
        TGetPort GetPort = (TGetPort)(void *)GetProcAddress(Library, "virede_GetHostPort");
        void *H = ((TCreate)(void *)Create)();
        char Text[16] = "";
        int32_t Length = (H && GetCOM) ? GetCOM(H, Text, sizeof Text) : -1;
        uint16_t Port = (H && GetPort) ? GetPort(H) : 0;
        if (Destroy) Destroy(H);
        uint16_t After = GetPort ? GetPort(H) : 1;
        printf("handle com %s length %d port %u after destroy %u\n", Text, (int)Length,
               (unsigned)Port, (unsigned)After);
    }
    {
        typedef uint32_t(WINAPI * TVersion)(void);
        TVersion Version = (TVersion)(void *)GetProcAddress(Library, "virede_version");
        if (Version)
            printf("library version %lx\n", (unsigned long)Version());
        else
            printf("FAIL no virede_version\n");
    }
    if (Ok) printf("exports ok %d\n", Resolved);
    return Ok ? 0 : 1;
}

/* ---------------------------------------------------------------------
 * The version resource
 * ------------------------------------------------------------------- */

static int CommandVersion(void) {
    static const char *Fields[] = {
        "CompanyName",     "FileDescription",  "FileVersion", "InternalName",   "LegalCopyright",
        "LegalTrademarks", "OriginalFilename", "ProductName", "ProductVersion", "Comments"};
    char Path[MAX_PATH];
    DWORD Ignored = 0, Size;
    void *Data;
    VS_FIXEDFILEINFO *Fixed = NULL;
    UINT Length = 0;
    WORD *Translation = NULL;
    char Block[64];

    if (!GetModuleFileNameA(Library, Path, sizeof Path)) {
        printf("FAIL GetModuleFileNameA: error %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    Size = GetFileVersionInfoSizeA(Path, &Ignored);
    if (Size == 0) {
        printf("FAIL GetFileVersionInfoSizeA: error %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    Data = malloc(Size);
    if (!GetFileVersionInfoA(Path, 0, Size, Data)) {
        printf("FAIL GetFileVersionInfoA: error %lu\n", (unsigned long)GetLastError());
        free(Data);
        return 1;
    }
    if (VerQueryValueA(Data, "\\", (void **)&Fixed, &Length) && Fixed) {
        printf("fileversion %u.%u.%u.%u\n", (unsigned)HIWORD(Fixed->dwFileVersionMS),
               (unsigned)LOWORD(Fixed->dwFileVersionMS), (unsigned)HIWORD(Fixed->dwFileVersionLS),
               (unsigned)LOWORD(Fixed->dwFileVersionLS));
        printf("productversion %u.%u.%u.%u\n", (unsigned)HIWORD(Fixed->dwProductVersionMS),
               (unsigned)LOWORD(Fixed->dwProductVersionMS),
               (unsigned)HIWORD(Fixed->dwProductVersionLS),
               (unsigned)LOWORD(Fixed->dwProductVersionLS));
    }
    if (!VerQueryValueA(Data, "\\VarFileInfo\\Translation", (void **)&Translation, &Length) ||
        Length < 4) {
        printf("FAIL no translation\n");
        free(Data);
        return 1;
    }
    printf("translation %04X %04X\n", (unsigned)Translation[0], (unsigned)Translation[1]);
    for (size_t i = 0; i < sizeof Fields / sizeof Fields[0]; ++i) {
        char *Value = NULL;
        snprintf(Block, sizeof Block, "\\StringFileInfo\\%04X%04X\\%s", (unsigned)Translation[0],
                 (unsigned)Translation[1], Fields[i]);
        if (VerQueryValueA(Data, Block, (void **)&Value, &Length))
            printf("string %s=%s\n", Fields[i], Value && Length > 0 ? Value : "");
        else
            printf("string %s absent\n", Fields[i]);
    }
    free(Data);
    return 0;
}

/* ---------------------------------------------------------------------
 * Calling exports
 * ------------------------------------------------------------------- */

/* What a call keeps alive until it returns. */
typedef struct {
    void *Owned[MAX_ARGS];
    uint8_t *Out; /* the output buffer, if the export takes one */
    const char *OutSpec;
    VARIANT Variant;
    int HasVariant;
} TCallState;

/* Converts one argument; 0 when it cannot be understood. */
static int ConvertArgument(char Kind, const char *Text, INT_PTR *Slot, TCallState *State,
                           int Index) {
    int IsNull = strcmp(Text, "@null") == 0;
    int Count = 0;
    switch (Kind) {
        case 'i': return ParseInteger(Text, Slot);
        case 's':
            if (IsNull)
                *Slot = 0;
            else
                *Slot = (INT_PTR)(strcmp(Text, "@empty") == 0 ? "" : Text);
            return 1;
        case 'd': {
            uint8_t *Bytes;
            if (IsNull) {
                *Slot = 0;
                return 1;
            }
            Bytes = ParseHex(Text, &Count);
            if (!Bytes) return 0;
            State->Owned[Index] = Bytes;
            *Slot = (INT_PTR)Bytes;
            return 1;
        }
        case 'o': {
            INT_PTR Shown;
            if (IsNull) {
                *Slot = 0;
                return 1;
            }
            if (strcmp(Text, "r") != 0 &&
                (!ParseInteger(Text, &Shown) || Shown < 0 || Shown > OUT_CAPACITY))
                return 0;
            State->Out = (uint8_t *)malloc(OUT_CAPACITY);
            memset(State->Out, 0xEE, OUT_CAPACITY);
            State->Owned[Index] = State->Out;
            State->OutSpec = Text;
            *Slot = (INT_PTR)State->Out;
            return 1;
        }
        case 'h':
            if (IsNull)
                *Slot = 0;
            else if (strcmp(Text, "print") == 0)
                *Slot = (INT_PTR)(TBoxHandler)PrintBox;
            else
                return 0;
            return 1;
        case 't':
            if (IsNull)
                *Slot = 0;
            else if (strcmp(Text, "print") == 0)
                *Slot = (INT_PTR)(TTraceHandler)PrintTrace;
            else
                return 0;
            return 1;
        case 'm': {
            int32_t *Values;
            if (IsNull) {
                *Slot = 0;
                return 1;
            }
            Values = ParseList(Text, &Count);
            if (!Values) return 0;
            State->Owned[Index] = Values;
            *Slot = (INT_PTR)Values;
            return 1;
        }
        case 'v': {
            int32_t *Values;
            SAFEARRAY *Array;
            if (IsNull) {
                *Slot = 0;
                return 1;
            }
            if (strncmp(Text, "dec:", 4) == 0) {
                Array = MakeDecimalArray(Text + 4);
                if (!Array) return 0;
                VariantInit(&State->Variant);
                V_VT(&State->Variant) = VT_ARRAY | VT_DECIMAL;
                V_ARRAY(&State->Variant) = Array;
                State->HasVariant = 1;
                *Slot = (INT_PTR)&State->Variant;
                return 1;
            }
            Values = ParseList(Text, &Count);
            if (!Values) return 0;
            Array = SafeArrayCreateVector(VT_I4, 0, (ULONG)Count);
            if (!Array) {
                free(Values);
                return 0;
            }
            for (LONG i = 0; i < Count; ++i) SafeArrayPutElement(Array, &i, &Values[i]);
            free(Values);
            VariantInit(&State->Variant);
            V_VT(&State->Variant) = VT_ARRAY | VT_I4;
            V_ARRAY(&State->Variant) = Array;
            State->HasVariant = 1;
            *Slot = (INT_PTR)&State->Variant;
            return 1;
        }
        default: return 0;
    }
}

static INT_PTR Invoke(FARPROC Proc, int Arity, const INT_PTR *A) {
    switch (Arity) {
        case 0: return AS_CALL(TCall0, Proc)();
        case 1: return AS_CALL(TCall1, Proc)(A[0]);
        case 2: return AS_CALL(TCall2, Proc)(A[0], A[1]);
        case 3: return AS_CALL(TCall3, Proc)(A[0], A[1], A[2]);
        case 4: return AS_CALL(TCall4, Proc)(A[0], A[1], A[2], A[3]);
        case 5: return AS_CALL(TCall5, Proc)(A[0], A[1], A[2], A[3], A[4]);
        case 6: return AS_CALL(TCall6, Proc)(A[0], A[1], A[2], A[3], A[4], A[5]);
        case 7: return AS_CALL(TCall7, Proc)(A[0], A[1], A[2], A[3], A[4], A[5], A[6]);
        default: return AS_CALL(TCall8, Proc)(A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7]);
    }
}

/* Calls one export with the arguments Argv[0 .. arity-1]; returns the
 * exit status contribution (0 fine, 1 failed check, 2 bad command line). */
static int CallExport(const TExport *E, char **Argv) {
    int Arity = (int)strlen(E->Args);
    INT_PTR Slots[MAX_ARGS] = {0};
    TCallState State;
    FARPROC Proc;
    INT_PTR Raw;
    int32_t Result = 0;
    double Started;
    int Status = 0;

    memset(&State, 0, sizeof State);
    for (int i = 0; i < Arity; ++i) {
        if (!ConvertArgument(E->Args[i], Argv[i], &Slots[i], &State, i)) {
            printf("FAIL argument %d of %s: '%s'\n", i + 1, E->Name, Argv[i]);
            Status = 2;
            goto done;
        }
    }
    Proc = Resolve(E);
    if (!Proc) {
        Status = 1;
        goto done;
    }
    Started = NowMs();
    Raw = Invoke(Proc, Arity, Slots);
    switch (E->Result) {
        case 'b': Result = (int32_t)(uint8_t)Raw; break;
        case 'n': break;
        default: Result = (int32_t)Raw; break;
    }
    if (E->Result == 'n')
        printf("call %s done (%.0f ms)\n", E->Name, NowMs() - Started);
    else
        printf("call %s = %ld (%.0f ms)\n", E->Name, (long)Result, NowMs() - Started);
    if (State.Out) {
        INT_PTR Shown = 0;
        if (strcmp(State.OutSpec, "r") == 0)
            Shown = Result < 0 ? 0 : (Result > OUT_CAPACITY ? OUT_CAPACITY : Result);
        else
            ParseInteger(State.OutSpec, &Shown);
        printf("out %s ", E->Name);
        PrintHex(State.Out, (int)Shown);
        printf("\n");
    }
done:
    if (State.HasVariant) VariantClear(&State.Variant);
    for (int i = 0; i < MAX_ARGS; ++i) free(State.Owned[i]);
    return Status;
}

static volatile LONG ThreadFailures = 0;

static DWORD WINAPI ErrorThread(LPVOID Add) {
    uint8_t Value32[4] = {0};
    for (int i = 0; i < 200; ++i)
        if (AS_CALL(TCall6, (FARPROC)Add)((INT_PTR) "12x", (INT_PTR)Value32, 0, 0, 0, 0) != 0)
            InterlockedIncrement(&ThreadFailures);
    return 0;
}

/* The process's open handles.  GetProcessHandleCount is not available
 * everywhere (Wine gives 0), so every handle value up to 2^20 is probed;
 * handle values are multiples of 4. */
static DWORD CountHandles(void) {
    DWORD Count = 0, Flags;
    for (UINT_PTR Value = 4; Value < ((UINT_PTR)1 << 20); Value += 4)
        if (GetHandleInformation((HANDLE)Value, &Flags)) ++Count;
    return Count;
}

static int CommandRun(int Argc, char **Argv) {
    int Status = 0;
    int i = 0;
    while (i < Argc) {
        const char *Step = Argv[i++];
        const TExport *E;
        if (strcmp(Step, "@sleep") == 0 || strcmp(Step, "@boxresult") == 0) {
            INT_PTR Value;
            if (i >= Argc || !ParseInteger(Argv[i], &Value)) {
                printf("FAIL %s needs a number\n", Step);
                return 2;
            }
            ++i;
            if (Step[1] == 's')
                Sleep((DWORD)Value);
            else
                BoxResult = (int32_t)Value;
            continue;
        }
        if (strcmp(Step, "@handles") == 0) {
            printf("handles %lu\n", (unsigned long)CountHandles());
            continue;
        }
        if (strcmp(Step, "@threads") == 0) {
            INT_PTR Count;
            HANDLE Threads[64];
            FARPROC Add = GetProcAddress(Library, "AddUnSortedCardA");
            if (i >= Argc || !ParseInteger(Argv[i], &Count) || Count < 1 || Count > 64 || !Add) {
                printf("FAIL @threads takes a count from 1 to 64\n");
                return 2;
            }
            ++i;
            for (INT_PTR t = 0; t < Count; ++t)
                Threads[t] = CreateThread(NULL, 0, ErrorThread, (LPVOID)Add, 0, NULL);
            WaitForMultipleObjects((DWORD)Count, Threads, TRUE, INFINITE);
            for (INT_PTR t = 0; t < Count; ++t) CloseHandle(Threads[t]);
            printf(ThreadFailures == 0 ? "threads ok\n" : "FAIL threads\n");
            if (ThreadFailures) return 1;
            continue;
        }
        if (strcmp(Step, "@cycles") == 0) {
            INT_PTR Cycles;
            if (i >= Argc || !ParseInteger(Argv[i], &Cycles)) {
                printf("FAIL @cycles takes a count\n");
                return 2;
            }
            ++i;
            for (INT_PTR c = 0; c < Cycles; ++c) {
                FARPROC Add;
                uint8_t Value32[4] = {0};
                if (!FreeLibrary(Library) || !Load()) {
                    printf("FAIL cycle %ld: error %lu\n", (long)c, (unsigned long)GetLastError());
                    return 1;
                }
                Add = GetProcAddress(Library, "AddUnSortedCardA");
                if (!Add ||
                    AS_CALL(TCall6, Add)((INT_PTR) "12x", (INT_PTR)Value32, 0, 0, 0, 0) != 0) {
                    printf("FAIL cycle %ld: AddUnSortedCardA\n", (long)c);
                    return 1;
                }
            }
            printf("cycled %ld\n", (long)Cycles);
            continue;
        }
        if (strcmp(Step, "@reload") == 0) {
            if (!FreeLibrary(Library)) {
                printf("FAIL FreeLibrary: error %lu\n", (unsigned long)GetLastError());
                return 1;
            }
            if (!Load()) return 1;
            printf("reloaded\n");
            continue;
        }
        E = FindExport(Step);
        if (!E) {
            printf("FAIL unknown export %s\n", Step);
            return 2;
        }
        if (Argc - i < (int)strlen(E->Args)) {
            printf("FAIL %s takes %d arguments\n", E->Name, (int)strlen(E->Args));
            return 2;
        }
        {
            int Call = CallExport(E, Argv + i);
            if (Call == 2) return 2;
            if (Call) Status = 1;
        }
        i += (int)strlen(E->Args);
    }
    return Status;
}

/* The canned sequences of "udp" and "serial": Prefix, then the raw round
 * trip of Hex, then Disconnect. */
static int RunRoundTrip(const char **Prefix, int PrefixCount, const char *Hex) {
    char Length[16];
    const char *Steps[32];
    int N = 0;
    snprintf(Length, sizeof Length, "%d", (int)(strlen(Hex) / 2));
    for (int i = 0; i < PrefixCount; ++i) Steps[N++] = Prefix[i];
    Steps[N++] = "Connect";
    Steps[N++] = "DirectSend";
    Steps[N++] = Hex;
    Steps[N++] = Length;
    Steps[N++] = "DirectReceive";
    Steps[N++] = "r";
    Steps[N++] = "Disconnect";
    return CommandRun(N, (char **)Steps);
}

static int Usage(void) {
    printf("usage: host.exe exports | version | run STEP... | udp PORT HEX | serial N HEX\n");
    return 2;
}

#ifdef VIREDE_SHARED_RUNTIME
/* A use of the shared runtime, so that the program imports it: 64-bit
 * division is a runtime function on i686. */
volatile uint64_t Dividend = 1000000007ULL * 3, Divisor = 3;
#endif

#ifdef VIREDE_CXX_HOST
/* host-cxx.exe: the C++ program's main (host_cxx.cpp) calls this one. */
int HostMain(int Argc, char **Argv);
int HostMain(int Argc, char **Argv) {
#else
int main(int Argc, char **Argv) {
#endif
    setvbuf(stdout, NULL, _IONBF, 0);
#ifdef VIREDE_SHARED_RUNTIME
    if (Dividend / Divisor != 1000000007ULL) return 2;
    printf("runtime %s\n", GetModuleHandleA("libgcc_s_dw2-1.dll") ? "shared" : "missing");
#endif
    if (Argc < 2) return Usage();
    if (!Load()) return 1;
    if (strcmp(Argv[1], "exports") == 0) return CommandExports();
    if (strcmp(Argv[1], "version") == 0) return CommandVersion();
    if (strcmp(Argv[1], "run") == 0) return CommandRun(Argc - 2, Argv + 2);
    if (strcmp(Argv[1], "udp") == 0 && Argc == 4) {
        const char *Prefix[] = {
            "SetMessageBoxHandler", "print", "SetConnectMethod", "1",   "SetHost", "127.0.0.1",
            "SetHostPort",          Argv[2], "SetReadTimeOut",   "1000"};
        return RunRoundTrip(Prefix, (int)(sizeof Prefix / sizeof Prefix[0]), Argv[3]);
    }
    if (strcmp(Argv[1], "serial") == 0 && Argc == 4) {
        const char *Prefix[] = {"SetMessageBoxHandler", "print", "SetCOM", Argv[2]};
        return RunRoundTrip(Prefix, (int)(sizeof Prefix / sizeof Prefix[0]), Argv[3]);
    }
    return Usage();
}
