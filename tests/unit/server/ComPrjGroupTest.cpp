// Serial and LAN projects: the pure rules (line timing, addresses, read chunks), the cycle hand-over
// on the main thread, and whole worker cycles against a device peer in this test over loopback UDP
// and over a pseudo-terminal.

#include "link/ServerLog.h"
#include "platform/Dispatcher.h"
#include "platform/Registry.h"
#include "server/core/UnitComPrjGroup.h"
#include "server/core/UnitOpcServerMain.h"
#include "support/TestEnv.h"
#include "unit/link/LinkFakes.h"
#include "unit/link/LoopbackPeer.h"
#include "unit/server/CoreTestSupport.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QScopeGuard>
#include <map>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

using linktest::Data;

namespace {

// Dictionary checksum used on both sides. MakeProject gives it to the project as DictCheckSum, and
// TestDevice::ConnectAck reports it by default. A connect therefore passes the dictionary check
// unless a test hands ConnectAck a different checksum.
const QString kDigest = QStringLiteral("00112233445566778899AABBCCDDEEFF");
// Default bound for RunUntil, in ms. A wait ends as soon as its condition holds, so the bound only
// matters when the expected state never comes.
constexpr int kWaitMs = 30000;

// ---- the device peer ------------------------------------------------------------------------------

// What the device answers to one request: raw frames (a serial frame may carry a wrong check).
using DeviceHandler = std::function<std::vector<QByteArray>(const TQmPacket& request)>;

// Only the first Length bytes count. The buffer behind them may be larger, and whatever lies past
// Length never goes on the wire.
QByteArray Bytes(const TQmPacket& p) {
    return QByteArray(reinterpret_cast<const char*>(p.Buf.data()), p.Length);
}

// The reply carries the request's own SessionID back. On serial that is the slave address 7 set by
// MakeProject; on LAN it is the LAN session.
TQmPacket ReplyTo(const TQmPacket& request, std::uint16_t type, const QByteArray& data = {}) {
    return linktest::Harness::Reply(request, type, data, request.SessionID());
}

// A reply as it travels on the serial line: the frame check in the RemoteID field.
QByteArray SerialFrame(TQmPacket reply, bool goodCheck = true) {
    // The reply is taken by value, so setting RemoteID does not touch the caller's packet. XOR
    // with the nonzero 0x5A5A always changes the value, so goodCheck=false gives a check that
    // never equals FrameCheck.
    reply.SetRemoteID(static_cast<std::uint32_t>(FrameCheck(reply) ^ (goodCheck ? 0 : 0x5A5A)));
    return Bytes(reply);
}

// Bit-packed values, least significant bit first.
struct BitStream {
    // The packed output. A fresh zero byte is appended each time bits reaches a multiple of 8, so
    // bytes always holds bits/8 bytes, rounded up.
    QByteArray bytes;
    // Total number of bits written so far; it gives the byte index and the bit position of the
    // next bit.
    int bits = 0;
    // Writes the low `width` bits of value, lowest first, and continues where the last Put
    // stopped. Example: Put(1,1) gives byte 0x01; then Put(5,3) sets bits 1 and 3, giving 0x0B
    // with bits=4.
    void Put(std::uint32_t value, int width) {
        for (int i = 0; i < width; ++i, ++bits) {
            if (bits % 8 == 0) {
                bytes.append('\0');
            }
            if ((value >> i) & 1u) {
                bytes[bits / 8] = static_cast<char>(bytes[bits / 8] | (1 << (bits % 8)));
            }
        }
    }
};

// A device with one IO client; variables by position: network type, raw value, valid.
struct DeviceVar {
    // Defaults are network type 4, raw value 0 and valid. The raw value is put on the wire with
    // the bit width NetTypeBits gives for netType.
    int netType = 4;
    std::uint32_t raw = 0;
    bool valid = true;
};

// Builds the device's answers from a fixed variable list. A variable's position in the list is the
// ID a read request names.
class TestDevice {
  public:
    // packetSize goes into the connect acknowledgement. The project sizes its read chunks from it,
    // so 64 here yields the three-run reads that the bulk-read test expects.
    TestDevice(std::vector<DeviceVar> vars, int packetSize = 1024)
        : vars_(std::move(vars)), packetSize_(packetSize) {}

    // IOConnectACK with the session parameters and the checksum.
    TQmPacket ConnectAck(const TQmPacket& request, const QString& checksum = kDigest) const {
        // The variable count in the acknowledgement is the device's count, not the project's.
        // Reads stop there, as in the "device count" chunk case.
        const int count = static_cast<int>(vars_.size());
        return ReplyTo(request, ptIOConnectACK, coretest::ConnectAckData(checksum, packetSize_, count));
    }

    // IOReadExACK for the runs of the request; errorCount < 0 means the true count of the bitmap.
    TQmPacket ReadExAck(const TQmPacket& request, int errorCount = -1) const {
        // The request data is a sequence of 4-byte runs: a 16-bit first ID, then a 16-bit count.
        // Each run is expanded into its IDs in order, so runs (0,9) and (9,9) give IDs 0 through
        // 17.
        std::vector<int> ids;
        for (int offset = 0; offset + 4 <= request.DataLen(); offset += 4) {
            for (int i = 0; i < request.DataU16(offset + 2); ++i) {
                ids.push_back(request.DataU16(offset) + i);
            }
        }
        const int n = static_cast<int>(ids.size());
        // One bitmap bit per requested variable, in request order, 16 per word. With 11 IDs that
        // is one word; with 17 it is two.
        std::vector<std::uint16_t> bitmap(static_cast<std::size_t>((n + 15) / 16));
        int invalid = 0;
        BitStream values;
        for (int i = 0; i < n; ++i) {
            const DeviceVar& v = vars_[static_cast<std::size_t>(ids[static_cast<std::size_t>(i)])];
            if (!v.valid) {
                bitmap[static_cast<std::size_t>(i / 16)] |= static_cast<std::uint16_t>(1u << (i % 16));
                ++invalid;
            }
            // Invalid variables still add their bits to the stream. Every later value therefore
            // keeps its position, and the decode test depends on this.
            values.Put(v.raw, NetTypeBits(v.netType));
        }
        Data d;
        // The error count is the true number of set bits unless errorCount forces another number.
        // A forced count lets a test send a count that disagrees with the bitmap.
        d.u16(errorCount < 0 ? invalid : errorCount);
        // Bitmap words are sent only when some bit is set or a positive count is forced. With
        // every variable valid, the reply holds just a zero count and the values.
        if (invalid != 0 || errorCount > 0) {
            for (std::uint16_t word : bitmap) {
                d.u16(word);
            }
        }
        // The packed values follow the count and the optional bitmap, appended through
        // Data::text8.
        d.text8(values.bytes);
        return ReplyTo(request, ptIOReadExACK, d.bytes);
    }

  private:
    std::vector<DeviceVar> vars_;
    int packetSize_;
};

// Runs a device handler on its own thread and keeps every request it got.
class PeerBase {
  public:
    virtual ~PeerBase() = default;

    // Returns a copy under the lock, so a caller can go through it while the peer keeps receiving.
    std::vector<TQmPacket> Requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Filters one snapshot by packet type. Calling it twice may give different lists while the
    // peer still runs.
    std::vector<TQmPacket> RequestsOf(std::uint16_t type) const {
        std::vector<TQmPacket> of;
        for (const TQmPacket& p : Requests()) {
            if (p.Type() == type) {
                of.push_back(p);
            }
        }
        return of;
    }
    // Steady-clock time (ms) of each request, in order.
    std::vector<std::int64_t> Times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }

  protected:
    // The request is recorded before the handler runs. A request the handler answers with nothing
    // is therefore still counted; the silent-device tests count connects and reads this way.
    std::vector<QByteArray> Handle(const TQmPacket& request) {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            times_.push_back(platform::SystemClock().NowMs());
        }
        return handler_(request);
    }
    // Sets the flag and joins. Each peer loop waits at most 20 ms per pass, so it sees the flag
    // quickly. Derived destructors call this first, while the socket or descriptors the thread
    // uses still exist.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // Set by the derived constructor before the thread starts, and only read afterwards.
    DeviceHandler handler_;
    // Checked by the peer thread on every pass of its loop.
    std::atomic<bool> stop_{false};
    std::thread thread_;

  private:
    // Mutable, so that the const accessors can lock it.
    mutable std::mutex mutex_;
    std::vector<TQmPacket> requests_;
    std::vector<std::int64_t> times_;
};

