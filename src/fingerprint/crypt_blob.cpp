#include "fingerprint/crypt_blob.h"

#include <cstring>
#include <cwchar>
#include <utility>

#include "common/guard.h"
#include "common/handle.h"
#include "common/result.h"
#include "fingerprint/crypt_context.h"
#include "trace/trace.h"

namespace LegacyQVFPApi {

namespace {

// The byte protected to learn the master key's identifier; the identifier does not
// depend on it.
constexpr BYTE kMachineProbeByte = 0x51;
// 24 + 16 = 40 bytes: a shorter blob is refused, so that the copy in ReadMasterKeyId stays inside
// it.
constexpr DWORD kMinProtectedSize = kMasterKeyIdOffset + kMasterKeyIdSize;
constexpr DWORD kMd5Size = 16;

// Call it directly after the failing API, before another call can overwrite the last error. A last
// error of 0 becomes E_FAIL, so a failure is not raised with a success code.
[[noreturn]] void RaiseLastError() {
    const DWORD error = ::GetLastError();
    qv::ThrowComError(error ? static_cast<LONG>(error) : E_FAIL);
}

[[noreturn]] void BadData(const QVTraceNS::CTraceScope& scope) {
    QVTraceNS::TraceMessage(scope, "bad data");
    _com_issue_error(NTE_BAD_DATA);
    // Keeps the [[noreturn]] promise should _com_issue_error ever come back.
    throw _com_error(NTE_BAD_DATA);
}

// The size of the tag and length bytes of a DER value; 0 when they do not fit.
DWORD DerHeaderSize(const BYTE* pb, DWORD cb) noexcept {
    if (cb < 2) return 0;
    // Short form: the second byte is itself the length, so the header is two bytes.
    if (pb[1] < 0x80) return 2;
    // Long form: the low seven bits count the length bytes that follow. 0x82 means two of them, a
    // header of 4 bytes; 0x80 (no length given) and counts above four yield 0.
    const DWORD lengthBytes = pb[1] & 0x7Fu;
    return lengthBytes == 0 || lengthBytes > sizeof(DWORD) || cb < 2 + lengthBytes ? 0 : 2 + lengthBytes;
}

// The elements of a DER SEQUENCE, each as its own DER encoding; false unless there are
// exactly two.
template <class Blob>
bool DecodePair(const BYTE* pb, DWORD cb, Blob& first, Blob& second) {
    const DWORD cbHeader = DerHeaderSize(pb, cb);
    if (cbHeader == 0) return false;
    DWORD cbDecoded = 0;
    // The first call only asks for the size, the second fills the buffer.
    if (!::CryptDecodeObject(kCryptEncoding, X509_SEQUENCE_OF_ANY, pb, cb, 0, nullptr, &cbDecoded) || cbDecoded == 0)
        return false;
    qv::_auto_heap_mem<BYTE> decoded(cbDecoded);
    if (!::CryptDecodeObject(kCryptEncoding, X509_SEQUENCE_OF_ANY, pb, cb, 0, decoded, &cbDecoded)) return false;
    const auto* sequence = reinterpret_cast<const CRYPT_SEQUENCE_OF_ANY*>(decoded.get());
    if (sequence->cValue != 2) return false;
    // Wine's decoder takes a last element that runs past the end of the input (reading
    // beyond it): the elements must lie inside the input.
    const ULONGLONG cbUsed = ULONGLONG(cbHeader) + sequence->rgValue[0].cbData + sequence->rgValue[1].cbData;
    // Summed in 64 bits, so large element lengths cannot wrap around and pass. A header of 2 with
    // elements of 3 and 10 bytes needs cb to be at least 15.
    if (cbUsed > cb) return false;
    // The elements point into the decoded buffer, which goes at return, so they are copied out.
    first.Assign(sequence->rgValue[0].pbData, sequence->rgValue[0].cbData);
    second.Assign(sequence->rgValue[1].pbData, sequence->rgValue[1].cbData);
    return true;
}

}  // namespace

// Delegating to the default constructor nulls the fields first; otherwise the Wipe reached through
// Assign would free an uninitialised pointer.
template <class Blob, class Allocator>
CCryptBlob<Blob, Allocator>::CCryptBlob(const BYTE* pb, DWORD cb) : CCryptBlob() {
    Assign(pb, cb);
}

template <class Blob, class Allocator>
CCryptBlob<Blob, Allocator>& CCryptBlob<Blob, Allocator>::operator=(const CCryptBlob& other) {
    if (this != &other) Assign(other.pbData, other.cbData);
    return *this;
}

// Both fields of the source are cleared together, so it is a valid empty blob and its destructor
// frees nothing.
template <class Blob, class Allocator>
CCryptBlob<Blob, Allocator>::CCryptBlob(CCryptBlob&& other) noexcept : CCryptBlob() {
    Adopt(std::exchange(other.pbData, nullptr), std::exchange(other.cbData, 0));
}

template <class Blob, class Allocator>
CCryptBlob<Blob, Allocator>& CCryptBlob<Blob, Allocator>::operator=(CCryptBlob&& other) noexcept {
    if (this != &other) Adopt(std::exchange(other.pbData, nullptr), std::exchange(other.cbData, 0));
    return *this;
}

// Takes ownership of pb, which must come from Allocator and no longer belong to another blob, or
// it would be freed twice. A block of size 0 is freed at once, to keep cbData 0 exactly when
// pbData is null; Free also gets null here, as when an empty blob is moved.
template <class Blob, class Allocator>
void CCryptBlob<Blob, Allocator>::Adopt(BYTE* pb, DWORD cb) noexcept {
    Wipe();
    if (!pb || cb == 0) {
        Allocator::Free(pb);
        return;
    }
    this->pbData = pb;
    this->cbData = cb;
}

// The copy is made before Adopt wipes the old bytes, so pb may point into this blob, and an
// Allocate that throws leaves the content as it was.
template <class Blob, class Allocator>
void CCryptBlob<Blob, Allocator>::Assign(const BYTE* pb, DWORD cb) {
    BYTE* copy = nullptr;
    if (pb && cb) {
        copy = static_cast<BYTE*>(Allocator::Allocate(cb));
        std::memcpy(copy, pb, cb);
    }
    Adopt(copy, copy ? cb : 0);
}

template <class Blob, class Allocator>
void CCryptBlob<Blob, Allocator>::Wipe() noexcept {
    if (this->pbData) {
        WipeBytes(this->pbData, this->cbData);
        Allocator::Free(this->pbData);
    }
    this->pbData = nullptr;
    this->cbData = 0;
}

// Fits only structure types that decode to a length and pointer pair at the start, as the two used
// here do; another type would make the cast below read the wrong fields. An empty octet string
// succeeds and leaves the blob empty.
template <class Blob, class Allocator>
bool CCryptBlob<Blob, Allocator>::DecodeAs(LPCSTR pszStructType) {
    DWORD cbDecoded = 0;
    if (!::CryptDecodeObject(kCryptEncoding, pszStructType, this->pbData, this->cbData, 0, nullptr, &cbDecoded) ||
        cbDecoded < sizeof(CRYPT_DATA_BLOB))
        return false;
    qv::_auto_heap_mem<BYTE> decoded(cbDecoded);
    if (!::CryptDecodeObject(kCryptEncoding, pszStructType, this->pbData, this->cbData, 0, decoded, &cbDecoded))
        return false;
    const auto* inner = reinterpret_cast<const CRYPT_DATA_BLOB*>(decoded.get());
    Assign(inner->pbData, inner->cbData);
    return true;
}

// The envelope is reset first and filled only after the last check, so a false result leaves
// version 0 and no payload. pb must not point into envelope.payload, which is wiped before pb is
// read.
template <class Blob, class Allocator>
bool CCryptBlob<Blob, Allocator>::ParseEnvelope(const BYTE* pb, DWORD cb, BlobEnvelope& envelope) {
    envelope.dwVersion = 0;
    envelope.payload.Wipe();
    if (!pb || cb < sizeof(kEnvelopeMagic) || std::memcmp(pb, kEnvelopeMagic, sizeof(kEnvelopeMagic)) != 0)
        return false;
    CProtectedBlob version, payload;
    if (!DecodePair(pb + sizeof(kEnvelopeMagic), cb - sizeof(kEnvelopeMagic), version, payload)) return false;
    // The integer's magnitude, little-endian.
    if (!version.DecodeAs(X509_MULTI_BYTE_UINT) || version.cbData > sizeof(DWORD)) return false;
    if (!payload.DecodeAs(X509_OCTET_STRING)) return false;
    DWORD dwVersion = 0;
    // Runs from the last, most significant byte down: bytes 02 01 give 0x01, then 0x0102. The
    // limit of four bytes above keeps the shifts from losing any.
    for (DWORD i = version.cbData; i-- > 0;) dwVersion = dwVersion << 8 | version.pbData[i];
    envelope.dwVersion = dwVersion;
    envelope.payload = std::move(payload);
    return true;
}

template <class Blob, class Allocator>
void CCryptBlob<Blob, Allocator>::Deobfuscate(const EnvelopeKey& key) {
    QVTraceNS::CTraceScope scope("CCryptBlob<T>::Deobfuscate", 10);
    BlobEnvelope envelope;
    if (!ParseEnvelope(this->pbData, this->cbData, envelope) || envelope.dwVersion != kEnvelopeVersion)
        BadData(scope);
    CProtectedBlob iv, text;
    // DecipherEnvelope is given no IV length, so the minimum has to be checked here; a longer IV
    // is accepted.
    if (!DecodePair(envelope.payload.pbData, envelope.payload.cbData, iv, text) || !iv.DecodeAs(X509_OCTET_STRING) ||
        !text.DecodeAs(X509_OCTET_STRING) || iv.cbData < kEnvelopeBlockSize)
        BadData(scope);
    // In place: the plaintext's only copy is the block this blob takes over.
    DecipherEnvelope(key, iv.pbData, text.pbData, text.pbData, text.cbData);
    // Detaching the block from text keeps its destructor from wiping and freeing the plaintext
    // just handed over.
    Adopt(std::exchange(text.pbData, nullptr), std::exchange(text.cbData, 0));
}

// A null argument returns before anything is touched, so earlier content stays.
template <class Blob, class Allocator>
HRESULT CCryptBlob<Blob, Allocator>::DeobfuscateFrom(const Blob* pEnvelope) noexcept {
    if (!pEnvelope) return S_FALSE;
    const HRESULT hr = qv::Guarded(qv::GuardPolicy{nullptr, qv::ThrownCodes::Unexpected}, [&] {
        CCryptContext context;
        // No container and verify-only: hashing needs no stored key. With verify-only set, a
        // failure raises, so Get() is usable below.
        context.AcquireContext(nullptr, true, true, true);
        BYTE masterKeyId[kMasterKeyIdSize];
        EnvelopeKey key;
        ReadMasterKeyId(masterKeyId);
        DeriveEnvelopeKey(context.Get(), ProcessCreationTime(), masterKeyId, key);
        Assign(pEnvelope->pbData, pEnvelope->cbData);
        Deobfuscate(key);
    });
    // Assign may already have stored the envelope; without this a caller could take ciphertext for
    // the plaintext.
    if (FAILED(hr)) Wipe();
    return hr;
}

template <class Blob, class Allocator>
CCryptBlob<Blob, Allocator>::CCryptBlob(LPCWSTR pszBase64) noexcept : CCryptBlob() {
    if (!pszBase64 || !*pszBase64) return;
    HRESULT hr = E_FAIL;
    try {
        const DWORD cch = static_cast<DWORD>(std::wcslen(pszBase64));
        DWORD cb = 0;
        if (!::CryptStringToBinaryW(pszBase64, cch, CRYPT_STRING_BASE64, nullptr, &cb, nullptr, nullptr) || cb == 0)
            return;
        qv::_auto_heap_mem<BYTE> decoded(cb);
        if (!::CryptStringToBinaryW(pszBase64, cch, CRYPT_STRING_BASE64, decoded, &cb, nullptr, nullptr))
            RaiseLastError();
        Blob envelope;
        envelope.cbData = cb;
        envelope.pbData = decoded;
        hr = DeobfuscateFrom(&envelope);
    } catch (...) {
        hr = E_FAIL;
    }
    if (FAILED(hr)) Wipe();
}

// The members are defined in this file, so any other Blob and Allocator pair needs its own
// instantiation here to link.
template class CCryptBlob<CRYPT_DATA_BLOB, qv::_heap_allocator>;

// The creation time stays the same for the life of the process, so repeated calls agree. A key
// made from the system time instead matches only if both times fall within the same second.
FILETIME ProcessCreationTime() noexcept {
    FILETIME ftTime{};
    ::GetSystemTimeAsFileTime(&ftTime);
    FILETIME ftCreation{}, ftExit{}, ftKernel{}, ftUser{};
    if (::GetProcessTimes(::GetCurrentProcess(), &ftCreation, &ftExit, &ftKernel, &ftUser)) ftTime = ftCreation;
    return ftTime;
}

void ReadMasterKeyId(BYTE (&id)[kMasterKeyIdSize]) {
    BYTE probe = kMachineProbeByte;
    DATA_BLOB in{1, &probe};
    DATA_BLOB out{};
    // The machine flag selects the machine's master key instead of the user's; the UI flag makes
    // the call fail where it would otherwise prompt.
    const BOOL ok = ::CryptProtectData(&in, L"", nullptr, nullptr, nullptr,
                                       CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &out);
    // Owns the output before any check, so the raising paths free it too.
    qv::unique_hlocal owner(out.pbData);
    if (!ok) RaiseLastError();
    if (out.cbData < kMinProtectedSize) qv::ThrowComError(E_FAIL);
    std::memcpy(id, out.pbData + kMasterKeyIdOffset, kMasterKeyIdSize);
}

// The time is hashed before the identifier; swapping the two calls would give another key and no
// existing envelope would open.
void DeriveEnvelopeKey(HCRYPTPROV hProv, const FILETIME& ftCreation, const BYTE* pbMasterKeyId, EnvelopeKey& key) {
    qv::unique_hcrypthash hHash;
    qv::CheckWin32Bool(::CryptCreateHash(hProv, CALG_MD5, 0, 0, hHash.put()));
    DWORD cbTime = 0;
    ::CryptEncodeObject(kCryptEncoding, X509_CHOICE_OF_TIME, &ftCreation, nullptr, &cbTime);
    // The size query's result is not tested: cbTime still being 0 is what shows that it failed.
    if (cbTime == 0) RaiseLastError();
    qv::_auto_heap_mem<BYTE> time(cbTime);
    // The encoding drops fractions of a second, so 12:00:05.2 and 12:00:05.9 lead to the same key.
    qv::CheckWin32Bool(::CryptEncodeObject(kCryptEncoding, X509_CHOICE_OF_TIME, &ftCreation, time, &cbTime));
    qv::CheckWin32Bool(::CryptHashData(hHash.get(), time, cbTime, 0));
    qv::CheckWin32Bool(::CryptHashData(hHash.get(), pbMasterKeyId, kMasterKeyIdSize, 0));
    DWORD cbKey = kEnvelopeKeySize;
    qv::CheckWin32Bool(::CryptGetHashParam(hHash.get(), HP_HASHVAL, key.bytes, &cbKey, 0));
    // cbKey goes in as the buffer's capacity and comes back as the digest's length.
    if (cbKey != kMd5Size) qv::ThrowComError(E_FAIL);
}

}  // namespace LegacyQVFPApi
