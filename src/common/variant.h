// Variant and safe-array holders by containment. Lists of secret names and contents
// cross the interface in these; the several-secrets rules depend on the exact behaviour
// documented per operation.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include "common/handle.h"

namespace qv {

class CComVariant {
public:
    CComVariant() noexcept { ::VariantInit(&m_v); }
    ~CComVariant() { ::VariantClear(&m_v); }
    CComVariant(const CComVariant&) = delete;
    CComVariant& operator=(const CComVariant&) = delete;

    // Copies the array (SafeArrayCopy); the type is its element type | VT_ARRAY. When the
    // copy fails the variant holds VT_ERROR with the code and std::bad_alloc
    // (E_OUTOFMEMORY) or std::invalid_argument is thrown.
    explicit CComVariant(const SAFEARRAY* psa);
    // A VT_BSTR copy of the text (null gives an empty string); throws std::bad_alloc.
    explicit CComVariant(LPCWSTR psz);

    HRESULT Clear() noexcept { return ::VariantClear(&m_v); }
    // Clears pDest (its failure is returned), moves the 16 bytes there and leaves this
    // variant VT_EMPTY. Null pDest gives E_POINTER.
    HRESULT Detach(VARIANT* pDest) noexcept;
    // Clears the held value and hands out its address for an out-parameter.
    VARIANT* Receive() noexcept;

    const VARIANT& Get() const noexcept { return m_v; }
    VARIANT& Get() noexcept { return m_v; }
    VARTYPE Type() const noexcept { return m_v.vt; }

private:
    VARIANT m_v;
};

template <class T> struct SafeArrayTraits;
template <> struct SafeArrayTraits<VARIANT> { static constexpr VARTYPE vt = VT_VARIANT; };
template <> struct SafeArrayTraits<BSTR> { static constexpr VARTYPE vt = VT_BSTR; };
template <> struct SafeArrayTraits<BYTE> { static constexpr VARTYPE vt = VT_UI1; };

// A one-dimensional safe array of T, owned (destroyed with the holder).
template <class T>
class CComSafeArray {
public:
    CComSafeArray() noexcept = default;
    CComSafeArray(const CComSafeArray&) = delete;
    CComSafeArray& operator=(const CComSafeArray&) = delete;

    HRESULT Create(ULONG count = 0, LONG lowerBound = 0) noexcept {
        m_psa.reset(::SafeArrayCreateVector(SafeArrayTraits<T>::vt, lowerBound, count));
        return m_psa ? S_OK : E_OUTOFMEMORY;
    }
    void Destroy() noexcept { m_psa.reset(); }
    // The caller then owns the array.
    SAFEARRAY* Detach() noexcept { return m_psa.release(); }
    // Takes ownership of psa, destroying the array held before.
    void Attach(SAFEARRAY* psa) noexcept { m_psa.reset(psa); }
    // The array, still owned here (null when there is none).
    SAFEARRAY* get() const noexcept { return m_psa.get(); }

    ULONG GetCount() const noexcept { return m_psa ? m_psa.get()->rgsabound[0].cElements : 0; }
    LONG GetLowerBound() const noexcept { return m_psa ? m_psa.get()->rgsabound[0].lLbound : 0; }
    LONG GetUpperBound() const noexcept { return GetLowerBound() + static_cast<LONG>(GetCount()) - 1; }
    T& GetAt(LONG index) const noexcept { return static_cast<T*>(m_psa.get()->pvData)[index - GetLowerBound()]; }

    // Outside the bounds: E_INVALIDARG, array unchanged. With copy a VARIANT is copied with
    // VariantCopyInd (references resolved); without, the old element is cleared and the
    // value moved in as it is.
    HRESULT SetAt(LONG index, const T& value, bool copy = true) noexcept {
        if (!m_psa || index < GetLowerBound() || index > GetUpperBound()) return E_INVALIDARG;
        return Store(GetAt(index), value, copy);
    }

    // Creates the array when there is none, grows it by one and sets the new last element.
    // On failure the array is as it was and a value given without copy stays the caller's.
    HRESULT Add(const T& value, bool copy = true) noexcept {
        HRESULT hr = m_psa ? S_OK : Create(0);
        if (FAILED(hr)) return hr;
        SAFEARRAYBOUND bound{GetCount() + 1, GetLowerBound()};
        hr = ::SafeArrayRedim(m_psa.get(), &bound);
        if (FAILED(hr)) return hr;
        hr = SetAt(GetUpperBound(), value, copy);
        if (FAILED(hr)) {
            bound.cElements--;
            ::SafeArrayRedim(m_psa.get(), &bound);
        }
        return hr;
    }

private:
    static HRESULT Store(VARIANT& slot, const VARIANT& value, bool copy) noexcept {
        if (copy) return ::VariantCopyInd(&slot, const_cast<VARIANT*>(&value));
        if (slot.vt != VT_EMPTY) ::VariantClear(&slot);
        slot = value;
        return S_OK;
    }
    static HRESULT Store(BSTR& slot, const BSTR& value, bool copy) noexcept {
        BSTR next = value;
        if (copy && value) {
            next = ::SysAllocStringByteLen(reinterpret_cast<const char*>(value), ::SysStringByteLen(value));
            if (!next) return E_OUTOFMEMORY;
        }
        ::SysFreeString(slot);
        slot = next;
        return S_OK;
    }
    static HRESULT Store(BYTE& slot, const BYTE& value, bool) noexcept {
        slot = value;
        return S_OK;
    }

    unique_safearray m_psa;
};

}  // namespace qv
