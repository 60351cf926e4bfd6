// The exchanges of a serial or LAN connection attempt without any I/O: the cycle object driven by a
// fake clock and hand-fed replies, as its worker would drive it.

#include "server/core/UnitComPrjGroup_Cycle.h"
#include "unit/link/LinkFakes.h"
#include "unit/server/CoreTestSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using linktest::Data;

namespace {

// The dictionary checksum the cycle is configured to expect; ConnectAck answers built with it pass
// the check, while one with a different checksum ends the attempt with Report 4.
const QString kDigest = QStringLiteral("00112233445566778899AABBCCDDEEFF");
// Start time of the fake clock in ms; a link opened here settles for 1000 ms, so kStart + 1003 in
// the round-trip case is 3 ms after the query left.
constexpr std::int64_t kStart = 50000;

// What distinguishes the links for the cycle: tries and reply waits.
struct LinkKind {
    const char* name;
    // Exchanges per failing step before the cycle gives up with Report 2: three for serial, two
    // for LAN, as the retry cases loop over.
    int tries;
    // Reply wait of dictionary queries and read requests, shown as the "in" part of their Send
    // steps.
    int replyWaitMs;
    // Reply wait of write packets; LAN waits 3000 ms for these but 500 for reads, so the step text
    // tells write and read sends apart.
    int writeReplyWaitMs;
};
const LinkKind kSerial{"serial", 3, 200, 200};
const LinkKind kLan{"LAN", 2, 500, 3000};

// One step as text: "Open", "Wait 300" (ms from now), "Send 0x0001 in 500", "Report 2", "Idle", "End".
std::string Describe(const TCycleAction& action, std::int64_t now) {
    switch (action.Step) {
        case TCycleStep::Open:
            return "Open";
        case TCycleStep::Wait:
            return "Wait " + std::to_string(action.Until - now);
        case TCycleStep::Send:
            return QStringLiteral("Send 0x%1 in %2")
                .arg(action.Packet->Type(), 4, 16, QLatin1Char('0'))
                .arg(action.ReplyWaitMs)
                .toStdString();
        case TCycleStep::Report:
            return "Report " + std::to_string(static_cast<int>(action.Report));
        case TCycleStep::Idle:
            return "Idle";
        case TCycleStep::End:
            return "End";
    }
    // Reached only by a Step outside the named values, since every named step returns above.
    return "?";
}

using Answer = std::function<void(TVekLinkCycle& cycle, const TQmPacket& request)>;

// Cases that need a reply to another request overwrite its sequence number with SetSeq after
// building it.
TQmPacket Reply(const TQmPacket& request, std::uint16_t type, const QByteArray& data = {}) {
    return linktest::Harness::Reply(request, type, data);
}

// The cycle of one attempt with the first IO server's lists, a device and everything it uses. The
// device's variables have IDs 0, 1, ... with the configured network types; value i + 1 each.
class Rig {
  public:
    // Without an IO server the cycle gets an empty target; netTypes is declared before cycle, so
    // it is already filled when Target hands it to the cycle.
    explicit Rig(const LinkKind& kind, std::vector<int> types = {4, 4, 4}, bool hasIOServer = true)
        : netTypes(std::move(types)), cycle(Config(kind), Target(hasIOServer), Services()) {
        for (std::size_t i = 0; i < netTypes.size(); ++i) {
            auto var = std::make_unique<TVekVarItem>();
            // Type 8 variables get DataType 3 and the others 2; the write cases show type 8 values
            // leaving as float bits and type 4 values cut to integers.
            var->DataType = netTypes[i] == 8 ? 3 : 2;
            var->Id = static_cast<std::int32_t>(i);
            vars.push_back(std::move(var));
            // Every device value starts valid with i + 1, so variable 0 reads 1.0; cases clear
            // Valid to play a variable the device cannot read.
            device.push_back(TReadExValue{true, true, static_cast<double>(i + 1)});
        }
    }
    // No copies: the cycle holds pointers into this rig's lists, clock, notices and counters,
    // which a copy would leave pointing at the original.
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Asking for the next action does not consume it: the same action comes back until an event or
    // the clock moves the cycle on.
    std::string Next() { return Describe(cycle.NextAction(), clock.NowMs()); }
    // The request of the Send the cycle asks for (a failure when it asks for something else).
    TQmPacket Request() {
        const TCycleAction action = cycle.NextAction();
        EXPECT_EQ(action.Step, TCycleStep::Send) << Describe(action, clock.NowMs());
        // On a wrong step an empty packet is returned so the caller can go on after the recorded
        // failure.
        return action.Step == TCycleStep::Send ? *action.Packet : TQmPacket{};
    }
    // Lets the current wait run out.
    void RunOutWait() {
        const TCycleAction action = cycle.NextAction();
        ASSERT_EQ(action.Step, TCycleStep::Wait) << Describe(action, clock.NowMs());
        // The clock jumps exactly to the deadline, which is when the wait counts as over; one ms
        // earlier the cycle still asks for "Wait 1".
        clock.Set(action.Until);
    }

