/*
 * Declares the OPC Data Access types that this COM server and its clients exchange. These are the
 * handle and enumeration types, the item and status records passed by pointer through the
 * interface methods, the interface, class and category identifiers, and the interfaces themselves
 * as abstract classes over IUnknown. None of it has behaviour. Each declaration matters only
 * because its memory layout, its method order and its identifier values must match what a client
 * built against the same definitions expects. Server classes derive from these interfaces and
 * implement each method, reporting results as HRESULT codes.
 */
#pragma once

// OPC Data Access 2.0 custom interfaces, structures and enumerations, written from the published
// interface definitions. Layouts are those of this platform.

#include "platform/com/ComInterfaces.h"

using OPCHANDLE = DWORD;

// Each enumeration is fixed to DWORD, so fields and parameters of these types stay four bytes wide
// in the structures and calls below, whatever size the compiler would pick for a plain enum.
enum OPCDATASOURCE : DWORD { OPC_DS_CACHE = 1, OPC_DS_DEVICE = 2 };
enum OPCBROWSETYPE : DWORD { OPC_BRANCH = 1, OPC_LEAF = 2, OPC_FLAT = 3 };
enum OPCNAMESPACETYPE : DWORD { OPC_NS_HIERARCHIAL = 1, OPC_NS_FLAT = 2 };
enum OPCBROWSEDIRECTION : DWORD { OPC_BROWSE_UP = 1, OPC_BROWSE_DOWN = 2, OPC_BROWSE_TO = 3 };
// Unlike the other enumerations, this one starts at 0, so a zero-filled OPCITEMATTRIBUTES reads as
// OPC_NOENUM.
enum OPCEUTYPE : DWORD { OPC_NOENUM = 0, OPC_ANALOG = 1, OPC_ENUMERATED = 2 };
enum OPCSERVERSTATE : DWORD {
    OPC_STATUS_RUNNING = 1,
    OPC_STATUS_FAILED = 2,
    OPC_STATUS_NOCONFIG = 3,
    OPC_STATUS_SUSPENDED = 4,
    OPC_STATUS_TEST = 5,
};
enum OPCENUMSCOPE : DWORD {
    OPC_ENUM_PRIVATE_CONNECTIONS = 1,
    OPC_ENUM_PUBLIC_CONNECTIONS = 2,
    OPC_ENUM_ALL_CONNECTIONS = 3,
    OPC_ENUM_PRIVATE = 4,
    OPC_ENUM_PUBLIC = 5,
    OPC_ENUM_ALL = 6,
};

// Access rights are bit flags that combine: an item that can be both read and written carries
// OPC_READABLE | OPC_WRITEABLE, that is 3, in dwAccessRights.
inline constexpr DWORD OPC_READABLE = 1;
inline constexpr DWORD OPC_WRITEABLE = 2;

// These are the words placed in wQuality of OPCITEMSTATE and in the quality arrays of the data
// callbacks; because OPC_QUALITY_BAD is zero, a zero-initialised quality reads as bad.
inline constexpr WORD OPC_QUALITY_BAD = 0x00;
inline constexpr WORD OPC_QUALITY_OUT_OF_SERVICE = 0x1C;
inline constexpr WORD OPC_QUALITY_GOOD = 0xC0;

// One entry of the array a client passes to AddItems or ValidateItems; hClient is the client's own
// handle, which the server later reports back in states and callbacks.
struct OPCITEMDEF {
    LPWSTR szAccessPath;
    LPWSTR szItemID;
    BOOL bActive;
    OPCHANDLE hClient;
    // pBlob points to dwBlobSize bytes; the two fields travel together.
    DWORD dwBlobSize;
    BYTE* pBlob;
    VARTYPE vtRequestedDataType;
    // Names the two bytes that follow the two-byte VARTYPE, so the padding is an explicit member
    // and the structure's size matches the client's.
    WORD wReserved;
};

