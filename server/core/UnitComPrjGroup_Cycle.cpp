// The exchanges of one connection attempt of a serial or LAN project: decisions only, no I/O.

#include "server/core/UnitComPrjGroup_Cycle.h"

#include "common/QmCommonFun.h"
#include "platform/Assert.h"
#include "platform/Clock.h"

#include <algorithm>
#include <utility>

namespace {

constexpr int kReplyReserve = 52;  // bytes of a bulk read reply besides the values and the bitmap
const QString kClientName = QStringLiteral("COMOPC");

// Sequence masks: the dictionary query keeps the whole number, write requests 24 bits, bulk reads 16.
constexpr std::uint32_t kFullSeq = 0xFFFFFFFFu;
constexpr std::uint32_t kWriteSeq = 0x00FFFFFFu;
constexpr std::uint32_t kReadExSeq = 0x0000FFFFu;

// Network types whose values a bulk read reply can carry: 1 to 8. Type 0 (old configuration
// format) and unknown types cannot be decoded; the device is then treated like one whose
// dictionary changed, until the configuration is refreshed.
bool AllDecodable(const std::vector<int>& netTypes) {
    return std::all_of(netTypes.begin(), netTypes.end(), [](int type) { return type >= 1 && type <= 8; });
}

bool IsRefusal(std::uint16_t type) {
    return type == ptDevNAK || type == ptDevNakEx;
}

}  // namespace

