/*
 * Checks the OPC group objects through their COM interfaces, using the OpcClient fixture's server
 * and its clock. Each fixture test creates a group with AddGroup and adds items through the
 * AddItems helper, which collects one error and one result per definition. It then reads the group
 * back through Attributes or an enumerator and releases every interface it obtained. Other tests
 * cover the strings enumerator, task-memory sizing and allocation, variant conversion, OPC time
 * and TOPCItem value delivery on their own. Arrays and strings the server hands out are
 * task-memory blocks, and the test frees each one.
 */
#include "OpcClient.h"

#include "server/opc/opc_enum.h"
#include "server/opc/opc_item.h"

#include <gtest/gtest.h>

namespace {

using OpcGroup = OpcClient;

// One bad definition among several makes the call S_FALSE, yet the good definitions are still
// added. The errors line up with the definitions in order.
TEST_F(OpcGroup, AddItemsReportsEachDefinition) {
    IOPCItemMgt* g = AddGroup(u"Items");
    std::vector<HRESULT> errors;
    std::vector<OPCITEMRESULT> results;
    // The empty ID is invalid and "Dev1.Nope" is unknown. The array of R4 requested for Dev1.Temp
    // is refused as a bad type. The differently cased "dev1.TEMP" resolves, so item lookup here
    // ignores case.
    ASSERT_EQ(AddItems(g,
                       {{u"", VT_EMPTY},
                        {u"Dev1.Nope", VT_EMPTY},
                        {u"Dev1.Temp", static_cast<VARTYPE>(VT_ARRAY | VT_R4)},
                        {u"dev1.TEMP", VT_EMPTY}},
                       errors, results),
              S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{OPC_E_INVALIDITEMID, OPC_E_UNKNOWNITEMID, OPC_E_BADTYPE, S_OK}));
    // Server handles of added items lie above 0xFFFFF, so small numbers used elsewhere as refused
    // handles never match a live item.
    EXPECT_GT(results[3].hServer, 0xFFFFFU);
    EXPECT_EQ(results[3].vtCanonicalDataType, VT_R8);
    EXPECT_EQ(results[3].dwAccessRights, OPC_READABLE | OPC_WRITEABLE);
    // Only the one accepted definition becomes an item; the three failed ones leave nothing in the
    // group.
    const auto attributes = Attributes(g);
    ASSERT_EQ(attributes.size(), 1U);
    EXPECT_EQ(attributes[0].hServer, results[3].hServer);

    // The same ID twice in one call gives two separate items with distinct handles. The $$RegState
    // item grants read access only.
    ASSERT_EQ(AddItems(g, {{u"Dev1.$$RegState", VT_EMPTY}, {u"Dev1.$$RegState", VT_BSTR}}, errors, results),
              S_OK);
    EXPECT_NE(results[0].hServer, results[1].hServer);
    EXPECT_EQ(results[0].dwAccessRights, OPC_READABLE);
    OPCITEMRESULT* r = nullptr;
    HRESULT* e = nullptr;
    // A count of zero is rejected as E_INVALIDARG rather than treated as an empty success.
    EXPECT_EQ(g->AddItems(0, nullptr, &r, &e), E_INVALIDARG);
    g->Release();
}

