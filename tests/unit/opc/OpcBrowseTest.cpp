/*
 * Tests the server's address-space browsing and item-property interfaces through the in-process
 * client fixture. The fixture takes the browse and property interfaces from the server in SetUp
 * and releases them in TearDown. Each test compares results against the expected listings defined
 * below: a root leaf, two device branches and a branch nested under Dev1. The browse position
 * persists on the server between calls, so each case first moves to a known position. The
 * out-of-memory test fails each task allocation in turn using the allocator probe, and the log
 * test rereads the call log after every call.
 */
#include "OpcClient.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>

namespace {

// Adds the browse and item-property interfaces to the client fixture. Both are released before the
// base teardown releases the server.
class OpcBrowse : public OpcClient {
  protected:
    void SetUp() override {
        // The base SetUp must run first because it creates the server that both queries need.
        OpcClient::SetUp();
        browse = Query<IOPCBrowseServerAddressSpace>(server, IID_IOPCBrowseServerAddressSpace);
        props = Query<IOPCItemProperties>(server, IID_IOPCItemProperties);
    }
    void TearDown() override {
        // These references are dropped before the base TearDown checks that no server object
        // remains.
        SafeRelease(browse);
        SafeRelease(props);
        OpcClient::TearDown();
    }

    // The names BrowseOPCItemIDs lists; the call must succeed.
    QStringList Browse(OPCBROWSETYPE type, VARTYPE vt = VT_EMPTY, DWORD rights = 0,
                       const char16_t* filter = u"") {
        IEnumString* e = nullptr;
        // EXPECT rather than ASSERT, so a failed call is recorded and an empty list is returned
        // instead of a null enumerator being used.
        EXPECT_EQ(browse->BrowseOPCItemIDs(type, filter, vt, rights, &e), S_OK);
        if (e == nullptr) {
            return {};
        }
        QStringList names = Names(e);
        e->Release();
        return names;
    }
    // The position, told by the leaves and branches there.
    QStringList Here() { return Browse(OPC_LEAF) + Browse(OPC_BRANCH); }
    // Inside a helper, ASSERT_EQ leaves only this helper on failure; the calling test carries on.
    void MoveTo(const char16_t* path) { ASSERT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_TO, path), S_OK); }

    IOPCBrowseServerAddressSpace* browse = nullptr;
    IOPCItemProperties* props = nullptr;
};

// Expected listings in server order: each position lists its leaves first, then its branches.
const QStringList kRoot = {"Status", "Dev1", "Dev2"};
const QStringList kDev1 = {"Temp", "Count", "$$RegState", "Sub"};
const QStringList kSub = {"Level"};
// The flat listing uses full dotted IDs, with nested levels joined by dots, for example
// Dev1.Sub.Level.
const QStringList kAllIds = {"Status",          "Dev1.Temp",      "Dev1.Count",
                             "Dev1.$$RegState", "Dev1.Sub.Level", "Dev2.Temp"};

TEST_F(OpcBrowse, NameSpaceIsHierarchicalWithoutAccessPaths) {
    OPCNAMESPACETYPE type = OPC_NS_FLAT;
    ASSERT_EQ(browse->QueryOrganization(&type), S_OK);
    EXPECT_EQ(type, OPC_NS_HIERARCHIAL);
    // The out pointer is seeded with a non-null value, so the check below shows that the
    // unimplemented call clears it.
    auto* stale = reinterpret_cast<IEnumString*>(browse);
    EXPECT_EQ(browse->BrowseAccessPaths(u"Dev1.Temp", &stale), E_NOTIMPL);
    EXPECT_EQ(stale, nullptr);
    EXPECT_EQ(Here(), kRoot);  // a new server object starts at the root
}

