#include "common/variant.h"

#include <new>
#include <stdexcept>

namespace qv {

CComVariant::CComVariant(const SAFEARRAY* psa) {
    ::VariantInit(&m_v);
    SAFEARRAY* copy = nullptr;
    HRESULT hr = ::SafeArrayCopy(const_cast<SAFEARRAY*>(psa), &copy);
    VARTYPE vt = VT_EMPTY;
    if (SUCCEEDED(hr)) hr = ::SafeArrayGetVartype(copy, &vt);
    if (FAILED(hr)) {
        if (copy) ::SafeArrayDestroy(copy);
        m_v.vt = VT_ERROR;
        m_v.scode = hr;
        if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
        throw std::invalid_argument("SafeArrayCopy");
    }
    // An IUnknown array that carries the dispatch feature counts as IDispatch.
    if (vt == VT_UNKNOWN && (copy->fFeatures & FADF_HAVEIID) && (copy->fFeatures & FADF_DISPATCH)) vt = VT_DISPATCH;
    m_v.vt = static_cast<VARTYPE>(vt | VT_ARRAY);
    m_v.parray = copy;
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
    m_v.vt = VT_EMPTY;
    return S_OK;
}

VARIANT* CComVariant::Receive() noexcept {
    ::VariantClear(&m_v);
    return &m_v;
}

}  // namespace qv
