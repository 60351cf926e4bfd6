#pragma once

// The project configuration shared by the server and the manager: projects (device connections),
// their IO servers (device endpoints) and the IO servers' variables.
//
// These classes hold what is stored. The device link derives its run-time classes from them
// (TOpcBaseNetClient from TOpcNetClientCfg, TOpcBaseIOServer from TOpcIOServerCfg), and each program
// derives its own from those; the factories of a configuration create only its own kinds.

#include "common/ObjStore.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

class TOpcCfgFile;
class TOpcNetClientCfg;

// Project kinds (ComType).
enum TOpcPrjKind : std::int32_t { pkNet = 0, pkCom = 1, pkLan = 2 };

class TOpcCfgVar {
  public:
    std::int32_t ID = 0;
    QString Name;
    std::int32_t Type = 0;
    std::int32_t RW = 0;  // 0: clients may write; 1: read only
    std::int32_t NetType = 0;
    bool Hide = false;

    bool operator==(const TOpcCfgVar&) const = default;
};
using TOpcCfgVarList = std::vector<TOpcCfgVar>;

class TOpcIOServerCfg : public CQmLoadStoreAble {
  public:
    explicit TOpcIOServerCfg(TOpcNetClientCfg* owner) : Owner(owner) {}
    void LoadStore(CQmObjAr& ar) override;

    TOpcNetClientCfg* Owner;
    QString Name;
    QString StrMD5;  // digest of the dictionary last fetched; empty when no variables are held
    TOpcCfgVarList Vars;
};
using TOpcCfgIOServerList = std::vector<std::unique_ptr<TOpcIOServerCfg>>;

class TOpcNetClientCfg : public CQmLoadStoreAble {
  public:
    explicit TOpcNetClientCfg(TOpcCfgFile* owner) : Owner(owner) {}
    void LoadStore(CQmObjAr& ar) override;
    virtual std::unique_ptr<TOpcIOServerCfg> NewIOServer() = 0;
    // The owner's store of passwords kept outside the file (scrambled form), by project name.
    virtual QString ReadSavedPassword(const QString& name) = 0;
    virtual void WriteSavedPassword(const QString& name, const QString& scrambled) = 0;
    // Completes the backup login server of a project on a built-in server.
    virtual void AfterLoad();

    TOpcCfgFile* Owner;
    TOpcCfgIOServerList IOServers;

    std::int32_t ComType = pkNet;
    std::int32_t ComNumber = 0;
    std::int32_t ComBaud = 0;
    std::int32_t ComSlaveID = 0;
    std::int32_t OptLevel = 0;
    QString DictCheckSum;
    QString Name;  // for a Net project the device serial number
    bool NoSavePass = false;
    QString Password;
    QString Address;
    QString DispName;
    std::int32_t Port = 0;
    QString AddressBak;
    QString IpName;
    std::int32_t PortBak = 0;
    std::int32_t Server_RefreshDelayMS = 0;
    std::int32_t ClientPri = 0;
};
using TOpcCfgPrjectList = std::vector<std::unique_ptr<TOpcNetClientCfg>>;

class TOpcCfgFile : public CQmLoadStoreAble {
  public:
    void LoadStore(CQmObjAr& ar) override;
    virtual std::unique_ptr<TOpcNetClientCfg> NewNetPrj() = 0;
    virtual std::unique_ptr<TOpcNetClientCfg> NewComPrj() = 0;
    virtual std::unique_ptr<TOpcNetClientCfg> NewLanPrj() = 0;

    TOpcCfgPrjectList Projects;
};

// Loads a configuration file (binary or XML); false, with the configuration unchanged, when the
// file is missing or does not fit. `why`, when given, receives the reason.
bool LoadFromFile(TOpcCfgFile& cfg, const QString& fileName, QString* why = nullptr);
// Saves the configuration as an XML archive; false when the file cannot be written.
bool SaveToFile(TOpcCfgFile& cfg, const QString& fileName, QString* why = nullptr);
// The shared configuration file of both programs.
QString ConfigFileName();

// Password scrambling: a password of at most 16 characters <-> 64 upper-case hex digits.
QString ScramblePassword(const QString& password);
// Empty text when `scrambled` is not 64 hex digits.
QString UnscramblePassword(const QString& scrambled);

// Saved passwords of projects that keep theirs outside the file: one text value per project name
// under a key of the local machine's registry.
inline const QString kServerPasswordKey = QStringLiteral("Software\\QSTOR\\ZOR");
inline const QString kManagerPasswordKey = QStringLiteral("Software\\QSTOR\\DAZA");
QString ReadSavedPasswordFrom(const QString& key, const QString& name);
void WriteSavedPasswordTo(const QString& key, const QString& name, const QString& scrambled);