// ValidateItems reports per-definition results without adding anything, so the group stays empty
// afterwards.
TEST_F(OpcGroup, ValidateItemsAddsNothing) {
    IOPCItemMgt* g = AddGroup(u"V");
    // The upper-case "DEV1.COUNT" with a requested VT_ARRAY passes and reports its canonical
    // VT_I4. The ID "x" gets OPC_E_INVALIDITEMID, the same code as the empty ID, not the
    // unknown-ID code.
    OPCITEMDEF defs[] = {{nullptr, const_cast<LPWSTR>(u"DEV1.COUNT"), TRUE, 1, 0, nullptr, VT_ARRAY, 0},
                         {nullptr, const_cast<LPWSTR>(u""), TRUE, 2, 0, nullptr, VT_EMPTY, 0},
                         {nullptr, const_cast<LPWSTR>(u"x"), TRUE, 3, 0, nullptr, VT_EMPTY, 0}};
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(g->ValidateItems(3, defs, FALSE, &results, &errors), S_FALSE);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(results[0].vtCanonicalDataType, VT_I4);
    // A validated definition gets no server handle, because no item was created.
    EXPECT_EQ(results[0].hServer, 0U);
    EXPECT_EQ(errors[1], OPC_E_INVALIDITEMID);
    EXPECT_EQ(errors[2], OPC_E_INVALIDITEMID);
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    // The output starts non-null, pointing at the group itself, to prove CreateEnumerator clears
    // it when there are no items to enumerate.
    IUnknown* e = &*g;
    EXPECT_EQ(g->CreateEnumerator(IID_IEnumOPCItemAttributes, &e), S_FALSE);
    EXPECT_EQ(e, nullptr);
    g->Release();
}

TEST_F(OpcGroup, HandleOperationsAndRefusedHandles) {
    IOPCItemMgt* g = AddGroup(u"H");
    std::vector<HRESULT> errors;
    std::vector<OPCITEMRESULT> results;
    ASSERT_EQ(AddItems(g, {{u"Dev1.Temp", VT_EMPTY}, {u"Dev1.Count", VT_R8}}, errors, results), S_OK);
    // Two live handles are followed by 5 and 0xFFFFF, which both lie below the range of server
    // handles and must be refused.
    OPCHANDLE handles[] = {results[0].hServer, results[1].hServer, 5, 0x100000 - 1};
    HRESULT* err = nullptr;

    OPCHANDLE clients[] = {501, 502, 503, 504};
    // Failing handles make the call S_FALSE, while the valid ones still take their new client
    // handles 501 and 502.
    ASSERT_EQ(g->SetClientHandles(4, handles, clients, &err), S_FALSE);
    EXPECT_EQ(std::vector<HRESULT>(err, err + 4),
              (std::vector<HRESULT>{S_OK, S_OK, OPC_E_INVALIDHANDLE, OPC_E_INVALIDHANDLE}));
    CoTaskMemFree(err);

    // Only the first two handles are used. Type 21 is refused with OPC_E_BADTYPE. VT_EMPTY resets
    // the second item, added as VT_R8, to its canonical type.
    VARTYPE types[] = {21, VT_EMPTY};
    ASSERT_EQ(g->SetDatatypes(2, handles, types, &err), S_FALSE);
    EXPECT_EQ(err[0], OPC_E_BADTYPE);
    EXPECT_EQ(err[1], S_OK);
    CoTaskMemFree(err);

    // Only the first item is deactivated, so the attributes below can tell the two items apart.
    ASSERT_EQ(g->SetActiveState(1, handles, FALSE, &err), S_OK);
    CoTaskMemFree(err);
    auto attributes = Attributes(g);
    ASSERT_EQ(attributes.size(), 2U);
    EXPECT_EQ(attributes[0].hClient, 501U);
    EXPECT_EQ(attributes[0].vtRequestedDataType, VT_EMPTY);  // type 21 left it unchanged
    // Attributes report an active item as -1 and an inactive one as 0, not as TRUE and FALSE.
    EXPECT_EQ(attributes[0].bActive, 0);
    EXPECT_EQ(attributes[1].vtRequestedDataType, VT_I4);  // VT_EMPTY: the canonical type
    EXPECT_EQ(attributes[1].bActive, -1);

    // Removing the first item leaves the second untouched. A later call that names both handles
    // then reports the removed one as invalid and returns S_FALSE.
    ASSERT_EQ(g->RemoveItems(1, handles, &err), S_OK);
    CoTaskMemFree(err);
    ASSERT_EQ(g->SetActiveState(2, handles, TRUE, &err), S_FALSE);
    EXPECT_EQ(err[0], OPC_E_INVALIDHANDLE);  // removed item
    EXPECT_EQ(err[1], S_OK);
    CoTaskMemFree(err);
    // As with AddItems, a count of zero is E_INVALIDARG.
    EXPECT_EQ(g->RemoveItems(0, handles, &err), E_INVALIDARG);

    // Handles keep counting: a new item never gets the removed one's handle.
    ASSERT_EQ(AddItems(g, {{u"Dev1.Temp", VT_EMPTY}}, errors, results), S_OK);
    EXPECT_NE(results[0].hServer, handles[0]);
    g->Release();
}

