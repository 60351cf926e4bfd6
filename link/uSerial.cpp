/*
 * Opens and drives a Linux serial device for a COM port number: the number is mapped to a device
 * path through a registry setting, the device is opened non-blocking, locked against other users,
 * and set to raw bytes with an exact baud rate through termios2. Every failure in Open or
 * Configure goes through Fail, which keeps the reason in lastError_ and closes the port. Write,
 * ReadAvailable and ReadExact return false while no descriptor is open. Write and the read waits
 * bound their time with steady-clock deadlines and poll, and the per-byte time that Open derives
 * from the baud rate lengthens the write deadline.
 */
#include "link/uSerial.h"

#include "platform/Registry.h"

#include <QFile>

// termios2 (from the kernel headers) sets any baud rate; it cannot be mixed with <termios.h>.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

struct TBaudCode {
    std::int32_t baud;
    unsigned code;
};

// Rates with a speed code of their own; others go through BOTHER.
constexpr TBaudCode kBaudCodes[] = {
    {110, B110},     {134, B134},     {150, B150},       {200, B200},       {300, B300},   {600, B600},
    {1200, B1200},   {1800, B1800},   {2400, B2400},     {4800, B4800},     {9600, B9600}, {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

// An unlisted rate returns BOTHER, and Configure then sets the exact speed.
unsigned BaudCode(std::int32_t baud) {
    for (const TBaudCode& entry : kBaudCodes) {
        if (entry.baud == baud) {
            return entry.code;
        }
    }
    return BOTHER;
}

QString ErrnoText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

}  // namespace

// The registry value named after the port wins; without it COM1 maps to /dev/ttyS0.
QString CQmSerial::DevicePath(int port) {
    return platform::RegReadString(
        platform::RegRoot::LocalMachine, QStringLiteral("Software\\VEKOPC\\SerialPorts"),
        QStringLiteral("COM%1").arg(port), QStringLiteral("/dev/ttyS%1").arg(port - 1));
}

bool CQmSerial::Fail(const QString& reason) {
    lastError_ = reason;
    Close();
    return false;
}

bool CQmSerial::Open(const TSerialSettings& settings) {
    // Closes any port already open, so Open can be called again.
    Close();
    lastError_.clear();
    if (settings.Baud < kMinBaud || settings.Baud > kMaxBaud) {
        return Fail(QStringLiteral("baud rate %1 is outside %2 to %3")
                        .arg(settings.Baud)
                        .arg(kMinBaud)
                        .arg(kMaxBaud));
    }
    if (settings.Port < 1) {
        return Fail(QStringLiteral("port number %1: COM ports start at 1").arg(settings.Port));
    }
    const QString path = DevicePath(settings.Port);
    // Non-blocking, so writes return EAGAIN and Write waits for room through poll.
    fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        return Fail(QStringLiteral("COM%1 (%2): %3").arg(settings.Port).arg(path, ErrnoText()));
    }
    // TIOCEXCL keeps other users out; the lock also keeps out other processes of the same user.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        return Fail(QStringLiteral("COM%1 (%2) is in use").arg(settings.Port).arg(path));
    }
    // Configure has already closed the port through Fail.
    if (!Configure(settings)) {
        return false;
    }
    ::ioctl(fd_, TIOCEXCL);
    // Whole milliseconds per byte: 9600 baud gives 2, while 115200 gives 0 and leaves only Write's
    // 25 ms base.
    msPerByte_ = 19200 / settings.Baud;
    // Drops bytes left over from before the port was opened.
    Purge();
    return true;
}

