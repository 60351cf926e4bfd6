/*
 * Implements a project's client side of the link protocol: opening the endpoint, logging in (with
 * an optional redirect to a data server), then the request its mode calls for, with one tracked
 * request retried on time-out. Control enters only through StartOperation, OnReceive and
 * CheckTimeouts. Every outgoing request is built in the shared WorkPacket by NewRequest, stamped
 * with the session and sent by SendPacket; SendTracked also keeps a copy for retransmission.
 * Errors all funnel through SetNetError, which stops tracking, drops any pending lookup and clears
 * the IO servers' pending requests. Also holds the text lookups for states and errors, serial
 * check digits and round-trip statistics.
 */
#include "link/dmNetClient.h"

#include "common/ProtocolSettings.h"
#include "common/QmCommonFun.h"
#include "link/LinkConstants.h"
#include "link/QmErrorCodes.h"
#include "link/ServerLog.h"
#include "link/dmNetClient_Net.h"
#include "platform/Assert.h"
#include "platform/Clock.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace {

// Indexed directly by TNetState value, so the order must follow the enum; NetStateText guards the
// index range 0 to 9.
const char* const kNetStateTexts[] = {
    "空闲",       "操作完成", "错误状态", "开始连接服务器", "开始连接服务器2",
    "连接服务器", "开始登录", "登录成功", "寻找设备",       "正常运行"};
// Indexed by TNetErrorIndex value; NetErrorText accepts indices 0 to 8.
const char* const kNetErrorTexts[] = {"(无)",         "通讯故障",       "设备序号错误或不存在",
                                      "登录密码错误", "变量配置错误",   "通讯端口错误",
                                      "无登录信息",   "当前是透传模式", "未输入密码"};
// Indexed by TIOState value; IOStateText accepts 0 to 5.
const char* const kIOStateTexts[] = {"空闲", "操作完成", "错误", "连接设备", "枚举变量", "通讯"};

}  // namespace

std::uint32_t ProcessClientNumber() {
    static std::once_flag once;
    static std::uint32_t number = 0;
    // std::call_once leaves the flag unset when the lambda throws, so a failed draw is retried on
    // the next call rather than returning 0.
    std::call_once(once, [] {
        // A short read from getrandom counts as failure and throws.
        if (getrandom(&number, sizeof number, 0) != static_cast<ssize_t>(sizeof number)) {
            throw std::runtime_error("CryptAcquireContext");
        }
    });
    return number;
}

QString NetStateText(TNetState value) {
    const int state = static_cast<int>(value);
    // Value 10 is accepted quietly by the check below; any other out-of-range value fails it, and
    // both return the error text.
    if (state >= 0 && state <= 9) {
        return QString::fromUtf8(kNetStateTexts[state]);
    }
    QM_CHECK(state == 10, "dmNetClient", "false");
    return QStringLiteral("#NetStateERROR#");
}

QString NetErrorText(TNetErrorIndex value) {
    const int index = static_cast<int>(value);
    if (index >= 0 && index <= 8) {
        return QString::fromUtf8(kNetErrorTexts[index]);
    }
    return QStringLiteral("#错误");
}

QString IOStateText(TIOState value) {
    const int state = static_cast<int>(value);
    if (state >= 0 && state <= 5) {
        return QString::fromUtf8(kIOStateTexts[state]);
    }
    QM_CHECK(state == 6, "dmNetClient", "false");
    return QStringLiteral("#IOStateERROR#");
}

QString NormalizeSerial(const QString& text) {
    if (text.size() != 11) {
        return QString();
    }
    int d[11];
    for (int i = 0; i < 11; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9') {
            return QString();
        }
        d[i] = c - u'0';
    }
    // Weights cycle 1,2,3 over the first ten digits; the eleventh input digit is ignored. Example:
    // "1234567890x" gives 12 + 2·15 + 3·18 = 96, check digit 9 − 6 = 3, so "12345678903".
    const int s = (d[0] + d[3] + d[6] + d[9]) + 2 * (d[1] + d[4] + d[7]) + 3 * (d[2] + d[5] + d[8]);
    return text.left(10) + QChar(u'0' + (9 - s % 10));
}

