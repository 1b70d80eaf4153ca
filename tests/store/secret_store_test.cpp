#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <comdef.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/handle.h"
#include "common/result.h"
#include "QVStoreMan.h"
#include "store/secret_store.h"
#include "testing/child_process.h"
#include "testing/fake_logon.h"
#include "testing/files.h"
#include "testing/free_watch.h"
#include "testing/import_patch.h"
#include "testing/registry_sandbox.h"

namespace {

using qv::CSecretContent;
using qv::CSecretStoreKey;
using Bytes = std::vector<BYTE>;

// Full paths under HKEY_CURRENT_USER for the raw helpers, which do not go through the store. The
// sub-key does not choose the cipher, the key argument of each call does: one test below passes an
// RSA key under the first path, another reads under the second without a key.
const std::wstring kPwaPath = std::wstring(qv::kStoreKeyPath) + L"\\" + qv::kWinPwdSubKey;
const std::wstring kFpaPath = std::wstring(qv::kStoreKeyPath) + L"\\" + qv::kCredManSubKey;

// Repeatable bytes that depend on length and seed: Pattern(4) is 1, 8, 15, 22. The sum wraps
// modulo 256, and since 7 is odd no value repeats within 256 bytes, so shifted or truncated data
// does not compare equal.
Bytes Pattern(size_t n, BYTE seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(seed + i * 7);
    return b;
}

// Copies exactly Size() bytes, which after a Shrink is less than the allocated block.
Bytes ContentBytes(const CSecretContent& c) { return Bytes(c.Data(), c.Data() + c.Size()); }

// Result of a raw read. The type and data mean something only when rc is ERROR_SUCCESS.
struct RawValue {
    LONG rc = ERROR_FILE_NOT_FOUND;
    DWORD type = 0;
    Bytes data;
};

// The value as another program sees it, bypassing the store.
RawValue ReadRaw(const std::wstring& keyPath, const std::wstring& name) {
    RawValue v;
    qv::unique_hkey key;
    // Opens without creating, so looking at a path the store has not made yet leaves it missing
    // and reports ERROR_FILE_NOT_FOUND.
    v.rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, KEY_READ, key.put());
    if (v.rc != ERROR_SUCCESS) return v;
    DWORD cb = 0;
    // The first query passes no buffer and fetches only type and size; the second fills the
    // buffer. It also updates cb, and the last resize follows it so that data holds just the bytes
    // returned.
    v.rc = ::RegQueryValueExW(key.get(), name.c_str(), nullptr, &v.type, nullptr, &cb);
    if (v.rc == ERROR_SUCCESS) {
        v.data.resize(cb);
        v.rc = ::RegQueryValueExW(key.get(), name.c_str(), nullptr, &v.type, v.data.data(), &cb);
        v.data.resize(cb);
    }
    return v;
}

// Plants a value of any type, creating the key path if needed. It returns void because the fatal
// assertions of GoogleTest require that; a failing one leaves only this helper, and the calling
// test carries on.
void WriteRaw(HKEY root, const std::wstring& keyPath, LPCWSTR name, DWORD type, const void* pv, DWORD cb) {
    qv::unique_hkey key;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(root, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                               key.put(), nullptr));
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(key.get(), name, 0, type, static_cast<const BYTE*>(pv), cb));
}

// Writes the setting first and expires the kept block second. In the other order, a use in between
// could load the old setting again and keep it.
void SetEntropySetting(DWORD type, const Bytes& value) {
    WriteRaw(HKEY_LOCAL_MACHINE, qv::kStoreEntropySettingKey, qv::kStoreEntropySettingValue, type, value.data(),
             static_cast<DWORD>(value.size()));
    qv::ExpireStoreEntropySetting();
}

// The result of the delete is ignored because callers also use this to make sure of a clean start,
// when there may be no value to remove. The kept block is expired either way.
void RemoveEntropySetting() {
    ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, qv::kStoreEntropySettingKey, qv::kStoreEntropySettingValue);
    qv::ExpireStoreEntropySetting();
}

// CryptUnprotectData of stored data, with the entropy given (as the credential manager
// or a second installation would open it).
::testing::AssertionResult OpensWith(const Bytes& stored, const BYTE* entropy, DWORD cbEntropy,
                                     const Bytes& expected) {
    // DATA_BLOB has no const form, hence the casts; both blobs are only input to the call.
    DATA_BLOB in{static_cast<DWORD>(stored.size()), const_cast<BYTE*>(stored.data())};
    DATA_BLOB ent{cbEntropy, const_cast<BYTE*>(entropy)};
    DATA_BLOB out{0, nullptr};
    // Null entropy is passed as no blob at all, not as a blob of length zero. The UI flag makes
    // the call fail instead of showing a prompt, which would hang an unattended run.
    if (!::CryptUnprotectData(&in, nullptr, entropy ? &ent : nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &out))
        return ::testing::AssertionFailure() << "CryptUnprotectData error " << ::GetLastError();
    // Takes ownership of the block the API allocated, so it is released on the mismatch path as
    // well as on success.
    const qv::unique_secret_local owned(out.pbData);
    Bytes plain(out.pbData, out.pbData + out.cbData);
    if (plain != expected) return ::testing::AssertionFailure() << "opened to other bytes";
    return ::testing::AssertionSuccess();
}