class UdpPeer : public PeerBase {
  public:
    // Receives with a 20 ms timeout so the loop can notice stop_. Each datagram becomes one
    // request, and each reply goes back to the sender's port.
    explicit UdpPeer(DeviceHandler handler) {
        handler_ = std::move(handler);
        thread_ = std::thread([this] {
            while (!stop_) {
                std::uint16_t from = 0;
                const auto datagram = socket_.Receive(&from, std::chrono::milliseconds(20));
                if (!datagram) {
                    continue;
                }
                TQmPacket request;
                std::copy(datagram->begin(), datagram->end(), request.Buf.begin());
                // Length comes from the datagram size, not from the header. Bytes() and DataLen()
                // then see exactly what arrived.
                request.Length = static_cast<int>(datagram->size());
                // Each frame the handler returns is sent as a datagram of its own. An empty vector
                // sends nothing, which is how the tests make the device silent.
                for (const QByteArray& reply : Handle(request)) {
                    socket_.SendTo(from, reply);
                }
            }
        });
    }
    // Stop joins the thread before socket_ is destroyed, because the thread uses socket_.
    ~UdpPeer() override { Stop(); }
    std::uint16_t Port() const { return socket_.Port(); }

  private:
    linktest::LoopbackPeer socket_;
};

// The device end of a pseudo-terminal whose other end is mapped to COMn.
class PtyPeer : public PeerBase {
  public:
    // Opens a pseudo-terminal and writes the slave's device name into the registry as COMn. The
    // project, opening COMn, then reaches the slave end while this thread serves the master end.
    // Setup failures are reported with EXPECT.
    PtyPeer(int comNumber, DeviceHandler handler) {
        handler_ = std::move(handler);
        char name[128] = {};
        EXPECT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        platform::Registry reg(platform::RegRoot::LocalMachine);
        EXPECT_TRUE(reg.OpenKey(QStringLiteral("Software\\VEKOPC\\SerialPorts"), true));
        EXPECT_TRUE(reg.WriteString(QStringLiteral("COM%1").arg(comNumber), QString::fromLatin1(name)));
        thread_ = std::thread([this] { Serve(); });
    }
    // The thread is stopped before the descriptors close, so Serve never polls a closed
    // descriptor.
    ~PtyPeer() override {
        Stop();
        ::close(master_);
        ::close(slave_);
    }

  private:
    // Bytes collect in `pending` because a frame can arrive split over several reads, or several
    // frames can arrive in one read. A frame's length is the header size plus the DataLen its
    // header states.
    void Serve() {
        QByteArray pending;
        while (!stop_) {
            pollfd readable{master_, POLLIN, 0};
            // A 20 ms poll timeout keeps stop_ checked when the line is quiet. A read of zero or
            // less is simply skipped.
            if (::poll(&readable, 1, 20) != 1) {
                continue;
            }
            char buffer[2048];
            const ssize_t n = ::read(master_, buffer, sizeof(buffer));
            if (n <= 0) {
                continue;
            }
            pending.append(buffer, n);
            // Takes as many whole frames as `pending` holds. A partial frame stays until more
            // bytes arrive.
            while (pending.size() >= TQmPacket::kHeaderSize) {
                TQmPacket request;
                // The header is copied first only to learn DataLen. If kHeaderSize+DataLen bytes
                // are not there yet, the loop waits. A header with DataLen 4 needs kHeaderSize+4
                // bytes.
                std::copy(pending.begin(), pending.begin() + TQmPacket::kHeaderSize, request.Buf.begin());
                const int total = TQmPacket::kHeaderSize + request.DataLen();
                if (pending.size() < total) {
                    break;
                }
                std::copy(pending.begin(), pending.begin() + total, request.Buf.begin());
                request.Length = total;
                // Removing the consumed bytes puts the next frame's header at offset 0.
                pending.remove(0, total);
                for (const QByteArray& reply : Handle(request)) {
                    // Replies are written to the master end and arrive at the project's end of the
                    // line. A short write fails the test.
                    EXPECT_EQ(::write(master_, reply.constData(), static_cast<std::size_t>(reply.size())),
                              reply.size());
                }
            }
        }
    }

    int master_ = -1;
    int slave_ = -1;  // kept open so that the line never hangs up while the project reopens it
};

// ---- projects without a configuration file --------------------------------------------------------

// The context of the projects of these tests: cycles at most every 50 ms.
coretest::TOwnServerContext& Own() {
    // One context, shared by every test that uses Own() and by RunUntil's lock. MinCycleMs is set
    // to 50 on each call, so a change made by a test does not carry over.
    static coretest::TOwnServerContext own;
    own.Settings.MinCycleMs = 50;
    return own;
}

// Variables v0, v1, ... with configured IDs 10, 20, ... and the given network types; data type
// 3 (float) for network type 8, otherwise 2 (integer).
template <class Prj>
std::unique_ptr<Prj> MakeProject(const std::vector<int>& netTypes,
                                 const TServerContext& context = Own().Context) {
    // No parent. The name "dev" shows up in link log lines such as NetClient:dev:Error. ComSlaveID
    // 7 is the session ID on serial frames. The digest matches the device's default.
    auto prj = std::make_unique<Prj>(nullptr, context);
    prj->Name = QStringLiteral("dev");
    prj->DictCheckSum = kDigest;
    prj->ComSlaveID = 7;
    prj->IOServers.push_back(prj->NewIOServer());
    // The tests use the new IO server as a TVekThreadIOServer.
    auto& io = static_cast<TVekThreadIOServer&>(*prj->IOServers.back());
    io.Name = QStringLiteral("Main");
    for (std::size_t i = 0; i < netTypes.size(); ++i) {
        // Configured IDs are 10, 20, 30, ..., not positions. Preparing a cycle renumbers the items
        // from 0, as the first hand-over test checks.
        const int type = netTypes[i] == 8 ? 3 : 2;
        io.Vars.push_back(TOpcCfgVar{static_cast<int>(10 * (i + 1)), QStringLiteral("v%1").arg(i), type, 0,
                                     netTypes[i], false});
    }
    // Called after Vars is filled, so VarItems[i] lines up with Vars[i]; tests index both by the
    // same i.
    io.BuildVarItems();
    return prj;
}

// Raw values start at 100, so variable 1 reads as 101 and variable 3 as 103, as the serial and
// silent-write tests expect.
std::vector<DeviceVar> IntegerVars(int count, bool valid = true) {
    std::vector<DeviceVar> vars;
    for (int i = 0; i < count; ++i) {
        vars.push_back(DeviceVar{4, static_cast<std::uint32_t>(100 + i), valid});
    }
    return vars;
}

// Turns the device's variables into the project's network types, so project and device agree
// position by position.
std::vector<int> NetTypesOf(const std::vector<DeviceVar>& vars) {
    std::vector<int> types;
    for (const DeviceVar& v : vars) {
        types.push_back(v.netType);
    }
    return types;
}

