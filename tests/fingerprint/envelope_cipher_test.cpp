// The envelope cipher against answers computed outside (envelope_vectors.py), natively
// and in the prefix.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "fingerprint/envelope_cipher.h"
#include "tests/fingerprint/envelope_vectors.h"

namespace {

using LegacyQVFPApi::DecipherEnvelope;
using LegacyQVFPApi::EnvelopeKey;

void SetKey(EnvelopeKey& key, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(sizeof(key.bytes), bytes.size());
    std::memcpy(key.bytes, bytes.data(), bytes.size());
}

std::vector<uint8_t> Decipher(const std::vector<uint8_t>& keyBytes, const std::vector<uint8_t>& iv,
                              const std::vector<uint8_t>& cipher) {
    EnvelopeKey key;
    SetKey(key, keyBytes);
    std::vector<uint8_t> plain(cipher.size(), 0xBD);
    DecipherEnvelope(key, iv.data(), cipher.data(), plain.data(), cipher.size());
    return plain;
}

TEST(EnvelopeCipher, KnownAnswersOutOfPlaceAndInPlace) {
    for (const auto& c : envelope_vectors::kCipherCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.plain, Decipher(c.key, c.iv, c.cipher));
        EnvelopeKey key;
        SetKey(key, c.key);
        std::vector<uint8_t> text = c.cipher;
        DecipherEnvelope(key, c.iv.data(), text.data(), text.data(), text.size());
        EXPECT_EQ(c.plain, text);
    }
}

TEST(EnvelopeCipher, BlockKnownAnswers) {
    for (const auto& c : envelope_vectors::kBlockCases) {
        SCOPED_TRACE(c.l);
        EnvelopeKey key;
        SetKey(key, c.key);
        uint32_t v[2] = {c.l, c.r};
        LegacyQVFPApi::EncipherEnvelopeBlock(v, key);
        EXPECT_EQ(c.outL, v[0]);
        EXPECT_EQ(c.outR, v[1]);
    }
}

// Key bytes 4..15 take no part; the first four all do.
TEST(EnvelopeCipher, OnlyTheFirstFourKeyBytesCount) {
    const auto& c = envelope_vectors::kCipherCases[3];  // nine bytes
    for (size_t i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> key = c.key;
        key[i] ^= 0x01;
        if (i < 4)
            EXPECT_NE(c.plain, Decipher(key, c.iv, c.cipher));
        else
            EXPECT_EQ(c.plain, Decipher(key, c.iv, c.cipher));
    }
}

// CFB: a flipped ciphertext bit flips the same plaintext bit, garbles the next block
// (which the flipped block feeds) and leaves the block after it alone.
TEST(EnvelopeCipher, AFlippedBitReachesOneBlockOnly) {
    const auto& c = envelope_vectors::kCipherCases[4];  // three blocks and a bit
    ASSERT_GE(c.cipher.size(), 24u);
    std::vector<uint8_t> cipher = c.cipher;
    cipher[3] ^= 0x10;
    const std::vector<uint8_t> plain = Decipher(c.key, c.iv, cipher);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(c.plain[i] ^ (i == 3 ? 0x10 : 0), plain[i]) << i;
    EXPECT_NE(std::vector<uint8_t>(c.plain.begin() + 8, c.plain.begin() + 16),
              std::vector<uint8_t>(plain.begin() + 8, plain.begin() + 16));
    EXPECT_EQ(std::vector<uint8_t>(c.plain.begin() + 16, c.plain.end()),
              std::vector<uint8_t>(plain.begin() + 16, plain.end()));
}

// Bytes past the length are never written; IV bytes past the eighth never read.
TEST(EnvelopeCipher, StaysInsideItsBuffers) {
    const auto& c = envelope_vectors::kCipherCases[3];
    std::vector<uint8_t> iv = c.iv;
    iv.resize(16, 0xEE);
    std::vector<uint8_t> plain(c.cipher.size() + 8, 0xBD);
    EnvelopeKey key;
    SetKey(key, c.key);
    DecipherEnvelope(key, iv.data(), c.cipher.data(), plain.data(), c.cipher.size());
    EXPECT_EQ(c.plain, std::vector<uint8_t>(plain.begin(), plain.begin() + c.cipher.size()));
    for (size_t i = c.cipher.size(); i < plain.size(); ++i) EXPECT_EQ(0xBD, plain[i]) << i;
}

// Natively for the cipher: mutated keys, IVs, lengths and texts never step outside the
// buffers, and deciphering in place gives what deciphering into another buffer gives.
TEST(EnvelopeCipher, MutationLoop) {
    std::mt19937 random(20261224u);
    const auto& base = envelope_vectors::kCipherCases[4];
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> cipher = base.cipher;
        cipher.resize(random() % 64);
        for (auto& b : cipher) b = static_cast<uint8_t>(random() % 3 == 0 ? random() : b);
        std::vector<uint8_t> key = base.key, iv = base.iv;
        key[random() % 16] = static_cast<uint8_t>(random());
        iv[random() % 8] = static_cast<uint8_t>(random());
        const std::vector<uint8_t> plain = Decipher(key, iv, cipher);
        EnvelopeKey k;
        SetKey(k, key);
        std::vector<uint8_t> inPlace = cipher;
        DecipherEnvelope(k, iv.data(), inPlace.data(), inPlace.data(), inPlace.size());
        ASSERT_EQ(plain, inPlace) << round;
    }
}

}  // namespace