// Plain search for a run of bytes. An empty needle counts as not found, and the size check comes
// first so the loop bound stays meaningful: 16 bytes in a 20-byte haystack are tried at offsets 0
// to 4.
bool Contains(const Bytes& haystack, const Bytes& needle) {
    if (needle.empty() || needle.size() > haystack.size()) return false;
    for (size_t i = 0; i + needle.size() <= haystack.size(); ++i)
        if (std::equal(needle.begin(), needle.end(), haystack.begin() + i)) return true;
    return false;
}

// A CryptoAPI key of an ephemeral provider: RC4 derived from SHA-1 of some material, as
// the credential-manager back-end makes its per-user key, or a fresh RSA exchange key.
class TestKey {
public:
    // Neither constructor reports an error. If a step fails the handle stays 0, which the store
    // would take as a request for data protection, so each test checks Get() before relying on the
    // key. The same material gives the same key.
    explicit TestKey(const char* material) {
        if (!Acquire()) return;
        qv::unique_hcrypthash hash;
        if (!::CryptCreateHash(m_prov.get(), CALG_SHA1, 0, 0, hash.put())) return;
        ::CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(material), static_cast<DWORD>(strlen(material)), 0);
        ::CryptDeriveKey(m_prov.get(), CALG_RC4, hash.get(), CRYPT_EXPORTABLE, m_key.put());
    }
    explicit TestKey(DWORD rsaBits) {
        // CryptGenKey takes the key length in the upper 16 bits of its flags: 512 bits becomes 512
        // << 16, or 0x02000000.
        if (Acquire()) ::CryptGenKey(m_prov.get(), CALG_RSA_KEYX, rsaBits << 16, m_key.put());
    }
    HCRYPTKEY Get() const { return m_key.get(); }

private:
    // CRYPT_VERIFYCONTEXT with no container name keeps the keys in memory, so a test run leaves no
    // key container in the user's profile.
    bool Acquire() { return ::CryptAcquireContextW(m_prov.put(), nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT); }
    qv::unique_hcryptprov m_prov;  // released last: the key belongs to it
    qv::unique_hcryptkey m_key;
};

// Fixture for tests that touch the registry. They count on starting without a store: the
// fresh-profile test asserts that the path is missing, and others use fixed secret names.
class SecretStoreTest : public qvtest::RegistrySandbox {
protected:
    // The setting a test leaves behind must not reach the next one through the kept block.
    ~SecretStoreTest() override { qv::ExpireStoreEntropySetting(); }
};

TEST_F(SecretStoreTest, WriteStoresProtectedBinaryUnderPwa) {
    const Bytes plain = Pattern(64);
    {
        // The writing store is closed at the end of this block, so the checks below see a value
        // that does not depend on an open handle.
        CSecretStoreKey store(qv::kWinPwdSubKey, KEY_WRITE);
        ASSERT_EQ(ERROR_SUCCESS, store.WriteSecretValue(L"Mail", plain.data(), 64));
    }
    EXPECT_EQ(L"PSS_Mail", qv::SecretValueName(L"Mail"));
    const RawValue raw = ReadRaw(kPwaPath, L"PSS_Mail");
    ASSERT_EQ(ERROR_SUCCESS, raw.rc);
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), raw.type);
    EXPECT_NE(plain, raw.data);
    // The blob is longer than the secret, so the inequality above would hold even if the plain
    // bytes sat inside it. Searching for the first 16 of them rules that out.
    EXPECT_FALSE(Contains(raw.data, Bytes(plain.begin(), plain.begin() + 16)));
    EXPECT_TRUE(OpensWith(raw.data, qv::kBuiltInStoreEntropy, qv::kStoreEntropySize, plain));
    // Wine: missing entropy fails like wrong entropy, with 13.
    EXPECT_FALSE(OpensWith(raw.data, nullptr, 0, plain));
    // The value belongs in the sub-key only, not in the store key above it.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadRaw(qv::kStoreKeyPath, L"PSS_Mail").rc);

    CSecretStoreKey store(qv::kWinPwdSubKey, KEY_READ);
    CSecretContent out;
    ASSERT_EQ(ERROR_SUCCESS, store.ReadSecretValue(L"Mail", out));
    EXPECT_EQ(plain, ContentBytes(out));
    EXPECT_EQ(1u, store.SecretValueExists(L"Mail"));
}

