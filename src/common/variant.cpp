/*
 * Fills and empties a single VARIANT whose vt tag decides what gets freed, so ownership changes
 * hands by setting or dropping that tag.
 */
#include "common/variant.h"

#include <new>
#include <stdexcept>

namespace qv {

CComVariant::CComVariant(const SAFEARRAY* psa) {
    ::VariantInit(&m_v);
    // Held apart until the checks pass, because ~CComVariant does not run when this constructor
    // throws.
    unique_safearray copy;
    HRESULT hr = ::SafeArrayCopy(const_cast<SAFEARRAY*>(psa), copy.put());
    VARTYPE vt = VT_EMPTY;
    if (SUCCEEDED(hr)) hr = ::SafeArrayGetVartype(copy.get(), &vt);
    if (FAILED(hr)) {
        copy.reset();
        m_v.vt = VT_ERROR;
        m_v.scode = hr;
        if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
        throw std::invalid_argument("SafeArrayCopy");
    }
    // An IUnknown array that carries the dispatch feature counts as IDispatch.
    const USHORT features = copy.get()->fFeatures;
    if (vt == VT_UNKNOWN && (features & FADF_HAVEIID) && (features & FADF_DISPATCH)) vt = VT_DISPATCH;
    m_v.vt = static_cast<VARTYPE>(vt | VT_ARRAY);
    m_v.parray = copy.release();
}

CComVariant::CComVariant(LPCWSTR psz) {
    ::VariantInit(&m_v);
    BSTR b = ::SysAllocString(psz ? psz : L"");
    if (!b) throw std::bad_alloc();
    m_v.vt = VT_BSTR;
    m_v.bstrVal = b;
}

HRESULT CComVariant::Detach(VARIANT* pDest) noexcept {
    if (!pDest) return E_POINTER;
    HRESULT hr = ::VariantClear(pDest);
    if (FAILED(hr)) return hr;
    *pDest = m_v;
    // The bitwise copy moved ownership, so only the tag is dropped; VariantClear here would free
    // what pDest now holds.
    m_v.vt = VT_EMPTY;
    return S_OK;
}

VARIANT* CComVariant::Receive() noexcept {
    ::VariantClear(&m_v);
    return &m_v;
}

}  // namespace qv
