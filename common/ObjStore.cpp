#include "common/ObjStore.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QtDebug>

namespace {

// The runtime class record every CObject reports unless a subclass overrides GetRuntimeClass.
const CRuntimeClass kObjectClass{"CObject", static_cast<int>(sizeof(CObject))};

// Used for writing date-times and tried first when reading them, so milliseconds survive a round
// trip.
const char* const kDateTimeFormat = "yyyy-MM-dd HH:mm:ss.zzz";

// A fresh system locale per call; OmitGroupSeparator keeps thousands separators out of formatted
// numbers.
QLocale UserLocale() {
    QLocale locale = QLocale::system();
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale;
}

}  // namespace

const CRuntimeClass* CObject::GetRuntimeClass() const {
    return &kObjectClass;
}

// --- base conversions ---------------------------------------------------------------------------

namespace ObjStoreText {

QString FromDouble(double value) {
    // 'g' with FloatingPointShortest gives the shortest text that reads back to the same double.
    return UserLocale().toString(value, 'g', QLocale::FloatingPointShortest);
}

bool ToDouble(const QString& text, double& value) {
    bool ok = false;
    // On a failed parse `value` is left untouched, so a caller's preset default survives.
    const double parsed = UserLocale().toDouble(text.trimmed(), &ok);
    if (ok) {
        value = parsed;
    }
    return ok;
}

QString FromDateTime(const QDateTime& value) {
    return value.toString(QLatin1String(kDateTimeFormat));
}

}  // namespace ObjStoreText

// --- CQmObjAr -----------------------------------------------------------------------------------

bool CQmObjAr::OpenResource(const QString&, const QString&) {
    // The base archive has no resource source; callers get false unless a subclass overrides this.
    return false;
}

std::int32_t CQmObjAr::ReadInt(const QString& key, std::int32_t def) {
    // The default goes in as text, so a missing key parses back to `def`; a present but
    // non-numeric text also yields `def`.
    const QString text = ReadString(key, QString::number(def));
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    return ok ? value : def;
}

double CQmObjAr::ReadDouble(const QString& key, double def) {
    double value = def;
    if (!ObjStoreText::ToDouble(ReadString(key, ObjStoreText::FromDouble(def)), value)) {
        return def;
    }
    return value;
}

std::int32_t CQmObjAr::ReadReserved(const QString&) {
    // Reserved values always read as 0; WriteReserved stores nothing.
    return 0;
}

QDateTime CQmObjAr::ReadDateTime(const QString& key, const QDateTime& def) {
    // A missing key gives empty text, which none of the formats parse, so `def` is returned.
    const QString text = ReadString(key, QString()).trimmed();
    // Formats go from most to least precise; a text with seconds but no milliseconds fails the
    // first and matches the second.
    for (const char* format : {kDateTimeFormat, "yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd"}) {
        const QDateTime parsed = QDateTime::fromString(text, QLatin1String(format));
        if (parsed.isValid()) {
            return parsed;
        }
    }
    return def;
}

void CQmObjAr::WriteInt(const QString& key, std::int32_t value) {
    WriteString(key, QString::number(value));
}

void CQmObjAr::WriteDouble(const QString& key, double value) {
    WriteString(key, ObjStoreText::FromDouble(value));
}

void CQmObjAr::WriteDateTime(const QString& key, const QDateTime& value) {
    WriteString(key, ObjStoreText::FromDateTime(value));
}

void CQmObjAr::WriteReserved(const QString&) {}

bool CQmObjAr::HasObject(const QString&) {
    // The base reports every child as present, so LoadStoreChild always enters the child unless a
    // subclass narrows this.
    return true;
}

void CQmObjAr::SetFault(const QString& text) {
    // Only the first fault is kept; later ones are dropped silently.
    if (fault_.isEmpty()) {
        fault_ = text;
    }
}

void CQmObjAr::ConsistencyFailure(const char* condition) {
    // Only logs; the caller carries on after the report.
    qCritical("Consistency failure in ObjStore: %s", condition);
}

// --- free operations ----------------------------------------------------------------------------

void LoadStoreChild(CQmObjAr& ar, const QString& name, CQmLoadStoreAble& object) {
    // Storing always writes the child; loading skips an absent one without recording a fault.
    if (!ar.IsStore() && !ar.HasObject(name)) {
        return;
    }
    ar.BeginObject(name);
    object.LoadStore(ar);
    ar.EndObject();
}

namespace {

bool StartsWithBinaryMagic(const QString& fileName) {
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray head = file.read(CQmObjArBin::kHeaderSize);
    if (head.size() < 4) {
        return false;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(head.constData());
    // Assembles the word byte by byte as little-endian, independent of host byte order.
    const std::uint32_t magic = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    return magic == CQmObjArBin::kMagic;
}

void SetWhy(QString* why, const QString& text) {
    if (why != nullptr) {
        *why = text;
    }
}

}  // namespace

std::unique_ptr<CQmObjAr> OpenArchiveForLoad(const QString& fileName, int format, QString* why) {
    std::unique_ptr<CQmObjAr> ar;
    QString path = fileName;
    switch (format) {
        case afDefault:
            // Any existing file without the binary magic, an empty one included, is opened as XML.
            if (!QFileInfo::exists(fileName)) {
                SetWhy(why, QStringLiteral("file not found: %1").arg(fileName));
                return nullptr;
            }
            if (StartsWithBinaryMagic(fileName)) {
                ar = std::make_unique<CQmObjArBin>();
            } else {
                ar = std::make_unique<CQmObjArXML>();
            }
            break;
        case afXml:
            if (QFileInfo::exists(fileName)) {
                ar = std::make_unique<CQmObjArXML>();
            } else {
                const QFileInfo info(fileName);
                // The sibling keeps the directory and completeBaseName, so "dir/a.b.xml" becomes
                // "dir/a.b.XBIN"; the error still names the requested file.
                path = info.path() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral(".XBIN");
                if (!QFileInfo::exists(path)) {
                    SetWhy(why, QStringLiteral("file not found: %1").arg(fileName));
                    return nullptr;
                }
                ar = std::make_unique<CQmObjArBin>();
            }
            break;
        case afBinary:
            if (!QFileInfo::exists(fileName)) {
                SetWhy(why, QStringLiteral("file not found: %1").arg(fileName));
                return nullptr;
            }
            ar = std::make_unique<CQmObjArBin>();
            break;
        default:
            SetWhy(why, QStringLiteral("unknown archive format %1").arg(format));
            return nullptr;
    }
    // The fault text is copied into `why` before Close, and the archive is then discarded.
    if (!ar->Open(path, false)) {
        SetWhy(why, ar->Fault());
        ar->Close();
        return nullptr;
    }
    return ar;
}

std::unique_ptr<CQmObjAr> OpenArchiveForStore(const QString& fileName, int format) {
    std::unique_ptr<CQmObjAr> ar;
    // Default and binary both write binary; every other format code, unknown ones included, writes
    // XML.
    if (format == afDefault || format == afBinary) {
        ar = std::make_unique<CQmObjArBin>();
    } else {
        ar = std::make_unique<CQmObjArXML>();
    }
    ar->Open(fileName, true);
    return ar;
}