TEST_F(SecretStoreTest, ReadAndExistsOnValuesOfEveryShape) {
    const DWORD dw = 5;
    WriteRaw(HKEY_CURRENT_USER, kPwaPath, L"PSS_Sz", REG_SZ, L"plain", 12);
    WriteRaw(HKEY_CURRENT_USER, kPwaPath, L"PSS_Dword", REG_DWORD, &dw, 4);
    WriteRaw(HKEY_CURRENT_USER, kPwaPath, L"PSS_Empty", REG_BINARY, nullptr, 0);
    WriteRaw(HKEY_CURRENT_USER, kPwaPath, L"PSS_Junk", REG_BINARY, "not a blob", 10);
    WriteRaw(HKEY_CURRENT_USER, kPwaPath, L"PSS_None", REG_NONE, "bytes", 5);
    WriteRaw(HKEY_CURRENT_USER, kPwaPath, L"PSS_Expand", REG_EXPAND_SZ, L"%TEMP%", 14);
    WriteRaw(HKEY_CURRENT_USER, kPwaPath, L"PSS_Multi", REG_MULTI_SZ, L"a\0b\0", 10);
    const ULONGLONG qw = 7;
    WriteRaw(HKEY_CURRENT_USER, kPwaPath, L"PSS_Qword", REG_QWORD, &qw, 8);
    const std::wstring longText(1500, L'x');  // larger than a read takes in one query
    WriteRaw(HKEY_CURRENT_USER, kPwaPath, L"PSS_LongSz", REG_SZ, longText.c_str(),
             static_cast<DWORD>((longText.size() + 1) * sizeof(wchar_t)));
    struct Case {
        LPCWSTR name;
        LONG read;
        DWORD exists;
    } cases[] = {
        {L"Never", ERROR_FILE_NOT_FOUND, 0},
        // A value of any type but REG_BINARY is refused by the read: it is no secret.
        {L"Sz", ERROR_INVALID_DATA, 0},
        {L"Dword", ERROR_INVALID_DATA, 0},
        {L"None", ERROR_INVALID_DATA, 0},
        {L"Expand", ERROR_INVALID_DATA, 0},
        {L"Multi", ERROR_INVALID_DATA, 0},
        {L"Qword", ERROR_INVALID_DATA, 0},
        {L"LongSz", ERROR_INVALID_DATA, 0},
        {L"Empty", ERROR_SUCCESS, 0},
        // Existence does not decrypt: a REG_BINARY that does not open still exists.
        {L"Junk", ERROR_INVALID_DATA, 1},  // Wine: an undecryptable blob gives 13
    };
    CSecretStoreKey store(qv::kWinPwdSubKey, KEY_READ);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "secret " << testing::PrintToString(std::wstring(c.name)));
        CSecretContent out;
        ASSERT_EQ(ERROR_SUCCESS, out.Allocate(8));  // a sentinel the read must drop
        std::memset(out.Data(), 0xBD, 8);
        EXPECT_EQ(c.read, store.ReadSecretValue(c.name, out));
        EXPECT_EQ(0u, out.Size());
        // A failed read leaves no buffer; a successful one always hands one out, even for
        // no bytes, so a caller never mistakes an empty secret for a missing buffer.
        EXPECT_EQ(c.read == ERROR_SUCCESS, out.Data() != nullptr);
        EXPECT_EQ(c.exists, store.SecretValueExists(c.name));
    }
}

TEST_F(SecretStoreTest, FreshProfileReadCreatesTheKeyPath) {
    ASSERT_EQ(ERROR_FILE_NOT_FOUND, ReadRaw(kPwaPath, L"").rc);
    // Opening for reading alone is enough to create the path; the raw open below would fail
    // otherwise. A first-time user therefore gets a missing value from the read, not an exception
    // from the constructor.
    CSecretStoreKey store(qv::kWinPwdSubKey, KEY_READ);
    qv::unique_hkey key;
    ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(HKEY_CURRENT_USER, kPwaPath.c_str(), 0, KEY_READ, key.put()));
    CSecretContent out;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, store.ReadSecretValue(L"Mail", out));
    EXPECT_EQ(0u, store.SecretValueExists(L"Mail"));

    CSecretStoreKey root(nullptr, KEY_READ);  // the store key itself
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, root.ReadSecretValue(L"Mail", out));
}

TEST_F(SecretStoreTest, BackslashStaysInTheValueName) {
    const Bytes plain = Pattern(5);
    CSecretStoreKey store(qv::kWinPwdSubKey, KEY_WRITE | KEY_READ);
    // A backslash separates keys in a registry path but is an ordinary character in a value name.
    // The name must reach the value calls whole; split at the backslash, it would create the
    // sub-key that the open below expects to be missing.
    ASSERT_EQ(ERROR_SUCCESS, store.WriteSecretValue(L"mail\\work", plain.data(), 5));
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), ReadRaw(kPwaPath, L"PSS_mail\\work").type);
    qv::unique_hkey sub;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ::RegOpenKeyExW(HKEY_CURRENT_USER, (kPwaPath + L"\\PSS_mail").c_str(), 0,
                                                    KEY_READ, sub.put()));
    CSecretContent out;
    ASSERT_EQ(ERROR_SUCCESS, store.ReadSecretValue(L"mail\\work", out));
    EXPECT_EQ(plain, ContentBytes(out));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, store.ReadSecretValue(L"mail", out));
}

TEST_F(SecretStoreTest, SizesRoundTripInBothModes) {
    TestKey rc4("per-user material");
    ASSERT_NE(0u, rc4.Get());
    // 1023 to 1025: on either side of what a read takes in one query.
    for (DWORD size : {DWORD(0), DWORD(1), DWORD(1023), DWORD(1024), DWORD(1025), DWORD(2560), DWORD(65536), qv::kMaxSecretSize}) {
        // Handle 0 selects data protection. The explicit types are needed because a braced list in
        // a range-for must have elements of one type.
        for (HCRYPTKEY key : {HCRYPTKEY(0), rc4.Get()}) {
            SCOPED_TRACE(testing::Message() << size << " bytes, " << (key ? "CryptoAPI key" : "data protection"));
            // The seed is the low byte of the size, so 1023, 1024 and 1025 start with 255, 0 and
            // 1. A value left from the previous size would not pass for the new one.
            const Bytes plain = Pattern(size, static_cast<BYTE>(size));
            LPCWSTR subKey = key ? qv::kCredManSubKey : qv::kWinPwdSubKey;
            {
                CSecretStoreKey store(subKey, KEY_WRITE);
                // Length zero goes in with a null pointer, which a write has to accept. The same
                // name is used throughout, so each write within a sub-key replaces a value of
                // another size.
                ASSERT_EQ(ERROR_SUCCESS, store.WriteSecretValue(L"S", size ? plain.data() : nullptr, size, key));
            }
            CSecretStoreKey store(subKey, KEY_READ);
            CSecretContent out;
            ASSERT_EQ(ERROR_SUCCESS, store.ReadSecretValue(L"S", out, key));
            EXPECT_EQ(plain, ContentBytes(out));
            EXPECT_NE(nullptr, out.Data());
            // A stream cipher turns no bytes into no bytes: under a CryptoAPI key an empty
            // secret is an empty value, which does not count as existing.
            EXPECT_EQ(size || !key ? 1u : 0u, store.SecretValueExists(L"S"));
        }
    }
}

