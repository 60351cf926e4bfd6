/*
 * Implements connection points for a controlling COM object. The container owns one
 * TConnectionPoint per outgoing interface, and each point keeps its advised sinks and their
 * cookies under its own mutex. Points forward AddRef and Release to the controller, while their
 * memory belongs to the container's unique_ptrs. Advise, Unadvise and Disconnect change the sink
 * list under the lock, and call the connect callback and Release only after leaving it.
 * Enumerators are snapshots built by TComEnumerator over traits that say how to hold and hand out
 * each element.
 */
#include "platform/com/ConnectionPoints.h"

#include "platform/com/ComEnum.h"
#include "platform/com/ComObject.h"

namespace {

// Snapshot enumerators over connections or points; they hold a reference on each element.
struct TConnectionTraits {
    using Interface = IEnumConnections;
    using Elem = CONNECTDATA;
    using Out = CONNECTDATA;
    static REFIID Iid() { return IID_IEnumConnections; }
    // Retain and Drop are the enumerator's own hold on a snapshot element; HandOut gives the
    // caller a further reference that the caller must release.
    static void Retain(Elem& cd) { cd.pUnk->AddRef(); }
    static void Drop(Elem& cd) { cd.pUnk->Release(); }
    static bool HandOut(const Elem& cd, Out& out) {
        out = cd;
        out.pUnk->AddRef();
        return true;
    }
};

struct TConnectionPointTraits {
    using Interface = IEnumConnectionPoints;
    using Elem = IConnectionPoint*;
    using Out = IConnectionPoint*;
    static REFIID Iid() { return IID_IEnumConnectionPoints; }
    static void Retain(Elem p) { p->AddRef(); }
    static void Drop(Elem p) { p->Release(); }
    static bool HandOut(Elem p, Out& out) {
        out = p;
        out->AddRef();
        return true;
    }
};

using TEnumConnectionsImpl = TComEnumerator<TConnectionTraits>;
using TEnumConnectionPointsImpl = TComEnumerator<TConnectionPointTraits>;

}  // namespace

// ---------------------------------------------------------------- TConnectionPoint

TConnectionPoint::TConnectionPoint(TConnectionPoints& container, REFIID iid, TConnectionKind kind,
                                   TConnectEvent onConnect)
    : _container(container), _iid(iid), _kind(kind), _onConnect(std::move(onConnect)) {}

TConnectionPoint::~TConnectionPoint() {
    // Sinks still connected when the point is destroyed lose the reference Advise took; no
    // disconnection is reported to the callback here.
    for (auto& cd : _sinks) {
        cd.pUnk->Release();
    }
}

HRESULT TConnectionPoint::QueryInterface(REFIID riid, void** ppvObject) {
    if (ppvObject == nullptr) {
        return E_POINTER;
    }
    *ppvObject = nullptr;
    // Only IUnknown and IConnectionPoint are answered, with the point itself; the container is
    // reached through GetConnectionPointContainer.
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
        AddRef();
        *ppvObject = static_cast<IConnectionPoint*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG TConnectionPoint::AddRef() {
    return _container.Controller()->AddRef();
}

ULONG TConnectionPoint::Release() {
    return _container.Controller()->Release();
}

HRESULT TConnectionPoint::GetConnectionInterface(IID* pIID) {
    if (pIID == nullptr) {
        return E_POINTER;
    }
    *pIID = _iid;
    return S_OK;
}

HRESULT TConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
    if (ppCPC == nullptr) {
        return E_POINTER;
    }
    return _container.Controller()->QueryInterface(IID_IConnectionPointContainer,
                                                   reinterpret_cast<void**>(ppCPC));
}

