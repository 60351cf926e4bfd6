/*
 * Provides a test client's data callback that records each data-change, read-completion and
 * write-completion call as a plain copy: handles, values (as a number or as text), qualities,
 * times and errors. The group's callbacks go in through the interface methods, the calls are
 * stored under a mutex, and tests read them with Calls or drain them with Take. When onCall is set
 * it runs after storing, outside the lock, so it may itself call Calls, Take or the group. Cancel
 * completions are accepted but not recorded.
 */
#pragma once

#include "server/opc/opc_da.h"

#include "platform/com/ComObject.h"

#include <QString>

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

// A client's data-callback sink that records every call with a copy of what it was given. onCall,
// when set, runs inside the callback (after the call was recorded).
class TDataSink final : public TComObject<IOPCDataCallback> {
  public:
    enum TKind { kDataChange, kReadComplete, kWriteComplete };
    struct TEntry {
        OPCHANDLE handle = 0;
        VARTYPE vt = VT_EMPTY;
        double number = 0;  // the value as a number, when it is one
        QString text;       // the value of a VT_BSTR
        WORD quality = 0;
        FILETIME time{};
        HRESULT error = S_OK;
    };
    struct TCall {
        TKind kind;
        DWORD transId;
        OPCHANDLE group;
        HRESULT master;       // hrMasterquality, or hrMastererr of a write completion
        HRESULT masterError;  // hrMastererror of value callbacks
        std::vector<TEntry> entries;
        bool nullArrays;  // every array pointer was null
    };

    // Returns a copy and leaves the recorded calls in place.
    std::vector<TCall> Calls() {
        std::lock_guard<std::mutex> g(_mutex);
        return _calls;
    }
    std::vector<TCall> Take() {
        std::lock_guard<std::mutex> g(_mutex);
        // Hands back everything recorded so far and leaves the list empty, so the next Take sees
        // only later calls.
        return std::exchange(_calls, {});
    }
    // Called with each recorded call, outside the mutex, so it may read or take calls without
    // deadlocking.
    std::function<void(const TCall&)> onCall;

    HRESULT OnDataChange(DWORD transId, OPCHANDLE group, HRESULT quality, HRESULT error, DWORD count,
                         OPCHANDLE* handles, VARIANT* values, WORD* qualities, FILETIME* times,
                         HRESULT* errors) override {
        return Values(kDataChange, transId, group, quality, error, count, handles, values, qualities, times,
                      errors);
    }
    HRESULT OnReadComplete(DWORD transId, OPCHANDLE group, HRESULT quality, HRESULT error, DWORD count,
                           OPCHANDLE* handles, VARIANT* values, WORD* qualities, FILETIME* times,
                           HRESULT* errors) override {
        return Values(kReadComplete, transId, group, quality, error, count, handles, values, qualities, times,
                      errors);
    }
    HRESULT OnWriteComplete(DWORD transId, OPCHANDLE group, HRESULT error, DWORD count, OPCHANDLE* handles,
                            HRESULT* errors) override {
        // Write completions have no master quality, so the write's master error fills master and
        // masterError stays S_OK.
        TCall call{kWriteComplete, transId, group, error, S_OK, {}, handles == nullptr && errors == nullptr};
        for (DWORD i = 0; i < count; ++i) {
            TEntry e;
            e.handle = handles[i];
            e.error = errors[i];
            call.entries.push_back(e);
        }
        return Record(std::move(call));
    }
    // Accepted but not recorded, so a cancellation never shows up in Calls or Take.
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

  protected:
    IUnknown* GetInterface(REFIID riid) override {
        // Answers only for IUnknown and IOPCDataCallback; any other interface gives null.
        return riid == IID_IUnknown || riid == IID_IOPCDataCallback ? static_cast<IOPCDataCallback*>(this)
                                                                    : nullptr;
    }

  private:
    HRESULT Values(TKind kind, DWORD transId, OPCHANDLE group, HRESULT quality, HRESULT error, DWORD count,
                   OPCHANDLE* handles, VARIANT* values, WORD* qualities, FILETIME* times, HRESULT* errors) {
        TCall call{kind,
                   transId,
                   group,
                   quality,
                   error,
                   {},
                   handles == nullptr && values == nullptr && qualities == nullptr && times == nullptr &&
                       errors == nullptr};
        // Every array is indexed up to count, so a zero count with null arrays records no entry.
        for (DWORD i = 0; i < count; ++i) {
            TEntry e;
            e.handle = handles[i];
            e.vt = values[i].vt;
            if (values[i].vt == VT_BSTR) {
                e.text = QString::fromUtf16(values[i].bstrVal);
            } else {
                VARIANT number;
                VariantInit(&number);
                // Any value that converts to VT_R8 is kept as a number (VT_I4 7 becomes 7.0); a
                // failed conversion leaves number at 0. The converted VARIANT holds a double, so
                // it needs no clearing.
                if (VariantChangeType(&number, &values[i], 0, VT_R8) == S_OK) {
                    e.number = number.dblVal;
                }
            }
            e.quality = qualities[i];
            e.time = times[i];
            e.error = errors[i];
            call.entries.push_back(e);
        }
        return Record(std::move(call));
    }
    // The lock covers only the push, so onCall runs with the mutex released.
    HRESULT Record(TCall call) {
        {
            std::lock_guard<std::mutex> g(_mutex);
            _calls.push_back(call);
        }
        if (onCall) {
            onCall(call);
        }
        return S_OK;
    }

    std::mutex _mutex;
    std::vector<TCall> _calls;
};