// A value larger than any write makes was put there behind the store's back: it is not
// read (under a stream cipher its bytes would come back as the secret), in either mode.
TEST_F(SecretStoreTest, AValueLargerThanAnyWriteMakesIsNotRead) {
    TestKey rc4("per-user material");
    ASSERT_NE(0u, rc4.Get());
    // One byte beyond the limit. The loop below stores this buffer once without its last byte and
    // once whole, putting the two values on either side of the check.
    const Bytes junk(qv::kMaxStoredValueSize + 1, 0x5A);
    for (HCRYPTKEY key : {HCRYPTKEY(0), rc4.Get()}) {
        SCOPED_TRACE(key ? "CryptoAPI key" : "data protection");
        const std::wstring path = std::wstring(qv::kStoreKeyPath) + L"\\" + (key ? qv::kCredManSubKey : qv::kWinPwdSubKey);
        for (DWORD size : {qv::kMaxStoredValueSize, qv::kMaxStoredValueSize + 1}) {
            SCOPED_TRACE(size);
            WriteRaw(HKEY_CURRENT_USER, path, L"PSS_Big", REG_BINARY, junk.data(), size);
            CSecretStoreKey store(key ? qv::kCredManSubKey : qv::kWinPwdSubKey, KEY_READ);
            CSecretContent out;
            // At exactly the limit the two modes part: RC4 deciphers whatever it is given and
            // returns as many bytes, while data protection refuses junk. Only the larger value may
            // give ERROR_FILE_TOO_LARGE.
            const LONG rc = store.ReadSecretValue(L"Big", out, key);
            if (size > qv::kMaxStoredValueSize) {
                EXPECT_EQ(ERROR_FILE_TOO_LARGE, rc);
            } else {
                EXPECT_NE(ERROR_FILE_TOO_LARGE, rc);  // read, then deciphered or refused by the cipher
            }
            // Holds for both outcomes: a stream cipher keeps the length, so success means size
            // bytes, and a failure leaves the content empty.
            EXPECT_EQ(rc == ERROR_SUCCESS ? size : 0u, out.Size());
        }
    }
}

TEST_F(SecretStoreTest, EmptySecretIsProtectedAndReadsBackAsAnEmptyBuffer) {
    TestKey rc4("per-user material");
    ASSERT_NE(0u, rc4.Get());
    const BYTE unused = 0x5A;
    // Null with length 0 and a valid pointer with length 0 must behave alike. What differs is the
    // mode: data protection wraps no bytes in a real blob, which exists, while RC4 leaves an empty
    // value, which does not count.
    struct Case {
        const char* what;
        const BYTE* pb;
        HCRYPTKEY key;
        DWORD exists;
    } cases[] = {
        {"data protection, null data", nullptr, 0, 1},
        {"data protection, data of no length", &unused, 0, 1},
        {"CryptoAPI key, null data", nullptr, rc4.Get(), 0},
        {"CryptoAPI key, data of no length", &unused, rc4.Get(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LPCWSTR subKey = c.key ? qv::kCredManSubKey : qv::kWinPwdSubKey;
        {
            CSecretStoreKey store(subKey, KEY_WRITE);
            ASSERT_EQ(ERROR_SUCCESS, store.WriteSecretValue(L"Empty", c.pb, 0, c.key));
        }
        const RawValue raw = ReadRaw(c.key ? kFpaPath : kPwaPath, L"PSS_Empty");
        ASSERT_EQ(ERROR_SUCCESS, raw.rc);
        EXPECT_EQ(static_cast<DWORD>(REG_BINARY), raw.type);
        if (!c.key) {
            // A real protected blob, not an empty value: it opens to no bytes.
            EXPECT_FALSE(raw.data.empty());
            EXPECT_TRUE(OpensWith(raw.data, qv::kBuiltInStoreEntropy, qv::kStoreEntropySize, Bytes()));
        }
        CSecretStoreKey store(subKey, KEY_READ);
        EXPECT_EQ(c.exists, store.SecretValueExists(L"Empty"));
        CSecretContent out;
        ASSERT_EQ(ERROR_SUCCESS, store.ReadSecretValue(L"Empty", out, c.key));
        EXPECT_EQ(0u, out.Size());
        // Detach gives up ownership, so the content's destructor will not free the block a second
        // time. The pointer is not null even for an empty secret.
        BYTE* pb = out.Detach();
        ASSERT_NE(nullptr, pb);
        // The block is the caller's to free with LocalFree, as FreeSecretContent does.
        EXPECT_EQ(nullptr, ::LocalFree(pb));
    }
}

TEST_F(SecretStoreTest, CryptoApiKeyModeRoundTripsWithOtherBytesThanDataProtection) {
    TestKey rc4("per-user material");
    ASSERT_NE(0u, rc4.Get());
    const Bytes plain = Pattern(64);
    {
        // The same secret name goes into two sub-keys, so neither write overwrites the other and
        // the stored forms can be compared.
        CSecretStoreKey fpa(qv::kCredManSubKey, KEY_WRITE);
        ASSERT_EQ(ERROR_SUCCESS, fpa.WriteSecretValue(L"Mail", plain.data(), 64, rc4.Get()));
        CSecretStoreKey pwa(qv::kWinPwdSubKey, KEY_WRITE);
        ASSERT_EQ(ERROR_SUCCESS, pwa.WriteSecretValue(L"Mail", plain.data(), 64));
    }
    const RawValue byKey = ReadRaw(kFpaPath, L"PSS_Mail");
    const RawValue byDpapi = ReadRaw(kPwaPath, L"PSS_Mail");
    ASSERT_EQ(ERROR_SUCCESS, byKey.rc);
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), byKey.type);
    // Being 64 bytes for a 64-byte secret, the value carries no mark of how it was made. The
    // reader has to pass the right key, as the last read of this test shows.
    EXPECT_EQ(64u, byKey.data.size());  // a stream cipher: no header, no padding
    EXPECT_NE(plain, byKey.data);
    EXPECT_NE(byDpapi.data, byKey.data);

    CSecretStoreKey fpa(qv::kCredManSubKey, KEY_READ);
    CSecretContent out;
    ASSERT_EQ(ERROR_SUCCESS, fpa.ReadSecretValue(L"Mail", out, rc4.Get()));
    EXPECT_EQ(plain, ContentBytes(out));
    // The same handle again: a final call resets the stream cipher's state.
    ASSERT_EQ(ERROR_SUCCESS, fpa.ReadSecretValue(L"Mail", out, rc4.Get()));
    EXPECT_EQ(plain, ContentBytes(out));
    // Ciphertext of the key is no data-protection blob.
    EXPECT_EQ(ERROR_INVALID_DATA, fpa.ReadSecretValue(L"Mail", out));
    EXPECT_EQ(0u, out.Size());
}

