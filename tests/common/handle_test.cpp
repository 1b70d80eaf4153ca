// The owner template's policies, each held once over every named owner: the close
// reaches the platform exactly once, the caller's last error survives it, secret blocks
// are zeroed before their memory goes back, moves transfer, put() releases first.
//
// The close routines are observed by patching this executable's own imports of them
// (the owners call the platform through the module's imports, so a patched import sees
// every close). A patched routine clobbers the last error after the real close, as a
// failing close would.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/handle.h"
#include "common/regkey.h"
#include "testing/import_patch.h"

namespace {

constexpr DWORD kCallersError = 0xDEADBEEF;
constexpr DWORD kCloseClobbers = 0x1234ABCD;

// What the patched close routines saw.
struct CloseLog {
    std::mutex mutex;
    std::vector<const void*> closed;
    // Per closed value: whether every byte of its block was zero when it arrived.
    std::vector<std::pair<const void*, bool>> zeroed;

    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        closed.clear();
        zeroed.clear();
    }
    // Handles are pointers or numbers (CryptoAPI); the log keys them as addresses.
    template <class T>
    static const void* Key(T value) {
        if constexpr (std::is_pointer_v<T>) return value;
        else return reinterpret_cast<const void*>(value);
    }
    template <class T>
    int Count(T handle) {
        const void* value = Key(handle);
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count(closed.begin(), closed.end(), value));
    }
    template <class T>
    bool ArrivedZeroed(T handle) {
        const void* value = Key(handle);
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& z : zeroed)
            if (z.first == value) return z.second;
        return false;
    }
    void Add(const void* value, const BYTE* block = nullptr, SIZE_T size = 0) {
        bool allZero = block != nullptr;
        for (SIZE_T i = 0; block && i < size; ++i) allZero = allZero && block[i] == 0;
        std::lock_guard<std::mutex> lock(mutex);
        closed.push_back(value);
        zeroed.emplace_back(value, allZero);
    }
};
CloseLog g_log;

#define QV_SPY(name, R, Arg, inspect)                                           \
    R WINAPI Fake##name(Arg value) {                                            \
        inspect;                                                                \
        R result = reinterpret_cast<R(WINAPI*)(Arg)>(g_original##name)(value);  \
        ::SetLastError(kCloseClobbers);                                         \
        return result;                                                          \
    }

void* g_originalCloseHandle = nullptr;
void* g_originalFindClose = nullptr;
void* g_originalFreeLibrary = nullptr;
void* g_originalUnmapViewOfFile = nullptr;
void* g_originalDeleteObject = nullptr;
void* g_originalLocalFree = nullptr;
void* g_originalRegCloseKey = nullptr;
void* g_originalReleaseMutex = nullptr;
void* g_originalSysFreeString = nullptr;
void* g_originalHeapFree = nullptr;
void* g_originalCryptReleaseContext = nullptr;
void* g_originalCryptDestroyKey = nullptr;
void* g_originalCryptDestroyHash = nullptr;
void* g_originalCoTaskMemFree = nullptr;

QV_SPY(CloseHandle, BOOL, HANDLE, g_log.Add(value))
QV_SPY(FindClose, BOOL, HANDLE, g_log.Add(value))
QV_SPY(FreeLibrary, BOOL, HMODULE, g_log.Add(value))
QV_SPY(UnmapViewOfFile, BOOL, LPCVOID, g_log.Add(value))
QV_SPY(DeleteObject, BOOL, HGDIOBJ, g_log.Add(value))
QV_SPY(LocalFree, HLOCAL, HLOCAL, g_log.Add(value, static_cast<const BYTE*>(value), value ? ::LocalSize(value) : 0))
QV_SPY(RegCloseKey, LONG, HKEY, g_log.Add(value))
QV_SPY(ReleaseMutex, BOOL, HANDLE, (void)0)  // a mutex lock counts as closed by its CloseHandle

QV_SPY(CryptDestroyKey, BOOL, HCRYPTKEY, g_log.Add(reinterpret_cast<const void*>(value)))
QV_SPY(CryptDestroyHash, BOOL, HCRYPTHASH, g_log.Add(reinterpret_cast<const void*>(value)))

