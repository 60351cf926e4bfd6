/*
 * Implements the per-client OPC server object over a tree of branches and leaves. Initialize
 * creates the root and lets g_PInitServer fill it; CompleteInit then gives every leaf its dotted
 * item ID, sorts the leaves and builds AllItems, a flat index sorted with letter case ignored that
 * FindLeaf searches by binary search. The browse calls move CurVarGroup through the tree, and the
 * Fill*List methods list what lies at or below it. A leaf holds its own value or defers to its
 * read and write hooks. RegisterOpc registers the factory that makes these objects.
 */
#include "server/core/MyServer.h"

#include "platform/Assert.h"
#include "platform/DialogService.h"
#include "server/opc/opc_register.h"
#include "server/opc/opc_utils.h"

#include <algorithm>
#include <new>

TInitServerFun g_PInitServer;

namespace {

bool LessIgnoringCase(const QString& a, const QString& b) {
    return QString::compare(a, b, Qt::CaseInsensitive) < 0;
}

// The server's own ProgID, which browse strings may carry.
const QString kSelfName = QStringLiteral("VekOpcServer.VEKOPC");

}  // namespace

// ---- leaves -------------------------------------------------------------------------------------

TValueProxy::TValueProxy(const QString& ref) : TOPCItemProxy(ref) {
    // fValue starts as VT_EMPTY so that VariantCopy and VariantClear can work on it.
    VariantInit(&fValue);
}

TValueProxy::~TValueProxy() {
    VariantClear(&fValue);
}

DATE TValueProxy::lastUpdate() {
    return NowAsDate();
}

VARIANT TValueProxy::value() {
    // With a read hook fValue is ignored; otherwise the caller gets its own copy, which it must
    // clear.
    if (pRead) {
        return pRead(*this);
    }
    VARIANT copy;
    VariantInit(&copy);
    VariantCopy(&copy, &fValue);
    return copy;
}

HRESULT TValueProxy::Write(const VARIANT& value) {
    if (isReadOnly) {
        return OPC_E_BADRIGHTS;
    }
    // A write hook replaces storing entirely and leaves fValue untouched; without one, any failed
    // copy reports OPC_E_BADTYPE.
    if (pWrite) {
        return pWrite(*this, value);
    }
    return VariantCopy(&fValue, &value) == S_OK ? S_OK : OPC_E_BADTYPE;
}

// ---- branches -----------------------------------------------------------------------------------

TOpcVarGroup::TOpcVarGroup(const QString& name) : Name(name) {}

TOpcVarGroup::~TOpcVarGroup() = default;

void TOpcVarGroup::AddItem(std::unique_ptr<TValueProxy> leaf) {
    // The back-pointer is set first, and the leaf is kept under the ShortName it has at this
    // moment.
    leaf->VarGroup = this;
    const QString name = leaf->ShortName;
    Items.emplace_back(name, std::move(leaf));
}

TOpcVarGroup* TOpcVarGroup::FindChildGroup(const QString& name) const {
    for (const auto& group : Groups) {
        // This is an exact, case-sensitive match, unlike FindItem; if names repeat, the first
        // child wins.
        if (group->Name == name) {
            return group.get();
        }
    }
    return nullptr;
}

TValueProxy* TOpcVarGroup::FindItem(const QString& name) const {
    for (const auto& [shortName, leaf] : Items) {
        if (QString::compare(shortName, name, Qt::CaseInsensitive) == 0) {
            return leaf.get();
        }
    }
    return nullptr;
}