HRESULT TConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
    // The cookie is zeroed right after this check, so every later failure leaves the caller 0, a
    // value Advise never hands out because cookies start at 1.
    if (pdwCookie == nullptr) {
        return E_POINTER;
    }
    *pdwCookie = 0;
    if (pUnkSink == nullptr) {
        return E_POINTER;
    }
    IUnknown* sink = nullptr;
    // The reference this query returns is the one stored in _sinks; it is released on refusal, in
    // Unadvise or in Disconnect.
    if (FAILED(pUnkSink->QueryInterface(_iid, reinterpret_cast<void**>(&sink)))) {
        return CONNECT_E_CANNOTCONNECT;
    }
    {
        std::lock_guard<std::mutex> guard(_mutex);
        HRESULT refused = S_OK;
        if (_disconnected) {
            refused = RPC_E_DISCONNECTED;
        } else if (_kind == TConnectionKind::Single && !_sinks.empty()) {
            refused = CONNECT_E_ADVISELIMIT;
        }
        if (refused != S_OK) {
            sink->Release();
            return refused;
        }
        *pdwCookie = ++_lastCookie;
        _sinks.push_back(CONNECTDATA{sink, *pdwCookie});
    }
    // The callback runs after the lock is left, so it may call back into Advise or Unadvise on
    // this point without deadlocking on the non-recursive mutex.
    if (_onConnect) {
        _onConnect(sink, true);
    }
    return S_OK;
}

HRESULT TConnectionPoint::Unadvise(DWORD dwCookie) {
    IUnknown* sink = nullptr;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        for (auto it = _sinks.begin(); it != _sinks.end(); ++it) {
            if (it->dwCookie == dwCookie) {
                sink = it->pUnk;
                _sinks.erase(it);
                break;
            }
        }
    }
    // An unknown or already removed cookie finds no entry and gives CONNECT_E_NOCONNECTION.
    if (sink == nullptr) {
        return CONNECT_E_NOCONNECTION;
    }
    if (_onConnect) {
        _onConnect(sink, false);
    }
    sink->Release();
    return S_OK;
}

HRESULT TConnectionPoint::EnumConnections(IEnumConnections** ppEnum) {
    if (ppEnum == nullptr) {
        return E_POINTER;
    }
    std::vector<CONNECTDATA> snapshot;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        snapshot = _sinks;
        // The enumerator takes its own references before the lock is left.
        auto* e = new TEnumConnectionsImpl(std::move(snapshot));
        // The caller receives the reference added here.
        e->AddRef();
        *ppEnum = e;
    }
    return S_OK;
}

void TConnectionPoint::Disconnect() {
    std::vector<CONNECTDATA> sinks;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        // The flag is set in the same lock that takes the list, so a later Advise sees
        // _disconnected and cannot add a sink that would escape the swap.
        _disconnected = true;
        sinks.swap(_sinks);
    }
    for (auto& cd : sinks) {
        if (_onConnect) {
            _onConnect(cd.pUnk, false);
        }
        cd.pUnk->Release();
    }
}

// ---------------------------------------------------------------- TConnectionPoints

TConnectionPoints::TConnectionPoints(IUnknown* controller) : _controller(controller) {}

TConnectionPoints::~TConnectionPoints() = default;

TConnectionPoint* TConnectionPoints::CreateConnectionPoint(REFIID iid, TConnectionKind kind,
                                                           TConnectEvent onConnect) {
    // The returned pointer stays owned by the container and is valid until the container is
    // destroyed.
    _points.push_back(std::make_unique<TConnectionPoint>(*this, iid, kind, std::move(onConnect)));
    return _points.back().get();
}

HRESULT TConnectionPoints::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
    if (ppEnum == nullptr) {
        return E_POINTER;
    }
    std::vector<IConnectionPoint*> points;
    for (auto& p : _points) {
        points.push_back(p.get());
    }
    auto* e = new TEnumConnectionPointsImpl(std::move(points));
    e->AddRef();
    *ppEnum = e;
    return S_OK;
}

HRESULT TConnectionPoints::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    if (ppCP == nullptr) {
        return E_POINTER;
    }
    *ppCP = nullptr;
    // The first point whose IID matches is returned; its AddRef goes to the controller, like every
    // point's count.
    for (auto& p : _points) {
        if (p->Iid() == riid) {
            p->AddRef();
            *ppCP = p.get();
            return S_OK;
        }
    }
    return CONNECT_E_NOCONNECTION;
}

// Disconnects each point in creation order; the points stay in the container afterwards and refuse
// new sinks.
void TConnectionPoints::Disconnect() {
    for (auto& p : _points) {
        p->Disconnect();
    }
}
