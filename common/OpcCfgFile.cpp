/*
 * Stores or loads the OPC client configuration through one LoadStore per level, and ar.IsStore()
 * picks the direction. A configuration holds projects of three kinds, each project holds IO
 * servers, and each IO server holds variables. Each list item is a child object named by a prefix
 * and its index, and the list length is kept as a count value. Loading reads each count first,
 * bounds it, and stops at the first archive fault. LoadFromFile then either puts the previous
 * projects back or runs AfterLoad on each new one.
 */
#include "common/OpcCfgFile.h"

#include "common/ProtocolSettings.h"
#include "platform/Folders.h"
#include "platform/Registry.h"

#include <algorithm>
#include <cctype>

namespace {

// Bounds far above any plant, so that a damaged count cannot make the loader allocate without end.
constexpr std::int32_t kMaxProjects = 65536;
// Both limits are far above real configurations; ReadCount turns any count beyond them into a
// fault.
constexpr std::int32_t kMaxIOServers = 65536;
constexpr std::int32_t kMaxVars = 1 << 20;

// Prefix followed by the decimal index ("V12"), built in one allocation: loading a large
// configuration names one node per variable.
QString Indexed(const char* prefix, std::int32_t index) {
    // 32 code units hold the longest prefix used here ("LanPrj", 6) plus up to 10 digits of a
    // 32-bit value.
    char16_t text[32];
    int length = 0;
    for (const char* c = prefix; *c != '\0'; ++c) {
        text[length++] = static_cast<char16_t>(*c);
    }
    char digits[12];
    int count = 0;
    auto value = static_cast<std::uint32_t>(index);
    // Digits come out least significant first: 12 gives '2', then '1'. The loop below copies them
    // back in reverse, so "V" and 12 give "V12". The do-while writes "0" for index 0.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        text[length++] = static_cast<char16_t>(digits[--count]);
    }
    return QString(reinterpret_cast<const QChar*>(text), length);
}

// Reads a list count; a count outside 0..limit is a fault of the file and reads as 0.
std::int32_t ReadCount(CQmObjAr& ar, const QString& key, std::int32_t limit) {
    // A missing count reads as the default 0, so an absent list loads empty without a fault.
    const std::int32_t count = ar.ReadInt(key, 0);
    if (count < 0 || count > limit) {
        // The fault stops the callers' loops, which check HasFault before each item.
        ar.SetFault(QStringLiteral("count \"%1\" = %2 is out of range").arg(key).arg(count));
        return 0;
    }
    return count;
}

// `if constexpr` picks the string or integer calls at compile time, so a non-string T must convert
// to and from std::int32_t.
template <typename T>
void StoreOrLoad(CQmObjAr& ar, const QString& key, T& field, T def) {
    if constexpr (std::is_same_v<T, QString>) {
        if (ar.IsStore()) {
            ar.WriteString(key, field);
        } else {
            field = ar.ReadString(key, def);
        }
    } else {
        if (ar.IsStore()) {
            ar.WriteInt(key, field);
        } else {
            field = ar.ReadInt(key, def);
        }
    }
}

}  // namespace

// --- IO server ----------------------------------------------------------------------------------

