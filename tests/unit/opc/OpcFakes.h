#pragma once

#include "server/opc/opc_group.h"
#include "server/opc/opc_item_proxy.h"
#include "server/opc/opc_server.h"

#include <map>
#include <memory>

// A variable of the fake address space: a number of its canonical type.
class TFakeProxy final : public TOPCItemProxy {
  public:
    TFakeProxy(const QString& ref, VARTYPE type, double value, bool writable)
        : TOPCItemProxy(ref), _type(type), _value(value), _writable(writable) {}
    WORD quality() override { return OPC_QUALITY_GOOD; }
    VARIANT value() override {
        VARIANT v = MakeVariantR8(_value);
        VariantChangeType(&v, &v, 0, _type);
        return v;
    }
    VARTYPE datatype() override { return _type; }
    bool writeable() override { return _writable; }

  private:
    VARTYPE _type;
    double _value;
    bool _writable;
};

// A server object over a handful of fake variables; item IDs are found ignoring letter case.
class TFakeServer final : public TDA2 {
  public:
    explicit TFakeServer(const platform::Clock& clock) : TDA2(clock) {
        Add("Dev1.Temp", VT_R8, 21.5, true);
        Add("Dev1.Count", VT_I4, 7, true);
        Add("Dev1.$$RegState", VT_I4, 0, false);
    }
    HRESULT ChangePosDown(const QString&) override { return E_FAIL; }
    HRESULT ChangePosTo(const QString&) override { return E_FAIL; }
    HRESULT ChangePosUp() override { return E_FAIL; }
    void FillFlatItemList(QStringList&, VARTYPE) override {}
    void FillLeafItemList(QStringList&, VARTYPE) override {}
    void FillGroupList(QStringList&, VARTYPE) override {}
    QString RemoveSelfNamePrefix(const QString& fullName) override { return fullName; }
    QString ExpandFullName(const QString&) override { return {}; }
    TOPCGroup* CreateGroup(TDA2* server, const QString& name, bool active, DWORD rate, OPCHANDLE clientHandle,
                           LCID lcid) override {
        return new TOPCGroup(server, name, active, rate, clientHandle, lcid);
    }
    TOPCItemProxy* FindProxy(const QString& itemId) override {
        const auto it = _proxies.find(itemId.toLower());
        return it != _proxies.end() ? it->second.get() : nullptr;
    }

  private:
    void Add(const char* id, VARTYPE type, double value, bool writable) {
        _proxies[QString::fromUtf8(id).toLower()] =
            std::make_unique<TFakeProxy>(QString::fromUtf8(id), type, value, writable);
    }
    std::map<QString, std::unique_ptr<TFakeProxy>> _proxies;
};
