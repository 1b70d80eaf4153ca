/*
 * Checks who owns what when variants and safe arrays are moved, copied, replaced or refused.
 * Reference counts on a fake COM object show when an old value is released, and comparing types,
 * bounds and pointers tells a real copy from a shared one. One test runs its cases twice, the
 * second time with a substitute for a system function, so that the element type comes out right
 * under both platform answers.
 */
#include <gtest/gtest.h>

#include <memory>

#include "common/variant.h"
#include "testing/fake_unknown.h"
#include "testing/import_patch.h"

namespace {

using qv::CComSafeArray;
using qv::CComVariant;

// An integer variant owns nothing, so it can be passed by value and dropped without VariantClear.
VARIANT I4(LONG v) {
    VARIANT x;
    ::VariantInit(&x);
    x.vt = VT_I4;
    x.lVal = v;
    return x;
}

TEST(ComVariant, DetachClearsTheDestinationFirst) {
    qvtest::FakeUnknown unknown;
    VARIANT dest;
    ::VariantInit(&dest);
    dest.vt = VT_UNKNOWN;
    dest.punkVal = &unknown;
    // The count goes from 1 to 2 here, and clearing the destination during the detach must bring
    // it back to 1.
    unknown.AddRef();  // the destination's reference
    CComVariant source(L"moved");
    // The string itself moves: the source ends up empty and the destination owns the BSTR, which
    // is why the test clears it at the end.
    ASSERT_EQ(S_OK, source.Detach(&dest));
    EXPECT_EQ(1, unknown.refs);  // cleared before the move
    EXPECT_EQ(VT_BSTR, dest.vt);
    EXPECT_STREQ(L"moved", dest.bstrVal);
    EXPECT_EQ(VT_EMPTY, source.Type());
    ::VariantClear(&dest);
}

TEST(ComVariant, DetachIntoNullIsEPointer) {
    CComVariant source(L"kept");
    EXPECT_EQ(E_POINTER, source.Detach(nullptr));
    EXPECT_EQ(VT_BSTR, source.Type());
}

TEST(ComVariant, FromSafeArrayCopiesWithElementType) {
    CComSafeArray<BYTE> bytes;
    // Three elements from lower bound 5. The unusual bound shows whether the copy keeps the
    // array's shape or starts again at 0.
    ASSERT_EQ(S_OK, bytes.Create(3, 5));
    CComVariant v(bytes.get());
    EXPECT_EQ(VT_ARRAY | VT_UI1, v.Type());
    // The variant must hold an array of its own, as both objects would otherwise destroy the same
    // one.
    EXPECT_NE(bytes.get(), v.Get().parray);
    LONG lower = 0;
    ::SafeArrayGetLBound(v.Get().parray, 1, &lower);
    EXPECT_EQ(5, lower);
}

// Windows' SafeArrayGetVartype reports VT_UNKNOWN for every array that carries an
// interface identifier, the IDispatch arrays included; Wine's reports VT_DISPATCH for
// those itself. Windows' answer, put in through this executable's import.
HRESULT WINAPI WindowsGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (!psa || !pvt) return E_INVALIDARG;
    // The order matters: an array with an interface identifier answers VT_UNKNOWN before its
    // element type is looked at. The DWORD just ahead of the descriptor holds the element type
    // only when FADF_HAVEVARTYPE is set, so it is read under that flag alone.
    if (psa->fFeatures & FADF_RECORD) *pvt = VT_RECORD;
    else if (psa->fFeatures & FADF_HAVEIID) *pvt = VT_UNKNOWN;
    else if (psa->fFeatures & FADF_HAVEVARTYPE) *pvt = static_cast<VARTYPE>(reinterpret_cast<const DWORD*>(psa)[-1]);
    else return E_INVALIDARG;
    return S_OK;
}

