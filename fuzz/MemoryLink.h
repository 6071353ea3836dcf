// An in-memory link for the fuzz targets: a TBasicCom whose SendFrame
// checks and records each request frame and whose ReceiveFrame hands out
// scripted replies under the frame rule of the real links.  Pauses and
// message boxes go to services that do nothing but count.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "BasicCom.h"

namespace virede::fuzz {

// Stops the run with a message: libFuzzer keeps the input that did it.
#define FUZZ_CHECK(Condition, ...)                                                               \
    do {                                                                                         \
        if (!(Condition)) {                                                                      \
            std::fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__, __LINE__, #Condition); \
            std::fprintf(stderr, __VA_ARGS__);                                                   \
            std::fprintf(stderr, "\n");                                                          \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

class TNullServices : public TServices {
public:
    void Pause(int32_t Milliseconds) override {
        FUZZ_CHECK(Milliseconds >= 0, "pause of %d ms", Milliseconds);
        Pauses.push_back(Milliseconds);
    }
    int32_t MessageBox(const char *, const char *, uint32_t) override {
        ++Boxes;
        return 1;  // IDOK
    }
    std::vector<int32_t> Pauses;
    int Boxes = 0;
};

// One request frame as SendFrame got it, with what ReceiveFrame gave for the
// reply that followed it (if one was read).
struct TSentFrame {
    std::vector<uint8_t> Bytes;
    bool ReplyRead = false;
    int ReplyLength = 0;      // what ReceiveFrame returned
    uint8_t ReplyStatus = 0;  // FRecvBuf[5] then
    uint8_t ReplyEcho = 0;    // FRecvBuf[4] then
};

class TMemoryLink : public TBasicCom {
public:
    // Serial: an incomplete reply gives its partial count and an over-long
    // one 0, as the serial link reads; otherwise (UDP) both give 0.
    explicit TMemoryLink(bool SerialRule = false) : FSerialRule(SerialRule) {
        SetServices(&Services);
    }

    // Replies are handed out in order; once they run out, ReceiveFrame
    // finds silence (0).
    void AddReply(const uint8_t *Data, size_t Size) { FReplies.emplace_back(Data, Data + Size); }

    bool Connect() override {
        FConnected = true;
        return true;
    }
    void Disconnect() override { FConnected = false; }

    void SendFrame(int Count) override {
        FUZZ_CHECK(Count >= 5 && Count <= SendBufHigh + 1, "frame of %d bytes", Count);
        FUZZ_CHECK(FSendBuf[0] == 0x33, "header %02X", FSendBuf[0]);
        FUZZ_CHECK(Count == FSendBuf[3] + 5, "%d bytes sent for payload length %d", Count,
                   FSendBuf[3]);
        unsigned Sum = 0;
        for (int I = 0; I < Count - 1; ++I) Sum += FSendBuf[I];
        FUZZ_CHECK(static_cast<uint8_t>(Sum) == FSendBuf[Count - 1], "checksum %02X, want %02X",
                   FSendBuf[Count - 1], static_cast<uint8_t>(Sum));
        TSentFrame F;
        F.Bytes.assign(FSendBuf, FSendBuf + Count);
        Sent.push_back(std::move(F));
    }

    int ReceiveFrame() override {
        ClearBuffers(false, true);
        int Result = 0;
        if (FNext < FReplies.size()) {
            const std::vector<uint8_t> &R = FReplies[FNext++];
            const int Count =
                static_cast<int>(R.size() < size_t(RecvBufHigh) ? R.size() : size_t(RecvBufHigh));
            if (Count) std::memcpy(FRecvBuf, R.data(), static_cast<size_t>(Count));
            const int Expected = FRecvBuf[3] + 5;
            if (Count == Expected)
                Result = Count;
            else if (FSerialRule && Count < Expected)
                Result = Count;
        }
        ++Reads;
        // A reply is read only for the request sent last, and only once.
        FUZZ_CHECK(!Sent.empty() && !Sent.back().ReplyRead, "a read with no request pending");
        {
            Sent.back().ReplyRead = true;
            Sent.back().ReplyLength = Result;
            Sent.back().ReplyStatus = FRecvBuf[5];
            Sent.back().ReplyEcho = FRecvBuf[4];
        }
        return Result;
    }

    void DirectSend(const uint8_t *, int Count) override {
        FUZZ_CHECK(Count >= 0, "raw send of %d bytes", Count);
    }
    int DirectReceive(uint8_t *) override { return 0; }

    // With VIREDE_FUZZ_VERBOSE set: each frame sent and the reply length
    // read for it, on stderr (to see what a corpus file does).
    void Describe(const char *What) const {
        if (!std::getenv("VIREDE_FUZZ_VERBOSE")) return;
        std::fprintf(stderr, "%s\n", What);
        for (const TSentFrame &F : Sent) {
            std::fprintf(stderr, "  sent");
            for (uint8_t B : F.Bytes) std::fprintf(stderr, " %02X", B);
            if (F.ReplyRead) std::fprintf(stderr, "  -> reply length %d", F.ReplyLength);
            std::fprintf(stderr, "\n");
        }
    }

    TNullServices Services;
    std::vector<TSentFrame> Sent;
    int Reads = 0;

private:
    bool FSerialRule;
    std::vector<std::vector<uint8_t>> FReplies;
    size_t FNext = 0;
};

}  // namespace virede::fuzz
