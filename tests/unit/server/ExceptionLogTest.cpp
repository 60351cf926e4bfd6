// The exception log: appended by its own writer, rotated at its size limit.

#include "platform/Folders.h"
#include "server/ui/ExceptionLog.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QFile>

namespace {

QStringList Lines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    lines.removeLast();  // after the last line end
    return lines;
}

class ExceptionLog : public ::testing::Test {
  protected:
    void SetUp() override {
        QFile::remove(path_);
        QFile::remove(path_ + ".1");
    }
    const QString path_ = platform::ProgramFile(QStringLiteral("exception-log-test.txt"));
};

}  // namespace

TEST_F(ExceptionLog, LinesAreAppendedToWhatEarlierRunsWrote) {
    testenv::WriteFile(path_, "earlier run\n");
    {
        TExceptionLog log(path_);
        log.Append(QStringLiteral("错误 one"));
        log.Append(QStringLiteral("two"));
        log.Flush();
        EXPECT_EQ(Lines(path_), (QStringList{"earlier run", "错误 one", "two"}));
        log.Append(QStringLiteral("three"));
    }  // what is queued is written before the log goes
    EXPECT_EQ(Lines(path_).size(), 4);
}

TEST_F(ExceptionLog, AtItsLimitTheFileBecomesThePreviousLogAndANewOneBegins) {
    TExceptionLog log(path_, /*limit=*/40);
    for (int i = 0; i < 10; ++i) {
        log.Append(QStringLiteral("line %1 ....").arg(i));  // 13 bytes with its line end
    }
    log.Flush();
    // Three lines fit 40 bytes: 0-2, 3-5 and 6-8 filled a file each; the oldest is gone.
    EXPECT_EQ(Lines(path_), (QStringList{"line 9 ...."}));
    EXPECT_EQ(Lines(log.PreviousPath()), (QStringList{"line 6 ....", "line 7 ....", "line 8 ...."}));
    EXPECT_LE(QFile(path_).size(), 40);
}
