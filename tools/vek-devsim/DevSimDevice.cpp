/*
 * Simulates one device. It holds the device's configuration, with each IO client's variables
 * sorted by id, and answers one request packet at a time. Handle rejects malformed packets, stays
 * quiet while the device is silenced, picks the IO client from the request's remote id and
 * dispatches on the packet type to OnConnect, OnEnumVar, OnRead, OnWrite or OnReadEx. Each handler
 * parses its payload; an unparsable payload yields no reply and sets the malformed flag. Replies
 * are built with Reply or Refusal, which copy the request's session, remote id and sequence.
 * Binary searches over the variables rely on the constructor's sort. ApplyChanges moves the
 * configured values along with elapsed time, and OnWrite records every write request in writes_.
 */
#include "tools/vek-devsim/DevSimDevice.h"

#include "link/dmNetClient.h"

#include <QCryptographicHash>

#include <algorithm>

namespace devsim {

// Both enumeration replies and the checksum use this entry, so the checksum covers exactly what
// enumeration reports.
TEnumEntry DictionaryEntry(const TSimVarConfig& var) {
    return TEnumEntry{var.id, var.type, var.flags, var.netType, var.name};
}

// The sort is what makes the lower_bound lookups and the FirstID/LastID ends in OnConnect correct.
TSimDevice::TSimDevice(TSimDeviceConfig config) : config_(std::move(config)) {
    for (TSimIOClientConfig& io : config_.ioClients) {
        std::sort(io.variables.begin(), io.variables.end(),
                  [](const TSimVarConfig& a, const TSimVarConfig& b) { return a.id < b.id; });
    }
}

// An id of 0 means the first IO client, or null when there are none. Otherwise the first client
// with a matching id is returned, or null.
const TSimIOClientConfig* TSimDevice::IOClient(std::uint32_t id) const {
    if (id == 0) {
        return config_.ioClients.empty() ? nullptr : &config_.ioClients.front();
    }
    for (const TSimIOClientConfig& io : config_.ioClients) {
        if (io.id == id) {
            return &io;
        }
    }
    return nullptr;
}

TSimIOClientConfig* TSimDevice::MutableIOClient(std::uint32_t id) {
    return const_cast<TSimIOClientConfig*>(std::as_const(*this).IOClient(id));
}

const TSimVarConfig* TSimDevice::Variable(std::uint32_t io, std::uint16_t id) const {
    const TSimIOClientConfig* client = IOClient(io);
    if (client == nullptr) {
        return nullptr;
    }
    // lower_bound finds the first id that is not below the key, so the equality test is needed.
    // With ids 1, 3 and 5, a lookup of 4 lands on 5 and returns null.
    const auto it = std::lower_bound(client->variables.begin(), client->variables.end(), id,
                                     [](const TSimVarConfig& v, std::uint16_t key) { return v.id < key; });
    return it != client->variables.end() && it->id == id ? &*it : nullptr;
}

// Finds the IO client first so the error text can tell a missing client apart from a missing
// variable.
TSimVarConfig* TSimDevice::MutableVariable(std::uint32_t io, std::uint16_t id, QString& error) {
    if (IOClient(io) == nullptr) {
        error = QStringLiteral("no IO client %1").arg(io);
        return nullptr;
    }
    auto* var = const_cast<TSimVarConfig*>(Variable(io, id));
    if (var == nullptr) {
        error = QStringLiteral("no variable %1").arg(id);
    }
    return var;
}

// The variable becomes valid only if the value fits its type; a failed conversion leaves valid
// unchanged.
bool TSimDevice::SetValue(std::uint32_t io, std::uint16_t id, double value, QString& error) {
    TSimVarConfig* var = MutableVariable(io, id, error);
    if (var == nullptr) {
        return false;
    }
    if (!NumberToRaw(var->type, value, var->raw)) {
        error = QStringLiteral("value does not fit type %1").arg(var->type);
        return false;
    }
    var->valid = true;
    return true;
}

bool TSimDevice::Invalidate(std::uint32_t io, std::uint16_t id, QString& error) {
    TSimVarConfig* var = MutableVariable(io, id, error);
    if (var == nullptr) {
        return false;
    }
    var->valid = false;
    return true;
}

// The configured checksum is used only while generation_ is 0. Otherwise the checksum is an MD5
// over each variable's dictionary entry bytes in id order. A nonzero generation is also added to
// the hash input, so dictionary changes alter the digest.
std::array<std::uint8_t, 16> TSimDevice::Checksum(const TSimIOClientConfig& io) const {
    if (config_.checksum && generation_ == 0) {
        return *config_.checksum;
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    for (const TSimVarConfig& var : io.variables) {
        hash.addData(EnumEntryBytes(DictionaryEntry(var)));
    }
    if (generation_ != 0) {
        // The generation is appended little-endian, so 0x0102 adds the bytes 02 01 00 00.
        const char tail[4] = {static_cast<char>(generation_), static_cast<char>(generation_ >> 8),
                              static_cast<char>(generation_ >> 16), static_cast<char>(generation_ >> 24)};
        hash.addData(QByteArrayView(tail, 4));
    }
    const QByteArray digest = hash.result();
    std::array<std::uint8_t, 16> bytes{};
    // An MD5 digest is 16 bytes, so exactly 16 bytes are copied.
    std::copy_n(reinterpret_cast<const std::uint8_t*>(digest.constData()), 16, bytes.begin());
    return bytes;
}

// The remote id and sequence are copied from the request so the client can match the reply to it.
// The total length is computed after the data length is set.
TQmPacket ReplyHeader(const TQmPacket& request, std::uint32_t session, std::uint16_t type, int dataLen) {
    TQmPacket reply;
    reply.SetSessionID(session);
    reply.SetRemoteID(request.RemoteID());
    reply.SetSeq(request.Seq());
    reply.SetType(type);
    reply.SetDataLen(static_cast<std::uint16_t>(dataLen));
    SetTotalLength(reply);
    return reply;
}

TQmPacket TSimDevice::Reply(const TQmPacket& request, std::uint16_t type, int dataLen) {
    return ReplyHeader(request, request.SessionID(), type, dataLen);
}

// The length is recomputed after PutRefusal writes the refusal code into the payload.
TQmPacket TSimDevice::Refusal(const TQmPacket& request, std::uint16_t code) {
    TQmPacket reply = Reply(request, ptDevNakEx, 0);
    PutRefusal(reply, code);
    SetTotalLength(reply);
    return reply;
}

TDeviceReplies TSimDevice::Handle(const TQmPacket& request) {
    TDeviceReplies result;
    if (!request.IsWellFormed()) {
        result.malformed = true;
        return result;
    }
    if (silent_) {
        return result;  // a dead device: the request is not taken, nothing is answered
    }
    // The request's remote id selects the IO client, with 0 meaning the first; an unknown client
    // gets a plain NAK.
    TSimIOClientConfig* io = MutableIOClient(request.RemoteID());
    if (io == nullptr) {
        result.packets.push_back(Reply(request, ptDevNAK, 0));
        return result;
    }
    switch (request.Type()) {
        case ptIOConnect:
            return OnConnect(request, *io);
        case ptIOEnumVar:
            return OnEnumVar(request, *io);
        case ptIORead:
            return OnRead(request, *io);
        case ptIOWrite:
            return OnWrite(request, *io);
        case ptIOReadEx:
            return OnReadEx(request, *io);
        default:
            result.packets.push_back(Reply(request, ptDevNAK, 0));
            return result;
    }
}

// Reports the session limits, the variable count and the first and last ids. The ids come from the
// ends of the sorted vector and are 0 for an empty client.
TDeviceReplies TSimDevice::OnConnect(const TQmPacket& request, const TSimIOClientConfig& io) const {
    const TSimSessionParams& p = config_.session;
    TIOConnectAck ack;
    ack.Params.DeviceWindow = p.window;
    ack.Params.MaxReplyBytes = p.packetSize;
    ack.Params.MaxReadIDs = p.maxReadIds;
    ack.Params.MaxWriteValues = p.maxWriteValues;
    ack.Params.VarCount = static_cast<int>(io.variables.size());
    ack.Params.FirstID = io.variables.empty() ? 0 : io.variables.front().id;
    ack.Params.LastID = io.variables.empty() ? 0 : io.variables.back().id;
    ack.Checksum = Checksum(io);
    TQmPacket reply = Reply(request, ptIOConnectACK, 0);
    PutIOConnectAck(reply, ack);
    SetTotalLength(reply);
    return {{reply}, false};
}

// Returns the variables whose ids fall in [FirstID, FirstID+Count). Position is the index of the
// first id at or above FirstID. With ids 2, 4 and 7, FirstID 3 and Count 4, end is 7, Position is
// 1 and only 4 is listed.
TDeviceReplies TSimDevice::OnEnumVar(const TQmPacket& request, const TSimIOClientConfig& io) const {
    const std::optional<TIOEnumVar> page = ParseIOEnumVar(request);
    if (!page) {
        return {{}, true};
    }
    const std::uint32_t first = page->FirstID;
    const std::uint32_t end = first + page->Count;
    const auto begin = std::lower_bound(io.variables.begin(), io.variables.end(), first,
                                        [](const TSimVarConfig& v, std::uint32_t key) { return v.id < key; });
    TIOEnumVarAck ack;
    ack.Position = static_cast<std::uint16_t>(begin - io.variables.begin());
    for (auto it = begin; it != io.variables.end() && it->id < end; ++it) {
        ack.Entries.push_back(DictionaryEntry(*it));
    }
    TQmPacket reply = Reply(request, ptIOEnumVarACK, 0);
    PutIOEnumVarAck(reply, ack, config_.session.packetSize);
    SetTotalLength(reply);
    return {{reply}, false};
}

// A request for more ids than maxReadIds is refused outright. Otherwise each id is answered with a
// value, or listed as missing when it is unknown or not valid.
TDeviceReplies TSimDevice::OnRead(const TQmPacket& request, const TSimIOClientConfig& io) const {
    const std::optional<std::vector<std::uint16_t>> ids = ParseIORead(request);
    if (!ids) {
        return {{}, true};
    }
    if (static_cast<int>(ids->size()) > config_.session.maxReadIds) {
        return {{Refusal(request, kDevRefuseParam)}, false};
    }
    TIOReadAck ack;
    for (const std::uint16_t id : *ids) {
        const TSimVarConfig* var = ValueVariable(io, id);
        if (var != nullptr && var->valid) {
            ack.Values.push_back({var->id, var->raw});
        } else {
            ack.Missing.push_back(id);
        }
    }
    TQmPacket reply = Reply(request, ptIOReadACK, 0);
    PutIOReadAck(reply, ack);
    SetTotalLength(reply);
    return {{reply}, false};
}

// On net links the wire id is the variable id. On other links it is an index into the sorted
// variables, so with ids 10, 20 and 30 the wire id 1 means variable 20.
const TSimVarConfig* TSimDevice::ValueVariable(const TSimIOClientConfig& io, std::uint16_t wireId) const {
    if (config_.link == TSimLink::Net) {
        return Variable(io.id, wireId);
    }
    return wireId < io.variables.size() ? &io.variables[wireId] : nullptr;
}

TDeviceReplies TSimDevice::OnReadEx(const TQmPacket& request, const TSimIOClientConfig& io) {
    const std::optional<std::vector<TReadRun>> runs = ParseIOReadExData(request);
    if (!runs) {
        return {{}, true};
    }
    // Data that fits the device's largest reply: the error count, the bitmap and the bit stream.
    const std::size_t capacity = config_.session.packetSize - TQmPacket::kHeaderSize;
    std::vector<int> netTypes;
    std::vector<TReadExValue> values;
    std::size_t bits = 0;
    int errors = 0;
    for (const TReadRun& run : *runs) {
        // Ids above 0xFFFF cannot name a variable, so they and any unknown id refuse the whole
        // request.
        for (int id = run.FirstID; id < run.FirstID + run.Count; ++id) {
            const TSimVarConfig* var =
                id <= 0xFFFF ? ValueVariable(io, static_cast<std::uint16_t>(id)) : nullptr;
            if (var == nullptr) {
                return {{Refusal(request, kDevRefuseParam)}, false};
            }
            const int width = NetTypeBits(var->netType);
            // A net type with width 0 is counted as 32 bits.
            bits += static_cast<std::size_t>(width != 0 ? width : 32);
            // The size is 2 bytes, then 2 bytes for each started group of 16 values counting this
            // one, then the bits rounded up to bytes. A first 16-bit value needs 2 + 2 + 2 = 6
            // bytes.
            if (2 + 2 * ((netTypes.size() + 16) / 16) + (bits + 7) / 8 > capacity) {
                return {{Refusal(request, kDevRefuseParam)}, false};
            }
            netTypes.push_back(var->netType);
            values.push_back({var->valid, true, RawToNumber(var->type, var->raw)});
            errors += var->valid ? 0 : 1;
        }
    }
    std::optional<int> reported;
    // Each pending errcount fault is used by one reply, which reports one more error than it
    // actually found.
    if (wrongErrorCounts_ > 0) {
        --wrongErrorCounts_;
        reported = errors + 1;
    }
    TQmPacket reply = Reply(request, ptIOReadExACK, 0);
    PutIOReadExAckData(reply, netTypes, values, reported);
    SetTotalLength(reply);
    return {{reply}, false};
}

bool TSimDevice::HasChanges() const {
    for (const TSimIOClientConfig& io : config_.ioClients) {
        for (const TSimVarConfig& var : io.variables) {
            if (var.change) {
                return true;
            }
        }
    }
    return false;
}

// The clock starts on the first call. due is the number of whole periods since then, and
// changeSteps_ remembers, per IO client and variable, how many periods have been applied. With
// period 500, start 1000 and now 2600, due is 3; if 1 was done, 2 steps run.
bool TSimDevice::ApplyChanges(std::int64_t nowMs) {
    if (!changeStart_) {
        changeStart_ = nowMs;
    }
    bool changed = false;
    for (TSimIOClientConfig& io : config_.ioClients) {
        for (TSimVarConfig& var : io.variables) {
            if (!var.change) {
                continue;
            }
            const TSimChange& change = *var.change;
            std::int64_t& done = changeSteps_[{io.id, var.id}];
            const std::int64_t due = (nowMs - *changeStart_) / change.periodMs;
            // After a long stall the value moves on by at most one lap rather than replaying it.
            const std::int64_t steps = std::min<std::int64_t>(due - done, 10000);
            // done advances even for invalid variables, so they do not catch up on missed steps
            // once valid again.
            done = due;
            if (steps <= 0 || !var.valid) {
                continue;  // a value without validity stays so until set or written
            }
            double value = RawToNumber(var.type, var.raw);
            for (std::int64_t i = 0; i < steps; ++i) {
                if (change.kind == TSimChange::Kind::Toggle) {
                    value = value != 0.0 ? 0.0 : 1.0;
                    continue;
                }
                value += change.step;
                // A ramp wraps around at its bounds: with step 1, min 0 and max 3, the value 3
                // becomes 4, which exceeds max and goes to 0.
                if (value > change.max) {
                    value = change.min;
                } else if (value < change.min) {
                    value = change.max;
                }
            }
            // NumberToRaw runs before the ||, so every variable is stored even once changed is
            // already true.
            changed = NumberToRaw(var.type, value, var.raw) || changed;
        }
    }
    return changed;
}

// Every value is checked before anything is stored. The first problem found decides the refusal
// code, and every write, whether refused or not, is recorded in writes_ with its result.
TDeviceReplies TSimDevice::OnWrite(const TQmPacket& request, TSimIOClientConfig& io) {
    const std::optional<std::vector<TIOValue>> values = ParseIOWrite(request);
    if (!values) {
        return {{}, true};
    }
    const int n = static_cast<int>(values->size());
    struct TItem {
        std::uint16_t id;
        std::uint32_t raw;
        TSimVarConfig* var;
    };
    std::vector<TItem> items;
    std::uint16_t refusal = 0;
    if (n == 0 || n > config_.session.maxWriteValues) {
        refusal = kDevRefuseParam;
    }
    for (const auto& [id, raw] : *values) {
        auto* var = const_cast<TSimVarConfig*>(ValueVariable(io, id));
        // Only the first problem is kept, but every item is still collected so the record lists
        // all the values in the request.
        if (refusal == 0 && (var == nullptr || (var->flags & kFlagRW) == 0)) {
            refusal = kDevRefuseWrite;
        } else if (refusal == 0 && var->type == kTypeBool && raw > 1) {
            refusal = kDevRefuseWriteValue;
        }
        items.push_back({id, raw, var});
    }
    auto record = [&](const QString& result) {
        for (const TItem& item : items) {
            // A value for an unknown variable is recorded with its wire id and int formatting.
            const std::uint8_t type = item.var != nullptr ? item.var->type : kTypeInt;
            writes_.push_back({config_.serial, io.id, item.var != nullptr ? item.var->id : item.id,
                               RawToNumber(type, item.raw), request.Seq(), result});
        }
    };
    // apply is only called when refusal is 0, so every item has a non-null var there.
    auto apply = [&]() {
        for (const TItem& item : items) {
            item.var->raw = item.raw;
            item.var->valid = true;
        }
    };
    if (refusal != 0) {
        record(QStringLiteral("refused"));
        return {{Refusal(request, refusal)}, false};
    }
    TDeviceReplies result;
    switch (config_.writeMode) {
        case TWriteMode::Nak:
            record(QStringLiteral("nak"));
            result.packets.push_back(Reply(request, ptDevNAK, 0));
            break;
        case TWriteMode::Delay:
            // The first request for a given IO client and sequence is answered with Delay and
            // remembered. A repeat with the same sequence is forgotten, applied and acknowledged.
            if (delayedWrites_.erase({io.id, request.Seq()}) == 0) {
                delayedWrites_.insert({io.id, request.Seq()});
                record(QStringLiteral("delay"));
                result.packets.push_back(Reply(request, ptDevDelay, 0));
                break;
            }
            apply();
            record(QStringLiteral("ack"));
            result.packets.push_back(Reply(request, ptIOWriteACK, 0));
            break;
        case TWriteMode::Overflow:
            apply();
            record(QStringLiteral("overflow"));
            // Overflow stores the values, then sends an overflow packet with data length 48
            // followed by a normal ACK.
            result.packets.push_back(Reply(request, ptIOWriteOverflow, 48));
            result.packets.push_back(Reply(request, ptIOWriteACK, 0));
            break;
        case TWriteMode::Ack:
            apply();
            record(QStringLiteral("ack"));
            result.packets.push_back(Reply(request, ptIOWriteACK, 0));
            break;
    }
    return result;
}

}  // namespace devsim
