#pragma once

// Modbus TCP requests of the gateway without any I/O: the geometry of the register map, the
// address checks made before a request reaches the run-time variables, the framing of the byte
// stream into ADUs (MBAP header + PDU), the decoding of one ADU and the encoding of the answers.
//
// Every length, count and address is checked against the protocol's limits (MBAP protocol id 0,
// length 2..254, 260-byte ADU, 125 registers to read, 123 to write, byte count = 2 x count) before
// anything else looks at it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Modbus exception codes the gateway answers with.
constexpr int kModbusIllegalFunction = 1;
constexpr int kModbusIllegalAddress = 2;
constexpr int kModbusIllegalValue = 3;
constexpr int kModbusDeviceFailure = 4;
constexpr int kModbusDeviceBusy = 6;
constexpr int kModbusGatewayTargetFailed = 0x0B;

// The gateway's one unit (slave) ID.
constexpr std::uint8_t kModbusUnitId = 1;

// The register map's shape: variable slots per project, projects reachable, projects configured.
struct TModbusGeometry {
    int VarsPerDevice = 1000;
    int MaxDevices = 32;
    int Projects = 0;
};
// 1000 slots for each of up to 32 projects; with more than 32 projects, 100 slots for up to 320.
TModbusGeometry ModbusGeometryFor(std::size_t projects);

// One request of the gateway's server thread, run against the core under the core lock.
struct TModbusRequest {
    int FirstVar = 0;  // global variable index g0
    int Count = 0;     // variables
    bool IsRead = true;
    int Exception = 0;
    std::uint16_t* Registers = nullptr;  // 2 x Count words, host order
};

// The map's checks before the request is run, the same for reads and writes: whole variables (an
// odd register number or count is refused), the last of them in a project that is configured and
// reachable (below maxDevices). 0 and the request filled in, or the exception code.
// registerNumber counts from 1, as the register table shows addresses.
int PrepareModbusRead(int registerNumber, int count, int varsPerDevice, int maxDevices, int projects,
                      TModbusRequest& request);
int PrepareModbusWrite(int registerNumber, int count, int varsPerDevice, int maxDevices, int projects,
                       TModbusRequest& request);

// MBAP header: transaction id, protocol id, length (of unit id + PDU), unit id.
constexpr std::size_t kMbapSize = 7;
constexpr std::size_t kMaxAduSize = 260;

// Length of the ADU that starts `stream`: 0 while its header is incomplete, -1 when the header
// cannot start a Modbus TCP frame (protocol id not 0, length outside 2..254: the stream is lost).
// A positive length may exceed stream.size(): the rest has not arrived yet.
std::ptrdiff_t ModbusAduLength(std::span<const std::uint8_t> stream);

enum class TModbusAction {
    Drop,     // close the connection: the frame cannot be answered in step with the stream
    Reply,    // answer with the exception code at once
    Execute,  // run the request under the core lock, then answer
};

// One decoded ADU and what the server does with it.
struct TModbusAdu {
    TModbusAction Action = TModbusAction::Drop;
    std::uint16_t TransactionId = 0;
    std::uint8_t Unit = 0;
    std::uint8_t Function = 0;
    int Exception = 0;                 // Reply: the code
    bool IsRead = true;                // the counter pair it belongs to
    bool Counted = false;              // a holding-register request: counts and resets the idle time
    bool Error = false;                // counts as an error of its pair (Reply)
    std::uint16_t Address = 0;         // first register, 0-based
    std::uint16_t Quantity = 0;        // registers
    std::vector<std::uint16_t> Words;  // write: the values; read: room for the answer (host order)
    TModbusRequest Request;            // Execute: the prepared request; Registers is set by the caller
};

// Decodes one whole ADU (as delimited by ModbusAduLength) against the map's geometry.
TModbusAdu DecodeModbusAdu(std::span<const std::uint8_t> adu, const TModbusGeometry& geometry);

// Decodes the whole ADUs at the start of a connection's byte stream, in order, into `adus`. Returns
// the bytes they took (the rest is an incomplete ADU), or -1 when the stream cannot be framed any
// more: a header that cannot start an ADU, or an ADU to drop. The ADUs before the fault are kept.
std::ptrdiff_t DecodeModbusStream(std::span<const std::uint8_t> stream, const TModbusGeometry& geometry,
                                  std::vector<TModbusAdu>& adus);

// Appends the answer to an ADU: its exception when Exception is set (Reply, or set by the
// execution), otherwise the read registers or the write confirmation.
void AppendModbusAnswer(std::vector<std::uint8_t>& out, const TModbusAdu& adu);