TEST_F(OpcBrowse, ChangeBrowsePosition) {
    // One move: the start position, the direction and text passed, the expected result, and the
    // listing expected afterwards.
    struct Case {
        const char16_t* from;
        DWORD direction;
        const char16_t* text;
        HRESULT hr;
        QStringList at;
    };
    // A failed move leaves the position where it was. Separators can be dots, slashes or
    // backslashes, with one leading or trailing separator allowed. A server-name prefix is
    // accepted regardless of letter case. Moving up ignores the text, browsing to an empty path
    // returns to the root, and unknown directions 7 and 0 succeed without moving.
    const Case cases[] = {
        {u"", OPC_BROWSE_DOWN, u"Dev1", S_OK, kDev1},
        {u"", OPC_BROWSE_DOWN, u"Dev1/", S_OK, kDev1},
        {u"", OPC_BROWSE_DOWN, u"/Dev1", S_OK, kDev1},
        {u"", OPC_BROWSE_DOWN, u"\\Dev1.", S_OK, kDev1},
        {u"", OPC_BROWSE_DOWN, u"VekOpcServer.VEKOPC.Dev1", S_OK, kDev1},
        {u"", OPC_BROWSE_DOWN, u"vekopcserver.vekopc/Dev1", S_OK, kDev1},
        {u"", OPC_BROWSE_DOWN, u"dev1", E_FAIL, kRoot},    // branch names match exactly
        {u"", OPC_BROWSE_DOWN, u"//Dev1", E_FAIL, kRoot},  // one separator only
        {u"", OPC_BROWSE_DOWN, u"", E_FAIL, kRoot},
        {u"", OPC_BROWSE_DOWN, u"Status", E_FAIL, kRoot},  // a leaf is no branch
        {u"Dev1", OPC_BROWSE_DOWN, u"Sub", S_OK, kSub},
        {u"", OPC_BROWSE_UP, u"", E_FAIL, kRoot},
        {u"Dev1", OPC_BROWSE_UP, u"ignored", S_OK, kRoot},
        {u"Dev1.Sub", OPC_BROWSE_UP, u"", S_OK, kDev1},
        {u"", OPC_BROWSE_TO, u"Dev1.Sub", S_OK, kSub},
        {u"", OPC_BROWSE_TO, u"Dev1/Sub/", S_OK, kSub},
        {u"", OPC_BROWSE_TO, u"VekOpcServer.VEKOPC.Dev1\\Sub", S_OK, kSub},
        {u"Dev1", OPC_BROWSE_TO, u"Dev1.Nope", E_FAIL, kDev1},
        {u"Dev1.Sub", OPC_BROWSE_TO, u"", S_OK, kRoot},
        {u"", 7, u"Dev1", S_OK, kRoot},
        {u"Dev1", 0, u"", S_OK, kDev1},
    };
    for (const Case& c : cases) {
        // Each case sets its own start position, so cases do not depend on the order they run in.
        MoveTo(c.from);
        // The DWORD is cast to the enum so that out-of-range directions reach the server
        // unchanged.
        EXPECT_EQ(browse->ChangeBrowsePosition(static_cast<OPCBROWSEDIRECTION>(c.direction), c.text), c.hr)
            << c.direction << " " << FromOleStr(c.text).toStdString();
        EXPECT_EQ(Here(), c.at) << c.direction << " " << FromOleStr(c.text).toStdString();
    }
}

