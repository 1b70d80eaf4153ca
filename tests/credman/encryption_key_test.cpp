// The per-user key: our RC4 against published vectors, the key our RC4 makes against the
// Base provider's, the user check, and the material's creation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "credman/encryption_key.h"
#include "common/guard.h"
#include "common/heap.h"
#include "credman/request_thread.h"
#include "testing/wait.h"
#include "testing/trace_recorder.h"
#include "zx_support.h"

namespace {

std::string Hex(const std::string& bytes) {
    std::string out;
    char two[3];
    for (unsigned char b : bytes) {
        std::snprintf(two, sizeof(two), "%02X", b);
        out += two;
    }
    return out;
}

TEST(Rc4Cipher, KnownVectorsAndAFreshStreamForEveryCall) {
    const struct {
        std::string key, plain, cipher;
    } cases[] = {
        {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
        {"Wiki", "pedia", "1021BF0420"},
        {"Secret", "Attack at dawn", "45A01F645FC35B383552544B9BF5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const qv::CRc4Cipher cipher(reinterpret_cast<const BYTE*>(c.key.data()), static_cast<DWORD>(c.key.size()));
        std::string data = c.plain;
        cipher.Apply(reinterpret_cast<BYTE*>(data.data()), static_cast<DWORD>(data.size()));
        EXPECT_EQ(c.cipher, Hex(data));
        // The same call deciphers: each call starts the key stream anew.
        cipher.Apply(reinterpret_cast<BYTE*>(data.data()), static_cast<DWORD>(data.size()));
        EXPECT_EQ(c.plain, data);
    }
}

// The Base provider's RC4 key made from a hash, as measured: 40 bits and 11 zero salt
// bytes. Our own derivation rests on it, so the premise is checked here.
TEST(BaseProvider, DerivesRc4As40BitsWithElevenZeroSaltBytes) {
    qv::unique_hcryptprov prov;
    ASSERT_TRUE(qv::AcquireBaseProvider(prov.put())) << std::hex << ::GetLastError();
    qv::unique_hcrypthash hash;
    ASSERT_TRUE(::CryptCreateHash(prov.get(), CALG_SHA1, 0, 0, hash.put()));
    const BYTE material[qv::kKeyMaterialSize] = {1, 2, 3};
    ASSERT_TRUE(::CryptHashData(hash.get(), material, sizeof(material), 0));
    qv::unique_hcryptkey key;
    ASSERT_TRUE(::CryptDeriveKey(prov.get(), CALG_RC4, hash.get(), CRYPT_EXPORTABLE, key.put()));
    DWORD bits = 0, cb = sizeof(bits);
    ASSERT_TRUE(::CryptGetKeyParam(key.get(), KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &cb, 0));
    EXPECT_EQ(qv::kBaseRc4KeyBytes * 8, bits);
    BYTE salt[32];
    cb = sizeof(salt);
    ASSERT_TRUE(::CryptGetKeyParam(key.get(), KP_SALT, salt, &cb, 0));
    EXPECT_EQ(qv::kBaseRc4SaltBytes, cb);
    EXPECT_EQ(std::string(qv::kBaseRc4SaltBytes, '\0'), std::string(reinterpret_cast<char*>(salt), cb));
}

class StoreKeyTest : public qvtest::RegistrySandbox {};

// With the Base provider missing, the key is built as the Base provider builds it and run
// with our own RC4: the same material gives the same ciphertext, and each path reads
// what the other wrote.
TEST_F(StoreKeyTest, OwnRc4AndTheBaseProviderEncryptTheSameBytesTheSameWay) {
    BYTE material[qv::kKeyMaterialSize];
    for (DWORD i = 0; i < qv::kKeyMaterialSize; ++i) material[i] = static_cast<BYTE>(i * 37 + 11);
    qv::CZXEncryptionKey base;
    qv::CZXEncryptionKey own(&qvtest::NoBaseProvider);
    ASSERT_EQ(S_OK, base.Derive(material, sizeof(material), CALG_RC4, CRYPT_EXPORTABLE));
    ASSERT_EQ(S_OK, own.Derive(material, sizeof(material), CALG_RC4, CRYPT_EXPORTABLE));
    EXPECT_FALSE(base.OwnCipher());
    EXPECT_NE(0u, base.Key());
    EXPECT_TRUE(own.OwnCipher());

    qv::CSecretStoreKey store(qv::kCredManSubKey, KEY_READ | KEY_WRITE);
    for (const size_t size : {size_t(1), size_t(37), size_t(4096)}) {
        SCOPED_TRACE(size);
        std::string plain(size, '\0');
        for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 7);
        const BYTE* pb = reinterpret_cast<const BYTE*>(plain.data());
        ASSERT_EQ(ERROR_SUCCESS, base.Write(store, L"Base", pb, static_cast<DWORD>(size)));
        ASSERT_EQ(ERROR_SUCCESS, own.Write(store, L"Own", pb, static_cast<DWORD>(size)));
        const std::string raw = qvtest::RawFpaValue(L"Base");
        EXPECT_EQ(raw, qvtest::RawFpaValue(L"Own"));
        EXPECT_NE(plain, raw);
        for (auto [reader, name] : {std::pair{&base, L"Own"}, std::pair{&own, L"Base"}}) {
            qv::CSecretContent content;
            ASSERT_EQ(ERROR_SUCCESS, reader->Read(store, name, content));
            EXPECT_EQ(plain, std::string(reinterpret_cast<const char*>(content.Data()), content.Size()));
        }
    }
    // Only what the Base provider would make is rebuilt.
    qv::CZXEncryptionKey other(&qvtest::NoBaseProvider);
    EXPECT_EQ(NTE_BAD_ALGID, other.Derive(material, sizeof(material), CALG_RC2, 0));
    EXPECT_EQ(NTE_BAD_FLAGS, other.Derive(material, sizeof(material), CALG_RC4, 128u << 16));
    // A key that was never derived neither reads nor writes (a zero CryptoAPI key would
    // select the data-protection mode of the store).
    qv::CZXEncryptionKey none;
    EXPECT_EQ(ERROR_INVALID_FUNCTION, none.Write(store, L"None", material, 1));
    EXPECT_EQ("<missing>", qvtest::RawFpaValue(L"None"));
}

// The Enhanced provider as the key's provider: RC4 of 128 bits, the hash's first 16 bytes.
BOOL AcquireEnhancedProvider(HCRYPTPROV* phProv) noexcept {
    return ::CryptAcquireContextW(phProv, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
}

std::vector<BYTE> CountingMaterial(bool lastByteZero) {
    std::vector<BYTE> material(qv::kKeyMaterialSize);
    for (DWORD i = 0; i < qv::kKeyMaterialSize; ++i) material[i] = static_cast<BYTE>(i * 37 + 11);
    if (lastByteZero) material.back() = 0;
    return material;
}

// Puts raw bytes as PSS_<name> under the FPA store, as an earlier version left them.
void PutRawFpaValue(const wchar_t* name, const std::string& data) {
    const std::wstring path = std::wstring(qv::kStoreKeyPath) + L"\\" + qv::kCredManSubKey;
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetKeyValueW(HKEY_CURRENT_USER, path.c_str(), qv::SecretValueName(name).c_str(),
                                               REG_BINARY, data.data(), static_cast<DWORD>(data.size())));
}

std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The store's bytes under material the credential manager holds, against answers made
// outside the component (known_answers.py beside this file: Python's SHA-1, an RC4 of
// its own). A derivation that drops or changes one material byte, another hash, key
// length or salt would make every secret stored so far unreadable.
class KnownAnswerTest : public qvtest::ZXStandInTest {};

TEST_F(KnownAnswerTest, TheStoreHoldsRc4UnderTheKeyTheProviderMakesFromSha1OfTheMaterial) {
    const std::string content("s3cr\0t mail, sent 24.12.", 24);
    const struct {
        const char* what;
        qv::KeyProviderSource provider;
        bool lastByteZero;
        const char* stored;
    } cases[] = {
        {"Base provider", &qv::AcquireBaseProvider, false, "0A703CDDA27C978E3625D1086AE78DE49A01F2EFB01BD8BC"},
        {"Base provider, last byte 0", &qv::AcquireBaseProvider, true,
         "31C629A12EE345E6ACDA3F45B751FD745F8B68D5C375EDA0"},
        {"own RC4", &qvtest::NoBaseProvider, false, "0A703CDDA27C978E3625D1086AE78DE49A01F2EFB01BD8BC"},
        {"own RC4, last byte 0", &qvtest::NoBaseProvider, true, "31C629A12EE345E6ACDA3F45B751FD745F8B68D5C375EDA0"},
        {"Enhanced provider", &AcquireEnhancedProvider, false, "B1E87823D9EC8E167AC970C690D810AC84D99918B267C21E"},
        {"Enhanced provider, last byte 0", &AcquireEnhancedProvider, true,
         "9A7543AF4ABBE6E1A218134722F93BE1474C6C625144D3F8"},
    };
    const std::vector<BYTE> entropy(qv::kBuiltInStoreEntropy, qv::kBuiltInStoreEntropy + qv::kStoreEntropySize);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(S_OK, standIn.PutSecret(user.c_str(), entropy, CountingMaterial(c.lastByteZero)));
        qv::CSecretManZX* zx = NewObject(c.provider);
        ASSERT_NE(nullptr, zx);
        EXPECT_EQ(S_OK, Write(L"Mail", content, zx));
        EXPECT_EQ(c.stored, Hex(qvtest::RawFpaValue(L"Mail")));
        // What an earlier version stored reads back.
        PutRawFpaValue(L"Earlier", Unhex(c.stored));
        EXPECT_EQ(content, Read(L"Earlier", zx));
        zx->Release();
    }
}

class UserCheckTest : public qvtest::ZXStandInTest {
protected:
    void SetUp() override {
        ZXStandInTest::SetUp();
        thread = qv::CreateRequestThread(false);
        ASSERT_TRUE(thread);
    }
    void TearDown() override {
        thread.reset();
        ZXStandInTest::TearDown();
    }
    qv::CRequestThreadPtr thread;
};

TEST_F(UserCheckTest, TheCredentialManagersUserMustHaveTheSid) {
    std::wstring upper = sid, lower = sid;
    for (auto& c : lower) c = static_cast<wchar_t>(::towlower(c));
    const struct {
        const char* what;
        const wchar_t* loggedIn;  // null: the process's account
        const wchar_t* userSid;
        HRESULT expected;
    } cases[] = {
        {"same SID", nullptr, upper.c_str(), S_OK},
        {"other letter case", nullptr, lower.c_str(), S_OK},
        {"another user", nullptr, L"S-1-5-18", E_ACCESSDENIED},
        {"null SID", nullptr, nullptr, E_UNEXPECTED},
        // The name is compared as it is when it has no SID.
        {"name without SID", L"no-such-account-zx", L"no-such-account-zx-other", E_ACCESSDENIED},
        {"name without SID, same name", L"no-such-account-zx", L"NO-SUCH-ACCOUNT-ZX", S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(S_OK, standIn.SetLoggedInUser(c.loggedIn ? c.loggedIn : user.c_str()));
        qvtest::TraceRecorder recorder;
        QVTraceNS::CTraceScope scope("test");
        qv::unique_bstr name(::SysAllocString(L"untouched"));
        EXPECT_EQ(c.expected, qv::CheckCredentialManagerUser(*thread.get(), scope, c.userSid, &name));
        const std::wstring handedOut = c.loggedIn ? c.loggedIn : user;
        EXPECT_EQ(SUCCEEDED(c.expected) ? handedOut : std::wstring(L"untouched"), std::wstring(name.get()));
        std::vector<std::string> lines;
        for (const auto& e : recorder.Events())
            if (e.kind == 'M' && e.scope == "test") lines.push_back(e.text);
        ASSERT_EQ(2u, lines.size());
        EXPECT_EQ(0u, lines[0].rfind("Current SID: ", 0));
        EXPECT_EQ(0u, lines[1].rfind("CM User SID: ", 0));
    }
    // The current user cannot be read: the request's failure.
    ASSERT_EQ(S_OK, standIn.SetLoggedInUser(nullptr));
    QVTraceNS::CTraceScope scope("test");
    EXPECT_EQ(QVSI_E_NOT_LOGGED_ON, qv::CheckCredentialManagerUser(*thread.get(), scope, sid.c_str(), nullptr));
}

TEST_F(UserCheckTest, MaterialIsCreatedOnTheFirstWriteOnlyAndReadBackAfterwards) {
    {
        qv::CZXEncryptionKey key;
        EXPECT_EQ(NTE_BAD_KEYSET, key.Initialize(*thread.get(), sid.c_str(), false, nullptr, CALG_RC4, CRYPT_EXPORTABLE));
        EXPECT_FALSE(key.Ready());
        EXPECT_EQ("<none>", Material());
    }
    qv::CSecretStoreKey store(qv::kCredManSubKey, KEY_READ | KEY_WRITE);
    {
        const LONG queries = standIn.CallCount(QVSI_IS_SECRET_REGISTERED);
        qv::CZXEncryptionKey key;
        ASSERT_EQ(S_OK, key.Initialize(*thread.get(), sid.c_str(), true, nullptr, CALG_RC4, CRYPT_EXPORTABLE));
        // Asked again under the material lock, then stored and read back.
        EXPECT_EQ(queries + 2, standIn.CallCount(QVSI_IS_SECRET_REGISTERED));
        EXPECT_EQ(1, standIn.CallCount(QVSI_REGISTER_SECRET));
        EXPECT_EQ(1, standIn.CallCount(QVSI_AUTHENTICATE_SECRET));
        EXPECT_EQ(user, std::wstring(standIn.LastArguments(QVSI_REGISTER_SECRET).name));
        EXPECT_EQ(qv::kKeyMaterialSize, standIn.LastArguments(QVSI_REGISTER_SECRET).contentLength);
        ASSERT_EQ(ERROR_SUCCESS, key.Write(store, L"Mail", reinterpret_cast<const BYTE*>("abc"), 3));
    }
    const std::string material = Material();
    qv::CZXEncryptionKey again;
    ASSERT_EQ(S_OK, again.Initialize(*thread.get(), sid.c_str(), true, nullptr, CALG_RC4, CRYPT_EXPORTABLE));
    // Read back, not made anew; and read without a window.
    EXPECT_EQ(1, standIn.CallCount(QVSI_REGISTER_SECRET));
    EXPECT_EQ(material, Material());
    EXPECT_EQ(0, standIn.LastArguments(QVSI_AUTHENTICATE_SECRET).window);
    qv::CSecretContent content;
    ASSERT_EQ(ERROR_SUCCESS, again.Read(store, L"Mail", content));
    EXPECT_EQ("abc", std::string(reinterpret_cast<const char*>(content.Data()), content.Size()));
}

// The material lock is one per user: the SID in any letter case names the same mutex,
// another user's another, and a name that is not a SID still makes a valid mutex name.
TEST(KeyMaterialLock, OnePerUserWhateverTheLetterCase) {
    EXPECT_EQ(qv::KeyMaterialLockName(L"S-1-5-21-1-2-3-1000"), qv::KeyMaterialLockName(L"s-1-5-21-1-2-3-1000"));
    EXPECT_NE(qv::KeyMaterialLockName(L"S-1-5-21-1-2-3-1000"), qv::KeyMaterialLockName(L"S-1-5-21-1-2-3-1001"));
    EXPECT_EQ(0u, qv::KeyMaterialLockName(L"x").rfind(L"Local\\", 0));
    QVTraceNS::CTraceScope scope("test");
    EXPECT_EQ(S_OK, qv::Guarded(qv::kNoResultLine, [] {
                  qv::CNamedMutexLock lock(qv::KeyMaterialLockName(L"DOMAIN\\name").c_str(), 1000, false);
              }));
}

// Another thread holds the user's material lock, as a writer that is storing the
// material does; signals held once it has it and lets go when told.
class MaterialLockHolder {
public:
    explicit MaterialLockHolder(const std::wstring& sid, bool abandon = false)
        : m_thread([this, sid, abandon] {
              if (abandon) {
                  // Ends owning the mutex: the next waiter finds it abandoned.
                  m_abandoned.reset(::CreateMutexW(nullptr, FALSE, qv::KeyMaterialLockName(sid.c_str()).c_str()));
                  ::WaitForSingleObject(m_abandoned.get(), 10000);
                  m_held = true;
                  return;
              }
              qv::CNamedMutexLock lock(qv::KeyMaterialLockName(sid.c_str()).c_str(), 10000, false);
              m_held = true;
              qvtest::WaitUntil([this] { return m_release.load(); }, 20000);
          }) {}
    ~MaterialLockHolder() {
        Release();
        if (m_thread.joinable()) m_thread.join();
    }
    bool WaitHeld() { return qvtest::WaitUntil([this] { return m_held.load(); }, 10000); }
    void Release() { m_release = true; }
    void Join() { m_thread.join(); }

private:
    std::atomic<bool> m_held{false}, m_release{false};
    qv::unique_handle m_abandoned;  // the handle outlives the thread, so the mutex stays
    std::thread m_thread;
};

TEST_F(UserCheckTest, AWriterThatCannotHaveTheMaterialLockCreatesNothing) {
    {
        MaterialLockHolder holder(sid);
        ASSERT_TRUE(holder.WaitHeld());
        qv::CZXEncryptionKey key;
        key.SetLockTimeout(300);
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_TIMEOUT),
                  key.Initialize(*thread.get(), sid.c_str(), true, nullptr, CALG_RC4, CRYPT_EXPORTABLE));
        EXPECT_FALSE(key.Ready());
        EXPECT_EQ(0, standIn.CallCount(QVSI_REGISTER_SECRET));
        EXPECT_EQ("<none>", Material());
    }
    // Let go: the next writer creates it.
    qv::CZXEncryptionKey key;
    key.SetLockTimeout(10000);
    EXPECT_EQ(S_OK, key.Initialize(*thread.get(), sid.c_str(), true, nullptr, CALG_RC4, CRYPT_EXPORTABLE));
    EXPECT_EQ(1, standIn.CallCount(QVSI_REGISTER_SECRET));
}

