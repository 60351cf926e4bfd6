#pragma once

// A view that records what the manager's operations asked of it, and a login server with one
// device that answers what a project sent through the capturing transport.

#include "link/QmMultiHostDef_Codec.h"
#include "manager/model/UnitOpcCfgMgr.h"
#include "unit/link/LinkFakes.h"

#include <gtest/gtest.h>

#include "support/TestEnv.h"

#include <QEventLoop>
#include <QTimer>

#include <functional>
#include <map>
#include <vector>

namespace mgrtest {

class RecordingView : public TOpcCfgMgrView {
  public:
    void RebuildTree() override { ++rebuilds; }
    bool OpenEditor(TOpcCfgPrj& prj) override {
        editorAdding.push_back(mgr != nullptr && mgr->EditorAdding);
        return edit ? edit(prj) : false;
    }
    void WaitForRefresh(TOpcCfgPrj& prj) override {
        ++waits;
        if (wait) {
            wait(prj);
        }
    }
    void SetBusy(bool value) override { busy.push_back(value); }
    void ConfigSaved(bool ok, const QString& why) override {
        saves.push_back(ok);
        saveErrors << why;
    }
    bool ConfirmReplaceUnreadable(const QString& file, const QString& kept) override {
        replaceAsks << file + " -> " + kept;
        return replaceAgreed;
    }

    TOpcCfgMgr* mgr = nullptr;
    std::function<bool(TOpcCfgPrj&)> edit;  // the editor; none: cancelled
    std::function<void(TOpcCfgPrj&)> wait;  // the waiting dialog's loop
    int rebuilds = 0;
    int waits = 0;
    std::vector<bool> editorAdding;
    std::vector<bool> busy;
    std::vector<bool> saves;
    QStringList saveErrors;
    bool replaceAgreed = true;  // the answer to ConfirmReplaceUnreadable
    QStringList replaceAsks;
};

// One device behind a login server: answers the login, the IO client query and the device
// requests of whatever a project sent, in order.
struct ScriptedServer {
    QString ioName = QStringLiteral("Main");
    std::uint32_t ioId = 7;
    bool listDevice = true;
    std::uint16_t priority = 2;
    std::vector<TEnumEntry> dictionary;
    TDictChecksum checksum{};
    int nakEnumPage = -1;             // the IOEnumVar answered with DevNAK (0 = first), -1 none
    std::optional<QString> redirect;  // the login is answered with a LoginRedirect to this
    std::vector<std::uint16_t> unanswered{ptNetNAK, ptIOClose};

    ScriptedServer() {
        for (std::uint16_t id = 1; id <= 12; ++id) {
            dictionary.push_back({id, 2, 0x01, 4, QStringLiteral("V%1").arg(id)});
        }
        for (std::size_t i = 0; i < checksum.size(); ++i) {
            checksum[i] = static_cast<std::uint8_t>(0xA0 + i);
        }
    }
    QString ChecksumHex() const { return ChecksumText(checksum); }

    // Answers every packet in sent[from..] (and what the answers make the project send) until the
    // project sends nothing new; returns the new position.
    std::size_t Serve(TOpcBaseNetClient& prj, const std::vector<TQmPacket>& sent, std::size_t from) {
        while (from < sent.size()) {
            const TQmPacket request = sent[from++];
            if (const std::optional<TQmPacket> reply = Answer(request)) {
                prj.OnReceive(*reply);
            }
        }
        return from;
    }

