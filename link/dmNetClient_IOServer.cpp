// IO server at run time: connection, dictionary paging, pending requests and the write slot.

#include "link/dmNetClient.h"

#include "link/ServerLog.h"
#include "platform/Assert.h"
#include "platform/Clock.h"

#include <algorithm>

TOpcBaseIOServer::TOpcBaseIOServer(TOpcBaseNetClient* owner) : TOpcIOServerCfg(owner) {}

TOpcBaseNetClient& TOpcBaseIOServer::Project() const {
    // The cast relies on Owner referring to the TOpcBaseNetClient handed to the constructor.
    return static_cast<TOpcBaseNetClient&>(*Owner);
}

std::uint64_t TOpcBaseIOServer::Now() const {
    // Milliseconds from the project's clock, unsigned so that now minus a stored send time gives
    // an elapsed span.
    return static_cast<std::uint64_t>(Project().Clock().NowMs());
}

void TOpcBaseIOServer::OnWriteOverflow(const TQmPacket&) {}

void TOpcBaseIOServer::StatusText(QStringList& list) const {
    // Any project-level network error hides the server's own error and is reported as neComm.
    const TNetErrorIndex error = Project().NetError != neNone ? neComm : IOError;
    list << QStringLiteral("ErrCode=") + NetErrorText(error)
         << QStringLiteral("State=") + IOStateText(IOState)
         << QStringLiteral("NetDelay=") + QString::number(NetDelay);
}

void TOpcBaseIOServer::StatsText(QStringList& list) const {
    Stats.AppendText(list);
}

void TOpcBaseIOServer::SetIOState(TIOState state) {
    // Logged before the assignment so the message shows the old and the new state.
    LinkLog(QStringLiteral("设备状态改变: ") + IOStateText(IOState) + QStringLiteral(" -> ") +
            IOStateText(state));
    IOState = state;
}

void TOpcBaseIOServer::SetIOError(TNetErrorIndex index) {
    LinkLog(QStringLiteral("IOServer:") + Name + QStringLiteral(":Error:") + NetErrorText(index),
            platform::LogPriority::Error);
    IOError = index;
    // Emptying Pending stops CheckTimeouts from resending requests after the failure; the write
    // slot is left as it is.
    ClearPending();
    OnError();
}

void TOpcBaseIOServer::Reset() {
    ClearPending();
    WriteSendCount = 0;
    // The next Connect then sends its request with RemoteID 0.
    RemoteID = 0;
    SetIOState(isIdle);
}

void TOpcBaseIOServer::Send(TQmPacket& packet) {
    // A packet whose total length cannot be set is neither counted nor sent.
    if (!SetTotalLength(packet)) {
        return;
    }
    Stats.CountSent(packet.Length);
    Project().SendPacket(packet);
}

void TOpcBaseIOServer::SendRequest(TQmPacket& packet) {
    Send(packet);
    // Tracked with send count 1 and the send time; MatchReply removes it and CheckTimeouts resends
    // it from these fields.
    Pending.push_back(TQmBackPack{packet, 1, Now()});
}

void TOpcBaseIOServer::StartWrite(TQmPacket& packet) {
    // Only one write may be in flight; a second StartWrite sends nothing. The write is not added
    // to Pending but kept in WriteSlot and matched by sequence alone.
    if (!QM_CHECK(!IsInWrite(), "dmNetClient", "!this->IsInWrite()")) {
        return;
    }
    Send(packet);
    WriteSendTime = Now();
    WriteSlot = packet;
    WriteSendCount = 1;
    // The device-wait extension of the write timeout applies only after a DevDelay reply.
    WriteWait = false;
}

void TOpcBaseIOServer::DropPending(std::uint16_t type) {
    // Removes every pending request of that type, whatever its sequence.
    std::erase_if(Pending, [type](const TQmBackPack& p) { return p.Packet.Type() == type; });
}

void TOpcBaseIOServer::ClearPending() {
    Pending.clear();
}

void TOpcBaseIOServer::Connect() {
    SetIOState(isConnecting);
    TOpcBaseNetClient& prj = Project();
    TQmPacket& p = prj.NewRequest(ptIOConnect, RemoteID);
    PutIOConnect(p, TIOConnect{static_cast<std::uint16_t>(prj.ClientPri), prj.ClientName()});
    SendRequest(p);
}

bool TOpcBaseIOServer::EnumNextPage() {
    if (PagesSent >= PagesTotal) {
        return false;
    }
    TOpcBaseNetClient& prj = Project();
    TQmPacket& p = prj.NewRequest(ptIOEnumVar, RemoteID);
    // Pages hold 9 IDs each: with FirstID 100 and PagesSent 2 the request asks for 9 entries from
    // 118.
    PutIOEnumVar(p, TIOEnumVar{static_cast<std::uint16_t>(PagesSent * 9 + Params.FirstID), 9});
    SendRequest(p);
    ++PagesSent;
    return true;
}

