/*
 * Takes each well-formed datagram and acts on its type and session. A login request with RemoteID
 * 0 opens a session and answers with a 32-byte random challenge. A correct login answer marks the
 * session logged in at the matching password level. Packets with a nonzero RemoteID are relayed to
 * the session's device, and each device reply is stamped with the session number. Both server
 * roles share one session map, keyed by random nonzero numbers, and each packet of a known session
 * updates its peer. Wrong-password counters are kept per serial and outlive sessions. Manage
 * commands, probe acknowledgements and device writes collect until the matching Take call empties
 * them.
 */
#include "tools/vek-devsim/DevSimServer.h"

#include "link/LinkConstants.h"

#include <algorithm>
#include <cstring>

namespace devsim {

// The seed is XORed with a fixed constant, so a given seed always gives the same sequence of
// session numbers and challenges. Devices are held through unique_ptr, so the TSimDevice pointers
// kept in sessions do not move if devices_ reallocates.
TSimServer::TSimServer(const TSimPlant& plant, const platform::Clock& clock, std::uint64_t seed)
    : config_(plant.servers), clock_(clock), random_(seed ^ 0x5EED5E55104ULL) {
    for (const TSimDeviceConfig& device : plant.devices) {
        devices_.push_back(std::make_unique<TSimDevice>(device));
    }
}

void TSimServer::SetDataServer(const QString& host, std::uint16_t port) {
    dataHost_ = host;
    dataPort_ = port;
}

// This is a linear search by serial. If several devices share a serial, the first in plant order
// is returned. Returns nullptr when none matches.
TSimDevice* TSimServer::Device(const QString& serial) {
    for (const auto& device : devices_) {
        if (device->Serial() == serial) {
            return device.get();
        }
    }
    return nullptr;
}

void TSimServer::ApplyChanges(std::int64_t nowMs) {
    for (const auto& device : devices_) {
        device->ApplyChanges(nowMs);
    }
}

bool TSimServer::HasChanges() const {
    return std::any_of(devices_.begin(), devices_.end(),
                       [](const auto& device) { return device->HasChanges(); });
}

// Joins what each device's TakeWrites returns, with devices in plant order.
std::vector<TWriteRecord> TSimServer::TakeWrites() {
    std::vector<TWriteRecord> all;
    for (const auto& device : devices_) {
        std::vector<TWriteRecord> writes = device->TakeWrites();
        all.insert(all.end(), writes.begin(), writes.end());
    }
    return all;
}

TQmPacket TSimServer::Refusal(const TQmPacket& request, std::uint32_t session, std::uint16_t code) const {
    TQmPacket reply = ReplyHeader(request, session, ptNetNakEx, 0);
    PutRefusal(reply, code);
    SetTotalLength(reply);
    return reply;
}

// Redraws until the number is nonzero and unused. Refusals sent outside a session use session
// number 0, so 0 must never name a real session.
std::uint32_t TSimServer::NewSessionNumber() {
    for (;;) {
        const auto id = static_cast<std::uint32_t>(random_());
        if (id != 0 && !sessions_.contains(id)) {
            return id;
        }
    }
}

// The order of checks matters. A login request is recognised before any session lookup. An unknown
// session is refused, except for a NAK or ACK, which gets no answer. Relayed packets leave before
// duplicate detection, so only server-level requests (RemoteID 0) are resent from the stored
// reply. Malformed input produces no reply and sets the malformed flag.
TServerResult TSimServer::Handle(TServerRole role, const TQmPacket& packet, const TSimPeer& from) {
    if (!packet.IsWellFormed()) {
        return {{}, true};
    }
    const std::uint16_t type = packet.Type();
    if (type == ptLoginReq && packet.RemoteID() == 0) {
        return OnLoginRequest(role, packet, from);
    }
    const std::uint32_t id = packet.SessionID();
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) {
        if (type == ptNetNAK || type == ptNetACK) {
            return {};  // nothing to answer to a leave or an acknowledgement
        }
        return {{{Refusal(packet, 0, kRefuseSession), from}}, false};
    }
    TSession& session = found->second;
    session.peer = from;
    // A NAK with RemoteID 0 ends the session at once. The lock counters in locks_ belong to the
    // serial and are kept.
    if (type == ptNetNAK && packet.RemoteID() == 0) {
        sessions_.erase(found);
        return {};
    }
    if (type == ptNetACK) {
        // Only an ACK whose Seq matches an outstanding probe is recorded. A second ACK with the
        // same Seq finds nothing and is ignored.
        const auto probe = pendingProbes_.find(packet.Seq());
        if (probe != pendingProbes_.end()) {
            probeAcks_.push_back({probe->second, probe->first});
            pendingProbes_.erase(probe);
        }
        return {};
    }
    if (packet.RemoteID() != 0) {
        if (!session.loggedIn) {
            return {{{Refusal(packet, id, kRefuseSession), from}}, false};
        }
        return Relay(role, session, id, packet, from);
    }
    // A repeated request (same type and Seq as the last one) gets the stored reply again instead
    // of being processed a second time. For example, a retransmitted wrong login answer does not
    // add a second failure to the lock count.
    if (session.hasLast && session.lastType == type && session.lastSeq == packet.Seq()) {
        return {{{session.lastReply, from}}, false};
    }
    TQmPacket reply;
    switch (type) {
        case ptLoginAnswer:
            // The answer is parsed before the role check, so a malformed answer counts as
            // malformed on the data server too.
            if (!ParseLoginAnswer(packet)) {
                return {{}, true};
            }
            reply = role == TServerRole::Login ? OnLoginAnswer(session, id, packet)
                                               : Refusal(packet, id, kRefuseNotSupport);
            break;
        case ptQueryIOClient:
            if (!ParseQueryIOClient(packet)) {
                return {{}, true};
            }
            reply =
                session.loggedIn ? OnQueryIOClient(session, id, packet) : Refusal(packet, id, kRefuseSession);
            break;
        case ptManageCmd:
            if (!ParseManageCmd(packet, LinkConstants::ManageKeyStart())) {
                return {{}, true};
            }
            if (!session.loggedIn) {
                reply = Refusal(packet, id, kRefuseSession);
            } else {
                // Manage commands are accepted only from a session whose login request carried
                // exactly kManageLoginFlags.
                reply = session.manage ? OnManageCmd(session, id, packet)
                                       : Refusal(packet, id, kRefuseNotSupport);
            }
            break;
        default:
            reply = Refusal(packet, id, kRefuseNotSupport);
            break;
    }
    // Refusals are stored as well, so a repeated request receives the same refusal.
    session.hasLast = true;
    session.lastType = type;
    session.lastSeq = packet.Seq();
    session.lastReply = reply;
    return {{{reply, from}}, false};
}