TEST_F(SecretStoreTest, OtherEntropyOrDamagedBlobFailsAndChangesNothing) {
    const Bytes plain = Pattern(32);
    // The first secret is written under a setting that is removed before the reads, so it is later
    // opened with the built-in block. The second is written under the built-in block and then
    // damaged, which isolates the two causes of failure.
    SetEntropySetting(REG_BINARY, Pattern(64, 0x80));
    {
        CSecretStoreKey store(qv::kWinPwdSubKey, KEY_WRITE);
        ASSERT_EQ(ERROR_SUCCESS, store.WriteSecretValue(L"Other", plain.data(), 32));
    }
    RemoveEntropySetting();
    {
        CSecretStoreKey store(qv::kWinPwdSubKey, KEY_WRITE);
        ASSERT_EQ(ERROR_SUCCESS, store.WriteSecretValue(L"Damaged", plain.data(), 32));
    }
    RawValue damaged = ReadRaw(kPwaPath, L"PSS_Damaged");
    // Wine leaves most of the blob's header unchecked; a byte of the ciphertext is checked.
    damaged.data[damaged.data.size() - 24] ^= 0x01;
    WriteRaw(HKEY_CURRENT_USER, kPwaPath, L"PSS_Damaged", REG_BINARY, damaged.data.data(),
             static_cast<DWORD>(damaged.data.size()));

    for (LPCWSTR name : {L"Other", L"Damaged"}) {
        SCOPED_TRACE(testing::Message() << "secret " << testing::PrintToString(std::wstring(name)));
        // Taken before the read and compared after it: a failed read must not delete or rewrite
        // the value, since the right entropy could still open it.
        const RawValue before = ReadRaw(kPwaPath, std::wstring(L"PSS_") + name);
        CSecretStoreKey store(qv::kWinPwdSubKey, KEY_READ);
        CSecretContent out;
        // Wine: wrong entropy and a tampered byte both give ERROR_INVALID_DATA.
        EXPECT_EQ(ERROR_INVALID_DATA, store.ReadSecretValue(name, out));
        EXPECT_EQ(0u, out.Size());
        EXPECT_EQ(nullptr, out.Data());
        EXPECT_EQ(before.data, ReadRaw(kPwaPath, std::wstring(L"PSS_") + name).data);
    }
}

TEST_F(SecretStoreTest, EntropySettingReplacesTheBuiltInBlockOnlyWhenWellFormed) {
    const Bytes setting = Pattern(64, 0x40);
    // Type 0 stands for no setting at all. The setting is used only when it is binary and exactly
    // 64 bytes long; one byte less, one byte more or another type falls back to the built-in block
    // without an error.
    struct Case {
        const char* what;
        DWORD type;
        Bytes value;
        bool used;
    } cases[] = {
        {"missing", 0, {}, false},
        {"64-byte binary", REG_BINARY, setting, true},
        {"63-byte binary", REG_BINARY, Pattern(63, 0x40), false},
        {"65-byte binary", REG_BINARY, Pattern(65, 0x40), false},
        {"64 bytes of another type", REG_SZ, setting, false},
    };
    const Bytes plain = Pattern(20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case wrote, so the case without a setting really runs without
        // one.
        RemoveEntropySetting();
        if (c.type) SetEntropySetting(c.type, c.value);
        EXPECT_EQ(c.used, qv::CStoreEntropy().FromSetting());
        {
            CSecretStoreKey store(qv::kWinPwdSubKey, KEY_WRITE);
            ASSERT_EQ(ERROR_SUCCESS, store.WriteSecretValue(L"E", plain.data(), 20));
        }
        const Bytes stored = ReadRaw(kPwaPath, L"PSS_E").data;
        // When the built-in block is chosen this is a temporary, kept alive by the const reference
        // until the end of the loop body. Opening the blob with it shows which entropy the write
        // used, independently of what FromSetting() reports.
        const Bytes& expected = c.used ? setting : Bytes(qv::kBuiltInStoreEntropy, qv::kBuiltInStoreEntropy + 64);
        EXPECT_TRUE(OpensWith(stored, expected.data(), 64, plain));
        CSecretStoreKey store(qv::kWinPwdSubKey, KEY_READ);
        CSecretContent out;
        ASSERT_EQ(ERROR_SUCCESS, store.ReadSecretValue(L"E", out));
        EXPECT_EQ(plain, ContentBytes(out));
    }
}

