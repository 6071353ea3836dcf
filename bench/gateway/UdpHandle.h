// A handle to the controller at 127.0.0.1:PORT over UDP with a bounded
// read time-out, as the gateway's workers open theirs.
#pragma once

#include <cstdint>

#include <virede.h>

inline virede_handle OpenUdpHandle(int Port, int32_t TimeoutMs = 1000) {
    virede_handle H = virede_create();
    virede_SetConnectMethod(H, 1);
    virede_SetHost(H, "127.0.0.1");
    virede_SetHostPort(H, static_cast<uint16_t>(Port));
    virede_SetReadTimeOut(H, TimeoutMs);
    virede_Connect(H);
    return H;
}
