/*
 * Tests the in-process class object table: registering factories, creating objects through it,
 * revoking them, the shared server lock count, resolving ProgIDs through registry keys and
 * converting GUIDs to and from text. Each factory is made with one reference and released right
 * after registration, so the table holds the only one and revoking frees it. ComLiveObjects counts
 * live objects and is compared before and after each step to show that nothing stays behind. The
 * ComRegistryTest fixture provides the registry keys and the fake thing class.
 */
#include "ComRegistrySupport.h"

#include "platform/com/ClassFactory.h"
#include "platform/com/ClassObjects.h"
#include "platform/com/ComGuid.h"
#include "platform/com/ComRegKey.h"
#include "platform/com/ProgId.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The two class ids differ only in their first field; the threaded test derives per-thread ids
// from CLSID_Thing by overwriting the last byte of Data4.
constexpr CLSID CLSID_Thing = {0x0B8E5A11, 0x7C2D, 0x4E3F, {0x81, 0x90, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}};
constexpr CLSID CLSID_Other = {0x0B8E5A12, 0x7C2D, 0x4E3F, {0x81, 0x90, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}};

// A factory of fake things (one reference, the caller's).
TClassFactory* NewThingFactory(REFCLSID clsid, TComObjectCreator creator = TFakeThing::Create) {
    auto* factory = new TClassFactory(clsid, QStringLiteral("Thing"), QStringLiteral("A thing"),
                                      TFactoryKind::ComObject, std::move(creator));
    // This AddRef is the caller's reference; every caller ends with a Release.
    factory->AddRef();
    return factory;
}

// Registers a new factory of things; the table keeps the only reference.
DWORD RegisterThings(REFCLSID clsid, DWORD context = CLSCTX_LOCAL_SERVER, DWORD flags = REGCLS_MULTIPLEUSE,
                     TComObjectCreator creator = TFakeThing::Create) {
    TClassFactory* factory = NewThingFactory(clsid, std::move(creator));
    DWORD cookie = 0;
    EXPECT_EQ(CoRegisterClassObject(clsid, static_cast<IClassFactory*>(factory), context, flags, &cookie),
              S_OK);
    // Once registration succeeds the table's own reference keeps the factory alive, so dropping
    // the caller's one here leaves revocation as the only way to free it.
    factory->Release();
    return cookie;
}

// hr is handed back only when asked for; on failure the result is whatever CoCreateInstance left
// in object.
IFakeThing* CreateThing(REFCLSID clsid, DWORD context = CLSCTX_ALL, HRESULT* result = nullptr) {
    void* object = nullptr;
    const HRESULT hr = CoCreateInstance(clsid, nullptr, context, IID_IFakeThing, &object);
    if (result != nullptr) {
        *result = hr;
    }
    return static_cast<IFakeThing*>(object);
}

using ClassTable = ComRegistryTest;

TEST_F(ClassTable, EveryCreationMakesANewObjectUntilTheClassIsRevoked) {
    const long objectsBefore = ComLiveObjects();
    const DWORD cookie = RegisterThings(CLSID_Thing);
    ASSERT_NE(cookie, 0U);
    // The factory is counted as a live object, so the count rises by one while it is registered.
    EXPECT_EQ(ComLiveObjects(), objectsBefore + 1) << "the factory, held by the table";

    IFakeThing* first = CreateThing(CLSID_Thing);
    IFakeThing* second = CreateThing(CLSID_Thing);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    // Consecutive serials show each CoCreateInstance asks the factory for a new object rather than
    // handing back a cached one.
    EXPECT_EQ(second->Serial(), first->Serial() + 1);
    EXPECT_EQ(first->Release(), 0U) << "the caller holds the only reference";
    second->Release();

    IClassFactory* factory = nullptr;
    // The class was registered as a local server with multiple use, and that registration also
    // answers an in-process request.
    ASSERT_EQ(CoGetClassObject(CLSID_Thing, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    // A non-null sentinel, so the next check proves a failing call writes null to the out pointer.
    void* none = &none;
    EXPECT_EQ(CoGetClassObject(CLSID_Thing, CLSCTX_ALL, nullptr, IID_IFakeThing, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);

    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    // A second revoke of the same cookie fails with CO_E_OBJNOTREG rather than succeeding again.
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
    HRESULT hr = S_OK;
    EXPECT_EQ(CreateThing(CLSID_Thing, CLSCTX_ALL, &hr), nullptr);
    EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);
    // A factory obtained before the revocation still works for its holder.
    void* late = nullptr;
    // The reference taken by CoGetClassObject keeps the factory alive after the table let it go.
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IFakeThing, &late), S_OK);
    static_cast<IFakeThing*>(late)->Release();
    factory->Release();
}

