// libFuzzer target of the envelope cipher (./qv fuzz): input is key (16), IV (8), then
// ciphertext. Deciphering in place and into another buffer agree, and enciphering the
// plaintext with the block function in CFB gives the ciphertext back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fingerprint/envelope_cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace LegacyQVFPApi;
    if (size < kEnvelopeKeySize + kEnvelopeBlockSize) return 0;
    EnvelopeKey key;
    std::memcpy(key.bytes, data, kEnvelopeKeySize);
    const uint8_t* iv = data + kEnvelopeKeySize;
    const uint8_t* cipher = iv + kEnvelopeBlockSize;
    const size_t n = size - kEnvelopeKeySize - kEnvelopeBlockSize;
    std::vector<uint8_t> plain(n), inPlace(cipher, cipher + n);
    DecipherEnvelope(key, iv, cipher, plain.data(), n);
    DecipherEnvelope(key, iv, inPlace.data(), inPlace.data(), n);
    if (plain != inPlace) std::abort();
    uint8_t feedback[8];
    std::memcpy(feedback, iv, 8);
    for (size_t p = 0; p < n; p += 8) {
        uint32_t v[2];
        std::memcpy(v, feedback, 8);  // little-endian host
        EncipherEnvelopeBlock(v, key);
        uint8_t stream[8];
        std::memcpy(stream, v, 8);
        const size_t m = n - p < 8 ? n - p : 8;
        for (size_t i = 0; i < m; ++i)
            if (static_cast<uint8_t>(plain[p + i] ^ stream[i]) != cipher[p + i]) std::abort();
        if (m == 8) std::memcpy(feedback, cipher + p, 8);
    }
    return 0;
}