    std::optional<TQmPacket> Answer(const TQmPacket& request) {
        TQmPacket p;
        p.SetSessionID(0x55AA);
        p.SetRemoteID(request.RemoteID());
        p.SetSeq(request.Seq());
        switch (request.Type()) {
            case ptLoginReq:
                p.SetType(ptLoginChallenge);
                SetTypeLength(p);
                PutLoginChallenge(p, TLoginChallenge{});
                break;
            case ptLoginAnswer:
                p.SetType(redirect ? ptLoginRedirect : ptLoginOK);
                PutLoginAccepted(p, TLoginAccepted{priority, 500, 20, redirect.value_or(QString())},
                                 redirect.has_value());
                break;
            case ptQueryIOClient: {
                p.SetType(ptQueryIOClientACK);
                TIOClientPage page;
                if (listDevice) {
                    page.Total = 1;
                    page.Entries.push_back({ioId, ioName});
                }
                PutIOClientPage(p, page);
                break;
            }
            case ptIOConnect: {
                p.SetType(ptIOConnectACK);
                TIOConnectAck ack;
                ack.Params = {3,
                              0,
                              1024,
                              50,
                              20,
                              static_cast<int>(dictionary.size()),
                              dictionary.front().ID,
                              dictionary.back().ID};
                ack.Checksum = checksum;
                PutIOConnectAck(p, ack);
                break;
            }
            case ptIOEnumVar: {
                if (enumPages++ == nakEnumPage) {
                    p.SetType(ptDevNAK);
                    p.SetDataLen(0);
                    break;
                }
                p.SetType(ptIOEnumVarACK);
                const TIOEnumVar ask = ParseIOEnumVar(request).value_or(TIOEnumVar{});
                TIOEnumVarAck ack;
                for (std::size_t i = 0; i < dictionary.size(); ++i) {
                    const TEnumEntry& e = dictionary[i];
                    if (e.ID >= ask.FirstID && e.ID < ask.FirstID + ask.Count) {
                        if (ack.Entries.empty()) {
                            ack.Position = static_cast<std::uint16_t>(i);
                        }
                        ack.Entries.push_back(e);
                    }
                }
                PutIOEnumVarAck(p, ack);
                break;
            }
            default:
                EXPECT_NE(std::find(unanswered.begin(), unanswered.end(), request.Type()), unanswered.end())
                    << "unexpected request type " << request.Type();
                return std::nullopt;
        }
        SetTotalLength(p);
        return p;
    }

    int enumPages = 0;
};

// A manager on the fake clock and the capturing transport, its file in a fresh folder.
struct MgrHarness {
    explicit MgrHarness(const QString& name) {
        context.Clock = &clock;
        context.Notices = &notices;
        context.Resolver = std::make_shared<linktest::FixedResolver>();
        context.Transports = [this](TOpcBaseNetClient& owner, const TNetEndpoint& endpoint, int) {
            opened << endpoint.Host + ":" + QString::number(endpoint.Port);
            return std::make_unique<linktest::CaptureTransport>(sentBy[&owner], endpoint);
        };
        mgr = std::make_unique<TOpcCfgMgr>(context, view);
        view.mgr = mgr.get();
        dir = testenv::FreshDir(name);
        mgr->FileName = dir + "/VekOpc.Dat";
    }

    TOpcCfgPrj& AddNet(const QString& serial, const QString& password = QStringLiteral("secret")) {
        mgr->Projects.push_back(mgr->NewNetPrj());
        TOpcCfgPrj& prj = mgr->Project(mgr->ProjectCount() - 1);
        prj.Name = serial;
        prj.Password = password;
        prj.Address = QStringLiteral("login.test");
        prj.DispName = QStringLiteral("设备") + serial;
        return prj;
    }
    TOpcCfgPrj& AddLocal(std::int32_t kind) {
        mgr->Projects.push_back(kind == pkCom ? mgr->NewComPrj() : mgr->NewLanPrj());
        return mgr->Project(mgr->ProjectCount() - 1);
    }

    // What the project sent.
    std::vector<TQmPacket>& Sent(const TOpcBaseNetClient& prj) { return sentBy[&prj]; }
    // Plays the server for the project until it sends nothing new.
    void Serve(TOpcCfgPrj& prj) { served[&prj] = server.Serve(prj, sentBy[&prj], served[&prj]); }
    // The waiting dialog of a refresh plays the server.
    void ServeWhileWaiting() {
        view.wait = [this](TOpcCfgPrj& prj) { Serve(prj); };
    }
    // Lets the manager's own timer run while the clock advances, until the project is at rest or
    // limitMs have passed on the clock; the time that passed.
    std::int64_t RunClockUntilRest(const TOpcCfgPrj& prj, std::int64_t limitMs) {
        constexpr std::int64_t kStepMs = 2100;  // below the shortest retransmission time-out
        std::int64_t passed = 0;
        while (!prj.IsAtRest() && passed < limitMs) {
            clock.Advance(kStepMs);
            passed += kStepMs;
            QEventLoop loop;
            QTimer::singleShot(150, &loop, &QEventLoop::quit);  // the timer ticks every 100 ms
            loop.exec();
        }
        return passed;
    }

    platform::FakeClock clock{1000000};
    linktest::RecordingNotices notices;
    TLinkContext context;
    RecordingView view;
    std::unique_ptr<TOpcCfgMgr> mgr;
    QString dir;
    std::map<const TOpcBaseNetClient*, std::vector<TQmPacket>> sentBy;
    std::map<const TOpcBaseNetClient*, std::size_t> served;
    QStringList opened;
    ScriptedServer server;
};

}  // namespace mgrtest
