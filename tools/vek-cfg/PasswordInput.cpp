/*
 * Reads one line of secret text from standard input, switching the terminal's echo off while it is
 * typed when the input is a terminal. ReadPassword only builds the device prompt and hands over to
 * ReadSecret, which uses TNoEcho for the typing and ReadLine for the reading.
 */
#include "tools/vek-cfg/PasswordInput.h"

#include "tools/vek-cfg/Output.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vekcfg {
namespace {

// Turns the terminal's echo off while it lives.
class TNoEcho {
  public:
    explicit TNoEcho(int fd) : fd_(fd) {
        // When fd is not a terminal, tcgetattr fails and the object changes nothing. TCSAFLUSH
        // also drops any input typed before the switch.
        if (::tcgetattr(fd_, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
        }
    }
    // Restores the saved attributes only when the constructor actually changed them.
    ~TNoEcho() {
        if (active_) {
            ::tcsetattr(fd_, TCSAFLUSH, &saved_);
        }
    }
    // Copying is removed so that the saved attributes are restored once, by one owner.
    TNoEcho(const TNoEcho&) = delete;
    TNoEcho& operator=(const TNoEcho&) = delete;

  private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// One line of standard input without its line end; nothing at the end of the input.
std::optional<QString> ReadLine() {
    char* line = nullptr;
    size_t capacity = 0;
    // getline allocates and grows the buffer itself. A length of -1 means end of input or a read
    // error, and the result then stays empty.
    const ssize_t length = ::getline(&line, &capacity, stdin);
    std::optional<QString> text;
    if (length >= 0) {
        QByteArray bytes(line, length);
        // Loops so that a CRLF line end loses both characters. An empty line gives an empty
        // string, not nothing.
        while (bytes.endsWith('\n') || bytes.endsWith('\r')) {
            bytes.chop(1);
        }
        text = QString::fromUtf8(bytes);
    }
    // The buffer is wiped before it is freed so that the typed text does not linger in released
    // memory.
    if (line != nullptr) {
        ::explicit_bzero(line, capacity);
        std::free(line);
    }
    return text;
}

}  // namespace

std::optional<QString> ReadPassword(const QString& dispName) {
    return ReadSecret(QStringLiteral("请输入本设备的密码 [%1]: ").arg(dispName));
}

std::optional<QString> ReadSecret(const QString& prompt) {
    // Piped or redirected input is read with no prompt, so nothing is printed for a script.
    if (::isatty(STDIN_FILENO) == 0) {
        return ReadLine();
    }
    Err(prompt);
    std::optional<QString> secret;
    {
        // The inner scope restores the echo before the newline is written.
        const TNoEcho quiet(STDIN_FILENO);
        secret = ReadLine();
    }
    // Supplies the line feed the user's Enter did not echo, so that later output starts on a fresh
    // line.
    Err(QStringLiteral("\n"));
    return secret;
}

}  // namespace vekcfg
