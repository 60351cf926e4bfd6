#pragma once

// The server core driven step by step: a prepared main object on a fake clock whose projects send
// into captured lists, and replies fed by hand.

#include "common/OpcCfgPlain.h"
#include "platform/Folders.h"
#include "platform/Registry.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/core/UnitOpcServerMain_Prj.h"
#include "unit/link/LinkFakes.h"

#include <gtest/gtest.h>
#include <QFile>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

namespace servercore {

using linktest::CaptureTransport;
using linktest::Data;

constexpr std::uint32_t kRemote = 9;
const QString kDigest = QStringLiteral("000102030405060708090A0B0C0D0E0F");

// Variables 1..count: type cycles 1 (switch), 2 (integer), 3 (float).
inline void AddDevice(TOpcCfgFile& cfg, const QString& serial, int count) {
    cfg.Projects.push_back(cfg.NewNetPrj());
    TOpcNetClientCfg& prj = *cfg.Projects.back();
    prj.Name = serial;
    prj.Password = QStringLiteral("pw");
    prj.Address = QStringLiteral("login.test");
    prj.Port = 7300;
    prj.ClientPri = 2;  // as granted at the last refresh: the stored checksum stays valid
    prj.IOServers.push_back(prj.NewIOServer());
    TOpcIOServerCfg& io = *prj.IOServers.back();
    io.Name = QStringLiteral("Main");
    io.StrMD5 = kDigest;
    for (int i = 1; i <= count; ++i) {
        io.Vars.push_back(TOpcCfgVar{i, QStringLiteral("v%1").arg(i), 1 + (i - 1) % 3, 0, 4, false});
    }
}

inline void WriteConfig(const std::function<void(TOpcCfgFile&)>& build) {
    TOpcPlainCfgFile cfg;
    build(cfg);
    ASSERT_TRUE(SaveToFile(cfg, platform::ProgramFile(QStringLiteral("VekOpc.Dat"))));
}

// A prepared server whose projects send into captured lists.
class ServerCore : public ::testing::Test {
  protected:
    void SetUp() override {
        QFile::remove(platform::ProgramFile(QStringLiteral("VekOpc.Dat")));
        QFile::remove(platform::ProgramFile(QStringLiteral("DbgComDelay.txt")));
        platform::Registry(platform::RegRoot::CurrentUser).DeleteKey(QStringLiteral("Software"));
    }

    // The projects' endpoints capture what they send; hosts in resolver_->Missing do not resolve.
    TServerEnvironment Environment(TServerHooks hooks = {}) {
        TServerEnvironment env;
        env.Link.Clock = &clock_;
        env.Link.Notices = &notices_;
        env.Link.Resolver = resolver_;
        env.Link.Transports = [this](TOpcBaseNetClient&, const TNetEndpoint& endpoint, int) {
            opened_ << endpoint.Host + ":" + QString::number(endpoint.Port);
            return std::make_unique<CaptureTransport>(sent_, endpoint);
        };
        env.Hooks = std::move(hooks);
        return env;
    }

    void Boot(const QStringList& args = {QStringLiteral("-K")}) {
        main_ = std::make_unique<TVekMain>(args, Environment());
        main_->Prepare();
    }

    TVekPrjGroup& Prj(std::size_t i = 0) { return static_cast<TVekPrjGroup&>(*main_->Projects[i]); }
    // The login server's challenge and acceptance (priority 2, a refresh interval in 100 ms).
    void LogIn(int refreshIn100Ms = 10) {
        Feed(ptLoginChallenge, QByteArray(128, '\x2'));
        Prj().OnReceive(linktest::ReplyWith(Last(), ptLoginOK, [&](TQmPacket& p) {
            PutLoginAccepted(p, TLoginAccepted{2, 500, static_cast<std::uint16_t>(refreshIn100Ms), {}},
                             false);
        }));
    }
    // The device list: one page of all entries.
    void FeedDeviceList(const std::vector<TIOClientEntry>& entries) {
        const TIOClientPage page{0, static_cast<std::uint16_t>(entries.size()), entries};
        Prj().OnReceive(
            linktest::ReplyWith(Last(), ptQueryIOClientACK, [&](TQmPacket& p) { PutIOClientPage(p, page); }));
    }
    // The device's answer to the IOConnect just sent: IDs 1 to varCount and the checksum.
    void FeedConnectAck(int maxReadIds, int maxWrites, int varCount, int window = 8,
                        const QByteArray& checksum = QByteArray::fromHex(kDigest.toLatin1())) {
        TIOConnectAck ack;
        ack.Params = TIOSessionParams{window, 0, 512, maxReadIds, maxWrites, varCount, 1, varCount};
        std::copy_n(checksum.begin(), ack.Checksum.size(), ack.Checksum.begin());
        Prj().OnReceive(
            linktest::ReplyWith(Last(), ptIOConnectACK, [&](TQmPacket& p) { PutIOConnectAck(p, ack); }));
    }
    const TQmPacket& Last() const { return sent_.back(); }
    void Feed(std::uint16_t type, const QByteArray& data, std::size_t project = 0) {
        Prj(project).OnReceive(linktest::Harness::Reply(Last(), type, data));
    }
    void Step(int steps = 1) {
        for (int i = 0; i < steps; ++i) {
            clock_.Advance(20);
            main_->StepProjects();
        }
    }

    // Steps the first project through login and device query to the exchange state.
    TVekIOServer& Connect(int maxReadIds = 4, int maxWrites = 3, int window = 8, int varCount = 6) {
        Step();
        EXPECT_EQ(Last().Type(), ptLoginReq);
        LogIn();
        FeedDeviceList({{kRemote, "Main"}});
        EXPECT_EQ(Last().Type(), ptIOConnect);
        FeedConnectAck(maxReadIds, maxWrites, varCount, window);
        TVekIOServer& io = Prj().IO(0);
        EXPECT_EQ(io.IOState, isExchange);
        return io;
    }

    // Answers a read request with values for all its IDs.
    void AnswerRead(const TQmPacket& request, const std::function<std::uint32_t(int id)>& raw,
                    std::size_t project = 0) {
        const int n = request.DataU16(0);
        Data d;
        d.u16(n).u16(0);
        for (int i = 0; i < n; ++i) {
            d.u16(request.DataU16(2 + 2 * i));
        }
        for (int i = 0; i < n; ++i) {
            d.u32(raw(request.DataU16(2 + 2 * i)));
        }
        Prj(project).OnReceive(linktest::Harness::Reply(request, ptIOReadACK, d.bytes));
    }

    std::vector<TQmPacket> Sent(std::uint16_t type) const {
        std::vector<TQmPacket> out;
        std::copy_if(sent_.begin(), sent_.end(), std::back_inserter(out),
                     [&](const TQmPacket& p) { return p.Type() == type; });
        return out;
    }

    platform::FakeClock clock_{5000000};
    linktest::RecordingNotices notices_;
    std::shared_ptr<linktest::FixedResolver> resolver_ = std::make_shared<linktest::FixedResolver>();
    std::unique_ptr<TVekMain> main_;
    std::vector<TQmPacket> sent_;
    QStringList opened_;
};

}  // namespace servercore
