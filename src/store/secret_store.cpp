#include "store/secret_store.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "common/critical_section.h"
#include "common/handle.h"
#include "common/result.h"
#include "common/wow64.h"

namespace qv {

// Any fixed block serves; it must stay the same in every build that reads the secrets
// of another.
const BYTE kBuiltInStoreEntropy[kStoreEntropySize] = {
    0xCD, 0x9D, 0x31, 0xF4, 0x72, 0x2A, 0xA5, 0x59, 0x34, 0x29, 0x65, 0x09, 0x96, 0xE4, 0xA2, 0x72,
    0x16, 0x4D, 0xDD, 0xDE, 0xF6, 0xDF, 0xAC, 0xC8, 0x88, 0x96, 0x95, 0xF4, 0x8E, 0x4F, 0x8E, 0xB6,
    0xF0, 0xE9, 0x05, 0xED, 0x99, 0xDE, 0xE0, 0xE3, 0xBA, 0xE2, 0x84, 0x2A, 0x4B, 0x9A, 0x45, 0x32,
    0x5C, 0xF5, 0x25, 0xD4, 0xE0, 0x24, 0xE8, 0x33, 0x76, 0xFE, 0x85, 0x9C, 0x42, 0x5A, 0x50, 0x6A,
};

namespace {

// A failed crypto call that leaves no last error must still fail.
LONG LastErrorOr(LONG fallback) {
    const DWORD error = ::GetLastError();
    return error ? static_cast<LONG>(error) : fallback;
}

}  // namespace

namespace {

// The StoreEntropy setting as last read, shared by the process.
class CEntropySetting {
public:
    CEntropySetting() noexcept { std::memcpy(m_ab, kBuiltInStoreEntropy, kStoreEntropySize); }
    ~CEntropySetting() { ::SecureZeroMemory(m_ab, sizeof(m_ab)); }
    CEntropySetting(const CEntropySetting&) = delete;
    CEntropySetting& operator=(const CEntropySetting&) = delete;

    // Copies the block in effect; true when it comes from the setting.
    bool CopyTo(BYTE (&out)[kStoreEntropySize]) noexcept {
        CCriticalSectionLock held(m_lock);
        const TickSource tick = m_tick.load(std::memory_order_relaxed);
        const ULONGLONG now = tick ? tick() : TickCount64();
        if (!m_bRead || now >= m_nextRead) {
            Read();
            m_bRead = true;
            m_nextRead = now + kStoreEntropyRefreshMs;
        }
        std::memcpy(out, m_ab, kStoreEntropySize);
        return m_bFromSetting;
    }
    void Expire() noexcept {
        CCriticalSectionLock held(m_lock);
        m_bRead = false;
    }
    TickSource SetTickSource(TickSource tick) noexcept { return m_tick.exchange(tick); }

private:
    void Read() noexcept {
        std::memcpy(m_ab, kBuiltInStoreEntropy, kStoreEntropySize);
        m_bFromSetting = false;
        CRegKey key;
        if (key.Open(HKEY_LOCAL_MACHINE, kStoreEntropySettingKey, KEY_READ) != ERROR_SUCCESS) return;
        // One byte more than needed, so a longer value reads as too long, not as cut.
        BYTE setting[kStoreEntropySize + 1];
        ULONG cb = sizeof(setting);
        if (key.QueryBinaryValue(kStoreEntropySettingValue, setting, &cb) == ERROR_SUCCESS &&
            cb == kStoreEntropySize) {
            std::memcpy(m_ab, setting, kStoreEntropySize);
            m_bFromSetting = true;
        }
        ::SecureZeroMemory(setting, sizeof(setting));
    }

