// Opening the legacy service's protected password against the key derivation alone,
// spelled out with the platform's calls and a provider context per opening, as the
// opening has: what the opening adds (Base64, DER, the cipher, the copies) is the cost.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

#include "envelope_maker.h"
#include "fingerprint/crypt_blob.h"
#include "harness.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The bare derivation: context, MD5 of the DER creation time and of the master key's
// 16 bytes from a machine-protected byte.
bool BareKeyDerivation(BYTE (&key)[16]) {
    HCRYPTPROV hProv = 0;
    if (!::CryptAcquireContextW(&hProv, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return false;
    bool ok = false;
    HCRYPTHASH hHash = 0;
    if (::CryptCreateHash(hProv, CALG_MD5, 0, 0, &hHash)) {
        FILETIME created{}, exited{}, kernel{}, user{};
        ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
        BYTE time[32];
        DWORD cbTime = sizeof(time);
        BYTE one = 1;
        DATA_BLOB in{1, &one}, out{};
        DWORD cbKey = sizeof(key);
        ok = ::CryptEncodeObject(kEncoding, X509_CHOICE_OF_TIME, &created, time, &cbTime) &&
             ::CryptHashData(hHash, time, cbTime, 0) &&
             ::CryptProtectData(&in, L"", nullptr, nullptr, nullptr,
                                CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &out) &&
             out.cbData >= 40 && ::CryptHashData(hHash, out.pbData + 24, 16, 0) &&
             ::CryptGetHashParam(hHash, HP_HASHVAL, key, &cbKey, 0);
        ::LocalFree(out.pbData);
        ::CryptDestroyHash(hHash);
    }
    ::CryptReleaseContext(hProv, 0);
    return ok;
}

}  // namespace

void EnvelopeBenchmarks(std::vector<qvbench::Measurement>& out) {
    const std::wstring text = qvstandin::MakeProtectedText(qvstandin::PasswordBytes(L"A protected password of the bench"));
    {
        const LegacyQVFPApi::CProtectedBlob check(text.c_str());
        if (text.empty() || check.cbData == 0) {
            std::printf("BENCH envelope skipped: the protected text does not open\n");
            return;
        }
    }
    out.push_back(qvbench::Compare(
        "envelope_open_vs_key_derivation",
        [&] { const LegacyQVFPApi::CProtectedBlob blob(text.c_str()); },
        [] {
            BYTE key[16];
            BareKeyDerivation(key);
            ::SecureZeroMemory(key, sizeof(key));
        },
        1.15, qvbench::Goal::AtMost, 21, 40));
}
