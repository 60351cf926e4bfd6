#pragma once

// Runs the built vek-cfg as a process (the including target defines VEK_BIN_DIR): its exit code
// and output, or a test failure when it does not finish.

#include <gtest/gtest.h>
#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace testenv {

struct TVekCfgRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// "vek-cfg ARGS" with `input` on standard input.
inline TVekCfgRun RunVekCfg(const QStringList& args, const QByteArray& input = QByteArray(),
                            const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
                            int waitMs = 120000) {
    QProcess proc;
    proc.setProcessEnvironment(env);
    proc.start(QStringLiteral(VEK_BIN_DIR "/vek-cfg"), args);
    TVekCfgRun r;
    if (!proc.waitForStarted(waitMs)) {
        ADD_FAILURE() << "vek-cfg did not start";
        return r;
    }
    proc.write(input);
    proc.closeWriteChannel();
    if (!proc.waitForFinished(waitMs) || proc.exitStatus() != QProcess::NormalExit) {
        ADD_FAILURE() << "vek-cfg did not finish: " << args.join(' ').toStdString();
        proc.kill();
        proc.waitForFinished();
        return r;
    }
    r.exitCode = proc.exitCode();
    r.out = QString::fromUtf8(proc.readAllStandardOutput());
    r.err = QString::fromUtf8(proc.readAllStandardError());
    return r;
}

}  // namespace testenv
