// Opening the legacy service's protected password: known answers computed outside
// (envelope_vectors.py), texts made by the stand-in's maker (written apart from the
// component) for this process and for others, the damaged forms, and the platform calls
// failing every way they can.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>
#include <comdef.h>

#include <malloc.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "envelope_maker.h"
#include "fingerprint/crypt_blob.h"
#include "fingerprint/crypt_context.h"
#include "testing/child_process.h"
#include "testing/free_watch.h"
#include "testing/import_patch.h"
#include "testing/memory_search.h"
#include "testing/trace_recorder.h"
#include "tests/fingerprint/envelope_vectors.h"
#include "tests/trace/trace_file.h"
#include "trace/engine.h"

namespace {

using LegacyQVFPApi::CProtectedBlob;
using LegacyQVFPApi::EnvelopeKey;

constexpr char kDeobfuscateScope[] = "CCryptBlob<T>::Deobfuscate";
constexpr uint64_t kTicksPerSecond = 10000000;

std::vector<uint8_t> Bytes(const CRYPT_DATA_BLOB& blob) {
    return blob.pbData ? std::vector<uint8_t>(blob.pbData, blob.pbData + blob.cbData) : std::vector<uint8_t>();
}

std::vector<uint8_t> Password(const wchar_t* text) { return qvstandin::PasswordBytes(text); }

uint64_t Ticks(const FILETIME& ft) { return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }
FILETIME FileTime(uint64_t value) {
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

// The envelope bytes of a protected text, decoded by the platform.
std::vector<uint8_t> Decoded(const std::wstring& text) {
    DWORD cb = 0;
    ::CryptStringToBinaryW(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &cb, nullptr,
                           nullptr);
    std::vector<uint8_t> out(cb);
    ::CryptStringToBinaryW(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, out.data(), &cb, nullptr,
                           nullptr);
    out.resize(cb);
    return out;
}

// An envelope for this process, made by the maker, in bytes.
std::vector<uint8_t> EnvelopeBytes(const std::vector<uint8_t>& plain, const qvstandin::EnvelopeForm& form = {}) {
    return Decoded(qvstandin::MakeProtectedText(plain, form));
}

HRESULT OpenBytes(const std::vector<uint8_t>& envelope, CProtectedBlob& blob) {
    CRYPT_DATA_BLOB in{static_cast<DWORD>(envelope.size()), const_cast<BYTE*>(envelope.data())};
    return blob.DeobfuscateFrom(&in);
}

// This executable's CryptAcquireContextW (the component's code is linked in and calls
// through it): counts the calls, remembers the providers asked for, and makes the named
// provider (or every one) missing.
class AcquireWatch {
public:
    explicit AcquireWatch(const wchar_t* pszMissing = nullptr, bool bAllMissing = false) {
        s_calls = 0;
        s_providers.clear();
        s_pszMissing = pszMissing;
        s_bAllMissing = bAllMissing;
        m_patch = std::make_unique<qvtest::ImportPatch>(::GetModuleHandleW(nullptr), "advapi32.dll",
                                                        "CryptAcquireContextW", reinterpret_cast<void*>(&Fake));
        s_original = reinterpret_cast<decltype(&::CryptAcquireContextW)>(m_patch->original());
    }
    bool applied() const { return m_patch->applied(); }
    static int calls() { return s_calls; }
    static const std::vector<std::wstring>& providers() { return s_providers; }

private:
    static BOOL WINAPI Fake(HCRYPTPROV* phProv, LPCWSTR pszContainer, LPCWSTR pszProvider, DWORD dwType,
                            DWORD dwFlags) {
        ++s_calls;
        s_providers.push_back(pszProvider ? pszProvider : L"");
        if (s_bAllMissing || (pszProvider && s_pszMissing && std::wstring(pszProvider) == s_pszMissing)) {
            ::SetLastError(static_cast<DWORD>(NTE_KEYSET_NOT_DEF));
            return FALSE;
        }
        return s_original(phProv, pszContainer, pszProvider, dwType, dwFlags);
    }
    std::unique_ptr<qvtest::ImportPatch> m_patch;
    static inline int s_calls = 0;
    static inline std::vector<std::wstring> s_providers;
    static inline const wchar_t* s_pszMissing = nullptr;
    static inline bool s_bAllMissing = false;
    static inline decltype(&::CryptAcquireContextW) s_original = nullptr;
};

// ---- known answers ----

TEST(EnvelopeKeyTest, DerivationKnownAnswers) {
    LegacyQVFPApi::CCryptContext context;
    context.AcquireContext(nullptr, true, true, true);
    for (const auto& c : envelope_vectors::kKeyCases) {
        SCOPED_TRACE(c.filetime);
        EnvelopeKey key;
        LegacyQVFPApi::DeriveEnvelopeKey(context.Get(), FileTime(c.filetime), envelope_vectors::kMachineId.data(), key);
        EXPECT_EQ(c.key, std::vector<uint8_t>(key.bytes, key.bytes + 16));
    }
}

// Wine: the 16 bytes that name the master key in a protected blob are a fixed text, the
// same on every machine, so only the creation time binds an envelope here.
TEST(EnvelopeKeyTest, TheMasterKeyBytesAreWinesFixedText) {
    BYTE first[16], second[16];
    LegacyQVFPApi::ReadMasterKeyId(first);
    LegacyQVFPApi::ReadMasterKeyId(second);
    EXPECT_EQ(0, memcmp(first, second, 16));
    EXPECT_EQ(envelope_vectors::kMachineId, std::vector<uint8_t>(first, first + 16));
}

TEST(CryptBlobTest, DeobfuscateKnownEnvelope) {
    EnvelopeKey key;
    std::copy(envelope_vectors::kEnvelopeKey.begin(), envelope_vectors::kEnvelopeKey.end(), key.bytes);
    CProtectedBlob blob(envelope_vectors::kEnvelope.data(), static_cast<DWORD>(envelope_vectors::kEnvelope.size()));
    blob.Deobfuscate(key);
    EXPECT_EQ(envelope_vectors::kEnvelopePlain, Bytes(blob));
}

// ---- texts made for this process ----

TEST(CryptBlobTest, OpensTheMakersTextForThisProcess) {
    const std::vector<uint8_t> password = Password(L"Pr0tected p\u00e4ssword");
    const CProtectedBlob blob(qvstandin::MakeProtectedText(password).c_str());
    EXPECT_EQ(password, Bytes(blob));
}

// 0 bytes: nothing; 8: one key-stream block; 9: a second block fed back with the first
// ciphertext block, used for one byte; longer IVs use their first 8 bytes.
TEST(CryptBlobTest, CiphertextLengths) {
    struct Case {
        size_t length;
        size_t ivSize;
    } cases[] = {{0, 8}, {1, 8}, {8, 8}, {9, 8}, {16, 8}, {17, 8}, {9, 16}, {1000, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes, IV of " << c.ivSize);
        std::vector<uint8_t> plain(c.length);
        for (size_t i = 0; i < c.length; ++i) plain[i] = static_cast<uint8_t>(0xA0 + i);
        qvstandin::EnvelopeForm form;
        form.iv.resize(c.ivSize, 0x77);
        CProtectedBlob blob;
        EXPECT_EQ(S_OK, OpenBytes(EnvelopeBytes(plain, form), blob));
        EXPECT_EQ(plain, Bytes(blob));
        EXPECT_EQ(blob.cbData == 0, blob.pbData == nullptr);
    }
}

// The time is encoded in whole seconds: a text made for another moment of the same
// second opens, one made a second later does not.
TEST(CryptBlobTest, TheCreationTimeBindsInWholeSeconds) {
    const std::vector<uint8_t> password = Password(L"whole seconds");
    const uint64_t created = Ticks(qvstandin::ThisProcessCreationTime());
    const uint64_t sameSecond = created - created % kTicksPerSecond + (created % kTicksPerSecond + kTicksPerSecond / 2) % kTicksPerSecond;
    const CProtectedBlob same(qvstandin::MakeProtectedTextFor(FileTime(sameSecond), password).c_str());
    EXPECT_EQ(password, Bytes(same));
    const CProtectedBlob later(qvstandin::MakeProtectedTextFor(FileTime(created + kTicksPerSecond), password).c_str());
    EXPECT_EQ(password.size(), later.cbData);
    EXPECT_NE(password, Bytes(later));
}

// Decipher into the blob's own heap block: a ciphertext of several MB opens on a thread
// whose stack is far smaller than it.
struct LargeOpening {
    std::wstring text;
    std::vector<uint8_t> plain;
    bool equal = false;
    static DWORD WINAPI Run(void* p) {
        auto* w = static_cast<LargeOpening*>(p);
        const CProtectedBlob blob(w->text.c_str());
        w->equal = Bytes(blob) == w->plain;
        return 0;
    }
};

TEST(CryptBlobTest, ACiphertextOfSeveralMegabytesOpensOnASmallStack) {
    LargeOpening work;
    work.plain.resize(4u << 20);
    for (size_t i = 0; i < work.plain.size(); ++i) work.plain[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
    work.text = qvstandin::MakeProtectedText(work.plain);
    ASSERT_FALSE(work.text.empty());
    qv::unique_handle thread(::CreateThread(nullptr, 64 * 1024, &LargeOpening::Run, &work, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    ASSERT_TRUE(thread);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread.get(), 60000));
    EXPECT_TRUE(work.equal);
}

TEST(CryptBlobTest, WipeZeroesTheBlockBeforeItGoes) {
    const std::vector<uint8_t> password = Password(L"wiped");
    CProtectedBlob blob(qvstandin::MakeProtectedText(password).c_str());
    ASSERT_EQ(password, Bytes(blob));
    qvtest::FreeWatch watch(qvtest::FreeWatch::kHeapFree);
    ASSERT_TRUE(watch.applied());
    watch.Watch(blob.pbData);
    blob.Wipe();
    EXPECT_TRUE(watch.Seen());
    EXPECT_TRUE(watch.Zeroed());
    EXPECT_EQ(nullptr, blob.pbData);
    EXPECT_EQ(0u, blob.cbData);
}

// Copies own their bytes; a null or empty source gives an empty blob (cbData 0 exactly
// when pbData is null).
TEST(CryptBlobTest, CopiesOwnTheirBytes) {
    const BYTE bytes[] = {1, 2, 3};
    const struct {
        const char* what;
        const BYTE* pb;
        DWORD cb;
    } cases[] = {{"bytes", bytes, 3}, {"null with a length", nullptr, 3}, {"no bytes", bytes, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CProtectedBlob source(c.pb, c.cb);
        EXPECT_EQ(c.pb && c.cb ? c.cb : 0u, source.cbData);
        EXPECT_EQ(source.cbData == 0, source.pbData == nullptr);
        CProtectedBlob copy(source);
        CProtectedBlob assigned(bytes, 1);
        assigned = source;
        for (const CProtectedBlob* b : {&copy, &assigned}) {
            EXPECT_EQ(Bytes(source), Bytes(*b));
            if (source.pbData) {
                EXPECT_NE(source.pbData, b->pbData);
            }
        }
        CProtectedBlob moved(std::move(copy));
        EXPECT_EQ(Bytes(source), Bytes(moved));
        EXPECT_EQ(nullptr, copy.pbData);  // NOLINT(bugprone-use-after-move): moved from on purpose
        EXPECT_EQ(0u, copy.cbData);
    }
}

// ---- what does not open ----

TEST(CryptBlobTest, NullEmptyAndInvalidTextsAcquireNoContext) {
    AcquireWatch watch;
    ASSERT_TRUE(watch.applied());
    for (const wchar_t* text : {static_cast<const wchar_t*>(nullptr), L"", L"!!!not base64!!!"}) {
        SCOPED_TRACE(text ? qvtest::Narrow(text) : "null");
        const CProtectedBlob blob(text);
        EXPECT_EQ(0u, blob.cbData);
        EXPECT_EQ(nullptr, blob.pbData);
    }
    EXPECT_EQ(0, AcquireWatch::calls());
    const CProtectedBlob opened(qvstandin::MakeProtectedText(Password(L"x")).c_str());
    EXPECT_GT(AcquireWatch::calls(), 0);  // the watch sees the acquisitions it counts
    CProtectedBlob blob;
    EXPECT_EQ(S_FALSE, blob.DeobfuscateFrom(nullptr));
}

// Wrong magic, a version other than 4, a payload not of exactly two octet strings, an IV
// under 8 bytes: "bad data" once, NTE_BAD_DATA, an empty blob (never the envelope).
// Wine's decoder accepts the "truncated" case, reading past the input; the opening checks
// that the elements lie inside it.
TEST(CryptBlobTest, DamagedEnvelopesAreBadData) {
    const std::vector<uint8_t> password = Password(L"damaged");
    struct Case {
        std::string name;
        std::vector<uint8_t> envelope;
    };
    std::vector<Case> cases;
    const auto form = [](auto change) {
        qvstandin::EnvelopeForm f;
        change(f);
        return f;
    };
    cases.push_back({"wrong magic", EnvelopeBytes(password, form([](auto& f) { f.magic = "QVOB"; }))});
    cases.push_back({"version 5", EnvelopeBytes(password, form([](auto& f) { f.version = 5; }))});
    cases.push_back({"version 3", EnvelopeBytes(password, form([](auto& f) { f.version = 3; }))});
    cases.push_back({"version 0x104", EnvelopeBytes(password, form([](auto& f) { f.version = 0x104; }))});
    cases.push_back({"one-element payload", EnvelopeBytes(password, form([](auto& f) { f.payloadElements = 1; }))});
    cases.push_back({"three-element payload", EnvelopeBytes(password, form([](auto& f) { f.payloadElements = 3; }))});
    cases.push_back({"7-byte IV", EnvelopeBytes(password, form([](auto& f) { f.iv.resize(7); }))});
    cases.push_back({"empty IV", EnvelopeBytes(password, form([](auto& f) { f.iv.clear(); }))});
    for (const auto& d : envelope_vectors::kDamagedCases) cases.push_back({d.name, d.envelope});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TraceRecorder recorder;
        CProtectedBlob blob;
        EXPECT_EQ(NTE_BAD_DATA, OpenBytes(c.envelope, blob));
        EXPECT_EQ(nullptr, blob.pbData);
        EXPECT_EQ(0u, blob.cbData);
        const auto events = recorder.Events();
        EXPECT_EQ(1, qvtest::CountMessages(events, "bad data"));
        const auto at = qvtest::IndexOfMessage(events, "bad data");
        ASSERT_GE(at, 0);
        EXPECT_EQ(kDeobfuscateScope, events[at].scope);
        EXPECT_EQ(10, events[at].level);
        const CProtectedBlob fromText(qvstandin::Base64(c.envelope).c_str());
        EXPECT_EQ(0u, fromText.cbData);
    }
    // Version 4 itself proceeds (the cases differ from a good envelope only where named).
    CProtectedBlob good;
    EXPECT_EQ(S_OK, OpenBytes(EnvelopeBytes(password), good));
    EXPECT_EQ(password, Bytes(good));
}

// ---- the provider context ----

TEST(CryptContextTest, WithoutTheEnhancedProviderTheBaseOneServes) {
    const std::wstring text = qvstandin::MakeProtectedText(Password(L"base provider"));
    {
        LegacyQVFPApi::CCryptContext context;
        context.AcquireContext(nullptr, true, true, true);
        EXPECT_STREQ(LegacyQVFPApi::kEnhancedProviderName, context.ProviderName());
    }
    AcquireWatch watch(LegacyQVFPApi::kEnhancedProviderName);
    ASSERT_TRUE(watch.applied());
    LegacyQVFPApi::CCryptContext context;
    context.AcquireContext(nullptr, true, true, true);
    EXPECT_STREQ(LegacyQVFPApi::kBaseProviderName, context.ProviderName());
    EXPECT_NE(0u, context.Get());
    ASSERT_FALSE(AcquireWatch::providers().empty());
    EXPECT_EQ(LegacyQVFPApi::kBaseProviderName, AcquireWatch::providers().back());
    const CProtectedBlob blob(text.c_str());
    EXPECT_EQ(Password(L"base provider"), Bytes(blob));
}

TEST(CryptContextTest, NoProviderIsTheAcquisitionsError) {
    const std::vector<uint8_t> envelope = EnvelopeBytes(Password(L"no provider"));
    AcquireWatch watch(nullptr, true);
    CProtectedBlob blob;
    EXPECT_EQ(NTE_KEYSET_NOT_DEF, OpenBytes(envelope, blob));
    EXPECT_EQ(nullptr, blob.pbData);
    LegacyQVFPApi::CCryptContext context;
    EXPECT_THROW(context.AcquireContext(nullptr, false, true, false), _com_error);
    EXPECT_NO_THROW(context.AcquireContext(nullptr, false, false, false));  // neither flag: no raise
    EXPECT_EQ(0u, context.Get());
}

// ---- the data protection failing ----

struct ProtectFake {
    static inline int mode = 0;  // 0 fails with 5, 1 fails without an error, 2 gives 39 bytes
    static BOOL WINAPI Fake(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB* out) {
        if (mode == 2) {
            out->cbData = 39;
            out->pbData = static_cast<BYTE*>(::LocalAlloc(LMEM_ZEROINIT, 39));
            return TRUE;
        }
        ::SetLastError(mode == 0 ? ERROR_ACCESS_DENIED : 0);
        return FALSE;
    }
};

TEST(CryptBlobTest, DataProtectionFailuresAreReturnedWithAnEmptyBlob) {
    const std::vector<uint8_t> envelope = EnvelopeBytes(Password(L"data protection"));
    qvtest::ImportPatch patch(::GetModuleHandleW(nullptr), "crypt32.dll", "CryptProtectData",
                              reinterpret_cast<void*>(&ProtectFake::Fake));
    ASSERT_TRUE(patch.applied());
    const struct {
        int mode;
        HRESULT hr;
    } cases[] = {{0, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)}, {1, E_FAIL}, {2, E_FAIL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ProtectFake::mode = c.mode;
        CProtectedBlob blob;
        EXPECT_EQ(c.hr, OpenBytes(envelope, blob));
        EXPECT_EQ(nullptr, blob.pbData);
    }
}

// ---- in processes of their own ----

#define CHILD_ONLY() \
    if (!qvtest::IsChild()) GTEST_SKIP() << "runs in a child process"

std::wstring Env(const wchar_t* name) {
    std::wstring value(40000, L'\0');
    value.resize(::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size())));
    return value;
}

TEST(EnvelopeChild, OpensATextMadeForAnotherProcess) {
    CHILD_ONLY();
    const std::wstring hex = Env(L"QV_ENVELOPE_PLAIN");
    std::vector<uint8_t> plain;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) plain.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    ASSERT_FALSE(plain.empty());
    const CProtectedBlob other(Env(L"QV_ENVELOPE_TEXT").c_str());
    EXPECT_EQ(plain.size(), other.cbData);
    EXPECT_NE(plain, Bytes(other));
    const CProtectedBlob own(qvstandin::MakeProtectedText(plain).c_str());
    EXPECT_EQ(plain, Bytes(own));
}

// Wine encodes the creation time in whole seconds: the child starts at least a second
// after this process did, so its key differs.
TEST(CryptBlobTest, AnotherProcessOpensOtherBytes) {
    const std::vector<uint8_t> password = Password(L"for this process only");
    const std::wstring text = qvstandin::MakeProtectedText(password);
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const uint64_t age = Ticks(now) - Ticks(qvstandin::ThisProcessCreationTime());
    if (age < 11 * kTicksPerSecond / 10) ::Sleep(static_cast<DWORD>((11 * kTicksPerSecond / 10 - age) / 10000));
    std::wstring hex;
    for (uint8_t b : password) {
        wchar_t two[3];
        swprintf(two, 3, L"%02x", b);
        hex += two;
    }
    EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest("EnvelopeChild.OpensATextMadeForAnotherProcess",
                                                    {{L"QV_ENVELOPE_TEXT", text}, {L"QV_ENVELOPE_PLAIN", hex}}, 60000)));
}

