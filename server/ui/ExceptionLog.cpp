/*
 * Keeps an append-only text log whose lines are written by a dedicated thread, so that the logging
 * threads only take a mutex. Append queues a line and wakes Run, which swaps the whole queue out,
 * writes it with the lock released, then counts it as written. Flush waits on that count, and the
 * destructor sets stop_ so Run drains the queue and returns.
 */
#include "server/ui/ExceptionLog.h"

#include <QFile>
#include <QFileInfo>

#include <pthread.h>

TExceptionLog::TExceptionLog(QString path, std::int64_t limit)
    : path_(std::move(path)), limit_(limit), thread_([this] {
          ::pthread_setname_np(::pthread_self(), "vek-loginfo");
          Run();
      }) {}

TExceptionLog::~TExceptionLog() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void TExceptionLog::Append(const QString& line) {
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(line);
        ++queued_;
    }
    wake_.notify_one();
}

void TExceptionLog::Flush() {
    std::unique_lock lock(mutex_);
    // Only lines queued before this call are waited for; lines appended while waiting do not
    // extend the wait.
    const std::uint64_t target = queued_;
    written_.wait(lock, [&] { return writtenCount_ >= target; });
}

void TExceptionLog::Run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;  // stopping, nothing left
        }
        std::deque<QString> lines;
        // Swapping takes the whole batch at once, so Append can keep queuing while the batch goes
        // to disk without the lock held.
        lines.swap(queue_);
        lock.unlock();
        Write(lines);
        lock.lock();
        writtenCount_ += lines.size();
        written_.notify_all();
    }
}

void TExceptionLog::Write(const std::deque<QString>& lines) {
    QFile file(path_);
    for (const QString& line : lines) {
        const QByteArray bytes = line.toUtf8() + '\n';
        const qint64 size = QFileInfo(path_).size();
        // An empty or missing file never rotates, even for a line longer than the limit. Example
        // with the 1 MiB limit (1,048,576): a 1,048,500-byte file and a 100-byte line give
        // 1,048,600, so the file rotates first.
        if (size > 0 && size + bytes.size() > limit_) {
            file.close();
            QFile::remove(PreviousPath());
            QFile::rename(path_, PreviousPath());
        }
        // After a rotation the closed file is reopened at the same path, which now names a new
        // empty file.
        if (!file.isOpen() && !file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            continue;  // a log that cannot be written loses the line, nothing else
        }
        file.write(bytes);
        file.flush();
    }
}
