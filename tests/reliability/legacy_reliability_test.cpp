// The reliability suite on the legacy fingerprint back-end, in an executable of its own
// (a process holds one generation of the service): the tables of bad input and faults
// through its contract driver, each of its service calls failing, its protected password
// damaged or its crypto refused; and the load, leftover, stall and flat-resource tests on
// its row.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/fingerprint_standin.h"
#include "testing/import_patch.h"
#include "testing/registry_sandbox.h"
#include "tests/reliability/backends.h"
#include "tests/reliability/figures.h"
#include "tests/reliability/fingerprint_reliability.h"
#include "testing/released_blocks.h"
#include "tests/reliability/row_tests.h"
#include "tests/reliability/trace_check.h"
#include "tests/trace/trace_file.h"

namespace qvrel {

INSTANTIATE_TEST_SUITE_P(, ReliabilityLoad, ::testing::Values(LegacyFingerprintRow()), RowName);
INSTANTIATE_TEST_SUITE_P(, ReliabilityResources, ::testing::Values(LegacyFingerprintRow()), RowName);
INSTANTIATE_TEST_SUITE_P(, ReliabilityStuck, ::testing::Values(LegacyFingerprintRow()), RowName);

}  // namespace qvrel

namespace {

using qvtest::FpGeneration;
using qvtest::ServiceFailureRow;

class LegacyReliability : public qvtest::FpReliabilityDriver<qvtest::FpLegacyContractDriver> {
protected:
    // A protected password that does not open is an empty one, which the service refuses.
    bool AllocationFailureAnswer(HRESULT hr) override { return hr == QVFP_E_WRONG_PASSWORD; }
    bool EmptyNameIsRead() override { return false; }
    // The maker's logon variant answers with the typed password, protected.
    void AnswerWithProtectedPasswords() const {
        ASSERT_EQ(S_OK, standIn->SetLogonAnswer(QVFP_LOGON_PASSWORD, QVFP_ENVELOPE_GOOD, qvrel::kTypedPassword));
    }
};

TEST_F(LegacyReliability, BadOperationInput) { qvtest::BadOperationInputTable(*this); }
TEST_F(LegacyReliability, BadBunchVariants) { qvtest::BadBunchVariantTable(*this); }
TEST_F(LegacyReliability, SecretNames) { qvtest::SecretNameTable(*this); }
TEST_F(LegacyReliability, AllocationFailures) { qvtest::AllocationFailureTable(*this); }

// Every allocation along each operation failing while the reads open protected passwords.
TEST_F(LegacyReliability, AllocationFailuresWhileProtectedPasswordsOpen) {
    AnswerWithProtectedPasswords();
    qvtest::AllocationFailureTable(*this);
}

// Each of the legacy service's calls failing, in each way it verifies: the maker's logon
// variant answering with a token, with a protected password, or not at all.
TEST_F(LegacyReliability, EveryServiceFailureIsTheResultUnchanged) {
    using Row = ServiceFailureRow;
    const std::vector<Row> common = {
        {"write", Row::kWrite, QVFP_ENTRY_WRITE_SECRET_CONTENT},
        {"bunch write", Row::kBunchWrite, QVFP_ENTRY_WRITE_SECRET_CONTENT},
        {"delete", Row::kDelete, QVFP_ENTRY_DELETE_SECRET},
        {"exists", Row::kExists, QVFP_ENTRY_DOES_SECRET_EXIST},
    };
    const struct {
        const char* what;
        LONG answer;
        std::vector<Row> rows;
    } modes[] = {
        {"token",
         QVFP_LOGON_TOKEN,
         {
             {"Authenticate: maker's variant", Row::kAuth, QVFP_ENTRY_SD_VERIFY_LOGON_OEM_USER},
             {"Authenticate: authenticate", Row::kAuth, QVFP_ENTRY_AUTHENTICATE},
             {"read: maker's variant", Row::kRead, QVFP_ENTRY_SD_VERIFY_LOGON_OEM_USER},
             {"read: authenticate", Row::kRead, QVFP_ENTRY_AUTHENTICATE},
             {"bunch read: maker's variant", Row::kBunchRead, QVFP_ENTRY_SD_VERIFY_LOGON_OEM_USER},
             {"bunch read: authenticate", Row::kBunchRead, QVFP_ENTRY_AUTHENTICATE_EX},
         }},
        {"protected password",
         QVFP_LOGON_PASSWORD,
         {
             {"Authenticate: with the password", Row::kAuth, QVFP_ENTRY_AUTHENTICATE_WITH_PASSWORD},
             {"read: with the password", Row::kRead, QVFP_ENTRY_AUTHENTICATE_WITH_PASSWORD},
             {"bunch read: with the password", Row::kBunchRead, QVFP_ENTRY_AUTHENTICATE_WITH_PASSWORD_EX},
         }},
        {"no maker's variant",
         QVFP_LOGON_NOT_IMPLEMENTED,
         {
             {"Authenticate: verify", Row::kAuth, QVFP_ENTRY_SD_VERIFY_USER},
             {"read: verify", Row::kRead, QVFP_ENTRY_SD_VERIFY_USER},
             {"bunch read: verify", Row::kBunchRead, QVFP_ENTRY_SD_VERIFY_USER},
         }},
    };
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.what);
        ASSERT_EQ(S_OK, standIn->SetLogonAnswer(mode.answer, QVFP_ENVELOPE_GOOD, qvrel::kTypedPassword));
        std::vector<Row> rows = mode.rows;
        rows.insert(rows.end(), common.begin(), common.end());
        qvtest::ServiceFailureTable(*this, *standIn, rows);
        qvrel::Count(qvrel::kFaultsInjected, static_cast<int64_t>(rows.size()));
    }
}

