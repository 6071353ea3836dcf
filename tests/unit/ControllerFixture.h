// Fixture for command tests through the component: a controller on its
// UDP link, pointed at a scripted peer on 127.0.0.1 with a short read
// time-out, its pauses and boxes going to test services (by default
// recorded, not made).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "Controller.h"
#include "RecordingServices.h"
#include "ScriptedPeer.h"

namespace virede::test {

template <typename TServicesType = TRecordingServices>
class ControllerOnPeer : public ::testing::Test {
protected:
    void SetUp() override {
        Controller.SetConnectMethod(cmTCPIP);
        Controller.SetHost("127.0.0.1");
        Controller.SetHostPort(Peer.Port());
        Controller.SetReadTimeOut(150);
        Controller.SetServices(&Services);
    }

    // The requests so far, as hexadecimal text.
    std::vector<std::string> Sent() {
        std::vector<std::string> Out;
        for (auto &R : Peer.Requests()) Out.push_back(ToHex(R.Data));
        return Out;
    }

    TUdpScriptedPeer Peer;
    TServicesType Services = MakeServices();
    TController Controller;

private:
    // Services that watch the peer take it as their argument.
    TServicesType MakeServices() {
        if constexpr (std::is_constructible_v<TServicesType, TUdpScriptedPeer &>)
            return TServicesType{Peer};
        else
            return TServicesType{};
    }
};

}  // namespace virede::test
