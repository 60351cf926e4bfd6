// Serial and LAN projects: the cycle hand-over between the main thread and the worker, the worker's
// dictionary check, write phase and bulk read phase, and the two links.

#include "server/core/UnitComPrjGroup.h"

#include "common/QmCommonFun.h"
#include "link/ServerLog.h"
#include "platform/Assert.h"
#include "platform/Clock.h"
#include "platform/Dispatcher.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

constexpr int kDictionaryRetryMs = 300;
constexpr int kPhaseRetryMs = 200;
constexpr int kOpenSettleMs = 1000;
constexpr int kIdlePollMs = 10;
constexpr int kHeaderFirstWaitMs = 200;
constexpr int kPartWaitMs = 50;
constexpr int kBadFramePauseMs = 300;
constexpr int kReplyReserve = 52;  // bytes of a bulk read reply besides the values and the bitmap
constexpr std::uint16_t kClientPri = 2;
const QString kClientName = QStringLiteral("COMOPC");

// Sequence masks: write requests keep 24 bits, bulk reads 16.
constexpr std::uint32_t kFullSeq = 0xFFFFFFFFu;
constexpr std::uint32_t kWriteSeq = 0x00FFFFFFu;
constexpr std::uint32_t kReadExSeq = 0x0000FFFFu;

std::uint32_t DrawNonZero() {
    std::uint32_t value = 0;
    while (value == 0) {
        if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
            throw std::runtime_error("CryptGenRandom");
        }
    }
    return value;
}

// The checksum of an IOConnectACK as 32 upper-case hexadecimal digits.
QString DictionaryText(const TQmPacket& reply) {
    const QByteArray digest(reinterpret_cast<const char*>(reply.Data() + 16), 16);
    return QString::fromLatin1(digest.toHex().toUpper());
}

// Network types whose values a bulk read reply can carry: 1 to 8. Type 0 (old configuration
// format) and unknown types cannot be decoded; the device is then treated like one whose
// dictionary changed, until the configuration is refreshed.
bool AllDecodable(const TOpcCfgVarList& vars) {
    return std::all_of(vars.begin(), vars.end(),
                       [](const TOpcCfgVar& v) { return v.NetType >= 1 && v.NetType <= 8; });
}

void AddStats(TNetStats& into, const TNetStats& from) {
    into.PacketsSent += from.PacketsSent;
    into.PacketsReceived += from.PacketsReceived;
    into.BytesSent += from.BytesSent;
    into.BytesReceived += from.BytesReceived;
}

}  // namespace

// =================================================================================================
// Helpers

double MsPerByteOf(int baud) {
    return baud > 0 ? 1000.0 / (baud * 0.1) : 0.0;
}

int LineWaitMs(int length, double msPerByte) {
    const double ms = std::trunc(length * msPerByte * 1.1);
    return ms < std::numeric_limits<int>::max() ? static_cast<int>(ms) : std::numeric_limits<int>::max();
}

bool ParseLanAddress(const QString& text, QString& host, int& port) {
    const QStringList parts = text.trimmed().split(QLatin1Char(':'));
    if (parts.size() > 2 || parts[0].isEmpty()) {
        return false;
    }
    int value = TOpcBaseNetClient::kDefaultPort;
    if (parts.size() == 2) {
        bool ok = false;
        value = parts[1].toInt(&ok);
        if (!ok || value < 1 || value > 65535) {
            return false;
        }
    }
    host = parts[0];
    port = value;
    return true;
}

std::size_t ReadChunkEnd(const std::vector<TVekReadEntry>& entries, std::size_t first, std::size_t last,
                         int packetSize, std::size_t configuredVars) {
    const long long room = static_cast<long long>(packetSize) - kReplyReserve;
    const auto bitmapBytes = static_cast<long long>((configuredVars + 15) / 16 * 16 / 8);
    long long bits = 0;
    std::size_t end = first;
    while (end < last) {
        bits += NetTypeBits(entries[end].NetType);
        ++end;
        const long long valueBytes = (bits + 15) / 16 * 16 / 8;
        if (room < valueBytes + bitmapBytes) {
            break;
        }
    }
    return end;
}

