#pragma once

#include "server/opc/opc_da.h"

#include <vector>

class TOPCGroup;

// One queued request of IOPCAsyncIO2 on a group: the item handles (and, for a write, the values)
// it was given, completed by the group's next update cycle. Owned by the group's queue and used
// under the group's lock.
class TAsyncIO2 {
  public:
    enum TKind : DWORD { kRead = 1, kWrite = 2, kRefresh = 3 };

    // Takes the next cancel id of the group.
    TAsyncIO2(TOPCGroup& group, TKind kind, DWORD clientTransId);
    ~TAsyncIO2();
    TAsyncIO2(const TAsyncIO2&) = delete;
    TAsyncIO2& operator=(const TAsyncIO2&) = delete;

    // A new last entry, filled by setServerHandle and (writes) setValues.
    void addItem();
    void setServerHandle(OPCHANDLE h);
    // A copy of value; throws std::bad_alloc when it cannot be made.
    void setValues(const VARIANT& value);
    void cancel() { _cancelled = true; }
    DWORD cancelId() const { return _cancelId; }
    TKind kind() const { return _kind; }
    // The completion callback of the request, unless it was cancelled.
    void scan();

  private:
    void completeRead();
    // Writes the values of the items that still exist and reports them; neither when the
    // callback's arrays cannot be had.
    void completeWrite();

    TOPCGroup& _group;
    DWORD _clientTransId;
    DWORD _count = 0;
    DWORD _cancelId;
    std::vector<OPCHANDLE> _serverHandles;
    std::vector<VARIANT> _values;  // write requests only
    bool _cancelled = false;
    TKind _kind;
};
