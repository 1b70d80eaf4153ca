// The arrays of a several-secrets call, as a caller builds them: names and contents in
// VARIANTs that own their arrays, and the bytes of one item read back.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/variant.h"

namespace qvtest {

// A VARIANT of type VT_ARRAY | elements that refers to psa; whoever holds psa owns it.
inline VARIANT ArrayVariant(VARTYPE elements, SAFEARRAY* psa) {
    VARIANT v;
    ::VariantInit(&v);
    v.vt = VT_ARRAY | elements;
    v.parray = psa;
    return v;
}

// A new VT_ARRAY|VT_UI1 of the bytes, for an array that takes it without a copy.
inline VARIANT ByteItem(const std::string& bytes) {
    VARIANT item = ArrayVariant(VT_UI1, ::SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size())));
    if (!bytes.empty()) std::memcpy(item.parray->pvData, bytes.data(), bytes.size());
    return item;
}

// A VT_ARRAY|VT_BSTR of names with the given lower bound, owned; each BSTR is as long as
// its string, NULs inside included.
struct NameArray {
    explicit NameArray(const std::vector<std::wstring>& names, LONG lowerBound = 0) {
        array.Create(static_cast<ULONG>(names.size()), lowerBound);
        for (size_t i = 0; i < names.size(); ++i)
            array.SetAt(lowerBound + static_cast<LONG>(i),
                        ::SysAllocStringLen(names[i].data(), static_cast<UINT>(names[i].size())), false);
        v = ArrayVariant(VT_BSTR, array.get());
    }
    qv::CComSafeArray<BSTR> array;
    VARIANT v;
};

// A VT_ARRAY|VT_VARIANT of byte arrays, owned. Made at its size at once: Wine's
// SafeArrayRedim keeps 16 bytes of heap per call, which a loop would count against the
// component.
struct ContentArray {
    explicit ContentArray(const std::vector<std::string>& contents) {
        array.Create(static_cast<ULONG>(contents.size()));
        for (size_t i = 0; i < contents.size(); ++i) array.SetAt(static_cast<LONG>(i), ByteItem(contents[i]), false);
        v = ArrayVariant(VT_VARIANT, array.get());
    }
    qv::CComSafeArray<VARIANT> array;
    VARIANT v;
};

// A VT_ARRAY|VT_I4 of zeros, owned: names of the wrong element type.
struct IntArray {
    explicit IntArray(ULONG count)
        : array(::SafeArrayCreateVector(VT_I4, 0, count)), v(ArrayVariant(VT_I4, array.get())) {}
    qv::unique_safearray array;
    VARIANT v;
};

// The bytes of a VT_ARRAY|VT_UI1 item; another type gives "<vt N>".
inline std::string Bytes(const VARIANT& item) {
    if (item.vt != (VT_ARRAY | VT_UI1)) return "<vt " + std::to_string(item.vt) + ">";
    return std::string(static_cast<const char*>(item.parray->pvData), item.parray->rgsabound[0].cElements);
}

}  // namespace qvtest