// The real engine, at the Verbosity the settings give.
TEST(EnvelopeChild, OpensAWrongMagic) {
    CHILD_ONLY();
    QVTraceNS::TraceEngine().ExpireRefresh();
    qvstandin::EnvelopeForm form;
    form.magic = "XVOA";
    const CProtectedBlob blob(qvstandin::MakeProtectedText(Password(L"wrong magic"), form).c_str());
    EXPECT_EQ(0u, blob.cbData);
}

// A mutation loop over envelopes and their Base64 texts: nothing crashes, and the
// plaintext never reaches the trace.
constexpr wchar_t kMutatedPassword[] = L"Mutation-Password-7781";

TEST(EnvelopeChild, OpensMutatedTexts) {
    CHILD_ONLY();
    QVTraceNS::TraceEngine().ExpireRefresh();
    const std::vector<uint8_t> password = Password(kMutatedPassword);
    const std::wstring text = qvstandin::MakeProtectedText(password);
    const std::vector<uint8_t> envelope = Decoded(text);
    std::mt19937 random(1224u);
    int opened = 0;
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> bytes = envelope;
        std::wstring mutatedText = text;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (random() % 4) {
                case 0: bytes[random() % bytes.size()] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
                case 1: bytes.resize(random() % bytes.size()); if (bytes.empty()) bytes.push_back(0x30); break;
                case 2: bytes.insert(bytes.begin() + random() % bytes.size(), static_cast<uint8_t>(random())); break;
                default: bytes[random() % bytes.size()] = static_cast<uint8_t>(random() % 2 ? 0x80 : 0xFF); break;
            }
            const wchar_t alphabet[] = L"AZaz09+/=\r\n !-_";
            const size_t at = random() % mutatedText.size();
            switch (random() % 3) {
                case 0: mutatedText[at] = alphabet[random() % (sizeof(alphabet) / sizeof(wchar_t) - 1)]; break;
                case 1: mutatedText.erase(at, 1 + random() % 8); break;
                default: mutatedText.insert(at, 1, alphabet[random() % (sizeof(alphabet) / sizeof(wchar_t) - 1)]); break;
            }
            if (mutatedText.empty()) mutatedText = L"QQ==";
        }
        CProtectedBlob fromBytes;
        OpenBytes(bytes, fromBytes);
        const CProtectedBlob fromText(mutatedText.c_str());
        opened += fromBytes.cbData != 0 || fromText.cbData != 0;
        ASSERT_EQ(fromBytes.cbData == 0, fromBytes.pbData == nullptr);
        ASSERT_EQ(fromText.cbData == 0, fromText.pbData == nullptr);
    }
    const CProtectedBlob good(text.c_str());
    EXPECT_EQ(password, Bytes(good));
    ::printf("opened %d of 400 mutated pairs\n", opened);
}