TEST_F(OpcGroup, StateNameCloneAndPublic) {
    OPCHANDLE h = 0;
    // The third argument receives the group's server handle, which GetState must report back
    // unchanged.
    IOPCItemMgt* g = AddGroup(u"Src", 500, &h);
    IOPCItemMgt* other = AddGroup(u"Other");
    std::vector<HRESULT> errors;
    std::vector<OPCITEMRESULT> results;
    ASSERT_EQ(AddItems(g, {{u"Dev1.Temp", VT_BSTR}, {u"Dev1.Count", VT_EMPTY}}, errors, results), S_OK);
    auto* state = Query<IOPCGroupStateMgt>(g, IID_IOPCGroupStateMgt);

    // The empty name is invalid. The group's own current name counts as a duplicate, just as
    // another group's name does.
    EXPECT_EQ(state->SetName(u""), E_INVALIDARG);
    EXPECT_EQ(state->SetName(u"Src"), OPC_E_DUPLICATENAME);
    EXPECT_EQ(state->SetName(u"Other"), OPC_E_DUPLICATENAME);

    DWORD rate = 3;
    DWORD revised = 0;
    BOOL active = FALSE;
    LONG bias = 60;
    FLOAT deadband = 5.0F;
    DWORD lcid = 0x0409;
    OPCHANDLE client = 9;
    // A requested rate of 3 is revised up to 10. Bias 60 and deadband 5.0 read back as 0, while
    // the active flag, locale and client handle are kept as given.
    ASSERT_EQ(state->SetState(&rate, &revised, &active, &bias, &deadband, &lcid, &client), S_OK);
    EXPECT_EQ(revised, 10U);
    LPWSTR name = nullptr;
    OPCHANDLE server_h = 0;
    ASSERT_EQ(state->GetState(&rate, &active, &name, &bias, &deadband, &lcid, &client, &server_h), S_OK);
    EXPECT_EQ(FromOleStr(name), "Src");
    CoTaskMemFree(name);
    EXPECT_EQ(rate, 10U);
    EXPECT_EQ(active, FALSE);
    EXPECT_EQ(bias, 0);
    EXPECT_EQ(deadband, 0.0F);
    EXPECT_EQ(lcid, 0x0409U);
    EXPECT_EQ(client, 9U);
    EXPECT_EQ(server_h, h);

    auto* pub = Query<IOPCPublicGroupStateMgt>(g, IID_IOPCPublicGroupStateMgt);
    // Moving an already public group again is not an error.
    EXPECT_EQ(pub->MoveToPublic(), S_OK);
    EXPECT_EQ(pub->MoveToPublic(), S_OK);
    BOOL isPublic = 0;
    ASSERT_EQ(pub->GetState(&isPublic), S_OK);
    EXPECT_EQ(isPublic, -1);
    pub->Release();

    IUnknown* clone = nullptr;
    // Asking CloneGroup for IID_IOPCItemMgt is refused with E_NOINTERFACE, although the clone
    // still answers a later QueryInterface for it.
    EXPECT_EQ(state->CloneGroup(u"C", IID_IOPCItemMgt, &clone), E_NOINTERFACE);
    EXPECT_EQ(state->CloneGroup(u"Other", IID_IUnknown, &clone), OPC_E_DUPLICATENAME);
    ASSERT_EQ(state->CloneGroup(u"", IID_IUnknown, &clone), S_OK);
    IUnknown* clone2 = nullptr;
    ASSERT_EQ(state->CloneGroup(u"", IID_IOPCGroupStateMgt, &clone2), S_OK);
    EXPECT_EQ(GroupName(clone), "");
    EXPECT_EQ(GroupName(clone2), "Src1");

    // A clone copies the items in order, with new server handles but the same client handles and
    // requested types. It also keeps the source's public state.
    auto* cloneItems = Query<IOPCItemMgt>(clone, IID_IOPCItemMgt);
    const auto src = Attributes(g);
    const auto copy = Attributes(cloneItems);
    ASSERT_EQ(copy.size(), 2U);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_NE(copy[k].hServer, src[k].hServer);
        EXPECT_EQ(copy[k].hClient, src[k].hClient);
        EXPECT_EQ(copy[k].vtRequestedDataType, src[k].vtRequestedDataType);
    }
    auto* clonePub = Query<IOPCPublicGroupStateMgt>(clone, IID_IOPCPublicGroupStateMgt);
    ASSERT_EQ(clonePub->GetState(&isPublic), S_OK);
    EXPECT_EQ(isPublic, -1);
    clonePub->Release();
    cloneItems->Release();
    clone->Release();
    clone2->Release();
    state->Release();
    other->Release();
    g->Release();
}