// The answer for one item of AddItems or ValidateItems. hServer is the handle the client later
// passes in phServer arrays to the I/O and item methods, and it is what TAsyncIO2 looks items up
// by.
struct OPCITEMRESULT {
    OPCHANDLE hServer;
    VARTYPE vtCanonicalDataType;
    // Padding after the VARTYPE, as in OPCITEMDEF, keeps dwAccessRights at a four-byte boundary.
    WORD wReserved;
    DWORD dwAccessRights;
    DWORD dwBlobSize;
    BYTE* pBlob;
};

// One synchronous read result, returned through ppItemValues of IOPCSyncIO::Read. It carries the
// client's handle rather than the server's, so the client can match it to its own item.
struct OPCITEMSTATE {
    OPCHANDLE hClient;
    FILETIME ftTimeStamp;
    WORD wQuality;
    WORD wReserved;
    VARIANT vDataValue;
};

// Returned by IOPCServer::GetStatus. Each FILETIME counts 100-nanosecond intervals since 1601 UTC,
// and dwServerState holds one of the OPCSERVERSTATE values.
struct OPCSERVERSTATUS {
    FILETIME ftStartTime;
    FILETIME ftCurrentTime;
    FILETIME ftLastUpdateTime;
    OPCSERVERSTATE dwServerState;
    DWORD dwGroupCount;
    DWORD dwBandWidth;
    WORD wMajorVersion;
    WORD wMinorVersion;
    WORD wBuildNumber;
    WORD wReserved;
    LPWSTR szVendorInfo;
};

// The record IEnumOPCItemAttributes::Next yields for each item of a group. It combines the
// OPCITEMDEF fields with both handles, the granted rights and the canonical type. What vEUInfo
// holds depends on dwEUType.
struct OPCITEMATTRIBUTES {
    LPWSTR szAccessPath;
    LPWSTR szItemID;
    BOOL bActive;
    OPCHANDLE hClient;
    OPCHANDLE hServer;
    DWORD dwAccessRights;
    DWORD dwBlobSize;
    BYTE* pBlob;
    VARTYPE vtRequestedDataType;
    VARTYPE vtCanonicalDataType;
    OPCEUTYPE dwEUType;
    VARIANT vEUInfo;
};

