// IO server at run time: connection, dictionary paging, pending requests and the write slot.

#include "link/dmNetClient.h"

#include "link/ServerLog.h"
#include "platform/Assert.h"
#include "platform/Clock.h"

#include <algorithm>

namespace {

// Walks the entries of an IOEnumVarACK; false when an entry does not fit the data.
template <typename Visit>
bool ForEachEnumEntry(const TQmPacket& packet, Visit visit) {
    const int length = packet.DataLen();
    const int count = packet.DataU16(2);
    int offset = 4;
    for (int i = 0; i < count; ++i) {
        if (offset + 8 > length) {
            return false;
        }
        const int units = packet.DataU16(offset + 6);
        if (offset + 8 + 2 * units > length) {
            return false;
        }
        visit(i, packet.Data() + offset, units);
        offset += 8 + 2 * units;
    }
    return true;
}

}  // namespace

bool IsReplyWellFormed(const TQmPacket& packet) {
    switch (packet.Type()) {
        case ptIOConnectACK:
            return packet.DataLen() >= 32;
        case ptIOEnumVarACK:
            return packet.DataLen() >= 4 && ForEachEnumEntry(packet, [](int, const std::uint8_t*, int) {});
        case ptIOReadACK: {
            std::vector<std::uint16_t> missing;
            std::vector<TIOValue> values;
            return ParseIOReadAck(packet, missing, values);
        }
        default:
            return true;
    }
}

bool ParseIOReadAck(const TQmPacket& packet, std::vector<std::uint16_t>& missing,
                    std::vector<TIOValue>& values) {
    missing.clear();
    values.clear();
    const int length = packet.DataLen();
    if (length < 4) {
        return false;
    }
    const int delivered = packet.DataU16(0);
    const int without = packet.DataU16(2);
    if (4 + 2 * without + 6 * delivered > length) {
        return false;
    }
    missing.reserve(static_cast<std::size_t>(without));
    for (int i = 0; i < without; ++i) {
        missing.push_back(packet.DataU16(4 + 2 * i));
    }
    const int ids = 4 + 2 * without;
    const int raws = ids + 2 * delivered;
    values.reserve(static_cast<std::size_t>(delivered));
    for (int i = 0; i < delivered; ++i) {
        values.push_back(TIOValue{packet.DataU16(ids + 2 * i), packet.DataU32(raws + 4 * i)});
    }
    return true;
}

TOpcBaseIOServer::TOpcBaseIOServer(TOpcBaseNetClient* owner) : TOpcIOServerCfg(owner) {}

TOpcBaseNetClient& TOpcBaseIOServer::Project() const {
    return static_cast<TOpcBaseNetClient&>(*Owner);
}

std::uint64_t TOpcBaseIOServer::Now() const {
    return static_cast<std::uint64_t>(Project().Clock().NowMs());
}

void TOpcBaseIOServer::OnWriteOverflow(const TQmPacket&) {}

void TOpcBaseIOServer::StatusText(QStringList& list) const {
    const int error = Project().NetError != neNone ? neComm : IOError;
    list << QStringLiteral("ErrCode=") + NetErrorText(error)
         << QStringLiteral("State=") + IOStateText(std::clamp(IOState, 0, 6))
         << QStringLiteral("NetDelay=") + QString::number(NetDelay);
}

void TOpcBaseIOServer::StatsText(QStringList& list) const {
    Stats.AppendText(list);
}

void TOpcBaseIOServer::SetIOState(int state) {
    LinkLog(QStringLiteral("设备状态改变: ") + IOStateText(std::clamp(IOState, 0, 6)) +
            QStringLiteral(" -> ") + IOStateText(std::clamp(state, 0, 6)));
    IOState = state;
}

void TOpcBaseIOServer::SetIOError(int index) {
    LinkLog(QStringLiteral("IOServer:") + Name + QStringLiteral(":Error:") + NetErrorText(index));
    IOError = index;
    ClearPending();
    OnError();
}

