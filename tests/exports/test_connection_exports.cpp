// The connection and property exports, called through the shared library
// exactly as a host calls them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ExportFixture.h"

namespace virede::test {
namespace {

// A private copy of the library, loaded anew: its controller is the one a
// freshly loaded library has.
class FreshLibrary {
public:
    // Asked for a file that is already loaded, dlopen returns the same library again; a copy under
    // another name brings its own globals with untouched defaults. The process id in the name
    // keeps test processes that run side by side off each other's copy.
    FreshLibrary() {
        Path = std::filesystem::temp_directory_path() /
               ("virede-fresh-" + std::to_string(::getpid()) + ".so");
        std::filesystem::copy_file(VIREDE_LIBRARY_PATH, Path,
                                   std::filesystem::copy_options::overwrite_existing);
        Handle = ::dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    // A failed dlopen leaves Handle null, and then there is nothing to close; the copied file is
    // deleted either way.
    ~FreshLibrary() {
        if (Handle) ::dlclose(Handle);
        std::filesystem::remove(Path);
    }
    // F is a function type such as uint8_t(), so the result is a pointer to it. It is null for a
    // name that is not exported, and it dangles once this object is destroyed.
    template <typename F>
    F *Get(const char *Name) {
        return reinterpret_cast<F *>(::dlsym(Handle, Name));
    }
    std::filesystem::path Path;
    void *Handle = nullptr;
};

TEST(FreshlyLoadedLibrary, StartsWithAddressOneAndOnlyTheExportsVisible) {
    FreshLibrary Lib;
    ASSERT_NE(Lib.Handle, nullptr) << ::dlerror();
    auto *GetID = Lib.Get<uint8_t()>("GetControllerID");
    ASSERT_NE(GetID, nullptr);
    EXPECT_EQ(GetID(), 1);
    // Nothing of the implementation leaks into the host's namespace.
    EXPECT_EQ(::dlsym(Lib.Handle, "_ZN6virede9TBasicCom8ChecksumEPKhi"), nullptr);
}

TEST_F(ExportTest, NarrowArgumentsUseOnlyTheirLowBits) {
    // A host passes every argument in a 32-bit slot.
    using TSlotSetter = void (*)(int32_t);
    // The addresses are looked up by hand because a call through narrower prototypes would cut the
    // value in the caller, before the library sees it.
    auto *SetID = reinterpret_cast<TSlotSetter>(::dlsym(RTLD_DEFAULT, "SetControllerID"));
    auto *SetMethod = reinterpret_cast<TSlotSetter>(::dlsym(RTLD_DEFAULT, "SetConnectMethod"));
    auto *SetPort = reinterpret_cast<TSlotSetter>(::dlsym(RTLD_DEFAULT, "SetHostPort"));
    ASSERT_TRUE(SetID && SetMethod && SetPort);
    // 511 is 0x1FF; its low 8 bits give 255.
    SetID(511);
    EXPECT_EQ(GetControllerID(), 255);
    SetID(1);
    SetMethod(257);  // acts as 1: the UDP link stays active
    // Bit 16 must be dropped for the port to be the peer's. The one-byte answer below shows that
    // both the method and the port were cut.
    SetPort(0x10000 + Peer.Port());
    Peer.Script(Hex("AA"));
    const uint8_t Ping[] = {0x01};
    DirectSend(Ping, 1);
    uint8_t Buf[VIREDE_RAW_BUFFER_SIZE];
    EXPECT_EQ(DirectReceive(Buf), 1);
    EXPECT_EQ(Buf[0], 0xAA);
}

TEST_F(ExportTest, TheAddressBelongsToTheActiveLink) {
    SetControllerID(7);
    SetConnectMethod(VIREDE_CM_SERIAL);
    // The serial link has kept its own address, 1, and the 7 is found again on the return to UDP.
    // An address set before a change of link does not carry over.
    EXPECT_EQ(GetControllerID(), 1);
    SetConnectMethod(VIREDE_CM_TCPIP);
    EXPECT_EQ(GetControllerID(), 7);
    SetControllerID(1);
}

TEST_F(ExportTest, ConnectAndRawExchange) {
    EXPECT_EQ(Connect(), 1);
    EXPECT_EQ(Connect(), 1);
    Peer.Script(Hex("33 01 02 02 02 00 3A"));
    const uint8_t Raw[] = {0x33, 0x01, 0x02, 0x00, 0x36};
    DirectSend(Raw, 5);
    uint8_t Buf[VIREDE_RAW_BUFFER_SIZE];
    EXPECT_EQ(DirectReceive(Buf), 7);
    ASSERT_TRUE(Peer.WaitForRequests(1));
    EXPECT_EQ(ToHex(Peer.Requests()[0].Data), "33 01 02 00 36");
    Disconnect();
}

TEST_F(ExportTest, BadBuffersSendAndReadNothing) {
    DirectSend(nullptr, 5);
    DirectSend(nullptr, 0);
    const uint8_t Raw[] = {1, 2, 3};
    DirectSend(Raw, -4);
    EXPECT_EQ(DirectReceive(nullptr), 0);
    // A datagram sent by mistake could still be on its way, so it gets 50 ms before the list is
    // read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(Peer.Requests().empty());
}

// Count bytes go as one datagram, however few.
TEST_F(ExportTest, ACountOfZeroSendsOneEmptyDatagram) {
    const uint8_t Raw[] = {1, 2, 3};
    // A valid pointer with a count of 0 does send, whereas a null pointer with a count of 0, in
    // the test above, does not.
    DirectSend(Raw, 0);
    ASSERT_TRUE(Peer.WaitForRequests(1));
    EXPECT_TRUE(Peer.Requests()[0].Data.empty());
}

TEST_F(ExportTest, MessageBoxesGoToTheHostHandler) {
    EXPECT_EQ(About(), 1);
    ASSERT_EQ(RecordedBoxes().size(), 1u);
    EXPECT_EQ(RecordedBoxes()[0].Text, "WUD Controller Component ver 1.11");
    EXPECT_EQ(RecordedBoxes()[0].Caption, "ZEQ");
    EXPECT_EQ(RecordedBoxes()[0].Style, VIREDE_MB_OK | VIREDE_MB_ICONINFORMATION);

    // About passes on the button id that the handler gives.
    SetMessageBoxHandler([](const char *, const char *, uint32_t) -> int32_t { return 7; });
    EXPECT_EQ(About(), 7);
}

TEST_F(ExportTest, DefaultMessageBoxIsOneLineOnStandardError) {
    // Null puts the built-in handler back, which prints caption, colon and text and returns 1.
    SetMessageBoxHandler(nullptr);
    ::testing::internal::CaptureStderr();
    // The result is kept and the capture ended before the checks, so a failing check cannot print
    // into the captured text.
    const int32_t Result = About();
    const std::string Err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Result, 1);
    EXPECT_EQ(Err, "ZEQ: WUD Controller Component ver 1.11\n");
}

TEST_F(ExportTest, SerialPortByNameThroughAPseudoTerminal) {
    TPtyScriptedPeer Pty;
    SetConnectMethod(VIREDE_CM_SERIAL);
    SetCOMName(Pty.SlavePath().c_str());
    SetRetrySleep(10);
    ASSERT_EQ(Connect(), 1);
    Pty.Script(Hex("33 01 02 02 02 00 3A"));
    const uint8_t Raw[] = {0x33, 0x01, 0x02, 0x00, 0x36};
    DirectSend(Raw, 5);
    ASSERT_TRUE(Pty.WaitForRequests(1));
    uint8_t Buf[VIREDE_RAW_BUFFER_SIZE];
    int Got = 0;
    // A serial line keeps no message borders, so the 7 bytes may come in pieces, say 3 and then 4.
    // Each read continues where the last one ended, for at most 20 reads.
    for (int i = 0; i < 20 && Got < 7; ++i) Got += DirectReceive(Buf + Got);
    EXPECT_EQ(Got, 7);
    EXPECT_TRUE(RecordedBoxes().empty());
    Disconnect();
    SetRetrySleep(100);
}

TEST_F(ExportTest, MissingSerialPortIsAFailedConnectWithOneBox) {
    SetConnectMethod(VIREDE_CM_SERIAL);
    SetCOMName("/dev/virede-no-such-port");
    EXPECT_EQ(Connect(), 0);
    ASSERT_EQ(RecordedBoxes().size(), 1u);
    EXPECT_EQ(RecordedBoxes()[0].Text, "Open COM Port Fail.");
    EXPECT_EQ(RecordedBoxes()[0].Caption, "ZEQ DLL Exception");
    EXPECT_EQ(RecordedBoxes()[0].Style, VIREDE_MB_OK);
    SetCOMName(nullptr);  // NULL is the empty text: names no port either
    EXPECT_EQ(Connect(), 0);
    SetCOM(1);
}

}  // namespace
}  // namespace virede::test

