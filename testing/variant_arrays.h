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

// A VT_ARRAY|VT_BSTR of names with the given lower bound, owned.
struct NameArray {
    explicit NameArray(const std::vector<std::wstring>& names, LONG lowerBound = 0) {
        array.Create(static_cast<ULONG>(names.size()), lowerBound);
        for (size_t i = 0; i < names.size(); ++i)
            array.SetAt(lowerBound + static_cast<LONG>(i), ::SysAllocString(names[i].c_str()), false);
        ::VariantInit(&v);
        v.vt = VT_ARRAY | VT_BSTR;
        v.parray = array.get();
    }
    qv::CComSafeArray<BSTR> array;
    VARIANT v;
};

// A VT_ARRAY|VT_VARIANT of byte arrays, owned.
struct ContentArray {
    explicit ContentArray(const std::vector<std::string>& contents) {
        array.Create(0);
        for (const auto& c : contents) {
            VARIANT item;
            ::VariantInit(&item);
            item.vt = VT_ARRAY | VT_UI1;
            item.parray = ::SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(c.size()));
            if (!c.empty()) std::memcpy(item.parray->pvData, c.data(), c.size());
            array.Add(item, false);
        }
        ::VariantInit(&v);
        v.vt = VT_ARRAY | VT_VARIANT;
        v.parray = array.get();
    }
    qv::CComSafeArray<VARIANT> array;
    VARIANT v;
};

// A VT_ARRAY|VT_I4 of zeros, owned: names of the wrong element type.
struct IntArray {
    explicit IntArray(ULONG count) : array(::SafeArrayCreateVector(VT_I4, 0, count)) {
        ::VariantInit(&v);
        v.vt = VT_ARRAY | VT_I4;
        v.parray = array.get();
    }
    qv::unique_safearray array;
    VARIANT v;
};

// The bytes of a VT_ARRAY|VT_UI1 item; another type gives "<vt N>".
inline std::string Bytes(const VARIANT& item) {
    if (item.vt != (VT_ARRAY | VT_UI1)) return "<vt " + std::to_string(item.vt) + ">";
    return std::string(static_cast<const char*>(item.parray->pvData), item.parray->rgsabound[0].cElements);
}

}  // namespace qvtest