// Checks run in this order: parse, role, magic, device exists with a Net link, then not
// transparent and not refusing logins. A session number is drawn only after all of them pass.
// Every refusal here carries session 0.
TServerResult TSimServer::OnLoginRequest(TServerRole role, const TQmPacket& packet, const TSimPeer& from) {
    const std::optional<TLoginReq> login = ParseLoginReq(packet);
    if (!login) {
        return {{}, true};
    }
    if (role != TServerRole::Login) {
        return {{{Refusal(packet, 0, kRefuseNotSupport), from}}, false};
    }
    if (login->Magic != kLoginMagic) {
        return {{{Refusal(packet, 0, kRefuseParam), from}}, false};
    }
    TSimDevice* device = Device(login->Serial);
    if (device == nullptr || device->Config().link != TSimLink::Net) {
        return {{{Refusal(packet, 0, kRefuseVekID), from}}, false};
    }
    if (device->Config().transparent || device->RefusingLogins()) {
        return {{{Refusal(packet, 0, kRefuseModeTrans), from}}, false};
    }
    const std::uint32_t id = NewSessionNumber();
    TSession session;
    session.device = device;
    session.manage = login->Flags == kManageLoginFlags;
    session.peer = from;
    // Fills the challenge 8 bytes at a time from the generator. The challenge size must stay a
    // multiple of 8, or the last memcpy would write past its end.
    for (std::size_t i = 0; i < session.challenge.size(); i += 8) {
        const std::uint64_t r = random_();
        std::memcpy(session.challenge.data() + i, &r, 8);
    }
    TQmPacket reply = ReplyHeader(packet, id, ptLoginChallenge, 0);
    // The reply's data area starts as a copy of the request's data. PutLoginChallenge then writes
    // the challenge into it.
    std::memcpy(reply.Data(), packet.Data(), static_cast<std::size_t>(packet.DataLen()));
    reply.SetDataLen(packet.DataLen());
    PutLoginChallenge(reply, session.challenge);
    SetTotalLength(reply);
    // The session is stored but not logged in. It becomes logged in only after a matching
    // ptLoginAnswer.
    sessions_.emplace(id, session);
    return {{{reply, from}}, false};
}