// The enumerator takes a snapshot: the item removed after its creation is still listed in the
// results below.
TEST_F(OpcGroup, ItemAttributeEnumerator) {
    IOPCItemMgt* g = AddGroup(u"E");
    std::vector<HRESULT> errors;
    std::vector<OPCITEMRESULT> results;
    ASSERT_EQ(AddItems(g, {{u"Dev1.Temp", VT_BSTR}, {u"Dev1.Count", VT_EMPTY}, {u"Dev1.$$RegState", VT_I2}},
                       errors, results),
              S_OK);
    IUnknown* unk = nullptr;
    ASSERT_EQ(g->CreateEnumerator(IID_IEnumOPCItemAttributes, &unk), S_OK);
    auto* e = static_cast<IEnumOPCItemAttributes*>(static_cast<void*>(unk));
    // Later changes do not show in the snapshot.
    HRESULT* err = nullptr;
    ASSERT_EQ(g->RemoveItems(1, &results[0].hServer, &err), S_OK);
    CoTaskMemFree(err);

    // Collects the IDs of the fetched records and checks the fixed fields of each one. It then
    // frees every record's strings and variant and the array, as a client must.
    auto next = [&](IEnumOPCItemAttributes* en, ULONG celt, ULONG& fetched, QStringList& ids) {
        OPCITEMATTRIBUTES* records = nullptr;
        const HRESULT hr = en->Next(celt, &records, &fetched);
        EXPECT_EQ(records == nullptr, fetched == 0);  // an array only for records handed out
        for (ULONG k = 0; k < fetched; ++k) {
            ids << FromOleStr(records[k].szItemID);
            EXPECT_EQ(FromOleStr(records[k].szAccessPath), "");
            EXPECT_EQ(records[k].vEUInfo.vt, VT_I4);
            EXPECT_EQ(records[k].dwEUType, OPC_NOENUM);
            CoTaskMemFree(records[k].szAccessPath);
            CoTaskMemFree(records[k].szItemID);
            VariantClear(&records[k].vEUInfo);
        }
        CoTaskMemFree(records);
        return hr;
    };
    // fetched starts at 99 to prove that a request for zero records writes 0 back.
    ULONG fetched = 99;
    QStringList ids;
    // Asking for zero records returns OPC_ENUM_END, not S_OK.
    EXPECT_EQ(next(e, 0, fetched, ids), OPC_ENUM_END);
    EXPECT_EQ(fetched, 0U);
    OPCITEMATTRIBUTES* none = nullptr;
    // With a record requested, a null fetched pointer is E_INVALIDARG.
    EXPECT_EQ(e->Next(1, &none, nullptr), E_INVALIDARG);
    EXPECT_EQ(next(e, 2, fetched, ids), S_OK);
    EXPECT_EQ(fetched, 2U);
    IEnumOPCItemAttributes* clone = nullptr;
    // The clone is taken after two records have been fetched. The calls below show that it does
    // not share the source's cursor.
    ASSERT_EQ(e->Clone(&clone), S_OK);
    // Two are asked but only one is left, so the call returns OPC_ENUM_END with one record.
    EXPECT_EQ(next(e, 2, fetched, ids), OPC_ENUM_END);
    EXPECT_EQ(fetched, 1U);
    EXPECT_EQ(ids, (QStringList{"Dev1.Temp", "Dev1.Count", "Dev1.$$RegState"}));
    // Skipping with nothing left returns S_FALSE.
    EXPECT_EQ(e->Skip(1), S_FALSE);
    e->Release();  // the clone stands on its own

    ids.clear();
    // The clone's cursor starts at the first record. Skipping two therefore lands on the third
    // record, $$RegState.
    EXPECT_EQ(clone->Skip(2), S_OK);
    EXPECT_EQ(next(clone, 1, fetched, ids), S_OK);
    EXPECT_EQ(ids, QStringList{"Dev1.$$RegState"});
    EXPECT_EQ(clone->Skip(5), S_FALSE);
    EXPECT_EQ(next(clone, 1, fetched, ids), OPC_ENUM_END);
    EXPECT_EQ(fetched, 0U);
    EXPECT_EQ(clone->Reset(), S_OK);
    // After Reset all three records fit in a request for three, so the call returns S_OK rather
    // than OPC_ENUM_END.
    EXPECT_EQ(next(clone, 3, fetched, ids), S_OK);
    clone->Release();
    g->Release();
}

