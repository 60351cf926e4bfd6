/*
 * Implements the storage-only configuration. The file object's three factories each build the same
 * project class, differing only in the kind stored in ComType, and pass on the file's password
 * key. Projects build plain IO servers. Saved-password reads and writes go to the registry under
 * that key, or do nothing when the key is empty.
 */
#include "common/OpcCfgPlain.h"

TOpcPlainNetClient::TOpcPlainNetClient(TOpcCfgFile* owner, std::int32_t kind, QString passwordKey)
    : TOpcNetClientCfg(owner), passwordKey_(std::move(passwordKey)) {
    // Set in the body, so it replaces the base class's default of pkNet.
    ComType = kind;
}

std::unique_ptr<TOpcIOServerCfg> TOpcPlainNetClient::NewIOServer() {
    return std::make_unique<TOpcPlainIOServer>(this);
}

QString TOpcPlainNetClient::ReadSavedPassword(const QString& name) {
    // With no key, no stored password is found, as an empty text.
    return passwordKey_.isEmpty() ? QString() : ReadSavedPasswordFrom(passwordKey_, name);
}

void TOpcPlainNetClient::WriteSavedPassword(const QString& name, const QString& scrambled) {
    if (!passwordKey_.isEmpty()) {
        WriteSavedPasswordTo(passwordKey_, name, scrambled);
    }
}

std::unique_ptr<TOpcNetClientCfg> TOpcPlainCfgFile::NewNetPrj() {
    return std::make_unique<TOpcPlainNetClient>(this, pkNet, passwordKey_);
}

std::unique_ptr<TOpcNetClientCfg> TOpcPlainCfgFile::NewComPrj() {
    return std::make_unique<TOpcPlainNetClient>(this, pkCom, passwordKey_);
}

std::unique_ptr<TOpcNetClientCfg> TOpcPlainCfgFile::NewLanPrj() {
    return std::make_unique<TOpcPlainNetClient>(this, pkLan, passwordKey_);
}