bool IsValidSerial(const QString& text) {
    // Valid only when the given last digit equals the recomputed check digit; any non-digit or
    // wrong length yields an empty normalized text and fails.
    return text.size() == 11 && NormalizeSerial(text) == text;
}

void TRoundTrips::Record(std::uint64_t ms) {
    // The first bound not below ms gets the count, e.g. 30 ms goes to the 50 ms bucket. Times
    // above 10000 fall in no bucket but still add to Count and SumMs.
    for (std::size_t i = 0; i < kBoundsMs.size(); ++i) {
        if (ms <= static_cast<std::uint64_t>(kBoundsMs[i])) {
            ++Counts[i];
            break;
        }
    }
    ++Count;
    SumMs += ms;
}

void TRoundTrips::Add(const TRoundTrips& other) {
    for (std::size_t i = 0; i < Counts.size(); ++i) {
        Counts[i] += other.Counts[i];
    }
    Count += other.Count;
    SumMs += other.SumMs;
}

void TNetStats::AppendText(QStringList& list) const {
    // Byte totals are shown in units of 1000 bytes, truncated; they include the 28-byte header
    // allowance added by CountSent and CountReceived.
    list << QStringLiteral("SndP=%1").arg(PacketsSent) << QStringLiteral("RcvP=%1").arg(PacketsReceived)
         << QStringLiteral("RtyP=%1").arg(Retries) << QStringLiteral("SndKB=%1").arg(BytesSent / 1000)
         << QStringLiteral("RcvKB=%1").arg(BytesReceived / 1000);
}

// =================================================================================================
// Project

TOpcBaseNetClient::TOpcBaseNetClient(TOpcCfgFile* owner, const TLinkContext& context)
    : TOpcNetClientCfg(owner), context_(&context) {}

TOpcBaseNetClient::~TOpcBaseNetClient() {
    // The IO servers are destroyed before the transport is released.
    IOServers.clear();
    Net.reset();
}

TOpcBaseIOServer& TOpcBaseNetClient::IOServer(std::size_t index) const {
    // No bounds check; every element is assumed to be a TOpcBaseIOServer.
    return static_cast<TOpcBaseIOServer&>(*IOServers[index]);
}

std::uint64_t TOpcBaseNetClient::Now() const {
    return static_cast<std::uint64_t>(Clock().NowMs());
}

QString TOpcBaseNetClient::ClientName() const {
    // The number is drawn once per process, so every project in the process reports the same
    // client name.
    return QStringLiteral("$OM_") + QString::number(ProcessClientNumber());
}

void TOpcBaseNetClient::SetNetState(TNetState state) {
    // The old state is logged before it is overwritten.
    LinkLog(QStringLiteral("网络状态改变: ") + NetStateText(NetState) + QStringLiteral(" -> ") +
            NetStateText(state));
    NetState = state;
}

void TOpcBaseNetClient::SetNetError(TNetErrorIndex index) {
    LinkLog(QStringLiteral("NetClient:") + Name + QStringLiteral(":Error:") + NetErrorText(index),
            platform::LogPriority::Error);
    NetError = index;
    // RetryCount 0 stops CheckTimeouts from retransmitting, and resetting the pending connection
    // drops its lookup and answer.
    RetryCount = 0;
    pendingConnect_.reset();
    SetNetState(nsError);
    for (std::size_t i = 0; i < IOServers.size(); ++i) {
        IOServer(i).ClearPending();
    }
    // Virtual hook, called last so overrides see the error and state already set; the base shows a
    // notice.
    OnError();
}

void TOpcBaseNetClient::OnError() {
    Notices().ShowError(TNoticeKind::LinkError, this, g_CaptionError,
                        QStringLiteral("错误类型:") + NetErrorText(NetError));
}

void TOpcBaseNetClient::OnManageDone() {
    if (Mode == nmManage) {
        Disconnect();
        SetNetState(nsDone);
    }
}

void TOpcBaseNetClient::StatusText(QStringList& list) const {
    list << QStringLiteral("ErrCode=") + NetErrorText(NetError)
         << QStringLiteral("State=") + NetStateText(NetState)
         << QStringLiteral("NetDelay=") + QString::number(NetDelay);
}