std::uint32_t LanSessionID() {
    static const std::uint32_t id = DrawNonZero();
    return id;
}

// =================================================================================================
// Worker signal

bool TWorkerSignal::Sleep(int ms) {
    std::unique_lock lock(mutex_);
    if (ms > 0) {
        wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
    }
    return !stop_;
}

bool TWorkerSignal::SleepUntil(int ms, const std::function<bool()>& ready) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stop_ || ready(); });
    return !stop_;
}

void TWorkerSignal::Wake() {
    std::lock_guard lock(mutex_);
    wake_.notify_all();
}

bool TWorkerSignal::StopRequested() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

void TWorkerSignal::RequestStop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        wake_.notify_all();
    }
    reports_.Close();
}

void TWorkerSignal::Rearm() {
    {
        std::lock_guard lock(mutex_);
        stop_ = false;
    }
    reports_.Open();
}

// =================================================================================================
// Worker thread

TVekThreadWorkerThread::TVekThreadWorkerThread(TVekThreadPrjGroup& project)
    : project_(project), thread_([this] { Run(); }) {}

TVekThreadWorkerThread::~TVekThreadWorkerThread() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void TVekThreadWorkerThread::Run() {
    TVekThreadPrjGroup& prj = project_;
    int report = wrOpenFailed;
    if (prj.OpenLink()) {
        report = prj.Signal.Sleep(kOpenSettleMs) && !prj.IOServers.empty() ? prj.CheckDictionary()
                                                                           : TVekThreadPrjGroup::kEndQuietly;
        if (report == 0) {
            report = RunCycles();
        }
    }
    prj.CloseLink();
    if (report > 0) {
        prj.PostReport(report);
    }
    prj.WorkerEnded.store(true, std::memory_order_release);
}

int TVekThreadWorkerThread::RunCycles() {
    TVekThreadPrjGroup& prj = project_;
    const auto prepared = [&prj] {
        return prj.CycleState.load(std::memory_order_acquire) == TVekThreadPrjGroup::kCyclePrepared;
    };
    while (!prj.Signal.StopRequested()) {
        if (!prepared()) {
            prj.Signal.SleepUntil(kIdlePollMs, prepared);
            continue;
        }
        const std::int64_t start = prj.Clock().NowMs();
        if (!prj.RunPhase(&TVekThreadPrjGroup::WritePhase)) {
            return prj.Signal.StopRequested() ? TVekThreadPrjGroup::kEndQuietly : wrExchangeFailed;
        }
        if (!prj.RunPhase(&TVekThreadPrjGroup::ReadPhase)) {
            return prj.Signal.StopRequested() ? TVekThreadPrjGroup::kEndQuietly : wrExchangeFailed;
        }
        prj.CycleState.store(TVekThreadPrjGroup::kCycleDone, std::memory_order_release);
        if (!prj.PostReport(wrCycleDone)) {
            break;
        }
        const std::int64_t elapsed = prj.Clock().NowMs() - start;
        if (prj.MinCycleMs > 0 && elapsed < prj.MinCycleMs) {
            prj.Signal.Sleep(static_cast<int>(prj.MinCycleMs - elapsed));
        }
    }
    return TVekThreadPrjGroup::kEndQuietly;
}

// =================================================================================================
// Project: main-thread side

std::atomic<int> TVekThreadPrjGroup::ErrorCnt{0};

TVekThreadPrjGroup::TVekThreadPrjGroup(TOpcCfgFile* owner, const TServerContext& context)
    : TVekPrjGroup(owner, context) {
    NetState = nsIdle;
}

// The link classes join the worker in their own destructors, while the link it uses still exists.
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
    LastWasWrite = false;
    MinCycleMs = Server().Settings->MinCycleMs;
    SetNetState(nsConnecting);
    WorkerEnded.store(false, std::memory_order_relaxed);
    worker_ = std::make_unique<TVekThreadWorkerThread>(*this);
    return true;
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
    if (CycleState.load(std::memory_order_acquire) == kCycleIdle) {
        PrepareCycle();
        CycleState.store(kCyclePrepared, std::memory_order_release);
        Signal.Wake();  // the worker need not wait out its idle poll
    }
}

