// The server's Net projects and IO servers: connection retries with back-off, the device query,
// the dictionary check, the read scheduler, the write queue and the warnings a user sees.

#include "server/core/UnitOpcServerMain_Prj.h"

#include "link/ServerLog.h"
#include "platform/Assert.h"
#include "platform/Clock.h"

#include <QTime>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

namespace {

// Bytes per millisecond is kilobytes per second. The time is never taken as under one second, so
// early figures stay low: 5000 bytes after 2000 ms give "2.50", shown as "2.5". 300 bytes after
// 200 ms count as 1000 ms and give "0.30", shown as "0.3".
QString KBpS(std::uint64_t bytes, std::int64_t ms) {
    const double rate = static_cast<double>(bytes) / static_cast<double>(std::max<std::int64_t>(ms, 1000));
    QString text = QString::number(rate, 'f', 2);
    if (text.endsWith(QLatin1Char('0'))) {
        // Only one trailing zero is dropped, so "3.00" becomes "3.0" and "2.46" stays as it is.
        text.chop(1);  // "0.0#": one or two decimals
    }
    return text;
}

}  // namespace

namespace {

// A whole value of 32 bits: truncated toward zero, held at the nearest end, 0 for NaN.
std::int32_t Int32Of(double value) {
    // NaN must be caught first, because clamp and the cast give no defined result for it.
    if (std::isnan(value)) {
        return 0;
    }
    // Truncation comes before the clamp: -2.7 gives -2, and 3e10 gives 2147483647.
    return static_cast<std::int32_t>(
        std::clamp(std::trunc(value), static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                   static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

}  // namespace

// A float variable (type 3) travels as the bit pattern of its single-precision value. Every other
// type travels as a truncated 32-bit integer reinterpreted as unsigned, so -1 goes out as
// 0xFFFFFFFF.
std::uint32_t VarValueToRaw(const TVekVarItem& var, double value) {
    if (var.DataType == 3) {
        return std::bit_cast<std::uint32_t>(static_cast<float>(value));
    }
    return static_cast<std::uint32_t>(Int32Of(value));
}

// This is the inverse of VarValueToRaw. For a non-float type 0xFFFFFFFF reads back as -1, because
// the raw word is taken as signed.
double VarValueFromRaw(const TVekVarItem& var, std::uint32_t raw) {
    if (var.DataType == 3) {
        return std::bit_cast<float>(raw);
    }
    return static_cast<std::int32_t>(raw);
}

// to_chars writes the shortest text that reads back to the same value. A float variable is printed
// as a float, so 0.1 shows as "0.1" rather than the digits of its double widening. The
// 40-character buffer leaves room for the longest shortest-form double.
std::string ValueText(std::int16_t dataType, double value) {
    std::array<char, 40> text{};
    const std::to_chars_result r =
        dataType == 3 ? std::to_chars(text.data(), text.data() + text.size(), static_cast<float>(value))
                      : std::to_chars(text.data(), text.data() + text.size(), value);
    return std::string(text.data(), r.ptr);
}

// Checks run in this order: NaN first, then the rule of the variable's type. Type 1 takes only 0
// or 1. Type 3 takes any finite value up to the float maximum, so an infinity is OutOfRange. All
// other types need a whole number inside the int32 range: 2.5 gives NotWhole and 3e9 gives
// OutOfRange.
TWriteCheck CheckWriteValue(std::int16_t dataType, double value) {
    if (std::isnan(value)) {
        return TWriteCheck::NotANumber;
    }
    switch (dataType) {
        case 1:
            return value == 0.0 || value == 1.0 ? TWriteCheck::Ok : TWriteCheck::NotSwitch;
        case 3:
            // Beyond the largest single the value would reach the device as an infinity.
            return std::fabs(value) <= static_cast<double>(std::numeric_limits<float>::max())
                       ? TWriteCheck::Ok
                       : TWriteCheck::OutOfRange;
        default:
            // The range test is negated as a whole so that any value failing either comparison is
            // refused.
            if (!(value >= static_cast<double>(std::numeric_limits<std::int32_t>::min()) &&
                  value <= static_cast<double>(std::numeric_limits<std::int32_t>::max()))) {
                return TWriteCheck::OutOfRange;
            }
            return std::trunc(value) == value ? TWriteCheck::Ok : TWriteCheck::NotWhole;
    }
}

// Ok yields the empty text. The last return covers any value outside the listed enumerators.
QString WriteCheckText(TWriteCheck check) {
    switch (check) {
        case TWriteCheck::Ok:
            return QString();
        case TWriteCheck::NotANumber:
            return QStringLiteral("the value is not a number");
        case TWriteCheck::OutOfRange:
            return QStringLiteral("the value is out of the variable's range");
        case TWriteCheck::NotWhole:
            return QStringLiteral("the variable holds whole numbers only");
        case TWriteCheck::NotSwitch:
            return QStringLiteral("a switch takes false or true, 0 or 1");
    }
    return QStringLiteral("the value does not fit the variable");
}

// All four conditions are required. An item that is not attached to an IO server is never usable.
bool IsUsable(const TVekVarItem& var) {
    return var.Owner != nullptr && var.Owner->IsCommunicating() && var.Valid && var.HasValue;
}

// An item that never received a value reports "waiting for initial data", even while its IO server
// communicates. Once it has a value, it reports good only while IsUsable holds and 0 otherwise.
int Quality(const TVekVarItem& var) {
    if (!var.HasValue) {
        return kQualityWaitingForInitialData;
    }
    return IsUsable(var) ? kQualityGood : 0;
}

// =================================================================================================
// Project

TVekPrjGroup::TVekPrjGroup(TOpcCfgFile* owner, const TServerContext& context)
    : TOpcBaseNetClient(owner, context.Link), server_(&context) {
    // RunTimeMs and the KBpS figures are measured from this moment.
    StartTime = Clock().NowMs();
}

// The context's jitter is added before the milliseconds are turned into steps, so two projects
// that failed together need not retry on the same step.
int TVekPrjGroup::BackOffSteps(int ms) const {
    return StepsOf(ms + server_->RetryJitterMs());
}

// The static cast holds because NewIOServer creates every IO server of this project as a
// TVekIOServer.
TVekIOServer& TVekPrjGroup::IO(std::size_t index) const {
    return static_cast<TVekIOServer&>(IOServer(index));
}

// The test relies on the state order: isConnecting and every later state count as active.
bool TVekPrjGroup::HasOtherActiveIOServer(const TVekIOServer* except) const {
    for (std::size_t i = 0; i < IOServers.size(); ++i) {
        const TVekIOServer& io = IO(i);
        if (&io != except && io.IOState >= isConnecting) {
            return true;
        }
    }
    return false;
}

// OnReadReply drops any reply whose sequence number is below LastSeq. Without this reset, every
// reply after the counter wraps would be ignored.
void TVekPrjGroup::OnSeqWrap() {
    // Replies from now on carry numbers below those of earlier replies: forget the earlier ones.
    for (std::size_t i = 0; i < IOServers.size(); ++i) {
        for (auto& var : IO(i).VarItems) {
            var->LastSeq = 0;
        }
    }
}

QString TVekPrjGroup::ClientName() const {
    return QStringLiteral("$OPC_") + QString::number(ProcessClientNumber());
}

std::unique_ptr<TOpcIOServerCfg> TVekPrjGroup::NewIOServer() {
    return std::make_unique<TVekIOServer>(this);
}

QString TVekPrjGroup::ReadSavedPassword(const QString& name) {
    return ReadSavedPasswordFrom(kServerPasswordKey, name);
}

void TVekPrjGroup::WriteSavedPassword(const QString& name, const QString& scrambled) {
    WriteSavedPasswordTo(kServerPasswordKey, name, scrambled);
}

// Each call flips UseBackup, so connection attempts alternate between the backup and the main
// address. The first call, with UseBackup false, tries the backup.
bool TVekPrjGroup::Start() {
    UseBackup = !UseBackup;
    if (UseBackup) {
        ConnectLogin(nsConnectingBak, AddressBak, PortBak, false);
    } else {
        ConnectLogin(nsConnecting, Address, Port, false);
    }
    return true;
}

// A refusal of serial, password or transparent mode waits 100 s plus jitter before the next Start;
// any other error waits 5 s. Every IO server goes to isError with the project.
void TVekPrjGroup::OnError() {
    NetState = nsError;
    const bool refused = NetError == neSerial || NetError == nePassword || NetError == neTransparent;
    RetryTicks = BackOffSteps(refused ? 100000 : 5000);
    for (std::size_t i = 0; i < IOServers.size(); ++i) {
        IO(i).SetIOState(isError);
    }
}

// This only acts while the project is searching for its device. An empty device list marks every
// IO server with neComm and leaves the project searching; Tick then calls Start again after 5 s.
void TVekPrjGroup::OnIOClientsKnown() {
    if (NetState != nsFindDevice) {
        return;
    }
    NetError = neNone;
    if (IOClients.empty()) {
        for (std::size_t i = 0; i < IOServers.size(); ++i) {
            IO(i).IOError = neComm;
        }
        RetryTicks = BackOffSteps(5000);
        return;
    }
    // Only the first listed device is served. An IO server already talking to it goes on
    // undisturbed; the others fall idle and forget their device, so that no packet for another
    // device reaches them.
    const TNetUserItem& first = IOClients.front();
    // Only the first IO server with the device's name is matched; a later one with the same name
    // is idled like the rest.
    TVekIOServer* matched = nullptr;
    for (std::size_t i = 0; i < IOServers.size(); ++i) {
        TVekIOServer& io = IO(i);
        if (matched == nullptr && io.Name == first.Name) {
            matched = &io;
            continue;
        }
        if (io.IOState != isIdle) {
            io.SetIOState(isIdle);
        }
        io.RemoteID = 0;
        io.RetryTicks = 0;
    }
    // The project runs even when no IO server matched. In that case it carries neNoLoginInfo and
    // no exchange starts.
    SetNetState(nsRunning);
    if (matched == nullptr) {
        NetError = neNoLoginInfo;
        return;
    }
    // A matched IO server already connecting or exchanging with the same remote ID is left alone;
    // otherwise it starts afresh with the new ID.
    if (matched->RemoteID == first.ID && matched->IOState >= isConnecting) {
        return;
    }
    matched->Reset();
    matched->RemoteID = first.ID;
    matched->Connect();
}

// Replies are handled under the core lock, so they never interleave with a step or an
// address-space hook.
void TVekPrjGroup::OnReceive(const TQmPacket& packet) {
    std::lock_guard lock(*server_->CoreLock);
    TOpcBaseNetClient::OnReceive(packet);
    if (server_->Wake) {
        server_->Wake();  // a reply may have changed what is due
    }
}

void TVekPrjGroup::CheckTimeouts() {
    std::lock_guard lock(*server_->CoreLock);
    TOpcBaseNetClient::CheckTimeouts();
}

// Timeouts are checked every kTimeoutCheckMs, even while a retry countdown runs. RetryTicks drops
// by one per call; at zero a project in nsError or below reconnects, and a running one steps each
// IO server.
void TVekPrjGroup::Tick() {
    const std::int64_t now = Clock().NowMs();
    if (now - lastTimeoutCheck_ >= kTimeoutCheckMs) {
        lastTimeoutCheck_ = now;
        CheckTimeouts();
    }
    if (RetryTicks > 0) {
        --RetryTicks;
        return;
    }
    if (NetState <= nsError) {
        Start();
        return;
    }
    for (std::size_t i = 0; i < IOServers.size(); ++i) {
        IO(i).Tick();
    }
}

// Any pending countdown, warning, near-full queue or IO server not exchanging makes a step due
// now. Otherwise the answer is the earliest send due time, capped at the next timeout check while
// requests or writes await answers. With nothing due at all it is about 24 days ahead.
std::int64_t TVekPrjGroup::QuietUntilMs(std::int64_t now) const {
    if (RetryTicks > 0 || NetState != nsRunning) {
        return now;
    }
    std::int64_t until = now + std::numeric_limits<int>::max();
    bool waiting = RetryCount > 0;  // a tracked request: retransmissions are checked
    for (std::size_t i = 0; i < IOServers.size(); ++i) {
        const TVekIOServer& io = IO(i);
        if (io.RetryTicks > 0 || io.OverflowNotice || io.FullQueueTicks > 0 ||
            io.WriteQueue.size() >= TVekIOServer::kFullQueueWrites) {
            return now;
        }
        // An idle IO server does not hold the project awake while another serves the device.
        if (io.IOState == isIdle && HasOtherActiveIOServer(&io)) {
            continue;  // stands by for the one that serves the device
        }
        if (io.IOState != isExchange) {
            return now;
        }
        waiting = waiting || io.PendingCount() > 0 || io.IsInWrite();
        until = std::min(until, io.NextSendDueMs(now));
    }
    if (waiting) {
        until = std::min(until, lastTimeoutCheck_ + kTimeoutCheckMs);
    }
    return until;
}

std::int64_t TVekPrjGroup::RunTimeMs() const {
    return Clock().NowMs() - StartTime;
}

// The text wraps each day: 90000000 ms of run time show as "01:00:00".
QString TVekPrjGroup::RunTimeText() const {
    return QTime::fromMSecsSinceStartOfDay(static_cast<int>(RunTimeMs() % 86400000))
        .toString(QStringLiteral("HH:mm:ss"));
}

// The address, run time and rate lines are added only while a network link object exists.
void TVekPrjGroup::StatusText(QStringList& list) const {
    TOpcBaseNetClient::StatusText(list);
    if (Net) {
        list << QStringLiteral("UsedAddress=") + Net->HostText() + QStringLiteral(";Port=UDP ") +
                    QString::number(Net->RemotePort());
        list << QStringLiteral("RunTime=") + RunTimeText();
        list << QStringLiteral("KBpS=") + KBpS(Stats.BytesSent + Stats.BytesReceived, RunTimeMs());
    }
}

// =================================================================================================
// IO server

TVekIOServer::TVekIOServer(TOpcBaseNetClient* owner) : TOpcBaseIOServer(owner) {
    // The IO server starts with neNoLoginInfo until OnDictReady clears it, so IsCommunicating
    // stays false before the dictionary is checked.
    RefreshSteps = 150;
    HalfRefreshMs = 15;
    IOError = neNoLoginInfo;
}

std::int64_t TVekIOServer::NowMs() const {
    return Project().Clock().NowMs();
}

bool TVekIOServer::IsCommunicating() const {
    return Project().NetState == nsRunning && IOState == isExchange && IOError == neNone;
}

// Earlier items are discarded. A nonzero RW marks the variable read-only, and each item points
// back to this IO server as its owner.
void TVekIOServer::BuildVarItems() {
    VarItems.clear();
    VarItems.reserve(Vars.size());
    for (const TOpcCfgVar& v : Vars) {
        auto var = std::make_unique<TVekVarItem>();
        var->Name = v.Name;
        var->DataType = static_cast<std::int16_t>(v.Type);
        var->ReadOnly = v.RW != 0;
        var->Id = v.ID;
        var->Hidden = v.Hide;
        var->Owner = this;
        VarItems.push_back(std::move(var));
    }
}

// Writes sent but never acknowledged go back to the head of the queue, so they are sent again
// before any newer write.
void TVekIOServer::Reset() {
    TOpcBaseIOServer::Reset();
    RetryTicks = 0;
    Requeue(WriteInProcess);
}

// The entries keep their order at the front. The bound that follows trims from the front, so these
// requeued writes are the first to be dropped.
void TVekIOServer::Requeue(std::deque<TVekWriteEntry>& unacknowledged) {
    WriteQueue.insert(WriteQueue.begin(), unacknowledged.begin(), unacknowledged.end());
    unacknowledged.clear();
    DropOldestBeyondBound();
}

// Each dropped entry gives back its hold on the variable's WriteCnt, never below 0, and its ticket
// is settled as Dropped.
void TVekIOServer::DropOldestBeyondBound() {
    while (WriteQueue.size() > kMaxQueuedWrites) {
        TVekVarItem* dropped = WriteQueue.front().pVar;
        --dropped->WriteCnt;
        QM_CHECK(dropped->WriteCnt >= 0, "UnitOpcServerMain", "WriteQueue.front().pVar->WriteCnt >= 0");
        dropped->WriteCnt = std::max(dropped->WriteCnt, 0);
        Settle(WriteQueue.front().Ticket, TWriteOutcome::Dropped);
        WriteQueue.pop_front();
        ++WritesDropped;
    }
}

// IdMap is built only once, sized LastID + 1. A configured name found among the items maps its ID
// to that item and refreshes its type and access. Names that are empty or have an ID outside
// 0..LastID are skipped.
void TVekIOServer::OnDictReady() {
    IOError = neNone;
    if (IdMap.empty()) {
        IdMap.assign(static_cast<std::size_t>(Params.LastID) + 1, nullptr);
        for (const TOpcCfgVar& v : Vars) {
            if (v.Name.isEmpty() || v.ID < 0 || v.ID > Params.LastID) {
                continue;
            }
            for (auto& var : VarItems) {
                if (var->Name == v.Name) {
                    IdMap[static_cast<std::size_t>(v.ID)] = var.get();
                    var->DataType = static_cast<std::int16_t>(v.Type);
                    var->ReadOnly = v.RW != 0;
                    break;
                }
            }
        }
    }
    // Without a dictionary checksum the IO server goes to neVarConfig instead of exchanging.
    if (StrMD5.isEmpty()) {
        SetIOError(neVarConfig);
        return;
    }
    SetIOState(isExchange);
    ReadCursor = 0;
    // Setting LastScanStart back by HalfRefreshMs makes ReadDueMs equal now, so the first scan is
    // due at once.
    LastScanStart = NowMs() - HalfRefreshMs;
}

// The sent writes go back to the queue and every item loses validity and its sequence mark. A
// retry follows after 5 s. A dictionary mismatch also raises the DictionaryChanged notice.
void TVekIOServer::OnError() {
    SetIOState(isError);
    // Writes the device has not acknowledged wait for it to answer again.
    WriteSendCount = 0;
    Requeue(WriteInProcess);
    for (auto& var : VarItems) {
        var->Valid = false;
        var->LastSeq = 0;
    }
    RetryTicks = Group().BackOffSteps(5000);
    if (IOError == neVarConfig) {
        const QString text = QStringLiteral("模块") + Project().Name + QStringLiteral(":变量配置错误!\n") +
                             (Project().ComType != pkNet ? QStringLiteral("需要重新导入变量")
                                                         : QStringLiteral("需要重新刷新设备(或导入变量)"));
        Project().Notices().ShowError(TNoticeKind::DictionaryChanged, nullptr,
                                      QStringLiteral("OPC Server 错误"), text);
    }
}

// Only a flag is set here; the next Tick shows the warning.
void TVekIOServer::OnWriteOverflow(const TQmPacket&) {
    OverflowNotice = true;
}

// When a batch of several writes is refused, each entry is marked Alone and requeued, so
// SendWrites sends them one per packet to find the one the device refuses. A refused single write
// is logged, settled as Refused and released.
void TVekIOServer::OnWriteRefused() {
    if (WriteInProcess.size() > 1) {
        for (TVekWriteEntry& entry : WriteInProcess) {
            entry.Alone = true;
        }
        Requeue(WriteInProcess);
    } else {
        for (const TVekWriteEntry& entry : WriteInProcess) {
            LinkLog(QStringLiteral("IOServer:") + Name + QStringLiteral(":Write refused:") + entry.pVar->Name,
                    platform::LogPriority::Warning);
            Settle(entry.Ticket, TWriteOutcome::Refused);
        }
        WritesRefused += WriteInProcess.size();
        Release(WriteInProcess);
    }
    SendWrites();
}

// Each answered entry gives back its hold on WriteCnt, never below 0. Once WriteCnt reaches 0,
// read replies may update the variable again.
void TVekIOServer::Release(std::deque<TVekWriteEntry>& answered) {
    for (const TVekWriteEntry& entry : answered) {
        --entry.pVar->WriteCnt;
        QM_CHECK(entry.pVar->WriteCnt >= 0, "UnitOpcServerMain", "pp->pVar->WriteCnt >= 0");
        entry.pVar->WriteCnt = std::max(entry.pVar->WriteCnt, 0);
    }
    answered.clear();
}

// A ticket of 0 marks a write with nobody to tell.
void TVekIOServer::Settle(std::uint64_t ticket, TWriteOutcome outcome) const {
    const TServerContext& server = Group().Server();
    if (ticket != 0 && server.WriteSettled) {
        server.WriteSettled(ticket, outcome);
    }
}

// Only a write never sent can be cancelled. One that was sent and requeued returns false, as does
// a ticket of 0. A cancelled write is not reported through Settle.
bool TVekIOServer::CancelQueuedWrite(std::uint64_t ticket) {
    const auto found = std::find_if(WriteQueue.begin(), WriteQueue.end(),
                                    [ticket](const TVekWriteEntry& entry) { return entry.Ticket == ticket; });
    if (ticket == 0 || found == WriteQueue.end() || found->Sent) {
        return false;
    }
    found->pVar->WriteCnt = std::max(found->pVar->WriteCnt - 1, 0);
    WriteQueue.erase(found);
    return true;
}

// True only for a write that went out, was not acknowledged and was put back by Requeue.
bool TVekIOServer::WaitsToBeSentAgain(std::uint64_t ticket) const {
    return ticket != 0 &&
           std::any_of(WriteQueue.begin(), WriteQueue.end(), [ticket](const TVekWriteEntry& entry) {
               return entry.Ticket == ticket && entry.Sent;
           });
}

// A refused value never enters the queue. Raising WriteCnt stops read replies from overwriting the
// variable until the write is answered. Settle reports a ticket only when the write is dropped,
// refused or acknowledged.
TWriteCheck TVekIOServer::WriteVar(TVekVarItem& var, double value, std::uint64_t ticket) {
    const TWriteCheck check = CheckWriteValue(var.DataType, value);
    if (check != TWriteCheck::Ok) {
        return check;
    }
    const std::int64_t now = NowMs();
    var.WriteTime = now;
    ++var.WriteCnt;
    WriteQueue.push_back(TVekWriteEntry{&var, value, now, false, ticket});
    DropOldestBeyondBound();
    SendWrites();
    if (Group().Server().Wake) {
        Group().Server().Wake();  // the write is due at the end of its collection window
    }
    return TWriteCheck::Ok;
}

// Nothing is sent while a write is in flight or the IO server is not exchanging. Outside a stop,
// the oldest write first waits kWriteCollectMs so later writes can share its packet. A packet
// holds between 1 and kMaxWriteValues values.
void TVekIOServer::SendWrites() {
    if (IsInWrite() || WriteQueue.empty() || IOState != isExchange ||
        (!Group().Server().Stopping && NowMs() - WriteQueue.front().QueueTime < kWriteCollectMs)) {
        return;
    }
    QM_CHECK(WriteInProcess.empty(), "UnitOpcServerMain", "WriteInProcess.empty()");
    WriteInProcess.clear();
    const auto limit = static_cast<std::size_t>(std::clamp(Params.MaxWriteValues, 1, kMaxWriteValues));
    std::vector<TIOValue> values;
    while (!WriteQueue.empty() && values.size() < limit) {
        const TVekWriteEntry entry = WriteQueue.front();
        // An Alone entry never shares a packet: it stops the batch before it when values are
        // already taken, and ends the batch after itself.
        if (entry.Alone && !values.empty()) {
            break;
        }
        values.push_back(
            TIOValue{static_cast<std::uint16_t>(entry.pVar->Id), VarValueToRaw(*entry.pVar, entry.Value)});
        WriteInProcess.push_back(entry);
        WriteInProcess.back().Sent = true;
        WriteQueue.pop_front();
        if (entry.Alone) {
            break;
        }
    }
    StartWrite(BuildIOWrite(values));
}

// The value goes through the wire form so the variable shows what the device holds. A float
// variable written as 0.1 reads back as 0.100000001490116. The time from queueing to
// acknowledgement is recorded.
void TVekIOServer::TakeAcknowledged(const TVekWriteEntry& entry, std::int64_t now) {
    TVekVarItem& var = *entry.pVar;
    var.Value = VarValueFromRaw(var, VarValueToRaw(var, entry.Value));  // as the device holds it
    var.HasValue = true;
    var.ReadTime = now;
    WriteAckTimes.Record(static_cast<std::uint64_t>(std::max<std::int64_t>(now - entry.QueueTime, 0)));
}

// LastSeq is raised to the acknowledgement's number, so a read reply numbered below it cannot put
// back the value read before the write.
void TVekIOServer::OnWriteAck(const TQmPacket& packet) {
    WritesAcknowledged += WriteInProcess.size();
    const std::int64_t now = NowMs();
    const std::uint32_t seq = packet.Seq();
    for (const TVekWriteEntry& entry : WriteInProcess) {
        TakeAcknowledged(entry, now);
        // A read reply that left before the write cannot put the older value back.
        if (seq >= entry.pVar->LastSeq) {
            entry.pVar->LastSeq = seq;
        }
        Settle(entry.Ticket, TWriteOutcome::Acknowledged);
    }
    Release(WriteInProcess);
    SendWrites();
}

// The packet is dumped only when ShowError reports that it showed the box. The length is clamped
// to the buffer.
void TVekIOServer::DumpInconsistentReply(const TQmPacket& packet) {
    // The dump goes with the box: one of each while the box is open.
    TLinkNotices& notices = Project().Notices();
    if (notices.ShowError(TNoticeKind::InconsistentReply, nullptr, QStringLiteral("DEBUG ERROR:"),
                          QStringLiteral("DEBUG ERROR:") + PacketText(packet))) {
        notices.Dump(QStringLiteral("vekopc_dbg.bin"),
                     QByteArray(reinterpret_cast<const char*>(packet.Buf.data()),
                                std::clamp(packet.Length, 0, TQmPacket::kBufferSize)));
    }
}

// Missing IDs invalidate their items. An ID the map does not know marks the reply inconsistent.
void TVekIOServer::OnReadReply(const TQmPacket& packet) {
    if (IOState != isExchange) {
        return;
    }
    const std::optional<TIOReadAckView> reply = TIOReadAckView::Of(packet);
    if (!reply) {
        return;
    }
    bool inconsistent = false;
    for (int i = 0; i < reply->MissingCount(); ++i) {
        const std::uint16_t id = reply->MissingID(i);
        if (id < IdMap.size() && IdMap[id] != nullptr) {
            IdMap[id]->Valid = false;
        } else {
            inconsistent = true;
        }
    }
    if (inconsistent) {
        DumpInconsistentReply(packet);
    }
    // The flag is static, so only the first NaN of the whole process is logged, whichever IO
    // server receives it.
    static bool nanLogged = false;
    const std::int64_t now = NowMs();
    const std::uint32_t seq = packet.Seq();
    if (reply->ValueCount() > 0) {
        LastGoodReadMs = now;
    }
    for (int i = 0; i < reply->ValueCount(); ++i) {
        const TIOValue v = reply->Value(i);
        TVekVarItem* var = v.ID < IdMap.size() ? IdMap[v.ID] : nullptr;
        if (var == nullptr) {
            continue;
        }
        // A value marks its item valid even when it is then ignored for a pending write or an
        // older sequence number.
        var->Valid = true;
        if (var->WriteCnt > 0 || seq < var->LastSeq) {
            continue;
        }
        var->LastSeq = seq;
        var->ReadTime = now;
        const double value = VarValueFromRaw(*var, v.Raw);
        // A NaN reading gives the value 0 and marks the item invalid; HasValue keeps its earlier
        // state.
        if (std::isnan(value)) {
            var->Value = 0.0;
            var->Valid = false;
            if (!nanLogged) {
                nanLogged = true;
                LinkLog(QStringLiteral("Value=NAN: VarName=") + var->Name);
            }
        } else {
            var->Value = value;
            var->HasValue = true;
        }
    }
    // Each reply frees a place in the window, so further reads may go out at once.
    SendRead();
}

// The write deadline counts only while no write is in flight; otherwise the write's answer comes
// first.
std::int64_t TVekIOServer::NextSendDueMs(std::int64_t now) const {
    std::int64_t due = now + std::numeric_limits<int>::max();
    if (!WriteQueue.empty() && !IsInWrite()) {
        due = std::min(due, WriteQueue.front().QueueTime + kWriteCollectMs);
    }
    return std::min(due, ReadDueMs(now));
}

// A forced refresh, or a RefreshSteps of 0, makes reads due at once. Within 60 s after a write was
// sent, the next scan is due at most 2000 ms after the last one began. With HalfRefreshMs 5000 and
// a scan begun at 10000, it is due at 12000, not 15000. A WriteSendTime of 0 means no write yet.
std::int64_t TVekIOServer::ReadDueMs(std::int64_t now) const {
    if (ForceRefresh == 1 || RefreshSteps == 0) {
        return now;
    }
    std::int64_t due = LastScanStart + HalfRefreshMs;
    if (WriteSendTime != 0 && now - static_cast<std::int64_t>(WriteSendTime) < 60000) {
        due = std::min(due, LastScanStart + 2000);  // a recent write asks for a read back sooner
    }
    return due;
}

void TVekIOServer::SendRead() {
    // Reads follow each other until the window is full or the next scan is not yet due.
    while (SendOneRead()) {
    }
}

// count is the smaller of VarCount and the number of items, and n is the IDs per request. With 250
// variables and n = 100 a scan takes 3 requests of 100, 100 and 50, because reaching the end of
// the items ends the request early.
bool TVekIOServer::SendOneRead() {
    const std::int64_t now = NowMs();
    if (now < ReadDueMs(now)) {
        return false;
    }
    if (PendingCount() >= Window) {
        return false;
    }
    const int count = std::min(Params.VarCount, static_cast<int>(VarItems.size()));
    const int n = std::min({Params.MaxReadIDs, count, kMaxReadIDs});
    if (n <= 0) {
        return false;
    }
    // One scan in flight: a variable is not asked for again while its last read is unanswered,
    // unless the client forces a refresh. Every scan is cut into the same requests, and replies
    // normally come back in order, so the pending reads are the last ones sent.
    const int readsPerScan = (count + n - 1) / n;
    if (ForceRefresh != 1 && PendingCount() >= readsPerScan) {
        return false;
    }
    std::vector<std::uint16_t> ids;
    ids.reserve(static_cast<std::size_t>(n));
    while (static_cast<int>(ids.size()) < n) {
        ids.push_back(static_cast<std::uint16_t>(VarItems[static_cast<std::size_t>(ReadCursor)]->Id));
        // Passing the last item ends the scan: the cursor restarts at 0, the scan's start time and
        // count are updated, and a forced refresh is cleared.
        if (++ReadCursor >= count) {
            ReadCursor = 0;
            LastScanStart = now;
            ++ReadAllCount;
            if (ForceRefresh == 1) {
                ForceRefresh = 0;
            }
            break;
        }
    }
    SendRequest(BuildIORead(ids));
    return true;
}

// A running countdown does nothing else; at zero the IO server falls idle and asks the project for
// the device list again.
void TVekIOServer::Tick() {
    if (RetryTicks >= 1) {
        if (--RetryTicks == 0) {
            SetIOState(isIdle);
            Project().QueryIOClients();
        }
        return;
    }
    TLinkNotices& notices = Project().Notices();
    if (OverflowNotice) {
        // Overflows reported while the box is open are not shown again.
        OverflowNotice = false;
        notices.ShowError(
            TNoticeKind::WriteOverflow, this, QStringLiteral("VekOpcServer服务器警告！"),
            QStringLiteral("用户对VekOpcServer [") + Name +
                QStringLiteral(
                    "] 的写操作已经超过了网络的能力，\r\n服务器写缓冲区超限，未完成的写操作可能丢失\n"));
    }
    // FullQueueTicks counts consecutive steps with a near-full queue. After 1201 steps, about 24 s
    // at 20 ms per step, the warning is raised.
    FullQueueTicks = WriteQueue.size() >= kFullQueueWrites ? FullQueueTicks + 1 : 0;
    if (FullQueueTicks > 1200 &&
        notices.ShowError(
            TNoticeKind::WriteQueueFull, this, QStringLiteral("VekOpcServer警告！"),
            QStringLiteral("用户对VekOpcServer [") + Name +
                QStringLiteral("] 的写操作已经超过了网络的能力，\r\n写缓冲区超限，未完成的写操作将丢失\n"))) {
        FullQueueTicks = 0;
        return;
    }
    // States above isError are left to the exchange. Only isExchange sends, writes before reads.
    if (IOState > isError) {
        if (IOState == isExchange) {
            SendWrites();
            SendRead();
        }
        return;
    }
    // An IO server that is not serving the listed device while another one does asks for the
    // device list no more: that would only make the project search again and again.
    if (Project().NetState >= nsLoggedIn && Project().RetryCount == 0 &&
        !Group().HasOtherActiveIOServer(this)) {
        RetryTicks = Group().BackOffSteps(5000);
    }
}

// The run time and rate lines use the project's start time, so every IO server of a project shows
// the same figures.
void TVekIOServer::StatusText(QStringList& list) const {
    TOpcBaseIOServer::StatusText(list);
    const TVekPrjGroup& prj = Group();
    list << QStringLiteral("RunTime=") + prj.RunTimeText()
         << QStringLiteral("KBpS=") + KBpS(Stats.BytesSent + Stats.BytesReceived, prj.RunTimeMs())
         << QStringLiteral("ReadAll=") + QString::number(ReadAllCount);
}