TEST_F(OpcBrowse, BrowseFilters) {
    struct Case {
        const char16_t* at;
        DWORD type;
        VARTYPE vt;
        DWORD rights;
        QStringList names;
    };
    // A type filter matches only items of exactly that type: Dev1.Sub.Level, a VT_R4 item, is
    // absent from the VT_R8 flat list. Branches ignore the type filter. Browse types 0 and 4 still
    // succeed but list nothing, and a flat listing below the root covers only IDs under that
    // branch.
    const Case cases[] = {
        {u"", OPC_BRANCH, VT_EMPTY, 0, {"Dev1", "Dev2"}},
        {u"", OPC_BRANCH, VT_R8, 0, {"Dev1", "Dev2"}},  // branches have no type
        {u"", OPC_LEAF, VT_EMPTY, 0, {"Status"}},
        {u"", OPC_FLAT, VT_EMPTY, 0, kAllIds},
        {u"", OPC_FLAT, VT_R8, 0, {"Dev1.Temp", "Dev2.Temp"}},
        {u"", OPC_FLAT, VT_BSTR, 0, {}},
        {u"", OPC_FLAT, VT_EMPTY, OPC_READABLE | OPC_WRITEABLE, kAllIds},
        {u"", OPC_FLAT, VT_EMPTY, OPC_READABLE, {}},
        {u"", OPC_FLAT, VT_EMPTY, OPC_WRITEABLE, {}},
        {u"", OPC_BRANCH, VT_EMPTY, OPC_READABLE, {}},
        {u"", 0, VT_EMPTY, 0, {}},
        {u"", 4, VT_EMPTY, 0, {}},
        {u"Dev1", OPC_BRANCH, VT_EMPTY, 0, {"Sub"}},
        {u"Dev1", OPC_LEAF, VT_EMPTY, 0, {"Temp", "Count", "$$RegState"}},
        {u"Dev1", OPC_LEAF, VT_I4, 0, {"Count", "$$RegState"}},
        {u"Dev1", OPC_FLAT, VT_EMPTY, 0, {"Dev1.Temp", "Dev1.Count", "Dev1.$$RegState", "Dev1.Sub.Level"}},
        {u"Dev1.Sub", OPC_BRANCH, VT_EMPTY, 0, {}},
        {u"Dev1.Sub", OPC_FLAT, VT_R4, 0, {"Dev1.Sub.Level"}},
    };
    for (const Case& c : cases) {
        MoveTo(c.at);
        // Browse also expects S_OK, so every case must succeed, including those that list nothing.
        EXPECT_EQ(Browse(static_cast<OPCBROWSETYPE>(c.type), c.vt, c.rights), c.names)
            << FromOleStr(c.at).toStdString() << " type " << c.type << " vt " << c.vt << " rights "
            << c.rights;
    }
    // The filter criteria select nothing away.
    MoveTo(u"Dev1");
    EXPECT_EQ(Browse(OPC_LEAF, VT_EMPTY, 0, u"Zz*"), (QStringList{"Temp", "Count", "$$RegState"}));
    // A null enumerator out pointer is rejected before any listing is made.
    EXPECT_EQ(browse->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, nullptr), E_INVALIDARG);
}

