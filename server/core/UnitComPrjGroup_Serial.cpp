// The serial link of a serial project.

#include "server/core/UnitComPrjGroup_Serial.h"

#include "platform/Clock.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

// Ten bits per byte: 9600 baud gives 1000 / 960, about 1.0417 ms per byte.
double MsPerByteOf(int baud) {
    return baud > 0 ? 1000.0 / (baud * 0.1) : 0.0;
}

int LineWaitMs(int length, double msPerByte) {
    // For 20 bytes at 9600 baud: 20 x 1.0417 x 1.1 is about 22.9, truncated to 22 ms. Larger
    // results are clamped to the int maximum.
    const double ms = std::trunc(length * msPerByte * 1.1);
    return ms < std::numeric_limits<int>::max() ? static_cast<int>(ms) : std::numeric_limits<int>::max();
}

TVekSerialLink::TVekSerialLink(std::unique_ptr<TSerialLine> line, const TSerialLinkSettings& settings,
                               const platform::Clock& clock, TLinkWaits& waits)
    : line_(std::move(line)), settings_(settings), clock_(clock), waits_(waits) {}

bool TVekSerialLink::Open() {
    // The rate is recomputed on each Open, so Send's waits follow the current baud even when the
    // port check below fails.
    msPerByte_ = MsPerByteOf(settings_.Baud);
    line_->Close();
    // The COM number must fit the int16 Port field. A value of 0 or less, or above 32767, fails
    // after the old port has been closed.
    if (settings_.ComNumber < 1 || settings_.ComNumber > std::numeric_limits<std::int16_t>::max()) {
        return false;
    }
    TSerialSettings port;
    port.Port = static_cast<std::int16_t>(settings_.ComNumber);
    port.Baud = settings_.Baud;
    port.DataBits = 8;
    port.StopBits = 0;
    port.Parity = 0;
    return line_->Open(port);
}

void TVekSerialLink::Close() {
    line_->Close();
}

bool TVekSerialLink::Send(const TQmPacket& request) {
    frame_ = request;
    // The check goes into RemoteID and the slave address into the session field; ReadFrame
    // compares a reply's check with its RemoteID the same way.
    frame_.SetRemoteID(FrameCheck(frame_));
    frame_.SetSessionID(settings_.SlaveAddress);
    if (!line_->Write(frame_.Buf.data(), frame_.Length)) {
        return false;
    }
    // Waiting until the frame has left the line means the reply deadline starts after
    // transmission. False comes from Sleep when a stop is requested.
    return waits_.Sleep(LineWaitMs(frame_.Length, msPerByte_));
}

TVekSerialLink::TFrameRead TVekSerialLink::ReadFrame(TQmPacket& frame, int firstWaitMs) {
    frame.Clear();
    // The first byte on its own, to know when the reply began; the rest of the header follows
    // within the part wait (a port that fails after the first byte reads as a frame cut short).
    int first = 1;
    // A false result before any byte counts as silence, which Receive turns into a purge and
    // NoReply.
    if (!line_->ReadExact(frame.Buf.data(), first, firstWaitMs, kPartWaitMs)) {
        return TFrameRead::Silent;
    }
    replyBegan_ = clock_.NowMs();
    int rest = TQmPacket::kHeaderSize - 1;
    // The read must return the whole rest of the header; a short count is reported as Incomplete.
    if (!line_->ReadExact(frame.Buf.data() + 1, rest, kPartWaitMs, kPartWaitMs) ||
        rest != TQmPacket::kHeaderSize - 1) {
        return TFrameRead::Incomplete;
    }
    const int dataLen = frame.DataLen();
    // A claimed length above kMaxDataLen is refused before any data is read into the buffer.
    if (dataLen > TQmPacket::kMaxDataLen) {
        return TFrameRead::TooLong;
    }
    if (dataLen != 0) {
        int got = dataLen;
        // Failing after the header is reported as Silent, so Receive purges the port and returns
        // NoReply.
        if (!line_->ReadExact(frame.Data(), got, kPartWaitMs, kPartWaitMs)) {
            return TFrameRead::Silent;
        }
        if (got != dataLen) {
            return TFrameRead::Incomplete;
        }
    }
    // Length is set before the check so that FrameCheck covers the header and all data.
    frame.Length = TQmPacket::kHeaderSize + dataLen;
    return FrameCheck(frame) == frame.RemoteID() ? TFrameRead::Whole : TFrameRead::BadCheck;
}

TLinkReceive TVekSerialLink::Receive(TQmPacket& reply, std::int64_t deadline) {
    // The port looks for the first bytes in steps of 10 ms: the wait is rounded up to whole steps.
    const std::int64_t left = std::max<std::int64_t>(deadline - clock_.NowMs(), 0);
    // left is rounded up to 10 ms steps: 25 ms becomes 30 and 0 stays 0. The result is clamped to
    // the int maximum.
    const int firstWaitMs = static_cast<int>(std::min<std::int64_t>(
        (left + kPortPollMs - 1) / kPortPollMs * kPortPollMs, std::numeric_limits<int>::max()));
    switch (ReadFrame(reply, firstWaitMs)) {
        case TFrameRead::Whole:
            return TLinkReceive::Received;
        case TFrameRead::Silent:
            line_->Purge();
            return TLinkReceive::NoReply;
        case TFrameRead::Incomplete:
            // A frame cut short is not purged, unlike the other damaged cases.
            return TLinkReceive::Damaged;
        case TFrameRead::TooLong:
            line_->Purge();
            return TLinkReceive::Damaged;
        case TFrameRead::BadCheck:
            // Pausing first means the purge also discards bytes that arrive during the 300 ms.
            waits_.Sleep(kBadFramePauseMs);
            line_->Purge();
            return TLinkReceive::Damaged;
    }
    // This is reached only for a value outside the listed enumerators.
    return TLinkReceive::Damaged;
}
