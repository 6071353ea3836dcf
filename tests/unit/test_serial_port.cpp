// The POSIX serial port over real pseudo-terminals: names, opening, line
// settings, the read and write time-outs and exclusive use.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "Errors.h"
#include "ScriptedPeer.h"
#include "SerialPort.h"

namespace virede::test {
namespace {

using platform::TSerialPort;
using std::chrono::milliseconds;

double MsSince(Clock::time_point Start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - Start).count();
}

// The message of the EComPortError that Action raises ("" if none).
template <class F>
std::string ComPortError(F Action) {
    try {
        Action();
    } catch (const EComPortError &E) {
        return E.what();
    }
    return "";
}

// A pseudo-terminal whose master side nobody reads: its queue fills up.
class TSilentPty {
public:
    TSilentPty() {
        FMaster = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (FMaster < 0 || ::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0)
            throw std::runtime_error("posix_openpt");
        FSlavePath = ::ptsname(FMaster);
    }
    ~TSilentPty() { ::close(FMaster); }
    const std::string &SlavePath() const { return FSlavePath; }

private:
    int FMaster;
    std::string FSlavePath;
};

TEST(SerialDevicePath, MapsComNamesAndPassesPaths) {
    struct {
        const char *Name, *Path;
    } Cases[] = {
        {"COM1", "/dev/ttyS0"},
        {"COM3", "/dev/ttyS2"},
        {"com10", "/dev/ttyS9"},
        {"Com256", "/dev/ttyS255"},
        {"/dev/pts/7", "/dev/pts/7"},
        {"/x", "/x"},
        {"COM0", ""},
        {"COM", ""},
        {"COM-1", ""},
        {"COM1x", ""},
        {" COM1", ""},
        {"COMCOM1", ""},
        {"COM99999999999999999999", ""},
        {"ttyS0", ""},
        {"dev/ttyS0", ""},
        {"", ""},
    };
    for (const auto &C : Cases) EXPECT_EQ(platform::SerialDevicePath(C.Name), C.Path) << C.Name;
}

TEST(SerialPort, OpenFailuresLeaveThePortClosed) {
    struct {
        const char *Name, *Message;
    } Cases[] = {
        {"/nonexistent/tty0",
         "Cannot open serial port /nonexistent/tty0: No such file or directory"},
        {"COM250", "Cannot open serial port /dev/ttyS249: No such file or directory"},
        {"NOPE", "Cannot open serial port NOPE: not a serial port name"},
        {"", "Cannot open serial port : not a serial port name"},
    };
    for (const auto &C : Cases) {
        TSerialPort Port;
        Port.SetPort(C.Name);
        EXPECT_EQ(ComPortError([&] { Port.Open(); }), C.Message);
        EXPECT_FALSE(Port.IsOpen()) << C.Name;
    }
    // A device that is no terminal refuses the line settings.
    TSerialPort Port;
    Port.SetPort("/dev/null");
    const std::string Message = ComPortError([&] { Port.Open(); });
    EXPECT_EQ(Message.rfind("Cannot open serial port /dev/null: ", 0), 0u) << Message;
    EXPECT_FALSE(Port.IsOpen());
}

TEST(SerialPort, OperationsOnAClosedPortFail) {
    TSerialPort Port;
    EXPECT_EQ(Port.Port(), "COM1");
    Port.SetPort("COM7");
    uint8_t Buf[8] = {};
    const std::string Closed = "Serial port COM7 is not open";
    EXPECT_EQ(ComPortError([&] { Port.Write(Buf, 1); }), Closed);
    EXPECT_EQ(ComPortError([&] { Port.Read(Buf, 8); }), Closed);
    EXPECT_EQ(ComPortError([&] { Port.DiscardInput(); }), Closed);
    Port.Close();  // nothing to close
    EXPECT_FALSE(Port.IsOpen());
}

TEST(SerialPort, AppliesRaw19200Baud8N1WithoutFlowControl) {
    TPtyScriptedPeer Peer;
    // Leave the terminal in a cooked, wrong mode first.
    {
        int Fd = ::open(Peer.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(Fd, 0);
        termios T{};
        ASSERT_EQ(::tcgetattr(Fd, &T), 0);
        T.c_iflag |= IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP | INPCK | PARMRK | BRKINT;
        T.c_oflag |= OPOST | ONLCR;
        T.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        T.c_cflag = (T.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
        T.c_cflag &= ~(CLOCAL | CREAD);
        cfsetispeed(&T, B9600);
        cfsetospeed(&T, B9600);
        ASSERT_EQ(::tcsetattr(Fd, TCSANOW, &T), 0);
        ::close(Fd);
    }

    TSerialPort Port;
    Port.SetPort(Peer.SlavePath());
    Port.Open();
    ASSERT_TRUE(Port.IsOpen());

    // Every byte passes unchanged both ways: null bytes, CR and LF, XON and
    // XOFF, the end-of-file, interrupt and quit characters.
    const Bytes Raw = Hex("00 0D 0A 11 13 1A 03 04 1C 7F FF 00");
    EXPECT_EQ(Port.Write(Raw.data(), static_cast<int>(Raw.size())), static_cast<int>(Raw.size()));
    ASSERT_TRUE(Peer.WaitForRequests(1));
    EXPECT_EQ(ToHex(Peer.Requests()[0].Data), ToHex(Raw));
    Peer.SendRaw(Raw);
    uint8_t Buf[255] = {};
    const int N = Port.Read(Buf, 255);
    EXPECT_EQ(ToHex(Bytes(Buf, Buf + N)), ToHex(Raw));
    Port.Close();
    EXPECT_FALSE(Port.IsOpen());

    // The settings stay on the terminal after the port closed.
    int Fd = ::open(Peer.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(Fd, 0);
    termios T{};
    ASSERT_EQ(::tcgetattr(Fd, &T), 0);
    ::close(Fd);
    EXPECT_EQ(cfgetispeed(&T), static_cast<speed_t>(B19200));
    EXPECT_EQ(cfgetospeed(&T), static_cast<speed_t>(B19200));
    EXPECT_EQ(T.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(T.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(T.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(T.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | PARMRK |
                           BRKINT | IGNBRK),
              0u);
    EXPECT_EQ(T.c_oflag & OPOST, 0u);
    EXPECT_EQ(T.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
}

class OpenPort : public ::testing::Test {
protected:
    void SetUp() override {
        Port.SetPort(Peer.SlavePath());
        Port.Open();
    }
    TPtyScriptedPeer Peer;
    TSerialPort Port;
    uint8_t Buf[255] = {};
};

TEST_F(OpenPort, ReadWithNothingPendingEndsAfterTheTotalTimeOut) {
    const auto Start = Clock::now();
    EXPECT_EQ(Port.Read(Buf, 255), 0);
    const double Elapsed = MsSince(Start);
    EXPECT_GE(Elapsed, 50.0);
    EXPECT_LT(Elapsed, 500.0);
    // A read of nothing returns at once.
    const auto Zero = Clock::now();
    EXPECT_EQ(Port.Read(Buf, 0), 0);
    EXPECT_LT(MsSince(Zero), 40.0);
}

TEST_F(OpenPort, ReadEndsTheIntervalAfterTheLastByte) {
    // Seven bytes waiting: the read ends 20 ms after it took them, well
    // before the total time-out (the best of three runs, against load).
    double Best = 1e9;
    for (int Run = 0; Run < 3; ++Run) {
        const Bytes Reply = Ack(0x02, Run);
        Peer.SendRaw(Reply);
        std::this_thread::sleep_for(milliseconds(10));
        const auto Start = Clock::now();
        const int N = Port.Read(Buf, 255);
        const double Elapsed = MsSince(Start);
        ASSERT_EQ(N, 7);
        EXPECT_EQ(ToHex(Bytes(Buf, Buf + N)), ToHex(Reply));
        EXPECT_GE(Elapsed, 20.0);
        Best = std::min(Best, Elapsed);
    }
    EXPECT_LT(Best, 45.0);

    // A read takes no more than it asked for; the rest stays queued.
    Peer.SendRaw(Hex("01 02 03 04 05 06"));
    std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(Port.Read(Buf, 4), 4);
    EXPECT_EQ(Port.Read(Buf, 255), 2);
    EXPECT_EQ(ToHex(Bytes(Buf, Buf + 2)), "05 06");
}

TEST_F(OpenPort, ReadEndsAtTheTotalTimeOutWhileBytesKeepComing) {
    std::atomic<bool> Stop{false};
    std::thread Trickle([&] {
        for (int i = 0; i < 40 && !Stop; ++i) {
            Peer.SendRaw({static_cast<uint8_t>(i)});
            std::this_thread::sleep_for(milliseconds(10));
        }
    });
    std::this_thread::sleep_for(milliseconds(5));
    const auto Start = Clock::now();
    const int N = Port.Read(Buf, 255);
    const double Elapsed = MsSince(Start);
    Stop = true;
    Trickle.join();
    EXPECT_GE(N, 1);
    EXPECT_GE(Elapsed, 50.0);
    EXPECT_LT(Elapsed, 250.0);  // the trickle lasts 400 ms

    // DiscardInput throws away what is left in the queue.
    std::this_thread::sleep_for(milliseconds(20));
    Port.DiscardInput();
    EXPECT_EQ(Port.Read(Buf, 255), 0);
}

TEST_F(OpenPort, IsHeldExclusively) {
    TSerialPort Second;
    Second.SetPort(Peer.SlavePath());
    const std::string Message = ComPortError([&] { Second.Open(); });
    EXPECT_NE(Message.find("Cannot open serial port " + Peer.SlavePath()), std::string::npos)
        << Message;
    EXPECT_FALSE(Second.IsOpen());
    // The first one still works, and once it closes the second one opens.
    const Bytes Data = Hex("33 01 02 00 36");
    Port.Write(Data.data(), 5);
    ASSERT_TRUE(Peer.WaitForRequests(1));
    Port.Close();
    Second.Open();
    EXPECT_TRUE(Second.IsOpen());
}

TEST_F(OpenPort, SetPortReopensOnlyWhenTheNameChanges) {
    // The same name: the port stays open and keeps its input.
    Peer.SendRaw(Hex("AA BB"));
    std::this_thread::sleep_for(milliseconds(20));
    Port.SetPort(Peer.SlavePath());
    EXPECT_EQ(Port.Read(Buf, 255), 2);

    // Another name: closed here, opened there.
    TPtyScriptedPeer Other;
    Port.SetPort(Other.SlavePath());
    EXPECT_TRUE(Port.IsOpen());
    EXPECT_EQ(Port.Port(), Other.SlavePath());
    const Bytes Data = Hex("01 02 03");
    Port.Write(Data.data(), 3);
    ASSERT_TRUE(Other.WaitForRequests(1));
    EXPECT_EQ(ToHex(Other.Requests()[0].Data), "01 02 03");
    EXPECT_TRUE(Peer.Requests().empty());
    TSerialPort Probe;  // the first terminal was released
    Probe.SetPort(Peer.SlavePath());
    Probe.Open();
    Probe.Close();

    // A name that opens nothing: the error is raised, the port is closed.
    EXPECT_EQ(ComPortError([&] { Port.SetPort("NOPE"); }),
              "Cannot open serial port NOPE: not a serial port name");
    EXPECT_FALSE(Port.IsOpen());
    EXPECT_EQ(Port.Port(), "NOPE");

    // While closed, a name is only stored.
    Port.SetPort("/nonexistent/tty0");
    EXPECT_FALSE(Port.IsOpen());
    EXPECT_EQ(Port.Port(), "/nonexistent/tty0");
}

TEST(SerialPort, WriteThatCannotFinishTimesOut) {
    TSilentPty Pty;
    TSerialPort Port;
    Port.SetPort(Pty.SlavePath());
    Port.Open();
    const uint8_t Byte = 0x55;
    // Fill the queue one byte at a time; the byte that finds it full waits
    // 1000 ms + 100 ms for that byte, then fails.
    std::string Message;
    double Elapsed = 0;
    for (int i = 0; i < (1 << 21) && Message.empty(); ++i) {
        const auto Start = Clock::now();
        Message = ComPortError([&] { Port.Write(&Byte, 1); });
        Elapsed = MsSince(Start);
    }
    EXPECT_EQ(Message, "Cannot write to serial port " + Pty.SlavePath() + ": the write timed out");
    EXPECT_GE(Elapsed, 1100.0);
    EXPECT_LT(Elapsed, 5000.0);
    // Closing does not wait for the queue to drain.
    const auto Start = Clock::now();
    Port.Close();
    EXPECT_LT(MsSince(Start), 1000.0);
}

}  // namespace
}  // namespace virede::test
