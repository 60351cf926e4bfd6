// Serial and LAN projects on the main thread: starting attempts, preparing and applying cycles, the
// reports of the worker, and the IO server's cycle lists and write queue.

#include "server/core/UnitComPrjGroup.h"

#include "link/ServerLog.h"
#include "platform/Assert.h"
#include "platform/Clock.h"

#include <algorithm>
#include <deque>

namespace {

// Every count of the worker's traffic.
void AddStats(TNetStats& into, const TNetStats& from) {
    into.PacketsSent += from.PacketsSent;
    into.PacketsReceived += from.PacketsReceived;
    into.Retries += from.Retries;
    into.BytesSent += from.BytesSent;
    into.BytesReceived += from.BytesReceived;
    into.BadPackets += from.BadPackets;
    into.LoginsAccepted += from.LoginsAccepted;
    into.LoginsRefused += from.LoginsRefused;
    into.LoginsTimedOut += from.LoginsTimedOut;
    into.RoundTrips.Add(from.RoundTrips);
}

}  // namespace

// =================================================================================================
// Project

std::atomic<int> TVekThreadPrjGroup::ErrorCnt{0};

TVekThreadPrjGroup::TVekThreadPrjGroup(TOpcCfgFile* owner, const TServerContext& context)
    : TVekPrjGroup(owner, context) {
    NetState = nsIdle;
}

// The link classes join the worker in their own destructors, while the whole project still exists.
TVekThreadPrjGroup::~TVekThreadPrjGroup() = default;

std::unique_ptr<TOpcIOServerCfg> TVekThreadPrjGroup::NewIOServer() {
    return std::make_unique<TVekThreadIOServer>(this);
}

TVekThreadIOServer& TVekThreadPrjGroup::ThreadIO() const {
    return static_cast<TVekThreadIOServer&>(IOServer(0));
}

bool TVekThreadPrjGroup::Start() {
    StopWorker();
    CycleState.store(kCycleIdle, std::memory_order_relaxed);
    MinCycleMs = Server().Settings->MinCycleMs;
    nextReadMs_ = 0;
    SetNetState(nsConnecting);
    LinkReady.store(false, std::memory_order_relaxed);
    WorkerEnded.store(false, std::memory_order_relaxed);
    worker_ = std::make_unique<TVekThreadWorkerThread>(*this, NewLink(), NewCycle());
    return true;
}

TVekLinkCycle TVekThreadPrjGroup::NewCycle() {
    TVekCycleConfig config;
    config.Tries = TryCount();
    config.ReplyWaitMs = ReplyWaitMs(false);
    config.WriteReplyWaitMs = ReplyWaitMs(true);
    config.DictCheckSum = DictCheckSum;
    TVekCycleTarget target;
    if (!IOServers.empty()) {
        TVekThreadIOServer& io = ThreadIO();
        target.Writes = &io.WriteList;
        target.Refused = &io.RefusedList;
        target.Reads = &io.ReadList;
        target.Params = &io.Params;
        for (const TOpcCfgVar& var : io.Vars) {
            target.NetTypes.push_back(var.NetType);
        }
    }
    return TVekLinkCycle(std::move(config), std::move(target),
                         TVekCycleServices{&Clock(), &Notices(), &SeqCounter, &ErrorCnt});
}

void TVekThreadPrjGroup::Tick() {
    if (RetryTicks > 0) {
        --RetryTicks;
        return;
    }
    if (NetState <= nsError) {
        Start();
        return;
    }
    if (IOServers.empty()) {
        return;
    }
    if (WorkerEnded.load(std::memory_order_acquire)) {
        LinkFailed(neComm);
        RetryTicks = 0;
        return;
    }
    if (CycleState.load(std::memory_order_acquire) != kCycleIdle ||
        !LinkReady.load(std::memory_order_acquire)) {
        return;
    }
    const TCycleKind due = DueCycle(Clock().NowMs());
    if (due == TCycleKind::None) {
        return;
    }
    PrepareCycle(due == TCycleKind::Full);
    CycleState.store(kCyclePrepared, std::memory_order_release);
    Signal.Wake();  // the worker need not wait out its idle poll
}

TVekThreadPrjGroup::TCycleKind TVekThreadPrjGroup::DueCycle(std::int64_t now) const {
    if (now >= nextReadMs_) {
        return TCycleKind::Full;
    }
    const std::deque<TVekWriteEntry>& queue = ThreadIO().WriteQueue;  // the oldest in front
    if (!queue.empty() &&
        (Server().Stopping || now - queue.front().QueueTime >= TVekIOServer::kWriteCollectMs)) {
        return TCycleKind::Writes;
    }
    return TCycleKind::None;
}