void TOpcIOServerCfg::LoadStore(CQmObjAr& ar) {
    StoreOrLoad(ar, QStringLiteral("Name"), Name, QString());
    StoreOrLoad(ar, QStringLiteral("StrMD5"), StrMD5, QString());
    if (ar.IsStore()) {
        ar.WriteInt(QStringLiteral("Count"), static_cast<std::int32_t>(Vars.size()));
        for (std::size_t n = 0; n < Vars.size(); ++n) {
            const TOpcCfgVar& v = Vars[n];
            ar.BeginObject(Indexed("V", static_cast<std::int32_t>(n)));
            ar.WriteInt(QStringLiteral("ID"), v.ID);
            ar.WriteString(QStringLiteral("Name"), v.Name);
            ar.WriteInt(QStringLiteral("Type"), v.Type);
            ar.WriteInt(QStringLiteral("RW"), v.RW);
            ar.WriteInt(QStringLiteral("Hide"), v.Hide ? 1 : 0);
            ar.WriteInt(QStringLiteral("NetType"), v.NetType);
            ar.EndObject();
        }
        return;
    }
    // Load path: the count is bounded first, then the old variables are dropped.
    const std::int32_t count = ReadCount(ar, QStringLiteral("Count"), kMaxVars);
    Vars.clear();
    for (std::int32_t n = 0; n < count && !ar.HasFault(); ++n) {
        // Every announced variable node must be there; a missing one faults the load.
        ar.BeginObject(Indexed("V", n));
        TOpcCfgVar& v = Vars.emplace_back();
        // Every field falls back to 0 or empty when its key is absent, so older files missing
        // newer keys still load.
        v.Name = ar.ReadString(QStringLiteral("Name"), QString());
        v.ID = ar.ReadInt(QStringLiteral("ID"), 0);
        v.Type = ar.ReadInt(QStringLiteral("Type"), 0);
        v.RW = ar.ReadInt(QStringLiteral("RW"), 0);
        v.Hide = ar.ReadInt(QStringLiteral("Hide"), 0) != 0;
        v.NetType = ar.ReadInt(QStringLiteral("NetType"), 0);
        ar.EndObject();
    }
    if (Vars.empty()) {
        // An empty StrMD5 marks the variable dictionary as not yet fetched.
        StrMD5.clear();  // the next refresh fetches the dictionary again
    }
}

// --- project ------------------------------------------------------------------------------------

void TOpcNetClientCfg::LoadStore(CQmObjAr& ar) {
    StoreOrLoad(ar, QStringLiteral("ComType"), ComType, 0);
    StoreOrLoad(ar, QStringLiteral("ComNumber"), ComNumber, 0);
    StoreOrLoad(ar, QStringLiteral("ComBaud"), ComBaud, 0);
    StoreOrLoad(ar, QStringLiteral("ComSlaveID"), ComSlaveID, 0);
    StoreOrLoad(ar, QStringLiteral("OptLevel"), OptLevel, 0);
    StoreOrLoad(ar, QStringLiteral("DictCheckSum"), DictCheckSum, QString());
    // Name must be stored and loaded before the password block, because a password kept outside
    // the archive is keyed by Name.
    StoreOrLoad(ar, QStringLiteral("Name"), Name, QString());

    if (ar.IsStore()) {
        ar.WriteInt(QStringLiteral("NoSavePass"), NoSavePass ? 1 : 0);
        // The password is scrambled in both cases. With NoSavePass it goes to the registry under
        // the project name and leaves no EPass key in the archive.
        const QString scrambled = ScramblePassword(Password);
        if (NoSavePass) {
            WriteSavedPassword(Name, scrambled);
        } else {
            ar.WriteString(QStringLiteral("EPass"), scrambled);
        }
    } else {
        // A registry entry that is empty or missing leaves Password unchanged.
        NoSavePass = ar.ReadInt(QStringLiteral("NoSavePass"), 0) != 0;
        if (NoSavePass) {
            const QString saved = ReadSavedPassword(Name);
            if (!saved.isEmpty()) {
                Password = UnscramblePassword(saved);
            }
        } else {
            const QString scrambled = ar.ReadString(QStringLiteral("EPass"), QString());
            // No EPass value falls back to a plain "Password" key. An EPass that fails to
            // unscramble gives an empty password.
            Password = scrambled.isEmpty() ? ar.ReadString(QStringLiteral("Password"), QString())
                                           : UnscramblePassword(scrambled);
        }
    }

    StoreOrLoad(ar, QStringLiteral("Address"), Address, QString());
    StoreOrLoad(ar, QStringLiteral("DispName"), DispName, QString());
    StoreOrLoad(ar, QStringLiteral("Port"), Port, 0);
    StoreOrLoad(ar, QStringLiteral("AddressBak"), AddressBak, QString());
    StoreOrLoad(ar, QStringLiteral("IpName"), IpName, QString());
    StoreOrLoad(ar, QStringLiteral("PortBak"), PortBak, 0);
    StoreOrLoad(ar, QStringLiteral("Server_RefreshDelayMS"), Server_RefreshDelayMS, 0);
    StoreOrLoad(ar, QStringLiteral("ClientPri"), ClientPri, 0);

    if (ar.IsStore()) {
        ar.WriteInt(QStringLiteral("Count"), static_cast<std::int32_t>(IOServers.size()));
        for (std::size_t n = 0; n < IOServers.size(); ++n) {
            LoadStoreChild(ar, Indexed("IO", static_cast<std::int32_t>(n)), *IOServers[n]);
        }
        return;
    }
    const std::int32_t count = ReadCount(ar, QStringLiteral("Count"), kMaxIOServers);
    IOServers.clear();
    for (std::int32_t n = 0; n < count && !ar.HasFault(); ++n) {
        std::unique_ptr<TOpcIOServerCfg> io = NewIOServer();
        io->Owner = this;
        LoadStoreChild(ar, Indexed("IO", n), *io);
        IOServers.push_back(std::move(io));
    }
}

