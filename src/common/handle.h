// One owner template for every handle, key and buffer of the component, and the named
// owners built on it. An owner is move-only; get() reads, put() releases what is held
// and hands out the address for a creator's out-parameter, release() gives up
// ownership, reset() closes (and optionally takes a new value).
//
// The policies are template parameters, so each owner says what its close does:
// - Close: the platform's release function, called through a wrapper of ours (the
//   platform's own addresses are imports, not constants; calling through the import
//   keeps a test's patched import in the path);
// - kKeepLastError: the close runs on error paths, where the caller's GetLastError()
//   is the operation's result: it survives the close;
// - kInvalidHandleIsEmpty: INVALID_HANDLE_VALUE means "none" as well as null (file and
//   find handles come back that way), so it is never closed;
// - BlockSize: for secret buffers, the size of the whole block, which is zeroed before
//   it goes back to its allocator (a decrypted length may be shorter than the block).
//
// Where the release function is known only at run time (an entry point of a library
// loaded at run time), unique_any_with holds it beside the value: the same owner with a
// release object instead of a constant.
#pragma once
#include <windows.h>
#include <oleauto.h>
#include <wincrypt.h>

#include <type_traits>
#include <utility>

namespace qv {

enum OwnerPolicy : unsigned {
    kPlainClose = 0,
    kKeepLastError = 1,
    kInvalidHandleIsEmpty = 2,
};

namespace detail {
// The release of an owner whose close function is a constant: no state.
template <auto Close>
struct ConstantClose {
    template <class T>
    auto operator()(T value) const noexcept {
        return Close(value);
    }
};
}  // namespace detail

// Release: a copyable function object called with the value; ConstantClose for the
// named owners, a run-time one (see unique_any_with) for functions found at run time.
template <class T, class Release, unsigned Policy = kKeepLastError, auto BlockSize = nullptr>
class basic_unique_any : private Release {
public:
    using pointer = T;
    // What the close function returns (a registry close returns its error code).
    using close_result = decltype(std::declval<const Release&>()(std::declval<T>()));

    constexpr basic_unique_any() noexcept = default;
    explicit basic_unique_any(T value) noexcept : m_value(value) {}
    // The value with the release that closes it.
    basic_unique_any(T value, Release release) noexcept : Release(release), m_value(value) {}
    ~basic_unique_any() { reset(); }
    basic_unique_any(basic_unique_any&& other) noexcept
        : Release(static_cast<const Release&>(other)), m_value(other.release()) {}
    basic_unique_any& operator=(basic_unique_any&& other) noexcept {
        if (this != &other) {
            reset();
            static_cast<Release&>(*this) = static_cast<const Release&>(other);
            m_value = other.release();
        }
        return *this;
    }
    basic_unique_any(const basic_unique_any&) = delete;
    basic_unique_any& operator=(const basic_unique_any&) = delete;

    // The release the owner calls (kept by reset() and put()).
    const Release& releaser() const noexcept { return *this; }

    T get() const noexcept { return m_value; }
    explicit operator bool() const noexcept { return IsValid(m_value); }

    // The address for an out-parameter; what was held is released first.
    T* put() noexcept {
        reset();
        return &m_value;
    }
    T release() noexcept { return std::exchange(m_value, T{}); }
    void reset(T value = T{}) noexcept {
        const T old = std::exchange(m_value, value);
        if (IsValid(old) && old != value) Dispose(old);
    }
    // reset() for a caller that wants the close function's result; nothing held gives a
    // value-initialised result (0: success for the codes closes return).
    close_result close() noexcept {
        const T old = release();
        if (!IsValid(old)) return close_result();
        return Dispose(old);
    }

