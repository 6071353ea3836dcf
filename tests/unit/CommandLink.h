// Fixture for the command tests: a UDP link pointed at a scripted peer on
// 127.0.0.1 with a short read time-out, its pauses and boxes recorded
// instead of made.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "RecordingServices.h"
#include "ScriptedPeer.h"
#include "TCPIP.h"
#include "UART.h"

namespace virede::test::commands {

// How long the link waits for a reply that the peer never sends.
inline constexpr int32_t SilenceMs = 120;

// The kinds of reply that the result rules tell apart.
enum TReplyKind { rkAccepted, rkRefused, rkShort, rkLong, rkMissing };

inline const char *KindName(TReplyKind Kind) {
    static const char *Names[] = {"accepted", "refused", "short", "long", "missing"};
    return Names[Kind];
}

// A well-formed reply of the given kind to a command with Code: the 7-byte
// acknowledgement with status 0 or 1, a complete 6-byte or 8-byte frame,
// or nothing.
inline TReply ReplyOf(TReplyKind Kind, uint8_t Code) {
    switch (Kind) {
        case rkAccepted: return TReply::Whole(Ack(Code, 0));
        case rkRefused: return TReply::Whole(Ack(Code, 1));
        case rkShort: return TReply::Whole(Frame(1, Code, {Code}));
        case rkLong: return TReply::Whole(Frame(1, Code, {Code, 0, 0}));
        case rkMissing: break;
    }
    return TReply::None();
}

inline constexpr TReplyKind AllKinds[] = {rkAccepted, rkRefused, rkShort, rkLong, rkMissing};

class CommandLink : public ::testing::Test {
protected:
    void SetUp() override {
        Link.SetHost("127.0.0.1");
        Link.SetHostPort(Peer.Port());
        Link.SetReadTimeOut(SilenceMs);
        Link.SetServices(&Services);
        ASSERT_TRUE(Link.Connect());
    }

    // The requests the peer received, after waiting for at least Count.
    std::vector<Bytes> Sent(size_t Count = 1) {
        Peer.WaitForRequests(Count);
        std::vector<Bytes> Out;
        for (auto &R : Peer.Requests()) Out.push_back(R.Data);
        return Out;
    }
    // The one request of a single-frame command, as hexadecimal text.
    std::string Only() {
        auto All = Sent(1);
        if (All.size() != 1) return "<" + std::to_string(All.size()) + " requests>";
        return ToHex(All[0]);
    }
    // True when no request reaches the peer within a short while.
    bool NothingSent() { return !Peer.WaitForRequests(1, 60); }
    // Forgets what was sent so far.
    void Reset() {
        Peer.ClearRequests();
        Services.Pauses.clear();
    }

    TRecordingServices Services;
    TUdpScriptedPeer Peer;
    TTCPIP Link;
};

// The same over the serial link: a TUART on the slave side of a
// pseudo-terminal whose master side the peer holds.
class SerialCommandLink : public ::testing::Test {
protected:
    void SetUp() override {
        Link.SetServices(&Services);
        Link.SetPort(Peer.SlavePath());
        ASSERT_TRUE(Link.Connect());
    }
    void TearDown() override { Link.Disconnect(); }

    std::vector<Bytes> Sent(size_t Count = 1) {
        Peer.WaitForRequests(Count);
        std::vector<Bytes> Out;
        for (auto &R : Peer.Requests()) Out.push_back(R.Data);
        return Out;
    }
    // How often the command itself paused for Milliseconds (the serial
    // link's own pauses between read attempts are RetrySleep, 100 ms).
    size_t PausesOf(int32_t Milliseconds) const {
        size_t N = 0;
        for (int32_t P : Services.Pauses) N += P == Milliseconds;
        return N;
    }

    TRecordingServices Services;
    TPtyScriptedPeer Peer;
    TUART Link;
};

}  // namespace virede::test::commands