BOOL WINAPI FakeCryptReleaseContext(HCRYPTPROV value, DWORD flags) {
    g_log.Add(reinterpret_cast<const void*>(value));
    BOOL result = reinterpret_cast<BOOL(WINAPI*)(HCRYPTPROV, DWORD)>(g_originalCryptReleaseContext)(value, flags);
    ::SetLastError(kCloseClobbers);
    return result;
}

// The task allocator's block size, asked of the allocator itself (not of the owner's rule).
SIZE_T TaskBlockSize(const void* value) {
    IMalloc* pMalloc = nullptr;
    if (!value || FAILED(::CoGetMalloc(1, &pMalloc)) || !pMalloc) return 0;
    const SIZE_T size = pMalloc->GetSize(const_cast<void*>(value));
    pMalloc->Release();
    return size == static_cast<SIZE_T>(-1) ? 0 : size;
}

void WINAPI FakeCoTaskMemFree(LPVOID value) {
    g_log.Add(value, static_cast<const BYTE*>(value), TaskBlockSize(value));
    reinterpret_cast<void(WINAPI*)(LPVOID)>(g_originalCoTaskMemFree)(value);
    ::SetLastError(kCloseClobbers);
}

void WINAPI FakeSysFreeString(BSTR value) {
    // The length prefix sits before the text; the text is the part a wipe would cover.
    g_log.Add(value);
    reinterpret_cast<void(WINAPI*)(BSTR)>(g_originalSysFreeString)(value);
    ::SetLastError(kCloseClobbers);
}

BOOL WINAPI FakeHeapFree(HANDLE heap, DWORD flags, LPVOID value) {
    const SIZE_T size = value ? ::HeapSize(heap, 0, value) : 0;
    g_log.Add(value, static_cast<const BYTE*>(value), size == static_cast<SIZE_T>(-1) ? 0 : size);
    BOOL result = reinterpret_cast<BOOL(WINAPI*)(HANDLE, DWORD, LPVOID)>(g_originalHeapFree)(heap, flags, value);
    ::SetLastError(kCloseClobbers);
    return result;
}

class ClosePatches {
public:
    ClosePatches() {
        Patch("kernel32.dll", "CloseHandle", &FakeCloseHandle, g_originalCloseHandle);
        Patch("kernel32.dll", "FindClose", &FakeFindClose, g_originalFindClose);
        Patch("kernel32.dll", "FreeLibrary", &FakeFreeLibrary, g_originalFreeLibrary);
        Patch("kernel32.dll", "UnmapViewOfFile", &FakeUnmapViewOfFile, g_originalUnmapViewOfFile);
        Patch("gdi32.dll", "DeleteObject", &FakeDeleteObject, g_originalDeleteObject);
        Patch("kernel32.dll", "LocalFree", &FakeLocalFree, g_originalLocalFree);
        Patch("advapi32.dll", "RegCloseKey", &FakeRegCloseKey, g_originalRegCloseKey);
        Patch("kernel32.dll", "ReleaseMutex", &FakeReleaseMutex, g_originalReleaseMutex);
        Patch("oleaut32.dll", "SysFreeString", &FakeSysFreeString, g_originalSysFreeString);
        Patch("kernel32.dll", "HeapFree", &FakeHeapFree, g_originalHeapFree);
        Patch("advapi32.dll", "CryptReleaseContext", &FakeCryptReleaseContext, g_originalCryptReleaseContext);
        Patch("advapi32.dll", "CryptDestroyKey", &FakeCryptDestroyKey, g_originalCryptDestroyKey);
        Patch("advapi32.dll", "CryptDestroyHash", &FakeCryptDestroyHash, g_originalCryptDestroyHash);
        Patch("ole32.dll", "CoTaskMemFree", &FakeCoTaskMemFree, g_originalCoTaskMemFree);
    }
    bool AllApplied() const {
        for (const auto& p : m_patches)
            if (!p->applied()) return false;
        return true;
    }
    std::string Missing() const { return m_missing; }

private:
    template <class F>
    void Patch(const char* dll, const char* name, F* fake, void*& original) {
        m_patches.push_back(std::make_unique<qvtest::ImportPatch>(::GetModuleHandleW(nullptr), dll, name,
                                                                  reinterpret_cast<void*>(fake)));
        original = m_patches.back()->original();
        if (!m_patches.back()->applied()) m_missing += std::string(name) + " ";
    }
    std::vector<std::unique_ptr<qvtest::ImportPatch>> m_patches;
    std::string m_missing;
};

