#pragma once

#include "server/opc/opc_da.h"

class TDA2;

// IOPCItemProperties of one server object, which answers the interface by delegation to it: the
// object is owned by the server and its IUnknown is the server's. An item is known when the
// server's FindProxy resolves its ID. Every item has the OPC-specific properties 1 to 6 (canonical
// data type, value, quality, time stamp, access rights, server scan rate), answered from the item;
// no other is known. No lock is taken here; the item's value takes what its read needs.
class TOPCItemProp final : public IOPCItemProperties {
  public:
    explicit TOPCItemProp(TDA2& server) : _server(server) {}
    virtual ~TOPCItemProp() = default;
    TOPCItemProp(const TOPCItemProp&) = delete;
    TOPCItemProp& operator=(const TOPCItemProp&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // Properties 1 to 6 with their descriptions and types.
    HRESULT QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                     LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes) override;
    HRESULT GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs, VARIANT** ppvData,
                              HRESULT** ppErrors) override;
    // Every property's item is the item itself: each entry is a copy of szItemID.
    HRESULT LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs, LPWSTR** ppszNewItemIDs,
                          HRESULT** ppErrors) override;

  private:
    // S_OK when szItemID names an item of the server, else OPC_E_INVALIDITEMID (or
    // RPC_E_DISCONNECTED once the server is cut off from its clients).
    HRESULT CheckItem(LPCWSTR szItemID);

    TDA2& _server;
};