// Each leaf listed at a position, once turned into an item ID, must be accepted by AddItems with
// no per-item error.
TEST_F(OpcBrowse, ItemIdsOfBrowsedNamesAreItemIds) {
    IOPCItemMgt* group = AddGroup(u"Browsed");
    for (const char16_t* at : {u"", u"Dev1", u"Dev1.Sub", u"Dev2"}) {
        MoveTo(at);
        const QStringList leaves = Browse(OPC_LEAF);
        ASSERT_FALSE(leaves.isEmpty());
        std::vector<std::u16string> ids;
        for (const QString& leaf : leaves) {
            // Copied into a mutable buffer because GetItemID takes a non-const string.
            std::u16string shortName(reinterpret_cast<const char16_t*>(leaf.utf16()));
            LPWSTR id = nullptr;
            ASSERT_EQ(browse->GetItemID(shortName.data(), &id), S_OK) << leaf.toStdString();
            // The returned ID is task memory owned by the caller, so it is copied before being
            // freed.
            ids.emplace_back(id);
            CoTaskMemFree(id);
        }
        // Pointers into ids are taken only after ids is complete, since growing the vector could
        // move short strings and invalidate their c_str pointers.
        std::vector<std::pair<const char16_t*, VARTYPE>> defs;
        for (const auto& id : ids) {
            defs.emplace_back(id.c_str(), VT_EMPTY);
        }
        std::vector<HRESULT> errors;
        std::vector<OPCITEMRESULT> results;
        EXPECT_EQ(AddItems(group, defs, errors, results), S_OK) << FromOleStr(at).toStdString();
        EXPECT_EQ(errors, std::vector<HRESULT>(defs.size(), S_OK));
    }

    // Flat IDs from the root are item IDs too.
    MoveTo(u"");
    EXPECT_EQ(Browse(OPC_FLAT), kAllIds);

    struct Case {
        const char16_t* at;
        std::u16string name;
        HRESULT hr;
        QString id;
    };
    // A short name resolves relative to the position, ignoring letter case. A full ID is returned
    // exactly as given. Branches, unknown names and the empty name are not items.
    const Case cases[] = {
        {u"Dev1", u"temp", S_OK, "Dev1.Temp"},  // the leaf's own ID, letter case ignored
        {u"Dev2", u"Temp", S_OK, "Dev2.Temp"},
        {u"Dev2", u"DEV1.sub.level", S_OK, "DEV1.sub.level"},  // a full ID stays as given
        {u"", u"Status", S_OK, "Status"},
        {u"Dev1", u"Sub", OPC_E_UNKNOWNITEMID, ""},  // a branch is not an item
        {u"", u"Dev1", OPC_E_UNKNOWNITEMID, ""},
        {u"Dev1", u"Nope", OPC_E_UNKNOWNITEMID, ""},
        {u"Dev1", u"", OPC_E_UNKNOWNITEMID, ""},
    };
    for (const Case& c : cases) {
        MoveTo(c.at);
        std::u16string name = c.name;
        LPWSTR id = name.data();  // stale: must be cleared
        const HRESULT hr = browse->GetItemID(name.data(), &id);
        EXPECT_EQ(hr, c.hr) << QString::fromStdU16String(c.name).toStdString();
        if (hr == S_OK) {
            EXPECT_EQ(FromOleStr(id), c.id);
            CoTaskMemFree(id);
        } else {
            EXPECT_EQ(id, nullptr);
        }
    }
    // Null name and null out pointer together are rejected.
    EXPECT_EQ(browse->GetItemID(nullptr, nullptr), E_INVALIDARG);
    group->Release();
}

