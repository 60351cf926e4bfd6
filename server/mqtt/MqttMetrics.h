#pragma once

// What the MQTT publisher has done since the process started, for the metrics: written by its
// thread, read by any.

#include <atomic>
#include <cstdint>

struct TMqttMetrics {
    std::atomic<bool> Enabled{false};
    std::atomic<bool> Connected{false};
    std::atomic<std::uint64_t> Connects{0};         // accepted by the broker
    std::atomic<std::uint64_t> ValuesPublished{0};  // values and device states
    std::atomic<std::uint64_t> WritesOk{0};         // results {"ok": true}
    std::atomic<std::uint64_t> WritesFailed{0};     // results {"ok": false}
};

TMqttMetrics& MqttMetrics();
