/*
 * Turns the run-time core into MQTT messages and client writes into queued core writes. The
 * constructor builds every topic once. Collect copies the changed values under the core lock and
 * builds their payloads after releasing it. Write and Queue check a set message and hand the write
 * to the device's IO server under a fresh ticket kept in waiting_. OnSettled, called by the core
 * from any thread, only appends to settled_ under settledLock_. TakeResults drains settled_,
 * answers the matching waiting entries, and then deals with writes whose deadline has passed.
 */
#include "server/mqtt/MqttFeed.h"

#include "link/LinkStates.h"
#include "platform/Clock.h"
#include "server/core/ServerStatusModel.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/core/UnitOpcServerMain_Prj.h"
#include "server/mqtt/MqttTopics.h"

#include <QDateTime>

#include <cmath>
#include <variant>

namespace {

// A variable's state as copied under the lock.
struct TChange {
    // Points at the topic held in devices_, which is sized only while the constructor runs, so the
    // pointer stays valid after the lock is released.
    const QByteArray* Topic = nullptr;
    int DataType = 0;
    std::optional<double> Value;
    bool Good = false;
    // On the main object's clock, not the wall clock.
    std::int64_t ReadMs = 0;
};

// An empty string means success: TAnswer::With sets Ok exactly when the error is empty.
QString OutcomeError(TWriteOutcome outcome) {
    switch (outcome) {
        case TWriteOutcome::Acknowledged:
            return QString();
        case TWriteOutcome::Refused:
            return QStringLiteral("the device refused the write");
        case TWriteOutcome::Dropped:
            return QStringLiteral("the write queue was full: the write was dropped");
    }
    // Reached only for a value that is none of the listed outcomes.
    return QStringLiteral("unknown outcome");
}

// Takes every project to be a TVekPrjGroup; index must be below Projects.size().
TVekPrjGroup& ProjectAt(TVekMain& main, std::size_t index) {
    return static_cast<TVekPrjGroup&>(*main.Projects[index]);
}

}  // namespace

TMqttFeed::TMqttFeed(TVekMain& main, const QByteArray& prefix, bool retain, int writeMaxAgeSeconds,
                     const std::atomic<bool>& stopping, std::int64_t writeTimeoutMs)
    : main_(main),
      stopping_(stopping),
      prefix_(prefix),
      retain_(retain),
      writeMaxAgeSeconds_(writeMaxAgeSeconds),
      writeTimeoutMs_(writeTimeoutMs) {
    BuildTopics();
}

std::int64_t TMqttFeed::NowMs() const {
    return main_.Clock().NowMs();
}

void TMqttFeed::BuildTopics() {
    // When the lock is given up, devices_ stays empty: Collect then publishes nothing and every
    // write is answered "unknown device or variable".
    const auto core = LockCoreUnlessStopping(main_.CoreLock(), stopping_);
    if (!core.owns_lock()) {
        return;
    }
    devices_.resize(main_.Projects.size());
    for (std::size_t i = 0; i < main_.Projects.size(); ++i) {
        const TVekPrjGroup& prj = ProjectAt(main_, i);
        const QByteArray level = EscapeTopicLevel(prj.Key);
        // QHash::insert replaces, so of two projects whose keys escape to the same level, the
        // later one receives writes.
        deviceByLevel_.insert(level, i);
        TDeviceTopics& device = devices_[i];
        // With prefix p and escaped project level L, the state goes to p/L/$state and each
        // variable to p/L/ followed by its escaped key.
        const QByteArray base = prefix_ + '/' + level + '/';
        device.StateTopic = base + "$state";
        if (prj.IOServers.empty()) {
            continue;
        }
        for (const auto& var : prj.IO(0).VarItems) {
            // Hidden variables get no topic, so they are neither published nor writable.
            if (var->Hidden) {
                continue;
            }
            const QByteArray varLevel = EscapeTopicLevel(var->Key);
            // The index is taken before push_back, so it is the position of the entry about to be
            // added.
            device.VarByLevel.insert(varLevel, device.Vars.size());
            device.Vars.push_back(TVarTopic{var.get(), base + varLevel, false, std::nullopt, false});
        }
    }
}

void TMqttFeed::Republish() {
    republish_ = true;
}