TEST(ComVariant, FromUnknownArrayWithDispatchFeatureIsDispatch) {
    struct Case { const char* what; VARTYPE created; VARTYPE expected; } cases[] = {
        {"IDispatch array", VT_DISPATCH, VT_DISPATCH},
        {"IUnknown array", VT_UNKNOWN, VT_UNKNOWN},
        {"byte array", VT_UI1, VT_UI1},
    };
    for (bool windowsAnswer : {false, true}) {
        // Declared inside the loop, so the patch lives for one pass, across its three cases.
        std::unique_ptr<qvtest::ImportPatch> patch;
        if (windowsAnswer) {
            patch = std::make_unique<qvtest::ImportPatch>(::GetModuleHandleW(nullptr), "oleaut32.dll",
                                                          "SafeArrayGetVartype",
                                                          reinterpret_cast<void*>(&WindowsGetVartype));
            ASSERT_TRUE(patch->applied());
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (windowsAnswer ? ", Windows' answer" : ", the platform's answer"));
            const qv::unique_safearray psa(::SafeArrayCreateVector(c.created, 0, 1));
            ASSERT_TRUE(psa);
            // Without this check the test could pass with a patch that has no effect, since the
            // platform may report VT_DISPATCH itself.
            if (windowsAnswer && c.created == VT_DISPATCH) {
                VARTYPE reported = VT_EMPTY;
                ASSERT_EQ(S_OK, ::SafeArrayGetVartype(psa.get(), &reported));
                ASSERT_EQ(VT_UNKNOWN, reported) << "the patch must give the answer the rule is for";
            }
            CComVariant v(psa.get());
            // Under the substitute both interface arrays report VT_UNKNOWN, so the reported type
            // alone cannot tell these cases apart.
            EXPECT_EQ(VT_ARRAY | c.expected, v.Type());
        }
    }
}

TEST(ComVariant, FailedCopyThrowsAndHoldsTheError) {
    // The cast selects the constructor taking a safe array; a bare nullptr does not name a type.
    EXPECT_THROW(CComVariant v(static_cast<const SAFEARRAY*>(nullptr)), std::exception);
}

TEST(ComSafeArray, AddGrowsByOne) {
    CComSafeArray<VARIANT> items;
    // No array exists until the first element is added.
    EXPECT_EQ(nullptr, items.get());
    for (LONG i = 0; i < 3; ++i) {
        ASSERT_EQ(S_OK, items.Add(I4(10 + i)));
        EXPECT_EQ(static_cast<ULONG>(i + 1), items.GetCount());
    }
    EXPECT_EQ(12, items.GetAt(2).lVal);
}

TEST(ComSafeArray, SetOutsideTheBoundsIsInvalidArgAndChangesNothing) {
    CComSafeArray<VARIANT> items;
    ASSERT_EQ(S_OK, items.Add(I4(1)));
    ASSERT_EQ(S_OK, items.Add(I4(2)));
    // With two elements the valid indexes are 0 and 1: -1 lies below them, 2 is the first one past
    // the end and 3 is further out.
    for (LONG index : {-1L, 2L, 3L}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(E_INVALIDARG, items.SetAt(index, I4(99)));
    }
    EXPECT_EQ(2u, items.GetCount());
    EXPECT_EQ(1, items.GetAt(0).lVal);
    EXPECT_EQ(2, items.GetAt(1).lVal);
}

TEST(ComSafeArray, SetWithCopyResolvesReferences) {
    LONG target = 42;
    VARIANT ref;
    ::VariantInit(&ref);
    ref.vt = VT_BYREF | VT_I4;
    ref.plVal = &target;
    CComSafeArray<VARIANT> items;
    // Copying follows the reference, so the element holds 42 itself and no longer depends on the
    // local variable.
    ASSERT_EQ(S_OK, items.Add(ref, true));
    EXPECT_EQ(VT_I4, items.GetAt(0).vt);
    EXPECT_EQ(42, items.GetAt(0).lVal);
    // Without copying, the element keeps pointing at the local variable.
    ASSERT_EQ(S_OK, items.SetAt(0, ref, false));  // moved in unchanged
    EXPECT_EQ(VT_BYREF | VT_I4, items.GetAt(0).vt);
    items.GetAt(0).vt = VT_EMPTY;  // not ours to clear
}

TEST(ComSafeArray, SetWithoutCopyClearsTheOldElement) {
    qvtest::FakeUnknown unknown;
    VARIANT held;
    ::VariantInit(&held);
    held.vt = VT_UNKNOWN;
    // The variant borrows the initial reference without adding one.
    held.punkVal = &unknown;
    CComSafeArray<VARIANT> items;
    ASSERT_EQ(S_OK, items.Add(held, true));  // copy: AddRef
    EXPECT_EQ(2, unknown.refs);
    // Overwriting must release the reference taken by the copy, taking the count from 2 back to 1.
    ASSERT_EQ(S_OK, items.SetAt(0, I4(7), false));
    EXPECT_EQ(1, unknown.refs);
}

}  // namespace
