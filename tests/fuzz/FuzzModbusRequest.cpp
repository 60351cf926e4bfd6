// Feeds arbitrary bytes to the gateway's request decoding as one connection's stream.
// Input: one byte that chooses the number of projects (2 x the byte), then the stream. Every ADU
// decoded is answered; the answers must be well-framed ADUs, and every request handed on to the
// main thread must lie inside the register map.

#include "server/modbus/ModbusRequest.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

void CheckExecuted(const TModbusAdu& adu, const TModbusGeometry& geometry) {
    const TModbusRequest& r = adu.Request;
    Check(r.Count > 0 && r.FirstVar >= 0);
    Check(static_cast<std::size_t>(2 * r.Count) == adu.Words.size() && adu.Words.size() == adu.Quantity);
    Check(adu.Quantity <= (r.IsRead ? 125 : 123));
    Check(2 * (r.FirstVar + r.Count) <= 65536);
    // Reads and writes alike: the last variable lies in a configured project the map reaches.
    Check((r.FirstVar + r.Count - 1) / geometry.VarsPerDevice <
          std::min(geometry.MaxDevices, geometry.Projects));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const TModbusGeometry geometry = ModbusGeometryFor(2 * static_cast<std::size_t>(data[0]));
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    std::vector<TModbusAdu> adus;
    const std::ptrdiff_t used = DecodeModbusStream(stream, geometry, adus);
    Check(used <= static_cast<std::ptrdiff_t>(stream.size()));

    std::vector<std::uint8_t> out;
    for (const TModbusAdu& adu : adus) {
        if (adu.Action == TModbusAction::Execute) {
            CheckExecuted(adu, geometry);
        }
        const std::size_t start = out.size();
        AppendModbusAnswer(out, adu);
        const std::span<const std::uint8_t> answer = std::span<const std::uint8_t>(out).subspan(start);
        Check(answer.size() <= kMaxAduSize);
        Check(ModbusAduLength(answer) == static_cast<std::ptrdiff_t>(answer.size()));
    }
    return 0;
}