void TOpcBaseIOServer::Reset() {
    ClearPending();
    WriteSendCount = 0;
    RemoteID = 0;
    SetIOState(isIdle);
}

void TOpcBaseIOServer::Send(TQmPacket& packet) {
    if (!SetTotalLength(packet)) {
        return;
    }
    Stats.CountSent(packet.Length);
    Project().SendPacket(packet);
}

void TOpcBaseIOServer::SendRequest(TQmPacket& packet) {
    Send(packet);
    Pending.push_back(TQmBackPack{packet, 1, Now()});
}

void TOpcBaseIOServer::StartWrite(TQmPacket& packet) {
    if (!QM_CHECK(!IsInWrite(), "dmNetClient", "!this->IsInWrite()")) {
        return;
    }
    Send(packet);
    WriteSendTime = Now();
    WriteSlot = packet;
    WriteSendCount = 1;
    WriteWait = false;
}

void TOpcBaseIOServer::DropPending(std::uint16_t type) {
    std::erase_if(Pending, [type](const TQmBackPack& p) { return p.Packet.Type() == type; });
}

void TOpcBaseIOServer::ClearPending() {
    Pending.clear();
}

void TOpcBaseIOServer::Connect() {
    SetIOState(isConnecting);
    TOpcBaseNetClient& prj = Project();
    TQmPacket& p = prj.NewRequest(ptIOConnect, RemoteID);
    p.SetDataLen(48);
    p.SetDataU16(0, static_cast<std::uint16_t>(prj.ClientPri));
    const QString name = prj.ClientName().left(15);
    for (qsizetype i = 0; i < name.size(); ++i) {
        p.SetDataU16(16 + 2 * static_cast<int>(i), name[i].unicode());
    }
    SendRequest(p);
}

bool TOpcBaseIOServer::EnumNextPage() {
    if (PagesSent >= PagesTotal) {
        return false;
    }
    TOpcBaseNetClient& prj = Project();
    TQmPacket& p = prj.NewRequest(ptIOEnumVar, RemoteID);
    SetTypeLength(p);
    p.SetDataU16(0, static_cast<std::uint16_t>(PagesSent * 9 + Params.FirstID));
    p.SetDataU16(2, 9);
    SendRequest(p);
    ++PagesSent;
    return true;
}

void TOpcBaseIOServer::FillWindow() {
    for (int i = 0; i < Window; ++i) {
        if (PendingCount() >= Window || !EnumNextPage()) {
            break;
        }
    }
}

bool TOpcBaseIOServer::OnPacket(const TQmPacket& packet) {
    if (!QM_CHECK(packet.RemoteID() != 0, "dmNetClient", "aPack.RemoteID != 0")) {
        return false;
    }
    Stats.CountReceived(packet.Length);
    TOpcBaseNetClient& prj = Project();
    switch (packet.Type()) {
        case ptDevNAK:
        case ptDevNakEx:
            if (IsInWrite() && packet.Seq() == WriteSlot.Seq()) {
                WriteSendCount = 0;
                OnWriteRefused();
            }
            if (IOState != isError) {
                SetIOError(neComm);
            }
            return true;
        case ptNetNAK:
        case ptNetNakEx:
            if (prj.NetState != nsError) {
                prj.SetNetError(neComm);
            }
            return true;
        case ptIOWriteOverflow:
            OnWriteOverflow(packet);
            return true;
        default:
            break;
    }
    if (!IsReplyWellFormed(packet)) {
        ++Stats.BadPackets;
        return false;
    }
    if (!MatchReply(packet)) {
        return false;
    }
    switch (packet.Type()) {
        case ptIOConnectACK:
            OnConnectAck(packet);
            break;
        case ptIOEnumVarACK:
            OnEnumVarAck(packet);
            break;
        case ptIOReadACK:
            OnReadReply(packet);
            break;
        case ptIOWriteACK:
            WriteSendCount = 0;
            OnWriteAck(packet);
            break;
        case ptDevDelay:
            if (WriteSendCount > 1) {
                WriteSendCount = 1;
            }
            WriteWait = true;
            break;
        default:
            break;
    }
    return true;
}