void TOpcNetClientCfg::AfterLoad() {
    if (!AddressBak.isEmpty()) {
        return;
    }
    const ProtocolSettings::BuiltInServers servers = ProtocolSettings::LoginServers();
    const QString address = Address.toUpper();
    // Hosts compare case-insensitively. A match sets the built-in backup address and reuses the
    // main port. Any other address, or an AddressBak already set, leaves both fields unchanged.
    if (address == servers.hostA.toUpper()) {
        AddressBak = servers.hostABak;
    } else if (address == servers.hostB.toUpper() || address == servers.hostBAlt.toUpper()) {
        AddressBak = servers.hostBBak;
    } else {
        return;
    }
    PortBak = Port;
}

// --- configuration ------------------------------------------------------------------------------

void TOpcCfgFile::LoadStore(CQmObjAr& ar) {
    if (ar.IsStore()) {
        // Each kind is numbered on its own: two net projects and one COM project become PRJ0, PRJ1
        // and ComPrj0. The counts are written after the children; in the archive they are values
        // of the current node either way.
        std::int32_t net = 0;
        std::int32_t com = 0;
        std::int32_t lan = 0;
        for (const auto& prj : Projects) {
            if (prj->ComType == pkNet) {
                LoadStoreChild(ar, Indexed("PRJ", net++), *prj);
            } else if (prj->ComType == pkCom) {
                LoadStoreChild(ar, Indexed("ComPrj", com++), *prj);
            } else {
                LoadStoreChild(ar, Indexed("LanPrj", lan++), *prj);
            }
        }
        ar.WriteInt(QStringLiteral("Count"), net);
        ar.WriteInt(QStringLiteral("ComCount"), com);
        ar.WriteInt(QStringLiteral("LanCount"), lan);
        return;
    }
    const std::int32_t net = ReadCount(ar, QStringLiteral("Count"), kMaxProjects);
    const std::int32_t com = ReadCount(ar, QStringLiteral("ComCount"), kMaxProjects);
    const std::int32_t lan = ReadCount(ar, QStringLiteral("LanCount"), kMaxProjects);
    Projects.clear();
    // factory is a pointer to a member function of TOpcCfgFile, called on this. After loading,
    // projects are grouped by kind (net, COM, LAN) whatever their stored order.
    auto loadKind = [&](std::int32_t count, const char* prefix, auto factory) {
        for (std::int32_t i = 0; i < count && !ar.HasFault(); ++i) {
            std::unique_ptr<TOpcNetClientCfg> prj = (this->*factory)();
            prj->Owner = this;
            LoadStoreChild(ar, Indexed(prefix, i), *prj);
            Projects.push_back(std::move(prj));
        }
    };
    loadKind(net, "PRJ", &TOpcCfgFile::NewNetPrj);
    loadKind(com, "ComPrj", &TOpcCfgFile::NewComPrj);
    loadKind(lan, "LanPrj", &TOpcCfgFile::NewLanPrj);
}