TEST(OpcStringsEnumerator, NextSkipResetClone) {
    // The enumerator starts with no reference, so the test adds one and lets the final Release
    // destroy it.
    auto* e = new TOPCStringsEnumerator({"a", "b", "c"});
    e->AddRef();
    LPOLESTR got[2] = {};
    ULONG fetched = 0;
    // Zero requested gives OPC_ENUM_END, matching the item attribute enumerator.
    EXPECT_EQ(e->Next(0, got, &fetched), OPC_ENUM_END);
    EXPECT_EQ(e->Next(1, got, nullptr), E_INVALIDARG);
    ASSERT_EQ(e->Next(2, got, &fetched), S_OK);
    EXPECT_EQ(FromOleStr(got[1]), "b");
    CoTaskMemFree(got[0]);
    CoTaskMemFree(got[1]);
    IEnumString* clone = nullptr;
    ASSERT_EQ(e->Clone(&clone), S_OK);
    // Only "c" is left, so asking for two returns OPC_ENUM_END with one string in got[0].
    ASSERT_EQ(e->Next(2, got, &fetched), OPC_ENUM_END);
    EXPECT_EQ(fetched, 1U);
    CoTaskMemFree(got[0]);
    EXPECT_EQ(e->Next(1, got, &fetched), OPC_ENUM_END);
    EXPECT_EQ(fetched, 0U);
    EXPECT_EQ(e->Skip(1), S_FALSE);
    EXPECT_EQ(e->Reset(), S_OK);
    // After Reset, skipping exactly the three remaining strings is S_OK. Skipping past the end is
    // S_FALSE.
    EXPECT_EQ(e->Skip(3), S_OK);
    e->Release();
    ASSERT_EQ(clone->Next(1, got, &fetched), S_OK);  // a clone starts at the first element
    EXPECT_EQ(FromOleStr(got[0]), "a");
    CoTaskMemFree(got[0]);
    clone->Release();
}

