#pragma once

// A configuration with storage only, no run-time behaviour: for tools that read, check or convert
// configuration files.

#include "common/OpcCfgFile.h"

class TOpcPlainIOServer : public TOpcBaseIOServer {
public:
    using TOpcBaseIOServer::TOpcBaseIOServer;
};

class TOpcPlainNetClient : public TOpcBaseNetClient {
public:
    // passwordKey: registry key of the saved-password store; empty for none.
    TOpcPlainNetClient(TOpcCfgFile* owner, std::int32_t kind, QString passwordKey);
    std::unique_ptr<TOpcBaseIOServer> NewIOServer() override;
    QString ReadSavedPassword(const QString& name) override;
    void WriteSavedPassword(const QString& name, const QString& scrambled) override;

private:
    QString passwordKey_;
};

class TOpcPlainCfgFile : public TOpcCfgFile {
public:
    explicit TOpcPlainCfgFile(QString passwordKey = QString()) : passwordKey_(std::move(passwordKey)) {}
    std::unique_ptr<TOpcBaseNetClient> NewNetPrj() override;
    std::unique_ptr<TOpcBaseNetClient> NewComPrj() override;
    std::unique_ptr<TOpcBaseNetClient> NewLanPrj() override;

private:
    QString passwordKey_;
};
