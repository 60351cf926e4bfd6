#pragma once

// Registration of the OPC server's classes: their class factories in the class table and the
// registry entries by which clients find the server (ProgIDs, class keys, the OPC DA 2.0
// component category, the type library).

#include "platform/com/ClassFactory.h"

#include <QString>

// The server's type library.
inline constexpr GUID LIBID_VekOpcServer = {
    0x4805B7D2, 0x8281, 0x445F, {0xBC, 0xB4, 0xF3, 0xB2, 0x29, 0x06, 0xEE, 0x3E}};

// Creates the class factories of the server, the group and the three enumerators (of unknowns,
// item attributes and strings), registers them in the class table (replacing an earlier
// registration of this process), and writes under the classes root: progID with its class id and
// OPC vendor, the server's class key and ProgID; then, only when all of that was written, the OPC
// DA 2.0 category with the server class as member, the type library and each factory's class.
// serverCreator and groupCreator make new objects (reference count 0); an empty groupCreator
// leaves the group class registered without making objects (CLASS_E_CLASSNOTAVAILABLE), since a
// group belongs to a server object that makes it.
//
// Never throws and never stops the program: the result only tells what happened. S_OK; a class
// table refusal (the class objects that could be registered stay); REGDB_E_WRITEREGDB when a
// registry write failed (the writes after it are skipped); E_INVALIDARG for an empty progID
// (nothing written); E_OUTOFMEMORY.
HRESULT registerOPCServer(const QString& progID, const QString& description, TComObjectCreator serverCreator,
                          REFCLSID groupClassId, TComObjectCreator groupCreator, REFCLSID serverClassId);

// Removes the class objects of registerOPCServer from the class table and releases the factories;
// the registry entries stay. Does nothing when nothing is registered.
void revokeOPCServer();
