/*
 * Turns one seeded generator per direction into loss, duplication and delay decisions, counting
 * each datagram.
 */
#include "tools/vek-devsim/DevSimFaults.h"

namespace devsim {

double UnitDraw(std::mt19937_64& random) {
    // Shifting by 11 keeps the top 53 bits, and dividing by 2^53 maps them into [0, 1) without
    // ever reaching 1.
    return static_cast<double>(random() >> 11) * (1.0 / 9007199254740992.0);
}

// Seeds 2s+1 and 2s+2 keep the two directions' sequences apart, so traffic one way never shifts
// the other's decisions.
TSimFaults::TSimFaults(const TSimFaultConfig& config, std::uint64_t seed)
    : config_(config), toServerRandom_(seed * 2 + 1), toClientRandom_(seed * 2 + 2) {}

TFaultDecision TSimFaults::Decide(TDirection direction) {
    const bool toServer = direction == TDirection::ToServer;
    const TSimFaultDirection& faults = toServer ? config_.toServer : config_.toClient;
    std::mt19937_64& random = toServer ? toServerRandom_ : toClientRandom_;
    TDirectionStats& stats = toServer ? toServer_ : toClient_;
    // Both draws are made for every datagram so that the decisions stay aligned with the datagrams.
    const double lossDraw = UnitDraw(random);
    const double dupDraw = UnitDraw(random);
    ++stats.packets;
    TFaultDecision decision;
    decision.delayMs = faults.delayMs;
    // Loss wins over duplication, and the delay is set even on a lost datagram.
    if (lossDraw < faults.loss) {
        ++stats.dropped;
        decision.copies = 0;
    } else if (dupDraw < faults.dup) {
        ++stats.duplicated;
        decision.copies = 2;
    }
    return decision;
}

}  // namespace devsim
