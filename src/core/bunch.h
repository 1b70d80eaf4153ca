// The several-secrets rules, written once for every back-end: reading the names and
// contents passed in, and building the result array.
#pragma once
#include <windows.h>
#include <oleauto.h>
#include "common/variant.h"

namespace qv {

// Element count of dimension 1 from its bounds; 0 when a bound query fails.
LONG SafeArrayElementCount(SAFEARRAY* psa) noexcept;

// Whether vSecretNames, of the shape CBunchNames reads, holds a BSTR whose length
// (SysStringLen) reaches past a NUL inside it: the text before the NUL would name
// another secret. The several-secrets operations refuse such names with E_INVALIDARG
// before anything is verified or written. False for any other VARIANT, and for a data
// block smaller than the count claims (the names are not read then).
bool HasNameWithNul(const VARIANT& vSecretNames) noexcept;

// The names of vSecretNames: exactly VT_ARRAY|VT_BSTR with at least one element and a
// data block of BSTRs, and no name with a NUL inside (above), else E_INVALIDARG. The
// i-th name is the i-th BSTR of the data block, whatever the lower bound; a null BSTR is
// the empty name, as in OLE Automation.
// The names belong to the caller's array, which must outlive this object.
class CBunchNames {
public:
    HRESULT Read(const VARIANT& vSecretNames) noexcept;
    LONG Count() const noexcept { return m_count; }
    LPCWSTR Name(LONG i) const noexcept;
    // The i-th BSTR as the caller gave it (null stays null), for a service that takes BSTRs.
    BSTR Bstr(LONG i) const noexcept { return static_cast<const BSTR*>(m_psa->pvData)[i]; }

private:
    SAFEARRAY* m_psa = nullptr;
    LONG m_count = 0;
};

// The contents of vSecretContents: exactly VT_ARRAY|VT_VARIANT with the names' count and
// a data block of VARIANTs, else E_INVALIDARG. A VT_ARRAY|VT_UI1 element gives its bytes
// (E_INVALIDARG when it has elements but no data block of bytes); any other element, and
// one without an array, is an empty content.
class CBunchContents {
public:
    HRESULT Read(const VARIANT& vSecretContents, LONG expectedCount) noexcept;
    LONG Count() const noexcept { return m_count; }
    void Content(LONG i, DWORD* pcb, const BYTE** ppb) const noexcept;

private:
    SAFEARRAY* m_psa = nullptr;
    LONG m_count = 0;
};

// The arguments of a several-secrets write: names and contents read by the rules above.
// WriteEach calls write(name, pb, cb) -> LONG (a Win32 code) for each name in order and
// stops at the first failure, whose code it returns: what was written before stays
// written, nothing after it is tried.
class CBunchWrite {
public:
    // E_INVALIDARG when the names or the contents break their rules.
    HRESULT Read(const VARIANT& vSecretNames, const VARIANT& vSecretContents) noexcept {
        if (FAILED(m_names.Read(vSecretNames)) || FAILED(m_contents.Read(vSecretContents, m_names.Count())))
            return E_INVALIDARG;
        return S_OK;
    }
    template <class Write>
    LONG WriteEach(Write&& write) const {
        LONG rc = ERROR_SUCCESS;
        for (LONG i = 0; i < m_names.Count() && rc == ERROR_SUCCESS; ++i) {
            DWORD cb = 0;
            const BYTE* pb = nullptr;
            m_contents.Content(i, &cb, &pb);
            rc = write(m_names.Name(i), pb, cb);
        }
        return rc;
    }

private:
    CBunchNames m_names;
    CBunchContents m_contents;
};

// Collects one element per name, in order, and stores the VT_ARRAY|VT_VARIANT result.
// The array is made at its final size when the count is known (Reserve, AddEach) and
// filled in place: the test platform's SafeArrayDestroy does not free data that
// SafeArrayRedim grew, and growing by one copies the whole array each time. Without a
// reservation it grows by doubling, and Store hands out an array of exactly the elements
// added.
class CBunchResult {
public:
    CBunchResult() = default;
    // Wipes the bytes still held (secret copies), also when Store could not hand them out.
    ~CBunchResult();
    CBunchResult(const CBunchResult&) = delete;
    CBunchResult& operator=(const CBunchResult&) = delete;

    // Room for count elements in all, so that adding up to that many makes no further
    // array. Raises E_OUTOFMEMORY as _com_error; what was added stays.
    void Reserve(ULONG count);
    // A secret that was not read (null buffer) gives VT_EMPTY; otherwise a VT_ARRAY|VT_UI1
    // copy of the bytes (no elements for cb 0). Raises E_OUTOFMEMORY as _com_error; a copy
    // that could not be added is wiped.
    void Add(const BYTE* pb, DWORD cb);
    void AddMissing();
    // One element per name, in order: read(name, content) -> LONG (a Win32 code) fills a
    // Content (Data(), Size()); a secret that cannot be read (missing, mistyped,
    // undecryptable) is simply not read and gives VT_EMPTY. Reserves the names' count first.
    template <class Content, class Names, class Read>
    void AddEach(const Names& names, Read&& read) {
        Reserve(m_filled + static_cast<ULONG>(names.Count()));
        for (LONG i = 0; i < names.Count(); ++i) {
            Content content;
            if (read(names.Name(i), content) == ERROR_SUCCESS)
                Add(content.Data(), content.Size());
            else
                AddMissing();
        }
    }
    // Clears *pvSecretContents and moves the array there; null gives E_POINTER. The
    // result of that clear (or S_OK) is returned; on failure *pvSecretContents is what the
    // failed clear left and the copies stay here. Raises E_OUTOFMEMORY as _com_error,
    // *pvSecretContents untouched, when the array of exactly the elements added cannot be
    // made.
    HRESULT Store(VARIANT* pvSecretContents);

private:
    // The next free element, making room when the array is full.
    VARIANT& NextSlot();
    // Moves the elements added into a new array of capacity elements.
    void Reallocate(ULONG capacity);

    CComSafeArray<VARIANT> m_items;
    ULONG m_filled = 0;  // elements added; the rest of the array is VT_EMPTY
};

}  // namespace qv