bool TMqttFeed::Collect(std::vector<TMqttMessage>& out) {
    std::vector<TChange> changes;
    std::int64_t coreNow = 0;
    {
        const auto core = LockCoreUnlessStopping(main_.CoreLock(), stopping_);
        if (!core.owns_lock()) {
            return false;
        }
        // Taken under the lock on the same clock as ReadTime, so a read's age can be carried over
        // to the wall clock later.
        coreNow = NowMs();
        for (std::size_t i = 0; i < devices_.size(); ++i) {
            const TVekPrjGroup& prj = ProjectAt(main_, i);
            TDeviceTopics& device = devices_[i];
            const bool connected =
                !prj.IOServers.empty() ? prj.IO(0).IsCommunicating() : prj.NetState == nsRunning;
            const TDeviceSummary summary = DeviceSummaryOf(prj);
            QByteArray state = StatePayload(summary.StateText, summary.ErrorText, connected);
            // State starts empty and republish_ starts true, so the first Collect publishes every
            // device state.
            if (republish_ || state != device.State) {
                device.State = state;
                out.push_back(TMqttMessage{device.StateTopic, std::move(state), retain_});
            }
            for (TVarTopic& t : device.Vars) {
                const TVekVarItem& var = *t.Var;
                const std::optional<double> value =
                    var.HasValue ? std::optional<double>(var.Owner->GetValue(var)) : std::nullopt;
                const bool good = IsUsable(var);
                // NaN never equals itself: two of them count as the same.
                const bool same =
                    t.Published && t.Good == good && t.Value.has_value() == value.has_value() &&
                    (!value || *t.Value == *value || (std::isnan(*value) && std::isnan(*t.Value)));
                if (!republish_ && same) {
                    continue;
                }
                t.Published = true;
                t.Value = value;
                t.Good = good;
                changes.push_back(TChange{&t.Topic, var.DataType, value, good, var.ReadTime});
            }
        }
        // Cleared only when the lock was held; a Collect that returns false leaves the republish
        // pending.
        republish_ = false;
    }
    // Read times are on the main object's clock; the wall clock dates them.
    const std::int64_t wallNow = QDateTime::currentMSecsSinceEpoch();
    out.reserve(out.size() + changes.size());
    for (const TChange& c : changes) {
        const std::optional<std::int64_t> readAt =
            c.Value ? std::optional<std::int64_t>(wallNow + (c.ReadMs - coreNow)) : std::nullopt;
        out.push_back(TMqttMessage{*c.Topic, ValuePayload(c.DataType, c.Value, c.Good, readAt), retain_});
    }
    return true;
}

TMqttResult TMqttFeed::TAnswer::With(const QString& error) const {
    return TMqttResult{Topic, ResultPayload(error, Id), Correlation, error.isEmpty()};
}

std::optional<TMqttResult> TMqttFeed::Write(const QByteArray& topic, const QByteArray& payload,
                                            const TMqttReplyTo& replyTo) {
    const std::optional<TSetTopic> target = ParseSetTopic(prefix_, topic);
    if (!target) {
        return std::nullopt;
    }
    const std::variant<TWriteRequest, TWritePayloadProblem> write = ParseWritePayload(payload);
    // The id is taken from either alternative, so even a bad payload's result carries it. The
    // default reply goes to the set topic plus "/result".
    TAnswer answer{topic + "/result", replyTo.Correlation,
                   std::visit([](const auto& w) { return w.Id; }, write)};
    if (!replyTo.ResponseTopic.isEmpty()) {
        if (!IsTopicName(replyTo.ResponseTopic)) {
            // An unusable response topic is reported on the default result topic, because
            // answer.Topic is still unchanged.
            return answer.With(
                QStringLiteral("the response topic is not a topic name (no + or # may be in it)"));
        }
        answer.Topic = replyTo.ResponseTopic;
    }
    const std::optional<QString> refusal = Queue(*target, write, answer);
    // Nothing means the write was queued; its result arrives later through TakeResults.
    return refusal ? std::optional<TMqttResult>(answer.With(*refusal)) : std::nullopt;
}

