/*
 * Frames and decodes Modbus TCP requests and encodes the answers, with no I/O of its own.
 * DecodeModbusStream cuts a connection's bytes into ADUs with ModbusAduLength and hands each one
 * to DecodeModbusAdu. DecodeModbusAdu checks the unit id and function code. For holding-register
 * reads and writes it then goes through DecodeRegisters and CheckRange to PrepareModbusRequest,
 * which maps the register range onto global variable slots. Each TModbusAdu ends up as Drop, as
 * Reply with an exception code, or as Execute with a prepared request, and AppendModbusAnswer
 * later turns it into response bytes that echo the transaction id and unit.
 */
#include "server/modbus/ModbusRequest.h"

#include <modbus.h>

namespace {

// The header's constants must match the libmodbus values, so a difference stops the build instead
// of putting wrong codes on the wire.
static_assert(kMaxAduSize == MODBUS_TCP_MAX_ADU_LENGTH);
static_assert(kModbusIllegalFunction == MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
static_assert(kModbusIllegalAddress == MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
static_assert(kModbusIllegalValue == MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
static_assert(kModbusDeviceBusy == MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
static_assert(kModbusGatewayTargetFailed == MODBUS_EXCEPTION_GATEWAY_TARGET);

// Register addresses: 0 .. 65535.
constexpr int kAddressSpace = 65536;
// Unit id and function code: the least an MBAP length can cover.
constexpr int kMinMbapLength = 2;
// 260 - 7 + 1 = 254: the largest ADU, less the six bytes before the unit id, which the length
// field does not cover.
constexpr int kMaxMbapLength = static_cast<int>(kMaxAduSize - kMbapSize + 1);
// PDU sizes: function, address, quantity (and a value or a byte count).
constexpr std::size_t kReadPduSize = 5;
constexpr std::size_t kWriteSinglePduSize = 5;
// Function, address, quantity and byte count; the register values follow.
constexpr std::size_t kWriteHeadPduSize = 6;

// Reads a big-endian word; the caller must have checked that both bytes are there.
std::uint16_t Be16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

void PutBe16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// A request that was already counted is also counted as an error; an uncounted one keeps whatever
// Error its caller set.
TModbusAdu& Refuse(TModbusAdu& adu, int code) {
    adu.Action = TModbusAction::Reply;
    adu.Exception = code;
    adu.Error = adu.Counted || adu.Error;
    return adu;
}

int PrepareModbusRequest(bool isRead, int registerNumber, int count, int varsPerDevice, int maxDevices,
                         int projects, TModbusRequest& request) {
    // A variable takes two registers starting at an even 0-based offset, so an odd offset or count
    // is refused; register 1, count 4 gives r 0, g0 0, n 2.
    const int r = registerNumber - 1;
    if (r < 0 || r % 2 != 0 || count <= 0 || count % 2 != 0 || varsPerDevice <= 0) {
        return kModbusIllegalAddress;
    }
    const int g0 = r / 2;
    const int n = count / 2;
    // Projects have no gaps: when the project of the last variable is reachable, so are those before.
    const int lastDevice = (g0 + n - 1) / varsPerDevice;
    if (lastDevice >= maxDevices || lastDevice >= projects) {
        return kModbusIllegalAddress;
    }
    // Registers is kept from the existing request, and Exception starts at 0.
    request = TModbusRequest{g0, n, isRead, 0, request.Registers};
    return 0;
}

// The register range of a read (function 3: address, quantity) or a write (function 16: address,
// quantity, byte count, values), checked against the protocol's limits, then by the map: 0 or the
// exception code.
int CheckRange(TModbusAdu& adu, std::span<const std::uint8_t> pdu, const TModbusGeometry& geometry) {
    // Set before any check, so a refusal below still counts as a request and Refuse also counts it
    // as an error.
    adu.Counted = true;
    adu.Address = Be16(pdu, 1);
    adu.Quantity = Be16(pdu, 3);
    const int most = adu.IsRead ? MODBUS_MAX_READ_REGISTERS : MODBUS_MAX_WRITE_REGISTERS;
    // For function 16, the byte count at pdu[5] must be twice the quantity; DecodeRegisters has
    // already made sure the PDU holds that many bytes.
    const bool bytesFit = adu.IsRead || pdu[5] == 2 * adu.Quantity;
    if (adu.Quantity < 1 || adu.Quantity > most || !bytesFit) {
        return kModbusIllegalValue;
    }
    // The range may end exactly at 65536: address 65535 with quantity 1 passes, with quantity 2 it
    // is refused.
    if (adu.Address + adu.Quantity > kAddressSpace) {
        return kModbusIllegalAddress;
    }
    // Adding 1 turns the 0-based wire address into the 1-based register number that the map's
    // check expects.
    return adu.IsRead ? PrepareModbusRead(adu.Address + 1, adu.Quantity, geometry.VarsPerDevice,
                                          geometry.MaxDevices, geometry.Projects, adu.Request)
                      : PrepareModbusWrite(adu.Address + 1, adu.Quantity, geometry.VarsPerDevice,
                                           geometry.MaxDevices, geometry.Projects, adu.Request);
}

// Functions 3 and 16; a PDU whose size does not fit its function is dropped.
TModbusAdu& DecodeRegisters(TModbusAdu& adu, std::span<const std::uint8_t> pdu,
                            const TModbusGeometry& geometry) {
    adu.IsRead = adu.Function == MODBUS_FC_READ_HOLDING_REGISTERS;
    // The write size is checked against the six head bytes before pdu[5] is read, so a short PDU
    // never reads past its end.
    const bool framed = adu.IsRead
                            ? pdu.size() == kReadPduSize
                            : pdu.size() >= kWriteHeadPduSize && pdu.size() == kWriteHeadPduSize + pdu[5];
    // Action stays Drop, which makes DecodeModbusStream give up the stream.
    if (!framed) {
        return adu;
    }
    const int code = CheckRange(adu, pdu, geometry);
    if (code != 0) {
        return Refuse(adu, code);
    }
    if (adu.IsRead) {
        // A read gets zeroed room for the answer; a write takes its values from the big-endian PDU
        // into host order.
        adu.Words.assign(adu.Quantity, 0);
    } else {
        adu.Words.reserve(adu.Quantity);
        for (std::size_t i = 0; i < adu.Quantity; ++i) {
            adu.Words.push_back(Be16(pdu, kWriteHeadPduSize + 2 * i));
        }
    }
    adu.Action = TModbusAction::Execute;
    return adu;
}

}  // namespace

TModbusGeometry ModbusGeometryFor(std::size_t projects) {
    const int n = static_cast<int>(projects);
    // Both shapes give 64000 registers within the 65536 addresses: 32 x 1000 x 2 and 320 x 100 x
    // 2.
    return projects <= 32 ? TModbusGeometry{1000, 32, n} : TModbusGeometry{100, 320, n};
}

int PrepareModbusRead(int registerNumber, int count, int varsPerDevice, int maxDevices, int projects,
                      TModbusRequest& request) {
    return PrepareModbusRequest(true, registerNumber, count, varsPerDevice, maxDevices, projects, request);
}

int PrepareModbusWrite(int registerNumber, int count, int varsPerDevice, int maxDevices, int projects,
                       TModbusRequest& request) {
    return PrepareModbusRequest(false, registerNumber, count, varsPerDevice, maxDevices, projects, request);
}

std::ptrdiff_t ModbusAduLength(std::span<const std::uint8_t> stream) {
    // Six bytes (transaction id, protocol id, length) are enough to know the frame size.
    if (stream.size() < kMbapSize - 1) {
        return 0;
    }
    const int length = Be16(stream, 4);
    if (Be16(stream, 2) != 0 || length < kMinMbapLength || length > kMaxMbapLength) {
        return -1;
    }
    // The length covers the unit id and the PDU: a read has length 6, which makes a 12-byte ADU.
    return static_cast<std::ptrdiff_t>(kMbapSize - 1) + length;
}

TModbusAdu DecodeModbusAdu(std::span<const std::uint8_t> adu, const TModbusGeometry& geometry) {
    TModbusAdu out;
    // Only a span of exactly one whole ADU is decoded; anything else stays Drop.
    if (ModbusAduLength(adu) != static_cast<std::ptrdiff_t>(adu.size())) {
        return out;
    }
    out.TransactionId = Be16(adu, 0);
    out.Unit = adu[6];
    out.Function = adu[7];
    const std::span<const std::uint8_t> pdu = adu.subspan(kMbapSize);
    // A wrong unit is refused before the function is looked at, and it counts neither as a request
    // nor as an error.
    if (out.Unit != kModbusUnitId) {
        return Refuse(out, kModbusGatewayTargetFailed);
    }
    switch (out.Function) {
        case MODBUS_FC_READ_HOLDING_REGISTERS:
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
            return DecodeRegisters(out, pdu, geometry);
        case MODBUS_FC_WRITE_SINGLE_REGISTER: {
            if (pdu.size() != kWriteSinglePduSize) {
                return out;
            }
            // One register is half a variable: a counted write, refused like an odd count.
            out.IsRead = false;
            out.Counted = true;
            out.Address = Be16(pdu, 1);
            out.Quantity = 1;
            return Refuse(out, kModbusIllegalAddress);
        }
        case MODBUS_FC_READ_COILS:
        case MODBUS_FC_READ_DISCRETE_INPUTS:
            // Coil and discrete-input requests count as errors of their read or write pair but not
            // as requests; unknown functions count as neither.
            out.IsRead = true;
            out.Error = true;
            return Refuse(out, kModbusIllegalFunction);
        case MODBUS_FC_WRITE_SINGLE_COIL:
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
            out.IsRead = false;
            out.Error = true;
            return Refuse(out, kModbusIllegalFunction);
        default:
            return Refuse(out, kModbusIllegalFunction);
    }
}

std::ptrdiff_t DecodeModbusStream(std::span<const std::uint8_t> stream, const TModbusGeometry& geometry,
                                  std::vector<TModbusAdu>& adus) {
    std::size_t used = 0;
    while (true) {
        const std::span<const std::uint8_t> rest = stream.subspan(used);
        const std::ptrdiff_t length = ModbusAduLength(rest);
        if (length < 0) {
            return -1;
        }
        // A partial header or an incomplete ADU ends the loop; the caller discards used bytes and
        // keeps the rest until more arrives.
        if (length == 0 || static_cast<std::size_t>(length) > rest.size()) {
            return static_cast<std::ptrdiff_t>(used);
        }
        TModbusAdu adu = DecodeModbusAdu(rest.first(static_cast<std::size_t>(length)), geometry);
        // The ADU was delimited, but its PDU does not fit its function, so the stream cannot be
        // followed; ADUs already pushed stay in adus.
        if (adu.Action == TModbusAction::Drop) {
            return -1;
        }
        adus.push_back(std::move(adu));
        used += static_cast<std::size_t>(length);
    }
}

void AppendModbusAnswer(std::vector<std::uint8_t>& out, const TModbusAdu& adu) {
    const bool isRead = adu.Function == MODBUS_FC_READ_HOLDING_REGISTERS;
    std::size_t pduSize = 2;  // exception: function | 0x80, code
    if (adu.Exception == 0) {
        pduSize = isRead ? 2 + 2 * adu.Words.size() : 5;
    }
    PutBe16(out, adu.TransactionId);
    PutBe16(out, 0);
    // The length counts the unit id plus the PDU: a read of 4 registers gives 1 + 2 + 8 = 11.
    PutBe16(out, static_cast<std::uint16_t>(1 + pduSize));
    out.push_back(adu.Unit);
    if (adu.Exception != 0) {
        out.push_back(static_cast<std::uint8_t>(adu.Function | 0x80));
        out.push_back(static_cast<std::uint8_t>(adu.Exception));
    } else if (isRead) {
        out.push_back(adu.Function);
        // This fits in a byte because CheckRange limits reads to 125 registers, at most 250 bytes.
        out.push_back(static_cast<std::uint8_t>(2 * adu.Words.size()));
        for (const std::uint16_t word : adu.Words) {
            PutBe16(out, word);
        }
    } else {
        out.push_back(adu.Function);
        // A write confirmation echoes the 0-based start address and the register count.
        PutBe16(out, adu.Address);
        PutBe16(out, adu.Quantity);
    }
}
