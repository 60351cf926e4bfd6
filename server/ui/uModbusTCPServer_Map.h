#pragma once

// The Modbus register map over the run-time variables: two holding registers per variable (low
// word first), a 32-bit float for float variables and a truncated 32-bit integer otherwise.

#include <QStringList>

#include <cstdint>

class TVekMain;

// Modbus exception codes the gateway answers with.
constexpr int kModbusIllegalAddress = 2;
constexpr int kModbusDeviceBusy = 6;

// One request handed from a connection thread to the main thread.
struct TModbusRequest {
    int FirstVar = 0;  // global variable index g0
    int Count = 0;     // variables
    bool IsRead = true;
    int Exception = 0;
    std::uint16_t* Registers = nullptr;  // 2 x Count words, host order
};

// The checks made on the connection thread before the hand-over: 0 and the request filled in, or
// the exception code. registerNumber counts from 1, as the register table shows addresses.
int PrepareModbusRead(int registerNumber, int count, int varsPerDevice, int maxDevices, int projects,
                      TModbusRequest& request);
int PrepareModbusWrite(int registerNumber, int count, TModbusRequest& request);

// Runs a request on the main thread against the server's projects; sets request.Exception.
void ExecuteModbusRequest(TVekMain& server, TModbusRequest& request);

// The exported register table: an HTML page as lines.
QStringList ModbusAddressTable(const TVekMain& server);