    // Drives the cycle like its worker, answering each request by the next answer, until it is idle
    // or ends; the steps taken.
    std::vector<std::string> Drive(const std::vector<Answer>& answers) {
        std::vector<std::string> steps;
        std::size_t answered = 0;
        // The 200-action guard turns a cycle that never settles into an "(endless)" step list
        // instead of a hang; a drive of 35 requests stays well below it.
        for (int guard = 0; guard < 200; ++guard) {
            const TCycleAction action = cycle.NextAction();
            steps.push_back(Describe(action, clock.NowMs()));
            switch (action.Step) {
                case TCycleStep::Open:
                    // Opening always succeeds here; the failing open is played by hand in the
                    // first case below.
                    cycle.OnOpened(true);
                    break;
                case TCycleStep::Wait:
                    // Time moves only through waits, so a cycle that sends right after being
                    // prepared leaves the clock where it was.
                    clock.Set(action.Until);
                    break;
                case TCycleStep::Send:
                    // More requests than answers ends the list with a marker, so the step
                    // comparison fails instead of reading past the answers.
                    if (answered == answers.size()) {
                        steps.push_back("(no answer left)");
                        return steps;
                    }
                    // Recorded before answering, so after Connect sent[0] is the dictionary query
                    // and the cycle's requests start at sent[1].
                    sent.push_back(*action.Packet);
                    answers[answered++](cycle, *action.Packet);
                    break;
                case TCycleStep::Report:
                    // The worker acknowledges each report before the cycle moves on to Idle or
                    // End.
                    cycle.OnReported();
                    break;
                case TCycleStep::Idle:
                case TCycleStep::End:
                    return steps;
            }
        }
        steps.push_back("(endless)");
        return steps;
    }

    // Opens and passes the dictionary check of a device with the given packet size and count.
    void Connect(int packetSize = 1024, int deviceVars = -1) {
        const std::vector<std::string> steps = Drive(
            {ConnectAck(kDigest, packetSize, deviceVars < 0 ? static_cast<int>(vars.size()) : deviceVars)});
        ASSERT_EQ(steps.back(), "Idle");
    }

    // The main thread's part: the cycle lists for the given writes (variable index, value) and,
    // with `withReads`, every variable.
    void Prepare(const std::vector<std::pair<int, double>>& toWrite = {}, bool withReads = true) {
        // Both lists are rebuilt each time, since the cycle removes acknowledged writes and fills
        // read entries in place; each read entry starts invalid with value 0 and carries its
        // variable's network type.
        reads.clear();
        for (std::size_t i = 0; withReads && i < vars.size(); ++i) {
            reads.push_back(
                TVekReadEntry{vars[i].get(), static_cast<std::int32_t>(i), 0.0, false, netTypes[i]});
        }
        writes.clear();
        for (const auto& [index, value] : toWrite) {
            writes.push_back(TVekCycleWrite{vars[static_cast<std::size_t>(index)].get(), index, value});
        }
        // Until this call the connected cycle stays Idle; after it the cycle starts sending at
        // once or reports an empty cycle.
        cycle.OnCyclePrepared();
    }

    // ---- answers ----
    static Answer None() {
        return [](TVekLinkCycle& c, const TQmPacket&) { c.OnNoReply(); };
    }
    static Answer Damaged() {
        return [](TVekLinkCycle& c, const TQmPacket&) { c.OnDamaged(); };
    }
    // The reply is made from the request each time, so a resent request gets a reply matching it.
    static Answer Packet(std::function<TQmPacket(const TQmPacket&)> make) {
        return [make](TVekLinkCycle& c, const TQmPacket& request) { c.OnReply(make(request)); };
    }
    static Answer OfType(std::uint16_t type, const QByteArray& data = {}) {
        return Packet([type, data](const TQmPacket& request) { return Reply(request, type, data); });
    }
    static Answer ConnectAck(const QString& checksum, int packetSize, int varCount) {
        return OfType(ptIOConnectACK, coretest::ConnectAckData(checksum, packetSize, varCount));
    }
    static Answer WriteAck() { return OfType(ptIOWriteACK); }
    // The device's IOReadExACK for the runs of the request; errors replaces the true error count.
    Answer ReadAck(std::optional<int> errors = std::nullopt) {
        return Packet([this, errors](const TQmPacket& request) { return ReadAckTo(request, errors); });
    }
    TQmPacket ReadAckTo(const TQmPacket& request, std::optional<int> errors = std::nullopt) const {
        std::vector<int> types;
        std::vector<TReadExValue> values;
        // The request data is a list of 4-byte runs, a first ID and a count as u16 each; a run of
        // {9, 9} is answered with the types and values of variables 9 to 17 in that order.
        for (int offset = 0; offset + 4 <= request.DataLen(); offset += 4) {
            for (int i = 0; i < request.DataU16(offset + 2); ++i) {
                const auto id = static_cast<std::size_t>(request.DataU16(offset) + i);
                types.push_back(netTypes[id]);
                values.push_back(device[id]);
            }
        }
        TQmPacket reply = Reply(request, ptIOReadExACK);
        // Passing errors writes that number as the error count even when it disagrees with the
        // invalid values, which the cycle treats as a failed try, as the error-count case shows.
        EXPECT_TRUE(PutIOReadExAckData(reply, types, values, errors));
        // The length is set once the data is in place: header plus data.
        reply.Length = TQmPacket::kHeaderSize + reply.DataLen();
        return reply;
    }

    platform::FakeClock clock{kStart};
    linktest::RecordingNotices notices;
    // The client's sequence counter shared with the cycle; it is advanced before use, so a start
    // of 0x7FFFFFF0 gives the dictionary query 0x7FFFFFF1 and the first cycle request the number
    // after it.
    std::uint32_t seq = TOpcBaseNetClient::kSeqStart;
    // Counts read exchanges lost to no reply or damage, one per failed try; writes and replies
    // that arrive but are wrong add nothing.
    std::atomic<int> readErrors{0};
    std::vector<std::unique_ptr<TVekVarItem>> vars;
    std::vector<TReadExValue> device;
    // The cycle removes each write once a packet carrying it is acknowledged and sets Sent on
    // those a request has carried.
    std::vector<TVekCycleWrite> writes;
    // Writes the device refused when sent one a packet are moved here and not tried again.
    std::vector<TVekCycleWrite> refused;
    std::vector<TVekReadEntry> reads;
    // Filled from the ConnectAck of a passed check: reply size, variable count and last ID.
    TIOSessionParams params;
    std::vector<TQmPacket> sent;  // the requests Drive answered
    const std::vector<int> netTypes;
    // Last member: everything its config, target and services refer to is declared above it and so
    // constructed first.
    TVekLinkCycle cycle;