    CCriticalSection m_lock;
    BYTE m_ab[kStoreEntropySize];
    bool m_bFromSetting = false;
    bool m_bRead = false;
    ULONGLONG m_nextRead = 0;
    std::atomic<TickSource> m_tick{nullptr};
};

CEntropySetting& EntropySetting() noexcept {
    static CEntropySetting s_setting;
    return s_setting;
}

}  // namespace

void ExpireStoreEntropySetting() noexcept { EntropySetting().Expire(); }

TickSource SetStoreEntropyTickSource(TickSource tick) noexcept { return EntropySetting().SetTickSource(tick); }

void HoldDataProtectionProvider() noexcept {
    // A function-local static: taken once even when the first store uses race, and
    // released with the module's other objects at unload.
    static const unique_hcryptprov s_held = [] {
        unique_hcryptprov context;
        if (!::CryptAcquireContextW(context.put(), nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
            context.reset();
        return context;
    }();
    (void)s_held;
}

CStoreEntropy::CStoreEntropy() noexcept {
    m_blob.cbData = kStoreEntropySize;
    m_blob.pbData = m_ab;
    m_bFromSetting = EntropySetting().CopyTo(m_ab);
}

CStoreEntropy::~CStoreEntropy() { ::SecureZeroMemory(m_ab, sizeof(m_ab)); }

void WipeAndLocalFree(void* p) noexcept { unique_secret_local(static_cast<BYTE*>(p)).reset(); }

CSecretContent::CSecretContent(CSecretContent&& other) noexcept
    : m_pb(std::move(other.m_pb)), m_cb(std::exchange(other.m_cb, 0)) {}

CSecretContent& CSecretContent::operator=(CSecretContent&& other) noexcept {
    if (this != &other) {
        m_pb = std::move(other.m_pb);
        m_cb = std::exchange(other.m_cb, 0);
    }
    return *this;
}

BYTE* CSecretContent::Detach() noexcept {
    m_cb = 0;
    return m_pb.release();
}

void CSecretContent::Reset() noexcept {
    m_pb.reset();
    m_cb = 0;
}

void CSecretContent::Attach(BYTE* pb, DWORD cb) noexcept {
    m_pb.reset(pb);
    m_cb = pb ? cb : 0;
}

LONG CSecretContent::Allocate(DWORD cb) noexcept {
    Reset();
    m_pb.reset(static_cast<BYTE*>(::LocalAlloc(LMEM_FIXED, cb ? cb : 1)));
    if (!m_pb) return ERROR_OUTOFMEMORY;
    m_cb = cb;
    return ERROR_SUCCESS;
}

std::wstring SecretValueName(LPCWSTR pszName) {
    std::wstring name(kSecretValuePrefix);
    if (pszName) name += pszName;
    return name;
}

CRegKey OpenStoreKey(LPCWSTR pszSubKey, REGSAM access) {
    std::wstring path(kStoreKeyPath);
    if (pszSubKey && *pszSubKey) {
        path += L'\\';
        path += pszSubKey;
    }
    CRegKey key;
    if (key.Open(HKEY_CURRENT_USER, path.c_str(), access) == ERROR_SUCCESS) return key;
    // The registry reports through the returned code and leaves the last error alone.
    const LONG rc = key.Create(HKEY_CURRENT_USER, path.c_str(), nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE);
    if (rc != ERROR_SUCCESS) ThrowComError(rc);
    return key;
}

CSecretStoreKey::CSecretStoreKey(LPCWSTR pszSubKey, REGSAM access) : m_key(OpenStoreKey(pszSubKey, access)) {}

DATA_BLOB* CSecretStoreKey::Entropy() {
    if (!m_entropy) {
        HoldDataProtectionProvider();
        m_entropy.emplace();
    }
    return m_entropy->Blob();
}

LONG CSecretStoreKey::ReadValueBytes(LPCWSTR pszName, BYTE* small, CSecretContent& large, const BYTE*& pb,
                                     DWORD& cb) {
    if (!pszName) return ERROR_INVALID_PARAMETER;
    const std::wstring name = SecretValueName(pszName);

    // A value that fits the small buffer (a protected secret of a few dozen bytes takes a
    // few hundred) comes with one query; a larger one is asked for its size first.
    DWORD type = 0;
    cb = kSmallValueBytes;
    LONG rc = ::RegQueryValueExW(m_key, name.c_str(), nullptr, &type, small, &cb);
    if (rc == ERROR_SUCCESS) {
        if (type != REG_BINARY) return ERROR_INVALID_DATA;
        pb = small;
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_MORE_DATA) return rc;

    cb = 0;
    rc = ::RegQueryValueExW(m_key, name.c_str(), nullptr, &type, nullptr, &cb);
    if (rc != ERROR_SUCCESS) return rc;
    if (type != REG_BINARY) return ERROR_INVALID_DATA;
    if (cb > kMaxStoredValueSize) return ERROR_FILE_TOO_LARGE;
    if (large.Allocate(cb) != ERROR_SUCCESS) return ERROR_OUTOFMEMORY;
    if (cb != 0) {
        rc = ::RegQueryValueExW(m_key, name.c_str(), nullptr, &type, large.Data(), &cb);
        if (rc != ERROR_SUCCESS) return rc;
        if (type != REG_BINARY) return ERROR_INVALID_DATA;
        // The value may have been replaced by a shorter one between the two queries.
        large.Shrink(cb);
    }
    pb = large.Data();
    cb = large.Size();
    return ERROR_SUCCESS;
}

LONG CSecretStoreKey::ReadValueData(LPCWSTR pszName, CSecretContent& value) {
    BYTE small[kSmallValueBytes];
    const BYTE* pb = nullptr;
    DWORD cb = 0;
    const LONG rc = ReadValueBytes(pszName, small, value, pb, cb);
    if (rc != ERROR_SUCCESS || pb != small) return rc;
    if (value.Allocate(cb) != ERROR_SUCCESS) return ERROR_OUTOFMEMORY;
    std::memcpy(value.Data(), small, cb);
    return ERROR_SUCCESS;
}

LONG CSecretStoreKey::ReadSecretValue(LPCWSTR pszName, CSecretContent& out, HCRYPTKEY hKey) {
    out.Reset();
    CSecretContent value;
    if (hKey) {
        // Decrypted in place: the buffer is the caller's copy of the value data.
        const LONG rc = ReadValueData(pszName, value);
        if (rc != ERROR_SUCCESS || value.Size() == 0) {
            if (rc == ERROR_SUCCESS) out = std::move(value);
            return rc;
        }
        DWORD len = value.Size();
        if (!::CryptDecrypt(hKey, 0, TRUE, 0, value.Data(), &len)) return LastErrorOr(ERROR_DECRYPTION_FAILED);
        value.Shrink(len);
        out = std::move(value);
        return ERROR_SUCCESS;
    }

    // Data protection reads the ciphertext where it lies; only the plaintext gets a block.
    BYTE small[kSmallValueBytes];
    const BYTE* pb = nullptr;
    DWORD cb = 0;
    const LONG rc = ReadValueBytes(pszName, small, value, pb, cb);
    if (rc != ERROR_SUCCESS) return rc;
    if (cb == 0) return out.Allocate(0);
    DATA_BLOB in{cb, const_cast<BYTE*>(pb)};
    DATA_BLOB plain{0, nullptr};
    const BOOL opened =
        ::CryptUnprotectData(&in, nullptr, Entropy(), nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &plain);
    CSecretContent content;
    content.Attach(plain.pbData, plain.cbData);
    if (!opened) return LastErrorOr(ERROR_DECRYPTION_FAILED);
    // An empty secret still comes with a buffer of its own.
    if (!content.Data()) return out.Allocate(0);
    out = std::move(content);
    return ERROR_SUCCESS;
}

LONG CSecretStoreKey::ReadSecretValue(LPCWSTR pszName, CSecretContent& out, const IStoreStreamCipher& cipher) {
    out.Reset();
    CSecretContent value;
    const LONG rc = ReadValueData(pszName, value);
    if (rc != ERROR_SUCCESS) return rc;
    cipher.Apply(value.Data(), value.Size());
    out = std::move(value);
    return ERROR_SUCCESS;
}

LONG CSecretStoreKey::CheckedWrite(LPCWSTR pszName, const BYTE* pb, DWORD cb) const noexcept {
    if (!pszName || (cb && !pb)) return ERROR_INVALID_PARAMETER;
    if (cb > kMaxSecretSize) return ERROR_FILE_TOO_LARGE;
    return ERROR_SUCCESS;
}

LONG CSecretStoreKey::SetValue(LPCWSTR pszName, const CSecretContent& data) {
    return ::RegSetValueExW(m_key, SecretValueName(pszName).c_str(), 0, REG_BINARY, data.Data(), data.Size());
}

LONG CSecretStoreKey::WriteSecretValue(LPCWSTR pszName, const BYTE* pb, DWORD cb, HCRYPTKEY hKey) {
    if (const LONG rc = CheckedWrite(pszName, pb, cb)) return rc;

    CSecretContent data;
    if (hKey) {
        // Ask for the output length with no data: passing the caller's buffer here would
        // let a stream cipher encrypt it in place.
        DWORD needed = cb;
        ::CryptEncrypt(hKey, 0, TRUE, 0, nullptr, &needed, 0);
        if (needed < cb) needed = cb;
        if (data.Allocate(needed) != ERROR_SUCCESS) return ERROR_OUTOFMEMORY;
        if (cb) std::memcpy(data.Data(), pb, cb);
        DWORD len = cb;
        // On failure the buffer may still hold plaintext; the holder wipes it.
        if (!::CryptEncrypt(hKey, 0, TRUE, 0, data.Data(), &len, needed)) return LastErrorOr(ERROR_ENCRYPTION_FAILED);
        data.Shrink(len);
    } else {
        // An empty secret is protected like any other. Wine refuses a null data pointer
        // even with length 0, so empty content always comes with a valid one.
        static const BYTE kNoBytes = 0;
        DATA_BLOB in{cb, const_cast<BYTE*>(pb ? pb : &kNoBytes)};
        DATA_BLOB protectedBlob{0, nullptr};
        const BOOL sealed =
            ::CryptProtectData(&in, nullptr, Entropy(), nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &protectedBlob);
        data.Attach(protectedBlob.pbData, protectedBlob.cbData);
        if (!sealed) return LastErrorOr(ERROR_ENCRYPTION_FAILED);
    }
    return SetValue(pszName, data);
}

LONG CSecretStoreKey::WriteSecretValue(LPCWSTR pszName, const BYTE* pb, DWORD cb, const IStoreStreamCipher& cipher) {
    if (const LONG rc = CheckedWrite(pszName, pb, cb)) return rc;
    CSecretContent data;
    if (data.Allocate(cb) != ERROR_SUCCESS) return ERROR_OUTOFMEMORY;
    if (cb) std::memcpy(data.Data(), pb, cb);
    cipher.Apply(data.Data(), cb);
    return SetValue(pszName, data);
}

LONG CSecretStoreKey::DeleteSecretValue(LPCWSTR pszName) {
    if (!pszName) return ERROR_INVALID_PARAMETER;
    return m_key.DeleteValue(SecretValueName(pszName).c_str());
}

DWORD CSecretStoreKey::SecretValueExists(LPCWSTR pszName) {
    if (!pszName) return 0;
    DWORD type = REG_NONE, cb = 0;
    if (::RegQueryValueExW(m_key, SecretValueName(pszName).c_str(), nullptr, &type, nullptr, &cb) != ERROR_SUCCESS)
        return 0;
    // A value of another type is refused by every read (13): it is no secret.
    return type == REG_BINARY && cb != 0 ? 1 : 0;
}

}  // namespace qv
