// The library entry (creation and release of the single controller) and
// the connection and property exports.
#include <memory>
#include <string>

#include "Exports.h"
#include "MessageBox.h"

#ifdef _WIN32
#include <windows.h>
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

using namespace virede;
using virede::library::Guarded;
using virede::library::Text;
using virede::library::TheController;

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD Reason, LPVOID) {
    switch (Reason) {
        case DLL_PROCESS_ATTACH:
            virede::library::Attach();
            break;
        case DLL_PROCESS_DETACH:
            virede::library::Detach();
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

extern "C" {

int32_t VIREDE_API About(void) {
    return Guarded(0, [] {
        return platform::ShowMessageBox("WUD Controller Component ver 1.11", AboutCaption,
                                        platform::mbOK | platform::mbIconInformation);
    });
}

void VIREDE_API SetCOM(int32_t Number) {
    Guarded([&] { TheController().SetCOM("COM" + std::to_string(Number)); });
}

void VIREDE_API SetCOMName(const char *Name) {
    Guarded([&] { TheController().SetCOM(Text(Name)); });
}

void VIREDE_API SetConnectMethod(uint8_t Method) {
    Guarded([&] { TheController().SetConnectMethod(static_cast<TConnectMethod>(Method)); });
}

void VIREDE_API SetControllerID(uint8_t ID) { TheController().SetControllerID(ID); }

uint8_t VIREDE_API GetControllerID(void) { return TheController().ControllerID(); }

void VIREDE_API SetHost(const char *Host) {
    Guarded([&] { TheController().SetHost(Text(Host)); });
}

void VIREDE_API SetHostPort(uint16_t Port) { TheController().SetHostPort(Port); }

void VIREDE_API SetReadTimeOut(int32_t Milliseconds) {
    TheController().SetReadTimeOut(Milliseconds);
}

void VIREDE_API SetRetrySleep(int32_t Milliseconds) {
    TheController().SetRetrySleep(Milliseconds);
}

void VIREDE_API SetRetryTime(int32_t Count) { TheController().SetRetryTime(Count); }

int32_t VIREDE_API Connect(void) {
    return Guarded(0, [] { return TheController().Connect() ? 1 : 0; });
}

void VIREDE_API Disconnect(void) {
    Guarded([] { TheController().Disconnect(); });
}

void VIREDE_API DirectSend(const void *Buffer, int32_t Count) {
    if (!Buffer || Count < 1) return;
    Guarded([&] { TheController().DirectSend(static_cast<const uint8_t *>(Buffer), Count); });
}

int32_t VIREDE_API DirectReceive(void *Buffer) {
    if (!Buffer) return 0;
    return Guarded(0, [&] { return TheController().DirectReceive(static_cast<uint8_t *>(Buffer)); });
}

void VIREDE_API SetMessageBoxHandler(VIREDE_MESSAGE_BOX_HANDLER Handler) {
    platform::SetMessageBoxHandler(Handler);
}

void VIREDE_API SetTraceHandler(VIREDE_TRACE_HANDLER Handler) {
    static VIREDE_TRACE_HANDLER Host = nullptr;
    Host = Handler;
    if (!Handler) {
        TheController().SetTrace(nullptr, nullptr);
        return;
    }
    TheController().SetTrace(
        [](void *Context, int32_t Direction, const uint8_t *Bytes, int32_t Count) {
            (*static_cast<VIREDE_TRACE_HANDLER *>(Context))(Direction, Bytes, Count);
        },
        &Host);
}

}  // extern "C"
