// What both fingerprint back-ends share: guards that release a service resource through
// the service's own function, the bunch entry array, and the move of a secret out of the
// Windows-password store.
#pragma once
#include <windows.h>

#include <memory>
#include <type_traits>

#include "common/handle.h"
#include "common/outside_call.h"
#include "core/bunch.h"
#include "fingerprint/fingerprint_service.h"
#include "store/secret_store.h"

namespace qv {

// Releases a service resource through the service's function found at run time, inside
// the outside-call frame. A release runs on every exit, so a fault in it is contained
// and dropped: the operation's own result stands.
template <class Fn>
struct ServiceRelease {
    Fn pfn = nullptr;
    const char* pszCallName = "";
    template <class T>
    void operator()(T value) const noexcept {
        if (!pfn) return;
        try {
            CallOutside(pszCallName, [&] { return pfn(value); });
        } catch (...) {
        }
    }
};

// The authentication handle of one operation (QVFPDestroyAuthentication) and a buffer
// the service handed out (QVFPBufferFree).
using unique_service_handle = unique_any_with<QVFP_HANDLE, ServiceRelease<PFN_QVFPDestroyAuthentication>>;
using unique_service_buffer = unique_any_with<void*, ServiceRelease<PFN_QVFPBufferFree>>;

// A blob of the caller's bytes, which the service only reads.
inline QVFP_BLOB InBlob(const BYTE* pb, DWORD cb) noexcept {
    QVFP_BLOB blob;
    blob.cbData = cb;
    blob.pbData = const_cast<BYTE*>(pb);
    return blob;
}

inline unique_service_buffer ServiceBuffer(PFN_QVFPBufferFree pfnFree, void* pBuffer = nullptr) noexcept {
    return unique_service_buffer(pBuffer, {pfnFree, "QVFPBufferFree"});
}

// The buffer handed to the caller for an empty secret the service gave no buffer for
// (QVStoreMan.h promises one all the same). It is the component's own: FreeSecretContent
// does not hand it to the service.
BYTE* EmptySecretBuffer() noexcept;
// Hands a secret the service read to the caller: its size and buffer, the buffer staying
// the service's until FreeSecretContent; an empty secret without a buffer gets
// EmptySecretBuffer. A size without a buffer is no secret: E_UNEXPECTED, nothing written.
HRESULT HandOutSecret(const QVFP_BLOB& blob, DWORD* pcbSecretContent, BYTE** ppbSecretContent) noexcept;

// The entries of one bunch read, one per name, zeroed and named with the caller's BSTRs
// as they are (a null BSTR stays null). Whatever data the service put in them is zeroed
// and handed back to it with QVFPBufferFree (once per entry, null data included) when the
// array goes, on every path.
class CSecretBunchEntries {
public:
    explicit CSecretBunchEntries(PFN_QVFPBufferFree pfnBufferFree) noexcept : m_pfnBufferFree(pfnBufferFree) {}
    ~CSecretBunchEntries();
    CSecretBunchEntries(const CSecretBunchEntries&) = delete;
    CSecretBunchEntries& operator=(const CSecretBunchEntries&) = delete;

    // E_OUTOFMEMORY when count × 16 bytes does not fit the address space or cannot be
    // had; S_OK with zeroed entries otherwise. Called once.
    HRESULT Allocate(LONG lSecretCount) noexcept;
    // Allocate for the names, each entry given its name.
    HRESULT Allocate(const CBunchNames& names) noexcept;

    DWORD Count() const noexcept { return m_count; }
    SecretBunchEntry* Data() const noexcept { return m_entries.get(); }
    // One result element per entry, in order: an entry with a negative status or no data
    // is a secret that was not read; otherwise a copy of its size bytes.
    void AddTo(CBunchResult& result) const;

private:
    PFN_QVFPBufferFree m_pfnBufferFree;
    std::unique_ptr<SecretBunchEntry[]> m_entries;
    DWORD m_count = 0;
};

// Moves a secret that still lives in the Windows-password store into the service, as
// DoesSecretExist of both fingerprint back-ends does: 1 after write(blob) succeeded and
// the store's copy was deleted; 0 when the SID is not the current user's (the store is
// that user's; write is not called), the store has no such secret, it cannot be read,
// or write fails or raises (the store's copy then stays). The plaintext read from the
// store is wiped before it is released, whatever happened. Never throws.
template <class Write>
HRESULT MoveFromWinPwdStore(LPCWSTR pszUserSid, LPCWSTR pszSecretName, Write&& write) noexcept;

// The part without the service: the store's side of the move, with write as a callback.
HRESULT MoveFromWinPwdStoreWith(LPCWSTR pszUserSid, LPCWSTR pszSecretName,
                                HRESULT (*write)(void* pContext, const QVFP_BLOB& blob), void* pContext) noexcept;

template <class Write>
HRESULT MoveFromWinPwdStore(LPCWSTR pszUserSid, LPCWSTR pszSecretName, Write&& write) noexcept {
    using Callable = std::remove_reference_t<Write>;
    return MoveFromWinPwdStoreWith(
        pszUserSid, pszSecretName,
        [](void* pContext, const QVFP_BLOB& blob) -> HRESULT { return (*static_cast<Callable*>(pContext))(blob); },
        static_cast<void*>(&write));
}

}  // namespace qv
