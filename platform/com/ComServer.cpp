#include "platform/com/ComServer.h"

#include "platform/com/ClassObjects.h"
#include "platform/com/ComGuid.h"
#include "platform/com/ComRegKey.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <utility>

QString ComServerFileName() {
    if (QCoreApplication::instance() != nullptr) {
        return QCoreApplication::applicationFilePath();
    }
    // Before the application object exists (registration runs first thing): the executable the
    // kernel started, which is also what the application object reports later.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

TComServer::TComServer(TTypeLibInfo typeLib) : _typeLib(std::move(typeLib)) {}

TComServer::~TComServer() {
    RevokeClassObjects();
    for (TClassFactory* factory : _factories) {
        factory->Release();
    }
}

void TComServer::AddFactory(TClassFactory* factory) {
    factory->AddRef();
    _factories.push_back(factory);
}

QString TComServer::ProgID(const TClassFactory& factory) const {
    return factory.ClassName().isEmpty() ? QString() : _typeLib.name + QLatin1Char('.') + factory.ClassName();
}

HRESULT TComServer::RegisterClassObjects() {
    HRESULT result = S_OK;
    for (TClassFactory* factory : _factories) {
        DWORD cookie = 0;
        const HRESULT hr = CoRegisterClassObject(factory->ClassID(), static_cast<IClassFactory*>(factory),
                                                 CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
        if (SUCCEEDED(hr)) {
            _cookies.push_back(cookie);
        } else if (SUCCEEDED(result)) {
            result = hr;
        }
    }
    return result;
}

void TComServer::RevokeClassObjects() {
    for (const DWORD cookie : _cookies) {
        CoRevokeClassObject(cookie);
    }
    _cookies.clear();
}

HRESULT TComServer::UpdateRegistry() const {
    const QString fileName = ComServerFileName();
    HRESULT hr = RegisterTypeLib(fileName);
    for (auto it = _factories.begin(); SUCCEEDED(hr) && it != _factories.end(); ++it) {
        hr = UpdateFactoryRegistry(**it, fileName);
    }
    return hr;
}

// The entries type-library registration makes: the version key (in hexadecimal, "2.0") with the
// description, the file for the library's locale, its flags and its help folder.
HRESULT TComServer::RegisterTypeLib(const QString& fileName) const {
    const QString versionKey = QStringLiteral("TypeLib\\%1\\%2.%3")
                                   .arg(GuidToString(_typeLib.libId))
                                   .arg(_typeLib.majorVersion, 0, 16)
                                   .arg(_typeLib.minorVersion, 0, 16);
    return CreateRegKeys({
        {versionKey, QString(), _typeLib.helpString},
        {versionKey + QStringLiteral("\\%1\\win32").arg(_typeLib.lcid, 0, 16), QString(), fileName},
        {versionKey + QStringLiteral("\\FLAGS"), QString(), QStringLiteral("0")},
        {versionKey + QStringLiteral("\\HELPDIR"), QString(), QFileInfo(fileName).path()},
    });
}

// The class key with the description and the local server, the ProgID pointing at the class, and
// for a typed factory the version and the type library. Windows writes the local server's short
// (8.3) path when the path holds a blank; there are no short forms here, so the path is written
// as it is.
HRESULT TComServer::UpdateFactoryRegistry(const TClassFactory& factory, const QString& fileName) const {
    const QString clsid = GuidToString(factory.ClassID());
    const QString classKey = QStringLiteral("CLSID\\") + clsid;
    const QString progId = ProgID(factory);
    std::vector<TRegEntry> entries = {
        {classKey, QString(), factory.Description()},
        {classKey + QStringLiteral("\\LocalServer32"), QString(), fileName},
    };
    if (!progId.isEmpty()) {
        entries.push_back({progId, QString(), factory.Description()});
        entries.push_back({progId + QStringLiteral("\\Clsid"), QString(), clsid});
        entries.push_back({classKey + QStringLiteral("\\ProgID"), QString(), progId});
    }
    if (factory.Kind() == TFactoryKind::TypedComObject) {
        entries.push_back({classKey + QStringLiteral("\\Version"), QString(),
                           QStringLiteral("%1.%2").arg(_typeLib.majorVersion).arg(_typeLib.minorVersion)});
        entries.push_back({classKey + QStringLiteral("\\TypeLib"), QString(), GuidToString(_typeLib.libId)});
    }
    return CreateRegKeys(entries);
}
