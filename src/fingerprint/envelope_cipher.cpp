#include "fingerprint/envelope_cipher.h"

#include <cstring>

namespace LegacyQVFPApi {

namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;

uint32_t Load32(const uint8_t* p) noexcept {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Store32(uint8_t* p, uint32_t v) noexcept {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Arithmetic: GCC and Clang shift negative values arithmetically (C++20 requires it).
inline uint32_t Sar5(uint32_t v) noexcept { return static_cast<uint32_t>(static_cast<int32_t>(v) >> 5); }

void EncipherBlock(uint32_t v[2], const uint32_t k[4]) noexcept {
    uint32_t l = v[0], r = v[1], s = 0;
    for (int cycle = 0; cycle < 32; ++cycle) {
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
        v[0] = Load32(feedback);
        v[1] = Load32(feedback + 4);
        EncipherBlock(v, k);
        Store32(stream, v[0]);
        Store32(stream + 4, v[1]);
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