void TOpcBaseNetClient::StatsText(QStringList& list) const {
    Stats.AppendText(list);
}

bool TOpcBaseNetClient::IsDefaultServer() const {
    if (Address.isEmpty()) {
        return true;
    }
    // Both the main and backup port must be unset or the default for the server to count as
    // built-in.
    const auto plainPort = [](int port) { return port == 0 || port == kDefaultPort; };
    if (!plainPort(Port) || !plainPort(PortBak)) {
        return false;
    }
    const ProtocolSettings::BuiltInServers servers = ProtocolSettings::LoginServers();
    // Host names are compared case-insensitively against the three built-in login hosts.
    const QString address = Address.toUpper();
    return address == servers.hostA.toUpper() || address == servers.hostB.toUpper() ||
           address == servers.hostBAlt.toUpper();
}

bool TOpcBaseNetClient::OpenTransport(const TNetEndpoint& endpoint) {
    // The old endpoint is released first, so on failure Net is left null rather than stale.
    Net.reset();
    TNetEndpoint target = endpoint;
    if (target.Port == 0) {
        target.Port = kDefaultPort;
    }
    try {
        // A factory that throws is treated like one that returns null: the call returns false.
        Net = Context().Transports(*this, target, LocalPort());
    } catch (const std::exception&) {
        Net.reset();
    }
    return Net != nullptr;
}

void TOpcBaseNetClient::ConnectTo(const QString& host, int port, TAfterConnect next) {
    pendingConnect_.reset();
    // Nothing of an earlier attempt is taken any more; after a redirect the login server's endpoint
    // stays until the data server's opens (a goodbye still reaches the login server).
    if (next == TAfterConnect::Login) {
        // Only a fresh login drops the old endpoint here; a session connect keeps it until
        // OpenTransport replaces it.
        Net.reset();
    }
    TNameResolver& resolver = *Context().Resolver;
    const TKnownHost known =
        host.isEmpty() ? TKnownHost{TKnownHost::TState::NotFound, 0} : resolver.Known(host);
    switch (known.State) {
        case TKnownHost::TState::Found:
            ConnectToAddress(host, known.Address, port, next);
            return;
        case TKnownHost::TState::NotFound:
            ConnectToAddress(host, std::nullopt, port, next);
            return;
        case TKnownHost::TState::Unknown:
            break;
    }
    // Unknown means a lookup is needed: the connection waits with a deadline of now plus 5000 ms.
    pendingConnect_ = TPendingConnect{host, port, next, Clock().NowMs() + kLookupTimeoutMs, nullptr, {}};
    // The answer is only noted here: the periodic check goes on with it, on the owner's terms
    // (its lock, the pause after a refusal).
    pendingConnect_->Lookup =
        resolver.Lookup(host, [this](const TKnownHost& answer) { pendingConnect_->Answer = answer; });
}

void TOpcBaseNetClient::ConnectToAddress(const QString& host, std::optional<TIPv4Address> address, int port,
                                         TAfterConnect next) {
    if (!address) {
        LinkLog(QStringLiteral("NetClient:") + Name + QStringLiteral(":no address for ") + host,
                platform::LogPriority::Error);
        SetNetError(neComm);
        return;
    }
    if (!OpenTransport(TNetEndpoint{host, *address, port})) {
        SetNetError(neComm);  // the endpoint logged why
        return;
    }
    // Login sends the login request on the new endpoint; Session skips login and starts the mode's
    // first request.
    if (next == TAfterConnect::Login) {
        SendLoginRequest();
    } else {
        BeginSession();
    }
}

void TOpcBaseNetClient::CheckPendingConnect() {
    // Copied before anything else, because the lookup callback may write Answer at any time.
    const std::optional<TKnownHost> answer = pendingConnect_->Answer;
    // The resolver's own time-out answers Unknown.
    const bool timedOut = answer ? answer->State == TKnownHost::TState::Unknown
                                 : Clock().NowMs() >= pendingConnect_->DeadlineMs;
    if (!answer && !timedOut) {
        return;
    }
    // Moved out and reset before acting, so SetNetError and ConnectToAddress run with no pending
    // connection on record.
    const TPendingConnect connect = std::move(*pendingConnect_);
    pendingConnect_.reset();
    if (timedOut) {
        LinkLog(QStringLiteral("NetClient:") + Name + QStringLiteral(":no answer looking up ") + connect.Host,
                platform::LogPriority::Error);
        SetNetError(neComm);
        return;
    }
    const bool found = answer->State == TKnownHost::TState::Found;
    ConnectToAddress(connect.Host, found ? std::optional(answer->Address) : std::nullopt, connect.Port,
                     connect.Next);
}

