#pragma once

// vek-devsim as a child process of a benchmark, on a plant file written from JSON.

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

#include <cstdint>

class TBenchDevSim {
  public:
    static constexpr int kStartMs = 60000;

    // Writes the plant to planPath, starts vek-devsim on it and reads the line of its endpoints.
    TBenchDevSim(const QString& plantPath, const QByteArray& plantJson) {
        QFile file(plantPath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(plantJson) < 0) {
            return;
        }
        file.close();
        process_.setProgram(QStringLiteral(VEK_BIN_DIR "/vek-devsim"));
        process_.setArguments({plantPath, QStringLiteral("--seed"), QStringLiteral("1")});
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.start();
        const QDeadlineTimer deadline(kStartMs);
        while (!process_.canReadLine() && !deadline.hasExpired() &&
               process_.state() != QProcess::NotRunning) {
            process_.waitForReadyRead(100);
        }
        endpoints_ = QJsonDocument::fromJson(process_.readLine()).object();
    }
    ~TBenchDevSim() {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            process_.waitForFinished(5000);
        }
    }
    TBenchDevSim(const TBenchDevSim&) = delete;
    TBenchDevSim& operator=(const TBenchDevSim&) = delete;

    // 0 when vek-devsim did not start.
    std::uint16_t LoginPort() const { return static_cast<std::uint16_t>(endpoints_["login"].toInt()); }
    std::uint16_t DataPort() const { return static_cast<std::uint16_t>(endpoints_["data"].toInt()); }
    std::uint16_t LanPort(const QString& serial) const {
        return static_cast<std::uint16_t>(endpoints_["lan"].toObject()[serial].toInt());
    }

  private:
    QProcess process_;
    QJsonObject endpoints_;
};