void TOpcVarGroup::InitAddFullName(std::vector<std::pair<QString, TValueProxy*>>& all) {
    // The prefix builds on the parent's, so the parent must be done first, which the recursion
    // ensures. The root's empty name leaves its leaves with their bare short names. Root, then
    // "Plant", then "Pump" gives "Plant.Pump.", and a leaf "Temp" there gets "Plant.Pump.Temp".
    FullPrefix = (Parent != nullptr ? Parent->FullPrefix : QString()) + Name;
    if (!FullPrefix.isEmpty()) {
        FullPrefix += QLatin1Char('.');
    }
    for (auto& [shortName, leaf] : Items) {
        leaf->_ref = FullPrefix + shortName;
        all.emplace_back(leaf->_ref, leaf.get());
    }
    for (auto& group : Groups) {
        group->InitAddFullName(all);
    }
}

void TOpcVarGroup::Sort() {
    // The stable sort keeps insertion order among names that differ only in letter case; child
    // branches are not reordered.
    std::stable_sort(Items.begin(), Items.end(),
                     [](const auto& a, const auto& b) { return LessIgnoringCase(a.first, b.first); });
    for (auto& group : Groups) {
        group->Sort();
    }
}

// ---- server object ------------------------------------------------------------------------------

TQmBaseOPCServer::TQmBaseOPCServer(TCreateKey key, const platform::Clock& clock) : TDA2(key, clock) {}

TQmBaseOPCServer::~TQmBaseOPCServer() = default;

void TQmBaseOPCServer::Initialize() {
    // The base is initialised on every call; the tree is built only once per object.
    TDA2::Initialize();
    if (RootVarGroup != nullptr) {
        return;
    }
    AllItems.clear();
    RootVarGroup = std::make_unique<TOpcVarGroup>(QString());
    RootVarGroup->Server = this;
    // Until CompleteInit the position is null, so ChangePosDown, ChangePosUp and the Fill lists do
    // nothing.
    CurVarGroup.store(nullptr, std::memory_order_release);
    QM_CHECK(RootVarGroup->Server == this, "MyServer", "RootVarGroup->Server == this");
    // Without a hook the tree stays an empty root and an error box is shown.
    if (g_PInitServer) {
        g_PInitServer(*this);
    } else {
        platform::Dialogs().MessageBox(nullptr, platform::MsgIcon::Error, QStringLiteral("Error"),
                                       QStringLiteral("NoInitlizeServer"), platform::MsgButtons::Ok);
    }
}

void TQmBaseOPCServer::CompleteInit() {
    AllItems.clear();
    RootVarGroup->InitAddFullName(AllItems);
    RootVarGroup->Sort();
    // This must use the same case-ignoring order as FindLeaf's lower_bound, or lookups miss
    // entries.
    std::stable_sort(AllItems.begin(), AllItems.end(),
                     [](const auto& a, const auto& b) { return LessIgnoringCase(a.first, b.first); });
    // The position is published last with release order, so a reader through Current sees the
    // finished tree.
    CurVarGroup.store(RootVarGroup.get(), std::memory_order_release);
}

void TQmBaseOPCServer::AddVarGroup(std::unique_ptr<TOpcVarGroup> group, TOpcVarGroup* parent) {
    // The group's FullPrefix and its leaves' IDs are only set by a later CompleteInit.
    TOpcVarGroup* into = parent != nullptr ? parent : RootVarGroup.get();
    group->Server = this;
    group->Parent = into;
    into->Groups.push_back(std::move(group));
}

TValueProxy* TQmBaseOPCServer::GetAt(int index) const {
    return index >= 0 && index < ItemCount() ? AllItems[static_cast<std::size_t>(index)].second : nullptr;
}

TOPCItemProxy* TQmBaseOPCServer::FindProxy(const QString& itemId) {
    return FindLeaf(itemId);
}

TValueProxy* TQmBaseOPCServer::FindLeaf(const QString& itemId) const {
    // lower_bound finds the first entry not less than itemId with case ignored; it counts only if
    // it compares equal. Among IDs that differ only in case, the first in sorted order is
    // returned.
    const auto found = std::lower_bound(
        AllItems.begin(), AllItems.end(), itemId,
        [](const auto& entry, const QString& key) { return LessIgnoringCase(entry.first, key); });
    if (found == AllItems.end() || QString::compare(found->first, itemId, Qt::CaseInsensitive) != 0) {
        return nullptr;
    }
    return found->second;
}