// The damage done to the envelope's bytes as the component decodes its Base64 text, through
// its import of CryptStringToBinaryW; and the platform's calls the opening makes refusing.
struct Damage {
    std::function<void(std::vector<BYTE>&)> change;  // null: none
    int refuseCall = 0;                              // 1 or 2: that call of each opening fails
};
Damage g_damage;
void* g_stringToBinary = nullptr;
int g_decodings = 0;
constexpr DWORD kRefused = static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL);

BOOL WINAPI DamagingStringToBinary(LPCWSTR text, DWORD cch, DWORD flags, BYTE* pb, DWORD* pcb, DWORD* skip,
                                   DWORD* format) {
    using Fn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, BYTE*, DWORD*, DWORD*, DWORD*);
    const auto original = reinterpret_cast<Fn>(g_stringToBinary);
    // Each opening decodes twice: for the size, then the bytes.
    if (g_damage.refuseCall && (g_decodings++ % 2) + 1 == g_damage.refuseCall) {
        ::SetLastError(kRefused);
        return FALSE;
    }
    DWORD cb = 0;
    if (!original(text, cch, flags, nullptr, &cb, skip, format)) return FALSE;
    std::vector<BYTE> bytes(cb);
    if (!original(text, cch, flags, bytes.data(), &cb, skip, format)) return FALSE;
    if (g_damage.change) g_damage.change(bytes);
    const DWORD room = *pcb;
    *pcb = static_cast<DWORD>(bytes.size());
    if (!pb) return TRUE;
    if (room < bytes.size()) {
        ::SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::copy(bytes.begin(), bytes.end(), pb);
    return TRUE;
}

// A platform call that refuses, with the signature of the import it stands in for.
template <class... Args>
BOOL WINAPI Refuse(Args...) {
    ::SetLastError(kRefused);
    return FALSE;
}