void TVekThreadPrjGroup::PrepareCycle() {
    TVekThreadIOServer& io = ThreadIO();
    for (std::size_t i = 0; i < io.VarItems.size(); ++i) {
        io.VarItems[i]->Id = static_cast<std::int32_t>(i);
    }
    io.WriteList.clear();
    for (const TVekWriteEntry& entry : io.WriteQueue) {
        io.WriteList.push_back(TVekCycleWrite{entry.pVar, entry.pVar->Id, entry.Value});
        entry.pVar->WriteCnt = 0;
    }
    io.WriteQueue.clear();
    io.WriteInProcess.clear();
    io.ReadList.clear();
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

bool TVekThreadPrjGroup::PostReport(int code) {
    // The stand-in of the synchronous window message. Unlike a plain send, the wait also ends when
    // the project stops its worker, so a project can be destroyed while the event loop still runs;
    // the report is then dropped without touching the project.
    return Signal.Report([this, code] {
        const std::lock_guard lock(*Server().CoreLock);
        AddStats(Stats, linkStats_);
        if (!IOServers.empty()) {
            AddStats(ThreadIO().Stats, linkStats_);
        }
        linkStats_ = TNetStats{};
        OnWorkerReport(code);
    });
}

void TVekThreadPrjGroup::OnWorkerReport(int code) {
    // Only a link that does not open waits out the back-off before the next attempt; after the
    // other errors the next step tries again.
    switch (code) {
        case wrCycleDone:
            ApplyCycle();
            break;
        case wrOpenFailed:
            LinkFailed(nePort);
            break;
        case wrExchangeFailed:
        case wrBadReply:
            LinkFailed(neComm);
            RetryTicks = 0;
            break;
        case wrDictChanged:
            LinkFailed(neVarConfig);
            RetryTicks = 0;
            break;
        default:
            QM_CHECK(false, "UnitComPrjGroup", "false");
            break;
    }
}

void TVekThreadPrjGroup::LinkFailed(int error) {
    if (!IOServers.empty()) {
        ThreadIO().RequeueCycleWrites();
    }
    SetNetError(error);
}

void TVekThreadPrjGroup::ApplyCycle() {
    if (NetState != nsRunning) {
        SetNetState(nsRunning);
    }
    NetError = neNone;
    TVekThreadIOServer& io = ThreadIO();
    if (io.IOState != isExchange) {
        io.SetIOState(isExchange);
    }
    io.IOError = neNone;
    const std::int64_t now = Clock().NowMs();
    for (const TVekReadEntry& entry : io.ReadList) {
        TVekVarItem& var = *entry.pVar;
        if (var.WriteCnt > 0) {
            continue;  // a client wrote it during the cycle: its value stays until the next one
        }
        var.Valid = entry.Valid;
        if (entry.Valid) {
            var.Value = entry.Value;
            var.ReadTime = now;
        }
    }
    ++io.ReadAllCount;
    CycleState.store(kCycleIdle, std::memory_order_release);
}

void TVekThreadPrjGroup::StatusText(QStringList& list) const {
    TVekPrjGroup::StatusText(list);
    list << QStringLiteral("ErrorCnt=") + QString::number(ErrorCnt.load());
}

// =================================================================================================
// Project: worker side

TQmPacket& TVekThreadPrjGroup::NewLinkRequest(std::uint16_t type, std::uint32_t seqMask) {
    // Only the worker numbers the requests of this project. At the wrap the counter starts again
    // (a Net project reports a fault there; here at most the low 24 bits reach the wire after the
    // dictionary check).
    if (++SeqCounter == 0xFFFFFFFFu) {
        SeqCounter = kSeqStart;
    }
    TQmPacket& p = WorkPacket;
    p.Clear();
    p.SetType(type);
    p.SetSeq(SeqCounter & seqMask);
    return p;
}

bool TVekThreadPrjGroup::FinishHeader(TQmPacket& packet) {
    if (TypeDataLength(packet.Type()) >= 0) {
        SetTypeLength(packet);
    }
    LastWasWrite = packet.Type() == ptIOWrite;
    return SetTotalLength(packet);
}

void TVekThreadPrjGroup::CountReceived(const TQmPacket& packet) {
    linkStats_.CountReceived(packet.Length);
}

int TVekThreadPrjGroup::Exchange(TQmPacket& request) {
    if (!SendOnLink(request)) {
        return lrNoReply;
    }
    linkStats_.CountSent(request.Length);
    return ReceiveOnLink(ReplyPacket);
}

int TVekThreadPrjGroup::CheckDictionary() {
    TQmPacket& request = NewLinkRequest(ptIOConnect, kFullSeq);
    SetTypeLength(request);
    request.SetSessionID(static_cast<std::uint32_t>(ComSlaveID));
    request.SetDataU16(0, kClientPri);
    for (qsizetype i = 0; i < kClientName.size(); ++i) {
        request.SetDataU16(16 + 2 * static_cast<int>(i), kClientName[i].unicode());
    }
    int result = lrNoReply;
    for (int i = 0; i < TryCount(); ++i) {
        result = Exchange(request);
        if (result == lrReceived &&
            (ReplyPacket.Type() != ptIOConnectACK || !IsReplyWellFormed(ReplyPacket))) {
            result = lrDamaged;
        }
        if (result == lrReceived) {
            if (DictionaryText(ReplyPacket) != DictCheckSum) {
                return wrDictChanged;
            }
            TVekThreadIOServer& io = ThreadIO();
            io.Params = SessionParamsOf(ReplyPacket);
            return AllDecodable(io.Vars) ? 0 : wrDictChanged;
        }
        if (!Signal.Sleep(kDictionaryRetryMs)) {
            return kEndQuietly;
        }
    }
    return result;
}

bool TVekThreadPrjGroup::RunPhase(bool (TVekThreadPrjGroup::*phase)()) {
    for (int i = 0; i < TryCount(); ++i) {
        if (i > 0 && !Signal.Sleep(kPhaseRetryMs)) {
            return false;
        }
        if ((this->*phase)()) {
            return true;
        }
        if (Signal.StopRequested()) {
            return false;
        }
    }
    return false;
}

bool TVekThreadPrjGroup::WritePhase() {
    // Acknowledged packets leave WriteList: a retry goes on with the first write the device has not
    // taken, so that it never gets an older value of a variable after a newer one.
    std::vector<TVekCycleWrite>& writes = ThreadIO().WriteList;
    while (!writes.empty()) {
        const int n = static_cast<int>(std::min<std::size_t>(kWritesPerPacket, writes.size()));
        TQmPacket& request = NewLinkRequest(ptIOWrite, kWriteSeq);
        request.SetDataU16(0, static_cast<std::uint16_t>(n));
        for (int i = 0; i < n; ++i) {
            const TVekCycleWrite& w = writes[static_cast<std::size_t>(i)];
            request.SetDataU16(2 + 2 * i, static_cast<std::uint16_t>(w.Id));
            request.SetDataU32(2 + 2 * n + 4 * i, VarValueToRaw(*w.pVar, w.Value));
        }
        request.SetDataLen(static_cast<std::uint16_t>(6 * n + 2));
        // The Seq check keeps a late acknowledgement of an earlier try from confirming this packet.
        if (Exchange(request) != lrReceived || ReplyPacket.Seq() != request.Seq()) {
            return false;
        }
        if (ReplyPacket.Type() == ptDevNAK || ReplyPacket.Type() == ptDevNakEx) {
            for (int i = 0; i < n; ++i) {
                writes[static_cast<std::size_t>(i)].Refused = true;
            }
            return false;
        }
        if (ReplyPacket.Type() != ptIOWriteACK) {
            return false;
        }
        writes.erase(writes.begin(), writes.begin() + n);
    }
    return true;
}

bool TVekThreadPrjGroup::ReadPhase() {
    TVekThreadIOServer& io = ThreadIO();
    const std::vector<TVekReadEntry>& entries = io.ReadList;
    const std::size_t last =
        std::min(entries.size(), static_cast<std::size_t>(std::max(io.Params.VarCount, 0)));
    std::vector<std::uint16_t> ids;
    std::vector<int> netTypes;
    std::vector<TReadExValue> values;
    for (std::size_t first = 0; first < last;) {
        const std::size_t end = ReadChunkEnd(entries, first, last, io.Params.MaxReplyBytes, entries.size());
        ids.clear();
        netTypes.clear();
        for (std::size_t i = first; i < end; ++i) {
            ids.push_back(static_cast<std::uint16_t>(entries[i].Id));
            netTypes.push_back(entries[i].NetType);
        }
        TQmPacket& request = NewLinkRequest(ptIOReadEx, kReadExSeq);
        request.SetRemoteID(io.RemoteID);
        PutIOReadExData(request, PackReadRuns(ids));
        if (Exchange(request) != lrReceived) {
            ++ErrorCnt;
            return false;
        }
        if (ReplyPacket.Type() != ptIOReadExACK || ReplyPacket.Seq() != request.Seq()) {
            return false;
        }
        int errorCount = 0;
        int bitCount = 0;
        const TReadExResult decoded = DecodeIOReadExAck(ReplyPacket, netTypes, values, errorCount, bitCount);
        if (decoded == TReadExResult::ErrorCountMismatch) {
            ReportReadErrorCount(errorCount, bitCount);
        }
        if (decoded != TReadExResult::Ok) {
            return false;
        }
        DecodeChunk(first, end, values);
        first = end;
    }
    return true;
}

void TVekThreadPrjGroup::DecodeChunk(std::size_t first, std::size_t end,
                                     const std::vector<TReadExValue>& values) {
    std::vector<TVekReadEntry>& entries = ThreadIO().ReadList;
    for (std::size_t i = first; i < end; ++i) {
        const TReadExValue& v = values[i - first];
        entries[i].Valid = v.Valid;
        if (v.Valid) {
            entries[i].Value = v.Value;
        }
    }
}

void TVekThreadPrjGroup::ReportReadErrorCount(int errorCount, int bitCount) {
    const QString text = QStringLiteral("ReadErrCnt ERROR!\nReadErrCnt=") + QString::number(errorCount) +
                         QStringLiteral(";ErrBitCnt=") + QString::number(bitCount) + QStringLiteral("\n") +
                         PacketText(ReplyPacket);
    Notices().ToClipboard(text);
    Notices().ShowError(TNoticeKind::ReadErrorCount, nullptr, g_CaptionError, text);
}

// =================================================================================================
// Serial link

TVekComPrjGroup::TVekComPrjGroup(TOpcCfgFile* owner, const TServerContext& context)
    : TVekThreadPrjGroup(owner, context) {
    ComType = pkCom;
}

TVekComPrjGroup::~TVekComPrjGroup() {
    StopWorker();
}

bool TVekComPrjGroup::OpenLink() {
    MsPerByte = MsPerByteOf(ComBaud);
    Serial.Close();
    if (ComNumber < 1 || ComNumber > std::numeric_limits<std::int16_t>::max()) {
        return false;
    }
    PortSettings.Port = static_cast<std::int16_t>(ComNumber);
    PortSettings.Baud = ComBaud;
    PortSettings.DataBits = 8;
    PortSettings.StopBits = 0;
    PortSettings.Parity = 0;
    return Serial.Open(PortSettings);
}

void TVekComPrjGroup::CloseLink() {
    Serial.Close();
}

bool TVekComPrjGroup::SendOnLink(TQmPacket& packet) {
    if (!FinishHeader(packet)) {
        return false;
    }
    packet.SetRemoteID(FrameCheck(packet));
    packet.SetSessionID(static_cast<std::uint32_t>(ComSlaveID));
    if (!Serial.Write(packet.Buf.data(), packet.Length)) {
        return false;
    }
    return Signal.Sleep(LineWaitMs(packet.Length, MsPerByte));
}

int TVekComPrjGroup::FailRead(int result) {
    Serial.Purge();
    return result;
}

int TVekComPrjGroup::ReceiveOnLink(TQmPacket& packet) {
    packet.Clear();
    int length = TQmPacket::kHeaderSize;
    if (!Serial.ReadExact(packet.Buf.data(), length, kHeaderFirstWaitMs, kPartWaitMs)) {
        return FailRead(lrNoReply);
    }
    if (length < TQmPacket::kHeaderSize) {
        return lrDamaged;
    }
    const int dataLen = packet.DataLen();
    if (dataLen > TQmPacket::kMaxDataLen) {
        return FailRead(lrDamaged);
    }
    if (dataLen != 0) {
        int got = dataLen;
        if (!Serial.ReadExact(packet.Data(), got, kPartWaitMs, kPartWaitMs)) {
            return FailRead(lrNoReply);
        }
        if (got < dataLen) {
            return lrDamaged;
        }
    }
    packet.Length = TQmPacket::kHeaderSize + dataLen;
    CountReceived(packet);
    if (FrameCheck(packet) == packet.RemoteID()) {
        return lrReceived;
    }
    Signal.Sleep(kBadFramePauseMs);
    return FailRead(lrDamaged);
}

// =================================================================================================
// LAN link

TVekLanPrjGroup::TVekLanPrjGroup(TOpcCfgFile* owner, const TServerContext& context)
    : TVekThreadPrjGroup(owner, context) {
    ComType = pkLan;
    SessionNo = LanSessionID();
}

TVekLanPrjGroup::~TVekLanPrjGroup() {
    StopWorker();
}

bool TVekLanPrjGroup::OpenLink() {
    Socket.reset();
    QString host;
    int port = 0;
    sockaddr_in address{};
    if (!ParseLanAddress(IpName, host, port) || !ResolveIPv4(host, address)) {
        return false;
    }
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // A failed connect counts like a link that did not open.
    Socket = std::make_unique<TQmUdpClientSocket>(address);
    if (!Socket->IsOpen()) {
        Socket.reset();
        return false;
    }
    if (!Socket->HasReceiveTimeout()) {
        Notices().ShowError(TNoticeKind::SocketOption, nullptr, g_CaptionError,
                            QStringLiteral("SetSockOpt Error!"));
    }
    return true;
}

void TVekLanPrjGroup::CloseLink() {
    Socket.reset();
}

bool TVekLanPrjGroup::SendOnLink(TQmPacket& packet) {
    if (!Socket || !FinishHeader(packet)) {
        return false;
    }
    packet.SetRemoteID(0);
    packet.SetSessionID(SessionNo);
    return Socket->Send(packet.Buf.data(), packet.Length) == packet.Length;
}

int TVekLanPrjGroup::ReceiveOnLink(TQmPacket& packet) {
    const int attempts = LastWasWrite ? kWriteReplyAttempts : 1;
    for (int i = 0; i < attempts && Socket && !Signal.StopRequested(); ++i) {
        packet.Clear();
        const int length = Socket->Receive(packet.Buf.data(), kMaxDatagram);
        if (length >= 1) {
            packet.Length = length;
            CountReceived(packet);
            return packet.IsWellFormed() ? lrReceived : lrDamaged;
        }
    }
    packet.Clear();
    return lrNoReply;
}

// =================================================================================================
// IO server

void TVekThreadIOServer::RequeueCycleWrites() {
    const std::int64_t now = Project().Clock().NowMs();
    std::deque<TVekWriteEntry> unacknowledged;
    for (const TVekCycleWrite& w : WriteList) {
        if (!w.Refused) {
            ++w.pVar->WriteCnt;
            unacknowledged.push_back(TVekWriteEntry{w.pVar, w.Value, now});
        }
    }
    WriteList.clear();
    Requeue(unacknowledged);
}

void TVekThreadIOServer::WriteVar(TVekVarItem& var, double value) {
    if (Project().OptLevel > 0 && value == var.Value) {
        return;
    }
    TVekIOServer::WriteVar(var, value);
}
