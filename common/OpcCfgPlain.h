#pragma once

// A configuration with storage only, no run-time behaviour: for tools that read, check or convert
// configuration files.

#include "common/OpcCfgFile.h"

class TOpcPlainIOServer : public TOpcIOServerCfg {
  public:
    using TOpcIOServerCfg::TOpcIOServerCfg;
};

class TOpcPlainNetClient : public TOpcNetClientCfg {
  public:
    // passwordKey: registry key of the saved-password store; empty for none.
    TOpcPlainNetClient(TOpcCfgFile* owner, std::int32_t kind, QString passwordKey);
    std::unique_ptr<TOpcIOServerCfg> NewIOServer() override;
    QString ReadSavedPassword(const QString& name) override;
    void WriteSavedPassword(const QString& name, const QString& scrambled) override;

  private:
    QString passwordKey_;
};

class TOpcPlainCfgFile : public TOpcCfgFile {
  public:
    explicit TOpcPlainCfgFile(QString passwordKey = QString()) : passwordKey_(std::move(passwordKey)) {}
    std::unique_ptr<TOpcNetClientCfg> NewNetPrj() override;
    std::unique_ptr<TOpcNetClientCfg> NewComPrj() override;
    std::unique_ptr<TOpcNetClientCfg> NewLanPrj() override;

  private:
    QString passwordKey_;
};
