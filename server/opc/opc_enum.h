#pragma once

// Snapshot enumerators of the OPC layer. Next answers OPC_ENUM_END (not S_FALSE) when it runs
// out of elements; Skip past the end answers S_FALSE.

#include "server/opc/opc_da.h"
#include "server/opc/opc_item.h"

#include "platform/com/ComObject.h"

#include <QStringList>

#include <string>
#include <vector>

inline constexpr HRESULT OPC_ENUM_END = 0x000006F5;

class TOPCStringsEnumerator final : public TComObject<IEnumString, ISupportErrorInfo> {
  public:
    explicit TOPCStringsEnumerator(const QStringList& list);

    HRESULT Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) override;
    HRESULT Skip(ULONG celt) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumString** ppenum) override;
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return SupportsErrorInfo(riid); }

  protected:
    IUnknown* GetInterface(REFIID riid) override;

  private:
    ULONG _next = 0;
    std::vector<std::u16string> _list;
};

class TS3UnknownEnumerator final : public TComObject<IEnumUnknown, ISupportErrorInfo> {
  public:
    // Takes over one reference on each element.
    explicit TS3UnknownEnumerator(std::vector<IUnknown*> list);
    ~TS3UnknownEnumerator() override;

    HRESULT Next(ULONG celt, IUnknown** rgelt, ULONG* pceltFetched) override;
    HRESULT Skip(ULONG celt) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumUnknown** ppenum) override;
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return SupportsErrorInfo(riid); }

  protected:
    IUnknown* GetInterface(REFIID riid) override;

  private:
    ULONG _next = 0;
    std::vector<IUnknown*> _list;
};

class TOPCItemAttEnumerator final : public TComObject<IEnumOPCItemAttributes, ISupportErrorInfo> {
  public:
    explicit TOPCItemAttEnumerator(std::vector<TOPCItemAttributes> list);

    HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) override;
    HRESULT Skip(ULONG celt) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) override;
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return SupportsErrorInfo(riid); }

  protected:
    IUnknown* GetInterface(REFIID riid) override;

  private:
    ULONG _next = 0;
    std::vector<TOPCItemAttributes> _list;
};