TWorkerReport ReportOfFailedCheck(TLinkReceive last) {
    return last == TLinkReceive::NoReply ? TWorkerReport::ExchangeFailed : TWorkerReport::BadReply;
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

TVekLinkCycle::TVekLinkCycle(TVekCycleConfig config, TVekCycleTarget target,
                             const TVekCycleServices& services)
    : config_(std::move(config)), target_(std::move(target)), services_(services) {}

std::int64_t TVekLinkCycle::Now() const {
    return services_.Clock->NowMs();
}

TCycleAction TVekLinkCycle::NextAction() {
    if (state_ == TState::Waiting && Now() >= waitUntil_) {
        AfterWait();
    }
    TCycleAction action;
    switch (state_) {
        case TState::Opening:
            action.Step = TCycleStep::Open;
            break;
        case TState::Waiting:
            action.Step = TCycleStep::Wait;
            action.Until = waitUntil_;
            break;
        case TState::Sending:
            action.Step = TCycleStep::Send;
            action.Packet = &request_;
            action.ReplyWaitMs = requestReplyWaitMs_;
            break;
        case TState::Reporting:
            action.Step = TCycleStep::Report;
            action.Report = report_;
            break;
        case TState::Idle:
            action.Step = TCycleStep::Idle;
            break;
        case TState::Ended:
            action.Step = TCycleStep::End;
            break;
    }
    return action;
}

void TVekLinkCycle::WaitFor(int ms) {
    waitUntil_ = Now() + ms;
    state_ = TState::Waiting;
}

void TVekLinkCycle::AfterWait() {
    switch (phase_) {
        case TPhase::Settle:
            if (target_.Params == nullptr) {
                state_ = TState::Ended;  // no IO server: nothing to check or poll
            } else {
                SendDictionaryQuery();
            }
            break;
        case TPhase::Dictionary:
            if (tries_ >= config_.Tries) {
                Finish(ReportOfFailedCheck(lastDictionaryResult_));
            } else {
                SendRequest(config_.ReplyWaitMs, true);  // the same query again
            }
            break;
        case TPhase::Write:
            SendNextWrites();
            break;
        case TPhase::Read:
            chunkFirst_ = 0;
            SendNextChunk();
            break;
    }
}

// A report ends the attempt, except that of a cycle done.
void TVekLinkCycle::Finish(TWorkerReport report) {
    report_ = report;
    state_ = TState::Reporting;
}

void TVekLinkCycle::OnOpened(bool opened) {
    if (state_ != TState::Opening) {
        return;
    }
    if (!opened) {
        Finish(TWorkerReport::OpenFailed);
        return;
    }
    phase_ = TPhase::Settle;
    WaitFor(kOpenSettleMs);
}

void TVekLinkCycle::OnReported() {
    if (state_ != TState::Reporting) {
        return;
    }
    // The main thread paces the cycles: the next one goes as soon as it is prepared.
    state_ = report_ == TWorkerReport::CycleDone ? TState::Idle : TState::Ended;
}

void TVekLinkCycle::OnCyclePrepared() {
    if (state_ != TState::Idle) {
        return;
    }
    StartWritePhase();
}

TQmPacket& TVekLinkCycle::NewRequest(std::uint16_t type, std::uint32_t seqMask) {
    // At the wrap the counter starts again (a Net project reports a fault there; here at most the
    // low 24 bits reach the wire after the dictionary check).
    std::uint32_t& seq = *services_.SeqCounter;
    if (++seq == 0xFFFFFFFFu) {
        seq = TOpcBaseNetClient::kSeqStart;
    }
    request_.Clear();
    request_.SetType(type);
    request_.SetSeq(seq & seqMask);
    return request_;
}

// The worker sends what NextAction hands it at once: the request leaves when it is asked for.
void TVekLinkCycle::SendRequest(int replyWaitMs, bool again) {
    if (TypeDataLength(request_.Type()) >= 0) {
        SetTypeLength(request_);
    }
    const bool fits = SetTotalLength(request_);  // every request built here fits the buffer
    QM_CHECK(fits, "UnitComPrjGroup_Cycle", "SetTotalLength(request_)");
    requestReplyWaitMs_ = replyWaitMs;
    requestSentAt_ = Now();
    requestAgain_ = again;
    if (again && stats_ != nullptr) {
        ++stats_->Retries;
    }
    state_ = TState::Sending;
}

void TVekLinkCycle::CountAnswer() {
    if (!requestAgain_ && stats_ != nullptr) {
        stats_->RoundTrips.Record(
            static_cast<std::uint64_t>(std::max<std::int64_t>(replyBegan_ - requestSentAt_, 0)));
    }
}

void TVekLinkCycle::CountBadPacket() {
    if (stats_ != nullptr) {
        ++stats_->BadPackets;
    }
}

void TVekLinkCycle::OnReply(const TQmPacket& reply, std::int64_t beganMs) {
    if (state_ != TState::Sending) {
        return;
    }
    replyBegan_ = beganMs;
    switch (phase_) {
        case TPhase::Dictionary:
            OnDictionaryReply(reply);
            break;
        case TPhase::Write:
            OnWriteReply(reply);
            break;
        case TPhase::Read:
            OnReadReply(reply);
            break;
        case TPhase::Settle:
            break;
    }
}

void TVekLinkCycle::OnNoReply() {
    OnFailedExchange(TLinkReceive::NoReply);
}

void TVekLinkCycle::OnDamaged() {
    OnFailedExchange(TLinkReceive::Damaged);
}

void TVekLinkCycle::OnFailedExchange(TLinkReceive result) {
    if (state_ != TState::Sending) {
        return;
    }
    if (result == TLinkReceive::Damaged) {
        CountBadPacket();
    }
    switch (phase_) {
        case TPhase::Dictionary:
            FailDictionaryTry(result);
            break;
        case TPhase::Write:
            FailPhaseTry();
            break;
        case TPhase::Read:
            services_.ReadErrors->fetch_add(1, std::memory_order_relaxed);
            FailPhaseTry();
            break;
        case TPhase::Settle:
            break;
    }
}

void TVekLinkCycle::FailPhaseTry() {
    writeTryFailed_ = phase_ == TPhase::Write;
    if (++tries_ >= config_.Tries) {
        Finish(TWorkerReport::ExchangeFailed);
    } else {
        WaitFor(kPhaseRetryMs);
    }
}

// ---- dictionary check -------------------------------------------------------------------------------

void TVekLinkCycle::SendDictionaryQuery() {
    phase_ = TPhase::Dictionary;
    tries_ = 0;
    PutIOConnect(NewRequest(ptIOConnect, kFullSeq), TIOConnect{kClientPri, kClientName});
    SendRequest(config_.ReplyWaitMs, false);
}

void TVekLinkCycle::OnDictionaryReply(const TQmPacket& reply) {
    const std::optional<TIOConnectAck> ack =
        reply.Type() == ptIOConnectACK ? ParseIOConnectAck(reply) : std::nullopt;
    if (!ack) {
        if (reply.Type() == ptIOConnectACK) {
            CountBadPacket();
        }
        FailDictionaryTry(TLinkReceive::Received);
        return;
    }
    CountAnswer();
    if (ChecksumText(ack->Checksum) != config_.DictCheckSum) {
        Finish(TWorkerReport::DictChanged);
        return;
    }
    *target_.Params = ack->Params;
    if (!AllDecodable(target_.NetTypes)) {
        Finish(TWorkerReport::DictChanged);
        return;
    }
    state_ = TState::Idle;
}

// Every failed try is followed by the pause, the last one too.
void TVekLinkCycle::FailDictionaryTry(TLinkReceive result) {
    lastDictionaryResult_ = result;
    ++tries_;
    WaitFor(kDictionaryRetryMs);
}

// ---- write phase ------------------------------------------------------------------------------------

void TVekLinkCycle::StartWritePhase() {
    phase_ = TPhase::Write;
    tries_ = 0;
    writeTryFailed_ = false;
    SendNextWrites();
}

// Acknowledged packets leave the write list: a retry goes on with the first write the device has
// not taken, so that it never gets an older value of a variable after a newer one. A write that
// goes alone takes a packet of its own. The writes of the packet count as sent from now on.
void TVekLinkCycle::SendNextWrites() {
    std::vector<TVekCycleWrite>& writes = *target_.Writes;
    if (writes.empty()) {
        StartReadPhase();
        return;
    }
    int n = 1;
    if (!writes.front().Alone) {
        const std::size_t most = std::min<std::size_t>(kWritesPerPacket, writes.size());
        while (static_cast<std::size_t>(n) < most && !writes[static_cast<std::size_t>(n)].Alone) {
            ++n;
        }
    }
    std::vector<TIOValue> values;
    for (int i = 0; i < n; ++i) {
        TVekCycleWrite& w = writes[static_cast<std::size_t>(i)];
        values.push_back(TIOValue{static_cast<std::uint16_t>(w.Id), VarValueToRaw(*w.pVar, w.Value)});
        w.Sent = true;
    }
    PutIOWrite(NewRequest(ptIOWrite, kWriteSeq), values);
    writesInRequest_ = n;
    SendRequest(config_.WriteReplyWaitMs, std::exchange(writeTryFailed_, false));
}

void TVekLinkCycle::OnWriteReply(const TQmPacket& reply) {
    // The Seq check keeps a late acknowledgement of an earlier try from confirming this packet.
    if (reply.Seq() != request_.Seq()) {
        FailPhaseTry();
        return;
    }
    std::vector<TVekCycleWrite>& writes = *target_.Writes;
    if (IsRefusal(reply.Type()) || reply.Type() == ptIOWriteACK) {
        CountAnswer();
    }
    if (IsRefusal(reply.Type())) {
        // The device answered: the link is sound and the phase goes on. A refused packet of several
        // writes is sent again one write a packet; a refused single write is given up.
        if (writesInRequest_ > 1) {
            for (int i = 0; i < writesInRequest_; ++i) {
                writes[static_cast<std::size_t>(i)].Alone = true;
            }
        } else {
            target_.Refused->push_back(writes.front());
            writes.erase(writes.begin());
        }
        SendNextWrites();
        return;
    }
    if (reply.Type() != ptIOWriteACK) {
        FailPhaseTry();
        return;
    }
    writes.erase(writes.begin(), writes.begin() + writesInRequest_);
    SendNextWrites();
}

// ---- read phase -------------------------------------------------------------------------------------

void TVekLinkCycle::StartReadPhase() {
    phase_ = TPhase::Read;
    tries_ = 0;
    chunkFirst_ = 0;
    chunksSentEnd_ = 0;
    SendNextChunk();
}

void TVekLinkCycle::SendNextChunk() {
    const std::vector<TVekReadEntry>& entries = *target_.Reads;
    const TIOSessionParams& params = *target_.Params;
    const std::size_t last = std::min(entries.size(), static_cast<std::size_t>(std::max(params.VarCount, 0)));
    if (chunkFirst_ >= last) {
        Finish(TWorkerReport::CycleDone);
        return;
    }
    chunkEnd_ = ReadChunkEnd(entries, chunkFirst_, last, params.MaxReplyBytes, entries.size());
    ids_.clear();
    netTypes_.clear();
    for (std::size_t i = chunkFirst_; i < chunkEnd_; ++i) {
        ids_.push_back(static_cast<std::uint16_t>(entries[i].Id));
        netTypes_.push_back(entries[i].NetType);
    }
    PutIOReadExData(NewRequest(ptIOReadEx, kReadExSeq), PackReadRuns(ids_));
    const bool again = chunkFirst_ < chunksSentEnd_;
    chunksSentEnd_ = std::max(chunksSentEnd_, chunkEnd_);
    SendRequest(config_.ReplyWaitMs, again);
}

void TVekLinkCycle::OnReadReply(const TQmPacket& reply) {
    if (reply.Type() != ptIOReadExACK || reply.Seq() != request_.Seq()) {
        FailPhaseTry();
        return;
    }
    int errorCount = 0;
    int bitCount = 0;
    const TReadExResult decoded = DecodeIOReadExAck(reply, netTypes_, values_, errorCount, bitCount);
    if (decoded == TReadExResult::ErrorCountMismatch) {
        ReportReadErrorCount(errorCount, bitCount, reply);
    }
    if (decoded != TReadExResult::Ok) {
        CountBadPacket();
        FailPhaseTry();
        return;
    }
    CountAnswer();
    std::vector<TVekReadEntry>& entries = *target_.Reads;
    for (std::size_t i = chunkFirst_; i < chunkEnd_; ++i) {
        const TReadExValue& v = values_[i - chunkFirst_];
        entries[i].Valid = v.Valid;
        if (v.Valid) {
            entries[i].Value = v.Value;
        }
    }
    chunkFirst_ = chunkEnd_;
    SendNextChunk();
}

void TVekLinkCycle::ReportReadErrorCount(int errorCount, int bitCount, const TQmPacket& reply) {
    const QString text = QStringLiteral("ReadErrCnt ERROR!\nReadErrCnt=") + QString::number(errorCount) +
                         QStringLiteral(";ErrBitCnt=") + QString::number(bitCount) + QStringLiteral("\n") +
                         PacketText(reply);
    services_.Notices->ToClipboard(text);
    services_.Notices->ShowError(TNoticeKind::ReadErrorCount, nullptr, g_CaptionError, text);
}