// Steps the project every 20 ms and runs the event loop (the worker's reports) until cond holds.
bool RunUntil(TVekThreadPrjGroup& prj, const std::function<bool()>& cond, int ms = kWaitMs) {
    // Each step runs Tick under Own().Lock, then processEvents to deliver the reports the worker
    // queued for the main thread, then sleeps 5 ms. The condition is checked once more at the end,
    // so a success reached right at the deadline still counts.
    const QDeadlineTimer deadline(ms);
    while (!cond() && !deadline.hasExpired()) {
        {
            std::lock_guard lock(Own().Lock);
            prj.Tick();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// True once the project is running and at least `cycles` read cycles have been applied. Write-only
// cycles do not raise ReadAllCount.
bool CycleApplied(const TVekThreadPrjGroup& prj, std::int64_t cycles = 1) {
    return prj.NetState == nsRunning && prj.ThreadIO().ReadAllCount >= cycles;
}

}  // namespace

// ---- pure rules -------------------------------------------------------------------------------------

TEST(ComPrjRules, SerialLineTiming) {
    // Each msPerByte in the table equals 10000/baud, which is ten bit times per byte: 10000/9600 ≈
    // 1.0417. Each wait lies above the plain transfer time; 64 bytes at 9600 take about 66.7 ms
    // against an expected 73.
    const struct {
        int baud;
        double msPerByte;
        int length;
        int waitMs;
    } cases[] = {{9600, 1.0417, 64, 73},
                 {19200, 0.5208, 64, 36},
                 {115200, 0.0868, 1536, 146},
                 {110, 90.9091, 16, 1600}};
    for (const auto& c : cases) {
        EXPECT_NEAR(MsPerByteOf(c.baud), c.msPerByte, 1e-4) << c.baud;
        EXPECT_EQ(LineWaitMs(c.length, MsPerByteOf(c.baud)), c.waitMs) << c.baud;
    }
    // A baud of 0 yields 0 ms per byte rather than a division by zero.
    EXPECT_EQ(MsPerByteOf(0), 0.0);
}

// Without a port, the default 7250 applies. Surrounding blanks are trimmed. The port must lie in
// 1..65535 and be all digits. An empty host or port, or a second colon, is refused.
TEST(ComPrjRules, LanAddressForms) {
    const struct {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {{"plc.local", true, "plc.local", 7250},
                 {"192.168.1.20:9000", true, "192.168.1.20", 9000},
                 {" host:1 ", true, "host", 1},
                 {"host:65535", true, "host", 65535},
                 {"", false, "", 0},
                 {"host:", false, "", 0},
                 {":9000", false, "", 0},
                 {"host:9000:1", false, "", 0},
                 {"host:0", false, "", 0},
                 {"host:65536", false, "", 0},
                 {"host:90x", false, "", 0}};
    for (const auto& c : cases) {
        QString host = QStringLiteral("unchanged");
        int port = -1;
        // ASSERT stops at the first wrong verdict. Host and port are compared only on success,
        // because a failed parse may leave them in any state.
        ASSERT_EQ(ParseLanAddress(QString::fromLatin1(c.text), host, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, QString::fromLatin1(c.host)) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

TEST(ComPrjRules, ReadChunksFollowThePacketSize) {
    // Room for values and bitmap = packet size - 52; values are counted in 16-bit words, the bitmap
    // covers all configured variables in 16-bit words; the entry that crosses the room stays.
    const struct {
        const char* name;
        std::vector<int> netTypes;
        std::size_t deviceVars;
        int packetSize;
        std::vector<std::size_t> chunks;
    } cases[] = {
        // 1000 floats, room 972, bitmap 126 bytes: 4k + 126 > 972 first at k = 212.
        {"floats", std::vector<int>(1000, 8), 1000, 1024, {212, 212, 212, 212, 152}},
        // 1000 bits take 126 bytes: everything in one request.
        {"bits", std::vector<int>(1000, 1), 1000, 1024, {1000}},
        // 8-bit values in 16-bit words plus a 4-byte bitmap against a room of 12: 9 values take
        // 10 bytes, the ninth crosses and stays.
        {"bytes in a small packet", std::vector<int>(20, 5), 20, 64, {9, 9, 2}},
        // The device has fewer variables than configured: only its count is read.
        {"device count", std::vector<int>(10, 4), 6, 1024, {6}},
        // A packet smaller than the reserve: one variable per request.
        {"tiny packet", std::vector<int>(3, 3), 3, 40, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        // Each entry's Id is its position, and only NetType varies. ReadChunkEnd decides from the
        // types alone.
        std::vector<TVekReadEntry> entries;
        for (int type : c.netTypes) {
            entries.push_back(TVekReadEntry{nullptr, static_cast<int>(entries.size()), 0.0, false, type});
        }
        std::vector<std::size_t> chunks;
        // Drives ReadChunkEnd as a worker would. Each call returns the exclusive end of the chunk
        // starting at `first`, never past deviceVars; the last argument is the configured count
        // the bitmap covers. Every chunk holds at least one entry, as the tiny-packet case shows,
        // so the loop ends.
        for (std::size_t first = 0; first < c.deviceVars;) {
            const std::size_t end = ReadChunkEnd(entries, first, c.deviceVars, c.packetSize, entries.size());
            chunks.push_back(end - first);
            first = end;
        }
        EXPECT_EQ(chunks, c.chunks) << c.name;
    }
}

// ---- main-thread hand-over ----------------------------------------------------------------------------

namespace {

// Projects whose cycles are handed over by hand on a fake clock: the test plays the worker, whose
// link is open and checked (it waits for cycles), and applies its reports.
class HandOver : public ::testing::Test {
  protected:
    // A pace long enough that the 150 ms write-collection window fits inside one read interval
    // several times.
    static constexpr int kMinCycleMs = 500;

    // The link context reads time from clock_, so Tick's due times follow clock_.Advance and
    // clock_.Set only.
    HandOver() {
        own_.Context.Link.Clock = &clock_;
        own_.Settings.MinCycleMs = kMinCycleMs;
    }
    template <class Prj = TVekLanPrjGroup>
    std::unique_ptr<Prj> Project(const std::vector<int>& netTypes) {
        auto prj = MakeProject<Prj>(netTypes, own_.Context);
        // Set on the project as well, so the project's own value and the settings agree.
        prj->MinCycleMs = kMinCycleMs;
        prj->NetState = nsRunning;  // an attempt is under way
        // Stands for the worker having opened the link and checked the dictionary; the test clears
        // it to show no cycle is prepared without it.
        prj->LinkReady = true;
        return prj;
    }
    // Steps the project every 20 ms until it prepares a cycle or `ms` have passed; the time (from
    // now) at which it did, or -1.
    static std::int64_t TickUntilPrepared(TVekThreadPrjGroup& prj, platform::FakeClock& clock, int ms) {
        for (int waited = 0; waited <= ms; waited += 20) {
            prj.Tick();
            if (prj.CycleState.load() == TVekThreadPrjGroup::kCyclePrepared) {
                return waited;
            }
            clock.Advance(20);
        }
        return -1;
    }
    std::int64_t TickUntilPrepared(TVekThreadPrjGroup& prj, int ms) {
        return TickUntilPrepared(prj, clock_, ms);
    }

    // The fake clock starts at 100000 ms, so no time in these tests sits at zero.
    platform::FakeClock clock_{100000};
    coretest::TOwnServerContext own_;
};

}  // namespace

TEST_F(HandOver, PreparingNumbersTheVariablesAndTakesTheQueuedWrites) {
    // A float, an integer and a bit variable. Preparing must take the network type of each into
    // ReadList.
    auto prj = Project({8, 4, 1});
    TVekThreadIOServer& io = prj->ThreadIO();
    io.WriteVar(*io.VarItems[1], 7);
    io.WriteVar(*io.VarItems[0], 2.5);
    io.WriteVar(*io.VarItems[1], -3);
    // WriteCnt counts the queued writes per variable, so two writes to variable 1 give 2.
    EXPECT_EQ(io.VarItems[1]->WriteCnt, 2);
    prj->Tick();  // the first read cycle is due at once and takes the writes, collected or not

    EXPECT_EQ(prj->CycleState.load(), TVekThreadPrjGroup::kCyclePrepared);
    // After preparing, Id is the position, not the configured 10, 20, 30. Every WriteCnt is back
    // to 0 because the queue now sits in WriteList.
    for (std::size_t i = 0; i < io.VarItems.size(); ++i) {
        EXPECT_EQ(io.VarItems[i]->Id, static_cast<int>(i)) << "configured ID " << io.Vars[i].ID;
        EXPECT_EQ(io.VarItems[i]->WriteCnt, 0);
    }
    ASSERT_EQ(io.WriteList.size(), 3u);
    const struct {
        int id;
        double value;
    } writes[] = {{1, 7.0}, {0, 2.5}, {1, -3.0}};
    // WriteList keeps the order of the WriteVar calls, with positions as IDs and nothing marked
    // Sent yet.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(io.WriteList[i].Id, writes[i].id);
        EXPECT_EQ(io.WriteList[i].Value, writes[i].value);
        EXPECT_FALSE(io.WriteList[i].Sent);
    }
    EXPECT_TRUE(io.WriteQueue.empty());
    ASSERT_EQ(io.ReadList.size(), 3u);
    // Read entries start invalid. The worker fills in Value and Valid.
    EXPECT_EQ(io.ReadList[2].Id, 2);
    EXPECT_EQ(io.ReadList[2].NetType, 1);
    EXPECT_FALSE(io.ReadList[2].Valid);

    // Until the cycle was reported, further ticks leave the lists to the worker.
    io.WriteVar(*io.VarItems[2], 1);
    clock_.Advance(1000);
    prj->Tick();
    EXPECT_EQ(io.WriteList.size(), 3u);
    EXPECT_EQ(io.WriteQueue.size(), 1u);
}

TEST_F(HandOver, NoCycleIsPreparedBeforeTheWorkerHasCheckedTheDictionary) {
    auto prj = Project({4});
    // With the link not ready, 2000 ms of ticks prepare nothing, and the write waits in the queue.
    // Once LinkReady is set, the very next tick prepares and takes it.
    prj->LinkReady = false;
    prj->ThreadIO().WriteVar(*prj->ThreadIO().VarItems[0], 3);
    EXPECT_EQ(TickUntilPrepared(*prj, 2000), -1);
    EXPECT_EQ(prj->ThreadIO().WriteQueue.size(), 1u) << "writes queued meanwhile go with the first cycle";
    prj->LinkReady = true;
    EXPECT_EQ(TickUntilPrepared(*prj, 0), 0);
    EXPECT_EQ(prj->ThreadIO().WriteList.size(), 1u);
}

// Reads keep their pace of MinCycleMs from one read cycle to the next; a write goes out once its
// 150 ms of collecting have passed, in a cycle of its own when no read is due by then.
TEST_F(HandOver, AWriteLeavesAfterItsCollectionWindowWithoutWaitingForTheNextRead) {
    // Each write becomes due 150 ms after it is queued, checked on the 20 ms tick grid. Written at
    // 40, due at 190, first tick after that is 200. Written at 300, due at 450, ticks at 440 and
    // 460 give 460. Written at 400, the read due at 500 comes first and takes the write along.
    const struct {
        const char* name;
        int writtenAt;   // ms after the first read cycle was prepared
        int preparedAt;  // the next cycle
        bool reads;      // it reads the variables too
    } cases[] = {
        {"early in the pace", 40, 200, false},
        {"late in the pace", 300, 460, false},
        {"collected when the read is due", 400, 500, true},
    };
    for (const auto& c : cases) {
        auto prj = Project({4, 4});
        TVekThreadIOServer& io = prj->ThreadIO();
        ASSERT_EQ(TickUntilPrepared(*prj, 0), 0) << c.name;
        const std::int64_t firstRead = clock_.NowMs();
        // Thirty fake ms stand for the duration of the first cycle before the worker reports it.
        clock_.Advance(30);
        prj->OnWorkerReport(TWorkerReport::CycleDone);
        ASSERT_EQ(io.ReadAllCount, 1) << c.name;
        // Jumping to the write time, one tick must find nothing due. This proves that the cycle
        // prepared next is caused by the write.
        clock_.Set(firstRead + c.writtenAt);
        prj->Tick();
        EXPECT_EQ(prj->CycleState.load(), TVekThreadPrjGroup::kCycleIdle) << c.name << ": nothing due";
        // The third argument is the ticket under which the outcome is reported.
        io.WriteVar(*io.VarItems[1], 9, 1);
        ASSERT_GE(TickUntilPrepared(*prj, 1000), 0) << c.name;
        EXPECT_EQ(clock_.NowMs() - firstRead, c.preparedAt) << c.name;
        ASSERT_EQ(io.WriteList.size(), 1u) << c.name;
        EXPECT_EQ(io.WriteList[0].Value, 9) << c.name;
        EXPECT_EQ(io.ReadList.empty(), !c.reads) << c.name;

        // The device takes it; a cycle of writes alone is no read.
        io.WriteList.clear();
        prj->OnWorkerReport(TWorkerReport::CycleDone);
        EXPECT_EQ(io.VarItems[1]->Value, 9) << c.name;
        EXPECT_EQ(io.ReadAllCount, c.reads ? 2 : 1) << c.name;
        // The next read is due MinCycleMs after the last read cycle.
        const std::int64_t lastRead = c.reads ? firstRead + c.preparedAt : firstRead;
        TickUntilPrepared(*prj, 1000);
        EXPECT_EQ(clock_.NowMs() - lastRead, kMinCycleMs) << c.name;
        // The read cycle again covers both variables.
        EXPECT_EQ(io.ReadList.size(), 2u) << c.name;
        prj->OnWorkerReport(TWorkerReport::CycleDone);
    }
}

TEST_F(HandOver, WritesLeaveAtOnceWhileTheServerStops) {
    auto prj = Project({4});
    TVekThreadIOServer& io = prj->ThreadIO();
    ASSERT_EQ(TickUntilPrepared(*prj, 0), 0);
    prj->OnWorkerReport(TWorkerReport::CycleDone);
    // With the server stopping, the write is prepared at the first tick, without its collection
    // window and without any reads.
    own_.Context.Stopping = true;
    io.WriteVar(*io.VarItems[0], 5);
    EXPECT_EQ(TickUntilPrepared(*prj, 0), 0);
    EXPECT_EQ(io.WriteList.size(), 1u);
    EXPECT_TRUE(io.ReadList.empty());
}

TEST(ComPrjCycle, OptLevelDropsAWriteOfTheCurrentValue) {
    for (int optLevel : {0, 1}) {
        auto prj = MakeProject<TVekComPrjGroup>({4, 4});
        // OptLevel 0 queues every write. At a positive level, a write equal to the variable's
        // current value is dropped, so writing 5 onto a 5 leaves only the 6.
        prj->OptLevel = optLevel;
        TVekThreadIOServer& io = prj->ThreadIO();
        io.VarItems[0]->Value = 5;
        io.VarItems[0]->HasValue = true;
        io.WriteVar(*io.VarItems[0], 5);
        io.WriteVar(*io.VarItems[0], 6);
        EXPECT_EQ(io.WriteQueue.size(), optLevel > 0 ? 1u : 2u) << optLevel;
        // A variable the device has not delivered yet holds no value to compare with.
        io.WriteVar(*io.VarItems[1], 0);
        EXPECT_EQ(io.WriteQueue.back().pVar, io.VarItems[1].get()) << optLevel;
    }
    // A client waiting for the outcome hears at once that the device holds the value; while
    // another write of the variable is pending, its own is queued, for that one may still change it.
    std::map<std::uint64_t, TWriteOutcome> settled;
    // The shared Own() context keeps this callback until the scope guard below clears it.
    // Otherwise it would point at `settled` after the test ends.
    Own().Context.WriteSettled = [&](std::uint64_t ticket, TWriteOutcome outcome) {
        settled[ticket] = outcome;
    };
    const auto forget = qScopeGuard([] { Own().Context.WriteSettled = nullptr; });
    auto prj = MakeProject<TVekComPrjGroup>({4});
    prj->OptLevel = 1;
    TVekThreadIOServer& io = prj->ThreadIO();
    io.VarItems[0]->Value = 5;
    io.VarItems[0]->HasValue = true;
    // Ticket 1 writes the value already held. It is settled as Acknowledged at once and never
    // queued.
    io.WriteVar(*io.VarItems[0], 5, 1);
    EXPECT_EQ(settled, (std::map<std::uint64_t, TWriteOutcome>{{1, TWriteOutcome::Acknowledged}}));
    EXPECT_TRUE(io.WriteQueue.empty());
    // Ticket 2 queues 6. Ticket 3 writes 6 too, but is queued anyway because ticket 2 is still
    // pending and no outcome is reported for it yet.
    io.WriteVar(*io.VarItems[0], 6, 2);
    io.WriteVar(*io.VarItems[0], 6, 3);
    EXPECT_EQ(io.WriteQueue.size(), 2u);
    EXPECT_EQ(settled.size(), 1u);
}

TEST_F(HandOver, ReportedValuesSkipVariablesWrittenDuringTheCycle) {
    auto prj = Project({4, 4, 4});
    // Starting from nsConnecting shows that applying the first cycle moves the project to
    // nsRunning with no error.
    prj->NetState = nsConnecting;
    TVekThreadIOServer& io = prj->ThreadIO();
    // Marked valid beforehand, so the test can show that a cycle returning no value for it makes
    // it invalid.
    io.VarItems[2]->Valid = true;
    // The first read is due at once, so this tick prepares ReadList. The assignments below play
    // the worker.
    prj->Tick();
    // What the worker found: values for the first two, none for the third.
    io.ReadList[0].Value = 11;
    io.ReadList[0].Valid = true;
    io.ReadList[1].Value = 12;
    io.ReadList[1].Valid = true;
    // Written after the cycle was prepared. Applying the cycle must keep the value read for
    // variable 1 out, because the pending write may change it.
    io.WriteVar(*io.VarItems[1], 99);  // a client writes while the cycle runs

    prj->OnWorkerReport(TWorkerReport::CycleDone);
    EXPECT_EQ(prj->NetState, nsRunning);
    EXPECT_EQ(prj->NetError, neNone);
    EXPECT_EQ(io.IOState, isExchange);
    EXPECT_EQ(io.ReadAllCount, 1);
    EXPECT_EQ(prj->CycleState.load(), TVekThreadPrjGroup::kCycleIdle);
    EXPECT_EQ(io.VarItems[0]->Value, 11);
    EXPECT_TRUE(io.VarItems[0]->Valid);
    EXPECT_FALSE(io.VarItems[1]->HasValue) << "neither the read nor the unsent write is shown";
    EXPECT_EQ(io.VarItems[1]->WriteCnt, 1);
    EXPECT_FALSE(io.VarItems[2]->Valid);
    // 192 is the OPC quality code for good.
    EXPECT_EQ(Quality(*io.VarItems[0]), 192);

    // The written value goes out with the next cycle, once it was collected.
    clock_.Advance(TVekIOServer::kWriteCollectMs);
    prj->Tick();
    ASSERT_EQ(io.WriteList.size(), 1u);
    EXPECT_EQ(io.WriteList[0].Value, 99);
}

// The worker takes writes from the front of the list: acknowledged ones leave it, refused ones move
// to the refused list, the rest it did not reach or sent without an acknowledgement. Only
// acknowledged values become the variables'; a write sent once is never taken back as unsent.
TEST_F(HandOver, OnlyAcknowledgedWritesBecomeValuesTheRestIsSettledOrQueuedAgain) {
    // Records each ticket's reported outcome. The ticketless write of 7 must never appear in the
    // map.
    std::map<std::uint64_t, TWriteOutcome> settled;
    own_.Context.WriteSettled = [&](std::uint64_t ticket, TWriteOutcome outcome) {
        settled[ticket] = outcome;
    };
    auto prj = Project({4, 4, 4});
    TVekThreadIOServer& io = prj->ThreadIO();
    for (std::size_t i = 0; i < 3; ++i) {
        io.VarItems[i]->Value = 1;
        io.VarItems[i]->HasValue = true;
    }
    io.WriteVar(*io.VarItems[0], 5, 1);
    io.WriteVar(*io.VarItems[1], 6, 2);
    io.WriteVar(*io.VarItems[0], 7);
    io.WriteVar(*io.VarItems[2], 8, 4);
    io.WriteVar(*io.VarItems[1], 9, 5);
    const std::int64_t queued = clock_.NowMs();
    // Forty fake ms plus the 3000 below put 3040 ms between queueing and settling, for each
    // acknowledged write.
    clock_.Advance(40);
    // The first read is due at once, so all five writes are taken, whether collected or not.
    prj->Tick();
    ASSERT_EQ(io.WriteList.size(), 5u);
    // The device took 5, refused 6, took 7; 8 went out but its acknowledgement never came back; 9
    // was not reached.
    io.RefusedList.push_back(io.WriteList[1]);
    io.WriteList.erase(io.WriteList.begin(), io.WriteList.begin() + 3);
    io.WriteList[0].Sent = true;
    clock_.Advance(3000);
    prj->OnWorkerReport(TWorkerReport::ExchangeFailed);

    // The acknowledged writes 5 and 7 are applied in order, so the variable ends at 7.
    EXPECT_EQ(io.VarItems[0]->Value, 7);
    EXPECT_EQ(io.VarItems[1]->Value, 1) << "a refused write leaves the device's value";
    EXPECT_EQ(io.VarItems[2]->Value, 1) << "an unacknowledged write is not shown";
    EXPECT_EQ(io.WritesAcknowledged, 2u);
    EXPECT_EQ(io.WritesRefused, 1u);
    EXPECT_EQ(io.WriteAckTimes.Count, 2u);
    EXPECT_EQ(io.WriteAckTimes.SumMs, 2u * 3040u) << "from the queueing to the settling";
    const std::map<std::uint64_t, TWriteOutcome> expected{{1, TWriteOutcome::Acknowledged},
                                                          {2, TWriteOutcome::Refused}};
    EXPECT_EQ(settled, expected);
    // The two writes the worker left are queued again in their old order. Ticket 4 keeps Sent and
    // its first QueueTime; ticket 5 stays unsent.
    ASSERT_EQ(io.WriteQueue.size(), 2u);
    EXPECT_EQ(io.WriteQueue[0].Ticket, 4u);
    EXPECT_TRUE(io.WriteQueue[0].Sent);
    EXPECT_EQ(io.WriteQueue[0].QueueTime, queued) << "queued again as it was queued first";
    EXPECT_EQ(io.WriteQueue[1].Ticket, 5u);
    EXPECT_FALSE(io.WriteQueue[1].Sent);
    EXPECT_EQ(io.VarItems[2]->WriteCnt, 1);
    EXPECT_EQ(io.VarItems[1]->WriteCnt, 1);

    // The sent one waits to be sent again and cannot be taken back; the one never sent can.
    EXPECT_FALSE(io.CancelQueuedWrite(4));
    EXPECT_TRUE(io.WaitsToBeSentAgain(4));
    EXPECT_FALSE(io.WaitsToBeSentAgain(5));
    EXPECT_TRUE(io.CancelQueuedWrite(5));
    EXPECT_EQ(io.VarItems[1]->WriteCnt, 0);
    EXPECT_EQ(io.WriteQueue.size(), 1u);
}

TEST(ComPrjCycle, FailureReportsRaiseTheirProjectErrors) {
    // Each failure report maps to one project error: OpenFailed to nePort, ExchangeFailed and
    // BadReply to neComm, DictChanged to neVarConfig. Every case also puts the IO server in
    // isError and makes the variables unusable.
    const struct {
        TWorkerReport report;
        TNetErrorIndex error;
    } cases[] = {{TWorkerReport::OpenFailed, nePort},
                 {TWorkerReport::ExchangeFailed, neComm},
                 {TWorkerReport::BadReply, neComm},
                 {TWorkerReport::DictChanged, neVarConfig}};
    for (const auto& c : cases) {
        auto prj = MakeProject<TVekLanPrjGroup>({4});
        prj->NetState = nsRunning;
        prj->ThreadIO().IOState = isExchange;
        prj->OnWorkerReport(c.report);
        const int code = static_cast<int>(c.report);
        EXPECT_EQ(prj->NetState, nsError) << code;
        EXPECT_EQ(prj->NetError, c.error) << code;
        EXPECT_EQ(prj->ThreadIO().IOState, isError) << code;
        EXPECT_FALSE(IsUsable(*prj->ThreadIO().VarItems[0]));
    }
}

TEST(ComPrjCycle, StatusShowsTheFailedReadCount) {
    // ErrorCnt is a static counter of the class, shared by all projects. The test compares the
    // status line to its current value, not to a fixed number.
    auto prj = MakeProject<TVekComPrjGroup>({4});
    QStringList lines;
    prj->StatusText(lines);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.back(),
              QStringLiteral("ErrorCnt=") + QString::number(TVekThreadPrjGroup::ErrorCnt.load()));
}

// ---- whole cycles over loopback UDP -----------------------------------------------------------------

class LanLink : public ::testing::Test {
  protected:
    // A LAN project pointed at the peer, which answers with `device`.
    std::unique_ptr<TVekLanPrjGroup> Project(const std::vector<DeviceVar>& vars, UdpPeer& peer) {
        // The project's types come from the device's list, so both sides agree. IpName points at
        // the peer's loopback port.
        auto prj = MakeProject<TVekLanPrjGroup>(NetTypesOf(vars));
        prj->IpName = QStringLiteral("127.0.0.1:%1").arg(peer.Port());
        return prj;
    }
    // A handler that answers like a sound device, with overrides per type.
    static DeviceHandler Answering(
        const TestDevice& device,
        std::function<std::optional<std::vector<QByteArray>>(const TQmPacket&)> special = {}) {
        // `special` answers first. std::nullopt falls back to the normal answer, and an empty
        // vector means silence. The device is captured by reference, so it must outlive the peer;
        // each test declares it before the peer, and locals are destroyed in reverse order.
        return [&device, special](const TQmPacket& request) -> std::vector<QByteArray> {
            if (special) {
                if (auto answer = special(request)) {
                    return *answer;
                }
            }
            switch (request.Type()) {
                case ptIOConnect:
                    return {Bytes(device.ConnectAck(request))};
                case ptIOWrite:
                    return {Bytes(ReplyTo(request, ptIOWriteACK))};
                case ptIOReadEx:
                    return {Bytes(device.ReadExAck(request))};
                default:
                    // Any other request type gets ptDevNAK.
                    return {Bytes(ReplyTo(request, ptDevNAK))};
            }
        };
    }
};

TEST_F(LanLink, ACycleDecodesEveryNetworkTypeAndTheBitmapInvalidatesExactlyThree) {
    // Invalid variables keep their raw values on the wire, so the packed positions of later values
    // do not depend on validity.
    const std::vector<DeviceVar> vars = {
        {1, 1, true},                                      // bit 0 of the stream
        {1, 0, true},                                      // bit 1
        {8, std::bit_cast<std::uint32_t>(2.5f), true},     // float from bit 2
        {2, 0xFB, true},                                   // -5
        {3, 0xFED4, true},                                 // -300
        {4, static_cast<std::uint32_t>(-70000), false},    // invalid, still occupies its bits
        {5, 200, true},                                    // unsigned 8
        {6, 60000, false},                                 // invalid
        {7, 123456, true},                                 // signed 32
        {1, 1, false},                                     // invalid
        {8, std::bit_cast<std::uint32_t>(-0.125f), true},  // float after an odd number of bits
    };
    const TestDevice device(vars);
    UdpPeer peer(Answering(device));
    auto prj = Project(vars, peer);
    ASSERT_TRUE(RunUntil(*prj, [&] { return CycleApplied(*prj); }))
        << "state " << prj->NetState << " error " << prj->NetError;

    // The entries for invalid variables are never compared. For those, only Valid and IsUsable are
    // checked.
    const double expected[] = {1, 0, 2.5, -5, -300, 0, 200, 0, 123456, 0, -0.125};
    const TVekThreadIOServer& io = prj->ThreadIO();
    int invalid = 0;
    for (std::size_t i = 0; i < vars.size(); ++i) {
        EXPECT_EQ(io.VarItems[i]->Valid, vars[i].valid) << i;
        if (vars[i].valid) {
            EXPECT_EQ(io.VarItems[i]->Value, expected[i]) << i;
        } else {
            ++invalid;
            EXPECT_FALSE(IsUsable(*io.VarItems[i])) << i;
        }
    }
    EXPECT_EQ(invalid, 3);

    // One request per chunk: a run of consecutive IDs from 0; Seq within 16 bits; the LAN session.
    const std::vector<TQmPacket> reads = peer.RequestsOf(ptIOReadEx);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads[0].DataLen(), 4);
    EXPECT_EQ(reads[0].DataU16(0), 0);
    EXPECT_EQ(reads[0].DataU16(2), static_cast<int>(vars.size()));
    EXPECT_LE(reads[0].Seq(), 0xFFFFu);
    EXPECT_EQ(reads[0].RemoteID(), 0u);
    EXPECT_EQ(reads[0].SessionID(), LanSessionID());
    const TQmPacket connect = peer.RequestsOf(ptIOConnect).at(0);
    // The connect request has 48 data bytes, starting with the word 2. The text read at data
    // offset 16 names the client.
    EXPECT_EQ(connect.DataLen(), 48);
    EXPECT_EQ(connect.DataU16(0), 2);
    EXPECT_EQ(Utf16Text(connect.Data() + 16, 16), QStringLiteral("COMOPC"));
    EXPECT_EQ(io.Params.VarCount, static_cast<int>(vars.size()));
}

TEST_F(LanLink, BulkReadsFollowTheDevicePacketSizeAsRunsOfIds) {
    std::vector<DeviceVar> vars;
    for (int i = 0; i < 20; ++i) {
        vars.push_back(DeviceVar{5, static_cast<std::uint32_t>(i + 1), true});
    }
    // A packet size of 64 with twenty 8-bit variables gives the runs (0,9), (9,9) and (18,2), as
    // in the "bytes in a small packet" chunk case.
    const TestDevice device(vars, 64);
    UdpPeer peer(Answering(device));
    auto prj = Project(vars, peer);
    ASSERT_TRUE(RunUntil(*prj, [&] { return CycleApplied(*prj); }));

    const std::vector<TQmPacket> reads = peer.RequestsOf(ptIOReadEx);
    ASSERT_GE(reads.size(), 3u);
    const struct {
        int first;
        int count;
    } runs[] = {{0, 9}, {9, 9}, {18, 2}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(reads[i].DataLen(), 4) << i;
        EXPECT_EQ(reads[i].DataU16(0), runs[i].first) << i;
        EXPECT_EQ(reads[i].DataU16(2), runs[i].count) << i;
    }
    for (std::size_t i = 0; i < vars.size(); ++i) {
        EXPECT_EQ(prj->ThreadIO().VarItems[i]->Value, static_cast<double>(i + 1)) << i;
    }
}

// At most 32 writes per packet, so 40 queued writes need two packets: 32 and 8.
TEST_F(LanLink, FortyQueuedWritesLeaveInPacketsOfThirtyTwoAndEight) {
    const std::vector<DeviceVar> vars = {{4, 0, true}, {8, 0, true}};
    const TestDevice device(vars);
    UdpPeer peer(Answering(device));
    auto prj = Project(vars, peer);
    TVekThreadIOServer& io = prj->ThreadIO();
    for (int i = 0; i < 40; ++i) {
        // Whole numbers to the integer, halves to the float.
        io.WriteVar(*io.VarItems[static_cast<std::size_t>(i % 2)], i % 2 == 0 ? i : i + 0.5);
    }
    ASSERT_TRUE(RunUntil(*prj, [&] { return CycleApplied(*prj); }));

    const std::vector<TQmPacket> writes = peer.RequestsOf(ptIOWrite);
    ASSERT_EQ(writes.size(), 2u);
    const int counts[] = {32, 8};
    int index = 0;
    for (std::size_t p = 0; p < 2; ++p) {
        const int n = writes[p].DataU16(0);
        EXPECT_EQ(n, counts[p]);
        // Layout: a count word, then n 16-bit IDs, then n 32-bit values. That is 2+2n+4n bytes, so
        // 194 for 32 writes and 50 for 8.
        EXPECT_EQ(writes[p].DataLen(), 6 * n + 2);
        // Write sequence numbers only need to fit in 24 bits; reads are checked against 16.
        EXPECT_LE(writes[p].Seq(), 0xFFFFFFu);
        for (int i = 0; i < n; ++i, ++index) {
            const int id = writes[p].DataU16(2 + 2 * i);
            const std::uint32_t raw = writes[p].DataU32(2 + 2 * n + 4 * i);
            EXPECT_EQ(id, index % 2);
            if (id == 1) {
                EXPECT_EQ(std::bit_cast<float>(raw), static_cast<float>(index + 0.5));  // float variable
            } else {
                EXPECT_EQ(static_cast<std::int32_t>(raw), index);  // integer
            }
        }
    }
    // Writes go before the reads of the same cycle.
    const std::vector<TQmPacket> all = peer.Requests();
    // Request 0 is the connect, 1 and 2 are the two write packets, and the read follows as request
    // 3.
    EXPECT_EQ(all[1].Type(), ptIOWrite);
    EXPECT_EQ(all[3].Type(), ptIOReadEx);
}

TEST_F(LanLink, DevicesTheConfigurationCannotReadReportAVariableConfigurationError) {
    // A checksum that differs from the project's, and network types outside those the project
    // reads. Each must stop the link with neVarConfig before any read is sent.
    const struct {
        const char* name;
        int netType;
        QString checksum;
    } cases[] = {{"changed checksum", 4, QStringLiteral("FF112233445566778899AABBCCDDEEFF")},
                 {"network type 0", 0, kDigest},
                 {"network type 9", 9, kDigest}};
    for (const auto& c : cases) {
        const std::vector<DeviceVar> vars = {{4, 1, true}, {c.netType, 2, true}};
        const TestDevice device(vars);
        // Only the connect answer changes. `c` is captured by reference, which holds because the
        // peer is destroyed at the end of each pass.
        UdpPeer peer(
            Answering(device, [&](const TQmPacket& request) -> std::optional<std::vector<QByteArray>> {
                if (request.Type() == ptIOConnect) {
                    return std::vector<QByteArray>{Bytes(device.ConnectAck(request, c.checksum))};
                }
                return std::nullopt;
            }));
        auto prj = Project(vars, peer);
        ASSERT_TRUE(RunUntil(*prj, [&] { return prj->NetError == neVarConfig; })) << c.name;
        EXPECT_TRUE(peer.RequestsOf(ptIOReadEx).empty()) << c.name;
    }
}

TEST_F(LanLink, AnErrorCountThatDisagreesWithTheBitmapFailsTheReadWithADiagnostic) {
    // A context of the test's own, so the recorded notices do not go to the shared Own() context.
    coretest::TOwnServerContext own;
    own.Settings.MinCycleMs = 50;
    linktest::RecordingNotices notices;
    own.Context.Link.Notices = &notices;
    // Two variables are invalid, so the bitmap holds two set bits while the forced count says 3.
    const std::vector<DeviceVar> vars = {{4, 1, true}, {4, 2, false}, {4, 3, false}};
    const TestDevice device(vars);
    UdpPeer peer(Answering(device, [&](const TQmPacket& request) -> std::optional<std::vector<QByteArray>> {
        if (request.Type() == ptIOReadEx) {
            return std::vector<QByteArray>{Bytes(device.ReadExAck(request, 3))};  // two bits set
        }
        return std::nullopt;
    }));
    auto prj = MakeProject<TVekLanPrjGroup>(NetTypesOf(vars), own.Context);
    prj->IpName = QStringLiteral("127.0.0.1:%1").arg(peer.Port());
    ASSERT_TRUE(RunUntil(*prj, [&] { return prj->NetError == neComm; }));
    // LAN tries a read twice before failing, and each failed read leaves one notice.
    EXPECT_EQ(peer.RequestsOf(ptIOReadEx).size(), 2u) << "two tries on LAN";
    // The same text on the clipboard and in a box, once per failed read.
    const QStringList clipboard = notices.Clipboard();
    ASSERT_EQ(clipboard.size(), 2);
    // The diagnostic names the reported count and the bits actually set, followed by more text.
    EXPECT_TRUE(clipboard[0].startsWith(QStringLiteral("ReadErrCnt ERROR!\nReadErrCnt=3;ErrBitCnt=2\n[")))
        << clipboard[0].toStdString();
    // The box shows the same text as the clipboard, behind a fixed prefix.
    EXPECT_EQ(notices.Boxes().value(0), QStringLiteral("错误|") + clipboard[0]);
    EXPECT_EQ(notices.Kinds().front(), TNoticeKind::ReadErrorCount);
}

TEST_F(LanLink, ASilentDeviceIsACommunicationFaultAfterTwoTries) {
    // ErrorCnt is shared by every project, so only its growth during this test is checked.
    const int errorsBefore = TVekThreadPrjGroup::ErrorCnt.load();
    const std::vector<DeviceVar> vars = IntegerVars(3);
    const TestDevice device(vars);
    std::atomic<bool> readsAnswered{true};
    UdpPeer peer(Answering(device, [&](const TQmPacket& request) -> std::optional<std::vector<QByteArray>> {
        if (request.Type() == ptIOReadEx && !readsAnswered) {
            return std::vector<QByteArray>{};
        }
        return std::nullopt;
    }));
    auto prj = Project(vars, peer);
    ASSERT_TRUE(RunUntil(*prj, [&] { return CycleApplied(*prj); }));

    readsAnswered = false;
    // At least two failed tries must be counted before the link reports neComm.
    ASSERT_TRUE(RunUntil(*prj, [&] { return prj->NetError == neComm; }));
    EXPECT_GE(TVekThreadPrjGroup::ErrorCnt.load() - errorsBefore, 2);
    const std::size_t connects = peer.RequestsOf(ptIOConnect).size();
    const std::int64_t cycles = prj->ThreadIO().ReadAllCount;

    // The next step starts a new attempt, which connects again and reads again.
    readsAnswered = true;
    // Recovery needs a new connect beyond those seen so far, and then one more applied read cycle.
    ASSERT_TRUE(RunUntil(*prj, [&] {
        return peer.RequestsOf(ptIOConnect).size() > connects && CycleApplied(*prj, cycles + 1);
    }));
    EXPECT_TRUE(prj->ThreadIO().VarItems[0]->Valid);
}

TEST_F(LanLink, ARetriedWritePhaseGoesOnWithTheFirstPacketNotAcknowledged) {
    const std::vector<DeviceVar> vars = {{4, 0, true}};
    const TestDevice device(vars);
    std::atomic<int> shortPackets{0};
    // Forty writes to one variable go in packets of 32 and 8. The acknowledgement of the first
    // send of the 8-write packet is dropped, so that packet is sent a second time.
    UdpPeer peer(Answering(device, [&](const TQmPacket& request) -> std::optional<std::vector<QByteArray>> {
        // The acknowledgement of the first send of the second packet is lost.
        if (request.Type() == ptIOWrite && request.DataU16(0) == 8 && ++shortPackets == 1) {
            return std::vector<QByteArray>{};
        }
        return std::nullopt;
    }));
    auto prj = Project(vars, peer);
    TVekThreadIOServer& io = prj->ThreadIO();
    for (int i = 0; i < 40; ++i) {
        io.WriteVar(*io.VarItems[0], i);
    }
    ASSERT_TRUE(RunUntil(*prj, [&] { return CycleApplied(*prj); }));
    std::vector<int> counts;
    std::vector<std::int32_t> lastValues;
    for (const TQmPacket& w : peer.RequestsOf(ptIOWrite)) {
        const int n = w.DataU16(0);
        counts.push_back(n);
        // The last value of a packet sits at data offset 2+2n+4(n-1); for n=8 that is 46.
        lastValues.push_back(static_cast<std::int32_t>(w.DataU32(2 + 2 * n + 4 * (n - 1))));
    }
    // Values 0..31 are not sent again after 32..39: the device never goes back to an older value.
    EXPECT_EQ(counts, (std::vector<int>{32, 8, 8}));
    // Only the unacknowledged 8-write packet goes again. The 32 already acknowledged are not
    // resent, so the last value written is 39, never 31.
    EXPECT_EQ(lastValues, (std::vector<std::int32_t>{31, 39, 39}));
}

TEST_F(LanLink, AWriteAcceptedBeforeTheDeviceFellSilentLeavesWhenItAnswersAgain) {
    const std::vector<DeviceVar> vars = IntegerVars(3);
    const TestDevice device(vars);
    std::atomic<bool> silent{false};
    // Once silent is set, every request goes unanswered, connects included.
    UdpPeer peer(Answering(device, [&](const TQmPacket&) -> std::optional<std::vector<QByteArray>> {
        if (silent) {
            return std::vector<QByteArray>{};
        }
        return std::nullopt;
    }));
    auto prj = Project(vars, peer);
    TVekThreadIOServer& io = prj->ThreadIO();
    ASSERT_TRUE(RunUntil(*prj, [&] { return CycleApplied(*prj); }));
    EXPECT_TRUE(io.IsCommunicating());

    silent = true;
    {
        // The link still looks alive: the gateway takes the write.
        const std::lock_guard lock(Own().Lock);
        // The write is made under the same lock RunUntil holds around Tick, at a moment the link
        // still reports itself communicating.
        ASSERT_TRUE(io.IsCommunicating());
        io.WriteVar(*io.VarItems[1], 42);
    }
    // While it is gone, the variable is neither current nor writable; two attempts fail.
    ASSERT_TRUE(RunUntil(*prj, [&] { return prj->NetError == neComm; }));
    EXPECT_FALSE(io.IsCommunicating());
    // Quality 0 is the OPC bad quality shown while the device is gone.
    EXPECT_EQ(Quality(*io.VarItems[1]), 0);
    const std::size_t connects = peer.RequestsOf(ptIOConnect).size();
    // Two more failed connects must pass while the write waits. This shows the write survives
    // failed attempts.
    ASSERT_TRUE(RunUntil(*prj, [&] {
        return peer.RequestsOf(ptIOConnect).size() >= connects + 2 && prj->NetState == nsError;
    }));
    // 101 is the device's raw value for variable 1. The unacknowledged 42 never became the
    // variable's value.
    EXPECT_EQ(io.VarItems[1]->Value, 101) << "the device's value: the write is not acknowledged";

    // Only what is sent once the device answers again counts.
    const std::size_t unanswered = peer.RequestsOf(ptIOWrite).size();
    silent = false;
    // Looks only at write packets sent after the device answers again, for one holding exactly ID
    // 1 with value 42.
    const auto written = [&] {
        const std::vector<TQmPacket> writes = peer.RequestsOf(ptIOWrite);
        for (std::size_t i = unanswered; i < writes.size(); ++i) {
            const TQmPacket& w = writes[i];
            if (w.DataU16(0) == 1 && w.DataU16(2) == 1 && w.DataU32(4) == 42u) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(RunUntil(*prj, [&] { return written() && CycleApplied(*prj); }));
    EXPECT_EQ(io.VarItems[1]->WriteCnt, 0);
    EXPECT_TRUE(io.WriteQueue.empty());
}

TEST_F(LanLink, ARefusedWriteCostsOnlyItselfItsNeighbourInTheSamePacketArrives) {
    const std::vector<DeviceVar> vars = IntegerVars(3);
    const TestDevice device(vars);
    // The device refuses every packet that writes variable 1.
    UdpPeer peer(Answering(device, [&](const TQmPacket& request) -> std::optional<std::vector<QByteArray>> {
        if (request.Type() == ptIOWrite) {
            for (int i = 0; i < request.DataU16(0); ++i) {
                if (request.DataU16(2 + 2 * i) == 1) {
                    return std::vector<QByteArray>{Bytes(ReplyTo(request, ptDevNakEx, Data().u16(12).bytes))};
                }
            }
        }
        return std::nullopt;
    }));
    std::map<std::uint64_t, TWriteOutcome> settled;
    Own().Context.WriteSettled = [&](std::uint64_t ticket, TWriteOutcome outcome) {
        settled[ticket] = outcome;
    };
    // Clears the callback from the shared context when the test ends.
    const auto forget = qScopeGuard([] { Own().Context.WriteSettled = nullptr; });
    auto prj = Project(vars, peer);
    TVekThreadIOServer& io = prj->ThreadIO();
    ASSERT_TRUE(RunUntil(*prj, [&] { return CycleApplied(*prj); }));
    {
        const std::lock_guard lock(Own().Lock);
        io.WriteVar(*io.VarItems[0], 11, 7);
        io.WriteVar(*io.VarItems[1], 9, 8);
    }
    const std::int64_t cycles = io.ReadAllCount;
    // Three more read cycles leave room for the pair, then each write alone.
    ASSERT_TRUE(RunUntil(*prj, [&] { return CycleApplied(*prj, cycles + 3); }));
    const std::vector<TQmPacket> writes = peer.RequestsOf(ptIOWrite);
    // After the pair is refused, each write goes alone. Variable 0's 11 is acknowledged; variable
    // 1's 9 is refused and settled, not sent a fourth time.
    ASSERT_EQ(writes.size(), 3u) << "the pair once, then each write alone; the refused one is not sent again";
    EXPECT_EQ(writes[0].DataU16(0), 2);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(writes[i].DataU16(0), 1);
        EXPECT_EQ(writes[i].DataU16(2), static_cast<int>(i) - 1);
        EXPECT_EQ(writes[i].DataU32(4), i == 1 ? 11u : 9u);
    }
    const std::lock_guard lock(Own().Lock);
    // A refusal is an answer, so the link stays up with a single connect.
    EXPECT_EQ(prj->NetError, neNone) << "the device answered: the link stayed up";
    EXPECT_EQ(peer.RequestsOf(ptIOConnect).size(), 1u);
    EXPECT_TRUE(io.WriteQueue.empty());
    EXPECT_TRUE(io.RefusedList.empty());
    EXPECT_EQ(io.VarItems[1]->WriteCnt, 0);
    const std::map<std::uint64_t, TWriteOutcome> expected{{7, TWriteOutcome::Acknowledged},
                                                          {8, TWriteOutcome::Refused}};
    EXPECT_EQ(settled, expected);
    EXPECT_EQ(io.WritesAcknowledged, 1u);
    EXPECT_EQ(io.WritesRefused, 1u);
}

TEST_F(LanLink, ALinkThatDoesNotOpenIsTriedAgainAfterTheBackOff) {
    auto prj = MakeProject<TVekLanPrjGroup>({4});
    // An empty address fails to open, which gives nePort.
    prj->IpName = QString();
    ASSERT_TRUE(RunUntil(*prj, [&] { return prj->NetError == nePort; }));
    const int backOff = prj->RetryTicks;
    // The back-off holds between 5000 and 5490 ms, counted in ticks.
    EXPECT_GE(backOff, StepsOf(5000));
    EXPECT_LE(backOff, StepsOf(5490));
    const std::lock_guard lock(Own().Lock);
    // Exactly backOff ticks keep the project in error. The tick after them starts a new attempt.
    for (int i = 0; i < backOff; ++i) {
        prj->Tick();
    }
    EXPECT_EQ(prj->NetState, nsError);  // no attempt during the back-off
    prj->Tick();
    EXPECT_EQ(prj->NetState, nsConnecting);
}

namespace {

// A LAN project whose next applied cycle fails on the main thread.
class TFailingApply : public TVekLanPrjGroup {
  public:
    using TVekLanPrjGroup::TVekLanPrjGroup;
    // Throws on the first CycleDone after FailNext is set. exchange(false) clears the flag, so
    // only one report fails, and the rest go to the base class.
    void OnWorkerReport(TWorkerReport report) override {
        if (report == TWorkerReport::CycleDone && FailNext.exchange(false)) {
            throw std::runtime_error("apply failed");
        }
        TVekLanPrjGroup::OnWorkerReport(report);
    }
    std::atomic<bool> FailNext{false};
};

}  // namespace

TEST_F(LanLink, AReportTheMainThreadFailsOnRestartsTheLink) {
    const std::vector<DeviceVar> vars = IntegerVars(2);
    const TestDevice device(vars);
    UdpPeer peer(Answering(device));
    auto prj = MakeProject<TFailingApply>(NetTypesOf(vars));
    prj->IpName = QStringLiteral("127.0.0.1:%1").arg(peer.Port());
    ASSERT_TRUE(RunUntil(*prj, [&] { return CycleApplied(*prj); }));
    int failures = 0;
    // The dispatcher hands the thrown exception to this handler instead of letting it escape. The
    // handler is cleared again below for the tests that follow.
    platform::dispatcher::SetExceptionHandler([&](std::exception_ptr) { ++failures; });
    prj->FailNext = true;
    const std::size_t connects = peer.RequestsOf(ptIOConnect).size();
    const std::int64_t cycles = prj->ThreadIO().ReadAllCount;
    // A failed apply must restart the link: a new connect, then one more applied cycle.
    const bool restarted = RunUntil(*prj, [&] {
        return peer.RequestsOf(ptIOConnect).size() > connects && CycleApplied(*prj, cycles + 1);
    });
    platform::dispatcher::SetExceptionHandler(nullptr);
    EXPECT_TRUE(restarted);
    EXPECT_EQ(failures, 1);
}

TEST_F(LanLink, ADeviceThatNeverAnswersFailsTheDictionaryCheck) {
    UdpPeer peer([](const TQmPacket&) { return std::vector<QByteArray>{}; });
    auto prj = Project(IntegerVars(2), peer);
    ASSERT_TRUE(RunUntil(*prj, [&] { return prj->NetError == neComm; }));
    // On LAN, a device that never answers gets exactly two connects before neComm; the serial line
    // tries three times.
    EXPECT_EQ(peer.RequestsOf(ptIOConnect).size(), 2u);
}

TEST_F(LanLink, AnAddressThatCannotBeUsedIsAPortError) {
    // An empty address, two colons, a name under the reserved .invalid domain, and a port above
    // 65535: each ends in nePort.
    for (const char* address : {"", "127.0.0.1:1:2", "no-such-host.invalid", "127.0.0.1:99999"}) {
        auto prj = MakeProject<TVekLanPrjGroup>({4});
        prj->IpName = QString::fromLatin1(address);
        ASSERT_TRUE(RunUntil(*prj, [&] { return prj->NetError == nePort; })) << address;
    }
}

TEST_F(LanLink, DestroyingTheProjectJoinsAWorkerBlockedInARead) {
    const std::vector<DeviceVar> vars = IntegerVars(2);
    const TestDevice device(vars);
    UdpPeer peer(Answering(device, [](const TQmPacket& request) -> std::optional<std::vector<QByteArray>> {
        if (request.Type() == ptIOReadEx) {
            return std::vector<QByteArray>{};  // the worker waits for a reply that never comes
        }
        return std::nullopt;
    }));
    auto prj = Project(vars, peer);
    // Waits until the worker has sent a read, which the device never answers, so the worker is
    // stuck waiting.
    ASSERT_TRUE(RunUntil(*prj, [&] { return !peer.RequestsOf(ptIOReadEx).empty(); }));
    // The reset must end and join that worker. No request may follow during the 1200 ms below.
    prj.reset();
    const std::size_t requests = peer.Requests().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(peer.Requests().size(), requests) << "no request after the project is gone";
}

TEST_F(LanLink, DestroyingTheProjectWhileItsReportWaitsDropsTheReport) {
    QStringList log;
    // Captures the link log, so the test can tell whether the error report was ever applied.
    SetLinkLogObserver([&log](const QString& line) { log << line; });
    auto prj = MakeProject<TVekLanPrjGroup>({4});  // no address: the worker reports at once
    // With no address, the worker fails at once and posts its report. The report waits in the
    // dispatcher because the event loop has not run.
    prj->Tick();
    // Without the event loop the report waits; destroying the project ends the worker.
    ASSERT_TRUE(linktest::WaitFor([&] { return platform::dispatcher::PendingCount() > 0; }));
    prj.reset();
    // The event loop runs only after the project is gone, so the dropped report must neither be
    // delivered nor leave anything pending.
    QCoreApplication::processEvents();
    SetLinkLogObserver(nullptr);
    EXPECT_EQ(platform::dispatcher::PendingCount(), 0u);
    EXPECT_TRUE(log.filter(QStringLiteral("NetClient:dev:Error")).isEmpty())
        << "the dropped report was not applied";
}

// ---- whole cycles over a pseudo-terminal ----------------------------------------------------------------

class SerialLink : public ::testing::Test {
  protected:
    // COM number used both by the project and by PtyPeer's registry entry, which maps it to the
    // pseudo-terminal.
    static constexpr int kCom = 21;

    std::unique_ptr<TVekComPrjGroup> Project(const std::vector<DeviceVar>& vars) {
        auto prj = MakeProject<TVekComPrjGroup>(NetTypesOf(vars));
        prj->ComNumber = kCom;
        prj->ComBaud = 115200;
        return prj;
    }
};

TEST_F(SerialLink, FramesCarryTheirCheckAndABadReplyIsRetriedAfterAPause) {
    const std::vector<DeviceVar> vars = IntegerVars(4);
    const TestDevice device(vars);
    std::atomic<int> connects{0};
    PtyPeer peer(kCom, [&](const TQmPacket& request) -> std::vector<QByteArray> {
        switch (request.Type()) {
            case ptIOConnect:
                // The first answer is damaged on the line.
                return {SerialFrame(device.ConnectAck(request), ++connects > 1)};
            case ptIOReadEx:
                return {SerialFrame(device.ReadExAck(request))};
            default:
                return {SerialFrame(ReplyTo(request, ptDevNAK))};
        }
    });
    auto prj = Project(vars);
    ASSERT_TRUE(RunUntil(*prj, [&] { return CycleApplied(*prj); }))
        << "state " << prj->NetState << " error " << prj->NetError;
    EXPECT_EQ(prj->ThreadIO().VarItems[3]->Value, 103);

    const std::vector<TQmPacket> requests = peer.Requests();
    const std::vector<std::int64_t> times = peer.Times();
    ASSERT_GE(requests.size(), 3u);
    for (const TQmPacket& p : requests) {
        // The project's frames carry their check in RemoteID. SessionID holds the slave address 7
        // set by MakeProject.
        EXPECT_EQ(p.RemoteID(), FrameCheck(p)) << "frame check in the RemoteID field";
        EXPECT_EQ(p.SessionID(), 7u) << "slave address";
    }
    ASSERT_EQ(requests[0].Type(), ptIOConnect);
    ASSERT_EQ(requests[1].Type(), ptIOConnect);
    // The first two requests are both connects, and the retry after the damaged frame comes at
    // least 300 ms later.
    EXPECT_GE(times[1] - times[0], 300) << "pause after the bad frame";
}

TEST_F(SerialLink, ASilentLineIsACommunicationFaultAfterThreeTries) {
    PtyPeer peer(kCom, [](const TQmPacket&) { return std::vector<QByteArray>{}; });
    auto prj = Project(IntegerVars(2));
    ASSERT_TRUE(RunUntil(*prj, [&] { return prj->NetError == neComm; }));
    // A serial line that never answers gets exactly three connects before neComm, one more than
    // LAN.
    EXPECT_EQ(peer.RequestsOf(ptIOConnect).size(), 3u);
}

TEST_F(SerialLink, APortThatDoesNotOpenIsAPortError) {
    auto prj = Project(IntegerVars(1));
    // COM 0 cannot be opened. No peer maps it, so the worker reports nePort.
    prj->ComNumber = 0;
    ASSERT_TRUE(RunUntil(*prj, [&] { return prj->NetError == nePort; }));
}