bool CQmSerial::Configure(const TSerialSettings& settings) {
    termios2 tio{};
    // This ioctl fails on a device that is not a terminal.
    if (::ioctl(fd_, TCGETS2, &tio) != 0) {
        return Fail(
            QStringLiteral("%1 is not a serial port: %2").arg(DevicePath(settings.Port), ErrnoText()));
    }
    tcflag_t size = 0;
    switch (settings.DataBits) {
        case 5:
            size = CS5;
            break;
        case 6:
            size = CS6;
            break;
        case 7:
            size = CS7;
            break;
        case 8:
            size = CS8;
            break;
        default:
            return Fail(QStringLiteral("%1 data bits: the port takes 5 to 8").arg(settings.DataBits));
    }
    // Stop-bit codes: 0 is one bit, 1 is rejected, any other sets two.
    if (settings.StopBits == 1) {
        return Fail(QStringLiteral("one and a half stop bits cannot be set on this system"));
    }
    // Parity codes: 0 none, 1 odd, 2 even, 3 mark (PARODD with CMSPAR), 4 space (CMSPAR alone).
    if (settings.Parity > 4) {
        return Fail(QStringLiteral("unknown parity code %1").arg(settings.Parity));
    }
    // Raw bytes both ways: no line editing, echo, signals or translation, no flow control; reads
    // return at once with what has arrived.
    tio.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // Both the output and the input speed fields are cleared so the code set below is the only
    // speed.
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= size | CREAD | CLOCAL;
    if (settings.StopBits != 0) {
        tio.c_cflag |= CSTOPB;
    }
    if (settings.Parity != 0) {
        tio.c_cflag |= PARENB;
        tio.c_iflag |= INPCK;
        if (settings.Parity == 1 || settings.Parity == 3) {
            tio.c_cflag |= PARODD;
        }
        if (settings.Parity >= 3) {
            tio.c_cflag |= CMSPAR;
        }
    }
    const unsigned code = BaudCode(settings.Baud);
    tio.c_cflag |= code;
    // The numeric speeds are used when the code is BOTHER.
    tio.c_ispeed = static_cast<speed_t>(settings.Baud);
    tio.c_ospeed = static_cast<speed_t>(settings.Baud);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::ioctl(fd_, TCSETS2, &tio) != 0) {
        return Fail(QStringLiteral("the port refuses the line settings: %1").arg(ErrnoText()));
    }
    termios2 actual{};
    // Reading the settings back catches drivers that accept the call but keep another speed.
    if (::ioctl(fd_, TCGETS2, &actual) != 0 || (actual.c_cflag & CBAUD) != code ||
        (code == BOTHER && actual.c_ospeed != static_cast<speed_t>(settings.Baud))) {
        return Fail(QStringLiteral("the port cannot run at exactly %1 baud").arg(settings.Baud));
    }
    return true;
}

void CQmSerial::Close() {
    // Safe to call again: the descriptor is reset to -1.
    if (fd_ >= 0) {
        ::ioctl(fd_, TIOCNXCL);  // the line stays open elsewhere (a pty) and must not stay locked
        ::close(fd_);
        fd_ = -1;
    }
}

void CQmSerial::Purge() {
    if (fd_ >= 0) {
        ::ioctl(fd_, TCFLSH, TCIOFLUSH);
    }
}

bool CQmSerial::Write(const std::uint8_t* bytes, int length) {
    if (fd_ < 0) {
        return false;
    }
    using Clock = std::chrono::steady_clock;
    // Example: 100 bytes at 9600 baud allow 25 + 2 × 100 = 225 ms.
    const auto deadline = Clock::now() + std::chrono::milliseconds(25 + msPerByte_ * length);
    int done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd_, bytes + done, static_cast<size_t>(length - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            return false;
        }
        // A partial write or EAGAIN waits for writability until the deadline; an interrupted poll
        // simply loops.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd pfd{fd_, POLLOUT, 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool CQmSerial::ReadAvailable(std::uint8_t* destination, int offset, int& length) {
    // length is in and out: it must be between 1 and the buffer size, and it returns the count
    // actually copied.
    if (fd_ < 0 || length < 1 || length > kReadBufferSize) {
        return false;
    }
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) != 0) {
        return false;
    }
    // Nothing waiting is a success with length 0.
    if (waiting <= 0) {
        length = 0;
        return true;
    }
    const int want = std::min(waiting, length);
    ssize_t n = 0;
    do {
        n = ::read(fd_, readBuffer_, static_cast<size_t>(want));
    } while (n < 0 && errno == EINTR);
    if (n != want) {
        return false;  // failed, or fewer bytes than the driver said were waiting
    }
    std::memcpy(destination + offset, readBuffer_, static_cast<size_t>(n));
    length = want;
    return true;
}

CQmSerial::TWait CQmSerial::WaitReadable(int ms, const std::function<bool()>& stopRequested) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (stopRequested && stopRequested()) {
            return TWait::Stopped;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) {
            return TWait::Silent;
        }
        pollfd pfd{fd_, POLLIN, 0};
        // Polls in slices of at most kWaitSliceMs so the stop check runs between slices; readiness
        // without POLLIN counts as a failure.
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, kWaitSliceMs)));
        if (ready < 0 && errno != EINTR) {
            return TWait::Failed;
        }
        if (ready > 0) {
            return (pfd.revents & POLLIN) != 0 ? TWait::Readable : TWait::Failed;
        }
    }
}

bool CQmSerial::ReadExact(std::uint8_t* destination, int& length, int firstWaitMs, int gapWaitMs,
                          const std::function<bool()>& stopRequested) {
    const int want = length;
    length = 0;
    if (fd_ < 0 || want < 1) {
        return false;
    }
    int got = 0;
    // Parts larger than the read buffer are read in buffer-sized pieces.
    for (int waitMs = std::max(firstWaitMs, 10); got < want;) {
        if (WaitReadable(waitMs, stopRequested) != TWait::Readable) {
            break;
        }
        int arrived = std::min(want - got, kReadBufferSize);
        if (!ReadAvailable(destination, got, arrived)) {
            length = got;
            return false;
        }
        got += arrived;
        length = got;
        waitMs = gapWaitMs;
    }
    // True whenever some bytes arrived, even short of the request; callers compare length with
    // what they asked for.
    return got > 0;
}