namespace virede::test {
namespace {

// The handler is a plain function with no context argument, so its record must be reachable
// without one. The list lasts as long as the program, which is why the test clears it first.
std::vector<std::pair<int32_t, Bytes>> &Traced() {
    static std::vector<std::pair<int32_t, Bytes>> Items;
    return Items;
}

// The bytes are copied, so the later checks do not depend on the library's buffer.
void VIREDE_API RecordTrace(int32_t Direction, const uint8_t *B, int32_t N) {
    Traced().push_back({Direction, Bytes(B, B + N)});
}

TEST_F(ExportTest, TraceHandlerSeesRawSendsAndReadsUntilTurnedOff) {
    Traced().clear();
    SetTraceHandler(&RecordTrace);
    Peer.Script(Hex("AA BB"));
    const uint8_t Raw[] = {0x01, 0x02, 0x03};
    DirectSend(Raw, 3);
    uint8_t Buf[VIREDE_RAW_BUFFER_SIZE];
    EXPECT_EQ(DirectReceive(Buf), 2);
    SetTraceHandler(nullptr);
    Peer.Script(Hex("CC"));
    // The exchange still works without a handler, and the count of 2 below shows that neither of
    // its directions was recorded.
    DirectSend(Raw, 1);
    EXPECT_EQ(DirectReceive(Buf), 1);
    ASSERT_EQ(Traced().size(), 2u);
    EXPECT_EQ(Traced()[0].first, VIREDE_TRACE_SENT);
    EXPECT_EQ(ToHex(Traced()[0].second), "01 02 03");
    EXPECT_EQ(Traced()[1].first, VIREDE_TRACE_RECEIVED);
    EXPECT_EQ(ToHex(Traced()[1].second), "AA BB");
}

}  // namespace
}  // namespace virede::test
