// The cipher of the legacy service's protected-password envelope: the XTEA encryption
// function in 64-bit cipher feedback, as the service runs it. No Windows header: this
// builds natively too, for unit tests and fuzzing.
#pragma once
#include <cstddef>
#include <cstdint>

namespace LegacyQVFPApi {

constexpr size_t kEnvelopeKeySize = 16;
constexpr size_t kEnvelopeBlockSize = 8;

// Overwrites the bytes with zeros in a way the compiler keeps.
void WipeBytes(void* p, size_t n) noexcept;

// The MD5 digest the key is made from; wiped when it goes.
struct EnvelopeKey {
    uint8_t bytes[kEnvelopeKeySize] = {};
    EnvelopeKey() noexcept = default;
    EnvelopeKey(const EnvelopeKey&) = delete;
    EnvelopeKey& operator=(const EnvelopeKey&) = delete;
    ~EnvelopeKey() { WipeBytes(bytes, sizeof(bytes)); }
};

// One block: 32 cycles of XTEA's encryption on v[0] (L) and v[1] (R). Two differences
// the service has and its envelopes depend on: the right shift by 5 is arithmetic (the
// sign is copied in), and the key words are the first four key bytes, each zero-extended,
// so bytes 4..15 take no part.
void EncipherEnvelopeBlock(uint32_t v[2], const EnvelopeKey& key) noexcept;

// CFB-64 deciphering: plain[i] = cipher[i] XOR key stream; the feedback register starts
// as iv and takes each whole ciphertext block. plain may be cipher itself (in place).
// The key words, the register and the key stream are wiped before it returns.
void DecipherEnvelope(const EnvelopeKey& key, const uint8_t iv[kEnvelopeBlockSize], const uint8_t* cipher,
                      uint8_t* plain, size_t length) noexcept;

}  // namespace LegacyQVFPApi
