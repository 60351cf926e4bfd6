#pragma once

// Shared by the Modbus gateway tests and benchmark: a libmodbus TCP client, a free loopback port,
// configurations of a given shape or of a simulated plant, and running blocking client calls while
// the main thread serves its event loop.

#include "common/OpcCfgPlain.h"

#include <modbus.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

namespace modbustest {

// A port that was free a moment ago on 127.0.0.1.
inline int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A reply: the registers, or the Modbus exception code, or -1 when the exchange itself failed.
struct TReply {
    int Exception = 0;
    std::vector<std::uint16_t> Words;
    bool Ok() const { return Exception == 0; }
};

// libmodbus TCP client of unit 1 with a generous response timeout.
class TClient {
  public:
    explicit TClient(int port, std::uint8_t unit = 1) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
        modbus_set_slave(ctx_.get(), unit);
        modbus_set_response_timeout(ctx_.get(), 20, 0);
        connected_ = modbus_connect(ctx_.get()) == 0;
    }
    bool Connected() const { return connected_; }

    TReply Read(int address, int count) {
        TReply reply;
        reply.Words.resize(static_cast<std::size_t>(count));
        return Done(modbus_read_registers(ctx_.get(), address, count, reply.Words.data()), reply);
    }
    TReply Write(int address, const std::vector<std::uint16_t>& words) {
        TReply reply;
        return Done(modbus_write_registers(ctx_.get(), address, static_cast<int>(words.size()), words.data()),
                    reply);
    }
    TReply ReadCoils(int address, int count) {
        std::vector<std::uint8_t> bits(static_cast<std::size_t>(count));
        TReply reply;
        return Done(modbus_read_bits(ctx_.get(), address, count, bits.data()), reply);
    }
    TReply ReadInputBits(int address, int count) {
        std::vector<std::uint8_t> bits(static_cast<std::size_t>(count));
        TReply reply;
        return Done(modbus_read_input_bits(ctx_.get(), address, count, bits.data()), reply);
    }
    TReply WriteCoil(int address, bool on) {
        TReply reply;
        return Done(modbus_write_bit(ctx_.get(), address, on ? 1 : 0), reply);
    }

  private:
    struct Free {
        void operator()(modbus_t* ctx) const {
            modbus_close(ctx);
            modbus_free(ctx);
        }
    };
    static TReply& Done(int rc, TReply& reply) {
        if (rc < 0) {
            const int code = errno - MODBUS_ENOBASE;
            reply.Exception = code > 0 && code < MODBUS_EXCEPTION_MAX ? code : -1;
            reply.Words.clear();
        }
        return reply;
    }

    std::unique_ptr<modbus_t, Free> ctx_;
    bool connected_ = false;
};

// Runs fn on another thread while this (the main) thread keeps serving its event loop, as the
// program's main thread does; returns fn's result.
template <typename Fn>
auto WhileServing(Fn fn) {
    auto result = std::async(std::launch::async, std::move(fn));
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return result.get();
}

// Projects with `vars` variables each (types 3 float, 2 integer, 1 switch, repeating; the second
// hidden); the project at index `withoutIO` has no IO server.
inline void FillConfig(TOpcCfgFile& cfg, int projects, int vars, int withoutIO = -1) {
    for (int d = 0; d < projects; ++d) {
        cfg.Projects.push_back(cfg.NewNetPrj());
        TOpcNetClientCfg& prj = *cfg.Projects.back();
        prj.Name = QStringLiteral("dev%1").arg(d);
        // A login server on loopback where nothing answers, should the projects be stepped.
        prj.Address = QStringLiteral("127.0.0.1");
        prj.Port = 9;
        if (d == withoutIO) {
            continue;
        }
        prj.IOServers.push_back(prj.NewIOServer());
        prj.IOServers.back()->Name = QStringLiteral("IO%1").arg(d);
        for (int v = 0; v < vars; ++v) {
            prj.IOServers.back()->Vars.push_back(
                TOpcCfgVar{v + 1, QStringLiteral("<v%1>").arg(v), 3 - v % 3, 0, 4, v == 1});
        }
    }
}

// The size of a variable's value on the device link: 1 byte for a switch, 4 for an integer, 8 for a
// float.
inline int NetTypeOf(int type) {
    return type == 1 ? 1 : type == 2 ? 4 : 8;
}

// vek-devsim's description of a device with one IO client "Unit" (id 1).
inline QJsonObject PlantDevice(const QString& serial, const QString& password, const QString& checksum,
                               const QJsonObject& session, const QJsonArray& vars) {
    return QJsonObject{
        {"serial", serial},
        {"passwords", QJsonArray{"", "", password}},
        {"session", session},
        {"checksum", checksum},
        {"ioClients", QJsonArray{QJsonObject{{"id", 1}, {"name", "Unit"}, {"variables", vars}}}},
    };
}

// The server's project of such a device, its login server on 127.0.0.1:loginPort; without an IO
// server when vars is null.
inline void AddPlantProject(TOpcCfgFile& cfg, const QString& serial, int loginPort, const QString& password,
                            const QString& checksum, const TOpcCfgVarList* vars) {
    cfg.Projects.push_back(cfg.NewNetPrj());
    TOpcNetClientCfg& prj = *cfg.Projects.back();
    prj.Name = serial;
    prj.Password = password;
    prj.Address = QStringLiteral("127.0.0.1");
    prj.Port = loginPort;
    prj.ClientPri = 2;
    if (vars != nullptr) {
        prj.IOServers.push_back(prj.NewIOServer());
        prj.IOServers.back()->Name = QStringLiteral("Unit");
        prj.IOServers.back()->StrMD5 = checksum;
        prj.IOServers.back()->Vars = *vars;
    }
}

}  // namespace modbustest