TEST(OpcUtils, TaskMemSizesComeFromThePlatform) {
    const std::pair<TTaskMemAllocKind, std::size_t> kinds[] = {
        {tmHResult, sizeof(HRESULT)},
        {tmItemState, sizeof(OPCITEMSTATE)},
        {tmItemResult, sizeof(OPCITEMRESULT)},
        {tmServerStatus, sizeof(OPCSERVERSTATUS)},
        {tmDWORD, sizeof(DWORD)},
        {tmPOleStr, sizeof(LPWSTR)},
        {tmVarType, sizeof(VARTYPE)},
        {tmOleVariant, sizeof(VARIANT)},
        {tmWord, sizeof(WORD)},
        {tmFileTime, sizeof(FILETIME)},
        {tmItemAttribute, sizeof(OPCITEMATTRIBUTES)},
        {tmLCID, sizeof(LCID)},
    };
    // Each allocation kind's element size must equal the platform type it stands for.
    for (const auto& [kind, size] : kinds) {
        EXPECT_EQ(taskMemElementSize(kind), size) << kind;
    }
    // The live-block counter shows whether an allocation took a block and whether it was given
    // back.
    const long before = CoTaskMemLiveBlocks();
    // Three item states take a single block, and every byte of it must come back zeroed.
    auto* states = static_cast<BYTE*>(taskMemAlloc(3, tmItemState));
    ASSERT_NE(states, nullptr);
    EXPECT_EQ(CoTaskMemLiveBlocks(), before + 1);
    for (std::size_t k = 0; k < 3 * sizeof(OPCITEMSTATE); ++k) {
        ASSERT_EQ(states[k], 0) << k;
    }
    CoTaskMemFree(states);
    // SIZE_MAX / 2 times any element larger than two bytes exceeds SIZE_MAX. The overflowing size
    // must yield nullptr and take no block.
    EXPECT_EQ(taskMemAlloc(SIZE_MAX / 2, tmItemState), nullptr);
    EXPECT_EQ(CoTaskMemLiveBlocks(), before);
}

TEST(OpcUtils, ConvertVariantFailuresBecomeTheMismatchCode) {
    struct Case {
        VARIANT value;
        VARTYPE vt;
        VARTYPE resultType;
        LONG resultI4;
    };
    // The value 1e12 does not fit an I4, and "abc" cannot become an R8. Both come back as a VT_I4
    // holding -2147352571, even where R8 was requested. A fitting 41.6 rounds to 42.
    Case cases[] = {
        {MakeVariantR8(1e12), VT_I4, VT_I4, -2147352571},  // overflow
        {MakeVariantBstr(u"abc"), VT_R8, VT_I4, -2147352571},
        {MakeVariantR8(41.6), VT_I4, VT_I4, 42},
    };
    for (auto& c : cases) {
        VARIANT out;
        // Conversion failures are not reported through the return value; they appear only in the
        // result variant.
        ASSERT_EQ(ConvertVariant(c.value, c.vt, &out), S_OK);
        EXPECT_EQ(out.vt, c.resultType);
        EXPECT_EQ(out.lVal, c.resultI4);
        VariantClear(&out);
        // The inputs own their data, a BSTR in one case, so each is cleared after use.
        VariantClear(&c.value);
    }
}

TEST(OpcUtils, OpcTimeIsUtc) {
    SYSTEMTIME st{2023, 6, 0, 1, 8, 0, 0, 0};
    DATE local = 0;
    // The DATE is read as local time. The expected FILETIME converts the same local time to a file
    // time and then to UTC, so DataTimeToOPCTime must perform the local-to-UTC shift.
    ASSERT_EQ(SystemTimeToVariantTime(&st, &local), TRUE);
    FILETIME expectedLocal{};
    FILETIME expectedUtc{};
    ASSERT_EQ(SystemTimeToFileTime(&st, &expectedLocal), TRUE);
    ASSERT_EQ(LocalFileTimeToFileTime(&expectedLocal, &expectedUtc), TRUE);
    EXPECT_EQ(FileTimeToUInt64(DataTimeToOPCTime(local)), FileTimeToUInt64(expectedUtc));
}

