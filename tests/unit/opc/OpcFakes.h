/*
 * Provides a fake OPC server for the tests: a fixed tree of variables, each a TFakeProxy holding
 * one number and a quality that tests can set and read back. The server owns every proxy in a map
 * keyed by the lower-cased item ID, while branches keep non-owning lists of their leaves for
 * browsing. A current-branch pointer is the one piece of state shared by the browse methods: the
 * ChangePos calls move it, and the list and expand calls read from wherever it points. Groups are
 * plain TOPCGroup objects over this server.
 */
#pragma once

#include "server/opc/opc_group.h"
#include "server/opc/opc_item_proxy.h"
#include "server/opc/opc_server.h"

#include <atomic>
#include <map>
#include <memory>
#include <vector>

// A variable of the fake address space: a number of its canonical type and a quality, both set
// by tests; a write takes what converts to a number.
class TFakeProxy final : public TOPCItemProxy {
  public:
    TFakeProxy(const QString& ref, VARTYPE type, double value, bool writable)
        : TOPCItemProxy(ref), _type(type), _value(value), _writable(writable) {}
    WORD quality() override { return _quality; }
    // The stored double is converted to the canonical type on each read, so Count's 7 comes out as
    // VT_I4 7 and Temp stays VT_R8 21.5.
    VARIANT value() override {
        VARIANT v = MakeVariantR8(_value);
        VariantChangeType(&v, &v, 0, _type);
        return v;
    }
    VARTYPE datatype() override { return _type; }
    bool writeable() override { return _writable; }
    // Any value that converts to VT_R8 is stored, regardless of _writable; text such as "not a
    // number" fails with OPC_E_BADTYPE and does not count as a write.
    HRESULT write(const VARIANT& value) override {
        VARIANT number;
        VariantInit(&number);
        if (VariantChangeType(&number, &value, 0, VT_R8) != S_OK) {
            return OPC_E_BADTYPE;
        }
        _value = number.dblVal;
        // Counts only successful writes, so tests can tell a refused value from one that was
        // written.
        ++_writes;
        return S_OK;
    }

    double Value() const { return _value; }
    void SetValue(double value) { _value = value; }
    void SetQuality(WORD quality) { _quality = quality; }
    int Writes() const { return _writes; }

  private:
    VARTYPE _type;
    // These are atomic so that the test's setters and accessors and the server's calls can touch
    // them without a data race.
    std::atomic<double> _value;
    std::atomic<WORD> _quality{OPC_QUALITY_GOOD};
    std::atomic<int> _writes{0};
    bool _writable;
};

// A server object over a small tree of fake variables:
//
//   Status                   VT_I4, read-only
//   Dev1.Temp                VT_R8
//   Dev1.Count               VT_I4
//   Dev1.$$RegState          VT_I4, read-only
//   Dev1.Sub.Level           VT_R4
//   Dev2.Temp                VT_R8
//
// Item IDs are found ignoring letter case, branch names are matched exactly. The browse
// operations follow the contracts of the address-space binding.
class TFakeServer : public TDA2 {
  public:
    TFakeServer(TCreateKey key, const platform::Clock& clock) : TDA2(key, clock) {
        // The root's prefix is empty, so IDs come out as "Status", "Dev1.Temp", "Dev1.Sub.Level"
        // and so on.
        Add(_root, "Status", VT_I4, 3, false);
        TBranch& dev1 = Branch(_root, "Dev1");
        Add(dev1, "Temp", VT_R8, 21.5, true);
        Add(dev1, "Count", VT_I4, 7, true);
        Add(dev1, "$$RegState", VT_I4, 0, false);
        Add(Branch(dev1, "Sub"), "Level", VT_R4, 1.5, true);
        Add(Branch(_root, "Dev2"), "Temp", VT_R8, 30, true);
    }