  private:
    TVekCycleConfig Config(const LinkKind& kind) const {
        TVekCycleConfig config;
        config.Tries = kind.tries;
        config.ReplyWaitMs = kind.replyWaitMs;
        config.WriteReplyWaitMs = kind.writeReplyWaitMs;
        config.DictCheckSum = kDigest;
        return config;
    }
    // An empty target stands for a project without an IO server; such a cycle ends right after
    // settling.
    TVekCycleTarget Target(bool hasIOServer) {
        if (!hasIOServer) {
            return {};
        }
        return TVekCycleTarget{&writes, &reads, &params, netTypes, &refused};
    }
    // The cycle takes the clock, notices, sequence counter and read-error counter by pointer, so
    // the cases read them back from the rig.
    TVekCycleServices Services() { return TVekCycleServices{&clock, &notices, &seq, &readErrors}; }
};

using Steps = std::vector<std::string>;

}  // namespace

// ---- opening and the dictionary check ------------------------------------------------------------------

TEST(ComLinkCycle, ALinkIsOpenedAndLeftToSettleBeforeTheDictionaryQuery) {
    // A successful open settles for 1000 ms before the query, a failed one reports 1 and ends, and
    // without an IO server the cycle ends after settling.
    const struct {
        const char* name;
        bool opens;
        bool hasIOServer;
        Steps steps;
    } cases[] = {
        {"opens", true, true, {"Open", "Wait 1000", "Send 0x0001 in 500"}},
        {"does not open", false, true, {"Open", "Report 1", "End"}},
        {"project without IO server", true, false, {"Open", "Wait 1000", "End"}},
    };
    for (const auto& c : cases) {
        Rig rig(kLan, {4}, c.hasIOServer);
        Steps steps{rig.Next(), rig.Next()};  // asked twice: the same action until it is done
        EXPECT_EQ(steps[0], steps[1]) << c.name;
        // Only one copy of the repeated Open is kept in the compared steps.
        steps.pop_back();
        rig.cycle.OnOpened(c.opens);
        steps.push_back(rig.Next());
        if (c.opens) {
            // The settling deadline is 1000 ms after opening: at 999 ms one ms is left, at 1000 ms
            // the next step comes.
            rig.clock.Advance(999);
            EXPECT_EQ(rig.Next(), "Wait 1") << c.name;
            rig.clock.Advance(1);
        } else {
            // A report holds until acknowledged; after it a failed open ends.
            rig.cycle.OnReported();
        }
        steps.push_back(rig.Next());
        EXPECT_EQ(steps, c.steps) << c.name;
        // The last step repeats until something moves the cycle on, whether it is a Send or End.
        EXPECT_EQ(rig.Next(), c.steps.back()) << c.name;
    }
}

TEST(ComLinkCycle, TheDictionaryQueryNamesTheClientAndKeepsItsWholeSequenceNumber) {
    Rig rig(kSerial);
    // A large start shows the query keeps all 32 bits of the next number, 0x7FFFFFF1, where write
    // packets keep 24 bits and reads 16.
    rig.seq = 0x7FFFFFF0u;
    rig.cycle.OnOpened(true);
    rig.RunOutWait();
    const TQmPacket query = rig.Request();
    EXPECT_EQ(query.Type(), ptIOConnect);
    EXPECT_EQ(query.Seq(), 0x7FFFFFF1u);
    // 48 data bytes after a 16-byte header give the Length of 64; the client name is 16 UTF-16
    // units from data byte 16.
    EXPECT_EQ(query.DataLen(), 48);
    EXPECT_EQ(query.Length, 64);
    EXPECT_EQ(query.DataU16(0), 2) << "client priority";
    EXPECT_EQ(Utf16Text(query.Data() + 16, 16), QStringLiteral("COMOPC"));
}

// The report follows the last failure only: damaged then silent reports 2, silent then damaged
// reports 3; a wrong checksum or an unsupported network type fails at once without another try,
// and a success on the last try goes straight to Idle with no pause.
TEST(ComLinkCycle, TheDictionaryCheckTriesWaitsAndReportsWhatFailedLast) {
    const Answer none = Rig::None();
    const Answer damaged = Rig::Damaged();
    const Answer nak = Rig::OfType(ptDevNAK);
    // A ConnectAck with only one u16 of data counts as a bad reply, not a lost one.
    const Answer shortAck = Rig::OfType(ptIOConnectACK, Data().u16(1).bytes);
    const Answer good = Rig::ConnectAck(kDigest, 1024, 3);
    const Answer changed = Rig::ConnectAck(QStringLiteral("FF112233445566778899AABBCCDDEEFF"), 1024, 3);
    const std::string qSerial = "Send 0x0001 in 200";
    const std::string qLan = "Send 0x0001 in 500";
    const std::string pause = "Wait 300";  // after every failed try, the last one too
    const struct {
        const char* name;
        LinkKind kind;
        std::vector<int> netTypes;
        std::vector<Answer> answers;
        Steps steps;  // after opening and settling
    } cases[] = {
        {"silent serial device",
         kSerial,
         {4},
         {none, none, none},
         {qSerial, pause, qSerial, pause, qSerial, pause, "Report 2", "End"}},
        {"silent LAN device", kLan, {4}, {none, none}, {qLan, pause, qLan, pause, "Report 2", "End"}},
        {"damaged, then silent", kLan, {4}, {damaged, none}, {qLan, pause, qLan, pause, "Report 2", "End"}},
        {"silent, then damaged", kLan, {4}, {none, damaged}, {qLan, pause, qLan, pause, "Report 3", "End"}},
        {"replies of the wrong type",
         kSerial,
         {4},
         {nak, nak, nak},
         {qSerial, pause, qSerial, pause, qSerial, pause, "Report 3", "End"}},
        {"a dictionary reply too short",
         kLan,
         {4},
         {none, shortAck},
         {qLan, pause, qLan, pause, "Report 3", "End"}},
        {"answered on the last try",
         kSerial,
         {4},
         {damaged, none, good},
         {qSerial, pause, qSerial, pause, qSerial, "Idle"}},
        {"checksum differs", kSerial, {4}, {changed}, {qSerial, "Report 4", "End"}},
        {"network type 0", kLan, {4, 0}, {good}, {qLan, "Report 4", "End"}},
        {"network type 9", kLan, {9, 4}, {good}, {qLan, "Report 4", "End"}},
    };
    for (const auto& c : cases) {
        Rig rig(c.kind, c.netTypes);
        Steps expected{"Open", "Wait 1000"};
        // Drive always opens and settles first, so every expected list starts with these two
        // steps.
        expected.insert(expected.end(), c.steps.begin(), c.steps.end());
        EXPECT_EQ(rig.Drive(c.answers), expected) << c.name;
        // Exactly one query per answer: a Report 4 case stops after its single good reply without
        // retrying.
        ASSERT_EQ(rig.sent.size(), c.answers.size()) << c.name;
        for (const TQmPacket& p : rig.sent) {
            EXPECT_EQ(p.Seq(), rig.sent[0].Seq()) << c.name << ": the same query on every try";
        }
    }
}