void TOpcBaseNetClient::ConnectLogin(TNetState state, const QString& host, int port, bool resetError) {
    if (resetError) {
        NetError = neNone;
    }
    // Clears every trace of an earlier session and redirect before connecting anew.
    SessionNo = 0;
    Redirected = false;
    RedirectHost.clear();
    RedirectPort = 0;
    RetryCount = 0;
    SetNetState(state);
    // QM_CHECK yields whether its condition held; an empty host ends in a communication error
    // without connecting.
    if (QM_CHECK(!host.isEmpty(), "dmNetClient", "!sIP.IsEmpty()")) {
        ConnectTo(host, port, TAfterConnect::Login);
    } else {
        Net.reset();
        SetNetError(neComm);
    }
    // An empty password raises its error after the connect attempt, so the final error and state
    // are neNoPassword.
    if (Password.isEmpty()) {
        // The login request has gone out all the same when the address was known; a lookup still
        // in progress is dropped.
        SetNetError(neNoPassword);
    }
}

void TOpcBaseNetClient::StartOperation(int mode) {
    Mode = mode;
    // Non-network projects finish at once, except in server mode, which goes on to connect.
    if (ComType != pkNet && mode != nmServer) {
        SetNetState(nsDone);
        return;
    }
    if (mode == nmRefresh) {
        for (std::size_t i = 0; i < IOServers.size(); ++i) {
            // A refresh starts each IO server from its reset state before logging in again.
            IOServer(i).Reset();
        }
    }
    const QString host = Address.isEmpty() ? ProtocolSettings::LoginServers().DefaultHost() : Address;
    ConnectLogin(nsConnecting, host, Port, true);
}

std::uint32_t TOpcBaseNetClient::NextSeq() {
    ++SeqCounter;
    // 0xFFFFFFFF is never handed out: the counter wraps back to kSeqStart, the wrap hook runs, and
    // the project goes into communication error. The request being built still receives kSeqStart.
    if (SeqCounter == 0xFFFFFFFFu) {
        SeqCounter = kSeqStart;
        OnSeqWrap();
        SetNetError(neComm);
    }
    return SeqCounter;
}

TQmPacket& TOpcBaseNetClient::NewRequest(std::uint16_t type, std::uint32_t remoteId) {
    // Every request shares this one packet, so a request must be sent before the next NewRequest
    // overwrites it.
    TQmPacket& p = WorkPacket;
    p.Clear();
    p.SetRemoteID(remoteId);
    p.SetSeq(NextSeq());
    p.SetType(type);
    return p;
}

void TOpcBaseNetClient::SendPacket(TQmPacket& packet) {
    // The session is stamped at send time, so retransmissions of TrackedPacket carry the current
    // SessionNo.
    packet.SetSessionID(SessionNo);
    // A packet whose length cannot be set is neither counted nor sent.
    if (!SetTotalLength(packet)) {
        return;
    }
    Stats.CountSent(packet.Length);
    // Counted as sent even when no endpoint is open.
    if (Net) {
        Net->Send(packet.Buf.data(), packet.Length);
    }
}

void TOpcBaseNetClient::SendTracked(TQmPacket& packet) {
    // Any send through here ends the tracking of the previous request; only tracked types start
    // new tracking.
    RetryCount = 0;
    if (IsTracked(packet.Type())) {
        if (!SetTotalLength(packet)) {
            return;
        }
        TrackedPacket = packet;
        // RetryCount 1 marks the first send. CheckTimeouts raises it on each time-out, and
        // OnReceive uses it to tell a first-send answer from a retransmission's.
        RetryCount = 1;
        TrackedSendTime = Now();
    }
    SendPacket(packet);
}

