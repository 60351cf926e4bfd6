#pragma once

// Shortcuts for tests of the server's run-time core.

#include "server/core/UnitOpcServerMain_Prj.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <mutex>

namespace coretest {

// Puts the IO server and its project in the state of a completed connection: values are exchanged.
inline void MarkCommunicating(TVekIOServer& io) {
    io.Project().NetState = nsRunning;
    io.IOState = isExchange;
    io.IOError = neNone;
}

// Communicating, with every variable's value (as it stands) delivered by the device.
inline void MarkServing(TVekIOServer& io) {
    MarkCommunicating(io);
    for (auto& var : io.VarItems) {
        var->HasValue = true;
        var->Valid = true;
    }
}

// The variable as after the device delivered `value` in a read.
inline void SetDeviceValue(TVekVarItem& var, double value) {
    var.Value = value;
    var.HasValue = true;
    var.Valid = true;
}

// The data of a serial or LAN device's IOConnectACK: window 1, 64 IDs per read, 32 values per write,
// variables 0 to varCount - 1 and the checksum in hexadecimal digits.
inline QByteArray ConnectAckData(const QString& checksum, int packetSize, int varCount) {
    TIOConnectAck ack;
    ack.Params = TIOSessionParams{1, 0, packetSize, 64, 32, varCount, 0, varCount - 1};
    const QByteArray digest = QByteArray::fromHex(checksum.toLatin1());
    std::copy_n(digest.begin(), std::min<qsizetype>(digest.size(), 16), ack.Checksum.begin());
    TQmPacket p;
    PutIOConnectAck(p, ack);
    return QByteArray(reinterpret_cast<const char*>(p.Data()), p.DataLen());
}

// The server context of projects built without a main object: a lock and settings of their own, no
// random part in back-offs.
struct TOwnServerContext {
    TOwnServerContext() {
        Context.CoreLock = &Lock;
        Context.Settings = &Settings;
        Context.RetryJitterMs = [] { return 0; };
    }
    TOwnServerContext(const TOwnServerContext&) = delete;
    TOwnServerContext& operator=(const TOwnServerContext&) = delete;

    TCoreLock Lock;
    TServerSettings Settings;
    TServerContext Context;
};

}  // namespace coretest
