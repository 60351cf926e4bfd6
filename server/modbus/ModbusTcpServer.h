#pragma once

// The gateway's Modbus TCP server. One thread serves the listening socket (made by libmodbus) and
// every connection with poll: it frames each connection's byte stream into ADUs, decodes and checks
// them (ModbusRequest), answers what it can answer itself, and runs each round's requests that touch
// variables under the core lock, which keeps the main thread out of the run-time core meanwhile.
// A connection whose stream cannot be framed is closed; all others go on being served.

#include "server/modbus/ModbusRequest.h"
#include "server/modbus/ModbusSettings.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class TVekMain;

// Request counters; the server thread counts, the panel shows and clears them.
struct TModbusCounters {
    std::atomic<std::uint32_t> ReadCount{0};
    std::atomic<std::uint32_t> WriteCount{0};
    std::atomic<std::uint32_t> ReadErrors{0};
    std::atomic<std::uint32_t> WriteErrors{0};

    void Clear();
};

// Counters for monitoring, process-wide and never cleared (they outlive a gateway that is stopped
// and started again): requests answered by function code, with or without an exception, and the
// connections open now.
class TModbusMetrics {
  public:
    void CountAnswer(std::uint8_t function, bool exception) {
        answers_[function][exception ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
    }
    std::uint64_t Answers(std::uint8_t function, bool exception) const {
        return answers_[function][exception ? 1 : 0].load(std::memory_order_relaxed);
    }
    std::atomic<std::int64_t> Connections{0};

  private:
    std::atomic<std::uint64_t> answers_[256][2] = {};
};
TModbusMetrics& ModbusMetrics();

class TModbusTcpServer {
  public:
    // Connections served at once. A new connection beyond them takes the place of the one that
    // has been quiet longest, which is closed.
    static constexpr std::size_t kMaxConnections = 128;
    // TCP keep-alive of accepted connections: first probe after this many idle seconds, then
    // every kKeepAliveIntervalS, closed after kKeepAliveProbes unanswered probes.
    static constexpr int kKeepAliveIdleS = 60;
    static constexpr int kKeepAliveIntervalS = 10;
    static constexpr int kKeepAliveProbes = 3;

    // main is the prepared server main object; it outlives this object. Without settings, those of
    // the store (ReadModbusSettings); a stored value that cannot be used is logged as an error and
    // its default taken.
    explicit TModbusTcpServer(TVekMain& main);
    TModbusTcpServer(TVekMain& main, const TModbusSettings& settings);
    ~TModbusTcpServer();
    TModbusTcpServer(const TModbusTcpServer&) = delete;
    TModbusTcpServer& operator=(const TModbusTcpServer&) = delete;

    // Listens on the port on all interfaces and starts the server thread. False, with the reason in
    // `why`, when the port cannot be had (typically in use). Port 0 takes a free port (Port()).
    bool Start(int port, std::string* why = nullptr);
    // Stops and joins the server thread and closes every socket. A round waiting for the core lock
    // is abandoned, so this may be called by a thread that holds the lock.
    void Stop();

    bool IsActive() const { return thread_.joinable(); }
    int Port() const { return port_; }
    const TModbusSettings& Settings() const { return settings_; }
    // Connections open now.
    std::size_t Connections() const { return connectionCount_.load(); }

    TModbusCounters Counters;

  private:
    struct TConnection;

    void Run();
    void Accept();
    // Marks the least recently active open connection for closing; false when there is none.
    bool EvictQuietest();
    // Reads what arrived and decodes every whole ADU; false when the connection must close.
    bool Receive(TConnection& c);
    void Count(bool isRead, bool request, bool error);
    // Runs the requests under the core lock; false when the server is stopping. A request whose
    // run fails gets exception 4 alone; the others and the server go on.
    bool Execute(const std::vector<TModbusRequest*>& batch);
    // Answers every decoded ADU of the round in order and sends what the socket takes.
    void Answer(TConnection& c);
    // False when the connection failed.
    static bool Flush(TConnection& c);
    // The connections open now, also in the process-wide metrics.
    void SetConnectionCount(std::size_t count);

    TVekMain& main_;
    const TModbusGeometry geometry_;
    const TModbusSettings settings_;
    int listener_ = -1;
    int wake_ = -1;  // eventfd that interrupts poll for Stop()
    int port_ = 0;
    std::vector<std::unique_ptr<TConnection>> connections_;
    std::atomic<std::size_t> connectionCount_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};
