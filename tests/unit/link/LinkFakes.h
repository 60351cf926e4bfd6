/*
 * Supplies the test doubles that the link tests plug into a TLinkContext. Harness fills a
 * TestConfig's context with a FakeClock, a FixedResolver, a transport factory and
 * RecordingNotices, then creates one TestProject and observes the link log. The factory hands out
 * CaptureTransports that write into the harness's own sent vector. Tests drive the project by
 * passing packets built with Reply, ReplyWith and Data to OnReceive. They then read back what it
 * sent, which endpoints it opened, what it logged and what it counted.
 */
#pragma once

// Projects and IO servers for tests: a capturing transport, a fake clock, notices that are recorded,
// and owners that record what the protocol calls back.

#include "link/ServerLog.h"
#include "link/dmNetClient.h"
#include "platform/Clock.h"
#include "unit/link/LinkPrinters.h"

#include <QStringList>

#include <memory>
#include <mutex>
#include <vector>

namespace linktest {

// Records every notice instead of showing it, from any thread; the one-of-a-kind rule does not
// apply.
class RecordingNotices : public TLinkNotices {
  public:
    bool ShowError(TNoticeKind kind, const void*, const QString& title, const QString& text) override {
        const std::lock_guard lock(mutex_);
        // Kinds and boxes are appended under the same lock, so index i of Kinds() belongs to index
        // i of Boxes().
        kinds_.push_back(kind);
        boxes_ << title + "|" + text;
        return true;
    }
    void ToClipboard(const QString& text) override {
        const std::lock_guard lock(mutex_);
        clipboard_ << text;
    }
    void Dump(const QString& fileName, const QByteArray& bytes) override {
        const std::lock_guard lock(mutex_);
        // Bytes are kept as hex text, so a test can compare a dump with a plain string; the hex
        // digits are ASCII, so fromLatin1 keeps them unchanged.
        dumps_ << fileName + ":" + QString::fromLatin1(bytes.toHex());
    }

    std::vector<TNoticeKind> Kinds() const {
        const std::lock_guard lock(mutex_);
        return kinds_;
    }
    QStringList Boxes() const {  // "title|text"
        const std::lock_guard lock(mutex_);
        return boxes_;
    }
    QStringList Clipboard() const {
        const std::lock_guard lock(mutex_);
        return clipboard_;
    }
    QStringList Dumps() const {  // "file:hex"
        const std::lock_guard lock(mutex_);
        return dumps_;
    }

  private:
    // Each accessor returns a copy taken under the lock, so a reader gets a consistent snapshot
    // while other threads keep recording.
    mutable std::mutex mutex_;
    std::vector<TNoticeKind> kinds_;
    QStringList boxes_;
    QStringList clipboard_;
    QStringList dumps_;
};

// Knows the address of every host at once (127.0.0.1), except the hosts in Missing, which it knows
// have none.
class FixedResolver : public TNameResolver {
  public:
    TKnownHost Known(const QString& host) override {
        if (Missing.contains(host)) {
            // A NotFound answer makes the project fail with neComm before any transport is opened,
            // as NetClientTest checks.
            return {TKnownHost::TState::NotFound, 0};
        }
        return {TKnownHost::TState::Found, 0x7F000001};
    }
    // Never asked: every host is known.
    std::shared_ptr<void> Lookup(const QString&, TDone) override { return nullptr; }

    QStringList Missing;
};

// Records every datagram the project sends.
class CaptureTransport : public TNetTransport {
  public:
    // Only a reference to the caller's vector is held, so every send lands in the Harness's sent
    // list; that vector must outlive any use of the transport.
    CaptureTransport(std::vector<TQmPacket>& sent, const TNetEndpoint& endpoint)
        : sent_(sent), host_(endpoint.Host), port_(endpoint.Port) {}
    int Send(const std::uint8_t* bytes, int length) override {
        TQmPacket p;
        std::copy(bytes, bytes + length, p.Buf.begin());
        p.Length = length;
        sent_.push_back(p);
        // The whole length is reported as sent, so the project never sees a short write.
        return length;
    }
    QString HostText() const override { return host_; }
    int RemotePort() const override { return port_; }

  private:
    std::vector<TQmPacket>& sent_;
    QString host_;
    int port_;
};

// Counts each callback the protocol makes on an IO server, and keeps a copy of every read reply
// for inspection.
class TestIOServer : public TOpcBaseIOServer {
  public:
    using TOpcBaseIOServer::TOpcBaseIOServer;
    void OnReadReply(const TQmPacket& packet) override { readReplies.push_back(packet); }
    void OnWriteAck(const TQmPacket&) override { ++writeAcks; }
    void OnWriteOverflow(const TQmPacket&) override { ++overflows; }
    void OnDictReady() override { ++dictReady; }
    void OnError() override { ++errors; }

    std::vector<TQmPacket> readReplies;
    int writeAcks = 0;
    int overflows = 0;
    int dictReady = 0;
    int errors = 0;
};

// A project that, like the manager, connects its one IO server to the first IO client.
class TestProject : public TOpcBaseNetClient {
  public:
    using TOpcBaseNetClient::TOpcBaseNetClient;
    // IO() casts to TestIOServer, so it depends on the server at that index having been made here.
    std::unique_ptr<TOpcIOServerCfg> NewIOServer() override { return std::make_unique<TestIOServer>(this); }
    // There is never a saved password, so the project uses the Password the harness sets.
    QString ReadSavedPassword(const QString&) override { return QString(); }
    void WriteSavedPassword(const QString&, const QString&) override {}
    void OnError() override { ++errors; }
    // Counts every call. Only when connectOnKnown is set and at least one client is known does it
    // reuse or create the first IO server. It names that server after client 0, switches the
    // project to nsRunning and only then calls Connect.
    void OnIOClientsKnown() override {
        ++clientsKnown;
        if (!connectOnKnown || IOClients.empty()) {
            return;
        }
        if (IOServers.empty()) {
            IOServers.push_back(NewIOServer());
        }
        TestIOServer& io = IO();
        io.Name = IOClients[0].Name;
        io.RemoteID = IOClients[0].ID;
        SetNetState(nsRunning);
        io.Connect();
    }
    TestIOServer& IO(std::size_t i = 0) { return static_cast<TestIOServer&>(IOServer(i)); }

