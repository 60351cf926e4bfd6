#pragma once

// The simulated test plant as the server loads it: its first device refreshed the manager's way
// and saved as the configuration of the program folder.

#include "DevSimRunner.h"
#include "RefreshProject.h"
#include "common/OpcCfgPlain.h"
#include "platform/Folders.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>

#include <map>

inline const QString kPlant = QStringLiteral(VEK_FIXTURES_DIR "/plant-test.json");
inline const QString kSerial = QStringLiteral("10000000008");

// Values of the plant's first device by variable ID.
inline std::map<int, double> PlantValues() {
    QFile file(kPlant);
    file.open(QIODevice::ReadOnly);
    const QJsonObject plant = QJsonDocument::fromJson(file.readAll()).object();
    std::map<int, double> values;
    for (const QJsonValue& v : plant["devices"]
                                   .toArray()[0]
                                   .toObject()["ioClients"]
                                   .toArray()[0]
                                   .toObject()["variables"]
                                   .toArray()) {
        values[v.toObject()["id"].toInt()] = v.toObject()["value"].toDouble();
    }
    return values;
}

// Refreshes the device with the manager's protocol on a plant without faults and saves the
// configuration the server loads, pointed at the login server on servePort.
inline void WriteRefreshedConfig(int servePort) {
    DevSimRunner clean;
    ASSERT_TRUE(clean.Start(kPlant));
    const int loginPort = clean.LoginPort();
    LinkConfig link;
    link.Projects.push_back(link.NewNetPrj());
    auto& refresh = static_cast<RefreshProject&>(*link.Projects.back());
    refresh.Name = kSerial;
    refresh.Password = QStringLiteral("high");
    refresh.Address = QStringLiteral("127.0.0.1");
    refresh.Port = loginPort;
    refresh.StartOperation(nmRefresh);
    const QDeadlineTimer deadline(30000);
    while (refresh.NetState != nsDone && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_EQ(refresh.NetError, neNone);
    refresh.Disconnect();

    TOpcPlainCfgFile cfg;
    cfg.Projects.push_back(cfg.NewNetPrj());
    TOpcNetClientCfg& prj = *cfg.Projects.back();
    prj.Name = kSerial;
    prj.Password = refresh.Password;
    prj.Address = refresh.Address;
    prj.Port = servePort;
    prj.ClientPri = refresh.ClientPri;
    prj.DispName = QStringLiteral("锅炉房");
    prj.IOServers.push_back(prj.NewIOServer());
    prj.IOServers.back()->Name = refresh.IO().Name;
    prj.IOServers.back()->StrMD5 = refresh.IO().StrMD5;
    prj.IOServers.back()->Vars = refresh.IO().Vars;
    ASSERT_TRUE(SaveToFile(cfg, platform::ProgramFile(QStringLiteral("VekOpc.Dat"))));
}