// A writer that waited while another stored the material takes that material: it stores
// none of its own and encrypts with the other's key.
TEST_F(UserCheckTest, AWriterThatWaitedTakesTheMaterialStoredMeanwhile) {
    BYTE stored[qv::kKeyMaterialSize];
    for (DWORD i = 0; i < qv::kKeyMaterialSize; ++i) stored[i] = static_cast<BYTE>(0xA0 ^ i);
    qv::CSecretStoreKey store(qv::kCredManSubKey, KEY_READ | KEY_WRITE);
    {
        MaterialLockHolder holder(sid);
        ASSERT_TRUE(holder.WaitHeld());
        std::atomic<HRESULT> hr{E_PENDING};
        std::thread writer([&] {
            qv::CZXEncryptionKey key;
            key.SetLockTimeout(20000);
            hr = key.Initialize(*thread.get(), sid.c_str(), true, nullptr, CALG_RC4, CRYPT_EXPORTABLE);
            if (SUCCEEDED(hr)) key.Write(store, L"Waited", reinterpret_cast<const BYTE*>("mine"), 4);
        });
        // It asked once, found nothing, and now waits for the lock.
        EXPECT_TRUE(standIn.WaitForCalls(QVSI_IS_SECRET_REGISTERED, 1));
        const std::vector<BYTE> entropy(qv::kBuiltInStoreEntropy, qv::kBuiltInStoreEntropy + qv::kStoreEntropySize);
        ASSERT_EQ(S_OK, standIn.PutSecret(user.c_str(), entropy, std::vector<BYTE>(stored, stored + sizeof(stored))));
        holder.Release();
        EXPECT_TRUE(qvtest::WaitUntil([&] { return hr.load() != E_PENDING; }, 20000));
        writer.join();
        EXPECT_EQ(S_OK, hr.load());
    }
    EXPECT_EQ(0, standIn.CallCount(QVSI_REGISTER_SECRET));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(stored), sizeof(stored)), Material());
    qv::CZXEncryptionKey other;
    ASSERT_EQ(S_OK, other.Derive(stored, sizeof(stored), CALG_RC4, CRYPT_EXPORTABLE));
    qv::CSecretContent content;
    ASSERT_EQ(ERROR_SUCCESS, other.Read(store, L"Waited", content));
    EXPECT_EQ("mine", std::string(reinterpret_cast<const char*>(content.Data()), content.Size()));
}

// A holder that ended without letting go: the writer takes the abandoned lock, says so
// in its trace, and looks the material up afresh.
TEST_F(UserCheckTest, AnAbandonedMaterialLockIsTaken) {
    MaterialLockHolder holder(sid, true);
    ASSERT_TRUE(holder.WaitHeld());
    holder.Join();
    qvtest::TraceRecorder recorder;
    qv::CZXEncryptionKey key;
    key.SetLockTimeout(10000);
    EXPECT_EQ(S_OK, key.Initialize(*thread.get(), sid.c_str(), true, nullptr, CALG_RC4, CRYPT_EXPORTABLE));
    EXPECT_EQ(1, standIn.CallCount(QVSI_REGISTER_SECRET));
    EXPECT_EQ(1, qvtest::CountMessages(recorder.Events(), "Material lock abandoned"));
}

}  // namespace