    static bool IsValid(T value) noexcept {
        if constexpr ((Policy & kInvalidHandleIsEmpty) != 0) {
            if (value == reinterpret_cast<T>(INVALID_HANDLE_VALUE)) return false;
        }
        return value != T{};
    }

private:
    close_result Dispose(T value) const noexcept {
        // Restores the caller's last error when the close is over, whatever it returns.
        struct LastErrorKept {
            DWORD error = (Policy & kKeepLastError) != 0 ? ::GetLastError() : 0;
            ~LastErrorKept() {
                if constexpr ((Policy & kKeepLastError) != 0) ::SetLastError(error);
            }
        } kept;
        if constexpr (!std::is_null_pointer_v<decltype(BlockSize)>) {
            const SIZE_T size = BlockSize(value);
            if (size != 0 && size != static_cast<SIZE_T>(-1))
                ::SecureZeroMemory(reinterpret_cast<void*>(value), size);
        }
        return static_cast<const Release&>(*this)(value);
    }

    T m_value{};
};

// The owner of every handle whose release function is a constant.
template <class T, auto Close, unsigned Policy = kKeepLastError, auto BlockSize = nullptr>
using unique_any = basic_unique_any<T, detail::ConstantClose<Close>, Policy, BlockSize>;

// A release function found at run time, held with the value; a null function releases
// nothing (the owner of a service that was never bound).
template <class Fn>
struct RunTimeClose {
    Fn pfn = nullptr;
    template <class T>
    auto operator()(T value) const noexcept {
        using Result = decltype(pfn(value));
        if (!pfn) return Result();
        return pfn(value);
    }
};

// unique_any whose release is an object given with the value (by default a function
// pointer found at run time): unique_any_with<H, RunTimeClose<PFN>>(h, {pfn}).
template <class T, class Release, unsigned Policy = kPlainClose>
using unique_any_with = basic_unique_any<T, Release, Policy>;

// The release functions the owners call. Out of line of the template so that each goes
// through the module's import of the platform function.
namespace close_fn {
inline void Handle(HANDLE h) noexcept { ::CloseHandle(h); }
inline LONG Key(HKEY h) noexcept { return ::RegCloseKey(h); }
inline void Library(HMODULE h) noexcept { ::FreeLibrary(h); }
inline void Find(HANDLE h) noexcept { ::FindClose(h); }
inline void View(void* p) noexcept { ::UnmapViewOfFile(p); }
inline void Bitmap(HBITMAP h) noexcept { ::DeleteObject(h); }
inline void Font(HFONT h) noexcept { ::DeleteObject(h); }
inline void Bstr(BSTR b) noexcept { ::SysFreeString(b); }
inline void Hook(HHOOK h) noexcept { ::UnhookWindowsHookEx(h); }
inline void Local(void* p) noexcept { ::LocalFree(p); }
inline void LocalBytes(BYTE* p) noexcept { ::LocalFree(p); }
inline void LocalText(LPWSTR p) noexcept { ::LocalFree(p); }
inline void HeapBlock(void* p) noexcept { ::HeapFree(::GetProcessHeap(), 0, p); }
inline void Heap(HANDLE h) noexcept { ::HeapDestroy(h); }
inline void Mutex(HANDLE h) noexcept {
    ::ReleaseMutex(h);
    ::CloseHandle(h);
}
inline void SafeArray(SAFEARRAY* p) noexcept { ::SafeArrayDestroy(p); }
inline void CoTaskMem(BYTE* p) noexcept { ::CoTaskMemFree(p); }
// A one-dimensional array of secret bytes: its data is zeroed before the array goes.
inline void SecretByteArray(SAFEARRAY* p) noexcept {
    if (p->pvData && p->cDims == 1)
        ::SecureZeroMemory(p->pvData, static_cast<SIZE_T>(p->rgsabound[0].cElements) * p->cbElements);
    ::SafeArrayDestroy(p);
}
inline void CryptProvider(HCRYPTPROV h) noexcept { ::CryptReleaseContext(h, 0); }
inline void CryptKey(HCRYPTKEY h) noexcept { ::CryptDestroyKey(h); }
inline void CryptHash(HCRYPTHASH h) noexcept { ::CryptDestroyHash(h); }
inline void Apartment(bool) noexcept { ::CoUninitialize(); }
template <class I>
inline void ComRelease(I* p) noexcept {
    p->Release();
}
inline SIZE_T LocalBlockSize(BYTE* p) noexcept { return ::LocalSize(p); }
inline SIZE_T HeapBlockSize(void* p) noexcept { return ::HeapSize(::GetProcessHeap(), 0, p); }
// The size of a CoTaskMemAlloc block (the task allocator answers without an apartment).
inline SIZE_T CoTaskMemBlockSize(BYTE* p) noexcept {
    IMalloc* pMalloc = nullptr;
    if (FAILED(::CoGetMalloc(1, &pMalloc)) || !pMalloc) return 0;
    const SIZE_T size = pMalloc->GetSize(p);
    pMalloc->Release();
    return size;
}
}  // namespace close_fn

// Kernel objects; null and INVALID_HANDLE_VALUE both mean none.
using unique_handle = unique_any<HANDLE, close_fn::Handle, kKeepLastError | kInvalidHandleIsEmpty>;
// A mutex this thread owns: released, then closed.
using unique_mutex_lock = unique_any<HANDLE, close_fn::Mutex>;
using unique_hkey = unique_any<HKEY, close_fn::Key>;
using unique_hmodule = unique_any<HMODULE, close_fn::Library>;
using unique_find = unique_any<HANDLE, close_fn::Find, kKeepLastError | kInvalidHandleIsEmpty>;
using unique_view = unique_any<void*, close_fn::View>;
using unique_hbitmap = unique_any<HBITMAP, close_fn::Bitmap>;
using unique_hfont = unique_any<HFONT, close_fn::Font>;
using unique_bstr = unique_any<BSTR, close_fn::Bstr>;
using unique_hhook = unique_any<HHOOK, close_fn::Hook>;
using unique_hheap = unique_any<HANDLE, close_fn::Heap>;
// What the platform hands out with LocalAlloc (SIDs, SID texts, messages).
using unique_hlocal = unique_any<void*, close_fn::Local>;
using unique_local_text = unique_any<LPWSTR, close_fn::LocalText>;
// Secret bytes: the whole block is zeroed before LocalFree / HeapFree.
using unique_secret_local = unique_any<BYTE*, close_fn::LocalBytes, kKeepLastError, close_fn::LocalBlockSize>;
using unique_secret_heap = unique_any<void*, close_fn::HeapBlock, kKeepLastError, close_fn::HeapBlockSize>;
// Safe arrays (SafeArrayDestroy, which also clears VARIANT and BSTR elements); the secret
// form holds a byte array whose bytes are zeroed first.
// CryptoAPI contexts, keys and hashes (numbers, 0 for none).
using unique_hcryptprov = unique_any<HCRYPTPROV, close_fn::CryptProvider>;
using unique_hcryptkey = unique_any<HCRYPTKEY, close_fn::CryptKey>;
using unique_hcrypthash = unique_any<HCRYPTHASH, close_fn::CryptHash>;
using unique_safearray = unique_any<SAFEARRAY*, close_fn::SafeArray>;
using unique_secret_bytes_array = unique_any<SAFEARRAY*, close_fn::SecretByteArray>;
// Bytes a COM server handed out with CoTaskMemAlloc.
using unique_cotaskmem = unique_any<BYTE*, close_fn::CoTaskMem>;
// Secret bytes in such a block: the whole block is zeroed before CoTaskMemFree.
using unique_secret_cotaskmem = unique_any<BYTE*, close_fn::CoTaskMem, kKeepLastError, close_fn::CoTaskMemBlockSize>;
// The COM apartment this thread entered: true after CoInitialize succeeded (S_FALSE
// included, which needs its CoUninitialize as well), left once when the owner goes.
using unique_couninitialize = unique_any<bool, close_fn::Apartment>;
// One reference to a COM interface, released once.
template <class I>
using unique_com_ptr = unique_any<I*, close_fn::ComRelease<I>>;

}  // namespace qv