void TOpcBaseIOServer::FillWindow() {
    for (int i = 0; i < Window; ++i) {
        // PendingCount covers every pending request, not only enum pages, so other outstanding
        // requests narrow the window; at most Window pages go out per call.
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
            // A NAK matching the write's sequence refuses only that write; any other device NAK
            // fails the whole server.
            if (IsInWrite() && packet.Seq() == WriteSlot.Seq()) {
                // A refused write costs only itself: the device answered, the link stays up.
                WriteSendCount = 0;
                OnWriteRefused();
                return true;
            }
            if (IOState != isError) {
                SetIOError(neComm);
            }
            return true;
        case ptNetNAK:
        case ptNetNakEx:
            // Network NAKs are not matched to a request; each one sets the project's error unless
            // it is already set.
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
    // Parsed before it is matched: a reply that does not fit its layout leaves its request pending.
    std::optional<TIOConnectAck> connectAck;
    std::optional<TIOEnumVarAck> enumVarAck;
    bool fits = true;
    if (packet.Type() == ptIOConnectACK) {
        connectAck = ParseIOConnectAck(packet);
        fits = connectAck.has_value();
    } else if (packet.Type() == ptIOEnumVarACK) {
        enumVarAck = ParseIOEnumVarAck(packet);
        fits = enumVarAck.has_value();
    } else if (packet.Type() == ptIOReadACK) {
        // The read view only validates the layout; OnReadReply gets the raw packet.
        fits = TIOReadAckView::Of(packet).has_value();
    }
    if (!fits) {
        ++Stats.BadPackets;
        return false;
    }
    // Stale, duplicate or unknown-sequence replies are dropped here without dispatch.
    if (!MatchReply(packet)) {
        return false;
    }
    switch (packet.Type()) {
        case ptIOConnectACK:
            OnConnectAck(*connectAck);
            break;
        case ptIOEnumVarACK:
            OnEnumVarAck(*enumVarAck);
            break;
        case ptIOReadACK:
            OnReadReply(packet);
            break;
        case ptIOWriteACK:
            WriteSendCount = 0;
            OnWriteAck(packet);
            break;
        case ptDevDelay:
            // A delay notice restarts the write's retry budget at one send and makes CheckTimeouts
            // add the device's wait to the write timeout.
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
        // A request of type 0x0012 matches a reply of type 0x4012 with the same sequence.
        return p.Packet.Seq() == packet.Seq() && (anyRequest || (p.Packet.Type() | 0x4000) == type);
    });
    if (match == Pending.end()) {
        return false;
    }
    // Adapted from the matched request before it is erased.
    AdaptNetDelay(match->SendCount, match->SendTime);
    Pending.erase(match);
    return true;
}

void TOpcBaseIOServer::GrowNetDelay() {
    // Grows by 500 below 2000, then doubles, capped at 10000: 1800 → 2300 → 4600 → 9200 → 10000.
    NetDelay = NetDelay < 2000 ? NetDelay + 500 : NetDelay * 2;
    NetDelay = std::min(NetDelay, 10000);
}

