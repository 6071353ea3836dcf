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
#include "UnwindTables.h"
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

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD Reason, LPVOID);
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD Reason, LPVOID Reserved) {
    switch (Reason) {
        case DLL_PROCESS_ATTACH: virede::library::Attach(); break;
        case DLL_PROCESS_DETACH:
            // Under the loader lock: nothing that needs another DLL.  The
            // sockets that are still open are abandoned, not closed, and
            // Winsock is not released (Disconnect and virede_destroy before
            // FreeLibrary release them properly).
            virede::platform::SetUnloading();
            // The process is ending: the system frees everything.
            if (Reserved) break;
            virede::library::Detach();
#ifdef VIREDE_DWARF_UNWIND_TABLES
            virede::library::ReleaseUnwindTables();
#endif
            virede::library::ReleaseThreadStorage(true);
            break;
        case DLL_THREAD_DETACH: virede::library::ReleaseThreadStorage(false); break;
        default: break;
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

#define VIREDE_DEFINE_EXPORT(Result, Name, Fail, Parameters, Arguments)                   \
    Result VIREDE_API Name Parameters {                                                   \
        return virede::library::op::Name VIREDE_PREPEND(virede::library::TheController(), \
                                                        VIREDE_STRIP Arguments);          \
    }
VIREDE_SHARED_OPERATIONS(VIREDE_DEFINE_EXPORT)
#undef VIREDE_DEFINE_EXPORT

uint32_t VIREDE_API virede_version(void) { return VIREDE_VERSION; }

// The message box handler is the process's, not a controller's.
void VIREDE_API SetMessageBoxHandler(VIREDE_MESSAGE_BOX_HANDLER Handler) {
    virede::platform::SetMessageBoxHandler(Handler);
}

}  // extern "C"
