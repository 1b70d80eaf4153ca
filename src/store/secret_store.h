// The registry secret store: one REG_BINARY value per secret under
// HKCU\SOFTWARE\Quorvant\Applications\QVStoreMan\<sub-key>, named "PSS_" + secret name,
// holding only the ciphertext. Encrypted either with the data-protection API and the
// store entropy (key handle 0) or with a CryptoAPI key the caller owns.
//
// The read, write and delete operations return a Win32 code (0 for success); callers
// convert it with HResultFromWin32. They do not throw except std::bad_alloc while
// building a value name.
#pragma once
#include <windows.h>
#include <wincrypt.h>

#include <optional>
#include <string>

#include "common/handle.h"
#include "common/regkey.h"
#include "common/wow64.h"

namespace qv {

constexpr wchar_t kStoreKeyPath[] = L"SOFTWARE\\Quorvant\\Applications\\QVStoreMan";
constexpr wchar_t kWinPwdSubKey[] = L"PWA";
constexpr wchar_t kCredManSubKey[] = L"FPA";
constexpr wchar_t kSecretValuePrefix[] = L"PSS_";

// Largest secret WriteSecretValue accepts. The registry itself takes far larger values
// (Wine: hundreds of MB), but every value of HKCU is loaded with the user's hive.
constexpr DWORD kMaxSecretSize = 1024 * 1024;
// Largest stored value a read takes: the ciphertext of the largest secret with room for
// the data protection's own fields. A larger value was put there behind the component's
// back (and the stream cipher would hand out its bytes as a secret).
constexpr DWORD kMaxStoredValueSize = kMaxSecretSize + 64 * 1024;

// The entropy block of data-protection mode. The machine may replace the built-in block
// with HKLM\SOFTWARE\Quorvant\Applications\QVStoreMan value "StoreEntropy" (REG_BINARY
// of exactly kStoreEntropySize bytes; any other type or size counts as missing).
// Secrets protected with one block open only with the same block.
constexpr DWORD kStoreEntropySize = 64;
constexpr const wchar_t* kStoreEntropySettingKey = kStoreKeyPath;  // under HKLM
constexpr wchar_t kStoreEntropySettingValue[] = L"StoreEntropy";
extern const BYTE kBuiltInStoreEntropy[kStoreEntropySize];

// The setting is read at most every kStoreEntropyRefreshMs (as the trace settings are
// polled): the registry is asked on the first use and again once that time has passed;
// in between the block of the last read is copied. A change of the value therefore
// applies within that time, not at once.
constexpr ULONGLONG kStoreEntropyRefreshMs = 30000;
// Makes the next CStoreEntropy read the setting, whatever the time.
void ExpireStoreEntropySetting() noexcept;
// For tests: the clock of that refresh (null: the system's); returns the previous one.
TickSource SetStoreEntropyTickSource(TickSource tick) noexcept;

// Keeps one CryptoAPI context for the life of the process, so that the platform's
// data protection finds its provider loaded (Wine otherwise loads and unloads it for every
// call: about a millisecond and two dozen server requests each). Taken once, on the first
// data-protection use of the store; released when the module unloads. Nothing depends on
// it succeeding.
void HoldDataProtectionProvider() noexcept;

// The block in effect, from the machine setting (see above) when constructed; wiped when
// destroyed. Also handed to the credential manager, which takes the same block.
class CStoreEntropy {
public:
    CStoreEntropy() noexcept;
    ~CStoreEntropy();
    CStoreEntropy(const CStoreEntropy&) = delete;
    CStoreEntropy& operator=(const CStoreEntropy&) = delete;

    const BYTE* Data() const noexcept { return m_ab; }
    DWORD Size() const noexcept { return kStoreEntropySize; }
    // For the data-protection calls, which take a non-const blob they only read.
    DATA_BLOB* Blob() noexcept { return &m_blob; }
    bool FromSetting() const noexcept { return m_bFromSetting; }

private:
    BYTE m_ab[kStoreEntropySize];
    DATA_BLOB m_blob;
    bool m_bFromSetting = false;
};

// Wipes the whole LocalAlloc block (LocalSize, which covers more than a decrypted length)
// and frees it, keeping the caller's last error. Null is ignored. For every secret buffer
// handed out by the store.
void WipeAndLocalFree(void* p) noexcept;

// Owner of one content buffer from LocalAlloc (or CryptUnprotectData): every release
// wipes the whole block, then LocalFree, and keeps the caller's last error (releases
// often happen on error paths). Empty: Size() 0 and Data() null. A content of no bytes
// read from the store is not empty: Size() 0 with a buffer.
class CSecretContent {
public:
    CSecretContent() noexcept = default;
    CSecretContent(CSecretContent&& other) noexcept;
    CSecretContent& operator=(CSecretContent&& other) noexcept;
    CSecretContent(const CSecretContent&) = delete;
    CSecretContent& operator=(const CSecretContent&) = delete;