    int errors = 0;
    int clientsKnown = 0;
    // Setting this to false lets a test stop once the client list is complete, without any IO
    // server connecting.
    bool connectOnKnown = true;
};

class TestConfig : public TOpcCfgFile {
  public:
    std::unique_ptr<TOpcNetClientCfg> NewNetPrj() override {
        return std::make_unique<TestProject>(this, Context);
    }
    // Every project kind becomes a TestProject sharing the same Context.
    std::unique_ptr<TOpcNetClientCfg> NewComPrj() override { return NewNetPrj(); }
    std::unique_ptr<TOpcNetClientCfg> NewLanPrj() override { return NewNetPrj(); }

    // Tests replace Resolver or Transports here after the project exists, and the project's next
    // StartOperation uses the new ones.
    TLinkContext Context;
};

// A project wired to a fake clock and a capturing transport.
struct Harness {
    Harness() {
        cfg.Context.Clock = &clock;
        cfg.Context.Resolver = std::make_shared<FixedResolver>();
        // The int argument is ignored. Each open is recorded as "host:port" before a
        // CaptureTransport bound to sent is returned.
        cfg.Context.Transports = [this](TOpcBaseNetClient&, const TNetEndpoint& endpoint, int) {
            opened.push_back(endpoint.Host + ":" + QString::number(endpoint.Port));
            return std::make_unique<CaptureTransport>(sent, endpoint);
        };
        cfg.Context.Notices = &notices;
        cfg.Projects.push_back(cfg.NewNetPrj());
        // The cast holds because NewNetPrj always makes a TestProject.
        prj = static_cast<TestProject*>(cfg.Projects.back().get());
        prj->Name = "12345678903";
        prj->Password = "secret";
        prj->Address = "login.test";
        // The observer is global; the destructor clears it so that no later test logs into a
        // destroyed Harness.
        SetLinkLogObserver([this](const QString& line) { log << line; });
    }
    ~Harness() { SetLinkLogObserver(nullptr); }

    // Valid only after at least one send; calling back on an empty vector is undefined.
    const TQmPacket& Last() const { return sent.back(); }

    // A reply to `request` of the given type, with data.
    static TQmPacket Reply(const TQmPacket& request, std::uint16_t type, const QByteArray& data = {},
                           std::uint32_t session = 0x55AA) {
        // RemoteID and Seq are copied from the request, so the project matches the reply to the
        // request in flight. Length is the 16-byte header plus the data; for example, 4 bytes of
        // data give DataLen 4 and Length 20.
        TQmPacket p;
        p.SetSessionID(session);
        p.SetRemoteID(request.RemoteID());
        p.SetSeq(request.Seq());
        p.SetType(type);
        p.SetDataLen(static_cast<std::uint16_t>(data.size()));
        std::copy(data.begin(), data.end(), p.Data());
        p.Length = 16 + static_cast<int>(data.size());
        return p;
    }

    platform::FakeClock clock{1000000};
    RecordingNotices notices;
    TestConfig cfg;
    TestProject* prj = nullptr;
    std::vector<TQmPacket> sent;
    QStringList opened;
    QStringList log;
};

// A reply to `request` of `type` whose data `put` writes.
template <class Put>
TQmPacket ReplyWith(const TQmPacket& request, std::uint16_t type, Put put) {
    // Starts from a reply with no data and lets put write the data and its DataLen. Length is then
    // recomputed from the DataLen that put left behind.
    TQmPacket p = Harness::Reply(request, type);
    put(p);
    p.Length = TQmPacket::kHeaderSize + p.DataLen();
    return p;
}

// The data an encoder writes.
template <class Put>
QByteArray DataOf(Put put) {
    // Encodes into a scratch packet and copies out exactly DataLen bytes, so the result can be
    // handed to Reply.
    TQmPacket p;
    put(p);
    return QByteArray(reinterpret_cast<const char*>(p.Data()), p.DataLen());
}

// Little-endian data builder.
struct Data {
    QByteArray bytes;
    // Builds little-endian data; for example, u32(0x11223344) calls u16(0x3344), then u16(0x1122),
    // giving the bytes 44 33 22 11.
    Data& u8(int v) {
        bytes.append(static_cast<char>(v));
        return *this;
    }
    Data& u16(int v) {
        bytes.append(static_cast<char>(v & 0xFF)).append(static_cast<char>((v >> 8) & 0xFF));
        return *this;
    }
    Data& u32(std::uint32_t v) { return u16(static_cast<int>(v & 0xFFFF)).u16(static_cast<int>(v >> 16)); }
    Data& zeros(int n) {
        bytes.append(n, '\0');
        return *this;
    }
    // For example, "ab" with 4 units gives 61 00 62 00 00 00 00 00; a string longer than units is
    // cut off.
    Data& utf16(const QString& s, int units) {  // exactly `units` code units, zero padded
        for (int i = 0; i < units; ++i) {
            u16(i < s.size() ? s[i].unicode() : 0);
        }
        return *this;
    }
    // Appends the raw bytes with no terminator, so callers add u8(0) themselves, as the redirect
    // tests do.
    Data& text8(const QByteArray& s) {
        bytes.append(s);
        return *this;
    }
};

}  // namespace linktest