void TVekThreadPrjGroup::PrepareCycle(bool reads) {
    TVekThreadIOServer& io = ThreadIO();
    for (std::size_t i = 0; i < io.VarItems.size(); ++i) {
        io.VarItems[i]->Id = static_cast<std::int32_t>(i);
    }
    io.WriteList.clear();
    for (const TVekWriteEntry& entry : io.WriteQueue) {
        io.WriteList.push_back(
            TVekCycleWrite{entry.pVar, entry.pVar->Id, entry.Value, entry.Alone, entry.Ticket, entry.Sent});
        entry.pVar->WriteCnt = 0;
    }
    io.CycleSent.assign(io.WriteQueue.begin(), io.WriteQueue.end());
    io.WriteQueue.clear();
    io.WriteInProcess.clear();
    io.ReadList.clear();
    cycleReads_ = reads;
    if (!reads) {
        return;
    }
    nextReadMs_ = Clock().NowMs() + MinCycleMs;
    for (std::size_t i = 0; i < io.VarItems.size(); ++i) {
        TVekVarItem* var = io.VarItems[i].get();
        io.ReadList.push_back(TVekReadEntry{var, var->Id, 0.0, false, io.Vars[i].NetType});
    }
}

void TVekThreadPrjGroup::RequestWorkerStop() {
    if (worker_) {
        Signal.RequestStop();
    }
}

void TVekThreadPrjGroup::StopWorker() {
    if (!worker_) {
        return;
    }
    Signal.RequestStop();
    worker_.reset();
    Signal.Rearm();
}

bool TVekThreadPrjGroup::PostReport(TWorkerReport report) {
    // The stand-in of the synchronous window message. Unlike a plain send, the wait also ends when
    // the project stops its worker, so a project can be destroyed while the event loop still runs;
    // the report is then dropped without touching the project.
    return Signal.Report([this, report] {
        const std::lock_guard lock(*Server().CoreLock);
        AddStats(Stats, linkStats_);
        if (!IOServers.empty()) {
            AddStats(ThreadIO().Stats, linkStats_);
        }
        linkStats_ = TNetStats{};
        OnWorkerReport(report);
    });
}

void TVekThreadPrjGroup::OnWorkerReport(TWorkerReport report) {
    // Only a link that does not open waits out the back-off before the next attempt; after the
    // other errors the next step tries again.
    switch (report) {
        case TWorkerReport::CycleDone:
            ApplyCycle();
            return;
        case TWorkerReport::OpenFailed:
            LinkFailed(nePort);
            return;
        case TWorkerReport::ExchangeFailed:
        case TWorkerReport::BadReply:
            LinkFailed(neComm);
            RetryTicks = 0;
            return;
        case TWorkerReport::DictChanged:
            LinkFailed(neVarConfig);
            RetryTicks = 0;
            return;
    }
    QM_CHECK(false, "UnitComPrjGroup", "false");
}

void TVekThreadPrjGroup::LinkFailed(TNetErrorIndex error) {
    if (!IOServers.empty()) {
        ThreadIO().SettleCycleWrites();
    }
    SetNetError(error);
}

void TVekThreadPrjGroup::ApplyCycle() {
    if (NetState != nsRunning) {
        SetNetState(nsRunning);
    }
    NetError = neNone;
    TVekThreadIOServer& io = ThreadIO();
    io.SettleCycleWrites();
    if (io.IOState != isExchange) {
        io.SetIOState(isExchange);
    }
    io.IOError = neNone;
    if (cycleReads_) {
        ApplyReads(io);
    }
    CycleState.store(kCycleIdle, std::memory_order_release);
}

void TVekThreadPrjGroup::ApplyReads(TVekThreadIOServer& io) {
    const std::int64_t now = Clock().NowMs();
    for (const TVekReadEntry& entry : io.ReadList) {
        TVekVarItem& var = *entry.pVar;
        if (var.WriteCnt > 0) {
            continue;  // a client wrote it during the cycle: its value stays until the next one
        }
        var.Valid = entry.Valid;
        if (entry.Valid) {
            var.Value = entry.Value;
            var.HasValue = true;
            var.ReadTime = now;
            io.LastGoodReadMs = now;
        }
    }
    ++io.ReadAllCount;
}