// A device reply size of 256 and 5 variables become the session's limits; LastID is the count
// minus one, 4 here.
TEST(ComLinkCycle, APassedCheckTakesTheSessionParameters) {
    Rig rig(kLan, {4, 4, 4, 4, 4});
    rig.Connect(256, 5);
    EXPECT_EQ(rig.params.MaxReplyBytes, 256);
    EXPECT_EQ(rig.params.VarCount, 5);
    EXPECT_EQ(rig.params.LastID, 4);
}

// These numbers are the ones behind "Report 2" and "Report 3" in the step lists: a check that
// ended in silence reports 2, one ended by a damaged or unusable reply reports 3.
TEST(ComLinkCycle, AFailedCheckReportsByTheLastResult) {
    const struct {
        TLinkReceive last;
        TWorkerReport report;
    } cases[] = {{TLinkReceive::NoReply, TWorkerReport::ExchangeFailed},
                 {TLinkReceive::Damaged, TWorkerReport::BadReply},
                 {TLinkReceive::Received, TWorkerReport::BadReply}};
    for (const auto& c : cases) {
        EXPECT_EQ(ReportOfFailedCheck(c.last), c.report) << static_cast<int>(c.last);
    }
    EXPECT_EQ(static_cast<int>(TWorkerReport::ExchangeFailed), 2);
    EXPECT_EQ(static_cast<int>(TWorkerReport::BadReply), 3);
}

// ---- write phase --------------------------------------------------------------------------------------

TEST(ComLinkCycle, FortyWritesLeaveInPacketsOfThirtyTwoAndEightBeforeTheReads) {
    for (const LinkKind& kind : {kSerial, kLan}) {
        // Variable 0 has network type 4 and variable 1 type 8; writes alternate between them with
        // values i + 0.5, so the first packet holds 32 writes and the second the remaining 8, then
        // one read covers both variables.
        Rig rig(kind, {4, 8});
        rig.seq = 0x12FFFFF0u;
        rig.Connect();
        std::vector<std::pair<int, double>> toWrite;
        for (int i = 0; i < 40; ++i) {
            toWrite.emplace_back(i % 2, i + 0.5);
        }
        rig.Prepare(toWrite);
        const std::string write = "Send 0x0008 in " + std::to_string(kind.writeReplyWaitMs);
        const std::string read = "Send 0x000c in " + std::to_string(kind.replyWaitMs);
        EXPECT_EQ(rig.Drive({Rig::WriteAck(), Rig::WriteAck(), rig.ReadAck()}),
                  (Steps{write, write, read, "Report 0", "Idle"}))
            << kind.name;
        // One dictionary query, two write packets and one read.
        ASSERT_EQ(rig.sent.size(), 4u) << kind.name;
        int index = 0;
        const int counts[] = {32, 8};
        for (std::size_t p = 0; p < 2; ++p) {
            const TQmPacket& w = rig.sent[p + 1];
            const int n = w.DataU16(0);
            EXPECT_EQ(n, counts[p]) << kind.name;
            // Write data is a u16 count, then count u16 IDs, then count u32 values, so 32 writes
            // take 6 * 32 + 2 = 194 bytes after the 16-byte header.
            EXPECT_EQ(w.DataLen(), 6 * n + 2) << kind.name;
            EXPECT_EQ(w.Length, 16 + 6 * n + 2) << kind.name;
            // From 0x12FFFFF0 the query takes ...F1 and the write packets ...F2 and ...F3, cut to
            // 24 bits: 0xFFFFF2 and 0xFFFFF3.
            EXPECT_EQ(w.Seq(), (0x12FFFFF2u + p) & 0xFFFFFFu) << kind.name << ": 24-bit Seq";
            for (int i = 0; i < n; ++i, ++index) {
                const int id = w.DataU16(2 + 2 * i);
                const std::uint32_t raw = w.DataU32(2 + 2 * n + 4 * i);
                EXPECT_EQ(id, index % 2) << kind.name;
                // Type 8 values go as the float's bits; type 4 values are cut to integers, so
                // write 2 with 2.5 sends 2, equal to its index.
                if (id == 1) {
                    EXPECT_EQ(std::bit_cast<float>(raw), static_cast<float>(index + 0.5)) << kind.name;
                } else {
                    EXPECT_EQ(static_cast<std::int32_t>(raw), index) << kind.name << ": truncated";
                }
            }
        }
        EXPECT_TRUE(rig.writes.empty()) << kind.name << ": acknowledged writes leave the list";
    }
}