// Each case registers a factory with its own creator, expects one failure code and a null out
// pointer, and after revoking checks that the live count is back at the baseline.
TEST_F(ClassTable, FailedCreationsAnswerTheirCodeAndLeaveNothing) {
    struct Case {
        const char* label;
        TComObjectCreator creator;
        bool aggregate;
        REFIID riid;
        HRESULT expected;
    };
    const Case cases[] = {
        {"aggregation is refused", TFakeThing::Create, true, IID_IUnknown, CLASS_E_NOAGGREGATION},
        {"interface the object lacks", TFakeThing::Create, false, IID_IClassFactory, E_NOINTERFACE},
        {"creator without memory", [] { return static_cast<IUnknown*>(nullptr); }, false, IID_IFakeThing,
         E_OUTOFMEMORY},
        {"creator throws bad_alloc", []() -> IUnknown* { throw std::bad_alloc(); }, false, IID_IFakeThing,
         E_OUTOFMEMORY},
        {"factory without a creator", nullptr, false, IID_IFakeThing, CLASS_E_CLASSNOTAVAILABLE},
    };
    // The outer object and its reference exist before the baseline is taken, so they do not count
    // against the cases.
    auto* outer = static_cast<IFakeThing*>(TFakeThing::Create());
    outer->AddRef();
    const long objects = ComLiveObjects();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const DWORD cookie = RegisterThings(CLSID_Thing, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, c.creator);
        void* object = &object;
        EXPECT_EQ(CoCreateInstance(CLSID_Thing, c.aggregate ? outer : nullptr, CLSCTX_ALL, c.riid, &object),
                  c.expected);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
        // Revoking frees the factory, so a count equal to the baseline means neither a created
        // object nor the factory leaked.
        EXPECT_EQ(ComLiveObjects(), objects) << "an object or the factory stayed behind";
    }
    outer->Release();

    void* object = &object;
    EXPECT_EQ(CoCreateInstance(CLSID_Other, nullptr, CLSCTX_ALL, IID_IFakeThing, &object),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
    // CLSID_Other is not registered, yet a null out pointer answers E_POINTER rather than
    // REGDB_E_CLASSNOTREG, so the pointer is checked before the lookup; CoGetClassObject answers
    // the same mistake with E_INVALIDARG.
    EXPECT_EQ(CoCreateInstance(CLSID_Other, nullptr, CLSCTX_ALL, IID_IFakeThing, nullptr), E_POINTER);
    EXPECT_EQ(CoGetClassObject(CLSID_Other, CLSCTX_ALL, nullptr, IID_IClassFactory, nullptr), E_INVALIDARG);
}