bool TOpcBaseIOServer::MatchReply(const TQmPacket& packet) {
    // A reply's type is its request's with bit 14 set; DevACK and DevDelay may answer any request.
    // Only an IOWriteACK ends the write in flight, and it ends nothing else.
    const std::uint16_t type = packet.Type();
    const bool anyRequest = type == ptDevACK || type == ptDevDelay;
    if (IsInWrite() && packet.Seq() == WriteSlot.Seq() && (type == ptIOWriteACK || anyRequest)) {
        AdaptNetDelay(WriteSendCount, WriteSendTime);
        return true;
    }
    if (type == ptIOWriteACK) {
        return false;
    }
    const auto match = std::find_if(Pending.begin(), Pending.end(), [&](const TQmBackPack& p) {
        return p.Packet.Seq() == packet.Seq() && (anyRequest || (p.Packet.Type() | 0x4000) == type);
    });
    if (match == Pending.end()) {
        return false;
    }
    AdaptNetDelay(match->SendCount, match->SendTime);
    Pending.erase(match);
    return true;
}

void TOpcBaseIOServer::GrowNetDelay() {
    NetDelay = NetDelay < 2000 ? NetDelay + 500 : NetDelay * 2;
    NetDelay = std::min(NetDelay, 10000);
}

void TOpcBaseIOServer::AdaptNetDelay(int sendCount, std::uint64_t sendTime) {
    if (sendCount == 1) {
        const auto rtt = static_cast<int>(std::clamp<std::uint64_t>(Now() - sendTime, 200, 10000));
        NetDelay = (NetDelay + rtt) / 2;
        return;
    }
    if (sendCount >= 4) {
        GrowNetDelay();
        return;
    }
    std::rotate(RetryHistory.begin(), RetryHistory.begin() + 1, RetryHistory.end());
    RetryHistory.back() = sendCount;
    for (int entry : RetryHistory) {
        if (entry == 0) {
            RetryHistory.fill(-1);
            return;
        }
        if (entry == -1) {
            return;
        }
    }
    GrowNetDelay();
    RetryHistory.fill(-1);
}

TIOSessionParams SessionParamsOf(const TQmPacket& connectAck) {
    TIOSessionParams params;
    params.DeviceWindow = connectAck.DataU16(0);
    params.Reserved = connectAck.Data()[2];
    params.MaxReplyBytes = connectAck.DataU16(4);
    params.MaxReadIDs = connectAck.DataU16(6);
    params.MaxWriteValues = connectAck.DataU16(8);
    params.VarCount = connectAck.DataU16(10);
    params.FirstID = connectAck.DataU16(12);
    params.LastID = connectAck.DataU16(14);
    return params;
}

void TOpcBaseIOServer::OnConnectAck(const TQmPacket& packet) {
    Params = SessionParamsOf(packet);
    PagesTotal = (Params.LastID - Params.FirstID) / 9 + 1;
    PagesSent = 0;
    DropPending(ptIOConnect);
    const int steps = std::max((Params.LastID - Params.FirstID + 31) / 32, 6);
    RefreshSteps = HalfRefreshMs != 0 ? (HalfRefreshMs + steps - 1) / steps : 0;
    Window = std::max(std::min(Window, Params.DeviceWindow), 1);  // a window of 0 would stall the fetch
    const QByteArray digest(reinterpret_cast<const char*>(packet.Data() + 16), 16);
    NewMD5 = digest.count('\0') == 16 ? QString() : QString::fromLatin1(digest.toHex().toUpper());
    if (!Project().Context().ForceDictReload && StrMD5 == NewMD5) {
        LinkLog(QStringLiteral("Dict Not Change!"));
        OnDictReady();
        return;
    }
    if (Project().Mode == nmServer) {
        SetIOError(neVarConfig);
        return;
    }
    SetIOState(isEnumVars);
    StrMD5.clear();
    Vars.assign(static_cast<std::size_t>(Params.VarCount), TOpcCfgVar{});
    FillWindow();
    if (Pending.empty()) {  // an ID range with no page to ask for
        StrMD5 = NewMD5;
        OnDictReady();
    }
}