TEST(ComLinkCycle, AFailedWriteTryGoesOnWithTheFirstPacketNotAcknowledged) {
    const struct {
        const char* name;
        Answer answer;  // to the second packet, on every try
    } cases[] = {
        {"no reply", Rig::None()},
        {"damaged reply", Rig::Damaged()},
        {"late acknowledgement of the first packet", Rig::Packet([](const TQmPacket& request) {
             TQmPacket ack = Reply(request, ptIOWriteACK);
             // An acknowledgement carrying the previous request's number does not acknowledge this
             // one.
             ack.SetSeq(request.Seq() - 1);
             return ack;
         })},
        {"reply of another type", Rig::OfType(ptIOReadExACK)},
    };
    // The first of two packets is acknowledged and the second fails every try; each later try
    // resends only that second packet, with a 200 ms pause between tries and Report 2 after the
    // last, whatever the failure was.
    for (const LinkKind& kind : {kSerial, kLan}) {
        for (const auto& c : cases) {
            const std::string label = std::string(kind.name) + ", " + c.name;
            Rig rig(kind, {4});
            rig.Connect();
            std::vector<std::pair<int, double>> toWrite;
            for (int i = 0; i < 40; ++i) {
                toWrite.emplace_back(0, i);
            }
            rig.Prepare(toWrite);
            std::vector<Answer> answers{Rig::WriteAck()};
            const std::string write = "Send 0x0008 in " + std::to_string(kind.writeReplyWaitMs);
            Steps expected{write};
            for (int i = 0; i < kind.tries; ++i) {
                answers.push_back(c.answer);
                expected.push_back(write);
                // Write tries pause 200 ms, where the dictionary check pauses 300.
                expected.push_back(i + 1 < kind.tries ? "Wait 200" : "Report 2");
            }
            expected.push_back("End");
            EXPECT_EQ(rig.Drive(answers), expected) << label;
            // Every try after the first packet sends the last 8 writes, never values 0..31 again.
            EXPECT_EQ(rig.sent[1].DataU16(0), 32) << label;
            for (std::size_t i = 2; i < rig.sent.size(); ++i) {
                EXPECT_EQ(rig.sent[i].DataU16(0), 8) << label;
                // Data offset 2 + 2 * 8 is the first value of an 8-write packet; 32 is the value
                // of write 32, the first not acknowledged.
                EXPECT_EQ(rig.sent[i].DataU32(2 + 2 * 8), 32u) << label;
            }
            // The 8 unacknowledged writes stay queued and none is taken as refused.
            ASSERT_EQ(rig.writes.size(), 8u) << label;
            EXPECT_TRUE(rig.refused.empty()) << label;
            EXPECT_EQ(rig.readErrors.load(), 0) << label << ": writes are not counted as read errors";
        }
    }
}

TEST(ComLinkCycle, ARefusedPacketGoesAgainOneWriteAPacketAndOnlyTheRefusedWriteIsGivenUp) {
    // 34 writes of values 100 to 133 to variable 0: the packet of 32 is refused, its writes go one
    // a packet, and a single refusal only moves that write to refused.
    for (const LinkKind& kind : {kSerial, kLan}) {
        Rig rig(kind, {4});
        rig.Connect();
        std::vector<std::pair<int, double>> toWrite;
        for (int i = 0; i < 34; ++i) {
            toWrite.emplace_back(0, 100 + i);
        }
        rig.Prepare(toWrite);
        const std::string write = "Send 0x0008 in " + std::to_string(kind.writeReplyWaitMs);
        // The first packet of 32 is refused; of its writes, sent one by one, the device refuses
        // the sixth (value 105); the last two go together as before.
        std::vector<Answer> answers{Rig::OfType(ptDevNakEx, Data().u16(13).bytes)};
        Steps expected{write};
        for (int i = 0; i < 32; ++i) {
            answers.push_back(i == 5 ? Rig::OfType(ptDevNAK) : Rig::WriteAck());
            expected.push_back(write);
        }
        // The remaining two writes form one packet of their own, then a single read follows.
        answers.push_back(Rig::WriteAck());
        answers.push_back(rig.ReadAck());
        expected.insert(expected.end(),
                        {write, "Send 0x000c in " + std::to_string(kind.replyWaitMs), "Report 0", "Idle"});
        EXPECT_EQ(rig.Drive(answers), expected) << kind.name << ": a refusal fails no try";
        // 1 query + 1 refused packet + 32 singles + 1 pair + 1 read = 36 requests.
        ASSERT_EQ(rig.sent.size(), 36u) << kind.name;
        EXPECT_EQ(rig.sent[1].DataU16(0), 32) << kind.name;
        for (int i = 0; i < 32; ++i) {
            const TQmPacket& single = rig.sent[static_cast<std::size_t>(2 + i)];
            EXPECT_EQ(single.DataU16(0), 1) << kind.name;
            // A single write's value starts at data byte 4, after the count and one ID.
            EXPECT_EQ(static_cast<std::int32_t>(single.DataU32(4)), 100 + i) << kind.name;
        }
        EXPECT_EQ(rig.sent[34].DataU16(0), 2) << kind.name;
        EXPECT_TRUE(rig.writes.empty()) << kind.name;
        ASSERT_EQ(rig.refused.size(), 1u) << kind.name;
        EXPECT_EQ(rig.refused[0].Value, 105.0) << kind.name;
    }
}

// ---- read phase ---------------------------------------------------------------------------------------