std::optional<QString> TMqttFeed::Queue(const TSetTopic& target,
                                        const std::variant<TWriteRequest, TWritePayloadProblem>& write,
                                        const TAnswer& answer) {
    // Checks run in order: unknown target, payload problem, age. All three come before the core
    // lock is taken.
    const auto device = deviceByLevel_.constFind(target.Device);
    if (device == deviceByLevel_.cend() || !devices_[*device].VarByLevel.contains(target.Variable)) {
        return QStringLiteral("unknown device or variable");
    }
    if (const TWritePayloadProblem* problem = std::get_if<TWritePayloadProblem>(&write)) {
        return problem->Problem;
    }
    const TWriteRequest& request = std::get<TWriteRequest>(write);
    if (request.IssuedMs) {
        const QString tooOld =
            WriteAgeProblem(*request.IssuedMs, QDateTime::currentMSecsSinceEpoch(), writeMaxAgeSeconds_);
        if (!tooOld.isEmpty()) {
            return tooOld;
        }
    }
    // Uses the pointer stored at construction; the variable is looked up without the lock.
    TVekVarItem& var = *devices_[*device].Vars[devices_[*device].VarByLevel.value(target.Variable)].Var;
    const auto core = LockCoreUnlessStopping(main_.CoreLock(), stopping_);
    // Refused both when the lock was given up and when the server itself is stopping.
    if (!core.owns_lock() || main_.IsStopping()) {
        return QStringLiteral("the server is stopping");
    }
    if (var.ReadOnly) {
        return QStringLiteral("the variable is read-only");
    }
    // Tickets start at 1. The entry is erased again when WriteVar refuses, so WritesWaiting counts
    // only writes that were queued.
    const std::uint64_t ticket = ++lastTicket_;
    waiting_.emplace(ticket, TWaiting{answer, NowMs() + writeTimeoutMs_, var.Owner});
    const TWriteCheck check = var.Owner->WriteVar(var, request.Value, ticket);
    if (check != TWriteCheck::Ok) {
        waiting_.erase(ticket);
        return WriteCheckText(check);
    }
    return std::nullopt;
}

void TMqttFeed::OnSettled(std::uint64_t ticket, TWriteOutcome outcome) {
    // Does no core work: pairing the outcome with its answer waits for TakeResults.
    const std::lock_guard lock(settledLock_);
    settled_.emplace_back(ticket, outcome);
}

void TMqttFeed::TakeResults(std::vector<TMqttResult>& out) {
    std::deque<std::pair<std::uint64_t, TWriteOutcome>> settled;
    {
        const std::lock_guard lock(settledLock_);
        // The swap keeps settledLock_ held only briefly, so OnSettled callers are not blocked
        // while results are built.
        settled.swap(settled_);
    }
    for (const auto& [ticket, outcome] : settled) {
        const auto found = waiting_.find(ticket);
        // A ticket no longer waiting (already answered as expired) is dropped.
        if (found != waiting_.end()) {
            out.push_back(found->second.Answer.With(OutcomeError(outcome)));
            waiting_.erase(found);
        }
    }
    const std::int64_t now = NowMs();
    std::vector<std::uint64_t> expired;
    for (const auto& [ticket, waiting] : waiting_) {
        if (waiting.Deadline <= now) {
            expired.push_back(ticket);
        }
    }
    if (expired.empty()) {
        return;
    }
    // The core lock is taken only when something has expired. If the lock is given up, the expired
    // entries stay and are checked on the next call.
    const auto core = LockCoreUnlessStopping(main_.CoreLock(), stopping_);
    if (!core.owns_lock()) {
        return;
    }
    // Integer division: the default 30000 ms reads as 30 s, and 1500 ms as 1 s.
    const qint64 seconds = writeTimeoutMs_ / 1000;
    for (const std::uint64_t ticket : expired) {
        const TWaiting& waiting = waiting_[ticket];
        // True when the write was still queued and has now been taken out, so it will never be
        // sent.
        if (main_.CancelQueuedWrite(ticket)) {
            out.push_back(waiting.Answer.With(
                QStringLiteral("the device did not communicate within %1 s: the write was not sent")
                    .arg(seconds)));
        } else if (waiting.Owner->WaitsToBeSentAgain(ticket)) {
            out.push_back(waiting.Answer.With(QStringLiteral("the write was sent but the device did not "
                                                             "acknowledge it within %1 s; it is sent again "
                                                             "when the device answers")
                                                  .arg(seconds)));
        } else {
            // The entry stays in waiting_ and is checked again on every later call.
            continue;  // in flight or in a cycle under way: its outcome is known soon
        }
        waiting_.erase(ticket);
    }
}