TEST_F(OpcBrowse, ItemPropertiesOfKnownItems) {
    std::u16string item = u"dev1.sub.LEVEL";
    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    // The item ID is deliberately given in mixed letter case; the lookup ignores case.
    ASSERT_EQ(props->QueryAvailableProperties(item.data(), &count, &ids, &descriptions, &types), S_OK);
    // Property IDs 1 to 6 are expected in order. Each description string and the three arrays
    // belong to the caller and are freed here.
    ASSERT_EQ(count, 6U);
    for (DWORD k = 0; k < count; ++k) {
        EXPECT_EQ(ids[k], k + 1);
        EXPECT_FALSE(FromOleStr(descriptions[k]).isEmpty());
        CoTaskMemFree(descriptions[k]);
    }
    EXPECT_EQ(types[1], VT_VARIANT);
    CoTaskMemFree(ids);
    CoTaskMemFree(descriptions);
    CoTaskMemFree(types);

    // The values come from the item: canonical type, value, access rights, quality.
    const struct {
        std::u16string id;
        VARTYPE type;
        double value;
        LONG rights;
    } known[] = {{u"Status", VT_I4, 3, OPC_READABLE},
                 {u"Dev1.Temp", VT_R8, 21.5, OPC_READABLE | OPC_WRITEABLE},
                 {u"dev1.sub.LEVEL", VT_R4, 1.5, OPC_READABLE | OPC_WRITEABLE}};
    for (auto c : known) {
        const std::string label = QString::fromStdU16String(c.id).toStdString();
        // IDs 7 and 0 are invalid, so the call returns S_FALSE overall. values[0] is ID 1 (type),
        // values[1] is ID 2 (value), values[2] is ID 5 (rights), values[5] is ID 3 (quality), and
        // the slot for invalid ID 7 comes back VT_EMPTY.
        DWORD pids[] = {1, 2, 5, 7, 0, 3};
        VARIANT* values = nullptr;
        HRESULT* errors = nullptr;
        ASSERT_EQ(props->GetItemProperties(c.id.data(), 6, pids, &values, &errors), S_FALSE);
        const std::vector<HRESULT> expectErrors = {S_OK, S_OK, S_OK, OPC_E_INVALID_PID, OPC_E_INVALID_PID,
                                                   S_OK};
        EXPECT_EQ(std::vector<HRESULT>(errors, errors + 6), expectErrors) << label;
        EXPECT_EQ(values[0].vt, VT_I2) << label;
        EXPECT_EQ(values[0].iVal, c.type) << label;
        EXPECT_EQ(values[1].vt, c.type) << label;
        VARIANT number;
        VariantInit(&number);
        // Converting to double lets one comparison cover both the I4 and R4 items. The values 21.5
        // and 1.5 are exact in both float and double.
        ASSERT_EQ(VariantChangeType(&number, &values[1], 0, VT_R8), S_OK);
        EXPECT_EQ(number.dblVal, c.value) << label;
        EXPECT_EQ(values[2].vt, VT_I4) << label;
        EXPECT_EQ(values[2].lVal, c.rights) << label;
        EXPECT_EQ(values[3].vt, VT_EMPTY) << label;
        EXPECT_EQ(values[5].vt, VT_I2) << label;
        EXPECT_EQ(values[5].iVal, OPC_QUALITY_GOOD) << label;
        for (int k = 0; k < 6; ++k) {
            // All six slots are cleared, including the empty ones for invalid IDs.
            VariantClear(&values[k]);
        }
        CoTaskMemFree(values);
        CoTaskMemFree(errors);

        DWORD onlyKnown[] = {5, 1};
        // When every requested ID is valid, the overall result is S_OK rather than S_FALSE.
        ASSERT_EQ(props->GetItemProperties(c.id.data(), 2, onlyKnown, &values, &errors), S_OK);
        VariantClear(&values[0]);
        VariantClear(&values[1]);
        CoTaskMemFree(values);
        CoTaskMemFree(errors);

        LPWSTR* newIds = nullptr;
        // For each of the first three IDs, the returned item ID is the item's own ID exactly as
        // given, mixed letter case included.
        ASSERT_EQ(props->LookupItemIDs(c.id.data(), 3, pids, &newIds, &errors), S_OK);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(FromOleStr(newIds[k]), QString::fromStdU16String(c.id));
            EXPECT_EQ(errors[k], S_OK);
            CoTaskMemFree(newIds[k]);
        }
        CoTaskMemFree(newIds);
        CoTaskMemFree(errors);
    }

    // The interface belongs to the server object.
    IOPCServer* back = nullptr;
    // The property interface answers for the same server object; the pointer must equal the
    // fixture's IOPCServer pointer.
    ASSERT_EQ(props->QueryInterface(IID_IOPCServer, reinterpret_cast<void**>(&back)), S_OK);
    EXPECT_EQ(back, server);
    back->Release();
}