    HRESULT ChangePosDown(const QString& name) override {
        // An empty name or one without an exact-case child fails and leaves the position where it
        // was.
        TBranch* child = Child(*_current.load(), name);
        if (name.isEmpty() || child == nullptr) {
            return E_FAIL;
        }
        _current = child;
        return S_OK;
    }
    HRESULT ChangePosTo(const QString& path) override {
        TBranch* at = &_root;
        if (!path.isEmpty()) {
            // Slash and backslash count as dots, so "Dev1/Sub" and "Dev1.Sub" both lead to Dev1
            // then Sub; an empty part such as in "Dev1..Sub" matches no child and fails.
            QString dotted = path;
            dotted.replace(u'/', u'.').replace(u'\\', u'.');
            for (const QString& part : dotted.split(u'.')) {
                at = Child(*at, part);
                if (at == nullptr) {
                    return E_FAIL;
                }
            }
        }
        // The walk uses a local pointer, so a failed path leaves the current branch unchanged.
        _current = at;
        return S_OK;
    }
    HRESULT ChangePosUp() override {
        TBranch* parent = _current.load()->parent;
        // Only the root has no parent, so moving up from the root fails.
        if (parent == nullptr) {
            return E_FAIL;
        }
        _current = parent;
        return S_OK;
    }
    // Lists the full IDs of the current branch and of all branches below it, each branch's leaves
    // before its children.
    void FillFlatItemList(QStringList& list, VARTYPE vtype) override { Flat(*_current.load(), list, vtype); }
    void FillLeafItemList(QStringList& list, VARTYPE vtype) override {
        for (TFakeProxy* leaf : _current.load()->leaves) {
            if (Matches(*leaf, vtype)) {
                list.append(leaf->ShortName);
            }
        }
    }
    // Child branches are listed whatever the type filter.
    void FillGroupList(QStringList& list, VARTYPE /*vtype*/) override {
        for (const auto& child : _current.load()->children) {
            list.append(child->name);
        }
    }
    QString RemoveSelfNamePrefix(const QString& fullName) override {
        // Removes the prefix case-insensitively wherever it occurs, and returns the name otherwise
        // unchanged.
        return QString(fullName).remove(QStringLiteral("VekOpcServer.VEKOPC"), Qt::CaseInsensitive);
    }
    QString ExpandFullName(const QString& name) override {
        // A short name of a leaf in the current branch is matched without regard to case and gives
        // that leaf's full ID, e.g. "count" under Dev1 gives "Dev1.Count".
        for (const TFakeProxy* leaf : _current.load()->leaves) {
            if (leaf->ShortName.compare(name, Qt::CaseInsensitive) == 0) {
                return leaf->_ref;
            }
        }
        // Otherwise the name is kept as given if it is a full ID found by the case-insensitive
        // lookup, and an empty string is returned if it is not.
        return FindProxy(name) != nullptr ? name : QString();
    }
    QString CurrentBranchName() override { return _current.load()->name; }
    TOPCGroup* CreateGroup(TDA2* server, const QString& name, bool active, DWORD rate, OPCHANDLE clientHandle,
                           LCID lcid) override {
        return new TOPCGroup(server, name, active, rate, clientHandle, lcid);
    }
    TOPCItemProxy* FindProxy(const QString& itemId) override { return Proxy(itemId); }
    TFakeProxy* Proxy(const QString& itemId) {
        // Keys are lower-cased on insertion and on lookup, which is what makes item IDs
        // case-insensitive.
        const auto it = _proxies.find(itemId.toLower());
        return it != _proxies.end() ? it->second.get() : nullptr;
    }

  private:
    struct TBranch {
        QString name;
        QString prefix;  // item-ID prefix of its leaves
        TBranch* parent = nullptr;
        std::vector<std::unique_ptr<TBranch>> children;
        std::vector<TFakeProxy*> leaves;
    };

    TBranch& Branch(TBranch& parent, const char* name) {
        auto child = std::make_unique<TBranch>();
        child->name = QString::fromUtf8(name);
        // Each prefix extends the parent's, so Dev1 gets "Dev1." and its Sub gets "Dev1.Sub.".
        child->prefix = parent.prefix + child->name + u'.';
        child->parent = &parent;
        parent.children.push_back(std::move(child));
        // The child is owned through a unique_ptr, so the reference stays valid as more children
        // are added.
        return *parent.children.back();
    }
    void Add(TBranch& branch, const char* name, VARTYPE type, double value, bool writable) {
        const QString id = branch.prefix + QString::fromUtf8(name);
        auto proxy = std::make_unique<TFakeProxy>(id, type, value, writable);
        proxy->ShortName = QString::fromUtf8(name);
        // The branch keeps a non-owning pointer; the map below owns the proxy.
        branch.leaves.push_back(proxy.get());
        _proxies[id.toLower()] = std::move(proxy);
    }
    static TBranch* Child(const TBranch& branch, const QString& name) {
        for (const auto& child : branch.children) {
            // Exact, case-sensitive comparison, unlike the item-ID lookup.
            if (child->name == name) {
                return child.get();
            }
        }
        return nullptr;
    }
    static bool Matches(TFakeProxy& leaf, VARTYPE vtype) {
        // VT_EMPTY acts as "any type"; otherwise the canonical type must match exactly.
        return vtype == VT_EMPTY || leaf.datatype() == vtype;
    }
    static void Flat(const TBranch& branch, QStringList& list, VARTYPE vtype) {
        for (TFakeProxy* leaf : branch.leaves) {
            if (Matches(*leaf, vtype)) {
                list.append(leaf->_ref);
            }
        }
        for (const auto& child : branch.children) {
            Flat(*child, list, vtype);
        }
    }

    std::map<QString, std::unique_ptr<TFakeProxy>> _proxies;
    TBranch _root;
    // Starts at the root; only ChangePos calls move it, and it always points into _root's tree.
    std::atomic<TBranch*> _current{&_root};  // moved by browse calls without a lock
};
