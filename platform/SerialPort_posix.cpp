// The serial port on POSIX: a terminal device in raw mode, 19200 baud 8N1,
// no flow control, DTR and RTS held low.  The descriptor stays non-blocking
// and every wait is a poll with a deadline, so that the read and write
// time-outs hold to the millisecond and no call blocks without bound.
#include "SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "Errors.h"

namespace virede::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::string ErrorText(int Error) { return std::strerror(Error); }

[[noreturn]] void Fail(const std::string &Message) { throw EComPortError(Message); }

// Milliseconds from now until Deadline, rounded up so that a wait never
// ends before it; 0 once the deadline has passed.
int MillisecondsUntil(Clock::time_point Deadline) {
    const auto Left = Deadline - Clock::now();
    if (Left <= Clock::duration::zero()) return 0;
    const auto Ms = std::chrono::ceil<std::chrono::milliseconds>(Left).count();
    return Ms > 60000 ? 60000 : static_cast<int>(Ms);
}

bool StartsWithCom(std::string_view Name) {
    if (Name.size() < 3) return false;
    for (int i = 0; i < 3; ++i) {
        const char C = Name[i];
        const char U = (C >= 'a' && C <= 'z') ? static_cast<char>(C - 'a' + 'A') : C;
        if (U != "COM"[i]) return false;
    }
    return true;
}

// Raw 8N1 at 19200 baud: no flow control, no translation of any byte
// (null bytes, CR, XON/XOFF and end-of-file characters pass as data), no
// echo, no signals; the modem lines do not stop the port (CLOCAL).
void MakeRaw(termios &T) {
    T.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR |
                                        IGNCR | ICRNL | IXON | IXOFF | IXANY);
#ifdef IUCLC
    T.c_iflag &= ~static_cast<tcflag_t>(IUCLC);
#endif
#ifdef IMAXBEL
    T.c_iflag &= ~static_cast<tcflag_t>(IMAXBEL);
#endif
    T.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    T.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    T.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
#ifdef CRTSCTS
    T.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
    T.c_cflag |= CS8 | CLOCAL | CREAD;
    // The descriptor is non-blocking: a read with nothing pending gives
    // EAGAIN, and 0 means that the device hung up.
    T.c_cc[VMIN] = 1;
    T.c_cc[VTIME] = 0;
    cfsetispeed(&T, B19200);
    cfsetospeed(&T, B19200);
}

}  // namespace

std::string SerialDevicePath(std::string_view Name) {
    if (!Name.empty() && Name.front() == '/') return std::string(Name);
    if (!StartsWithCom(Name)) return {};
    const std::string_view Digits = Name.substr(3);
    if (Digits.empty() || Digits.size() > 6) return {};
    long N = 0;
    for (char C : Digits) {
        if (C < '0' || C > '9') return {};
        N = N * 10 + (C - '0');
    }
    if (N < 1) return {};
    return "/dev/ttyS" + std::to_string(N - 1);
}

TSerialPort::TSerialPort() : FPort("COM1"), FFd(-1) {}

TSerialPort::~TSerialPort() { Close(); }

bool TSerialPort::IsOpen() const { return FFd >= 0; }

void TSerialPort::SetPort(std::string_view Name) {
    if (IsOpen() && Name != FPort) {
        Close();
        FPort = Name;
        Open();
    } else {
        FPort = Name;
    }
}

void TSerialPort::Open() {
    if (IsOpen()) return;
    const std::string Path = SerialDevicePath(FPort);
    if (Path.empty()) Fail("Cannot open serial port " + FPort + ": not a serial port name");

    const int Fd = ::open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (Fd < 0) Fail("Cannot open serial port " + Path + ": " + ErrorText(errno));

    auto Refuse = [&](const char *What, int Error) {
        ::close(Fd);
        Fail("Cannot open serial port " + Path + ": " + What + ": " + ErrorText(Error));
    };

    // Exclusive use: TIOCEXCL turns away later opens by others, the lock
    // also those that the system would let through (a privileged opener).
    if (::ioctl(Fd, TIOCEXCL) != 0) Refuse("exclusive mode refused", errno);
    if (::flock(Fd, LOCK_EX | LOCK_NB) != 0) {
        const int Error = errno;
        ::ioctl(Fd, TIOCNXCL);
        if (Error == EWOULDBLOCK) {
            ::close(Fd);
            Fail("Cannot open serial port " + Path + ": " + ErrorText(EBUSY));
        }
        Refuse("lock refused", Error);
    }

    termios T{};
    if (::tcgetattr(Fd, &T) != 0) Refuse("cannot read the line settings", errno);
    MakeRaw(T);
    if (::tcsetattr(Fd, TCSANOW, &T) != 0) Refuse("line settings refused", errno);
    // tcsetattr succeeds when any of the settings took effect: check them.
    termios Applied{};
    if (::tcgetattr(Fd, &Applied) != 0) Refuse("cannot read the line settings", errno);
    if (cfgetispeed(&Applied) != B19200 || cfgetospeed(&Applied) != B19200 ||
        (Applied.c_cflag & CSIZE) != CS8 || (Applied.c_cflag & (PARENB | CSTOPB)) != 0 ||
        (Applied.c_iflag & (IXON | IXOFF)) != 0 || (Applied.c_lflag & ICANON) != 0)
        Refuse("line settings refused", EINVAL);

    // DTR and RTS inactive.  A pseudo-terminal has no modem lines; the
    // refusal of this request is no failure of the port.
    int Lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(Fd, TIOCMBIC, &Lines);

    FFd = Fd;
}

