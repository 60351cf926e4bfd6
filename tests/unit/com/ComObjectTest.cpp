/*
 * Tests the COM object base: counting and QueryInterface on a small sink, advising and enumerating
 * the connection points of a source, a type description read back through ITypeInfo,
 * AddRef/Release from several threads, and re-entry into a critical section. TSink answers only
 * IUnknown and ITestSink, so it cannot connect to a point for ITestOther. TSource builds a
 * TConnectionPoints helper on its own container interface and forwards both container calls to it.
 * Its single-connection point records every connect and disconnect in events.
 */
#include "ComTestSupport.h"

#include "platform/com/ConnectionPoints.h"
#include "platform/com/CriticalSection.h"
#include "platform/com/TypeInfo.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// The two IDs differ only in their last byte; TSink must answer the first and refuse the second.
constexpr IID IID_ITestSink = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr IID IID_ITestOther = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

class ITestSink : public IUnknown {
  public:
    virtual void Ping() = 0;

  protected:
    // Protected and non-virtual, so no one deletes a sink through this interface; its lifetime
    // runs through Release.
    ~ITestSink() = default;
};

class TSink final : public TComObject<ITestSink> {
  public:
    void Ping() override {}

  protected:
    IUnknown* GetInterface(REFIID riid) override {
        // Both IDs return the same ITestSink pointer, so a query for IUnknown gives one identity
        // from any interface.
        return riid == IID_IUnknown || riid == IID_ITestSink ? static_cast<ITestSink*>(this) : nullptr;
    }
};

// A controller with one point of each kind; records the connect events.
class TSource final : public TComObject<IConnectionPointContainer> {
  public:
    // The helper takes the container interface as its controller; each point it hands out holds a
    // reference on it, which the advise test sees as a count of 3.
    TSource() : _points(static_cast<IConnectionPointContainer*>(this)) {
        _single = _points.CreateConnectionPoint(IID_ITestSink, TConnectionKind::Single,
                                                [this](IUnknown*, bool c) { events.push_back(c); });
        _multi = _points.CreateConnectionPoint(IID_ITestOther, TConnectionKind::Multiple, nullptr);
    }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
        return _points.EnumConnectionPoints(ppEnum);
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
        return _points.FindConnectionPoint(riid, ppCP);
    }
    void Disconnect() { _points.Disconnect(); }
    std::vector<bool> events;

  protected:
    IUnknown* GetInterface(REFIID riid) override {
        return riid == IID_IUnknown || riid == IID_IConnectionPointContainer
                   ? static_cast<IConnectionPointContainer*>(this)
                   : nullptr;
    }

  private:
    TConnectionPoints _points;
    TConnectionPoint* _single;
    TConnectionPoint* _multi;
};

class ComObjects : public ComLeakCheck {};

