// The controller component: link switch, About and painting.
#include "Controller.h"

#include <string>

#include "MessageBox.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace virede {

TController::TController() : FLink(&FSerialLink) {}

// Members are destroyed in reverse order: the UDP link first, then the
// serial link (closing the port if it is open).
TController::~TController() = default;

void TController::SetConnectMethod(TConnectMethod Value) {
    if (Value == FConnectMethod) return;
    FLink->Disconnect();
    FConnectMethod = Value;
    if (Value == cmTCPIP)
        FLink = &FNetLink;
    else if (Value == cmSerial)
        FLink = &FSerialLink;
    // cmModem, or any other byte, keeps the link that was just closed.
}

void TController::SetServices(TServices *Services) {
    FSerialLink.SetServices(Services);
    FNetLink.SetServices(Services);
}

void TController::SetTrace(TTraceFunction Function, void *Context) {
    FSerialLink.SetTrace(Function, Context);
    FNetLink.SetTrace(Function, Context);
}

void TController::About() {
    const std::string Text = "WUD Controller Component ver " + FVersion;
    FSerialLink.Services().MessageBox(Text.c_str(), AboutCaption,
                                      platform::mbOK | platform::mbIconInformation);
}

#ifdef _WIN32
void TController::PaintWindow(void *DC) { Ellipse(static_cast<HDC>(DC), 0, 0, FWidth, FHeight); }
#endif

}  // namespace virede
