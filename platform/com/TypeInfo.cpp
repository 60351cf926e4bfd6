/*
 * Serves constant type descriptions through a minimal ITypeInfo: each TTypeInfo only refers to a
 * TTypeDesc and builds attributes, names and its one implemented type from it on request.
 * CreateTypeInfo is the entry point. GetImplTypeInfo follows the implType link by creating a new
 * object for that description, so a chain of descriptions is walked one level per call.
 */
#include "platform/com/TypeInfo.h"

#include "platform/com/ComObject.h"

// It has no docString and no implType, so its ITypeInfo reports zero implemented types and gives a
// null doc string.
const TTypeDesc kTypeDescIDispatch = {IID_IDispatch, TKIND_INTERFACE, 0,      0, 0,
                                      u"IDispatch",  nullptr,         nullptr};

namespace {

BSTR AllocOrNull(const char16_t* text) {
    return text == nullptr ? nullptr : SysAllocString(text);
}

class TTypeInfo final : public TComObject<ITypeInfo> {
  public:
    explicit TTypeInfo(const TTypeDesc& desc) : _desc(desc) {}

    // The attribute block is heap-allocated on each call and belongs to the caller until it is
    // passed back to ReleaseTypeAttr, which deletes it; the implemented-type count is 1 exactly
    // when implType is set.
    HRESULT GetTypeAttr(TYPEATTR** ppTypeAttr) override {
        if (ppTypeAttr == nullptr) {
            return E_POINTER;
        }
        *ppTypeAttr = new TYPEATTR{_desc.guid,
                                   0,
                                   _desc.kind,
                                   0,
                                   0,
                                   static_cast<WORD>(_desc.implType != nullptr ? 1 : 0),
                                   _desc.flags,
                                   _desc.majorVersion,
                                   _desc.minorVersion};
        return S_OK;
    }
    void ReleaseTypeAttr(TYPEATTR* pTypeAttr) override { delete pTypeAttr; }
    HRESULT GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                             BSTR* pBstrHelpFile) override {
        if (memid != MEMBERID_NIL) {
            return TYPE_E_ELEMENTNOTFOUND;  // the described types have no members
        }
        // Each requested name or doc string is a fresh BSTR that the caller frees; a null
        // docString yields a null BSTR, not an empty one.
        if (pBstrName != nullptr) {
            *pBstrName = AllocOrNull(_desc.name);
        }
        if (pBstrDocString != nullptr) {
            *pBstrDocString = AllocOrNull(_desc.docString);
        }
        if (pdwHelpContext != nullptr) {
            *pdwHelpContext = 0;
        }
        if (pBstrHelpFile != nullptr) {
            *pBstrHelpFile = nullptr;
        }
        return S_OK;
    }
    HRESULT GetImplTypeInfo(UINT index, ITypeInfo** ppTInfo) override {
        if (ppTInfo == nullptr) {
            return E_POINTER;
        }
        *ppTInfo = nullptr;
        if (index != 0 || _desc.implType == nullptr) {
            return TYPE_E_ELEMENTNOTFOUND;
        }
        return CreateTypeInfo(*_desc.implType, ppTInfo);
    }

  protected:
    IUnknown* GetInterface(REFIID riid) override {
        if (riid == IID_IUnknown || riid == IID_ITypeInfo) {
            return static_cast<ITypeInfo*>(this);
        }
        return nullptr;
    }

  private:
    // Held by reference, not copied: the description must outlive this object and every object
    // obtained from it.
    const TTypeDesc& _desc;
};

}  // namespace

HRESULT CreateTypeInfo(const TTypeDesc& desc, ITypeInfo** ppTInfo) {
    if (ppTInfo == nullptr) {
        return E_POINTER;
    }
    auto* info = new TTypeInfo(desc);
    info->AddRef();
    *ppTInfo = info;
    return S_OK;
}