// A new object starts at count 0. The two queries bring it to 2, and Release of u drops it to 1.
// TryAddRef raises it to 2, and the last two releases take it to 0, which frees it and restores
// the live count.
TEST_F(ComObjects, QueryInterfaceCountsReferencesAndFreesAtZero) {
    const long before = ComLiveObjects();
    auto* sink = new TSink;
    EXPECT_EQ(ComLiveObjects(), before + 1);
    ITestSink* s = nullptr;
    ASSERT_EQ(sink->QueryInterface(IID_ITestSink, reinterpret_cast<void**>(&s)), S_OK);
    IUnknown* u = nullptr;
    ASSERT_EQ(s->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u)), S_OK);
    EXPECT_EQ(sink->RefCount(), 2U);
    // Points at itself so that the check below sees a failed query clear the out pointer.
    void* none = &none;
    EXPECT_EQ(s->QueryInterface(IID_ITestOther, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(u->Release(), 1U);
    EXPECT_TRUE(sink->TryAddRef());
    EXPECT_EQ(s->Release(), 1U);
    EXPECT_EQ(s->Release(), 0U);
    EXPECT_EQ(ComLiveObjects(), before);
}

// Counts traced: AddRef brings the source to 1, and the two found points bring it to 3. The sink
// goes to 1, then to 2 while the single point holds it.
TEST_F(ComObjects, ConnectionPointsAdviseUnadviseEnumerate) {
    auto* source = new TSource;
    source->AddRef();
    auto* sink = new TSink;
    sink->AddRef();

    IConnectionPoint* single = nullptr;
    IConnectionPoint* multi = nullptr;
    ASSERT_EQ(source->FindConnectionPoint(IID_ITestSink, &single), S_OK);
    ASSERT_EQ(source->FindConnectionPoint(IID_ITestOther, &multi), S_OK);
    EXPECT_EQ(source->RefCount(), 3U);  // points count on their controller
    IConnectionPoint* missing = nullptr;
    EXPECT_EQ(source->FindConnectionPoint(IID_IUnknown, &missing), CONNECT_E_NOCONNECTION);

    DWORD cookie = 0;
    DWORD second = 0;
    ASSERT_EQ(single->Advise(sink, &cookie), S_OK);
    // A single point accepts only one connection, so a second Advise is refused even for the same
    // sink.
    EXPECT_EQ(single->Advise(sink, &second), CONNECT_E_ADVISELIMIT);
    EXPECT_EQ(multi->Advise(sink, &second), CONNECT_E_CANNOTCONNECT);  // sink lacks that interface
    EXPECT_EQ(sink->RefCount(), 2U);

    IEnumConnections* connections = nullptr;
    ASSERT_EQ(single->EnumConnections(&connections), S_OK);
    CONNECTDATA cd[2] = {};
    ULONG fetched = 0;
    // Two are asked for and one is held, so Next returns S_FALSE with fetched 1. The returned pUnk
    // carries a reference, which is released below.
    EXPECT_EQ(connections->Next(2, cd, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1U);
    EXPECT_EQ(cd[0].dwCookie, cookie);
    cd[0].pUnk->Release();
    connections->Release();

    // A cookie that was never handed out is refused and records no event.
    EXPECT_EQ(single->Unadvise(cookie + 7), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(single->Unadvise(cookie), S_OK);
    EXPECT_EQ(source->events, (std::vector<bool>{true, false}));

    ASSERT_EQ(single->Advise(sink, &cookie), S_OK);
    source->Disconnect();  // releases the sink and refuses new ones
    EXPECT_EQ(sink->RefCount(), 1U);
    EXPECT_EQ(single->Advise(sink, &cookie), RPC_E_DISCONNECTED);

    IEnumConnectionPoints* points = nullptr;
    ASSERT_EQ(source->EnumConnectionPoints(&points), S_OK);
    IConnectionPoint* listed[3] = {};
    // The container lists its two points, so asking for 3 gives S_FALSE and a reference on each
    // listed point.
    EXPECT_EQ(points->Next(3, listed, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 2U);
    for (ULONG k = 0; k < fetched; ++k) {
        listed[k]->Release();
    }
    points->Release();
    single->Release();
    multi->Release();
    EXPECT_EQ(source->RefCount(), 1U);
    source->Release();
    sink->Release();
}

TEST_F(ComObjects, TypeInfoDescribesTypeAndBase) {
    // Describes a dual dispatch type named ITest whose base is the IDispatch description; it is
    // expected to report no functions.
    static const TTypeDesc iface = {IID_ITestSink, TKIND_DISPATCH, TYPEFLAG_FDUAL,     2, 0,
                                    u"ITest",      nullptr,        &kTypeDescIDispatch};
    ITypeInfo* info = nullptr;
    ASSERT_EQ(CreateTypeInfo(iface, &info), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_TRUE(attr->guid == IID_ITestSink);
    EXPECT_EQ(attr->cFuncs, 0);
    EXPECT_EQ(attr->wTypeFlags, TYPEFLAG_FDUAL);
    info->ReleaseTypeAttr(attr);
    BSTR name = nullptr;
    // MEMBERID_NIL asks for the type's own documentation. Only the name is requested, and the BSTR
    // belongs to the caller.
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(std::u16string(name), u"ITest");
    SysFreeString(name);
    EXPECT_EQ(info->GetDocumentation(1, nullptr, nullptr, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);
    ITypeInfo* base = nullptr;
    ASSERT_EQ(info->GetImplTypeInfo(0, &base), S_OK);
    ASSERT_EQ(base->GetTypeAttr(&attr), S_OK);
    EXPECT_TRUE(attr->guid == IID_IDispatch);
    base->ReleaseTypeAttr(attr);
    base->Release();
    info->Release();
}

// Four threads each make 10000 AddRef/Release pairs on one sink; ending at 1 shows that no update
// is lost.
TEST_F(ComObjects, ReferenceCountsAcrossThreads) {
    auto* sink = new TSink;
    sink->AddRef();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([sink] {
            for (int k = 0; k < 10000; ++k) {
                sink->AddRef();
                sink->Release();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(sink->RefCount(), 1U);
    sink->Release();
}

// Each TLock enters on construction, so the thread already holds the section twice before
// TryEnter. Re-entry must succeed, and Leave balances only the TryEnter.
TEST(CriticalSection, ReEntrant) {
    TCriticalSection cs;
    TLock outer(cs);
    TLock inner(cs);
    EXPECT_TRUE(cs.TryEnter());
    cs.Leave();
}

}  // namespace