bool TQmBaseOPCServer::CheckFlatName(const QString& name) const {
    return FindLeaf(name) != nullptr;
}

QString TQmBaseOPCServer::ExpandFullName(const QString& name) {
    // A name is first tried as a leaf of the current branch with case ignored, then as a full item
    // ID; an unknown name gives an empty string.
    const TOpcVarGroup* current = Current();
    if (current != nullptr) {
        if (const TValueProxy* leaf = current->FindItem(name)) {
            return leaf->_ref;
        }
    }
    return CheckFlatName(name) ? name : QString();
}

QString TQmBaseOPCServer::CurrentBranchName() {
    const TOpcVarGroup* current = Current();
    return current != nullptr ? current->Name : QString();
}

HRESULT TQmBaseOPCServer::ChangePosDown(const QString& name) {
    TOpcVarGroup* current = Current();
    // An empty name, no position yet, or no such child fails and leaves the position unchanged.
    TOpcVarGroup* child = name.isEmpty() || current == nullptr ? nullptr : current->FindChildGroup(name);
    if (child == nullptr) {
        return E_FAIL;
    }
    CurVarGroup.store(child, std::memory_order_release);
    return S_OK;
}

HRESULT TQmBaseOPCServer::ChangePosUp() {
    const TOpcVarGroup* current = Current();
    // The root has no parent, so moving up from it fails.
    if (current == nullptr || current->Parent == nullptr) {
        return E_FAIL;
    }
    CurVarGroup.store(current->Parent, std::memory_order_release);
    return S_OK;
}