TEST_F(SecretStoreTest, EntropySettingIsReadAgainOnlyOnceItsPeriodHasPassed) {
    RemoveEntropySetting();
    // This first use loads the block and starts its period. Without it, the use after the raw
    // write would be the first and would find the setting at once.
    EXPECT_FALSE(qv::CStoreEntropy().FromSetting());
    // Written behind the store's back: the block read a moment ago stays in effect.
    WriteRaw(HKEY_LOCAL_MACHINE, qv::kStoreEntropySettingKey, qv::kStoreEntropySettingValue, REG_BINARY,
             Pattern(64, 0x40).data(), 64);
    EXPECT_FALSE(qv::CStoreEntropy().FromSetting());
    qv::ExpireStoreEntropySetting();
    // One object is used for both checks, so the flag and the bytes describe the same block.
    const qv::CStoreEntropy now;
    EXPECT_TRUE(now.FromSetting());
    EXPECT_EQ(Pattern(64, 0x40), Bytes(now.Data(), now.Data() + now.Size()));
}

// The clock of the entropy setting's refresh, moved by the test; the system's again after.
ULONGLONG g_now = 0;
// Plain function over a global because the tick source is a function pointer and cannot carry
// state. Set g_now before the store asks for entropy.
ULONGLONG TestClock() noexcept { return g_now; }
// Installs the test clock for one scope and puts back the source that was there before, even when
// an assertion leaves the test early. It cannot be copied, since a copy's destructor would restore
// the system clock while the test still runs.
class MovedEntropyClock {
public:
    MovedEntropyClock() : m_previous(qv::SetStoreEntropyTickSource(&TestClock)) {}
    ~MovedEntropyClock() { qv::SetStoreEntropyTickSource(m_previous); }
    MovedEntropyClock(const MovedEntropyClock&) = delete;
    MovedEntropyClock& operator=(const MovedEntropyClock&) = delete;

private:
    qv::TickSource m_previous;
};

TEST_F(SecretStoreTest, EntropySettingIsReadAgainThirtySecondsAfterTheLastRead) {
    const MovedEntropyClock clock;
    const ULONGLONG start = 5000000;
    g_now = start;
    // Expires the block as well, so the next use reads the setting at tick 5000000 and the period
    // counts from there.
    RemoveEntropySetting();
    EXPECT_FALSE(qv::CStoreEntropy().FromSetting());  // read at start
    // Written and removed behind the store's back: each shows at the next reading.
    WriteRaw(HKEY_LOCAL_MACHINE, qv::kStoreEntropySettingKey, qv::kStoreEntropySettingValue, REG_BINARY,
             Pattern(64, 0x40).data(), 64);
    // Times are offsets from the start, not from the previous step. The period ends at exactly
    // 30000 ms: 29999 keeps the old block and 30000 reads again. That reading starts a new period,
    // so the removal at 30001 stays hidden at 59999, which is 29999 ms later, and shows at 60000.
    struct Step { ULONGLONG after; bool removeFirst; bool fromSetting; } steps[] = {
        {1, false, false},
        {29999, false, false},
        {30000, false, true},  // read again: the setting now
        {30001, true, true},   // removed, but the block read at 30000 stays
        {59999, false, true},
        {60000, false, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << step.after << " ms after the first reading");
        // Deletes the value directly. RemoveEntropySetting would also expire the block and so hide
        // whether the period is kept.
        if (step.removeFirst)
            ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, qv::kStoreEntropySettingKey, qv::kStoreEntropySettingValue);
        g_now = start + step.after;
        const qv::CStoreEntropy entropy;
        EXPECT_EQ(step.fromSetting, entropy.FromSetting());
        const Bytes expected = step.fromSetting ? Pattern(64, 0x40)
                                                : Bytes(qv::kBuiltInStoreEntropy, qv::kBuiltInStoreEntropy + 64);
        EXPECT_EQ(expected, Bytes(entropy.Data(), entropy.Data() + entropy.Size()));
    }
}

// The module's own CryptoAPI context calls, seen through its imports.
struct ContextCalls {
    static inline void* acquire = nullptr;
    static inline void* release = nullptr;
    static inline std::vector<HCRYPTPROV> acquired, released;

    static BOOL WINAPI Acquire(HCRYPTPROV* ph, LPCWSTR container, LPCWSTR provider, DWORD type, DWORD flags) {
        const BOOL ok = reinterpret_cast<decltype(&::CryptAcquireContextW)>(acquire)(ph, container, provider, type, flags);
        // Recording may allocate memory and change the last error, so it is saved and put back;
        // the caller sees what the real function left.
        const DWORD error = ::GetLastError();
        if (ok) acquired.push_back(*ph);
        ::SetLastError(error);
        return ok;
    }
    static BOOL WINAPI Release(HCRYPTPROV h, DWORD flags) {
        // Recorded before the real call, and whether or not that succeeds, so a second release of
        // the same handle would be counted too.
        released.push_back(h);
        return reinterpret_cast<decltype(&::CryptReleaseContext)>(release)(h, flags);
    }
    static int Releases(HCRYPTPROV h) { return static_cast<int>(std::count(released.begin(), released.end(), h)); }
};