// ---- published interface identifiers
inline constexpr IID IID_IOPCServer = {
    0x39C13A4D, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
// QueryInterface and object creation compare these identifiers bit for bit. Changing any field
// makes the interface unreachable for clients built with the published value.
inline constexpr IID IID_IOPCServerPublicGroups = {
    0x39C13A4E, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
inline constexpr IID IID_IOPCBrowseServerAddressSpace = {
    0x39C13A4F, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
inline constexpr IID IID_IOPCGroupStateMgt = {
    0x39C13A50, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
inline constexpr IID IID_IOPCPublicGroupStateMgt = {
    0x39C13A51, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
inline constexpr IID IID_IOPCSyncIO = {
    0x39C13A52, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
inline constexpr IID IID_IOPCAsyncIO = {
    0x39C13A53, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
inline constexpr IID IID_IOPCItemMgt = {
    0x39C13A54, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
inline constexpr IID IID_IEnumOPCItemAttributes = {
    0x39C13A55, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
// The server calls this interface on the client to deliver data changes and the completions of
// IOPCAsyncIO2 requests, rather than the client calling the server.
inline constexpr IID IID_IOPCDataCallback = {
    0x39C13A70, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
inline constexpr IID IID_IOPCAsyncIO2 = {
    0x39C13A71, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
inline constexpr IID IID_IOPCItemProperties = {
    0x39C13A72, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
inline constexpr IID IID_IOPCShutdown = {
    0xF31DFDE1, 0x07B6, 0x11D2, {0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
inline constexpr IID IID_IOPCCommon = {
    0xF31DFDE2, 0x07B6, 0x11D2, {0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
inline constexpr IID IID_IOPCServerList = {
    0x13486D50, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};
inline constexpr IID IID_IOPCEventServer = {
    0x65168851, 0x5783, 0x11D1, {0x84, 0xA0, 0x00, 0x60, 0x8C, 0xB8, 0xA7, 0xE9}};
inline constexpr IID IID_IOPCBrowse = {
    0x39227004, 0xA18F, 0x4B57, {0x8B, 0x0A, 0x52, 0x35, 0x67, 0x0F, 0x44, 0x68}};
inline constexpr IID IID_IOPCItemIO = {
    0x85C0B427, 0x2893, 0x4CBC, {0xBD, 0x78, 0xE5, 0xFC, 0x51, 0x46, 0xF0, 0x8F}};
// A component category rather than an interface: servers are registered under it so that clients
// can find them.
inline constexpr CATID CATID_OPCDAServer20 = {
    0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};

// Identifiers of this server's type library.
inline constexpr IID IID_IDA2 = {
    0xC82218F9, 0x2F0D, 0x4B03, {0x87, 0x46, 0xA1, 0x2D, 0x3E, 0xB4, 0xF4, 0xD7}};
// This class identifier and the three identifiers beside it belong to the server's own type
// library and must equal the values declared there, or clients of that library cannot create or
// query the objects.
inline constexpr CLSID CLASS_VEKOPC = {
    0xF9D00FE2, 0x8C11, 0x4F4B, {0xB3, 0x40, 0x9B, 0x92, 0x4F, 0x82, 0x8D, 0x3F}};
inline constexpr IID IID_IOPCGroup = {
    0x02EFEFC8, 0x2A35, 0x4C7D, {0xA7, 0xE2, 0x28, 0xCC, 0x24, 0xC7, 0xBA, 0x82}};
inline constexpr CLSID CLASS_OPCGroup = {
    0x2E830FD8, 0xF895, 0x4E6C, {0xA8, 0x2E, 0xBB, 0x47, 0x7A, 0x34, 0x31, 0x5C}};

// ---- interfaces
#define VEK_OPC_INTERFACE_END(Name) \
  protected:                        \
    ~Name() = default;

// VEK_OPC_INTERFACE_END gives every interface a protected, defaulted destructor. Code holding an
// interface pointer therefore cannot delete the object through it, and lifetime goes through
// IUnknown reference counting. Because of that, the destructor need not be virtual.
class IOPCServer : public IUnknown {
  public:
    // Declaration order is the vtable order clients call through, so inserting, removing or
    // reordering a method shifts every later slot and breaks binary compatibility.
    virtual HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                             OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID,
                             OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate, REFIID riid,
                             IUnknown** ppUnk) = 0;
    virtual HRESULT GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) = 0;
    virtual HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) = 0;
    virtual HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) = 0;
    virtual HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) = 0;
    virtual HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, IUnknown** ppUnk) = 0;
    VEK_OPC_INTERFACE_END(IOPCServer)
};

class IOPCServerPublicGroups : public IUnknown {
  public:
    virtual HRESULT GetPublicGroupByName(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) = 0;
    virtual HRESULT RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) = 0;
    VEK_OPC_INTERFACE_END(IOPCServerPublicGroups)
};

class IOPCBrowseServerAddressSpace : public IUnknown {
  public:
    virtual HRESULT QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) = 0;
    virtual HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) = 0;
    virtual HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                     VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                     IEnumString** ppIEnumString) = 0;
    virtual HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) = 0;
    virtual HRESULT BrowseAccessPaths(LPCWSTR szItemID, IEnumString** ppIEnumString) = 0;
    VEK_OPC_INTERFACE_END(IOPCBrowseServerAddressSpace)
};

class IOPCGroupStateMgt : public IUnknown {
  public:
    virtual HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                             FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                             OPCHANDLE* phServerGroup) = 0;
    virtual HRESULT SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                             LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD* pLCID,
                             OPCHANDLE* phClientGroup) = 0;
    virtual HRESULT SetName(LPCWSTR szName) = 0;
    virtual HRESULT CloneGroup(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) = 0;
    VEK_OPC_INTERFACE_END(IOPCGroupStateMgt)
};

class IOPCPublicGroupStateMgt : public IUnknown {
  public:
    virtual HRESULT GetState(BOOL* pPublic) = 0;
    virtual HRESULT MoveToPublic() = 0;
    VEK_OPC_INTERFACE_END(IOPCPublicGroupStateMgt)
};

class IOPCSyncIO : public IUnknown {
  public:
    virtual HRESULT Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                         OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) = 0;
    virtual HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, HRESULT** ppErrors) = 0;
    VEK_OPC_INTERFACE_END(IOPCSyncIO)
};

class IOPCItemMgt : public IUnknown {
  public:
    virtual HRESULT AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                             HRESULT** ppErrors) = 0;
    virtual HRESULT ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                                  OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) = 0;
    virtual HRESULT RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) = 0;
    virtual HRESULT SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors) = 0;
    virtual HRESULT SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                                     HRESULT** ppErrors) = 0;
    virtual HRESULT SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                                 HRESULT** ppErrors) = 0;
    virtual HRESULT CreateEnumerator(REFIID riid, IUnknown** ppUnk) = 0;
    VEK_OPC_INTERFACE_END(IOPCItemMgt)
};

