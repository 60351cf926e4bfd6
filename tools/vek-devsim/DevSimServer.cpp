#include "tools/vek-devsim/DevSimServer.h"

#include "link/LinkConstants.h"

#include <algorithm>
#include <cstring>

namespace devsim {

namespace {

QString Utf16Field(const std::uint8_t* bytes, int units) {
    QString text;
    for (int i = 0; i < units; ++i) {
        const auto c = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        if (c == 0) {
            break;
        }
        text.append(QChar(c));
    }
    return text;
}

}  // namespace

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

std::vector<TWriteRecord> TSimServer::TakeWrites() {
    std::vector<TWriteRecord> all;
    for (const auto& device : devices_) {
        std::vector<TWriteRecord> writes = device->TakeWrites();
        all.insert(all.end(), writes.begin(), writes.end());
    }
    return all;
}

TQmPacket TSimServer::Refusal(const TQmPacket& request, std::uint32_t session, std::uint16_t code) const {
    TQmPacket reply = ReplyHeader(request, session, ptNetNakEx, 2);
    reply.SetDataU16(0, code);
    return reply;
}

std::uint32_t TSimServer::NewSessionNumber() {
    for (;;) {
        const auto id = static_cast<std::uint32_t>(random_());
        if (id != 0 && !sessions_.contains(id)) {
            return id;
        }
    }
}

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
    if (type == ptNetNAK && packet.RemoteID() == 0) {
        sessions_.erase(found);
        return {};
    }
    if (type == ptNetACK) {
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
    if (session.hasLast && session.lastType == type && session.lastSeq == packet.Seq()) {
        return {{{session.lastReply, from}}, false};
    }
    TQmPacket reply;
    switch (type) {
        case ptLoginAnswer:
            if (packet.DataLen() < 112) {
                return {{}, true};
            }
            reply = role == TServerRole::Login ? OnLoginAnswer(session, id, packet)
                                               : Refusal(packet, id, kRefuseNotSupport);
            break;
        case ptQueryIOClient:
            if (packet.DataLen() < 4) {
                return {{}, true};
            }
            reply =
                session.loggedIn ? OnQueryIOClient(session, id, packet) : Refusal(packet, id, kRefuseSession);
            break;
        case ptManageCmd:
            if (packet.DataLen() % 2 != 0) {
                return {{}, true};
            }
            if (!session.loggedIn) {
                reply = Refusal(packet, id, kRefuseSession);
            } else {
                reply = session.manage ? OnManageCmd(session, id, packet)
                                       : Refusal(packet, id, kRefuseNotSupport);
            }
            break;
        default:
            reply = Refusal(packet, id, kRefuseNotSupport);
            break;
    }
    session.hasLast = true;
    session.lastType = type;
    session.lastSeq = packet.Seq();
    session.lastReply = reply;
    return {{{reply, from}}, false};
}

TServerResult TSimServer::OnLoginRequest(TServerRole role, const TQmPacket& packet, const TSimPeer& from) {
    if (packet.DataLen() < 100) {
        return {{}, true};
    }
    if (role != TServerRole::Login) {
        return {{{Refusal(packet, 0, kRefuseNotSupport), from}}, false};
    }
    if (packet.DataU16(96) != kLoginMagic) {
        return {{{Refusal(packet, 0, kRefuseParam), from}}, false};
    }
    TSimDevice* device = Device(Utf16Field(packet.Data(), 32));
    if (device == nullptr || device->Config().link != TSimLink::Net) {
        return {{{Refusal(packet, 0, kRefuseVekID), from}}, false};
    }
    if (device->Config().transparent) {
        return {{{Refusal(packet, 0, kRefuseModeTrans), from}}, false};
    }
    const std::uint32_t id = NewSessionNumber();
    TSession session;
    session.device = device;
    session.manage = packet.DataU16(98) == kManageLoginFlags;
    session.peer = from;
    for (std::size_t i = 0; i < session.challenge.size(); i += 8) {
        const std::uint64_t r = random_();
        std::memcpy(session.challenge.data() + i, &r, 8);
    }
    TQmPacket reply = ReplyHeader(packet, id, ptLoginChallenge, 128);
    std::memcpy(reply.Data(), packet.Data(), std::min<int>(packet.DataLen(), 96));
    std::copy(session.challenge.begin(), session.challenge.end(), reply.Data() + 96);
    sessions_.emplace(id, session);
    return {{{reply, from}}, false};
}

TQmPacket TSimServer::OnLoginAnswer(TSession& session, std::uint32_t id, const TQmPacket& packet) {
    TLock& lock = locks_[session.device->Serial()];
    const std::int64_t now = clock_.NowMs();
    if (now < lock.lockedUntil) {
        return Refusal(packet, id, kRefusePassLocked);
    }
    int level = -1;
    for (int l = 2; l >= 0 && level < 0; --l) {
        const QString& password = session.device->Config().passwords[static_cast<std::size_t>(l)];
        if (password.isEmpty()) {
            continue;
        }
        const std::array<std::uint8_t, 16> expected =
            LinkConstants::LoginAnswer(session.challenge.data(), password);
        if (std::equal(expected.begin(), expected.end(), packet.Data() + 96)) {
            level = l;
        }
    }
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
    const QByteArray target = (dataHost_ + QLatin1Char(':') + QString::number(dataPort_)).toLatin1();
    TQmPacket reply = ReplyHeader(packet, id, redirect ? ptLoginRedirect : ptLoginOK,
                                  redirect ? 17 + target.size() + 1 : 16);
    reply.SetDataU16(0, session.priority);
    reply.SetDataU16(2, config_.delayFloorMs);
    reply.SetDataU16(6, static_cast<std::uint16_t>(config_.refreshIntervalMs / 100));
    if (redirect) {
        std::memcpy(reply.Data() + 17, target.constData(), static_cast<std::size_t>(target.size()));
    }
    return reply;
}

TQmPacket TSimServer::OnQueryIOClient(const TSession& session, std::uint32_t id,
                                      const TQmPacket& packet) const {
    const std::vector<TSimIOClientConfig>& ios = session.device->Config().ioClients;
    const int total = static_cast<int>(ios.size());
    const int start = packet.DataU16(0);
    const int n = start >= total ? 0 : std::min({static_cast<int>(packet.DataU16(2)), 16, total - start});
    TQmPacket reply = ReplyHeader(packet, id, ptQueryIOClientACK, 8 + 36 * n);
    reply.SetDataU16(0, static_cast<std::uint16_t>(start));
    reply.SetDataU16(2, static_cast<std::uint16_t>(n));
    reply.SetDataU16(4, static_cast<std::uint16_t>(total));
    for (int i = 0; i < n; ++i) {
        const TSimIOClientConfig& io = ios[static_cast<std::size_t>(start + i)];
        const int offset = 8 + 36 * i;
        reply.SetDataU32(offset, io.id);
        for (qsizetype c = 0; c < io.name.size(); ++c) {
            reply.SetDataU16(offset + 4 + 2 * static_cast<int>(c), io.name[c].unicode());
        }
    }
    return reply;
}

TQmPacket TSimServer::OnManageCmd(const TSession& session, std::uint32_t id, const TQmPacket& packet) {
    std::vector<std::uint8_t> bytes(packet.Data(), packet.Data() + packet.DataLen());
    LinkConstants::XorManageData(bytes.data(), static_cast<int>(bytes.size()),
                                 LinkConstants::ManageKeyStart());
    manage_.push_back(
        {session.device->Serial(), Utf16Field(bytes.data(), static_cast<int>(bytes.size() / 2))});
    return ReplyHeader(packet, id, ptManageCmdACK, 0);
}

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