void TOpcBaseNetClient::SendLoginRequest() {
    TQmPacket& p = NewRequest(ptLoginReq, 0);
    PutLoginReq(
        p, TLoginReq{Name, ClientName(), kLoginMagic, Mode == nmManage ? kManageLoginFlags : kLoginFlags});
    SendTracked(p);
}

void TOpcBaseNetClient::QueryIOClients() {
    TQmPacket& p = NewRequest(ptQueryIOClient, 0);
    PutQueryIOClient(p, TQueryIOClient{0, kIOClientPage});
    // The first page asks for IO clients 0 to 15, so the next query starts at 16.
    NextQueryStart = kIOClientPage;
    IOClientTotal = 0;
    SendTracked(p);
    SetNetState(nsFindDevice);
}

void TOpcBaseNetClient::SendManageCommand() {
    TQmPacket& p = NewRequest(ptManageCmd, 0);
    PutManageCmd(p, ManageCommand, LinkConstants::ManageKeyStart());
    SendTracked(p);
}

void TOpcBaseNetClient::Disconnect() {
    // In idle or error nothing is sent. Otherwise an untracked NetNAK goes out without changing
    // state or closing the endpoint.
    if (NetState == nsIdle || NetState == nsError) {
        return;
    }
    TQmPacket& p = NewRequest(ptNetNAK, 0);
    p.SetDataLen(0);
    SendPacket(p);
}

TOpcBaseNetClient::TReplyCheck TOpcBaseNetClient::CheckServerReply(const TQmPacket& packet) const {
    const auto fits = [](bool ok) { return ok ? TReplyCheck::Act : TReplyCheck::Malformed; };
    switch (packet.Type()) {
        case ptLoginChallenge:
            // Each reply type is accepted only in the state that awaits it; otherwise it is
            // ignored, not counted as bad.
            if (NetState != nsConnecting && NetState != nsConnectingBak) {
                return TReplyCheck::Ignore;
            }
            return fits(ParseLoginChallenge(packet).has_value());
        case ptLoginOK:
        case ptLoginRedirect:
            if (NetState != nsLoginSent) {
                return TReplyCheck::Ignore;
            }
            return fits(ParseLoginAccepted(packet).has_value());
        case ptQueryIOClientACK:
        case ptQueryIOClientACK2:
            if (NetState != nsFindDevice) {
                return TReplyCheck::Ignore;
            }
            return fits(ParseIOClientPage(packet).has_value());
        case ptManageCmdACK:
            return Mode == nmManage ? TReplyCheck::Act : TReplyCheck::Ignore;
        case ptNetNAK:
        case ptNetACK:
            return TReplyCheck::Act;
        case ptNetNakEx:
            return fits(ParseRefusal(packet).has_value());
        default:
            return TReplyCheck::Ignore;
    }
}

