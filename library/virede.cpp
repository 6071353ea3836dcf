// The library entry (creation and release of the single controller), the
// connection and property operations, and the exports of the single
// controller, defined from the table of operations.
#include <cstring>
#include <memory>
#include <string>

#include "MessageBox.h"
#include "Operations.h"
#include "UdpSocket.h"

#ifdef _WIN32
#include <windows.h>

#include "RuntimeLocks.h"
#endif

namespace virede::library {

namespace {
TController *Instance = nullptr;

void Attach() {
    if (!Instance) Instance = new TController();
}

void Detach() {
    delete Instance;
    Instance = nullptr;
}
}  // namespace

TController &TheController() { return *Instance; }

}  // namespace virede::library

#if defined(_WIN32) && !defined(_WIN64)
// 32-bit Windows: the DLL unwinds its exceptions with DWARF tables and the
// unwinder that it links statically.  The start-up code registers those
// tables with the shared MinGW runtime (libgcc_s_dw2-1.dll) instead, when
// that DLL is already in the process (a host built with MinGW's defaults,
// or one that loaded another MinGW plugin); the DLL's own unwinder would
// then find no handler for its first exception and end the process.  So
// the tables are registered with the DLL's own unwinder as well.
extern "C" void __register_frame_info(const void *, void *);
extern "C" void *__deregister_frame_info(const void *);

namespace virede::library {
namespace {

// The unwinder's bookkeeping for one table (a few words; kept generous).
alignas(void *) unsigned char FrameObject[16 * sizeof(void *)];
const void *OwnFrames = nullptr;

// The DLL's .eh_frame section (the image names it ".eh_fram").
const void *FindUnwindTables(HINSTANCE Module) {
    const auto *Base = reinterpret_cast<const unsigned char *>(Module);
    const auto *Dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(Base);
    const auto *Nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(Base + Dos->e_lfanew);
    const IMAGE_SECTION_HEADER *Section = IMAGE_FIRST_SECTION(Nt);
    for (WORD i = 0; i < Nt->FileHeader.NumberOfSections; ++i, ++Section)
        if (std::memcmp(Section->Name, ".eh_fram", 8) == 0) return Base + Section->VirtualAddress;
    return nullptr;
}

void RegisterOwnUnwindTables(HINSTANCE Module) {
    if (!GetModuleHandleA("libgcc_s_dw2-1.dll")) return;  // already registered with ours
    OwnFrames = FindUnwindTables(Module);
    if (OwnFrames) __register_frame_info(OwnFrames, FrameObject);
}

void DeregisterOwnUnwindTables() {
    if (OwnFrames) __deregister_frame_info(OwnFrames);
    OwnFrames = nullptr;
}

}  // namespace
}  // namespace virede::library
#endif

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD Reason, LPVOID);
extern "C" BOOL WINAPI DllMain(HINSTANCE Module, DWORD Reason, LPVOID Reserved) {
    switch (Reason) {
        case DLL_PROCESS_ATTACH:
#ifndef _WIN64
            virede::library::RegisterOwnUnwindTables(Module);
#else
            (void)Module;
#endif
            virede::library::Attach();
            break;
        case DLL_PROCESS_DETACH:
            // Under the loader lock: nothing that needs another DLL.  The
            // sockets that are still open are abandoned, not closed, and
            // Winsock is not released (Disconnect and virede_destroy before
            // FreeLibrary release them properly).
            virede::platform::SetUnloading();
            // The process is ending: the system frees everything.
            if (Reserved) break;
            virede::library::Detach();
#ifndef _WIN64
            virede::library::DeregisterOwnUnwindTables();
#endif
            virede::library::ReleaseThreadStorage(true);
            break;
        case DLL_THREAD_DETACH:
            virede::library::ReleaseThreadStorage(false);
            break;
        default:
            break;
    }
    return TRUE;
}
#else
__attribute__((constructor)) static void ViredeAttach() { virede::library::Attach(); }
__attribute__((destructor)) static void ViredeDetach() { virede::library::Detach(); }
#endif

namespace virede::library::op {

int32_t About(TController &) {
    return Guarded(0, [] {
        return platform::ShowMessageBox("WUD Controller Component ver 1.11", AboutCaption,
                                        platform::mbOK | platform::mbIconInformation);
    });
}

void SetCOM(TController &C, int32_t Number) {
    Guarded([&] { C.SetCOM("COM" + std::to_string(Number)); });
}

void SetCOMName(TController &C, const char *Name) {
    Guarded([&] { C.SetCOM(Text(Name)); });
}

void SetConnectMethod(TController &C, uint8_t Method) {
    Guarded([&] { C.SetConnectMethod(static_cast<TConnectMethod>(Method)); });
}

void SetControllerID(TController &C, uint8_t ID) { C.SetControllerID(ID); }

uint8_t GetControllerID(TController &C) { return C.ControllerID(); }

void SetHost(TController &C, const char *Host) {
    Guarded([&] { C.SetHost(Text(Host)); });
}

void SetHostPort(TController &C, uint16_t Port) { C.SetHostPort(Port); }

void SetReadTimeOut(TController &C, int32_t Milliseconds) { C.SetReadTimeOut(Milliseconds); }

void SetRetrySleep(TController &C, int32_t Milliseconds) { C.SetRetrySleep(Milliseconds); }

void SetRetryTime(TController &C, int32_t Count) { C.SetRetryTime(Count); }

int32_t Connect(TController &C) {
    return Guarded(0, [&] { return C.Connect() ? 1 : 0; });
}

void Disconnect(TController &C) {
    Guarded([&] { C.Disconnect(); });
}

void DirectSend(TController &C, const void *Buffer, int32_t Count) {
    if (!Buffer || Count < 0) return;
    Guarded([&] { C.DirectSend(static_cast<const uint8_t *>(Buffer), Count); });
}

int32_t DirectReceive(TController &C, void *Buffer) {
    if (!Buffer) return 0;
    return Guarded(0, [&] { return C.DirectReceive(static_cast<uint8_t *>(Buffer)); });
}

// The host's function travels as the trace context of the controller.
void SetTraceHandler(TController &C, VIREDE_TRACE_HANDLER Handler) {
    if (!Handler) {
        C.SetTrace(nullptr, nullptr);
        return;
    }
    C.SetTrace(
        [](void *Context, int32_t Direction, const uint8_t *Bytes, int32_t Count) {
            reinterpret_cast<VIREDE_TRACE_HANDLER>(Context)(Direction, Bytes, Count);
        },
        reinterpret_cast<void *>(Handler));
}

}  // namespace virede::library::op

extern "C" {

#define VIREDE_DEFINE_EXPORT(Result, Name, Fail, Parameters, Arguments)             \
    Result VIREDE_API Name Parameters {                                             \
        return virede::library::op::Name VIREDE_PREPEND(virede::library::TheController(), \
                                                        VIREDE_STRIP Arguments);    \
    }
VIREDE_SHARED_OPERATIONS(VIREDE_DEFINE_EXPORT)
#undef VIREDE_DEFINE_EXPORT

uint32_t VIREDE_API virede_version(void) { return VIREDE_VERSION; }

// The message box handler is the process's, not a controller's.
void VIREDE_API SetMessageBoxHandler(VIREDE_MESSAGE_BOX_HANDLER Handler) {
    virede::platform::SetMessageBoxHandler(Handler);
}

}  // extern "C"
