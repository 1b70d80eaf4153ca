#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bunch.h"

namespace {

using qv::CComSafeArray;

// A VT_ARRAY|VT_BSTR variant of the names with the given lower bound (owned).
struct Names {
    explicit Names(const std::vector<std::wstring>& names, LONG lowerBound = 0) {
        array.Create(static_cast<ULONG>(names.size()), lowerBound);
        for (size_t i = 0; i < names.size(); ++i)
            array.SetAt(lowerBound + static_cast<LONG>(i), ::SysAllocString(names[i].c_str()), false);
        ::VariantInit(&v);
        v.vt = VT_ARRAY | VT_BSTR;
        v.parray = array.m_psa;
    }
    CComSafeArray<BSTR> array;
    VARIANT v;
};

VARIANT Bytes(const std::string& text) {
    VARIANT v;
    ::VariantInit(&v);
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = ::SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(text.size()));
    memcpy(v.parray->pvData, text.data(), text.size());
    return v;
}

TEST(BunchNames, ReadsFromTheDataBlockWhateverTheLowerBound) {
    Names names({L"first", L"second"}, 5);
    qv::CBunchNames reader;
    ASSERT_EQ(S_OK, reader.Read(names.v));
    ASSERT_EQ(2, reader.Count());
    EXPECT_STREQ(L"first", reader.Name(0));
    EXPECT_STREQ(L"second", reader.Name(1));
}

TEST(BunchNames, RejectsWrongTypesAndEmptyArrays) {
    Names good({L"a"});
    Names empty({});
    VARIANT byref = good.v;
    byref.vt = VT_BYREF | VT_ARRAY | VT_BSTR;
    byref.pparray = &good.array.m_psa;
    VARIANT ints = good.v;
    ints.vt = VT_ARRAY | VT_I4;
    VARIANT nothing;
    ::VariantInit(&nothing);
    VARIANT nullArray = good.v;
    nullArray.parray = nullptr;
    struct Case { const char* what; VARIANT v; } cases[] = {
        {"VT_BYREF", byref}, {"VT_ARRAY|VT_I4", ints}, {"VT_EMPTY", nothing},
        {"no elements", empty.v}, {"null array", nullArray},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qv::CBunchNames reader;
        EXPECT_EQ(E_INVALIDARG, reader.Read(c.v));
    }
}

TEST(BunchContents, CountsMustMatchAndTypesAreExact) {
    CComSafeArray<VARIANT> contents;
    contents.Add(Bytes("one"), false);
    contents.Add(Bytes("two"), false);
    VARIANT v;
    ::VariantInit(&v);
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = contents.m_psa;
    qv::CBunchContents reader;
    EXPECT_EQ(E_INVALIDARG, reader.Read(v, 3));
    EXPECT_EQ(E_INVALIDARG, reader.Read(v, 1));
    VARIANT byref = v;
    byref.vt |= VT_BYREF;
    byref.pparray = &contents.m_psa;
    EXPECT_EQ(E_INVALIDARG, reader.Read(byref, 2));
    EXPECT_EQ(S_OK, reader.Read(v, 2));
}

TEST(BunchContents, OnlyByteArraysCarryBytes) {
    CComSafeArray<VARIANT> contents;
    contents.Add(Bytes("abc"), false);
    VARIANT text;
    ::VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = ::SysAllocString(L"not bytes");
    contents.Add(text, false);
    VARIANT empty;
    ::VariantInit(&empty);
    contents.Add(empty, false);
    contents.Add(Bytes(""), false);
    VARIANT v;
    ::VariantInit(&v);
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = contents.m_psa;

    qv::CBunchContents reader;
    ASSERT_EQ(S_OK, reader.Read(v, 4));
    struct Case { LONG index; std::string bytes; } cases[] = {{0, "abc"}, {1, ""}, {2, ""}, {3, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        DWORD cb = 99;
        const BYTE* pb = nullptr;
        reader.Content(c.index, &cb, &pb);
        ASSERT_EQ(c.bytes.size(), cb);
        if (cb) {
            EXPECT_EQ(c.bytes, std::string(reinterpret_cast<const char*>(pb), cb));
        }
    }
}

TEST(BunchResult, ElementsInOrderWithEmptyForMissing) {
    qv::CBunchResult result;
    result.Add(reinterpret_cast<const BYTE*>("first"), 5);
    result.AddMissing();
    result.Add(nullptr, 0);  // a secret without a buffer
    result.Add(reinterpret_cast<const BYTE*>("x"), 0);  // read, but empty
    VARIANT out;
    ::VariantInit(&out);
    out.vt = VT_BSTR;
    out.bstrVal = ::SysAllocString(L"old");  // cleared before the result goes in
    ASSERT_EQ(S_OK, result.Store(&out));
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, out.vt);
    ASSERT_EQ(4, qv::SafeArrayElementCount(out.parray));
    const VARIANT* items = static_cast<const VARIANT*>(out.parray->pvData);
    ASSERT_EQ(VT_ARRAY | VT_UI1, items[0].vt);
    EXPECT_EQ(0, memcmp("first", items[0].parray->pvData, 5));
    EXPECT_EQ(VT_EMPTY, items[1].vt);
    EXPECT_EQ(VT_EMPTY, items[2].vt);
    ASSERT_EQ(VT_ARRAY | VT_UI1, items[3].vt);
    EXPECT_EQ(0, qv::SafeArrayElementCount(items[3].parray));
    ::VariantClear(&out);
}

TEST(BunchResult, NullDestinationIsEPointer) {
    qv::CBunchResult result;
    result.AddMissing();
    EXPECT_EQ(E_POINTER, result.Store(nullptr));
}

}  // namespace