void TOpcBaseNetClient::OnReceive(const TQmPacket& packet) {
    // Every datagram is counted, including those ignored below.
    Stats.CountReceived(packet.Length);
    if (NetState == nsIdle || NetState == nsDone || NetState == nsError) {
        return;
    }
    if (!packet.IsWellFormed()) {
        ++Stats.BadPackets;
        return;
    }
    // A nonzero remote ID routes the packet to the IO server with that ID; packets for unknown IDs
    // are dropped.
    if (packet.RemoteID() != 0) {
        for (std::size_t i = 0; i < IOServers.size(); ++i) {
            TOpcBaseIOServer& io = IOServer(i);
            if (io.RemoteID == packet.RemoteID()) {
                io.OnPacket(packet);
                return;
            }
        }
        return;
    }
    if (packet.Type() == ptServerProbe || packet.Type() == ptServerProbe2) {
        // Answered outside the tracking, which goes on for the request in flight.
        TQmPacket reply = packet;
        reply.SetType(ptNetACK);
        SetTypeLength(reply);
        SendPacket(reply);
        return;
    }
    const TReplyCheck check = CheckServerReply(packet);
    if (check != TReplyCheck::Act) {
        if (check == TReplyCheck::Malformed) {
            ++Stats.BadPackets;
        }
        return;
    }
    // Only a reply matching the tracked Seq ends tracking.
    if (RetryCount > 0 && packet.Seq() == TrackedPacket.Seq()) {
        // Only an answer to the first send is timed, since after a retransmission it is unknown
        // which send it answers.
        if (RetryCount == 1) {
            Stats.RoundTrips.Record(Now() - TrackedSendTime);
            // The histogram takes the raw time, while the delay uses it clamped to 200–10000 ms.
            // Example: NetDelay 1000 and a 50 ms reply give (1000 + 200) / 2 = 600.
            const auto rtt = static_cast<int>(std::clamp<std::uint64_t>(Now() - TrackedSendTime, 200, 10000));
            NetDelay = (NetDelay + rtt) / 2;
        }
        RetryCount = 0;
    }
    switch (packet.Type()) {
        // CheckServerReply found each of these well formed.
        case ptLoginChallenge:
            OnLoginChallenge(packet, ParseLoginChallenge(packet).value_or(TLoginChallenge{}));
            break;
        case ptLoginOK:
        case ptLoginRedirect:
            OnLoginAccepted(packet, ParseLoginAccepted(packet).value_or(TLoginAccepted{}));
            break;
        case ptQueryIOClientACK:
        case ptQueryIOClientACK2:
            OnIOClientPage(ParseIOClientPage(packet).value_or(TIOClientPage{}));
            break;
        case ptManageCmdACK:
            OnManageDone();
            break;
        case ptNetNAK:
        case ptNetNakEx:
            OnRefusal(packet);
            break;
        default:
            break;
    }
}

void TOpcBaseNetClient::OnLoginChallenge(const TQmPacket& packet, const TLoginChallenge& challenge) {
    SessionNo = packet.SessionID();
    // The answer reuses the challenge's header, keeping its Seq and session, so SendTracked tracks
    // it under that Seq.
    TQmPacket reply = packet;
    reply.SetType(ptLoginAnswer);
    PutLoginAnswer(reply, LinkConstants::LoginAnswer(challenge.data(), Password));
    SendTracked(reply);
    SetNetState(nsLoginSent);
}

void TOpcBaseNetClient::OnLoginAccepted(const TQmPacket& packet, const TLoginAccepted& message) {
    const bool redirect = packet.Type() == ptLoginRedirect;
    ++Stats.LoginsAccepted;
    SetNetState(nsLoggedIn);
    LinkLog(QStringLiteral("已成功登录,服务器:") + (Net ? Net->HostText() : QString()) + QLatin1Char(':') +
            QString::number(Net ? Net->RemotePort() : 0));
    SessionNo = packet.SessionID();
    const int priority = message.ClientPri;
    // A changed client priority clears every IO server's StrMD5.
    if (priority != ClientPri) {
        for (std::size_t i = 0; i < IOServers.size(); ++i) {
            IOServer(i).StrMD5.clear();
        }
    }
    ClientPri = priority;
    // The server's delay floor is raised to at least 500 ms and becomes the starting delay for the
    // project and each IO server.
    LoginDelayFloor = std::max<int>(message.DelayFloorMs, 500);
    NetDelay = LoginDelayFloor;
    Server_RefreshDelayMS = message.RefreshIn100Ms * 100;
    for (std::size_t i = 0; i < IOServers.size(); ++i) {
        TOpcBaseIOServer& io = IOServer(i);
        io.NetDelay = LoginDelayFloor;
        io.HalfRefreshMs = Server_RefreshDelayMS / 2;
        // Ceiling of HalfRefreshMs / 6. Example: RefreshIn100Ms 3 gives 300 ms, half 150, and (150
        // + 5) / 6 = 25 steps.
        io.RefreshSteps = io.HalfRefreshMs != 0 ? (io.HalfRefreshMs + 5) / 6 : 0;
    }
    if (redirect) {
        const QString& redirectText = message.Redirect;
        const qsizetype colon = redirectText.indexOf(QLatin1Char(':'));
        RedirectHost = colon < 0 ? redirectText : redirectText.left(colon);
        bool ok = false;
        // "host:8000" gives port 8000. "host" or an unparsable port gives 0, which OpenTransport
        // turns into 7250.
        const int port = colon < 0 ? 0 : redirectText.mid(colon + 1).toInt(&ok);
        RedirectPort = ok ? port : 0;
        Redirected = true;
        LinkLog(QStringLiteral("重定向到服务器:") + RedirectHost + QLatin1Char(':') +
                QString::number(RedirectPort));
        // A data server that cannot be reached is a fault at once: nothing would answer.
        ConnectTo(RedirectHost, RedirectPort, TAfterConnect::Session);
        return;
    }
    BeginSession();
}

