// Fixture for tests of the exported functions: the library's single
// controller is pointed at a scripted UDP peer on 127.0.0.1, and message
// boxes are recorded through the host handler.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScriptedPeer.h"
#include "virede.h"

namespace virede::test {

struct TRecordedBox {
    std::string Text, Caption;
    uint32_t Style;
};

inline std::vector<TRecordedBox> &RecordedBoxes() {
    static std::vector<TRecordedBox> Boxes;
    return Boxes;
}

inline int32_t VIREDE_API RecordBox(const char *Text, const char *Caption, uint32_t Style) {
    RecordedBoxes().push_back({Text ? Text : "", Caption ? Caption : "", Style});
    return 1;
}

class ExportTest : public ::testing::Test {
protected:
    // How long the UDP link waits for a reply in these tests.
    static constexpr int ReplyWaitMs = 300;

    void SetUp() override {
        SetConnectMethod(VIREDE_CM_TCPIP);
        SetControllerID(1);
        SetHost("127.0.0.1");
        SetHostPort(Peer.Port());
        SetReadTimeOut(ReplyWaitMs);
        RecordedBoxes().clear();
        SetMessageBoxHandler(&RecordBox);
    }
    void TearDown() override {
        Disconnect();
        SetMessageBoxHandler(nullptr);
    }

    // The bytes of every request the peer received, in order.
    std::vector<Bytes> Sent() {
        std::vector<Bytes> Out;
        for (auto &R : Peer.Requests()) Out.push_back(R.Data);
        return Out;
    }

    TUdpScriptedPeer Peer;
};

}  // namespace virede::test
