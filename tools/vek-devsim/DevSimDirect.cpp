/*
 * Carries requests between a direct link and its TSimDevice. Serial bytes are cut into checked
 * frames by TSerialFrameReader, while datagrams are taken as they come. Both go through Answer,
 * which asks the device and then lets the link's faults hold replies back. Serial replies carry a
 * frame check in place of RemoteID and are joined into one byte array. MakeDirectLinks builds one
 * seeded link per lan or serial device.
 */
#include "tools/vek-devsim/DevSimDirect.h"

#include "tools/vek-devsim/DevSimFaults.h"
#include "tools/vek-devsim/DevSimServer.h"

#include <algorithm>
#include <cstring>

namespace devsim {

namespace {

// Reads a little-endian 16-bit value, so the bytes at `at` and `at + 1` must exist; for example
// 0x34, 0x12 gives 0x1234.
std::uint16_t U16At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace

// --- serial frames ------------------------------------------------------------------------------

void TSerialFrameReader::Feed(const std::uint8_t* bytes, std::size_t count, std::int64_t nowMs) {
    // A partial frame that waited longer than kStaleMs is dropped before new bytes are appended,
    // so stale leftovers are never joined to the start of a new frame.
    if (!buffer_.empty() && nowMs - lastFeedMs_ > kStaleMs) {
        Discard(buffer_.size());
    }
    lastFeedMs_ = nowMs;
    buffer_.insert(buffer_.end(), bytes, bytes + count);
    // No frame is longer than a packet buffer: older bytes can no longer start one.
    if (buffer_.size() > 2 * TQmPacket::kBufferSize) {
        // Trimming starts only past twice the buffer size and then keeps the last kBufferSize
        // bytes, so it happens in large steps rather than on every byte.
        Discard(buffer_.size() - TQmPacket::kBufferSize);
    }
}

bool TSerialFrameReader::Plausible(std::size_t at) const {
    // Judged on the bytes that have arrived: the high half of RemoteID, then DataLen.
    if (at + 8 <= buffer_.size() && U16At(buffer_, at + 6) != 0) {
        return false;
    }
    // Without a whole 16-byte header DataLen is unknown and the position stays plausible;
    // FrameLength may be used only once a full header is present.
    return at + TQmPacket::kHeaderSize > buffer_.size() || U16At(buffer_, at + 14) <= TQmPacket::kMaxDataLen;
}

// Header plus the DataLen in bytes 14 and 15; for example, DataLen 20 gives 36.
std::size_t TSerialFrameReader::FrameLength(std::size_t at) const {
    return TQmPacket::kHeaderSize + U16At(buffer_, at + 14);
}

bool TSerialFrameReader::CheckMatches(std::size_t at) const {
    // The CRC covers bytes 8 to the frame's end and is compared with the low half of RemoteID
    // (bytes 4 and 5); the whole frame must already be buffered.
    return Crc16Modbus(buffer_.data() + at + 8, FrameLength(at) - 8) == U16At(buffer_, at + 4);
}

void TSerialFrameReader::Discard(std::size_t count) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
    // Bytes removed here count as garbage; an accepted frame is removed by erase and is not
    // counted.
    garbage_ += count;
}

std::optional<TQmPacket> TSerialFrameReader::Next() {
    for (std::size_t at = 0; at + TQmPacket::kHeaderSize <= buffer_.size(); ++at) {
        // The first start position that is plausible, complete and has a matching check wins; the
        // bytes before it are discarded as garbage.
        if (!Plausible(at) || at + FrameLength(at) > buffer_.size() || !CheckMatches(at)) {
            continue;
        }
        Discard(at);
        TQmPacket frame;
        frame.Length = static_cast<std::int32_t>(FrameLength(0));
        std::copy_n(buffer_.begin(), frame.Length, frame.Buf.begin());
        buffer_.erase(buffer_.begin(), buffer_.begin() + frame.Length);
        return frame;
    }
    // No whole frame: drop leading bytes that can never start one (a whole frame there would have
    // been found), keeping a partial frame that may still complete.
    std::size_t keep = 0;
    // Stops at the first plausible position that is not yet whole (short header, or a frame longer
    // than the bytes held). For example, 3 noise bytes followed by 10 bytes of a header keep those
    // 10.
    while (keep < buffer_.size() && (!Plausible(keep) || (keep + TQmPacket::kHeaderSize <= buffer_.size() &&
                                                          keep + FrameLength(keep) <= buffer_.size()))) {
        ++keep;
    }
    Discard(keep);
    return std::nullopt;
}

// --- direct links -------------------------------------------------------------------------------

TSimDirectLink::TSimDirectLink(TSimDevice& device, std::uint64_t seed) : device_(device), random_(seed) {}

bool TSimDirectLink::HoldBack() {
    // One draw per reply keeps the decisions of a seed aligned with the replies.
    if (UnitDraw(random_) < faults_.loss) {
        return true;
    }
    if (faults_.drop > 0) {
        --faults_.drop;
        return true;
    }
    return false;
}

std::vector<TQmPacket> TSimDirectLink::Answer(const TQmPacket& request) {
    const TDeviceReplies replies = device_.Handle(request);
    // A malformed request counts only as malformed and gets no reply; every reply of a taken
    // request passes HoldBack on its own.
    if (replies.malformed) {
        ++stats_.malformed;
        return {};
    }
    ++stats_.requests;
    std::vector<TQmPacket> out;
    for (const TQmPacket& reply : replies.packets) {
        if (HoldBack()) {
            ++stats_.dropped;
            continue;
        }
        ++stats_.replies;
        out.push_back(reply);
    }
    return out;
}

std::vector<TQmPacket> TSimDirectLink::OnDatagram(const TQmPacket& datagram) {
    if (datagram.Length > TQmPacket::kMaxReceived) {
        ++stats_.malformed;
        return {};
    }
    return Answer(datagram);
}

QByteArray TSimDirectLink::OnSerialBytes(const std::uint8_t* bytes, std::size_t count, std::int64_t nowMs) {
    reader_.Feed(bytes, count, nowMs);
    QByteArray out;
    while (std::optional<TQmPacket> frame = reader_.Next()) {
        frame->SetRemoteID(0);  // the frame check's place; a serial line reaches the first IO client
        for (TQmPacket& reply : Answer(*frame)) {
            reply.SetRemoteID(0);
            std::uint16_t check = FrameCheck(reply);
            // The inverted check always differs from the true one; replies held back earlier do
            // not use up this fault.
            if (faults_.badCheck > 0) {
                --faults_.badCheck;
                check = static_cast<std::uint16_t>(~check);
            }
            reply.SetRemoteID(check);
            out.append(reinterpret_cast<const char*>(reply.Buf.data()), reply.Length);
        }
    }
    return out;
}

TSimDirectLinks MakeDirectLinks(const TSimPlant& plant, TSimServer& server, std::uint64_t seed) {
    TSimDirectLinks links;
    // n counts every device, net ones included, so a link's seed depends on its device's place in
    // the plant list and never equals the bare seed.
    std::uint64_t n = 0;
    for (const TSimDeviceConfig& config : plant.devices) {
        ++n;
        if (config.link != TSimLink::Net) {
            links.emplace(config.serial,
                          std::make_unique<TSimDirectLink>(*server.Device(config.serial),
                                                           seed ^ (n * 0x9E3779B97F4A7C15ULL)));
        }
    }
    return links;
}

}  // namespace devsim