bool LoadFromFile(TOpcCfgFile& cfg, const QString& fileName, QString* why) {
    std::unique_ptr<CQmObjAr> ar = OpenArchiveForLoad(fileName, afDefault, why);
    if (!ar) {
        return false;
    }
    // Previous projects are held aside so a faulty load leaves cfg as it was.
    TOpcCfgPrjectList previous = std::move(cfg.Projects);
    cfg.Projects.clear();
    cfg.LoadStore(*ar);
    if (ar->HasFault()) {
        if (why != nullptr) {
            *why = ar->Fault();
        }
        cfg.Projects = std::move(previous);
        return false;
    }
    // AfterLoad runs only after a clean load, once the archive is closed.
    ar->Close();
    for (const auto& prj : cfg.Projects) {
        prj->AfterLoad();
    }
    return true;
}

bool SaveToFile(TOpcCfgFile& cfg, const QString& fileName, QString* why) {
    std::unique_ptr<CQmObjAr> ar = OpenArchiveForStore(fileName, afXml);
    cfg.LoadStore(*ar);
    // Close is the step that writes the file; its result and Fault report write errors.
    const bool ok = ar->Close();
    if (!ok && why != nullptr) {
        *why = ar->Fault();
    }
    return ok;
}

QString ConfigFileName() {
    return platform::ProgramFile(QStringLiteral("VekOpc.Dat"));
}

// --- passwords ----------------------------------------------------------------------------------

QString ScramblePassword(const QString& password) {
    // Each of the 16 table words gets the matching character code added, wrapping at 16 bits.
    // Characters past the 16th are dropped, and unused slots keep the bare table word. Each word
    // is written low byte first as 4 uppercase hex digits, 64 in all.
    std::array<std::uint16_t, 16> words = ProtocolSettings::PasswordTable();
    const qsizetype length = std::min<qsizetype>(password.size(), 16);
    for (qsizetype i = 0; i < length; ++i) {
        words[i] = static_cast<std::uint16_t>(words[i] + password[i].unicode());
    }
    QByteArray bytes;
    bytes.reserve(32);
    for (std::uint16_t w : words) {
        bytes.append(static_cast<char>(w & 0xFF)).append(static_cast<char>(w >> 8));
    }
    return QString::fromLatin1(bytes.toHex().toUpper());
}

QString UnscramblePassword(const QString& scrambled) {
    // Any text other than exactly 64 hex digits gives an empty password.
    if (scrambled.size() != 64) {
        return QString();
    }
    const QByteArray hex = scrambled.toLatin1();
    for (char c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return QString();
        }
    }
    const QByteArray bytes = QByteArray::fromHex(hex);
    const std::array<std::uint16_t, 16> table = ProtocolSettings::PasswordTable();
    QString password;
    for (int i = 0; i < 16; ++i) {
        const auto word = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                                     (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
        const auto code = static_cast<std::uint16_t>(word - table[i]);
        // A zero difference means the slot held only the table word, the end of the password: "ab"
        // gives codes 0x61 and 0x62, then 0 at slot 2.
        if (code == 0) {
            break;
        }
        password.append(QChar(code));
    }
    return password;
}

QString ReadSavedPasswordFrom(const QString& key, const QString& name) {
    platform::Registry reg(platform::RegRoot::LocalMachine);
    // Returns empty when the key cannot be opened or holds no value of that name.
    if (!reg.OpenKeyReadOnly(key)) {
        return QString();
    }
    return reg.ReadString(name).value_or(QString());
}

void WriteSavedPasswordTo(const QString& key, const QString& name, const QString& scrambled) {
    platform::Registry reg(platform::RegRoot::LocalMachine);
    // Writes nothing when the key cannot be opened.
    if (reg.OpenKey(key, true)) {
        reg.WriteString(name, scrambled);
    }
}