// One row per named owner: how to make a fresh resource of its kind, and whether its
// blocks are secret (zeroed before release).
template <class Owner, bool Secret = false>
struct Case {
    using owner_type = Owner;
    static constexpr bool kSecret = Secret;
};

struct HandleCase : Case<qv::unique_handle> {
    static HANDLE Make() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
};
struct MutexLockCase : Case<qv::unique_mutex_lock> {
    static HANDLE Make() { return ::CreateMutexW(nullptr, TRUE, nullptr); }
};
struct KeyCase : Case<qv::unique_hkey> {
    static HKEY Make() {
        HKEY key = nullptr;
        ::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &key);
        return key;
    }
};
struct ModuleCase : Case<qv::unique_hmodule> {
    // A module has one handle however often it is loaded: alternate between two.
    static HMODULE Make() {
        static bool other = false;
        other = !other;
        return ::LoadLibraryExW(other ? L"oleaut32.dll" : L"version.dll", nullptr, 0);
    }
};
struct FindCase : Case<qv::unique_find> {
    static HANDLE Make() {
        WIN32_FIND_DATAW data;
        WCHAR windows[MAX_PATH];
        ::GetWindowsDirectoryW(windows, MAX_PATH);
        return ::FindFirstFileW((std::wstring(windows) + L"\\*").c_str(), &data);
    }
};
struct ViewCase : Case<qv::unique_view> {
    static void* Make() {
        // The mapping may go at once: the view keeps the section alive.
        qv::unique_handle mapping(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr));
        return ::MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0);
    }
};
struct BitmapCase : Case<qv::unique_hbitmap> {
    static HBITMAP Make() { return ::CreateBitmap(4, 4, 1, 32, nullptr); }
};
struct FontCase : Case<qv::unique_hfont> {
    static HFONT Make() {
        return ::CreateFontW(12, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Tahoma");
    }
};
struct BstrCase : Case<qv::unique_bstr> {
    static BSTR Make() { return ::SysAllocString(L"owned"); }
};
struct LocalCase : Case<qv::unique_hlocal> {
    static void* Make() { return ::LocalAlloc(LMEM_FIXED, 16); }
};
struct LocalTextCase : Case<qv::unique_local_text> {
    static LPWSTR Make() {
        auto* text = static_cast<LPWSTR>(::LocalAlloc(LMEM_FIXED, 8 * sizeof(WCHAR)));
        if (text) ::lstrcpyW(text, L"owned");
        return text;
    }
};
// A secret block is filled completely, beyond what a decryption may have reported.
struct SecretLocalCase : Case<qv::unique_secret_local, true> {
    static BYTE* Make() {
        auto* block = static_cast<BYTE*>(::LocalAlloc(LMEM_FIXED, 40));
        if (block) std::fill(block, block + ::LocalSize(block), BYTE{0xA5});
        return block;
    }
};
struct SecretHeapCase : Case<qv::unique_secret_heap, true> {
    static void* Make() {
        void* block = ::HeapAlloc(::GetProcessHeap(), 0, 40);
        if (block) std::fill_n(static_cast<BYTE*>(block), ::HeapSize(::GetProcessHeap(), 0, block), BYTE{0xA5});
        return block;
    }
};
// Blocks a COM server hands out; a secret one is filled to the end of the block.
BYTE* TaskBlock() {
    auto* block = static_cast<BYTE*>(::CoTaskMemAlloc(40));
    if (block) std::fill_n(block, TaskBlockSize(block), BYTE{0xA5});
    return block;
}
struct CoTaskMemCase : Case<qv::unique_cotaskmem> {
    static BYTE* Make() { return TaskBlock(); }
};
struct SecretCoTaskMemCase : Case<qv::unique_secret_cotaskmem, true> {
    static BYTE* Make() { return TaskBlock(); }
};

// CryptoAPI objects live in a provider the test keeps for the whole run.
HCRYPTPROV TestProvider() {
    static HCRYPTPROV provider = [] {
        HCRYPTPROV p = 0;
        ::CryptAcquireContextW(&p, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
        return p;
    }();
    return provider;
}
struct CryptProviderCase : Case<qv::unique_hcryptprov> {
    static HCRYPTPROV Make() {
        HCRYPTPROV provider = 0;
        ::CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
        return provider;
    }
};
struct CryptKeyCase : Case<qv::unique_hcryptkey> {
    static HCRYPTKEY Make() {
        HCRYPTKEY key = 0;
        ::CryptGenKey(TestProvider(), CALG_RC4, 0, &key);
        return key;
    }
};
struct CryptHashCase : Case<qv::unique_hcrypthash> {
    static HCRYPTHASH Make() {
        HCRYPTHASH hash = 0;
        ::CryptCreateHash(TestProvider(), CALG_SHA1, 0, 0, &hash);
        return hash;
    }
};

template <class C>
class OwnerPolicy : public ::testing::Test {
protected:
    using Owner = typename C::owner_type;

    void SetUp() override {
        ASSERT_TRUE(m_patches.AllApplied()) << "imports not found: " << m_patches.Missing();
        g_log.Clear();
    }
    static typename Owner::pointer Fresh() {
        auto value = C::Make();
        EXPECT_TRUE(Owner::IsValid(value)) << "could not make a resource, error " << ::GetLastError();
        return value;
    }

    ClosePatches m_patches;
};

using OwnerCases = ::testing::Types<HandleCase, MutexLockCase, KeyCase, ModuleCase, FindCase, ViewCase, BitmapCase,
                                    FontCase, BstrCase, LocalCase, LocalTextCase, SecretLocalCase, SecretHeapCase,
                                    CoTaskMemCase, SecretCoTaskMemCase, CryptProviderCase, CryptKeyCase,
                                    CryptHashCase>;
TYPED_TEST_SUITE(OwnerPolicy, OwnerCases);

TYPED_TEST(OwnerPolicy, ResetClosesOnceAndKeepsTheCallersLastError) {
    using Owner = typename TestFixture::Owner;
    const auto value = TestFixture::Fresh();
    {
        Owner owner(value);
        ::SetLastError(kCallersError);
        owner.reset();
        EXPECT_EQ(kCallersError, ::GetLastError());
        EXPECT_FALSE(owner);
        ::SetLastError(kCallersError);
    }  // the destructor on an error path: nothing held, nothing closed again
    EXPECT_EQ(kCallersError, ::GetLastError());
    EXPECT_EQ(1, g_log.Count(value));
}

TYPED_TEST(OwnerPolicy, DestructionOnAnErrorPathKeepsTheCallersLastError) {
    using Owner = typename TestFixture::Owner;
    const auto value = TestFixture::Fresh();
    {
        Owner owner(value);
        ::SetLastError(kCallersError);
    }
    EXPECT_EQ(kCallersError, ::GetLastError());
    EXPECT_EQ(1, g_log.Count(value));
}

template <class C>
class SecretOwnerPolicy : public OwnerPolicy<C> {};
using SecretOwnerCases = ::testing::Types<SecretLocalCase, SecretHeapCase, SecretCoTaskMemCase>;
TYPED_TEST_SUITE(SecretOwnerPolicy, SecretOwnerCases);

TYPED_TEST(SecretOwnerPolicy, BlocksAreZeroedBeforeTheirMemoryGoesBack) {
    using Owner = typename TestFixture::Owner;
    static_assert(TypeParam::kSecret);
    const auto value = TestFixture::Fresh();
    { Owner owner(value); }
    ASSERT_EQ(1, g_log.Count(value));
    EXPECT_TRUE(g_log.ArrivedZeroed(value));
}

TYPED_TEST(OwnerPolicy, MoveTransfersAndLeavesTheSourceEmpty) {
    using Owner = typename TestFixture::Owner;
    const auto value = TestFixture::Fresh();
    Owner first(value);
    Owner second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(value, second.get());
    Owner third;
    third = std::move(second);
    EXPECT_FALSE(second);
    EXPECT_EQ(value, third.get());
    EXPECT_EQ(0, g_log.Count(value));
    third.reset();
    EXPECT_EQ(1, g_log.Count(value));
}

TYPED_TEST(OwnerPolicy, PutReleasesWhatWasHeldAndReleaseGivesUpOwnership) {
    using Owner = typename TestFixture::Owner;
    // Both exist at once, so the system cannot hand out the same value twice.
    const auto held = TestFixture::Fresh();
    const auto next = TestFixture::Fresh();
    ASSERT_NE(held, next);
    Owner owner(held);
    auto* slot = owner.put();
    EXPECT_EQ(1, g_log.Count(held));
    ASSERT_NE(nullptr, slot);
    EXPECT_FALSE(Owner::IsValid(*slot));
    *slot = next;
    EXPECT_EQ(next, owner.get());
    EXPECT_EQ(next, owner.release());
    EXPECT_FALSE(owner);
    Owner(next).reset();  // ours again, closed once
    EXPECT_EQ(1, g_log.Count(next));
}

// File and find handles come back as INVALID_HANDLE_VALUE when creation fails: that is
// "none", never closed.
TEST(OwnerTemplate, InvalidHandleValueIsEmptyWhereTheCreatorReturnsIt) {
    ClosePatches patches;
    ASSERT_TRUE(patches.AllApplied()) << patches.Missing();
    g_log.Clear();
    {
        qv::unique_handle file(::CreateFileW(L"C:\\no\\such\\folder\\file", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                             nullptr));
        EXPECT_FALSE(file);
        qv::unique_find find;
        EXPECT_FALSE(find);
    }
    EXPECT_EQ(0, g_log.Count(INVALID_HANDLE_VALUE));
}

// A registry holder reports its close's result, and keeps the caller's last error too.
TEST(OwnerTemplate, RegistryHolderReportsTheCloseResult) {
    qv::CRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, L"Software", KEY_READ));
    ::SetLastError(kCallersError);
    EXPECT_EQ(ERROR_SUCCESS, key.Close());
    EXPECT_EQ(kCallersError, ::GetLastError());
    EXPECT_EQ(ERROR_SUCCESS, key.Close());  // nothing held
}