void TOpcBaseIOServer::OnEnumVarAck(const TQmPacket& packet) {
    const int first = packet.DataU16(0);
    const int priority = Project().ClientPri;
    ForEachEnumEntry(packet, [&](int i, const std::uint8_t* entry, int units) {
        const std::size_t position = static_cast<std::size_t>(first + i);
        if (position >= Vars.size()) {
            return;
        }
        TOpcCfgVar& v = Vars[position];
        const int flags = entry[3];
        v.ID = entry[0] | (entry[1] << 8);
        v.Name = Utf16Text(entry + 8, units);
        v.Type = entry[2];
        v.RW = (flags & 0x01) != 0 ? 0 : 1;  // writable over the network only with bit 0
        v.NetType = entry[4];
        v.Hide = (flags & 0x03) == 0 || priority < (flags >> 6);
    });
    DropPending(ptIOConnect);
    FillWindow();
    if (Pending.empty()) {
        StrMD5 = NewMD5;
        OnDictReady();
    }
}

void TOpcBaseIOServer::CheckTimeouts() {
    if (IOState < isConnecting) {
        return;
    }
    const std::uint64_t now = Now();
    if (IsInWrite()) {
        int timeout = 2 * NetDelay;
        if (WriteWait) {
            timeout += std::min(200 * static_cast<int>(WriteSlot.DataU16(0)), 2000);
        }
        timeout = std::min(timeout, 6000);
        if (now - WriteSendTime > static_cast<std::uint64_t>(timeout)) {
            if (WriteSendCount >= 4) {
                SetIOError(neComm);
                return;
            }
            ++Stats.Retries;
            Send(WriteSlot);
            WriteSendTime = Now();
            ++WriteSendCount;
        }
    }
    int d = std::max(NetDelay, 1000);
    d = std::max(d, Project().LoginDelayFloor);
    d = std::min(d, 3000);
    for (TQmBackPack& request : Pending) {
        if (now - request.SendTime > static_cast<std::uint64_t>(2 * d)) {
            if (request.SendCount >= 4) {
                SetIOError(neComm);
                return;
            }
            Send(request.Packet);
            request.SendTime = Now();
            ++request.SendCount;
            ++Stats.Retries;
            return;
        }
    }
}

TQmPacket& TOpcBaseIOServer::BuildIORead(const std::vector<std::uint16_t>& ids) {
    TOpcBaseNetClient& prj = Project();
    TQmPacket& p = prj.NewRequest(ptIORead, RemoteID);
    const int n = std::min<int>(static_cast<int>(ids.size()), kMaxReadIDs);
    p.SetDataU16(0, static_cast<std::uint16_t>(n));
    for (int i = 0; i < n; ++i) {
        p.SetDataU16(2 + 2 * i, ids[static_cast<std::size_t>(i)]);
    }
    p.SetDataLen(static_cast<std::uint16_t>(2 + 2 * n));
    return p;
}

TQmPacket& TOpcBaseIOServer::BuildIOWrite(const std::vector<TIOValue>& values) {
    TOpcBaseNetClient& prj = Project();
    TQmPacket& p = prj.NewRequest(ptIOWrite, RemoteID);
    const int n = std::min<int>(static_cast<int>(values.size()), kMaxWriteValues);
    p.SetDataU16(0, static_cast<std::uint16_t>(n));
    for (int i = 0; i < n; ++i) {
        p.SetDataU16(2 + 2 * i, values[static_cast<std::size_t>(i)].ID);
        p.SetDataU32(2 + 2 * n + 4 * i, values[static_cast<std::size_t>(i)].Raw);
    }
    p.SetDataLen(static_cast<std::uint16_t>(2 + 6 * n));
    return p;
}