// Follows the usual COM enumerator shape: Next hands out up to celt records and reports in
// pceltFetched how many it gave.
class IEnumOPCItemAttributes : public IUnknown {
  public:
    virtual HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) = 0;
    VEK_OPC_INTERFACE_END(IEnumOPCItemAttributes)
};

class IOPCDataCallback : public IUnknown {
  public:
    // phClientItems, pvValues, pwQualities, pftTimeStamps and pErrors are parallel arrays of
    // dwCount entries; OnReadComplete takes the same parameters.
    virtual HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                                 HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                                 VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                                 HRESULT* pErrors) = 0;
    virtual HRESULT OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                                   HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                                   VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                                   HRESULT* pErrors) = 0;
    // Carries only handles and errors. TAsyncIO2::completeWrite fills them packed and passes
    // S_FALSE as the master error when any item failed.
    virtual HRESULT OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr, DWORD dwCount,
                                    OPCHANDLE* pClienthandles, HRESULT* pErrors) = 0;
    virtual HRESULT OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) = 0;
    VEK_OPC_INTERFACE_END(IOPCDataCallback)
};

// Read and Write return a cancel id through pdwCancelID, and Cancel2 takes that id back; TAsyncIO2
// draws the id from its group when it is constructed.
class IOPCAsyncIO2 : public IUnknown {
  public:
    virtual HRESULT Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
                         HRESULT** ppErrors) = 0;
    virtual HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD dwTransactionID,
                          DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
    // Takes no handles; the refresh covers whatever items are active in the group when it is
    // completed.
    virtual HRESULT Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) = 0;
    virtual HRESULT Cancel2(DWORD dwCancelID) = 0;
    virtual HRESULT SetEnable(BOOL bEnable) = 0;
    virtual HRESULT GetEnable(BOOL* pbEnable) = 0;
    VEK_OPC_INTERFACE_END(IOPCAsyncIO2)
};

class IOPCItemProperties : public IUnknown {
  public:
    virtual HRESULT QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                             LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes) = 0;
    virtual HRESULT GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                      VARIANT** ppvData, HRESULT** ppErrors) = 0;
    virtual HRESULT LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                  LPWSTR** ppszNewItemIDs, HRESULT** ppErrors) = 0;
    VEK_OPC_INTERFACE_END(IOPCItemProperties)
};

class IOPCCommon : public IUnknown {
  public:
    virtual HRESULT SetLocaleID(LCID dwLcid) = 0;
    virtual HRESULT GetLocaleID(LCID* pdwLcid) = 0;
    virtual HRESULT QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) = 0;
    // Unlike IOPCServer::GetErrorString, this method has no locale parameter.
    virtual HRESULT GetErrorString(HRESULT dwError, LPWSTR* ppString) = 0;
    virtual HRESULT SetClientName(LPCWSTR szName) = 0;
    VEK_OPC_INTERFACE_END(IOPCCommon)
};

class IOPCShutdown : public IUnknown {
  public:
    virtual HRESULT ShutdownRequest(LPCWSTR szReason) = 0;
    VEK_OPC_INTERFACE_END(IOPCShutdown)
};

// The server's dual automation interface; it has no members of its own.
class IDA2 : public IDispatch {
    // With no public section, IDA2 adds nothing but the protected destructor; all its methods come
    // from IDispatch.
    VEK_OPC_INTERFACE_END(IDA2)
};

#undef VEK_OPC_INTERFACE_END