TEST(ComLinkCycle, BulkReadsFollowThePacketSizeAndFillTheReadList) {
    // Twenty variables of network type 5; with a reply size of 64 the reads split into runs of 9,
    // 9 and 2.
    const std::vector<int> bytes(20, 5);
    Rig rig(kLan, bytes);
    rig.seq = 0x1234FFF0u;
    // Two device values are invalid and must stay invalid with 0 in the read list.
    rig.device[3].Valid = false;
    rig.device[12].Valid = false;
    rig.Connect(64);
    rig.Prepare();
    EXPECT_EQ(rig.Drive({rig.ReadAck(), rig.ReadAck(), rig.ReadAck()}),
              (Steps{"Send 0x000c in 500", "Send 0x000c in 500", "Send 0x000c in 500", "Report 0", "Idle"}));
    const struct {
        int first;
        int count;
    } runs[] = {{0, 9}, {9, 9}, {18, 2}};
    ASSERT_EQ(rig.sent.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        const TQmPacket& r = rig.sent[i + 1];
        EXPECT_EQ(r.DataLen(), 4) << i;
        EXPECT_EQ(r.DataU16(0), runs[i].first) << i;
        EXPECT_EQ(r.DataU16(2), runs[i].count) << i;
        // Reads keep 16 bits of the sequence: from 0x1234FFF0 the query takes ...F1 and the three
        // reads 0xFFF2 to 0xFFF4.
        EXPECT_EQ(r.Seq(), (0x1234FFF2u + i) & 0xFFFFu) << i << ": 16-bit Seq";
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const bool valid = i != 3 && i != 12;
        EXPECT_EQ(rig.reads[i].Valid, valid) << i;
        // Valid values arrive as i + 1; invalid ones leave the entry at its prepared 0.0.
        EXPECT_EQ(rig.reads[i].Value, valid ? static_cast<double>(i + 1) : 0.0) << i;
    }
}

TEST(ComLinkCycle, OnlyTheVariablesTheDeviceHasAreRead) {
    // The device reports 6 of 10 variables, so one read run of 6 covers IDs 0 to 5 and entries 6
    // to 9 stay invalid.
    Rig rig(kSerial, std::vector<int>(10, 4));
    rig.Connect(1024, 6);
    rig.Prepare();
    EXPECT_EQ(rig.Drive({rig.ReadAck()}), (Steps{"Send 0x000c in 200", "Report 0", "Idle"}));
    EXPECT_EQ(rig.sent.back().DataU16(2), 6);
    EXPECT_TRUE(rig.reads[5].Valid);
    EXPECT_FALSE(rig.reads[6].Valid);
}

TEST(ComLinkCycle, AFailedReadTryStartsTheReadsAgainAndCountsLostExchanges) {
    // Answers are built before the rig of each case exists, so those needing the device read
    // through this pointer, set for each new rig.
    Rig* current = nullptr;
    const Answer wrongSeq = Rig::Packet([&current](const TQmPacket& request) {
        TQmPacket reply = current->ReadAckTo(request);
        reply.SetSeq(request.Seq() + 1);
        return reply;
    });
    const Answer miscounted = Rig::Packet([&current](const TQmPacket& request) {
        return current->ReadAckTo(request, 1);  // no variable is invalid
    });
    const struct {
        const char* name;
        Answer answer;   // to the second chunk, on every try
        int readErrors;  // per try
    } cases[] = {
        {"no reply", Rig::None(), 1},
        {"damaged reply", Rig::Damaged(), 1},
        {"reply to another request", wrongSeq, 0},
        {"reply of another type", Rig::OfType(ptIOWriteACK), 0},
        {"reply without data", Rig::OfType(ptIOReadExACK), 0},
        {"error count disagrees with the bitmap", miscounted, 0},
    };
    for (const LinkKind& kind : {kSerial, kLan}) {
        for (const auto& c : cases) {
            const std::string label = std::string(kind.name) + ", " + c.name;
            Rig rig(kind, std::vector<int>(20, 5));
            current = &rig;
            rig.Connect(64);
            rig.Prepare();
            std::vector<Answer> answers;
            const std::string read = "Send 0x000c in " + std::to_string(kind.replyWaitMs);
            Steps expected;
            for (int i = 0; i < kind.tries; ++i) {
                answers.push_back(rig.ReadAck());
                answers.push_back(c.answer);
                // Each try reads the first chunk, which is acknowledged, then the second, which
                // fails; every failure kind ends with Report 2.
                expected.insert(expected.end(), {read, read, i + 1 < kind.tries ? "Wait 200" : "Report 2"});
            }
            expected.push_back("End");
            EXPECT_EQ(rig.Drive(answers), expected) << label;
            for (std::size_t i = 1; i < rig.sent.size(); i += 2) {
                EXPECT_EQ(rig.sent[i].DataU16(0), 0) << label << ": each try starts with the first chunk";
                EXPECT_EQ(rig.sent[i + 1].DataU16(0), 9) << label;
            }
            // Only lost and damaged replies add to the read error count, one per try: 3 for
            // serial, 2 for LAN.
            EXPECT_EQ(rig.readErrors.load(), c.readErrors * kind.tries) << label;
        }
    }
}

TEST(ComLinkCycle, AnErrorCountThatDisagreesWithTheBitmapIsShownAndCopied) {
    // Device values 1 and 2 are invalid, but the reply claims 3 errors: the try fails with a 200
    // ms pause, and the disagreement goes to the clipboard and a message box as text followed by
    // the packet's rendering, under the ReadErrorCount notice kind.
    Rig rig(kLan, {4, 4, 4});
    rig.device[1].Valid = false;
    rig.device[2].Valid = false;
    rig.Connect();
    rig.Prepare();
    const TQmPacket request = rig.Request();
    const TQmPacket reply = rig.ReadAckTo(request, 3);  // two bits set
    rig.cycle.OnReply(reply);
    EXPECT_EQ(rig.Next(), "Wait 200");
    const QString text = QStringLiteral("ReadErrCnt ERROR!\nReadErrCnt=3;ErrBitCnt=2\n") + PacketText(reply);
    EXPECT_EQ(rig.notices.Clipboard(), QStringList{text});
    // The box text is the clipboard text after a title and "|".
    EXPECT_EQ(rig.notices.Boxes(), QStringList{QStringLiteral("错误|") + text});
    EXPECT_EQ(rig.notices.Kinds(), std::vector<TNoticeKind>{TNoticeKind::ReadErrorCount});
    EXPECT_FALSE(rig.reads[0].Valid) << "nothing of the failed reply is taken";
}