// Items convert to the requested type for callbacks and synchronous reads alike.
TEST_F(OpcGroup, ItemValuesByRequestedType) {
    TFakeProxy count("Dev1.Count", VT_I4, 7, false);
    TFakeProxy big("Dev1.Big", VT_R8, 1e12, true);
    struct Case {
        TFakeProxy* proxy;
        VARTYPE requested;
        VARTYPE callbackType;
        std::u16string callbackText;
    };
    // VT_EMPTY delivers the canonical I4 and VT_BSTR delivers text. 1e12 requested as I4 delivers
    // -2147352571 as I4, the same result ConvertVariant gives for an overflow.
    const Case cases[] = {
        {&count, VT_EMPTY, VT_I4, u"7"},
        {&count, VT_BSTR, VT_BSTR, u"7"},
        {&big, VT_I4, VT_I4, u"-2147352571"},
    };
    for (const auto& c : cases) {
        // Each item is built directly, with no group, over a fake proxy, and is given client
        // handle 42.
        TOPCItem item(nullptr, c.proxy, c.proxy->_ref, 42, c.requested, true);
        EXPECT_GT(item.serverHandle(), 0xFFFFFU);
        OPCHANDLE h = 0;
        VARIANT v;
        VariantInit(&v);
        WORD q = 0;
        // The callback read fills in the client handle, the converted value and the quality.
        item.callBackRead(h, v, q);
        EXPECT_EQ(h, 42U);
        EXPECT_EQ(q, OPC_QUALITY_GOOD);
        EXPECT_EQ(v.vt, c.callbackType);
        VARIANT text;
        VariantInit(&text);
        // Each value is turned into text so that numeric and BSTR results can be compared the same
        // way.
        ASSERT_EQ(VariantChangeType(&text, &v, 0, VT_BSTR), S_OK);
        EXPECT_EQ(std::u16string(text.bstrVal), c.callbackText);
        VariantClear(&text);
        VariantClear(&v);
        OPCITEMSTATE state{};
        // A cache read converts to the requested type exactly as the callback does.
        item.readItemValueStateTime(OPC_DS_CACHE, state);
        EXPECT_EQ(state.vDataValue.vt, c.callbackType);
        EXPECT_EQ(state.hClient, 42U);
        VariantClear(&state.vDataValue);
        // Once the item is inactive, its quality reads out of service.
        item.setActive(FALSE);
        EXPECT_EQ(item.quality(), OPC_QUALITY_OUT_OF_SERVICE);
        // Access rights follow the proxy's writeable(): 3 is readable and writeable, 1 is readable
        // only.
        EXPECT_EQ(item.accessRights(), c.proxy->writeable() ? 3U : 1U);
    }
}

TEST_F(OpcGroup, ScanStartsCyclesOfActiveGroupsWithItems) {
    IOPCItemMgt* withItems = AddGroup(u"On", 10);
    IOPCItemMgt* inactive = AddGroup(u"Off", 10, nullptr, nullptr, FALSE);
    IOPCItemMgt* empty = AddGroup(u"Empty", 10);
    std::vector<HRESULT> errors;
    std::vector<OPCITEMRESULT> results;
    ASSERT_EQ(AddItems(withItems, {{u"Dev1.Temp", VT_EMPTY}}, errors, results), S_OK);
    ASSERT_EQ(AddItems(inactive, {{u"Dev1.Temp", VT_EMPTY}}, errors, results), S_OK);
    // The group object behind the client's interface (in-process test access).
    auto cycles = [](IOPCItemMgt* g) { return static_cast<TOPCGroup*>(g)->updateCycles(); };
    // The first scan starts a cycle only in the group that is both active and has items.
    ScanOPCServers();
    EXPECT_EQ(cycles(withItems), 1U);
    EXPECT_EQ(cycles(inactive), 0U);
    EXPECT_EQ(cycles(empty), 0U);
    // The next cycle comes once more than the update rate has passed.
    clock.Advance(10);
    ScanOPCServers();
    EXPECT_EQ(cycles(withItems), 1U);
    // With a rate of 10, a total advance of 10 does not start a second cycle, while 11 does.
    clock.Advance(1);
    ScanOPCServers();
    EXPECT_EQ(cycles(withItems), 2U);
    withItems->Release();
    inactive->Release();
    empty->Release();
}

}  // namespace