// Child: the module takes its data-protection context once, however often it protects,
// keeps it while loaded and releases it exactly once when it is unloaded.
TEST(StoreChild, HeldContextGoesWithTheModule) {
    // In an ordinary run this test only skips. The parent test further down starts it in its own
    // process, where loading, patching and unloading the module cannot disturb other tests.
    if (!qvtest::IsChild()) GTEST_SKIP() << "runs in a child process";
    HMODULE dll = ::LoadLibraryW(L"QVStoreMan.dll");
    ASSERT_NE(nullptr, dll);
    qvtest::ImportPatch acquire(dll, "advapi32.dll", "CryptAcquireContextW",
                                reinterpret_cast<void*>(&ContextCalls::Acquire));
    qvtest::ImportPatch release(dll, "advapi32.dll", "CryptReleaseContext",
                                reinterpret_cast<void*>(&ContextCalls::Release));
    ASSERT_TRUE(acquire.applied() && release.applied());
    // The hooks call through these pointers, so they must be set before anything in the module
    // takes a context. That is why the first module call comes after them.
    ContextCalls::acquire = acquire.original();
    ContextCalls::release = release.original();
    // The module goes while patched: its slots go with it.
    acquire.Leave();
    release.Leave();

    using CreateFn = HRESULT(WINAPI*)(ISecretMan**);
    auto create = reinterpret_cast<CreateFn>(reinterpret_cast<void*>(::GetProcAddress(dll, "CreateSecretManager")));
    ASSERT_NE(nullptr, create);
    ISecretMan* object = nullptr;
    ASSERT_EQ(S_OK, create(&object));
    // A value the call has to overwrite; a success that wrote nothing would be noticed.
    DWORD flag = 99;
    ASSERT_EQ(S_OK, object->QueryBackEndFlag(&flag));
    ASSERT_EQ(QV_BACKEND_LOCAL, flag) << "the Windows-password back-end protects with data protection";
    const std::wstring sid = qvtest::CurrentUserSid();
    const Bytes plain = Pattern(24);
    // Two new values and one overwrite make three protecting calls, enough for a context taken per
    // call or per name to show up as more than one.
    for (LPCWSTR name : {L"Held1", L"Held2", L"Held1"}) {
        SCOPED_TRACE(qvtest::Narrow(name));
        ASSERT_EQ(S_OK, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), name,
                                                   static_cast<DWORD>(plain.size()), plain.data()));
    }
    // The object's code is in the module, so it has to go before FreeLibrary. The context must
    // outlive it, which the next checks confirm.
    object->Release();
    ASSERT_EQ(1u, ContextCalls::acquired.size()) << "the context is taken once and kept";
    const HCRYPTPROV held = ContextCalls::acquired[0];
    EXPECT_EQ(0, ContextCalls::Releases(held)) << "released while the module is loaded";

    ASSERT_TRUE(::FreeLibrary(dll));
    // FreeLibrary also succeeds when it only lowers the load count. The handle must be gone for
    // the release count below to say anything about unloading.
    ASSERT_EQ(nullptr, ::GetModuleHandleW(L"QVStoreMan.dll")) << "the module stayed loaded";
    EXPECT_EQ(1, ContextCalls::Releases(held));
    EXPECT_EQ(1u, ContextCalls::released.size());
}

TEST_F(SecretStoreTest, HeldDataProtectionContextIsReleasedAtUnload) {
    // The child is found by this string, so renaming the child test means changing it here as
    // well.
    EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest("StoreChild.HeldContextGoesWithTheModule")));
}

TEST_F(SecretStoreTest, FailedWriteLeavesTheEarlierValue) {
    const Bytes earlier = Pattern(16);
    {
        CSecretStoreKey store(qv::kWinPwdSubKey, KEY_WRITE);
        ASSERT_EQ(ERROR_SUCCESS, store.WriteSecretValue(L"Keep", earlier.data(), 16));
    }
    // The comparison uses stored bytes, not the decrypted secret. Data protection adds random
    // salt, so even writing the same secret again would change them; equality means the value was
    // not touched.
    const Bytes stored = ReadRaw(kPwaPath, L"PSS_Keep").data;
    const Bytes tooLarge(qv::kMaxSecretSize + 1, 0x55);
    const Bytes other = Pattern(64, 9);
    // A 512-bit modulus is 64 bytes, and PKCS #1 padding takes 11 of them, which leaves 53. The
    // 64-byte secret below therefore fails inside the encryption step, after the argument checks
    // have passed.
    TestKey rsa(512);  // encrypts at most 53 bytes
    ASSERT_NE(0u, rsa.Get());
    // Each case fails at a different point: the size limit, the pointer check and the cipher. All
    // of them must be passed before the registry is written.
    struct Case {
        const char* what;
        const BYTE* pb;
        DWORD cb;
        HCRYPTKEY key;
        LONG rc;
    } cases[] = {
        {"over-large secret", tooLarge.data(), static_cast<DWORD>(tooLarge.size()), 0, ERROR_FILE_TOO_LARGE},
        {"no data for a length", nullptr, 16, 0, ERROR_INVALID_PARAMETER},
        {"encryption failure", other.data(), 64, rsa.Get(), NTE_BAD_LEN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CSecretStoreKey store(qv::kWinPwdSubKey, KEY_WRITE);
        EXPECT_EQ(c.rc, store.WriteSecretValue(L"Keep", c.pb, c.cb, c.key));
        EXPECT_EQ(stored, ReadRaw(kPwaPath, L"PSS_Keep").data);
    }
    CSecretStoreKey store(qv::kWinPwdSubKey, KEY_READ);
    CSecretContent out;
    ASSERT_EQ(ERROR_SUCCESS, store.ReadSecretValue(L"Keep", out));
    EXPECT_EQ(earlier, ContentBytes(out));
}

TEST_F(SecretStoreTest, DeleteRemovesOnlyThatSecret) {
    const Bytes plain = Pattern(8);
    // Both rights on one handle, because this test writes, deletes and reads through the same
    // store.
    CSecretStoreKey store(qv::kWinPwdSubKey, KEY_WRITE | KEY_READ);
    ASSERT_EQ(ERROR_SUCCESS, store.WriteSecretValue(L"A", plain.data(), 8));
    ASSERT_EQ(ERROR_SUCCESS, store.WriteSecretValue(L"B", plain.data(), 8));
    EXPECT_EQ(ERROR_SUCCESS, store.DeleteSecretValue(L"A"));
    // Deleting a secret that is already gone is reported, not treated as success.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, store.DeleteSecretValue(L"A"));
    EXPECT_EQ(0u, store.SecretValueExists(L"A"));
    EXPECT_EQ(1u, store.SecretValueExists(L"B"));
    CSecretContent out;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, store.ReadSecretValue(L"A", out));
}