// ---- cycles -------------------------------------------------------------------------------------------

// The main thread paces the cycles: the worker takes each one as soon as it is prepared, be it a
// read cycle or writes alone between two read cycles.
TEST(ComLinkCycle, EachCycleBeginsAsSoonAsItIsPrepared) {
    const struct {
        const char* name;
        std::vector<std::pair<int, double>> writes;
        bool reads;
        Steps steps;  // from the preparation to the wait for the next cycle
    } cases[] = {
        {"reads", {}, true, {"Send 0x000c in 200", "Report 0", "Idle"}},
        {"writes and reads",
         {{0, 7}},
         true,
         {"Send 0x0008 in 200", "Send 0x000c in 200", "Report 0", "Idle"}},
        {"writes alone", {{0, 7}, {0, 8}}, false, {"Send 0x0008 in 200", "Report 0", "Idle"}},
    };
    for (const auto& c : cases) {
        Rig rig(kSerial, {4});
        rig.Connect();
        // Two cycles in a row show the cycle goes back to Idle and takes the next preparation the
        // same way.
        for (int cycle = 0; cycle < 2; ++cycle) {
            rig.Prepare(c.writes, c.reads);
            std::vector<Answer> answers;
            if (!c.writes.empty()) {
                // The writes of a cycle fit in one packet here, so one acknowledgement suffices.
                answers.push_back(Rig::WriteAck());
            }
            if (c.reads) {
                answers.push_back(rig.ReadAck());
            }
            const std::int64_t prepared = rig.clock.NowMs();
            EXPECT_EQ(rig.Drive(answers), c.steps) << c.name << ", cycle " << cycle;
            EXPECT_EQ(rig.clock.NowMs(), prepared) << c.name << ": no wait of its own";
        }
        EXPECT_TRUE(rig.writes.empty()) << c.name;
        // The read list stays as prepared: empty in the writes-alone case.
        EXPECT_EQ(rig.reads.empty(), !c.reads) << c.name;
    }
}

// A write goes in a request of its own packet, or of a packet that failed: it counts as sent from
// then on, since the device may hold it even when its acknowledgement was lost.
TEST(ComLinkCycle, WritesCountAsSentOnceARequestCarriedThem) {
    for (const LinkKind& kind : {kSerial, kLan}) {
        Rig rig(kind, {4});
        rig.Connect();
        std::vector<std::pair<int, double>> toWrite;
        for (int i = 0; i < 34; ++i) {
            toWrite.emplace_back(0, i);
        }
        rig.Prepare(toWrite);
        // Every try of the first packet goes unanswered, so the attempt ends with Report 2 and the
        // second packet is never sent.
        std::vector<Answer> answers(static_cast<std::size_t>(kind.tries), Rig::None());
        const Steps steps = rig.Drive(answers);
        ASSERT_EQ(steps[steps.size() - 2], "Report 2") << kind.name;
        ASSERT_EQ(rig.writes.size(), 34u) << kind.name << ": none acknowledged";
        for (std::size_t i = 0; i < rig.writes.size(); ++i) {
            // Writes 0 to 31 went out in the first packet and are Sent; 32 and 33 never left.
            EXPECT_EQ(rig.writes[i].Sent, i < 32) << kind.name << ": write " << i;
        }
    }
}

TEST(ComLinkCycle, ACycleWithNothingToDoIsReportedAtOnce) {
    // With no variables and no writes a prepared cycle has nothing to send and reports 0 at once.
    Rig rig(kLan, {});
    rig.Connect(1024, 0);
    EXPECT_EQ(rig.Next(), "Idle");
    rig.Prepare();
    EXPECT_EQ(rig.Next(), "Report 0");
}

TEST(ComLinkCycle, EventsThatAnswerNoActionAreIgnored) {
    // The cases run in order on one rig, each reach moving on from the previous step: opening,
    // settling, idle, then reporting after one read.
    Rig rig(kLan, {4});
    // A ConnectAck to an empty request; no step here expects a reply, so it must change nothing.
    const TQmPacket stray = Reply(TQmPacket{}, ptIOConnectACK);
    const struct {
        const char* name;
        std::function<void()> reach;  // brings the cycle to the step
        std::string step;
    } cases[] = {
        {"opening", [] {}, "Open"},
        {"settling", [&] { rig.cycle.OnOpened(true); }, "Wait 1000"},
        {"idle", [&] { rig.Connect(); }, "Idle"},
        {"reporting",
         [&] {
             rig.Prepare();
             rig.cycle.OnReply(rig.ReadAckTo(rig.Request()));
         },
         "Report 0"},
    };
    for (const auto& c : cases) {
        c.reach();
        const std::size_t sent = rig.sent.size();
        for (const std::function<void()>& event : std::vector<std::function<void()>>{
                 [&] { rig.cycle.OnReply(stray); }, [&] { rig.cycle.OnNoReply(); },
                 [&] { rig.cycle.OnDamaged(); }}) {
            event();
            EXPECT_EQ(rig.Next(), c.step) << c.name;
        }
        // No event makes the cycle send.
        EXPECT_EQ(rig.sent.size(), sent) << c.name;
    }
    rig.cycle.OnCyclePrepared();  // while reporting: the cycle is not prepared again
    EXPECT_EQ(rig.Next(), "Report 0");
    // Stray lost or damaged events outside an exchange are not counted as read errors.
    EXPECT_EQ(rig.readErrors.load(), 0);
}

