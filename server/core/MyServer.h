#pragma once

// The seam between the generic OPC objects and the run-time core: the server class with its own
// browsable tree of branches (TOpcVarGroup) and leaves (TValueProxy), the group class, and the
// registration of both. A leaf reads and writes through hooks that the name-space builder binds to
// the run-time variables, projects and IO servers.

#include "server/opc/opc_group.h"
#include "server/opc/opc_item_proxy.h"
#include "server/opc/opc_server.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class TQmBaseOPCServer;
class TOpcVarGroup;
class TValueProxy;

// A leaf's read hook returns its value (a new variant the caller clears); its write hook takes a
// written value and answers S_OK, or why nothing was written (OPC_E_BADTYPE: it does not convert;
// OPC_E_RANGE: out of the variable's range).
using TOpcReadFun = std::function<VARIANT(TValueProxy& item)>;
using TOpcWriteFun = std::function<HRESULT(TValueProxy& item, const VARIANT& value)>;
using TInitServerFun = std::function<void(TQmBaseOPCServer& server)>;

// Builds the address space of every new server object; unset until the program installs its own.
extern TInitServerFun g_PInitServer;

class TValueProxy : public TOPCItemProxy {
  public:
    explicit TValueProxy(const QString& ref);
    ~TValueProxy() override;

    WORD quality() override { return _qty.load(std::memory_order_relaxed); }
    // The time of the request.
    DATE lastUpdate() override;
    VARIANT value() override;
    VARTYPE datatype() override { return fType; }
    bool writeable() override { return !isReadOnly; }
    // Through the write hook: S_OK, or why the value was refused (read-only: OPC_E_BADRIGHTS).
    HRESULT write(const VARIANT& value) override { return Write(value); }
    HRESULT Write(const VARIANT& value);

    void SetVType(VARTYPE vt) { fType = vt; }

    VARTYPE fType = VT_EMPTY;
    TOpcVarGroup* VarGroup = nullptr;
    VARIANT fValue;               // the value when no read hook is set
    std::atomic<WORD> _qty{192};  // set by the read hook of a variable leaf
    bool isReadOnly = false;
    TOpcWriteFun pWrite;
    TOpcReadFun pRead;
};

// A branch of the tree: its leaves by short name and its child branches. It owns both.
class TOpcVarGroup {
  public:
    explicit TOpcVarGroup(const QString& name);
    ~TOpcVarGroup();
    TOpcVarGroup(const TOpcVarGroup&) = delete;
    TOpcVarGroup& operator=(const TOpcVarGroup&) = delete;

    void AddItem(std::unique_ptr<TValueProxy> leaf);
    // The first child whose name equals name exactly, or null.
    TOpcVarGroup* FindChildGroup(const QString& name) const;
    // The leaf of that short name, letter case ignored, or null.
    TValueProxy* FindItem(const QString& name) const;
    // Gives this branch and its descendants their item IDs and lists every leaf in `all`.
    void InitAddFullName(std::vector<std::pair<QString, TValueProxy*>>& all);
    // Sorts the leaves of this branch and its descendants by short name, letter case ignored.
    void Sort();

    QString Name;
    QString FullPrefix;  // item-ID prefix of the branch's leaves: the parent's, the name and "."
    TQmBaseOPCServer* Server = nullptr;
    TOpcVarGroup* Parent = nullptr;
    std::vector<std::pair<QString, std::unique_ptr<TValueProxy>>> Items;
    std::vector<std::unique_ptr<TOpcVarGroup>> Groups;
};

// The group class of the server: the generic group, nothing added.
class TQmBaseOPCGroup : public TOPCGroup {
  public:
    using TOPCGroup::TOPCGroup;
};

// One server object per client connection, with its private tree bound to the shared run-time
// variables. The tree is built by g_PInitServer when the object is initialised and never changes
// afterwards; only the browse position moves.
class TQmBaseOPCServer : public TDA2 {
  public:
    TQmBaseOPCServer(TCreateKey key, const platform::Clock& clock);
    ~TQmBaseOPCServer() override;

    // Sorts the tree and lists every leaf by its item ID; the browse position goes to the root.
    void CompleteInit();
    // Attaches group under parent (the root when null).
    void AddVarGroup(std::unique_ptr<TOpcVarGroup> group, TOpcVarGroup* parent = nullptr);
    TOpcVarGroup& Root() const { return *RootVarGroup; }
    // The leaf at position index of the sorted item list, or null.
    TValueProxy* GetAt(int index) const;
    bool CheckFlatName(const QString& name) const;
    int ItemCount() const { return static_cast<int>(AllItems.size()); }

    HRESULT ChangePosDown(const QString& name) override;
    HRESULT ChangePosTo(const QString& path) override;
    HRESULT ChangePosUp() override;
    void FillFlatItemList(QStringList& list, VARTYPE vtype) override;
    void FillLeafItemList(QStringList& list, VARTYPE vtype) override;
    void FillGroupList(QStringList& list, VARTYPE vtype) override;
    QString RemoveSelfNamePrefix(const QString& fullName) override;
    TOPCGroup* CreateGroup(TDA2* server, const QString& name, bool active, DWORD requestedUpdateRate,
                           OPCHANDLE clientHandle, LCID lcid) override;
    void GetServerInfo(OPCSERVERSTATUS& status) override;
    TOPCItemProxy* FindProxy(const QString& itemId) override;
    QString ExpandFullName(const QString& name) override;
    QString CurrentBranchName() override;

    // The parts of a branch path split at "." as delimited text: a part may be quoted; outside
    // quotes a blank also ends a part.
    static QStringList SplitDelimited(const QString& path);

  protected:
    // The tree: built once by g_PInitServer (an error box when none is installed).
    void Initialize() override;

  private:
    TOpcVarGroup* Current() const { return CurVarGroup.load(std::memory_order_acquire); }
    TValueProxy* FindLeaf(const QString& itemId) const;

    std::unique_ptr<TOpcVarGroup> RootVarGroup;
    std::atomic<TOpcVarGroup*> CurVarGroup{nullptr};  // moved by the client's browse calls
    // Every leaf under its item ID, sorted with letter case ignored after CompleteInit.
    std::vector<std::pair<QString, TValueProxy*>> AllItems;
};

// Registers the server's class factories and the registry entries by which clients find it. The
// server objects made for clients time their groups by clock, which outlives them. Failures are
// reported in the result only: the program goes on without registration.
HRESULT RegisterOpc(const QString& progId, const QString& description, const platform::Clock& clock);
