/*
 * Tests ParsePlant, which turns JSON bytes into a plant or returns nothing and fills the error
 * string, and the serial check done by IsValidSerial. Most tests build a one-device plant with
 * PlantWith, which splices JSON fragments into a fixed template at three places. The tests check
 * the defaults of omitted keys, how variable flags and values are encoded, and devices on direct
 * links with change rules. A table of bad inputs requires each error to name the path of the
 * offending key. The last test loads two fixture files from VEK_FIXTURES_DIR and counts devices
 * with given traits.
 */
#include "tools/vek-devsim/DevSimPlant.h"

#include <gtest/gtest.h>
#include <QFile>

#include <bit>

namespace {

using namespace devsim;

// If the file fails to open, this records a non-fatal failure and still returns whatever readAll
// gives. ParsePlant then reports that as a parse error, so the test stops at its ASSERT.
QByteArray ReadFixture(const char* name) {
    QFile file(QStringLiteral(VEK_FIXTURES_DIR "/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

// A minimal valid plant with one device; `device` is spliced into the device object.
QByteArray PlantWith(const QByteArray& top, const QByteArray& device = {}, const QByteArray& var = {}) {
    // The caller must punctuate each fragment. A non-empty top must end with a comma because
    // "devices" follows it, and device must end with a comma because "ioClients" follows it. var
    // must begin with a comma because it comes after the variable's name. For example,
    // PlantWith("", "", ",\"type\":3") yields the variable {"id":1,"name":"V","type":3}. The
    // serial and the single non-empty password are chosen so the bare template parses.
    return "{" + top + "\"devices\":[{\"serial\":\"12345678903\",\"passwords\":[\"a\",\"\",\"\"]," + device +
           "\"ioClients\":[{\"id\":1,\"name\":\"IO\",\"variables\":[{\"id\":1,\"name\":\"V\"" + var +
           "}]}]}]}";
}

// The good serials include the ones used as fixtures in other tests. The bad ones cover a changed
// last digit, 10 and 12 digits, a letter and the empty string.
TEST(DevSimPlant, SerialCheckDigit) {
    for (const char* good : {"12345678903", "20000000007", "10000000008", "10000000017"}) {
        EXPECT_TRUE(IsValidSerial(QString::fromLatin1(good))) << good;
    }
    for (const char* bad : {"12345678900", "1234567890", "123456789031", "1234567890a", ""}) {
        EXPECT_FALSE(IsValidSerial(QString::fromLatin1(bad))) << bad;
    }
}

// The template gives only serial, passwords and one IO client with one variable, so every other
// field shows its default.
TEST(DevSimPlant, DefaultsOfAMinimalPlant) {
    QString error;
    const auto plant = ParsePlant(PlantWith(""), error);
    ASSERT_TRUE(plant) << error.toStdString();
    EXPECT_EQ(plant->servers.bind, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(plant->servers.loginPort, 0);
    EXPECT_EQ(plant->servers.delayFloorMs, 500);
    EXPECT_EQ(plant->servers.refreshIntervalMs, 1000);
    // A plant without a faults object has no seed.
    EXPECT_FALSE(plant->faults.seed);
    ASSERT_EQ(plant->devices.size(), 1u);
    const TSimDeviceConfig& d = plant->devices[0];
    EXPECT_EQ(d.session.window, 8);
    EXPECT_EQ(d.session.packetSize, 1024);
    EXPECT_FALSE(d.checksum);
    EXPECT_EQ(d.writeMode, TWriteMode::Ack);
    // A variable that gives no type, flags or value is INT with netType 4, read-write, raw 0 and
    // marked valid.
    const TSimVarConfig& v = d.ioClients.at(0).variables.at(0);
    EXPECT_EQ(v.type, kTypeInt);
    EXPECT_EQ(v.netType, 4);
    EXPECT_EQ(v.flags, kFlagRW);
    EXPECT_EQ(v.raw, 0u);
    EXPECT_TRUE(v.valid);
}

// Each case appends keys to the only variable and checks both the flag byte and the 32-bit raw
// value that result.
TEST(DevSimPlant, VariableFlagsAndValues) {
    struct TCase {
        QByteArray json;
        std::uint8_t flags;
        std::uint32_t raw;
    };
    // The expected bytes come straight from the cases: hidden with minPri 2 gives 0x80, rw with
    // minPri 3 gives 0xC1, and explicit flags 129 are kept as 0x81. Raw values are bit patterns: a
    // FLOAT 1.5 is stored as the bits of 1.5f, true as 1, and an INT -2 as its unsigned 32-bit
    // form.
    const std::vector<TCase> cases = {
        {",\"readonly\":true", kFlagReadOnly, 0},
        {",\"hidden\":true,\"minPri\":2", 0x80, 0},
        {",\"rw\":true,\"minPri\":3", 0xC1, 0},
        {",\"flags\":129", 0x81, 0},
        {",\"type\":3,\"value\":1.5", kFlagRW, std::bit_cast<std::uint32_t>(1.5f)},
        {",\"type\":1,\"value\":true", kFlagRW, 1},
        {",\"value\":-2", kFlagRW, static_cast<std::uint32_t>(-2)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.json.toStdString());
        QString error;
        const auto plant = ParsePlant(PlantWith("", "", c.json), error);
        ASSERT_TRUE(plant) << error.toStdString();
        const TSimVarConfig& v = plant->devices[0].ioClients[0].variables[0];
        EXPECT_EQ(v.flags, c.flags);
        EXPECT_EQ(v.raw, c.raw);
    }
}

// The first device uses link "lan" with a port and has a ramp and a toggle variable. The second
// uses link "serial". Neither device lists passwords, which the template would otherwise supply.
TEST(DevSimPlant, DirectLinksAndChanges) {
    QString error;
    const QByteArray json =
        "{\"devices\":[{\"serial\":\"12345678903\",\"link\":\"lan\",\"lanPort\":7250,\"ioClients\":"
        "[{\"id\":1,\"name\":\"A\",\"variables\":[{\"id\":0,\"name\":\"x\",\"type\":3,\"change\":{\"kind\":"
        "\"ramp\",\"step\":-0.25,\"min\":-1,\"max\":1}},{\"id\":1,\"name\":\"y\",\"type\":1,\"change\":"
        "{\"kind\":\"toggle\",\"periodMs\":250}}]}]},"
        "{\"serial\":\"10000000008\",\"link\":\"serial\",\"ioClients\":[{\"id\":1,\"name\":\"A\"}]}]}";
    const auto plant = ParsePlant(json, error);
    ASSERT_TRUE(plant) << error.toStdString();
    const TSimDeviceConfig& lan = plant->devices[0];
    EXPECT_EQ(lan.link, TSimLink::Lan);
    EXPECT_EQ(lan.lanPort, 7250);
    EXPECT_EQ(lan.passwords, (std::array<QString, 3>{}));  // a direct link needs none
    const TSimChange& ramp = *lan.ioClients[0].variables[0].change;
    EXPECT_EQ(ramp.kind, TSimChange::Kind::Ramp);
    EXPECT_EQ(ramp.step, -0.25);
    // The ramp gave no periodMs, so the default of 1000 applies. The toggle's explicit 250 below
    // shows the key is read when present.
    EXPECT_EQ(ramp.periodMs, 1000);
    EXPECT_EQ(ramp.min, -1.0);
    EXPECT_EQ(ramp.max, 1.0);
    EXPECT_EQ(lan.ioClients[0].variables[1].change->kind, TSimChange::Kind::Toggle);
    EXPECT_EQ(lan.ioClients[0].variables[1].change->periodMs, 250);
    // A device not on "lan" reads back lanPort 0.
    EXPECT_EQ(plant->devices[1].link, TSimLink::Serial);
    EXPECT_EQ(plant->devices[1].lanPort, 0);
}

TEST(DevSimPlant, BadPlantsNameWhatIsWrong) {
    struct TCase {
        QByteArray json;
        const char* error;
    };
    // Errors start with the path of the offending key in dotted and indexed form, such as
    // devices[0].ioClients[0].variables[0].type, and are matched with contains, so many fragments
    // stop early. Some cases depend on defaults. The ramp with step 0.5 has no type, so it is an
    // INT and needs a whole step. The "change.min: missing" case sets type 3 so that only min is
    // wrong. lanPort is rejected on a device that is not on "lan". A serial link needs
    // maxWriteValues of at least 32.
    const std::vector<TCase> cases = {
        {"{", "not valid JSON"},
        {"[]", "(top level): must be an object"},
        {"{\"devices\":{}}", "devices: must be an array"},
        {"{\"device\":[]}", "device: unknown key"},
        {PlantWith("\"servers\":{\"loginPort\":70000},"),
         "servers.loginPort: must be a whole number from 0 to 65535"},
        {PlantWith("\"servers\":{\"bind\":\"\"},"), "servers.bind: must not be empty"},
        {PlantWith("\"faults\":{\"toClient\":{\"loss\":1.5}},"),
         "faults.toClient.loss: must be a number from 0 to 1"},
        {PlantWith("\"faults\":{\"toServer\":{\"delay\":5}},"), "faults.toServer.delay: unknown key"},
        {PlantWith("", "\"redirect\":1,"), "devices[0].redirect: must be true or false"},
        {PlantWith("", "\"checksum\":\"abc\","), "devices[0].checksum: must be \"auto\", \"zero\" or 32"},
        {PlantWith("", "\"writeMode\":\"slow\","), "devices[0].writeMode: must be \"ack\""},
        {PlantWith("", "\"session\":{\"packetSize\":100},"), "devices[0].session.packetSize"},
        {PlantWith("", "\"session\":{\"packetSize\":256,\"maxReadIds\":40},"),
         "devices[0].session.maxReadIds"},
        {PlantWith("", "", ",\"type\":4"), "devices[0].ioClients[0].variables[0].type"},
        {PlantWith("", "", ",\"type\":1,\"value\":2"),
         "variables[0].value: does not fit the variable's type"},
        {PlantWith("", "", ",\"type\":2,\"value\":1.5"), "variables[0].value: does not fit"},
        {PlantWith("", "", ",\"flags\":1,\"rw\":true"), "variables[0].flags: cannot be combined"},
        {PlantWith("", "", ",\"rw\":true,\"readonly\":true"), "variables[0].rw: cannot be true together"},
        {PlantWith("", "", ",\"minPri\":4"), "variables[0].minPri"},
        {PlantWith("", "", ",\"colour\":4"), "variables[0].colour: unknown key"},
        {PlantWith("", "\"link\":\"usb\","), "devices[0].link: must be \"net\", \"lan\" or \"serial\""},
        {PlantWith("", "\"lanPort\":7250,"), "devices[0].lanPort: only for a device with link \"lan\""},
        {PlantWith("", "\"link\":\"lan\",\"lanPort\":-1,"), "devices[0].lanPort: must be a whole number"},
        {PlantWith("", "\"link\":\"serial\",\"session\":{\"maxWriteValues\":20},"),
         "devices[0].session.maxWriteValues: must be at least 32"},
        {PlantWith("", "", ",\"change\":{\"kind\":\"sine\"}"), "variables[0].change.kind: must be \"ramp\""},
        {PlantWith("", "", ",\"change\":{\"kind\":\"toggle\",\"step\":1}"),
         "variables[0].change.step: unknown key"},
        {PlantWith("", "", ",\"change\":{\"kind\":\"toggle\",\"periodMs\":5}"),
         "variables[0].change.periodMs: must be a whole number from 10"},
        {PlantWith("", "", ",\"type\":1,\"change\":{\"kind\":\"ramp\",\"step\":1,\"min\":0,\"max\":1}"),
         "variables[0].change.kind: a ramp needs an INT32 or FLOAT32 variable"},
        {PlantWith("", "", ",\"change\":{\"kind\":\"ramp\",\"step\":0.5,\"min\":0,\"max\":9}"),
         "variables[0].change.step: must be a whole number"},
        {PlantWith("", "", ",\"change\":{\"kind\":\"ramp\",\"step\":0,\"min\":0,\"max\":9}"),
         "variables[0].change.step: must not be 0"},
        {PlantWith("", "", ",\"change\":{\"kind\":\"ramp\",\"step\":1,\"min\":9,\"max\":9}"),
         "variables[0].change.max: must be above min"},
        {PlantWith("", "", ",\"type\":3,\"change\":{\"kind\":\"ramp\",\"step\":1,\"max\":9}"),
         "variables[0].change.min: missing"},
        {"{\"devices\":[{\"serial\":\"12345678900\",\"passwords\":[\"\",\"\",\"\"],\"ioClients\":[]}]}",
         "devices[0].serial: must be 11 digits ending in the check digit"},
        {"{\"devices\":[{\"serial\":\"12345678903\",\"passwords\":[\"\",\"\"],\"ioClients\":[]}]}",
         "devices[0].passwords: must list exactly three"},
        {"{\"devices\":[{\"serial\":\"12345678903\",\"passwords\":[\"0123456789abcdef\",\"\",\"\"],"
         "\"ioClients\":[]}]}",
         "devices[0].passwords[0]: must be a string of at most 15"},
        {"{\"devices\":[{\"serial\":\"12345678903\",\"passwords\":[\"\",\"\",\"\"],\"ioClients\":[]}]}",
         "devices[0].ioClients: must list at least one IO client"},
        {"{\"devices\":[{\"serial\":\"12345678903\",\"passwords\":[\"\",\"\",\"\"],\"ioClients\":[{\"id\":0,"
         "\"name\":\"A\"}]}]}",
         "devices[0].ioClients[0].id: must be a whole number from 1"},
        {"{\"devices\":[{\"serial\":\"12345678903\",\"passwords\":[\"\",\"\",\"\"],\"ioClients\":[{\"id\":1,"
         "\"name\":\"0123456789abcdef\"}]}]}",
         "devices[0].ioClients[0].name: must have 1 to 15 characters"},
        {"{\"devices\":[{\"serial\":\"12345678903\",\"passwords\":[\"\",\"\",\"\"],\"ioClients\":[{\"id\":1,"
         "\"name\":\"A\"},{\"id\":1,\"name\":\"B\"}]}]}",
         "devices[0].ioClients[1].id: duplicate IO client ID 1"},
        {"{\"devices\":[{\"serial\":\"12345678903\",\"passwords\":[\"\",\"\",\"\"],\"ioClients\":[{\"id\":1,"
         "\"name\":\"A\",\"variables\":[{\"id\":3,\"name\":\"x\"},{\"id\":3,\"name\":\"y\"}]}]}]}",
         "devices[0].ioClients[0].variables[1].id: duplicate variable ID 3"},
        {"{\"devices\":[{\"serial\":\"12345678903\",\"passwords\":[\"\",\"\",\"\"],\"ioClients\":[{\"id\":1,"
         "\"name\":\"A\",\"variables\":[{\"name\":\"x\"}]}]}]}",
         "devices[0].ioClients[0].variables[0].id: missing"},
    };
    // SCOPED_TRACE prints the case's JSON, so a failure shows which input it was.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.json.toStdString());
        QString error;
        EXPECT_FALSE(ParsePlant(c.json, error));
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.error))) << error.toStdString();
    }
    // Duplicates across devices are checked with exact text. The second holder of a serial or a
    // lan port is the one blamed. Reusing error and comparing with EXPECT_EQ requires ParsePlant
    // to replace the earlier message, not append to it.
    QString error;
    const QByteArray twice =
        "{\"devices\":[{\"serial\":\"12345678903\",\"passwords\":[\"\",\"\",\"\"],\"ioClients\":"
        "[{\"id\":1,\"name\":\"A\"}]},{\"serial\":\"12345678903\",\"passwords\":[\"\",\"\",\"\"],"
        "\"ioClients\":[{\"id\":1,\"name\":\"A\"}]}]}";
    EXPECT_FALSE(ParsePlant(twice, error));
    EXPECT_EQ(error, QStringLiteral("devices[1].serial: duplicate serial 12345678903"));
    const QByteArray samePort =
        "{\"devices\":[{\"serial\":\"12345678903\",\"link\":\"lan\",\"lanPort\":7250,\"ioClients\":"
        "[{\"id\":1,\"name\":\"A\"}]},{\"serial\":\"10000000008\",\"link\":\"lan\",\"lanPort\":7250,"
        "\"ioClients\":[{\"id\":1,\"name\":\"A\"}]}]}";
    EXPECT_FALSE(ParsePlant(samePort, error));
    EXPECT_EQ(error, QStringLiteral("devices[1].lanPort: duplicate port 7250"));
}

// The demo fixture must hold three devices, the second redirected and the third on lan, with at
// least 12 variables across each device's first IO client.
TEST(DevSimPlant, FixturesLoad) {
    QString error;
    const auto demo = ParsePlant(ReadFixture("plant-demo.json"), error);
    ASSERT_TRUE(demo) << error.toStdString();
    ASSERT_EQ(demo->devices.size(), 3u);
    EXPECT_TRUE(demo->devices[1].redirect);
    EXPECT_EQ(demo->devices[2].link, TSimLink::Lan);
    std::size_t demoVariables = 0;
    for (const TSimDeviceConfig& d : demo->devices) {
        demoVariables += d.ioClients.at(0).variables.size();
    }
    EXPECT_GE(demoVariables, 12u);

    // The test fixture must contain exactly one device of each special kind. These are a first IO
    // client with 100 variables and session window 3, 40 IO clients, redirect, and transparent.
    const auto test = ParsePlant(ReadFixture("plant-test.json"), error);
    ASSERT_TRUE(test) << error.toStdString();
    int hundred = 0, forty = 0, redirected = 0, transparent = 0;
    for (const TSimDeviceConfig& d : test->devices) {
        // Each bool adds as 0 or 1, so every counter ends up as the number of matching devices.
        hundred += d.ioClients.at(0).variables.size() == 100 && d.session.window == 3;
        forty += d.ioClients.size() == 40;
        redirected += d.redirect;
        transparent += d.transparent;
    }
    EXPECT_EQ(hundred, 1);
    EXPECT_EQ(forty, 1);
    EXPECT_EQ(redirected, 1);
    EXPECT_EQ(transparent, 1);
}

}  // namespace