class EnvelopeTraceTest : public qvtest::TraceFileTest {};

TEST_F(EnvelopeTraceTest, AWrongMagicTracesBadDataOnceAtVerbosity10) {
    for (DWORD verbosity : {10u, 9u}) {
        SCOPED_TRACE(verbosity);
        scratch.RemoveFiles();
        settings.Dword(L"Verbosity", verbosity);
        ASSERT_TRUE(qvtest::Passed(qvtest::RunChildTest("EnvelopeChild.OpensAWrongMagic", {}, 60000)));
        const auto trace = qvtest::ReadTraceFile(file);
        ASSERT_TRUE(trace.exists);
        const auto messages = trace.Texts('U');
        EXPECT_EQ(verbosity >= 10 ? 1 : 0, std::count(messages.begin(), messages.end(), std::string("bad data")));
        const auto scopes = trace.Texts('>');
        EXPECT_EQ(verbosity >= 10, std::find(scopes.begin(), scopes.end(), kDeobfuscateScope) != scopes.end());
    }
}

TEST_F(EnvelopeTraceTest, MutatedTextsLeaveNoPlaintextInTheTrace) {
    settings.Dword(L"Verbosity", 100);
    const auto child = qvtest::RunChildTest("EnvelopeChild.OpensMutatedTexts", {}, 120000);
    ASSERT_TRUE(qvtest::Passed(child));
    const auto trace = qvtest::ReadTraceFile(file);
    ASSERT_TRUE(trace.exists);
    EXPECT_TRUE(trace.damage.empty());
    EXPECT_GT(trace.Texts('U').size(), 10u);  // the loop's "bad data" lines: the trace was on
    const std::string narrow = qvtest::Narrow(kMutatedPassword);
    const std::vector<uint8_t> wide = Password(kMutatedPassword);
    const std::string wideText(wide.begin(), wide.end());
    for (const auto& r : trace.records) {
        ASSERT_EQ(std::string::npos, r.text.find(narrow)) << r.text;
        ASSERT_EQ(std::string::npos, r.text.find(wideText));
        ASSERT_EQ(std::string::npos, r.text.find(narrow.substr(0, 8)));
    }
    EXPECT_EQ(std::string::npos, trace.bytes.find(wideText));
}

}  // namespace

