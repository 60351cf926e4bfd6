/*
 * Builds one TComServer that holds the factories of the server, the group and the three
 * enumerators, registers their class objects, and writes the registry entries in a fixed order
 * that stops at the first failure. The process keeps a single registration, held behind a
 * function-local mutex and pointer. registerOPCServer replaces any earlier one and revokeOPCServer
 * drops it, and the two never run at the same time.
 */
#include "server/opc/opc_register.h"

#include "server/opc/opc_enum.h"
#include "server/opc/opc_utils.h"

#include "platform/com/ComGuid.h"
#include "platform/com/ComRegKey.h"
#include "platform/com/ComServer.h"
#include "platform/com/ComponentCategories.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace {

// US English: the locale of the type library, and the user's default locale on this platform, in
// which the category description is written.
constexpr LCID kEnglishUS = 0x0409;

TTypeLibInfo TypeLib() {
    return {LIBID_VekOpcServer,
            2,
            0,
            kEnglishUS,
            QStringLiteral("VekOpcServer"),
            QStringLiteral("Vek Net OPC Server Library")};
}

// The process's one registration; server is null before the first registration, after revoke, or
// after a failed build.
struct TRegistration {
    std::mutex mutex;
    std::unique_ptr<TComServer> server;
};

// A function-local static, so it is created on first use and registration works even during static
// initialisation.
TRegistration& Registration() {
    static TRegistration registration;
    return registration;
}

QString TypeName(const TTypeDesc& desc) {
    return QString::fromUtf16(desc.name);
}

QString TypeDoc(const TTypeDesc& desc) {
    // A type with no doc string gives an empty description rather than a null read.
    return desc.docString != nullptr ? QString::fromUtf16(desc.docString) : QString();
}

// Empty enumerators: what a client gets that creates an enumerator class on its own.
IUnknown* NewUnknownEnumerator() {
    // Each of these creators returns null when allocation fails, because it uses nothrow new.
    return static_cast<IEnumUnknown*>(new (std::nothrow) TS3UnknownEnumerator(std::vector<IUnknown*>{}));
}
IUnknown* NewItemAttEnumerator() {
    return static_cast<IEnumOPCItemAttributes*>(new (std::nothrow)
                                                    TOPCItemAttEnumerator(std::vector<TOPCItemAttributes>{}));
}
IUnknown* NewStringsEnumerator() {
    return static_cast<IEnumString*>(new (std::nothrow) TOPCStringsEnumerator(std::vector<std::u16string>{}));
}

// The five factories, in their order: server, group, enumerators of unknowns, item attributes and
// strings. Null when one cannot be made.
std::unique_ptr<TComServer> NewComServer(TComObjectCreator serverCreator, REFCLSID groupClassId,
                                         TComObjectCreator groupCreator, REFCLSID serverClassId) {
    // The type library goes to the TComServer constructor. The groupClassId comes before
    // serverClassId in the parameter list, but the factories are built server first.
    auto server = std::make_unique<TComServer>(TypeLib());
    TClassFactory* const factories[] = {
        new (std::nothrow) TClassFactory(serverClassId, TypeName(kTypeDescVEKOPC), TypeDoc(kTypeDescVEKOPC),
                                         TFactoryKind::TypedComObject, std::move(serverCreator)),
        new (std::nothrow)
            TClassFactory(groupClassId, TypeName(kTypeDescOPCGroup), TypeDoc(kTypeDescOPCGroup),
                          TFactoryKind::TypedComObject, std::move(groupCreator)),
        new (std::nothrow) TClassFactory(IID_IEnumUnknown, QStringLiteral("TS3UnknownEnumerator"),
                                         QStringLiteral("Unknown Enumerator"), TFactoryKind::ComObject,
                                         NewUnknownEnumerator),
        new (std::nothrow) TClassFactory(IID_IEnumOPCItemAttributes, QStringLiteral("TOPCItemAttEnumerator"),
                                         QStringLiteral("Item Attribute Enumerator"), TFactoryKind::ComObject,
                                         NewItemAttEnumerator),
        new (std::nothrow)
            TClassFactory(IID_IEnumString, QStringLiteral("TOPCStringsEnumerator"),
                          QStringLiteral("String Enumerator"), TFactoryKind::ComObject, NewStringsEnumerator),
    };
    // All or nothing: if any factory could not be allocated, the ones that were made are deleted
    // and the caller gets null. For example, with four factories made and one null, all four are
    // deleted.
    const bool complete = std::all_of(std::begin(factories), std::end(factories),
                                      [](TClassFactory* f) { return f != nullptr; });
    for (TClassFactory* factory : factories) {
        if (factory != nullptr) {
            if (complete) {
                // The factory is handed to the server only when every factory exists, so a partial
                // set never reaches the class table.
                server->AddFactory(factory);
            } else {
                delete factory;
            }
        }
    }
    return complete ? std::move(server) : nullptr;
}

