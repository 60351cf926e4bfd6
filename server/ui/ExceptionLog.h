#pragma once

// The exception log "loginfo.txt": lines are appended by a writer thread of its own, so that the
// thread that logs never waits for the disk. When a line would take the file past its size limit,
// the file becomes the previous log (path + ".1", replacing an older one) and a new file begins;
// the log therefore never holds more than about twice the limit.

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

class TExceptionLog {
  public:
    static constexpr std::int64_t kDefaultLimit = 1 << 20;

    explicit TExceptionLog(QString path, std::int64_t limit = kDefaultLimit);
    // Writes what is still queued, then ends the writer.
    ~TExceptionLog();
    TExceptionLog(const TExceptionLog&) = delete;
    TExceptionLog& operator=(const TExceptionLog&) = delete;

    // Any thread: queues one line (without its line end).
    void Append(const QString& line);
    // Waits until every line queued so far is in the file.
    void Flush();

    const QString& Path() const { return path_; }
    QString PreviousPath() const { return path_ + QStringLiteral(".1"); }

  private:
    void Run();
    void Write(const std::deque<QString>& lines);

    const QString path_;
    const std::int64_t limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::deque<QString> queue_;
    std::uint64_t queued_ = 0;        // lines queued since the start
    std::uint64_t writtenCount_ = 0;  // lines in the file since the start
    bool stop_ = false;
    std::thread thread_;
};
