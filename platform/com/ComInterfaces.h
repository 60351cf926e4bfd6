/*
 * Declares the abstract COM interfaces the layer works with: class factories, string and object
 * enumerators, error info, persistence, type information, dispatch and connection points. It also
 * declares the plain structs those methods pass. Every interface derives from IUnknown and keeps a
 * protected destructor, so an object behind any of them ends only through Release.
 */
#pragma once

// The standard COM and automation interfaces this layer uses, as abstract classes.

#include "platform/com/ComBase.h"
#include "platform/com/OleAuto.h"

// The class object of a class: makes new objects of it.
class IClassFactory : public IUnknown {
  public:
    // On success, *ppvObject holds a new object's riid interface carrying the caller's one
    // reference. TClassFactory leaves it null on every failure.
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    // TRUE and FALSE calls pair up; TClassFactory counts them process-wide and rejects an
    // unmatched FALSE.
    virtual HRESULT LockServer(BOOL fLock) = 0;

  protected:
    ~IClassFactory() = default;
};

class IEnumString : public IUnknown {
  public:
    // Hands out up to celt elements, returns the count in pceltFetched and answers S_FALSE when
    // fewer than celt were left, as TComEnumerator does.
    virtual HRESULT Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumString** ppenum) = 0;

  protected:
    ~IEnumString() = default;
};

class IEnumUnknown : public IUnknown {
  public:
    virtual HRESULT Next(ULONG celt, IUnknown** rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumUnknown** ppenum) = 0;

  protected:
    ~IEnumUnknown() = default;
};

class ISupportErrorInfo : public IUnknown {
  public:
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;

  protected:
    ~ISupportErrorInfo() = default;
};

class IPersist : public IUnknown {
  public:
    virtual HRESULT GetClassID(CLSID* pClassID) = 0;

  protected:
    ~IPersist() = default;
};

class IPersistFile : public IPersist {
  public:
    virtual HRESULT IsDirty() = 0;
    virtual HRESULT Load(LPCOLESTR pszFileName, DWORD dwMode) = 0;
    virtual HRESULT Save(LPCOLESTR pszFileName, BOOL fRemember) = 0;
    virtual HRESULT SaveCompleted(LPCOLESTR pszFileName) = 0;
    virtual HRESULT GetCurFile(LPOLESTR* ppszFileName) = 0;

  protected:
    ~IPersistFile() = default;
};

// ---- type information (the part of ITypeInfo that callers of this layer use)
using MEMBERID = LONG;
using DISPID = LONG;
inline constexpr MEMBERID MEMBERID_NIL = -1;

// Explicit values keep each kind at the number the Windows definition gives it.
enum TYPEKIND : DWORD {
    TKIND_ENUM = 0,
    TKIND_RECORD = 1,
    TKIND_MODULE = 2,
    TKIND_INTERFACE = 3,
    TKIND_DISPATCH = 4,
    TKIND_COCLASS = 5,
    TKIND_ALIAS = 6,
    TKIND_UNION = 7,
};

// Carries the type's GUID, kind, member and implemented-type counts, flags and version.
// GetTypeAttr hands it out and ReleaseTypeAttr takes it back.
struct TYPEATTR {
    GUID guid;
    LCID lcid;
    TYPEKIND typekind;
    WORD cFuncs;
    WORD cVars;
    WORD cImplTypes;
    WORD wTypeFlags;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
};

class ITypeInfo : public IUnknown {
  public:
    // *ppTypeAttr stays valid until ReleaseTypeAttr.
    virtual HRESULT GetTypeAttr(TYPEATTR** ppTypeAttr) = 0;
    virtual void ReleaseTypeAttr(TYPEATTR* pTypeAttr) = 0;
    // Name and doc string of the type (memid MEMBERID_NIL) or of a member.
    virtual HRESULT GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                                     DWORD* pdwHelpContext, BSTR* pBstrHelpFile) = 0;
    // The type info of the implemented (coclass) or inherited (interface) type at index.
    virtual HRESULT GetImplTypeInfo(UINT index, ITypeInfo** ppTInfo) = 0;

  protected:
    ~ITypeInfo() = default;
};

class IProvideClassInfo : public IUnknown {
  public:
    virtual HRESULT GetClassInfo(ITypeInfo** ppTI) = 0;

  protected:
    ~IProvideClassInfo() = default;
};

// By the automation convention, rgvarg holds the cArgs arguments last first, with the cNamedArgs
// named ones leading and their DISPIDs in rgdispidNamedArgs.
struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

// Invoke's description of an exception: wCode or scode carries the error, and the BSTR fields
// belong to the caller, who must free them.
struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    void* pfnDeferredFillIn;
    SCODE scode;
};

class IDispatch : public IUnknown {
  public:
    virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
    virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                  DISPID* rgDispId) = 0;
    // wFlags tells a method call from a property get or put, and puArgErr receives the index in
    // rgvarg of an argument that could not be used.
    virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                           VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;

  protected:
    ~IDispatch() = default;
};

// ---- connection points
class IConnectionPointContainer;

// One connection as an enumerator reports it: the sink's IUnknown and the cookie Advise returned
// for it.
struct CONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
};

class IEnumConnections : public IUnknown {
  public:
    virtual HRESULT Next(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cConnections) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnections** ppEnum) = 0;

  protected:
    ~IEnumConnections() = default;
};

class IConnectionPoint : public IUnknown {
  public:
    virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
    // Advise keeps the sink and returns a cookie that Unadvise later takes; CONNECT_E_ADVISELIMIT
    // and CONNECT_E_CANNOTCONNECT are its refusals.
    virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
    virtual HRESULT Unadvise(DWORD dwCookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;

  protected:
    ~IConnectionPoint() = default;
};

class IEnumConnectionPoints : public IUnknown {
  public:
    virtual HRESULT Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cConnections) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnectionPoints** ppEnum) = 0;

  protected:
    ~IEnumConnectionPoints() = default;
};

class IConnectionPointContainer : public IUnknown {
  public:
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
    // Finds the connection point for the outgoing interface riid, or answers
    // CONNECT_E_NOCONNECTION when there is none.
    virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;

  protected:
    ~IConnectionPointContainer() = default;
};
