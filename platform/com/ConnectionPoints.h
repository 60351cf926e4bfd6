#pragma once

// Connection points: a container owned by a COM object (the controller) with one point per
// outgoing interface. The points are contained objects: their reference counts are the
// controller's, so a client holding a point keeps the controller alive.

#include "platform/com/ComInterfaces.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

enum class TConnectionKind { Single, Multiple };

// Called after a sink was connected (connecting true) or disconnected (false). The sink is the
// advised object's interface of the point's IID.
using TConnectEvent = std::function<void(IUnknown* sink, bool connecting)>;

class TConnectionPoints;

class TConnectionPoint final : public IConnectionPoint {
  public:
    TConnectionPoint(TConnectionPoints& container, REFIID iid, TConnectionKind kind, TConnectEvent onConnect);
    virtual ~TConnectionPoint();
    TConnectionPoint(const TConnectionPoint&) = delete;
    TConnectionPoint& operator=(const TConnectionPoint&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT GetConnectionInterface(IID* pIID) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
    HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
    HRESULT Unadvise(DWORD dwCookie) override;
    HRESULT EnumConnections(IEnumConnections** ppEnum) override;

    const IID& Iid() const { return _iid; }
    // Releases every sink (reporting each disconnection) and refuses new ones with
    // RPC_E_DISCONNECTED from then on.
    void Disconnect();

  private:
    TConnectionPoints& _container;
    const IID _iid;
    const TConnectionKind _kind;
    TConnectEvent _onConnect;
    std::mutex _mutex;
    std::vector<CONNECTDATA> _sinks;
    DWORD _lastCookie = 0;
    bool _disconnected = false;
};

class TConnectionPoints {
  public:
    // controller: the owning object, whose IConnectionPointContainer this container implements.
    explicit TConnectionPoints(IUnknown* controller);
    ~TConnectionPoints();
    TConnectionPoints(const TConnectionPoints&) = delete;
    TConnectionPoints& operator=(const TConnectionPoints&) = delete;

    TConnectionPoint* CreateConnectionPoint(REFIID iid, TConnectionKind kind, TConnectEvent onConnect);

    // The IConnectionPointContainer methods, to which the controller delegates.
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum);
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP);

    IUnknown* Controller() const { return _controller; }
    void Disconnect();

  private:
    IUnknown* _controller;
    std::vector<std::unique_ptr<TConnectionPoint>> _points;
};