// Owners whose release is found at run time: two services' release functions behind one
// owner type, each value released once through the function it came with.
struct RunTimeRelease {
    static inline std::vector<std::pair<char, void*>> log;
    static HRESULT WINAPI ReleaseA(void* p) {
        log.emplace_back('A', p);
        ::SetLastError(kCloseClobbers);
        return S_OK;
    }
    static HRESULT WINAPI ReleaseB(void* p) {
        log.emplace_back('B', p);
        return E_FAIL;
    }
};
using ReleaseFn = HRESULT(WINAPI*)(void*);
using unique_service = qv::unique_any_with<void*, qv::RunTimeClose<ReleaseFn>>;
using unique_service_kept = qv::unique_any_with<void*, qv::RunTimeClose<ReleaseFn>, qv::kKeepLastError>;

TEST(OwnerTemplate, ReleaseFoundAtRunTimeGoesWithItsValue) {
    auto& log = RunTimeRelease::log;
    log.clear();
    void* const a = reinterpret_cast<void*>(0x1000);
    void* const b = reinterpret_cast<void*>(0x2000);
    void* const c = reinterpret_cast<void*>(0x3000);
    // Looked up "at run time": the function is a value, not part of the type.
    volatile bool pickB = true;
    const ReleaseFn found = pickB ? &RunTimeRelease::ReleaseB : &RunTimeRelease::ReleaseA;
    {
        unique_service first(a, {&RunTimeRelease::ReleaseA});
        unique_service second(b, {found});
        EXPECT_EQ(&RunTimeRelease::ReleaseB, second.releaser().pfn);
        unique_service moved(std::move(second));  // the function moves with the value
        EXPECT_FALSE(second);
        EXPECT_EQ(b, moved.get());
        first = std::move(moved);  // a released through A, first now holds b with B
        ASSERT_EQ(1u, log.size());
        EXPECT_EQ(std::make_pair('A', a), log[0]);
        EXPECT_EQ(E_FAIL, first.close());  // the function's own result
        ASSERT_EQ(2u, log.size());
        EXPECT_EQ(std::make_pair('B', b), log[1]);
        *first.put() = c;  // put() keeps the function for the next value
        unique_service none(nullptr, {&RunTimeRelease::ReleaseA});  // null: never released
        unique_service unbound(c);  // no function: nothing to call
        unbound.release();
    }
    ASSERT_EQ(3u, log.size());
    EXPECT_EQ(std::make_pair('B', c), log[2]);

    // The last-error policy holds for run-time releases as for constant ones.
    log.clear();
    ::SetLastError(kCallersError);
    { unique_service_kept kept(a, {&RunTimeRelease::ReleaseA}); }
    EXPECT_EQ(kCallersError, ::GetLastError());
    { unique_service plain(a, {&RunTimeRelease::ReleaseA}); }
    EXPECT_EQ(kCloseClobbers, ::GetLastError());
    EXPECT_EQ(2u, log.size());
}

}  // namespace