// The server's own entries, in their order: the ProgID with its class id and OPC vendor, then the
// class key with its description and ProgID.
HRESULT WriteServerEntries(const QString& progID, const QString& description, REFCLSID serverClassId) {
    // The class id is rendered as text once and used both as a value under the ProgID and as the
    // name of the class key.
    const QString clsid = GuidToString(serverClassId);
    const QString classKey = QStringLiteral("CLSID\\") + clsid;
    return CreateRegKeys({
        {progID, QString(), description},
        {progID + QStringLiteral("\\CLSID"), QString(), clsid},
        {progID + QStringLiteral("\\OPC"), QStringLiteral("Vendor"), QStringLiteral("VEKOPC")},
        {classKey, QString(), description},
        {classKey + QStringLiteral("\\ProgID"), QString(), progID},
    });
}

// The OPC DA 2.0 category (its description cut to the 127 characters a category holds) with the
// server class as member.
HRESULT WriteCategory(REFCLSID serverClassId) {
    // The description starts zero-filled from the initializer, so the terminator is kept whatever
    // is copied in.
    CATEGORYINFO info{CATID_OPCDAServer20, kEnglishUS, {}};
    const std::u16string text = u"OPC Data Access Servers Version 2.0";
    // The copy is capped one below the array size. The 35-character text fits whole, and a longer
    // one would be cut and still stay terminated.
    std::copy_n(text.begin(), std::min(text.size(), std::size(info.szDescription) - 1), info.szDescription);
    HRESULT hr = RegisterCategories(1, &info);
    if (SUCCEEDED(hr)) {
        // The class is made a member only after the category itself is registered.
        hr = RegisterClassImplCategories(serverClassId, 1, &CATID_OPCDAServer20);
    }
    return hr;
}

}  // namespace

HRESULT registerOPCServer(const QString& progID, const QString& description, TComObjectCreator serverCreator,
                          REFCLSID groupClassId, TComObjectCreator groupCreator, REFCLSID serverClassId) {
    TRegistration& registration = Registration();
    // Holding the mutex keeps a concurrent revoke or second registration from replacing the server
    // midway.
    std::lock_guard<std::mutex> lock(registration.mutex);
    try {
        // The earlier server is destroyed before the new one is built, so the old factories are
        // gone from the class table first.
        registration.server.reset();
        registration.server =
            NewComServer(std::move(serverCreator), groupClassId, std::move(groupCreator), serverClassId);
        if (registration.server == nullptr) {
            return E_OUTOFMEMORY;
        }
        // The class table result is kept and reported ahead of any registry result, but the
        // registry is still written when the class table refused.
        const HRESULT registered = registration.server->RegisterClassObjects();
        if (progID.isEmpty()) {
            return E_INVALIDARG;  // the ProgID's entries would land in the root key itself
        }
        // Each step runs only if the one before succeeded: server entries, then category, then the
        // server's own entries for the type library and factories.
        HRESULT written = WriteServerEntries(progID, description, serverClassId);
        if (SUCCEEDED(written)) {
            written = WriteCategory(serverClassId);
        }
        if (SUCCEEDED(written)) {
            written = registration.server->UpdateRegistry();
        }
        // A class table failure wins over the registry result. Otherwise the first registry
        // failure, or S_OK, is returned.
        return FAILED(registered) ? registered : written;
    } catch (const std::bad_alloc&) {
        // An allocation failure in any QString or registry helper is turned into an HRESULT, so
        // nothing escapes to the COM caller.
        return E_OUTOFMEMORY;
    }
}

void revokeOPCServer() {
    TRegistration& registration = Registration();
    std::lock_guard<std::mutex> lock(registration.mutex);
    // Resetting the pointer destroys the TComServer and its factories; when nothing is registered
    // the pointer is already null and this does nothing.
    registration.server.reset();
}
