#pragma once

// The process's class table: class objects registered by CLSID and the creation of objects
// through them, for clients in this process. Every function may be called on any thread.

#include "platform/com/ComBase.h"

// Class contexts (CLSCTX).
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Registration flags (REGCLS).
inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;
inline constexpr DWORD REGCLS_MULTI_SEPARATE = 2;

// Where a remote class would be created; there are no other machines here.
struct COSERVERINFO;

// Registers pUnk (the class object, usually an IClassFactory) for rclsid in the contexts
// dwClsContext; the table keeps one reference until CoRevokeClassObject(*lpdwRegister).
// REGCLS_MULTIPLEUSE in CLSCTX_LOCAL_SERVER also serves CLSCTX_INPROC_SERVER; REGCLS_MULTI_SEPARATE
// serves only the contexts given. Single-use class objects (one per client process) are refused
// with E_INVALIDARG: every client here lives in this process. A class object already registered
// for rclsid in one of the contexts gives CO_E_OBJISREG.
HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                              DWORD* lpdwRegister);

// Removes a registration; CO_E_OBJNOTREG for an unknown cookie.
HRESULT CoRevokeClassObject(DWORD dwRegister);

// The interface riid of the class object registered for rclsid in one of the contexts
// dwClsContext: REGDB_E_CLASSNOTREG when there is none (servers in other processes are not
// started); pServerInfo must be null.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid,
                         void** ppv);

// A new object of rclsid through its class object's IClassFactory::CreateInstance; *ppv is null
// on failure. The factory decides about aggregation (the factories of this layer refuse it with
// CLASS_E_NOAGGREGATION).
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv);
