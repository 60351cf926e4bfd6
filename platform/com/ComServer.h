#pragma once

// The COM server support of a program: its type library and class factories, the registration
// of the factories' class objects in the class table, and the registry entries that let clients
// find the classes.

#include "platform/com/ClassFactory.h"

#include <QString>

#include <vector>

struct TTypeLibInfo {
    GUID libId;
    WORD majorVersion;
    WORD minorVersion;
    LCID lcid;
    QString name;        // the library name; every ProgID is this name, a dot and a class name
    QString helpString;  // the library's description
};

// The program's full path, as written under LocalServer32 and for the type library.
QString ComServerFileName();

// Not thread-safe: its owner serialises the calls.
class TComServer {
  public:
    explicit TComServer(TTypeLibInfo typeLib);
    // Revokes the class objects and releases the factories.
    ~TComServer();
    TComServer(const TComServer&) = delete;
    TComServer& operator=(const TComServer&) = delete;

    const TTypeLibInfo& TypeLib() const { return _typeLib; }
    // Adds a factory, keeping one reference on it.
    void AddFactory(TClassFactory* factory);
    // The ProgID of a factory's class; empty for a factory without a class name.
    QString ProgID(const TClassFactory& factory) const;

    // Registers every factory's class object (local server, multiple use). The first failure is
    // returned; the other factories are registered all the same.
    HRESULT RegisterClassObjects();
    void RevokeClassObjects();

    // Registers the type library, then each factory's class, under the classes root. Stops at the
    // first write that fails and returns REGDB_E_WRITEREGDB.
    HRESULT UpdateRegistry() const;

  private:
    HRESULT RegisterTypeLib(const QString& fileName) const;
    HRESULT UpdateFactoryRegistry(const TClassFactory& factory, const QString& fileName) const;

    TTypeLibInfo _typeLib;
    std::vector<TClassFactory*> _factories;  // one reference each
    std::vector<DWORD> _cookies;             // of the registered class objects
};
