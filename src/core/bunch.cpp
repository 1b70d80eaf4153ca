#include "core/bunch.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "common/handle.h"
#include "common/result.h"

namespace qv {
namespace {

// Elements that can be read: a data block, and elements of the size the type says. An
// array a caller built with bounds but no data would otherwise be read through null.
bool HasElementsOf(const SAFEARRAY* psa, ULONG elementSize) noexcept {
    return psa->pvData != nullptr && psa->cbElements == elementSize;
}

// Whether the count elements of elementSize bytes at p lie in committed, readable memory.
// A descriptor may claim more elements than its data block holds (the rest of the
// operation then fails on the size alone); only what is there is read.
bool IsReadable(const void* p, ULONG count, ULONG elementSize) noexcept {
    const ULONGLONG bytes = static_cast<ULONGLONG>(count) * elementSize;
    auto at = reinterpret_cast<ULONG_PTR>(p);
    if (bytes > static_cast<ULONGLONG>(~ULONG_PTR{0} - at)) return false;
    const ULONG_PTR end = at + static_cast<ULONG_PTR>(bytes);
    constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                                PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    while (at < end) {
        MEMORY_BASIC_INFORMATION info{};
        if (::VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof(info)) == 0) return false;
        if (info.State != MEM_COMMIT || (info.Protect & kReadable) == 0 || (info.Protect & PAGE_GUARD) != 0)
            return false;
        at = reinterpret_cast<ULONG_PTR>(info.BaseAddress) + info.RegionSize;
    }
    return true;
}

// The names' count when vSecretNames has the shape CBunchNames reads, else 0.
LONG NameCount(const VARIANT& vSecretNames) noexcept {
    if (vSecretNames.vt != (VT_ARRAY | VT_BSTR) || !vSecretNames.parray) return 0;
    const LONG count = SafeArrayElementCount(vSecretNames.parray);
    return count > 0 && HasElementsOf(vSecretNames.parray, sizeof(BSTR)) ? count : 0;
}

}  // namespace

bool HasNameWithNul(const VARIANT& vSecretNames) noexcept {
    const LONG count = NameCount(vSecretNames);
    const BSTR* names = count ? static_cast<const BSTR*>(vSecretNames.parray->pvData) : nullptr;
    if (!names || !IsReadable(names, static_cast<ULONG>(count), sizeof(BSTR))) return false;
    for (LONG i = 0; i < count; ++i) {
        if (names[i] && ::SysStringLen(names[i]) != ::wcslen(names[i])) return true;
    }
    return false;
}

LONG SafeArrayElementCount(SAFEARRAY* psa) noexcept {
    LONG lower = 0, upper = 0;
    if (FAILED(::SafeArrayGetLBound(psa, 1, &lower)) || FAILED(::SafeArrayGetUBound(psa, 1, &upper))) return 0;
    return upper - lower + 1;
}

HRESULT CBunchNames::Read(const VARIANT& vSecretNames) noexcept {
    const LONG count = NameCount(vSecretNames);
    if (count == 0 || HasNameWithNul(vSecretNames)) return E_INVALIDARG;
    m_psa = vSecretNames.parray;
    m_count = count;
    return S_OK;
}

LPCWSTR CBunchNames::Name(LONG i) const noexcept {
    const BSTR name = Bstr(i);
    return name ? name : L"";
}

HRESULT CBunchContents::Read(const VARIANT& vSecretContents, LONG expectedCount) noexcept {
    if (vSecretContents.vt != (VT_ARRAY | VT_VARIANT)) return E_INVALIDARG;
    LONG count = SafeArrayElementCount(vSecretContents.parray);
    if (count != expectedCount || count <= 0 || !HasElementsOf(vSecretContents.parray, sizeof(VARIANT)))
        return E_INVALIDARG;
    // Checked before anything is written, so a bad element loses nothing.
    const VARIANT* items = static_cast<const VARIANT*>(vSecretContents.parray->pvData);
    for (LONG i = 0; i < count; ++i) {
        if (items[i].vt != (VT_ARRAY | VT_UI1) || !items[i].parray) continue;
        if (SafeArrayElementCount(items[i].parray) > 0 && !HasElementsOf(items[i].parray, 1)) return E_INVALIDARG;
    }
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
    // The byte arrays still held are secret copies: each goes through its wiping owner.
    for (ULONG i = 0; i < m_filled; ++i) {
        VARIANT& item = m_items.GetAt(m_items.GetLowerBound() + static_cast<LONG>(i));
        if (item.vt != (VT_ARRAY | VT_UI1)) continue;
        unique_secret_bytes_array bytes(item.parray);
        item.vt = VT_EMPTY;
        item.parray = nullptr;
    }
}

void CBunchResult::Reallocate(ULONG capacity) {
    CComSafeArray<VARIANT> next;
    if (FAILED(next.Create(capacity))) ThrowComError(E_OUTOFMEMORY);
    // The elements move as they are; the old array, emptied, then frees nothing of theirs.
    if (m_filled) {
        VARIANT* from = &m_items.GetAt(m_items.GetLowerBound());
        std::memcpy(&next.GetAt(0), from, m_filled * sizeof(VARIANT));
        std::memset(from, 0, m_filled * sizeof(VARIANT));
    }
    m_items.Destroy();
    m_items.Attach(next.Detach());
}

void CBunchResult::Reserve(ULONG count) {
    if (count > m_items.GetCount() || !m_items.get()) Reallocate(std::max(count, m_filled));
}

VARIANT& CBunchResult::NextSlot() {
    if (m_filled == m_items.GetCount()) Reallocate(m_filled ? 2 * m_filled : 8);
    return m_items.GetAt(m_items.GetLowerBound() + static_cast<LONG>(m_filled));
}

void CBunchResult::AddMissing() {
    NextSlot();  // created VT_EMPTY
    ++m_filled;
}

void CBunchResult::Add(const BYTE* pb, DWORD cb) {
    if (!pb) return AddMissing();
    unique_secret_bytes_array bytes(::SafeArrayCreateVector(VT_UI1, 0, cb));
    if (!bytes) ThrowComError(E_OUTOFMEMORY);
    if (cb) std::memcpy(bytes.get()->pvData, pb, cb);
    // The slot is made before the copy is handed over: a copy that finds no room is wiped.
    VARIANT& slot = NextSlot();
    slot.vt = VT_ARRAY | VT_UI1;
    slot.parray = bytes.release();
    ++m_filled;
}

HRESULT CBunchResult::Store(VARIANT* pvSecretContents) {
    if (!pvSecretContents) return E_POINTER;
    // Exactly the elements added: a reservation larger than what came is not handed out.
    if (!m_items.get() || m_items.GetCount() != m_filled) Reallocate(m_filled);
    // The array itself moves out, so no second copy of the secrets is made; when the old
    // content cannot be cleared the copies stay here and are wiped with the holder.
    const HRESULT hr = ::VariantClear(pvSecretContents);
    if (FAILED(hr)) return hr;
    pvSecretContents->vt = VT_ARRAY | VT_VARIANT;
    pvSecretContents->parray = m_items.Detach();
    m_filled = 0;
    return S_OK;
}

}  // namespace qv
