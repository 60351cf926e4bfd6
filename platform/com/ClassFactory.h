#pragma once

// Class factories of the objects a server makes for its clients: multi-instance (every
// CreateInstance makes a new object) and free-threaded (called on any thread at once).

#include "platform/com/ComInterfaces.h"
#include "platform/com/ComObject.h"

#include <QString>

#include <functional>

// Makes one new object for a factory: its IUnknown with reference count 0, as new makes it (the
// factory adds the first reference), or null when it cannot be made. Called on any thread.
using TComObjectCreator = std::function<IUnknown*()>;

// What the registration of a factory's class holds besides its class key and ProgID: a typed
// factory's class also names the type library and its version.
enum class TFactoryKind { ComObject, TypedComObject };

// LockServer(TRUE) calls of all class factories not yet matched by LockServer(FALSE).
long ComServerLocks();

class TClassFactory final : public TComObject<IClassFactory> {
  public:
    // Without a creator the class stays registrable but CreateInstance answers
    // CLASS_E_CLASSNOTAVAILABLE ("class factory cannot supply requested class").
    TClassFactory(REFCLSID clsid, QString className, QString description, TFactoryKind kind,
                  TComObjectCreator creator);

    // A new object's interface riid; aggregation is refused (CLASS_E_NOAGGREGATION), a creator
    // that gives nothing or throws std::bad_alloc gives E_OUTOFMEMORY.
    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override;
    // Counts in ComServerLocks(); an unlock without a lock gives E_UNEXPECTED.
    HRESULT LockServer(BOOL fLock) override;

    const CLSID& ClassID() const { return _clsid; }
    const QString& ClassName() const { return _className; }
    const QString& Description() const { return _description; }
    TFactoryKind Kind() const { return _kind; }

  protected:
    IUnknown* GetInterface(REFIID riid) override;

  private:
    const CLSID _clsid;
    const QString _className;
    const QString _description;
    const TFactoryKind _kind;
    const TComObjectCreator _creator;
};