    DWORD Size() const noexcept { return m_cb; }
    BYTE* Data() const noexcept { return m_pb.get(); }
    // The caller then owns the buffer (release with WipeAndLocalFree or LocalFree); the
    // holder is empty afterwards, so read Size() first.
    BYTE* Detach() noexcept;
    void Reset() noexcept;
    // Takes a LocalAlloc block holding cb bytes.
    void Attach(BYTE* pb, DWORD cb) noexcept;
    // A new uninitialised block of cb bytes (at least one byte is allocated, so even an
    // empty content has a buffer). 0 or ERROR_OUTOFMEMORY; on failure the holder is empty.
    LONG Allocate(DWORD cb) noexcept;
    // Shortens the content in place (a decryption may give fewer bytes).
    void Shrink(DWORD cb) noexcept { if (cb < m_cb) m_cb = cb; }

private:
    unique_secret_local m_pb;
    DWORD m_cb = 0;
};

// "PSS_" + the name exactly as given (no case folding, no escaping; a backslash stays in
// the value name). Null counts as empty.
std::wstring SecretValueName(LPCWSTR pszName);

// Opens the store key of the sub-key (null or empty: the store key itself) with the
// access mask, creating the path with KEY_READ|KEY_WRITE when it cannot be opened.
// Raises _com_error with HRESULT_FROM_WIN32 of the create's own result when both fail
// (the registry reports through its result and leaves the last error alone).
CRegKey OpenStoreKey(LPCWSTR pszSubKey, REGSAM access);

// A key of the caller's that is no CryptoAPI key: a stream cipher. Apply runs a fresh key
// stream over the bytes in place, as CryptEncrypt and CryptDecrypt of a stream-cipher key
// do with Final set, so enciphering and deciphering are the same call and every secret
// starts at the beginning of the stream.
class IStoreStreamCipher {
public:
    virtual void Apply(BYTE* pb, DWORD cb) const noexcept = 0;

protected:
    ~IStoreStreamCipher() = default;
};

// One open store key, for one operation (or one bunch): never cache it across calls.
// The entropy setting is read at most once per object, on its first data-protection use.
class CSecretStoreKey {
public:
    // Raises as OpenStoreKey.
    CSecretStoreKey(LPCWSTR pszSubKey, REGSAM access);
    CSecretStoreKey(const CSecretStoreKey&) = delete;
    CSecretStoreKey& operator=(const CSecretStoreKey&) = delete;

    // out is emptied first and stays empty on every failure. 2 when the secret does not
    // exist, 13 for a value that is not REG_BINARY, 14 when a buffer cannot be had, the
    // decryption's last error (13 for another user's, machine's or entropy's data under
    // data protection), ERROR_FILE_TOO_LARGE (223) for a value above kMaxStoredValueSize,
    // or the registry's result. Success always leaves a buffer in out,
    // also for no bytes (an empty REG_BINARY, or a secret written empty). A value that
    // grows between the size and the data query gives 234.
    LONG ReadSecretValue(LPCWSTR pszName, CSecretContent& out, HCRYPTKEY hKey = 0);
    // Replaces the value by one registry call, only after encryption succeeded, so a
    // failed write leaves the earlier value as it was. 87 for a null name or null data
    // with a non-zero length, ERROR_FILE_TOO_LARGE (223) above kMaxSecretSize, 14, the
    // encryption's last error, or the registry's result. An empty secret (cb 0, pb may be
    // null) is protected like any other; under a CryptoAPI stream cipher its ciphertext
    // is empty too, so SecretValueExists reports it as 0 there.
    LONG WriteSecretValue(LPCWSTR pszName, const BYTE* pb, DWORD cb, HCRYPTKEY hKey = 0);
    // The same with a stream cipher in place of the CryptoAPI key: the results of the
    // registry, 87, 223 and 14 as above; the cipher itself cannot fail.
    LONG ReadSecretValue(LPCWSTR pszName, CSecretContent& out, const IStoreStreamCipher& cipher);
    LONG WriteSecretValue(LPCWSTR pszName, const BYTE* pb, DWORD cb, const IStoreStreamCipher& cipher);
    // RegDeleteValueW's result (2 when there is no such secret); 87 for a null name.
    LONG DeleteSecretValue(LPCWSTR pszName);
    // 1 when the value exists as REG_BINARY with at least one byte; else 0 (a value of
    // another type is one every read refuses).
    DWORD SecretValueExists(LPCWSTR pszName);

    HKEY Get() const noexcept { return m_key.Get(); }

private:
    DATA_BLOB* Entropy();
    // Stored values up to this size are read with one query into the caller's buffer.
    static constexpr DWORD kSmallValueBytes = 1024;
    // The value's data as stored: in `small` (kSmallValueBytes) when it fits, else in
    // `large`; pb and cb say where and how much.
    LONG ReadValueBytes(LPCWSTR pszName, BYTE* small, CSecretContent& large, const BYTE*& pb, DWORD& cb);
    // The value's data as stored, in a buffer of its own (also for no bytes).
    LONG ReadValueData(LPCWSTR pszName, CSecretContent& value);
    LONG CheckedWrite(LPCWSTR pszName, const BYTE* pb, DWORD cb) const noexcept;
    LONG SetValue(LPCWSTR pszName, const CSecretContent& data);

    CRegKey m_key;
    std::optional<CStoreEntropy> m_entropy;
};

}  // namespace qv
