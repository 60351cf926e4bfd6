#pragma once

// Seeded fault injection on the datagrams between clients and the simulated servers: loss,
// duplication and a fixed delay per direction, plus the traffic counters. The same seed and the
// same sequence of datagrams give the same decisions. The settings of a direction may be replaced
// while running; its generator goes on where it was.

#include "tools/vek-devsim/DevSimPlant.h"

#include <cstdint>
#include <random>

namespace devsim {

enum class TDirection { ToServer, ToClient };

// Uniform in [0, 1) from the top 53 bits, the same on every standard library.
double UnitDraw(std::mt19937_64& random);

struct TFaultDecision {
    int copies = 1;  // 0 = lost, 2 = duplicated
    int delayMs = 0;
};

struct TDirectionStats {
    std::uint64_t packets = 0;  // datagrams offered in this direction
    std::uint64_t dropped = 0;
    std::uint64_t duplicated = 0;
};

class TSimFaults {
  public:
    TSimFaults(const TSimFaultConfig& config, std::uint64_t seed);

    // Decides the fate of the next datagram in a direction and counts it.
    TFaultDecision Decide(TDirection direction);
    void CountBad() { ++bad_; }

    const TSimFaultDirection& Settings(TDirection direction) const {
        return direction == TDirection::ToServer ? config_.toServer : config_.toClient;
    }
    void SetSettings(TDirection direction, const TSimFaultDirection& settings) {
        (direction == TDirection::ToServer ? config_.toServer : config_.toClient) = settings;
    }

    const TDirectionStats& Stats(TDirection direction) const {
        return direction == TDirection::ToServer ? toServer_ : toClient_;
    }
    std::uint64_t Bad() const { return bad_; }

  private:
    TSimFaultConfig config_;
    std::mt19937_64 toServerRandom_;
    std::mt19937_64 toClientRandom_;
    TDirectionStats toServer_;
    TDirectionStats toClient_;
    std::uint64_t bad_ = 0;
};

}  // namespace devsim