void TOpcBaseIOServer::AdaptNetDelay(int sendCount, std::uint64_t sendTime) {
    // Only replies to a request sent once yield a round trip: with NetDelay 1000 and a 50 ms
    // reply, the clamp gives 200 and NetDelay becomes 600.
    if (sendCount == 1) {
        Stats.RoundTrips.Record(Now() - sendTime);
        const auto rtt = static_cast<int>(std::clamp<std::uint64_t>(Now() - sendTime, 200, 10000));
        NetDelay = (NetDelay + rtt) / 2;
        return;
    }
    if (sendCount >= 4) {
        GrowNetDelay();
        return;
    }
    // Sends of 2 or 3 are pushed into the history, oldest at the front; the delay grows only once
    // every slot holds a retry, while a 0 entry or an unfilled slot (-1) stops the check.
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

void TOpcBaseIOServer::OnConnectAck(const TIOConnectAck& message) {
    Params = message.Params;
    // Example: FirstID 1 and LastID 100 give 99 / 9 + 1 = 12 pages.
    PagesTotal = (Params.LastID - Params.FirstID) / 9 + 1;
    PagesSent = 0;
    // Drops any connect request still pending so it is not resent after the ack.
    DropPending(ptIOConnect);
    const int steps = std::max((Params.LastID - Params.FirstID + 31) / 32, 6);
    // With IDs 1 to 100, (99 + 31) / 32 is 4, raised to the minimum of 6 steps; HalfRefreshMs 3000
    // then gives (3000 + 5) / 6 = 500.
    RefreshSteps = HalfRefreshMs != 0 ? (HalfRefreshMs + steps - 1) / steps : 0;
    Window = std::max(std::min(Window, Params.DeviceWindow), 1);  // a window of 0 would stall the fetch
    NewMD5 = IsZero(message.Checksum) ? QString() : ChecksumText(message.Checksum);
    // A matching checksum text skips the dictionary fetch unless the context forces a reload.
    if (!Project().Context().ForceDictReload && StrMD5 == NewMD5) {
        LinkLog(QStringLiteral("Dict Not Change!"));
        OnDictReady();
        return;
    }
    // In server mode a changed dictionary is an error and no fetch starts.
    if (Project().Mode == nmServer) {
        SetIOError(neVarConfig);
        return;
    }
    SetIOState(isEnumVars);
    // Cleared so a fetch cut short does not leave the old checksum marking the dictionary as
    // current.
    StrMD5.clear();
    // Sized by VarCount; enum replies fill slots by position.
    Vars.assign(static_cast<std::size_t>(Params.VarCount), TOpcCfgVar{});
    FillWindow();
    if (Pending.empty()) {  // an ID range with no page to ask for
        StrMD5 = NewMD5;
        OnDictReady();
    }
}

void TOpcBaseIOServer::OnEnumVarAck(const TIOEnumVarAck& message) {
    const int priority = Project().ClientPri;
    for (std::size_t i = 0; i < message.Entries.size(); ++i) {
        const std::size_t position = message.Position + i;
        // Entries whose position falls outside VarCount are ignored.
        if (position >= Vars.size()) {
            continue;
        }
        const TEnumEntry& e = message.Entries[i];
        TOpcCfgVar& v = Vars[position];
        v.ID = e.ID;
        v.Name = e.Name;
        v.Type = e.Type;
        v.RW = (e.Flags & 0x01) != 0 ? 0 : 1;  // writable over the network only with bit 0
        v.NetType = e.NetType;
        // Hidden when both low flag bits are clear or the client priority is below the top two
        // bits: flags 0xC1 hide the variable from a client of priority 2.
        v.Hide = (e.Flags & 0x03) == 0 || priority < (e.Flags >> 6);
    }
    DropPending(ptIOConnect);
    FillWindow();
    // The fetch completes only when no request of any kind is pending.
    if (Pending.empty()) {
        StrMD5 = NewMD5;
        OnDictReady();
    }
}

void TOpcBaseIOServer::CheckTimeouts() {
    // Nothing is timed before the server starts connecting.
    if (IOState < isConnecting) {
        return;
    }
    const std::uint64_t now = Now();
    if (IsInWrite()) {
        int timeout = 2 * NetDelay;
        if (WriteWait) {
            // With NetDelay 1500, WriteWait set and a first data word of 5, the timeout is 3000 +
            // 1000 = 4000 ms, capped at 6000.
            timeout += std::min(200 * static_cast<int>(WriteSlot.DataU16(0)), 2000);
        }
        timeout = std::min(timeout, 6000);
        if (now - WriteSendTime > static_cast<std::uint64_t>(timeout)) {
            // A write sent four times fails the server on its next timeout.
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
    // The pending timeout is twice d, where d is the larger of NetDelay, 1000 and the login floor,
    // capped at 3000: NetDelay 600 with no floor gives 2000 ms.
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
            // At most one pending request is resent per call.
            return;
        }
    }
}

TQmPacket& TOpcBaseIOServer::BuildIORead(const std::vector<std::uint16_t>& ids) {
    TQmPacket& p = Project().NewRequest(ptIORead, RemoteID);
    QM_CHECK(static_cast<int>(ids.size()) <= kMaxReadIDs, "dmNetClient", "ids.size() <= kMaxReadIDs");
    // Oversized lists are reported by the check and then cut to kMaxReadIDs.
    PutIORead(p,
              std::vector<std::uint16_t>(ids.begin(), ids.begin() + std::min<int>(ids.size(), kMaxReadIDs)));
    return p;
}

TQmPacket& TOpcBaseIOServer::BuildIOWrite(const std::vector<TIOValue>& values) {
    TQmPacket& p = Project().NewRequest(ptIOWrite, RemoteID);
    QM_CHECK(static_cast<int>(values.size()) <= kMaxWriteValues, "dmNetClient",
             "values.size() <= kMaxWriteValues");
    // Values beyond kMaxWriteValues are cut the same way after the check reports them.
    PutIOWrite(p, std::vector<TIOValue>(values.begin(),
                                        values.begin() + std::min<int>(values.size(), kMaxWriteValues)));
    return p;
}
