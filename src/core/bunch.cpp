#include "core/bunch.h"

#include <cstring>

#include "common/result.h"

namespace qv {

LONG SafeArrayElementCount(SAFEARRAY* psa) noexcept {
    LONG lower = 0, upper = 0;
    if (FAILED(::SafeArrayGetLBound(psa, 1, &lower)) || FAILED(::SafeArrayGetUBound(psa, 1, &upper))) return 0;
    return upper - lower + 1;
}

HRESULT CBunchNames::Read(const VARIANT& vSecretNames) noexcept {
    if (vSecretNames.vt != (VT_ARRAY | VT_BSTR)) return E_INVALIDARG;
    LONG count = SafeArrayElementCount(vSecretNames.parray);
    if (count <= 0) return E_INVALIDARG;
    m_psa = vSecretNames.parray;
    m_count = count;
    return S_OK;
}

HRESULT CBunchContents::Read(const VARIANT& vSecretContents, LONG expectedCount) noexcept {
    if (vSecretContents.vt != (VT_ARRAY | VT_VARIANT)) return E_INVALIDARG;
    LONG count = SafeArrayElementCount(vSecretContents.parray);
    if (count != expectedCount) return E_INVALIDARG;
    m_psa = vSecretContents.parray;
    m_count = count;
    return S_OK;
}

void CBunchContents::Content(LONG i, DWORD* pcb, const BYTE** ppb) const noexcept {
    const VARIANT& item = static_cast<const VARIANT*>(m_psa->pvData)[i];
    *pcb = 0;
    *ppb = nullptr;
    if (item.vt != (VT_ARRAY | VT_UI1) || !item.parray) return;
    LONG count = SafeArrayElementCount(item.parray);
    if (count <= 0) return;
    *pcb = static_cast<DWORD>(count);
    *ppb = static_cast<const BYTE*>(item.parray->pvData);
}

CBunchResult::~CBunchResult() {
    for (ULONG i = 0; i < m_items.GetCount(); ++i) {
        const VARIANT& item = static_cast<const VARIANT*>(m_items.m_psa->pvData)[i];
        if (item.vt == (VT_ARRAY | VT_UI1) && item.parray && item.parray->pvData)
            ::SecureZeroMemory(item.parray->pvData, item.parray->rgsabound[0].cElements);
    }
}

void CBunchResult::AddMissing() {
    VARIANT empty;
    ::VariantInit(&empty);
    CheckResult(m_items.Add(empty, false));
}

void CBunchResult::Add(const BYTE* pb, DWORD cb) {
    if (!pb) return AddMissing();
    CComSafeArray<BYTE> bytes;
    CheckResult(bytes.Create(cb));
    if (cb) std::memcpy(bytes.m_psa->pvData, pb, cb);
    VARIANT item;
    ::VariantInit(&item);
    item.vt = VT_ARRAY | VT_UI1;
    item.parray = bytes.Detach();
    // Moved in: the result array owns the bytes from here.
    HRESULT hr = m_items.Add(item, false);
    if (FAILED(hr)) {
        ::VariantClear(&item);
        ThrowComError(hr);
    }
}

HRESULT CBunchResult::Store(VARIANT* pvSecretContents) {
    if (!m_items.m_psa) CheckResult(m_items.Create(0));
    if (!pvSecretContents) return E_POINTER;
    const HRESULT hr = ::VariantClear(pvSecretContents);
    // Moved, not copied: an array that is not handed out stays here and is wiped.
    if (FAILED(hr)) return hr;
    pvSecretContents->vt = VT_ARRAY | VT_VARIANT;
    pvSecretContents->parray = m_items.Detach();
    return S_OK;
}

}  // namespace qv