void TOpcBaseNetClient::BeginSession() {
    switch (Mode) {
        case nmLoginOnly:
            Disconnect();
            SetNetState(nsDone);
            break;
        case nmManage:
            SendManageCommand();
            break;
        default:
            QueryIOClients();
            break;
    }
}

void TOpcBaseNetClient::OnIOClientPage(const TIOClientPage& page) {
    RetryCount = 0;
    // The list is sized to the server's total on every page, then this page's entries are written
    // at their offsets.
    IOClients.resize(page.Total);
    QString line = QStringLiteral("查询IO客户:");
    for (std::size_t i = 0; i < page.Entries.size(); ++i) {
        TNetUserItem& item = IOClients[page.Start + i];
        item.ID = page.Entries[i].ID;
        item.Name = page.Entries[i].Name;
        line += QString::number(item.ID) + QLatin1Char('=') + item.Name + QLatin1Char(';');
    }
    LinkLog(line);
    // Done when this page reaches the total. Example: with 40 clients, pages start at 0, 16 and
    // 32, and the last one holds 8.
    if (page.Start + page.Entries.size() == page.Total) {
        OnIOClientsKnown();
        return;
    }
    TQmPacket& p = NewRequest(ptQueryIOClient, 0);
    // The next start comes from NextQueryStart, not from the page received; it was set one page
    // ahead.
    PutQueryIOClient(p, TQueryIOClient{static_cast<std::uint16_t>(NextQueryStart), kIOClientPage});
    NextQueryStart += kIOClientPage;
    SendTracked(p);
}

void TOpcBaseNetClient::OnRefusal(const TQmPacket& packet) {
    // Refusals before login completes count as refused logins.
    if (NetState < nsLoggedIn) {
        ++Stats.LoginsRefused;
    }
    if (packet.Type() == ptNetNAK) {
        // A plain NAK's meaning depends on the state: while connecting it blames the serial, after
        // the answer is sent the password, otherwise communication.
        if (NetState == nsConnecting || NetState == nsConnectingBak) {
            SetNetError(neSerial);
        } else if (NetState == nsLoginSent) {
            SetNetError(nePassword);
        } else {
            SetNetError(neComm);
        }
    } else {
        // A NakEx's code maps to an error; 0 is the fallback, though CheckServerReply has already
        // found it parseable.
        SetNetError(RefusalToNetError(ParseRefusal(packet).value_or(0)));
    }
    // The pause is set after the error, keeping the owner from stepping this project for 500 ms.
    Hold.HoldFor(Clock().NowMs(), kRefusalPauseMs);
}

void TOpcBaseNetClient::CheckTimeouts() {
    // Relies on idle, done and error ordering below nsConnecting in TNetState.
    if (NetState < nsConnecting) {
        return;
    }
    if (pendingConnect_) {
        CheckPendingConnect();
        // While a lookup is pending, neither retries nor the IO servers' checks run.
        return;
    }
    // Timeout is four times NetDelay, e.g. 2400 ms at a delay of 600.
    if (RetryCount > 0 && Now() - TrackedSendTime > static_cast<std::uint64_t>(4 * NetDelay)) {
        ++RetryCount;
        // Counts 2 and 3 retransmit, and 4 is a fault, so a request goes out three times in all
        // before the error.
        if (RetryCount < 4) {
            SendPacket(TrackedPacket);
            TrackedSendTime = Now();
            ++Stats.Retries;
        } else {
            if (NetState < nsLoggedIn) {
                ++Stats.LoginsTimedOut;
            }
            SetNetError(neComm);
        }
    }
    for (std::size_t i = 0; i < IOServers.size(); ++i) {
        // Runs even after a communication error was just raised in this pass.
        IOServer(i).CheckTimeouts();
    }
}
