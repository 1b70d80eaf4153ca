// The protected password of the legacy service's logon variant: Base64 text of a "QVOA"
// envelope whose content is enciphered with a key made at run time from the creation
// time of the calling process and the machine's data-protection master key, so it opens
// only in that process on that machine.
//
// Envelope: "QVOA", then DER SEQUENCE { INTEGER version (4), OCTET STRING payload };
// the payload is DER SEQUENCE { OCTET STRING iv (first 8 bytes used), OCTET STRING
// ciphertext }, the ciphertext as long as the plaintext (envelope_cipher.h).
#pragma once
#include <windows.h>
#include <wincrypt.h>

#include "common/heap.h"
#include "fingerprint/envelope_cipher.h"

namespace LegacyQVFPApi {

constexpr DWORD kEnvelopeVersion = 4;
constexpr DWORD kCryptEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kEnvelopeMagic[4] = {'Q', 'V', 'O', 'A'};
// Offset and size of what identifies the master key in a data-protection blob.
constexpr DWORD kMasterKeyIdOffset = 24;
constexpr DWORD kMasterKeyIdSize = 16;

struct BlobEnvelope;

// Bytes owned by the blob, from Allocator; cbData is 0 exactly when pbData is null.
// Copies copy the bytes. The bytes are wiped whenever they go (Wipe, assignment,
// destruction), since a blob may hold plaintext.
template <class Blob, class Allocator>
class CCryptBlob : public Blob {
public:
    CCryptBlob() noexcept {
        this->cbData = 0;
        this->pbData = nullptr;
    }
    // Opens a protected text: the plaintext, or an empty blob when the text is null,
    // empty or does not open here (never the undecoded envelope). Never fails.
    explicit CCryptBlob(LPCWSTR pszBase64) noexcept;
    CCryptBlob(const BYTE* pb, DWORD cb);
    CCryptBlob(const CCryptBlob& other) : CCryptBlob(other.pbData, other.cbData) {}
    CCryptBlob& operator=(const CCryptBlob& other);
    CCryptBlob(CCryptBlob&& other) noexcept;
    CCryptBlob& operator=(CCryptBlob&& other) noexcept;
    virtual ~CCryptBlob() { Wipe(); }

    // Builds the key for this process and opens the envelope into this blob: S_OK with
    // the plaintext, S_FALSE for a null argument; a failure code leaves the blob empty.
    HRESULT DeobfuscateFrom(const Blob* pEnvelope) noexcept;
    // Replaces the envelope held by its plaintext, deciphered in the blob's own heap
    // block. NTE_BAD_DATA ("bad data" traced) unless the envelope is version 4 with a
    // payload of exactly two octet strings and an IV of at least 8 bytes.
    void Deobfuscate(const EnvelopeKey& key);
    // Replaces the DER content by the blob that starts the decoded structure (an
    // integer's magnitude, an octet string's octets); false, unchanged, when it does not
    // decode as that type.
    bool DecodeAs(LPCSTR pszStructType);
    // Magic, two elements, a version integer of at most 4 bytes, an octet-string payload.
    static bool ParseEnvelope(const BYTE* pb, DWORD cb, BlobEnvelope& envelope);

    void Assign(const BYTE* pb, DWORD cb);
    void Wipe() noexcept;
    bool Empty() const noexcept { return this->cbData == 0; }

private:
    void Adopt(BYTE* pb, DWORD cb) noexcept;
};

using CProtectedBlob = CCryptBlob<CRYPT_DATA_BLOB, qv::_heap_allocator>;

struct BlobEnvelope {
    DWORD dwVersion = 0;
    CProtectedBlob payload;
};

// The key of an envelope made for a process created at ftCreation on the machine whose
// master key the 16 bytes name: MD5 of the DER time (X509_CHOICE_OF_TIME, whole
// seconds), then the 16 bytes. Raises on failure.
void DeriveEnvelopeKey(HCRYPTPROV hProv, const FILETIME& ftCreation, const BYTE* pbMasterKeyId, EnvelopeKey& key);
// The 16 bytes at offset 24 of a blob protected for the local machine. Raises on failure.
void ReadMasterKeyId(BYTE (&id)[kMasterKeyIdSize]);
// The creation time of this process (the system time if it cannot be read).
FILETIME ProcessCreationTime() noexcept;

}  // namespace LegacyQVFPApi
