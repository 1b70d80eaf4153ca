// Makes the protected passwords the legacy service's logon variant hands out: Base64
// text of a "QVOA" envelope keyed for the calling process on this machine. Written apart
// from the component's opening code (its own cipher, DER and Base64), so that a mistake
// in one cannot hide behind the same mistake in the other; the platform gives only the
// MD5 hash, the data protection and the time conversion.
#pragma once
#include <windows.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qvstandin {

using EnvelopeKeyBytes = std::array<uint8_t, 16>;

// How to build an envelope, right or damaged on purpose.
struct EnvelopeForm {
    std::string magic = "QVOA";
    uint32_t version = 4;
    std::vector<uint8_t> iv = {0x5A, 0x17, 0xC3, 0x90, 0x2E, 0x6B, 0xF4, 0x08};
    // 2: { iv, ciphertext }; 1: { iv } only; 3: an extra empty octet string after them.
    int payloadElements = 2;
};

// The key for a process created at ftCreation on the machine whose data-protection
// master key the 16 bytes name: MD5 over the DER time (whole seconds) and the bytes.
EnvelopeKeyBytes EnvelopeKeyFrom(const FILETIME& ftCreation, const uint8_t masterKeyId[16]);
// The same with this machine's master key (from a blob protected for the machine);
// false when the platform fails.
bool EnvelopeKeyFor(const FILETIME& ftCreation, EnvelopeKeyBytes& key);
// The creation time of the calling process.
FILETIME ThisProcessCreationTime();

// The DER encoding of a time as the envelope key takes it: UTCTime from 1950 to 2049,
// GeneralizedTime outside, seconds without fractions.
std::vector<uint8_t> EncodeTime(const FILETIME& ft);

// CFB-64 enciphering with the service's block function.
std::vector<uint8_t> EncipherText(const EnvelopeKeyBytes& key, const std::vector<uint8_t>& iv,
                                  const std::vector<uint8_t>& plain);

// The envelope bytes of a ciphertext.
std::vector<uint8_t> BuildEnvelope(const std::vector<uint8_t>& cipher, const EnvelopeForm& form = {});
std::wstring Base64(const std::vector<uint8_t>& bytes);

// Base64 of an envelope of the plaintext for a process created at ftCreation on this
// machine (this process by default); empty when the platform fails.
std::wstring MakeProtectedText(const std::vector<uint8_t>& plain, const EnvelopeForm& form = {});
std::wstring MakeProtectedTextFor(const FILETIME& ftCreation, const std::vector<uint8_t>& plain,
                                  const EnvelopeForm& form = {});
// The plaintext of a password: UTF-16 without a terminator.
std::vector<uint8_t> PasswordBytes(const std::wstring& password);

}  // namespace qvstandin