class LegacyEnvelope : public qvtest::RegistrySandbox {
protected:
    void SetUp() override {
        RegistrySandbox::SetUp();
        qvtest::TraceSettingsKey()
            .Dword(L"DoTrace", 1)
            .Dword(L"Verbosity", 10)
            .Dword(L"NewFileAlways", 0)
            .String(L"FileName", trace);
        rig = std::make_unique<qvrel::Rig>(qvrel::LegacyFingerprintRow());
        ASSERT_TRUE(rig->Ready());
        // The rig's stand-in, reset to what its world's environment says.
        control = std::make_unique<qvtest::FingerprintStandIn>(FpGeneration::Legacy, false);
        ASSERT_TRUE(control->ok());
        object = rig->Create();
        ASSERT_NE(nullptr, object);
        ASSERT_EQ(S_OK, rig->Write(object, L"Kept", kKept));
        ASSERT_EQ(S_OK, rig->Write(object, L"Other", kOther));
    }
    void TearDown() override {
        if (object) object->Release();
        control.reset();
        rig.reset();
        RegistrySandbox::TearDown();
    }

    // The read of Kept, single and as a bunch, under a fault: refused by the service as a
    // wrong password when mustFail, else that or the secret exactly. Nothing is written;
    // Other still reads with a token meanwhile, and Kept with the password once the fault
    // is gone.
    void ReadUnderFault(const std::function<void()>& clear, bool mustFail) {
        const std::string before = qvtest::RegistrySnapshot();
        const auto withPassword = [&] {
            return control->CallCount(QVFP_ENTRY_AUTHENTICATE_WITH_PASSWORD) +
                   control->CallCount(QVFP_ENTRY_AUTHENTICATE_WITH_PASSWORD_EX);
        };
        const LONG passwordCalls = withPassword();
        std::string content;
        const HRESULT hr = rig->Read(object, L"Kept", content);
        std::vector<std::string> contents;
        std::vector<bool> present;
        const HRESULT bunch = rig->ReadBunch(object, {L"Kept"}, contents, present);
        clear();
        qvrel::Count(qvrel::kFaultsInjected, 2);
        EXPECT_EQ(passwordCalls + 2, withPassword())
            << "the reads did not go through the protected password";
        for (const HRESULT result : {hr, bunch}) {
            if (mustFail || FAILED(result)) {
                EXPECT_EQ(QVFP_E_WRONG_PASSWORD, result) << qvtest::Hex(result);
            }
        }
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(kKept, content);
        }
        if (SUCCEEDED(bunch)) {
            EXPECT_EQ(kKept, contents.at(0));
        }
        if (FAILED(hr)) ++refused;
        EXPECT_EQ(before, qvtest::RegistrySnapshot()) << "a failed read changed the store";
        EXPECT_EQ(0, control->Status().liveBlocks) << "the protected text was not given back";
        ASSERT_EQ(S_OK, control->SetLogonAnswer(QVFP_LOGON_TOKEN));
        std::string other;
        EXPECT_EQ(S_OK, rig->Read(object, L"Other", other));
        EXPECT_EQ(kOther, other);
        ASSERT_EQ(S_OK, control->SetLogonAnswer(QVFP_LOGON_PASSWORD, QVFP_ENVELOPE_GOOD, qvrel::kTypedPassword));
        content.clear();
        EXPECT_EQ(S_OK, rig->Read(object, L"Kept", content));
        EXPECT_EQ(kKept, content);
        qvrel::Count(qvrel::kSecretsVerified, 2);
    }
    void DamagedUnderFault(const Damage& damage, bool mustFail) {
        qvtest::ImportPatch patch(rig->component().module(), "CRYPT32.dll", "CryptStringToBinaryW",
                                  reinterpret_cast<void*>(&DamagingStringToBinary));
        ASSERT_TRUE(patch.applied());
        g_stringToBinary = patch.original();
        g_damage = damage;
        g_decodings = 0;
        ReadUnderFault([] { g_damage = Damage{}; }, mustFail);
    }
    // The envelope's bytes as this process receives them.
    std::vector<BYTE> EnvelopeBytes() {
        std::vector<BYTE> seen;
        DamagedUnderFault({[&](std::vector<BYTE>& b) { seen = b; }}, false);
        return seen;
    }

    const std::string kKept = std::string(qvrel::kSecretTag) + "-legacy-kept";
    const std::string kOther = std::string(qvrel::kSecretTag) + "-legacy-other";
    qvtest::ScratchFolder scratch{L"qv-rel-"};
    const std::wstring trace = scratch.File(L"envelope.trc3");
    std::unique_ptr<qvrel::Rig> rig;
    std::unique_ptr<qvtest::FingerprintStandIn> control;
    ISecretMan* object = nullptr;
    int refused = 0;
};