// For example, a local server registered with REGCLS_MULTI_SEPARATE is not found by an in-process
// request but is found by CLSCTX_ALL, and an in-process registration is not found by a local
// server request.
TEST_F(ClassTable, RegistrationsAreRefusedOrFoundByContext) {
    struct Case {
        const char* label;
        DWORD context;
        DWORD flags;
        DWORD asked;
        HRESULT registered;
        HRESULT found;
    };
    const Case cases[] = {
        {"local server, multiple use, asked in process", CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
         CLSCTX_INPROC_SERVER, S_OK, S_OK},
        {"local server, multiple use, asked as local server", CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
         CLSCTX_LOCAL_SERVER, S_OK, S_OK},
        {"local server, separate, asked in process", CLSCTX_LOCAL_SERVER, REGCLS_MULTI_SEPARATE,
         CLSCTX_INPROC_SERVER, S_OK, REGDB_E_CLASSNOTREG},
        {"local server, separate, asked everywhere", CLSCTX_LOCAL_SERVER, REGCLS_MULTI_SEPARATE, CLSCTX_ALL,
         S_OK, S_OK},
        {"in process, asked as local server", CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, CLSCTX_LOCAL_SERVER,
         S_OK, REGDB_E_CLASSNOTREG},
        {"single use is refused", CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, CLSCTX_ALL, E_INVALIDARG,
         REGDB_E_CLASSNOTREG},
        {"no context is refused", 0, REGCLS_MULTIPLEUSE, CLSCTX_ALL, E_INVALIDARG, REGDB_E_CLASSNOTREG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TClassFactory* factory = NewThingFactory(CLSID_Thing);
        // Preset to 7 so a refused registration is shown to reset the cookie to 0, checked below.
        DWORD cookie = 7;
        EXPECT_EQ(CoRegisterClassObject(CLSID_Thing, static_cast<IClassFactory*>(factory), c.context, c.flags,
                                        &cookie),
                  c.registered);
        // On a refused registration this Release drops the last reference and frees the factory.
        factory->Release();
        HRESULT hr = S_OK;
        IFakeThing* thing = CreateThing(CLSID_Thing, c.asked, &hr);
        EXPECT_EQ(hr, c.found);
        SafeRelease(thing);
        if (SUCCEEDED(c.registered)) {
            EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
        } else {
            EXPECT_EQ(cookie, 0U);
        }
    }

    const DWORD cookie = RegisterThings(CLSID_Thing);
    TClassFactory* second = NewThingFactory(CLSID_Thing);
    DWORD again = 0;
    // The same class id cannot be registered twice, even with another context and flags.
    EXPECT_EQ(CoRegisterClassObject(CLSID_Thing, static_cast<IClassFactory*>(second), CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTI_SEPARATE, &again),
              CO_E_OBJISREG);
    EXPECT_EQ(CoRegisterClassObject(CLSID_Other, nullptr, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &again),
              E_INVALIDARG);
    EXPECT_EQ(CoRegisterClassObject(CLSID_Other, static_cast<IClassFactory*>(second), CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, nullptr),
              E_INVALIDARG);
    // second was never registered, so this Release frees it.
    second->Release();
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

// The count is shared by all factories: a and b lock once each (before + 2), and a's two unlocks
// bring it back to before, also undoing b's lock.
TEST_F(ClassTable, LockServerCountsLocksOfAllFactories) {
    TClassFactory* a = NewThingFactory(CLSID_Thing);
    TClassFactory* b = NewThingFactory(CLSID_Other);
    const long before = ComServerLocks();
    EXPECT_EQ(a->LockServer(TRUE), S_OK);
    EXPECT_EQ(b->LockServer(TRUE), S_OK);
    EXPECT_EQ(ComServerLocks(), before + 2);
    EXPECT_EQ(a->LockServer(FALSE), S_OK);
    EXPECT_EQ(a->LockServer(FALSE), S_OK);
    EXPECT_EQ(ComServerLocks(), before);
    // An unlock beyond the locks is only checked when no one else holds a lock; it answers
    // E_UNEXPECTED and the count stays 0.
    if (before == 0) {
        EXPECT_EQ(b->LockServer(FALSE), E_UNEXPECTED) << "more unlocks than locks";
        EXPECT_EQ(ComServerLocks(), 0);
    }
    a->Release();
    b->Release();
}

// Four threads each run a thousand rounds of registering their own class, creating from it and
// from the shared class, probing a neighbour's class and revoking their own, all on one table at
// once.
TEST_F(ClassTable, ThreadsRegisterCreateAndRevokeAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 1000;
    const DWORD shared = RegisterThings(CLSID_Other);
    std::atomic<int> created{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &created, &failures] {
            CLSID own = CLSID_Thing;
            // Each thread's id differs from CLSID_Thing only in the last byte of Data4, which is
            // set to the thread's index.
            own.Data4[7] = static_cast<BYTE>(t);
            for (int round = 0; round < kRounds; ++round) {
                TClassFactory* factory = NewThingFactory(own);
                DWORD cookie = 0;
                if (CoRegisterClassObject(own, static_cast<IClassFactory*>(factory), CLSCTX_LOCAL_SERVER,
                                          REGCLS_MULTIPLEUSE, &cookie) != S_OK) {
                    ++failures;
                }
                factory->Release();
                for (const CLSID& clsid : {own, CLSID_Other}) {
                    void* object = nullptr;
                    if (CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IFakeThing, &object) == S_OK) {
                        ++created;
                        static_cast<IFakeThing*>(object)->Release();
                    } else {
                        ++failures;
                    }
                }
                // The neighbour's class comes and goes: either answer is right, nothing else.
                CLSID neighbour = CLSID_Thing;
                // Thread t probes thread t+1's class; thread 3 wraps round to thread 0.
                neighbour.Data4[7] = static_cast<BYTE>((t + 1) % kThreads);
                void* object = nullptr;
                const HRESULT hr = CoCreateInstance(neighbour, nullptr, CLSCTX_ALL, IID_IFakeThing, &object);
                if (hr == S_OK) {
                    static_cast<IFakeThing*>(object)->Release();
                } else if (hr != REGDB_E_CLASSNOTREG) {
                    ++failures;
                }
                if (CoRevokeClassObject(cookie) != S_OK) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Two creations succeed each round, own and shared: 4 × 1000 × 2 = 8000.
    EXPECT_EQ(created.load(), kThreads * kRounds * 2);
    EXPECT_EQ(CoRevokeClassObject(shared), S_OK);
}

using ProgIds = ComRegistryTest;

TEST_F(ProgIds, ResolveThroughTheClassesRoot) {
    // Each entry is a key path under the classes root, an empty value name for the key's default
    // value, and the data.
    ASSERT_EQ(CreateRegKeys({
                  {"Vek.Thing\\CLSID", QString(), GuidToString(CLSID_Thing)},
                  {"Vek.Lower\\CLSID", QString(), GuidToString(CLSID_Other).toLower()},
                  {"Vek.NoClass", QString(), "a ProgID key without its class"},
                  {"Vek.Broken\\CLSID", QString(), "{0B8E5A11-7C2D-4E3F-8190-123456789ABZ}"},
                  {"Vek.Unbraced\\CLSID", QString(), GuidToString(CLSID_Thing).mid(1, 36)},
              }),
              S_OK);
    struct Case {
        const char16_t* progId;
        HRESULT result;
        CLSID clsid;
    };
    const Case cases[] = {
        {u"Vek.Thing", S_OK, CLSID_Thing},
        {u"VEK.THING", S_OK, CLSID_Thing},
        {u"Vek.Lower", S_OK, CLSID_Other},
        {u"Vek.Unknown", CO_E_CLASSSTRING, GUID_NULL},
        {u"Vek.NoClass", CO_E_CLASSSTRING, GUID_NULL},
        {u"Vek.Broken", CO_E_CLASSSTRING, GUID_NULL},
        {u"Vek.Unbraced", CO_E_CLASSSTRING, GUID_NULL},
        {u"Vek.Thing\\CLSID", CO_E_CLASSSTRING, GUID_NULL},
        {u"", CO_E_CLASSSTRING, GUID_NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.progId).toStdString());
        // Preset to CLSID_Other so each failing case is shown to overwrite it with GUID_NULL.
        CLSID clsid = CLSID_Other;
        EXPECT_EQ(CLSIDFromProgID(c.progId, &clsid), c.result);
        // The cases show the lookup ignores the case of the ProgID and accepts a lowercase GUID,
        // but refuses a missing key, a key without CLSID, a non-hex digit, a GUID without braces,
        // a key path and an empty name.
        EXPECT_EQ(GuidToString(clsid), GuidToString(c.clsid));
    }
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(nullptr, &clsid), E_INVALIDARG);
    EXPECT_EQ(CLSIDFromProgID(u"Vek.Thing", nullptr), E_INVALIDARG);
}

TEST_F(ProgIds, AClientCreatesAnObjectByItsProgId) {
    ASSERT_EQ(CreateRegKey("Vek.Thing\\CLSID", QString(), GuidToString(CLSID_Thing)), S_OK);
    const DWORD cookie = RegisterThings(CLSID_Thing);
    CLSID clsid = GUID_NULL;
    // Resolves the ProgID to its class id, then creates through the registered factory, as a
    // client would.
    ASSERT_EQ(CLSIDFromProgID(u"Vek.Thing", &clsid), S_OK);
    IFakeThing* thing = CreateThing(clsid);
    ASSERT_NE(thing, nullptr);
    EXPECT_GT(thing->Serial(), 0);
    thing->Release();
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

TEST(GuidText, RegistryFormRoundTripsAndOtherTextsAreRefused) {
    const GUID guid = {0xF9D00FE2, 0x8C11, 0x4F4B, {0xB3, 0x40, 0x9B, 0x92, 0x4F, 0x82, 0x8D, 0x3F}};
    EXPECT_EQ(GuidToString(guid), "{F9D00FE2-8C11-4F4B-B340-9B924F828D3F}");
    OLECHAR text[39];
    // The registry form is 38 characters; 39 leaves room for the terminating zero, and the count
    // returned includes it.
    EXPECT_EQ(StringFromGUID2(guid, text, 39), 39);
    EXPECT_EQ(std::u16string(text), u"{F9D00FE2-8C11-4F4B-B340-9B924F828D3F}");
    EXPECT_EQ(StringFromGUID2(guid, text, 38), 0) << "no room for the terminating zero";

    struct Case {
        const char* text;
        bool valid;
    };
    // Lowercase digits are accepted; missing braces, a misplaced dash, a non-hex digit, a sign,
    // trailing space and empty text are refused.
    const Case cases[] = {
        {"{F9D00FE2-8C11-4F4B-B340-9B924F828D3F}", true},
        {"{f9d00fe2-8c11-4f4b-b340-9b924f828d3f}", true},
        {"F9D00FE2-8C11-4F4B-B340-9B924F828D3F", false},
        {"{F9D00FE2-8C11-4F4B-B340-9B924F828D3F", false},
        {"{F9D00FE2-8C11-4F4B-B3409-B924F828D3F}", false},
        {"{F9D00FE2-8C11-4F4B-B340-9B924F828D3G}", false},
        {"{+9D00FE2-8C11-4F4B-B340-9B924F828D3F}", false},
        {"{F9D00FE2-8C11-4F4B-B340-9B924F828D3F} ", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<GUID> parsed = GuidFromString(QString::fromLatin1(c.text));
        // ASSERT rather than EXPECT, so a parse that failed unexpectedly is never dereferenced
        // below.
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (c.valid) {
            EXPECT_TRUE(*parsed == guid);
        }
    }
}

}  // namespace