TEST_F(OpcBrowse, ItemPropertiesOfBadItemIds) {
    // The rejected inputs: an empty ID, an unknown name, branches, a path below a leaf, and a null
    // pointer.
    for (const char16_t* bad :
         {u"", u"Nope", u"Dev1", u"Dev1.Sub", u"Dev1.Temp.x", static_cast<const char16_t*>(nullptr)}) {
        std::u16string text = bad != nullptr ? bad : u"";
        LPWSTR item = bad != nullptr ? text.data() : nullptr;
        // The count is seeded non-zero so the check below shows that a rejected call resets it to
        // 0.
        DWORD count = 9;
        DWORD* ids = nullptr;
        LPWSTR* descriptions = nullptr;
        VARTYPE* types = nullptr;
        EXPECT_EQ(props->QueryAvailableProperties(item, &count, &ids, &descriptions, &types),
                  OPC_E_INVALIDITEMID);
        EXPECT_EQ(count, 0U);
        EXPECT_EQ(ids, nullptr);
        EXPECT_EQ(descriptions, nullptr);
        EXPECT_EQ(types, nullptr);
        DWORD pids[] = {1, 5};
        VARIANT* values = nullptr;
        HRESULT* errors = nullptr;
        EXPECT_EQ(props->GetItemProperties(item, 2, pids, &values, &errors), OPC_E_INVALIDITEMID);
        EXPECT_EQ(values, nullptr);
        EXPECT_EQ(errors, nullptr);
        LPWSTR* newIds = nullptr;
        EXPECT_EQ(props->LookupItemIDs(item, 2, pids, &newIds, &errors), OPC_E_INVALIDITEMID);
        EXPECT_EQ(newIds, nullptr);
        EXPECT_EQ(errors, nullptr);
    }
}

// Each task allocation of a call fails once in turn: the call answers E_OUTOFMEMORY, hands out
// nothing and leaks nothing, until it gets all it needs.
TEST_F(OpcBrowse, ItemPropertiesOutOfMemory) {
    std::u16string item = u"Dev1.Count";
    DWORD pids[] = {1, 2, 5};
    // Each entry makes one call and collects every block of task memory that call hands out,
    // including each string inside the arrays, so they can be freed on success or checked null on
    // failure.
    const std::function<HRESULT(std::vector<void*>&)> calls[] = {
        [&](std::vector<void*>& out) {
            DWORD count = 0;
            DWORD* ids = nullptr;
            LPWSTR* descriptions = nullptr;
            VARTYPE* types = nullptr;
            const HRESULT hr =
                props->QueryAvailableProperties(item.data(), &count, &ids, &descriptions, &types);
            out = {ids, descriptions, types};
            for (DWORD k = 0; descriptions != nullptr && k < count; ++k) {
                out.push_back(descriptions[k]);
            }
            return hr;
        },
        [&](std::vector<void*>& out) {
            VARIANT* values = nullptr;
            HRESULT* errors = nullptr;
            const HRESULT hr = props->GetItemProperties(item.data(), 3, pids, &values, &errors);
            out = {values, errors};
            return hr;
        },
        [&](std::vector<void*>& out) {
            LPWSTR* ids = nullptr;
            HRESULT* errors = nullptr;
            const HRESULT hr = props->LookupItemIDs(item.data(), 3, pids, &ids, &errors);
            out = {errors, ids};
            for (DWORD k = 0; ids != nullptr && k < 3; ++k) {
                out.push_back(ids[k]);
            }
            return hr;
        },
        [&](std::vector<void*>& out) {
            // The full ID is resolved from Dev1 and must come back as given.
            MoveTo(u"Dev1");
            LPWSTR id = nullptr;
            const HRESULT hr = browse->GetItemID(item.data(), &id);
            out = {id};
            return hr;
        },
    };
    int call = 0;
    for (const auto& run : calls) {
        // The failure point moves forward until a run completes with no allocation failed. For
        // example, a call needing three allocations fails at failAt 0, 1 and 2 and then completes
        // at 3. The ASSERT_LT check stops a call that never completes.
        for (int failAt = 0;; ++failAt) {
            ASSERT_LT(failAt, 20);
            // The live block count is taken before the call, so any block left behind by a failing
            // run shows up below.
            const long blocks = CoTaskMemLiveBlocks();
            std::vector<void*> out;
            HRESULT hr = S_OK;
            bool failed = false;
            {
                // The probe is queried before it is destroyed, and destroying it restores the
                // allocator before the frees below.
                TTaskAllocProbe probe(failAt);
                hr = run(out);
                failed = TTaskAllocProbe::Failed();
            }
            if (!failed) {
                EXPECT_EQ(hr, S_OK) << call;
                for (void* block : out) {
                    CoTaskMemFree(block);
                }
                break;
            }
            EXPECT_EQ(hr, E_OUTOFMEMORY) << call << " at " << failAt;
            // On failure, every pointer handed out must be null.
            EXPECT_EQ(std::count(out.begin(), out.end(), nullptr), static_cast<long>(out.size())) << call;
            EXPECT_EQ(CoTaskMemLiveBlocks(), blocks) << call << " at " << failAt;
        }
        ++call;
    }
}

