#pragma once

// Runs vek-devsim as a child process: starts it on a plant file, reads the ports it bound, and
// speaks its control channel.

#include <gtest/gtest.h>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

class DevSimRunner {
  public:
    static constexpr int kWaitMs = 10000;

    DevSimRunner() = default;
    DevSimRunner(const DevSimRunner&) = delete;
    DevSimRunner& operator=(const DevSimRunner&) = delete;
    ~DevSimRunner() { Stop(); }

    // Starts the simulator; false (with a test failure) when it does not come up.
    bool Start(const QString& plant, const QStringList& extra = {}) {
        process_.setProgram(QStringLiteral(VEK_BIN_DIR "/vek-devsim"));
        process_.setArguments(QStringList{plant} + extra);
        process_.start();
        if (!process_.waitForStarted(kWaitMs)) {
            ADD_FAILURE() << "vek-devsim did not start";
            return false;
        }
        endpoints_ = QJsonDocument::fromJson(ReadLine()).object();
        loginPort_ = endpoints_["login"].toInt();
        dataPort_ = endpoints_["data"].toInt();
        EXPECT_NE(loginPort_, 0);
        return loginPort_ != 0;
    }

    void Stop() {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            process_.waitForFinished(kWaitMs);
        }
    }

    QJsonObject Control(const QByteArray& command) {
        process_.write(command + '\n');
        const QJsonObject answer = QJsonDocument::fromJson(ReadLine()).object();
        EXPECT_TRUE(answer["ok"].toBool()) << command.toStdString();
        return answer;
    }

    int LoginPort() const { return loginPort_; }
    QProcess& Process() { return process_; }
    int DataPort() const { return dataPort_; }
    // UDP port of a "lan" device and pseudo-terminal of a "serial" device, by serial number.
    int LanPort(const QString& serial) const { return endpoints_["lan"].toObject()[serial].toInt(); }
    QString SerialPath(const QString& serial) const {
        return endpoints_["serial"].toObject()[serial].toString();
    }

  private:
    QByteArray ReadLine() {
        const QDeadlineTimer deadline(kWaitMs);
        while (!process_.canReadLine() && !deadline.hasExpired()) {
            process_.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
        }
        EXPECT_TRUE(process_.canReadLine())
            << "no line from vek-devsim; stderr: " << process_.readAllStandardError().toStdString();
        return process_.readLine().trimmed();
    }

    QProcess process_;
    QJsonObject endpoints_;  // the line vek-devsim prints first
    int loginPort_ = 0;
    int dataPort_ = 0;
};