void TSerialPort::Close() {
    if (FFd < 0) return;
    // Cancel what is still queued, so that close does not wait for the
    // output to drain.
    ::tcflush(FFd, TCIOFLUSH);
    ::ioctl(FFd, TIOCNXCL);
    ::close(FFd);
    FFd = -1;
}

int TSerialPort::Write(const uint8_t *Buffer, int Count) {
    if (!IsOpen()) Fail("Serial port " + FPort + " is not open");
    if (Count <= 0) return 0;
    const auto Deadline =
        Clock::now() +
        std::chrono::milliseconds(WriteTotalTimeoutConstant +
                                  static_cast<int64_t>(WriteTotalTimeoutMultiplier) * Count);
    int Done = 0;
    while (Done < Count) {
        const ssize_t N = ::write(FFd, Buffer + Done, static_cast<size_t>(Count - Done));
        if (N > 0) {
            Done += static_cast<int>(N);
            continue;
        }
        if (N < 0 && errno == EINTR) continue;
        if (N < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            Fail("Cannot write to serial port " + FPort + ": " + ErrorText(errno));
        // The output queue is full: wait until it takes bytes again.
        const int Wait = MillisecondsUntil(Deadline);
        if (Wait == 0) Fail("Cannot write to serial port " + FPort + ": the write timed out");
        pollfd P{FFd, POLLOUT, 0};
        const int R = ::poll(&P, 1, Wait);
        if (R < 0 && errno != EINTR)
            Fail("Cannot write to serial port " + FPort + ": " + ErrorText(errno));
        if (R > 0 && (P.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(P.revents & POLLOUT))
            Fail("Cannot write to serial port " + FPort + ": " + ErrorText(EIO));
    }
    // Wait until the bytes have left the output queue, within the same
    // time-out.  Drivers that do not count their queue give 0 here.
    for (;;) {
        int Queued = 0;
        if (::ioctl(FFd, TIOCOUTQ, &Queued) != 0 || Queued <= 0) break;
        if (MillisecondsUntil(Deadline) == 0)
            Fail("Cannot write to serial port " + FPort + ": the write timed out");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Done;
}

int TSerialPort::Read(uint8_t *Buffer, int Count) {
    if (!IsOpen()) Fail("Serial port " + FPort + " is not open");
    if (Count <= 0) return 0;
    const auto Start = Clock::now();
    const auto TotalDeadline = Start + std::chrono::milliseconds(ReadTotalTimeoutConstant);
    auto Deadline = TotalDeadline;
    int Got = 0;
    while (Got < Count) {
        // Drain what is there before looking at the clock, then wait for
        // more until the deadline: the total one, or once a byte has
        // arrived, the interval after the last one, whichever comes first.
        const ssize_t N = ::read(FFd, Buffer + Got, static_cast<size_t>(Count - Got));
        if (N > 0) {
            Got += static_cast<int>(N);
            const auto Interval = Clock::now() + std::chrono::milliseconds(ReadIntervalTimeout);
            Deadline = Interval < TotalDeadline ? Interval : TotalDeadline;
            continue;
        }
        int Error = 0;
        if (N == 0)
            Error = EIO;  // the device hung up
        else if (errno == EINTR)
            continue;
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            Error = errno;
        if (Error != 0) {
            // Bytes already read are handed over; the next read reports it.
            if (Got > 0) break;
            Fail("Cannot read from serial port " + FPort + ": " + ErrorText(Error));
        }
        const int Wait = MillisecondsUntil(Deadline);
        if (Wait == 0) break;
        pollfd P{FFd, POLLIN, 0};
        const int R = ::poll(&P, 1, Wait);
        if (R < 0 && errno != EINTR) {
            if (Got > 0) break;
            Fail("Cannot read from serial port " + FPort + ": " + ErrorText(errno));
        }
        // On readiness, an error or a hang-up the next read tells which.
    }
    return Got;
}

void TSerialPort::DiscardInput() {
    if (!IsOpen()) Fail("Serial port " + FPort + " is not open");
    if (::tcflush(FFd, TCIFLUSH) != 0)
        Fail("Cannot discard the input of serial port " + FPort + ": " + ErrorText(errno));
}

}  // namespace virede::platform