// The lock is looked up by device serial, not by session. Wrong answers from different sessions to
// the same device therefore add up.
TQmPacket TSimServer::OnLoginAnswer(TSession& session, std::uint32_t id, const TQmPacket& packet) {
    TLock& lock = locks_[session.device->Serial()];
    const std::int64_t now = clock_.NowMs();
    if (now < lock.lockedUntil) {
        return Refusal(packet, id, kRefusePassLocked);
    }
    // Levels are tried from 2 down to 0, and the loop stops at the first match. If two levels
    // share a password, the higher-numbered level is granted. Empty passwords are skipped, so they
    // never match.
    int level = -1;
    for (int l = 2; l >= 0 && level < 0; --l) {
        const QString& password = session.device->Config().passwords[static_cast<std::size_t>(l)];
        if (password.isEmpty()) {
            continue;
        }
        if (ParseLoginAnswer(packet) == LinkConstants::LoginAnswer(session.challenge.data(), password)) {
            level = l;
        }
    }
    // Example with passLockAfter 5: the fifth consecutive wrong answer resets failures to 0, sets
    // lockedUntil to now plus passLockMs, and answers code 18 instead of 3. Until that time every
    // answer is refused with 18 before any password is checked. A passLockAfter of 0 never locks.
    if (level < 0) {
        ++lock.failures;
        if (config_.passLockAfter > 0 && lock.failures >= config_.passLockAfter) {
            lock.failures = 0;
            lock.lockedUntil = now + config_.passLockMs;
            return Refusal(packet, id, kRefusePassLocked);
        }
        return Refusal(packet, id, kRefusePassError);
    }
    lock.failures = 0;
    session.loggedIn = true;
    session.priority = static_cast<std::uint16_t>(level);
    const bool redirect = session.device->Config().redirect;
    // The refresh interval goes out in units of 100 ms, so 1000 becomes 10 and anything under 100
    // becomes 0. The address comes from SetDataServer as host:port text.
    TQmPacket reply = ReplyHeader(packet, id, redirect ? ptLoginRedirect : ptLoginOK, 0);
    PutLoginAccepted(reply,
                     TLoginAccepted{session.priority, static_cast<std::uint16_t>(config_.delayFloorMs),
                                    static_cast<std::uint16_t>(config_.refreshIntervalMs / 100),
                                    dataHost_ + QLatin1Char(':') + QString::number(dataPort_)},
                     redirect);
    SetTotalLength(reply);
    return reply;
}

TQmPacket TSimServer::OnQueryIOClient(const TSession& session, std::uint32_t id,
                                      const TQmPacket& packet) const {
    const std::vector<TSimIOClientConfig>& ios = session.device->Config().ioClients;
    const int total = static_cast<int>(ios.size());
    const TQueryIOClient query = ParseQueryIOClient(packet).value_or(TQueryIOClient{});
    const int start = query.Start;
    // At most 16 entries fit on a page. Example: total 20, start 16, count 10 gives n = min(10,
    // 16, 4) = 4. If start is at or past the end, the page is empty but still reports the total.
    // The value_or fallback is unused in practice, because Handle has already parsed this packet
    // successfully.
    const int n = start >= total ? 0 : std::min({static_cast<int>(query.Count), 16, total - start});
    TIOClientPage page{static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(total), {}};
    for (int i = 0; i < n; ++i) {
        const TSimIOClientConfig& io = ios[static_cast<std::size_t>(start + i)];
        page.Entries.push_back({io.id, io.name});
    }
    TQmPacket reply = ReplyHeader(packet, id, ptQueryIOClientACK, 0);
    PutIOClientPage(reply, page);
    SetTotalLength(reply);
    return reply;
}

TQmPacket TSimServer::OnManageCmd(const TSession& session, std::uint32_t id, const TQmPacket& packet) {
    // Records the device serial and the command text for TakeManageCommands. The ACK is sent
    // whatever the text says.
    manage_.push_back({session.device->Serial(),
                       ParseManageCmd(packet, LinkConstants::ManageKeyStart()).value_or(QString())});
    return ReplyHeader(packet, id, ptManageCmdACK, 0);
}

// Through the login server, a redirecting device's packets are refused; through the data server
// they pass. A RemoteID that names no IO client of the device is refused with code 14 before the
// device sees the packet.
TServerResult TSimServer::Relay(TServerRole role, const TSession& session, std::uint32_t id,
                                const TQmPacket& packet, const TSimPeer& from) {
    if (role == TServerRole::Login && session.device->Config().redirect) {
        return {{{Refusal(packet, id, kRefuseNotSupport), from}}, false};
    }
    if (session.device->IOClient(packet.RemoteID()) == nullptr) {
        return {{{Refusal(packet, id, kRefuseNoConn), from}}, false};
    }
    TDeviceReplies replies = session.device->Handle(packet);
    TServerResult result;
    result.malformed = replies.malformed;
    for (TQmPacket& reply : replies.packets) {
        reply.SetSessionID(id);
        result.out.push_back({reply, from});
    }
    return result;
}

// Sends one probe to each logged-in session of the serial, at the last peer seen for that session
// and through the socket that peer last used. Seq values start at 0x20000001 and go up by one per
// probe. pendingProbes_ maps each Seq to the serial until its ACK arrives.
std::vector<TSimOutput> TSimServer::Probe(const QString& serial) {
    std::vector<TSimOutput> out;
    for (const auto& [id, session] : sessions_) {
        if (!session.loggedIn || session.device->Serial() != serial) {
            continue;
        }
        TQmPacket probe;
        probe.SetSessionID(id);
        probe.SetSeq(++probeSeq_);
        probe.SetType(ptServerProbe);
        SetTypeLength(probe);
        SetTotalLength(probe);
        pendingProbes_[probe.Seq()] = serial;
        out.push_back({probe, session.peer});
    }
    return out;
}

}  // namespace devsim