// ---- counts -------------------------------------------------------------------------------------------

TEST(ComLinkCycle, ARoundTripRunsFromTheRequestToTheStartOfItsReply) {
    Rig rig(kSerial, {4});
    TNetStats stats;
    // Counts go into stats from here on; the cycle adds round trips, retries and bad packets, not
    // packets sent.
    rig.cycle.CountInto(stats);
    rig.cycle.OnOpened(true);
    rig.RunOutWait();
    const TQmPacket query = rig.Request();
    // The reply completes 40 ms after the query, but the first-byte time passed with it decides
    // the round trip.
    rig.clock.Advance(40);
    // The reply's first byte arrived 3 ms after the query left; the frame was whole 37 ms later.
    rig.cycle.OnReply(Reply(query, ptIOConnectACK, coretest::ConnectAckData(kDigest, 1024, 1)),
                      kStart + 1003);
    ASSERT_EQ(rig.Next(), "Idle");
    rig.Prepare();
    const TQmPacket read = rig.Request();
    rig.clock.Advance(700);
    // Without a first-byte time the round trip runs to the clock: 700 ms.
    rig.cycle.OnReply(rig.ReadAckTo(read));
    EXPECT_EQ(rig.Next(), "Report 0");

    EXPECT_EQ(stats.RoundTrips.Count, 2u);
    // 3 + 700 = 703.
    EXPECT_EQ(stats.RoundTrips.SumMs, 703u);
    std::array<std::uint64_t, TRoundTrips::kBoundsMs.size()> counts{};
    counts[0] = 1;  // 3 ms: up to 10 ms
    counts[6] = 1;  // 700 ms: above 500, up to 1000 ms
    EXPECT_EQ(stats.RoundTrips.Counts, counts);
    EXPECT_EQ(stats.Retries, 0u);
    EXPECT_EQ(stats.BadPackets, 0u);
    EXPECT_EQ(stats.PacketsSent, 0u) << "packets and bytes are the worker's to count";
}

TEST(ComLinkCycle, RequestsSentAgainAreRetransmissionsAndOnlyFirstSendsHaveRoundTrips) {
    Rig* current = nullptr;
    // Reads answered through the current rig, reset for each case as in the failing-read cases.
    const Answer read =
        Rig::Packet([&current](const TQmPacket& request) { return current->ReadAckTo(request); });
    const Answer none = Rig::None();
    const Answer ack = Rig::WriteAck();
    // Reply size 64 and 20 variables give the three read chunks.
    const Answer good = Rig::ConnectAck(kDigest, 64, 20);
    const struct {
        const char* name;
        std::vector<Answer> connect;  // to the dictionary queries
        int writes;                   // queued for the cycle
        std::vector<Answer> cycle;    // to the cycle's requests
        std::uint64_t retries;
        std::uint64_t roundTrips;
        std::uint64_t badPackets;
    } cases[] = {
        // Three read chunks of 9, 9 and 2 variables.
        {"every request answered", {good}, 0, {read, read, read}, 0, 4, 0},
        {"the dictionary query answered at its second send", {none, good}, 0, {read, read, read}, 1, 3, 0},
        {"a damaged dictionary reply", {Rig::Damaged(), good}, 0, {read, read, read}, 1, 3, 1},
        {"a dictionary reply too short",
         {Rig::OfType(ptIOConnectACK, Data().u16(1).bytes), good},
         0,
         {read, read, read},
         1,
         3,
         1},
        // The second try sends the chunks before the failure again, and those after for the first time.
        {"the second chunk unanswered", {good}, 0, {read, none, read, read, read}, 2, 3, 0},
        {"the last chunk unanswered", {good}, 0, {read, read, none, read, read, read}, 3, 3, 0},
        {"a read reply that does not decode",
         {good},
         0,
         {Rig::OfType(ptIOReadExACK), read, read, read},
         1,
         3,
         1},
        // 40 writes in packets of 32 and 8: the second goes again after its try failed.
        {"a write packet unanswered", {good}, 40, {ack, none, ack, read, read, read}, 1, 5, 0},
        // A refused packet goes again one write a packet: new requests, each answered.
        {"a refused packet of two writes",
         {good},
         2,
         {Rig::OfType(ptDevNAK), ack, ack, read, read, read},
         0,
         7,
         0},
    };
    // Round trips count only answered first sends: in the second-chunk case try one sends chunks 0
    // and 1, try two resends both (2 retries) and sends chunk 2 first, so the round trips are the
    // query, chunk 0 and chunk 2.
    for (const auto& c : cases) {
        Rig rig(kLan, std::vector<int>(20, 5));
        current = &rig;
        TNetStats stats;
        rig.cycle.CountInto(stats);
        // The dictionary answers are used up by the connect alone, so the cycle's answers start
        // fresh.
        ASSERT_EQ(rig.Drive(c.connect).back(), "Idle") << c.name;
        std::vector<std::pair<int, double>> toWrite;
        for (int i = 0; i < c.writes; ++i) {
            toWrite.emplace_back(i % 20, i);
        }
        rig.Prepare(toWrite);
        const Steps steps = rig.Drive(c.cycle);
        EXPECT_EQ(steps.back(), "Idle") << c.name;
        EXPECT_EQ(steps[steps.size() - 2], "Report 0") << c.name;
        EXPECT_EQ(stats.Retries, c.retries) << c.name;
        // A refused packet is still an answered first send, so with its two singles, the query and
        // the reads it makes 1 + 1 + 2 + 3 = 7 round trips.
        EXPECT_EQ(stats.RoundTrips.Count, c.roundTrips) << c.name;
        // Bad packets count damaged replies and replies that do not decode, not lost ones.
        EXPECT_EQ(stats.BadPackets, c.badPackets) << c.name;
    }
}
