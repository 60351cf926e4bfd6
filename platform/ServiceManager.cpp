/*
 * Sends log text and state notifications to the service manager. ServiceLog formats text with
 * ServiceLogBytes, adding a priority prefix only when StderrIsJournal found standard error to be
 * the journal stream, and writes it under one process-wide lock. NotifyServiceManager sends one
 * datagram per call to the socket named in $NOTIFY_SOCKET, using a fresh socket that is closed
 * right after the send.
 */
#include "platform/ServiceManager.h"

#include <QStringList>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

// A function-local static, so the mutex is constructed on first use by whichever thread logs
// first.
std::mutex& StderrMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

bool IsJournalStream(int fd, const QByteArray& journalStream) {
    // Expects exactly two decimal fields, e.g. "8:12345"; a missing or extra ':' or a non-numeric
    // field gives false before fstat is called.
    const QList<QByteArray> parts = journalStream.split(':');
    if (parts.size() != 2) {
        return false;
    }
    bool devOk = false;
    bool inoOk = false;
    const qulonglong dev = parts[0].toULongLong(&devOk);
    const qulonglong ino = parts[1].toULongLong(&inoOk);
    struct stat st {};
    return devOk && inoOk && ::fstat(fd, &st) == 0 && static_cast<qulonglong>(st.st_dev) == dev &&
           static_cast<qulonglong>(st.st_ino) == ino;
}

bool StderrIsJournal() {
    // Computed on the first call and cached, so a later change to $JOURNAL_STREAM or to what
    // standard error points at is not seen.
    static const bool journal = IsJournalStream(STDERR_FILENO, qgetenv("JOURNAL_STREAM"));
    return journal;
}

QByteArray ServiceLogBytes(LogPriority priority, const QString& text, bool journal) {
    QByteArray out;
    // A trailing newline yields an empty last entry, so "a\n" becomes two lines; for Warning into
    // the journal, "a\nb" gives "<4>a\n<4>b\n".
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (journal) {
            out += '<' + QByteArray::number(static_cast<int>(priority)) + '>';
        }
        out += line.toUtf8() + '\n';
    }
    return out;
}

void ServiceLog(LogPriority priority, const QString& text) {
    const QByteArray out = ServiceLogBytes(priority, text, StderrIsJournal());
    // Held across write and flush so that lines from concurrent callers do not interleave.
    const std::lock_guard lock(StderrMutex());
    std::fwrite(out.constData(), 1, static_cast<std::size_t>(out.size()), stderr);
    std::fflush(stderr);
}

bool NotifyServiceManager(const QByteArray& state) {
    const QByteArray path = qgetenv("NOTIFY_SOCKET");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Requires at least two bytes, room in sun_path, and either an absolute path or a leading '@'.
    if (path.size() < 2 || static_cast<std::size_t>(path.size()) >= sizeof(address.sun_path) ||
        (path[0] != '/' && path[0] != '@')) {
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    if (path[0] == '@') {
        address.sun_path[0] = '\0';  // an abstract socket
    }
    // The length counts exactly the path bytes with no terminating NUL, which matters for abstract
    // names, where every byte belongs to the name.
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<std::size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in this process.
    const ssize_t sent = ::sendto(fd, state.constData(), static_cast<std::size_t>(state.size()), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), length);
    ::close(fd);
    return sent == state.size();
}

}  // namespace platform