namespace {

// The stack this thread's callees used, below the caller's frame (high, an address in it).
bool StackHolds(const std::vector<uint8_t>& needle, const volatile void* pHigh) {
    const BYTE* high = static_cast<const BYTE*>(const_cast<const void*>(pHigh));
    // Down through the committed, readable pages below the frame.
    const BYTE* low = high;
    for (;;) {
        MEMORY_BASIC_INFORMATION region{};
        if (!::VirtualQuery(low - 1, &region, sizeof(region)) || region.State != MEM_COMMIT ||
            (region.Protect & PAGE_GUARD) || !(region.Protect & (PAGE_READWRITE | PAGE_READONLY)))
            break;
        low = static_cast<const BYTE*>(region.BaseAddress);
    }

    return std::search(low, high, needle.begin(), needle.end()) != high;
}

using qvtest::RunDeep;

// Leaves the bytes in a frame of its own (the search's positive control).
__attribute__((noinline)) void LeaveOnStack(const std::vector<uint8_t>& bytes) {
    volatile BYTE local[64];
    for (size_t i = 0; i < bytes.size() && i < sizeof(local); ++i) local[i] = bytes[i];
}

// The key stream and the key leave no copy on the stack: the cipher wipes its key words,
// feedback register and key stream, the key is wiped when it goes.
TEST(CryptBlobTest, NoKeyStreamOrKeyIsLeftOnTheStack) {
    const std::vector<uint8_t> password = Password(L"stack-search-password-24");
    qvstandin::EnvelopeForm form;
    const std::wstring text = qvstandin::MakeProtectedText(password, form);
    const std::vector<uint8_t> cipher = [&] {
        // The ciphertext is the last octet string of the envelope: as long as the password.
        const std::vector<uint8_t> envelope = Decoded(text);
        return std::vector<uint8_t>(envelope.end() - password.size(), envelope.end());
    }();
    qvstandin::EnvelopeKeyBytes key{};
    ASSERT_TRUE(qvstandin::EnvelopeKeyFor(qvstandin::ThisProcessCreationTime(), key));
    std::vector<std::vector<uint8_t>> streams;
    for (size_t block = 0; block + 8 <= password.size(); block += 8) {
        std::vector<uint8_t> stream(8);
        for (size_t i = 0; i < 8; ++i) stream[i] = password[block + i] ^ cipher[block + i];
        streams.push_back(stream);
    }
    ASSERT_GE(streams.size(), 2u);
    volatile BYTE frame = 0;
    const std::vector<uint8_t> control = {0x13, 0x57, 0x9B, 0xDF, 0x24, 0x68, 0xAC, 0xE0};
    RunDeep([&] { LeaveOnStack(control); });
    ASSERT_TRUE(StackHolds(control, &frame)) << "the search sees what a callee left";
    std::vector<uint8_t> opened;
    RunDeep([&] {
        const CProtectedBlob blob(text.c_str());
        opened = Bytes(blob);
    });
    ASSERT_EQ(password, opened);
    for (size_t i = 0; i < streams.size(); ++i) EXPECT_FALSE(StackHolds(streams[i], &frame)) << "key stream block " << i;
    // The key derived for the opening (computed here apart from the component), and the
    // key's first four bytes as the cipher's zero-extended words.
    const std::vector<uint8_t> keyBytes(key.begin(), key.end());
    EXPECT_FALSE(StackHolds(keyBytes, &frame)) << "the envelope key";
    std::vector<uint8_t> words(16, 0);
    for (int j = 0; j < 4; ++j) words[4 * j] = key[j];
    EXPECT_FALSE(StackHolds(words, &frame));
    // The opening alone, searched right after it returned: nothing ran since that could
    // have overwritten the frame the key lived in.
    const std::vector<uint8_t> envelope = Decoded(text);
    CProtectedBlob direct;
    HRESULT hrDirect = E_FAIL;
    RunDeep([&] { hrDirect = OpenBytes(envelope, direct); });
    ASSERT_EQ(S_OK, hrDirect);
    EXPECT_FALSE(StackHolds(keyBytes, &frame)) << "the envelope key outlived the opening";
    EXPECT_FALSE(StackHolds(words, &frame));
    EXPECT_EQ(password, Bytes(direct));
    // The cipher alone, right after it returned.
    EnvelopeKey cipherKey;
    std::copy(key.begin(), key.end(), cipherKey.bytes);
    std::vector<uint8_t> plain(cipher.size());
    RunDeep([&] {
        LegacyQVFPApi::DecipherEnvelope(cipherKey, form.iv.data(), cipher.data(), plain.data(), cipher.size());
    });
    ASSERT_EQ(password, plain);
    for (size_t i = 0; i < streams.size(); ++i) EXPECT_FALSE(StackHolds(streams[i], &frame)) << "block " << i;
    EXPECT_FALSE(StackHolds(words, &frame));
}

}  // namespace
