#pragma once

// The server's main object: command line, configuration, projects and the 20 ms step that drives
// all device traffic.

#include "common/OpcCfgFile.h"
#include "server/core/ServerContext.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>

namespace platform {
class Clock;
}

class TQmBaseOPCServer;

// What the command line asks for (only the first argument is a switch).
struct TServerCommandLine {
    bool RegisterOnly = false;
    bool Embedding = false;
    bool KeepRunning = false;
    int ModbusPort = 0;  // 0: gateway off
};
TServerCommandLine ParseServerCommandLine(const QStringList& arguments);

// What the OPC layer plugs into the main object; each is optional.
struct TServerHooks {
    std::function<void(const QString& progId, const QString& description, const platform::Clock& clock)>
        RegisterOpc;
    std::function<int()> OpcServerCount;   // live OPC server objects (connected clients)
    std::function<void()> ScanOpcServers;  // the 50 ms OPC update cycle
};

// What the program, or a test, gives the main object: the link's context of its projects (clock,
// endpoints, notices, pause) and the OPC layer's hooks.
struct TServerEnvironment {
    TLinkContext Link;
    TServerHooks Hooks;
};

// Seconds since the last Modbus request (kept by the gateway).
extern std::atomic<int> ModbusIdleSeconds;

class TVekMain : public TOpcCfgFile {
  public:
    // Registers the OPC classes and reads the command line; nothing else. The process should end
    // at once (exit code 0) when ShouldRun() is false.
    explicit TVekMain(const QStringList& arguments, TServerEnvironment environment = {});
    ~TVekMain() override;
    TVekMain(const TVekMain&) = delete;
    TVekMain& operator=(const TVekMain&) = delete;

    bool ShouldRun() const;
    // Program folder, log switch, configuration file, option file, project preparation, Modbus
    // geometry.
    void Prepare();

    std::unique_ptr<TOpcNetClientCfg> NewNetPrj() override;
    std::unique_ptr<TOpcNetClientCfg> NewComPrj() override;
    std::unique_ptr<TOpcNetClientCfg> NewLanPrj() override;

    // One 20 ms step of all device traffic.
    void StepProjects();
    // When the last step began, on the clock (any thread); 0 before the first.
    std::int64_t LastStepMs() const { return lastStepMs_.load(std::memory_order_relaxed); }
    // Whether the configuration file, when there is one, was read; else why not (set by Prepare).
    bool ConfigLoaded() const { return configError_.isEmpty(); }
    const QString& ConfigError() const { return configError_; }
    // Until when no step would do anything, as far as the projects know now (the pause after a
    // refusal included); now or earlier when a step is due.
    std::int64_t QuietUntilMs();
    // Who is told when a step may be due earlier than planned (the scheduler); empty: nobody.
    void SetWake(std::function<void()> wake);
    // Who is told what became of writes queued with a ticket; empty: nobody. Takes the core lock.
    void SetWriteSettled(std::function<void(std::uint64_t ticket, TWriteOutcome outcome)> settled);
    // The caller holding the core lock: takes the write of `ticket` out of the queue of whichever
    // IO server holds it unsent; false when none does (sent, settled or unknown).
    bool CancelQueuedWrite(std::uint64_t ticket);
    // The first part of a stop: writes that clients were told were taken leave at once, and their
    // acknowledgements are waited for, on the clock, for at most kStopWriteWaitMs from now.
    static constexpr int kStopWriteWaitMs = 2000;
    void BeginStop();
    bool IsStopping() const { return context_.Stopping; }
    // Whether the stop may go on: no IO server that communicates has a write left unacknowledged,
    // or the wait is over.
    bool StopMayFinish();
    // Logs an error line for every project with writes that will not reach its device.
    void ReportUnsentWrites();
    // Shutdown: every Net project that is neither idle nor in error sends its NetNAK.
    void DisconnectAll();
    // The address space of a new server object, bound to the projects and their variables;
    // installed as g_PInitServer while the main object serves.
    void CreateNameSpace(TQmBaseOPCServer& server);

    const TServerSettings& Settings() const { return settings_; }
    const platform::Clock& Clock() const { return *context_.Link.Clock; }
    const TServerHooks& Hooks() const { return hooks_; }
    const TServerContext& Context() const { return context_; }
    TCoreLock& CoreLock() { return coreLock_; }
    // Whether the process may end now by the client-count rules (clients = live OPC servers).
    bool MayEndOnItsOwn(int clients) const;

  private:
    void ApplyLogSwitch();
    void ReadOptionFile();
    void PrepareProjects();
    // The keys of the devices and of their variables, as every face names them.
    void AssignFaceKeys();

    TServerSettings settings_;
    TServerHooks hooks_;
    TCoreLock coreLock_;
    std::minstd_rand random_;
    TServerContext context_;
    std::int64_t stopDeadline_ = 0;
    std::atomic<std::int64_t> lastStepMs_{0};
    QString configError_;
};

// The one main object, set by its constructor.
extern TVekMain* gp_Main;