// The envelope damaged, cut short, of the wrong length, or its text not decoding: that
// read is refused (the password that opens is empty or another), nothing is written, the
// other secrets read on; no block the DLL freed holds a secret or the password, and the
// trace holds neither, but says "bad data" where the envelope did not parse.
TEST_F(LegacyEnvelope, DamagedEnvelopesFailThatReadAlone) {
    auto search = std::make_unique<qvtest::ReleasedBlockSearch>(rig->component().module(), qvtest::ReleasedBlockSearch::kDll, qvrel::LeftoverNeedles());
    ASSERT_TRUE(search->applied());
    const std::vector<BYTE> envelope = EnvelopeBytes();
    ASSERT_GT(envelope.size(), 40u);
    ASSERT_EQ(0, std::memcmp(envelope.data(), "QVOA", 4));
    // The stand-in's plaintext is the password in UTF-16 without a terminator, its
    // ciphertext as long and the envelope's last element, after an 8-byte IV in an octet
    // string of its own.
    const size_t cipher = envelope.size() - (sizeof(qvrel::kTypedPassword) - sizeof(wchar_t));
    const size_t iv = cipher - 2 - 8;
    ASSERT_EQ(0x04, envelope[cipher - 2]);
    ASSERT_EQ(0x04, envelope[iv - 2]);

    const struct {
        const char* what;
        LONG envelope;
    } made[] = {
        {"wrong magic", QVFP_ENVELOPE_WRONG_MAGIC},
        {"version 5", QVFP_ENVELOPE_VERSION_5},
        {"a payload of the IV alone", QVFP_ENVELOPE_ONE_ELEMENT},
        {"a 7-byte IV", QVFP_ENVELOPE_SHORT_IV},
    };
    for (const auto& m : made) {
        SCOPED_TRACE(m.what);
        ASSERT_EQ(S_OK, control->SetLogonAnswer(QVFP_LOGON_PASSWORD, m.envelope, qvrel::kTypedPassword));
        ReadUnderFault([] {}, true);
    }
    const long n = static_cast<long>(envelope.size());
    for (long length = 0; length < n; ++length) {
        if (!qvtest::Sampled(length + 1, n, 12)) continue;
        SCOPED_TRACE("cut to " + std::to_string(length) + " of " + std::to_string(n) + " bytes");
        DamagedUnderFault({[length](std::vector<BYTE>& b) { b.resize(static_cast<size_t>(length)); }}, true);
    }
    for (long at = 0; at < n; ++at) {
        if (!qvtest::Sampled(at + 1, n, 12)) continue;
        SCOPED_TRACE("bit " + std::to_string(at % 8) + " of byte " + std::to_string(at) + " flipped");
        // The IV and the ciphertext make the password: any change there is another one.
        const size_t i = static_cast<size_t>(at);
        const bool makesThePassword = i >= cipher || (i >= iv && i < iv + 8);
        DamagedUnderFault({[i](std::vector<BYTE>& b) { b[i] ^= static_cast<BYTE>(1u << (i % 8)); }}, makesThePassword);
    }
    const struct {
        const char* what;
        std::function<void(std::vector<BYTE>&)> change;
    } lengths[] = {
        {"the outer length one more", [](std::vector<BYTE>& b) { ++b[5]; }},
        {"the outer length one less", [](std::vector<BYTE>& b) { --b[5]; }},
        {"the ciphertext's length one more", [cipher](std::vector<BYTE>& b) { ++b[cipher - 1]; }},
        {"the ciphertext's length one less", [cipher](std::vector<BYTE>& b) { --b[cipher - 1]; }},
    };
    for (const auto& l : lengths) {
        SCOPED_TRACE(l.what);
        DamagedUnderFault({l.change}, true);
    }
    for (const int call : {1, 2}) {
        SCOPED_TRACE("decoding call " + std::to_string(call) + " refused");
        DamagedUnderFault({nullptr, call}, true);
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(search->inspected(), 0) << "no free was seen";
    EXPECT_EQ(0, search->unwiped()) << [&] {
        std::string all;
        for (const auto& f : search->findings()) all += "\n  " + f;
        return all;
    }();
    qvrel::Count(qvrel::kLost, search->unwiped());
    object->Release();
    object = nullptr;
    search.reset();  // its patches go before the DLL does
    rig.reset();     // the file is whole once the DLL has gone
    const qvrel::TraceCheck check = qvrel::CheckTrace(trace);
    EXPECT_TRUE(check.file.exists);
    EXPECT_TRUE(check.file.damage.empty());
    EXPECT_TRUE(check.leaks.empty()) << check.leaks.front();
    const std::vector<std::string> messages = check.file.Texts('U');
    EXPECT_GE(std::count(messages.begin(), messages.end(), "bad data"), 4) << "the parse failures were not traced";
}

// The platform's calls that open the envelope refusing (the provider context, the hash,
// the time's encoding, the data protection that names the master key, the decoding, the
// process's creation time): that read is refused, nothing is written, the others read.
TEST_F(LegacyEnvelope, RefusedCryptoFailsThatReadAlone) {
    qvtest::ReleasedBlockSearch search(rig->component().module(), qvtest::ReleasedBlockSearch::kDll, qvrel::LeftoverNeedles());
    ASSERT_TRUE(search.applied());
    const struct {
        const char* dll;
        const char* name;
        void* refusal;
    } rows[] = {
        {"ADVAPI32.dll", "CryptAcquireContextW",
         reinterpret_cast<void*>(&Refuse<HCRYPTPROV*, LPCWSTR, LPCWSTR, DWORD, DWORD>)},
        {"ADVAPI32.dll", "CryptCreateHash",
         reinterpret_cast<void*>(&Refuse<HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*>)},
        {"ADVAPI32.dll", "CryptHashData", reinterpret_cast<void*>(&Refuse<HCRYPTHASH, const BYTE*, DWORD, DWORD>)},
        {"ADVAPI32.dll", "CryptGetHashParam",
         reinterpret_cast<void*>(&Refuse<HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD>)},
        {"CRYPT32.dll", "CryptEncodeObject",
         reinterpret_cast<void*>(&Refuse<DWORD, LPCSTR, const void*, BYTE*, DWORD*>)},
        {"CRYPT32.dll", "CryptDecodeObject",
         reinterpret_cast<void*>(&Refuse<DWORD, LPCSTR, const BYTE*, DWORD, DWORD, void*, DWORD*>)},
        {"CRYPT32.dll", "CryptProtectData",
         reinterpret_cast<void*>(&Refuse<DATA_BLOB*, LPCWSTR, DATA_BLOB*, void*, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                                         DATA_BLOB*>)},
        {"KERNEL32.dll", "GetProcessTimes",
         reinterpret_cast<void*>(&Refuse<HANDLE, FILETIME*, FILETIME*, FILETIME*, FILETIME*>)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto patch =
            std::make_unique<qvtest::ImportPatch>(rig->component().module(), row.dll, row.name, row.refusal);
        ASSERT_TRUE(patch->applied());
        ReadUnderFault([&] { patch.reset(); }, true);
    }
    EXPECT_EQ(0, search.unwiped());
    qvrel::Count(qvrel::kLost, search.unwiped());
}

}  // namespace
