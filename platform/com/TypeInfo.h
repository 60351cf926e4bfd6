#pragma once

// Static type information for the automation face of objects of this layer: a type is described
// once as a constant and served through ITypeInfo.

#include "platform/com/ComInterfaces.h"

struct TTypeDesc {
    GUID guid;
    TYPEKIND kind;
    WORD flags;  // TYPEFLAGS
    WORD majorVersion;
    WORD minorVersion;
    const char16_t* name;
    const char16_t* docString;  // may be null
    const TTypeDesc* implType;  // the base interface, or a coclass's default interface; may be null
};

// TYPEFLAGS used by the descriptions.
inline constexpr WORD TYPEFLAG_FAPPOBJECT = 0x01;
inline constexpr WORD TYPEFLAG_FCANCREATE = 0x02;
inline constexpr WORD TYPEFLAG_FHIDDEN = 0x10;
inline constexpr WORD TYPEFLAG_FPREDECLID = 0x08;
inline constexpr WORD TYPEFLAG_FDUAL = 0x40;
inline constexpr WORD TYPEFLAG_FOLEAUTOMATION = 0x100;
inline constexpr WORD TYPEFLAG_FDISPATCHABLE = 0x1000;

// The type of IDispatch itself (base of dual interfaces).
extern const TTypeDesc kTypeDescIDispatch;

// A new ITypeInfo (with one reference) for desc, which must outlive it.
HRESULT CreateTypeInfo(const TTypeDesc& desc, ITypeInfo** ppTInfo);