TEST_F(SecretStoreTest, OpenFailureRaisesTheRegistryError) {
    // A volatile store key cannot take a non-volatile sub-key: open and create both fail.
    qv::unique_hkey key;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CURRENT_USER, qv::kStoreKeyPath, 0, nullptr, REG_OPTION_VOLATILE,
                                               KEY_ALL_ACCESS, nullptr, key.put(), nullptr));
    try {
        CSecretStoreKey store(qv::kWinPwdSubKey, KEY_READ);
        // Reached only if the constructor returns. It throws because a constructor has no return
        // code, and the registry error arrives as an HRESULT in the exception.
        FAIL() << "no exception";
    } catch (const _com_error& e) {
        EXPECT_EQ(qv::HResultFromWin32(ERROR_CHILD_MUST_BE_VOLATILE), e.Error());
    }
}

TEST(SecretContentTest, DetachHandsOverTheBuffer) {
    CSecretContent content;
    ASSERT_EQ(ERROR_SUCCESS, content.Allocate(4));
    std::memcpy(content.Data(), "abcd", 4);
    EXPECT_EQ(4u, content.Size());
    // After this the content is empty but usable, and the block belongs to the test, which has to
    // free it. The Allocate further down fills the same object again.
    BYTE* pb = content.Detach();
    EXPECT_EQ(0u, content.Size());
    EXPECT_EQ(nullptr, content.Data());
    EXPECT_EQ(0, std::memcmp(pb, "abcd", 4));
    qv::WipeAndLocalFree(pb);

    CSecretContent moved;
    ASSERT_EQ(ERROR_SUCCESS, content.Allocate(2));
    // Assignment by move hands over the block and leaves the source with size 0, so only one of
    // the two frees it.
    moved = std::move(content);
    EXPECT_EQ(2u, moved.Size());
    EXPECT_EQ(0u, content.Size());
}

TEST(SecretContentTest, EveryReleaseWipesTheWholeBlockAndKeepsTheLastError) {
    qvtest::FreeWatch watch(qvtest::FreeWatch::kLocalFree);
    ASSERT_TRUE(watch.applied());
    // One entry for each way a block can be given up. The lambdas capture nothing and so convert
    // to plain function pointers. In the destructor entry the block moves into a local object that
    // dies when the lambda returns.
    struct Case {
        const char* what;
        void (*release)(CSecretContent&);
    } cases[] = {
        {"Reset", [](CSecretContent& c) { c.Reset(); }},
        {"destructor", [](CSecretContent& c) { CSecretContent gone(std::move(c)); }},
        {"Allocate over it", [](CSecretContent& c) { c.Allocate(2); }},
        {"Attach over it", [](CSecretContent& c) { c.Attach(nullptr, 0); }},
        {"assigned over", [](CSecretContent& c) { c = CSecretContent(); }},
        {"WipeAndLocalFree", [](CSecretContent& c) { qv::WipeAndLocalFree(c.Detach()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CSecretContent content;
        ASSERT_EQ(ERROR_SUCCESS, content.Allocate(48));
        std::memset(content.Data(), 0xA5, 48);
        // The content now reports 5 bytes, but the block still holds 48 bytes of 0xA5. A wipe that
        // went by Size() would leave 43 of them behind; WipeAndLocalFree is not even given a
        // length.
        content.Shrink(5);  // a decrypted length shorter than the block
        // The address is registered while the content still owns the block, since afterwards it
        // can no longer be asked for.
        watch.Watch(content.Data());
        ::SetLastError(ERROR_DECRYPTION_FAILED);  // the failed operation's own code
        c.release(content);
        // Checked first, before other calls can change the code. Callers can release a buffer on
        // an error path and still report why the operation failed.
        EXPECT_EQ(static_cast<DWORD>(ERROR_DECRYPTION_FAILED), ::GetLastError());
        EXPECT_TRUE(watch.Seen());
        EXPECT_TRUE(watch.Zeroed());
    }
}

}  // namespace