QStringList TQmBaseOPCServer::SplitDelimited(const QString& path) {
    QStringList parts;
    // Blank means codes 1 to 32, that is control characters and space; NUL is not blank and stays
    // inside a part.
    const auto blank = [](QChar c) { return c.unicode() >= 1 && c.unicode() <= u' '; };
    qsizetype i = 0;
    const qsizetype n = path.size();
    while (i < n && blank(path[i])) {
        ++i;
    }
    while (i < n) {
        QString part;
        if (path[i] == QLatin1Char('"')) {
            // A quoted part: up to the closing quote; a doubled quote stands for one.
            ++i;
            while (i < n) {
                if (path[i] == QLatin1Char('"')) {
                    if (i + 1 < n && path[i + 1] == QLatin1Char('"')) {
                        part += QLatin1Char('"');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                part += path[i++];
            }
        } else {
            // An unquoted part ends at a blank or a dot.
            while (i < n && !blank(path[i]) && path[i] != QLatin1Char('.')) {
                part += path[i++];
            }
        }
        parts << part;
        while (i < n && blank(path[i])) {
            ++i;
        }
        // Blanks after a dot are skipped too. E.g. ' a . "b.c" .' gives a, b.c and an empty last
        // part; "a..b" gives a, an empty part and b.
        if (i < n && path[i] == QLatin1Char('.')) {
            if (i + 1 == n) {
                parts << QString();  // a trailing delimiter ends with an empty part
            }
            do {
                ++i;
            } while (i < n && blank(path[i]));
        }
    }
    return parts;
}

HRESULT TQmBaseOPCServer::ChangePosTo(const QString& path) {
    if (path.isEmpty()) {
        // An empty path means the root.
        CurVarGroup.store(RootVarGroup.get(), std::memory_order_release);
        return S_OK;
    }
    QString dotted = path;
    // Slashes and backslashes count as dots, inside quotes as well, so "A/B" and "A.B" reach the
    // same branch.
    dotted.replace(QLatin1Char('/'), QLatin1Char('.')).replace(QLatin1Char('\\'), QLatin1Char('.'));
    TOpcVarGroup* group = RootVarGroup.get();
    for (const QString& part : SplitDelimited(dotted)) {
        // Each part must equal a child's name exactly; an empty part matches only a child with an
        // empty name. On failure the position is not moved.
        group = group->FindChildGroup(part);
        if (group == nullptr) {
            return E_FAIL;
        }
    }
    CurVarGroup.store(group, std::memory_order_release);
    return S_OK;
}

namespace {

bool TypeMatches(const TValueProxy& leaf, VARTYPE vtype) {
    // VT_EMPTY as the filter accepts every type; otherwise the type must match exactly.
    return vtype == VT_EMPTY || leaf.fType == vtype;
}

// Full IDs are listed depth first: the branch's own leaves, then each child branch in insertion
// order.
void AppendFlat(const TOpcVarGroup& group, QStringList& list, VARTYPE vtype) {
    for (const auto& [shortName, leaf] : group.Items) {
        if (TypeMatches(*leaf, vtype)) {
            list << leaf->_ref;
        }
    }
    for (const auto& child : group.Groups) {
        AppendFlat(*child, list, vtype);
    }
}

}  // namespace

void TQmBaseOPCServer::FillFlatItemList(QStringList& list, VARTYPE vtype) {
    // Only the current branch and what lies below it are listed, not the whole server.
    if (const TOpcVarGroup* current = Current()) {
        AppendFlat(*current, list, vtype);
    }
}

void TQmBaseOPCServer::FillLeafItemList(QStringList& list, VARTYPE vtype) {
    if (const TOpcVarGroup* current = Current()) {
        for (const auto& [shortName, leaf] : current->Items) {
            if (TypeMatches(*leaf, vtype)) {
                // This lists short names, not full IDs.
                list << leaf->ShortName;
            }
        }
    }
}

// Only direct children are listed, and the type filter does not apply to branches.
void TQmBaseOPCServer::FillGroupList(QStringList& list, VARTYPE /*vtype*/) {
    if (const TOpcVarGroup* current = Current()) {
        for (const auto& child : current->Groups) {
            list << child->Name;
        }
    }
}

QString TQmBaseOPCServer::RemoveSelfNamePrefix(const QString& fullName) {
    QString text = fullName;
    // Every occurrence of the server's own name is removed, case ignored, wherever it stands in
    // the text.
    return text.remove(kSelfName, Qt::CaseInsensitive);
}

TOPCGroup* TQmBaseOPCServer::CreateGroup(TDA2* server, const QString& name, bool active,
                                         DWORD requestedUpdateRate, OPCHANDLE clientHandle, LCID lcid) {
    // With nothrow new, a failed allocation gives null instead of throwing.
    return new (std::nothrow) TQmBaseOPCGroup(server, name, active, requestedUpdateRate, clientHandle, lcid);
}

void TQmBaseOPCServer::GetServerInfo(OPCSERVERSTATUS& status) {
    TDA2::GetServerInfo(status);
    status.wMajorVersion = 3;
    status.wMinorVersion = 1;
    status.wBuildNumber = 0;
    // The string the base put there is freed before it is replaced, so it is not leaked.
    CoTaskMemFree(status.szVendorInfo);
    status.szVendorInfo = CoTaskStrDup(u"VEK Net OPC Server");
}

HRESULT RegisterOpc(const QString& progId, const QString& description, const platform::Clock& clock) {
    // The clock is captured by reference; the header requires it to outlive the servers made here.
    const auto newServer = [&clock]() -> IUnknown* {
        TQmBaseOPCServer* server = CreateServerObject<TQmBaseOPCServer>(clock);
        // A failed creation gives a null IUnknown to the factory.
        return server != nullptr ? server->Unknown() : nullptr;
    };
    // A group belongs to the server object that adds it: its class is registered, not made alone.
    return registerOPCServer(progId, description, newServer, CLASS_OPCGroup, nullptr, CLASS_VEKOPC);
}