void TVekThreadPrjGroup::StatusText(QStringList& list) const {
    TVekPrjGroup::StatusText(list);
    list << QStringLiteral("ErrorCnt=") + QString::number(ErrorCnt.load());
}

// =================================================================================================
// Serial and LAN projects

TVekComPrjGroup::TVekComPrjGroup(TOpcCfgFile* owner, const TServerContext& context)
    : TVekThreadPrjGroup(owner, context) {
    ComType = pkCom;
}

TVekComPrjGroup::~TVekComPrjGroup() {
    StopWorker();
}

std::unique_ptr<TVekDeviceLink> TVekComPrjGroup::NewLink() {
    const TSerialLinkSettings settings{ComNumber, ComBaud, static_cast<std::uint32_t>(ComSlaveID)};
    return std::make_unique<TVekSerialLink>(
        std::make_unique<TQmSerialLine>([this] { return Signal.StopRequested(); }), settings, Clock(),
        Signal);
}

TVekLanPrjGroup::TVekLanPrjGroup(TOpcCfgFile* owner, const TServerContext& context)
    : TVekThreadPrjGroup(owner, context) {
    ComType = pkLan;
    SessionNo = LanSessionID();
}

TVekLanPrjGroup::~TVekLanPrjGroup() {
    StopWorker();
}

std::unique_ptr<TVekDeviceLink> TVekLanPrjGroup::NewLink() {
    return std::make_unique<TVekLanLink>(IpName, SessionNo, Clock(), Signal, Notices());
}

// =================================================================================================
// IO server

void TVekThreadIOServer::SettleCycleWrites() {
    // The worker takes writes from the front of WriteList: those it acknowledged leave it, those
    // it refused move to RefusedList in order, and what is left it neither took nor refused. So
    // the sent writes before the ones left are, in order, the refused ones and the acknowledged.
    const std::int64_t now = Project().Clock().NowMs();
    const std::size_t left = std::min(CycleSent.size(), WriteList.size());
    const std::size_t answered = CycleSent.size() - left;
    const auto same = [](const TVekWriteEntry& sent, const TVekCycleWrite& w) {
        return sent.pVar == w.pVar && sent.Value == w.Value && sent.Ticket == w.Ticket;
    };
    std::size_t refused = 0;
    for (std::size_t i = 0; i < answered; ++i) {
        const TVekWriteEntry& sent = CycleSent[i];
        if (refused < RefusedList.size() && same(sent, RefusedList[refused])) {
            ++refused;
            continue;
        }
        TakeAcknowledged(sent, now);
        ++WritesAcknowledged;
        Settle(sent.Ticket, TWriteOutcome::Acknowledged);
    }
    WritesRefused += RefusedList.size();
    for (const TVekCycleWrite& w : RefusedList) {
        LinkLog(QStringLiteral("IOServer:") + Name + QStringLiteral(":Write refused:") + w.pVar->Name,
                platform::LogPriority::Warning);
        Settle(w.Ticket, TWriteOutcome::Refused);
    }
    RefusedList.clear();
    // The writes left are the last ones handed over, in order.
    std::deque<TVekWriteEntry> unacknowledged(CycleSent.begin() + static_cast<std::ptrdiff_t>(answered),
                                              CycleSent.end());
    for (std::size_t i = 0; i < left; ++i) {
        TVekWriteEntry& entry = unacknowledged[i];
        entry.Alone = WriteList[i].Alone;
        entry.Sent = entry.Sent || WriteList[i].Sent;
        ++entry.pVar->WriteCnt;
    }
    WriteList.clear();
    CycleSent.clear();
    Requeue(unacknowledged);
}

TWriteCheck TVekThreadIOServer::WriteVar(TVekVarItem& var, double value, std::uint64_t ticket) {
    const TWriteCheck check = CheckWriteValue(var.DataType, value);
    if (check != TWriteCheck::Ok) {
        return check;
    }
    // The device holds the value already: nothing to send. A write still waiting for the device
    // may change it, so a client that waits for the outcome has its write queued then.
    if (Project().OptLevel > 0 && var.HasValue && value == var.Value && (ticket == 0 || var.WriteCnt == 0)) {
        Settle(ticket, TWriteOutcome::Acknowledged);
        return TWriteCheck::Ok;
    }
    return TVekIOServer::WriteVar(var, value, ticket);
}