// Starts the call log in a temporary file. The cases run in sequence and share the browse
// position, and each logged CurGroup is the position when the call began. After moving up from Sub
// the position is Dev1, and an unknown direction leaves it there, logged as #ERROR#. Browsing to
// the server name returns to the root, so the later lines show an empty CurGroup.
TEST_F(OpcBrowse, CallLogLines) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("LogOpcFun.txt");
    OpcLogStart(file);
    struct Case {
        std::function<void()> call;
        QString line;
    };
    const Case cases[] = {
        {[&] { browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Dev1/"); },
         "ChangeBrowsePos:Dir=2(DOWN);Pos=Dev1/;CurGroup="},
        {[&] { browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Sub"); },
         "ChangeBrowsePos:Dir=2(DOWN);Pos=Sub;CurGroup=Dev1"},
        {[&] { browse->ChangeBrowsePosition(OPC_BROWSE_UP, u""); },
         "ChangeBrowsePos:Dir=1(UP);Pos=;CurGroup=Sub"},
        {[&] { browse->ChangeBrowsePosition(static_cast<OPCBROWSEDIRECTION>(9), u"x.y"); },
         "ChangeBrowsePos:Dir=9(#ERROR#);Pos=x.y;CurGroup=Dev1"},
        {[&] { Browse(OPC_LEAF, VT_I4, 0, u"C*"); },
         "BrowseID:BrowseType=Leaf;DataType=3(VT_I4);AccRight=0;Count=2;Filter=C*;CurGroup=Dev1"},
        {[&] { Browse(OPC_BRANCH); },
         "BrowseID:BrowseType=Branch;DataType=0(VT_EMPTY);AccRight=0;Count=1;Filter=;CurGroup=Dev1"},
        {[&] { browse->ChangeBrowsePosition(OPC_BROWSE_TO, u"VekOpcServer.VEKOPC"); },
         "ChangeBrowsePos:Dir=3(TO);Pos=VekOpcServer.VEKOPC;CurGroup=Dev1"},
        {[&] { Browse(OPC_FLAT, VT_R8, OPC_READABLE | OPC_WRITEABLE); },
         "BrowseID:BrowseType=Flat;DataType=5(VT_R8);AccRight=3;Count=2;Filter=;CurGroup="},
        {[&] { Browse(OPC_FLAT, VT_EMPTY, OPC_READABLE); },
         "BrowseID:BrowseType=Flat;DataType=0(VT_EMPTY);AccRight=1;Count=0;Filter=;CurGroup="},
        {[&] { Browse(static_cast<OPCBROWSETYPE>(4), VT_BSTR); },
         "BrowseID:BrowseType=#ERROR#;DataType=8(VT_BSTR);AccRight=0;Count=0;Filter=;CurGroup="},
    };
    QStringList expected;
    for (const Case& c : cases) {
        c.call();
        expected << c.line;
        // Every line is in the file as soon as the call returns.
        const QString text = QString::fromUtf8(testenv::ReadFile(file));
        // Lines end with CRLF, and skipping empty parts drops the piece after the final line
        // break.
        QStringList lines = text.split("\r\n", Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), expected.size()) << text.toStdString();
        // Each line starts with a bracketed time of day in milliseconds, which is checked and then
        // removed before comparing.
        const QRegularExpression time(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\])");
        for (QString& line : lines) {
            EXPECT_TRUE(time.match(line).hasMatch()) << line.toStdString();
            line.remove(time);
        }
        EXPECT_EQ(lines, expected);
    }
}

}  // namespace
