/*
 * Turns a block cipher into a key stream: KeyWords expands the key, EncipherBlock encrypts the
 * feedback register, and DecipherEnvelope XORs the result over the data. EncipherEnvelopeBlock
 * exposes the same expansion and rounds for a single block. Only the encrypting direction is
 * needed, because cipher feedback uses it both ways.
 */
#include "fingerprint/envelope_cipher.h"

#include <cstring>

#include "trace/codec.h"

namespace LegacyQVFPApi {

namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;

using QVTraceNS::LoadLe32;
using QVTraceNS::Sar5;
using QVTraceNS::StoreLe32;

void EncipherBlock(uint32_t v[2], const uint32_t k[4]) noexcept {
    uint32_t l = v[0], r = v[1], s = 0;
    for (int cycle = 0; cycle < 32; ++cycle) {
        // l takes the sum before kDelta is added, r takes it afterwards and already mixes in the
        // new l. Reordering these steps changes the key stream.
        l += (((r << 4) ^ Sar5(r)) + r) ^ (k[s & 3] + s);
        s += kDelta;
        r += (((l << 4) ^ Sar5(l)) + l) ^ (k[(s >> 11) & 3] + s);
    }
    v[0] = l;
    v[1] = r;
}

void KeyWords(const EnvelopeKey& key, uint32_t k[4]) noexcept {
    for (int j = 0; j < 4; ++j) k[j] = key.bytes[j];
}

}  // namespace

void WipeBytes(void* p, size_t n) noexcept {
    volatile uint8_t* bytes = static_cast<volatile uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) bytes[i] = 0;
}

void EncipherEnvelopeBlock(uint32_t v[2], const EnvelopeKey& key) noexcept {
    uint32_t k[4];
    KeyWords(key, k);
    EncipherBlock(v, k);
    WipeBytes(k, sizeof(k));
}

void DecipherEnvelope(const EnvelopeKey& key, const uint8_t iv[kEnvelopeBlockSize], const uint8_t* cipher,
                      uint8_t* plain, size_t length) noexcept {
    uint32_t k[4];
    KeyWords(key, k);
    uint8_t feedback[kEnvelopeBlockSize];
    uint8_t stream[kEnvelopeBlockSize];
    uint32_t v[2];
    std::memcpy(feedback, iv, sizeof(feedback));
    for (size_t p = 0; p < length;) {
        v[0] = LoadLe32(feedback);
        v[1] = LoadLe32(feedback + 4);
        EncipherBlock(v, k);
        StoreLe32(stream, v[0]);
        StoreLe32(stream + 4, v[1]);
        // The last block may be short: a length of 20 is taken as 8, 8 and 4 bytes, and the final
        // 4 leave the register alone because no block follows.
        const size_t m = length - p < kEnvelopeBlockSize ? length - p : kEnvelopeBlockSize;
        // The register takes the ciphertext before an in-place write overwrites it.
        if (m == kEnvelopeBlockSize) std::memcpy(feedback, cipher + p, kEnvelopeBlockSize);
        for (size_t i = 0; i < m; ++i) plain[p + i] = uint8_t(cipher[p + i] ^ stream[i]);
        p += m;
    }
    WipeBytes(k, sizeof(k));
    WipeBytes(feedback, sizeof(feedback));
    WipeBytes(stream, sizeof(stream));
    WipeBytes(v, sizeof(v));
}

}  // namespace LegacyQVFPApi
