// The record cipher against a reference written out here independently, checked first
// against the published TEA vector (logical shift), then used with the arithmetic shift.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "trace/codec.h"

namespace {

using QVTraceNS::TraceKey;

// Enciphers the pair in place. Inside a cycle z is updated from the y just computed, so the two
// statements cannot be swapped or worked out side by side.
void ReferenceTea(uint32_t& y, uint32_t& z, const uint32_t k[4], bool arithmetic) {
    auto shr5 = [arithmetic](uint32_t v) {
        // The signed cast makes the shift copy the top bit: 0x80000000 gives 0xFC000000 here and
        // 0x04000000 with the logical shift. For values below 0x80000000 the two agree.
        return arithmetic ? static_cast<uint32_t>(static_cast<int32_t>(v) >> 5) : v >> 5;
    };
    uint32_t sum = 0;
    for (int n = 32; n > 0; --n) {
        // The sum grows before it is used, so the first cycle already works with 0x9E3779B9; it
        // wraps modulo 2^32.
        sum += 0x9E3779B9u;
        y += ((z << 4) + k[0]) ^ (z + sum) ^ (shr5(z) + k[1]);
        z += ((y << 4) + k[2]) ^ (y + sum) ^ (shr5(y) + k[3]);
    }
}

// CFB-64 over bytes, one segment at a time, with the state kept as 8 bytes.
std::vector<uint8_t> ReferenceCfb(const std::vector<uint8_t>& text, const uint32_t k[4], const uint32_t iv[2]) {
    // The state holds the initial value's words with the low byte first, iv[0] in bytes 0 to 3 and
    // iv[1] in bytes 4 to 7.
    uint8_t state[8];
    for (int i = 0; i < 4; ++i) {
        state[i] = uint8_t(iv[0] >> (8 * i));
        state[4 + i] = uint8_t(iv[1] >> (8 * i));
    }
    std::vector<uint8_t> out;
    for (size_t pos = 0; pos < text.size(); pos += 8) {
        uint32_t y = 0, z = 0;
        // Counting down puts byte 3 in the highest place: bytes 44 33 22 11 give 0x11223344, the
        // inverse of the split above.
        for (int i = 3; i >= 0; --i) {
            y = y << 8 | state[i];
            z = z << 8 | state[4 + i];
        }
        ReferenceTea(y, z, k, true);
        const uint8_t stream[8] = {uint8_t(y), uint8_t(y >> 8), uint8_t(y >> 16), uint8_t(y >> 24),
                                   uint8_t(z), uint8_t(z >> 8), uint8_t(z >> 16), uint8_t(z >> 24)};
        // The last segment may be short. A text of 9 bytes uses one byte of its second stream, and
        // the output is as long as the input.
        for (size_t i = 0; i < 8 && pos + i < text.size(); ++i) {
            out.push_back(uint8_t(text[pos + i] ^ stream[i]));
            // The feedback is the enciphered byte, not the plain one, so each segment's stream
            // depends on the enciphered bytes of the segment before.
            state[i] = out.back();
        }
    }
    return out;
}

// Ties the reference to a value from outside this code; a wrong constant, cycle count or order of
// steps would show here before the other tests rely on it.
TEST(TeaReference, MatchesThePublishedVector) {
    const uint32_t zero[4] = {0, 0, 0, 0};
    uint32_t y = 0, z = 0;
    ReferenceTea(y, z, zero, false);
    EXPECT_EQ(0x41EA3A0Au, y);
    EXPECT_EQ(0x94BAA940u, z);
}

TEST(TraceCipher, RoundIsTeaWithAnArithmeticShift) {
    // The third key mixes words with the top bit set and clear, so the key additions meet both
    // signs.
    const TraceKey keys[] = {{{0, 0, 0, 0}}, QVTraceNS::kDefaultTraceKey, {{0xFFFFFFFF, 0x80000000, 1, 0x7FFFFFFF}}};
    const uint32_t states[][2] = {{0, 0}, {0x80000000u, 0xFFFFFFFFu}, {0x01234567u, 0x89ABCDEFu}};
    for (const auto& key : keys) {
        for (const auto& s : states) {
            SCOPED_TRACE(testing::Message() << std::hex << key.k[0] << " " << s[0]);
            uint32_t y = s[0], z = s[1];
            ReferenceTea(y, z, key.k, true);
            uint32_t v[2] = {s[0], s[1]};
            QVTraceNS::EncipherState(v, key);
            EXPECT_EQ(y, v[0]);
            EXPECT_EQ(z, v[1]);
            uint32_t ly = s[0], lz = s[1];
            // The logical variant must give another result for each pair of key and state;
            // otherwise the comparison above could not tell which shift EncipherState uses.
            ReferenceTea(ly, lz, key.k, false);
            EXPECT_FALSE(ly == v[0] && lz == v[1]) << "logical shift used";
        }
    }
}

TEST(TraceCipher, TextsMatchTheReferenceAndComeBack) {
    const TraceKey key = QVTraceNS::kDefaultTraceKey;
    // The lengths lie around the 8-byte segment: below it, exactly one, one byte over, and 399 =
    // 49 * 8 + 7, which ends in a partial segment.
    for (size_t length : {1u, 7u, 8u, 9u, 16u, 23u, 399u}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> text(length);
        for (size_t i = 0; i < length; ++i) text[i] = uint8_t('A' + i % 26);
        const auto expected = ReferenceCfb(text, key.k, QVTraceNS::kTraceInitialValue);
        std::vector<uint8_t> work = text;
        QVTraceNS::EncipherText(work.data(), work.size(), key);
        EXPECT_EQ(expected, work);
        QVTraceNS::DecipherText(work.data(), work.size(), key);
        EXPECT_EQ(text, work);
    }
}

// EncipherText takes no initial value from its caller, so equal texts under one key must give
// equal bytes. The last check rules out a cipher that leaves the text as it was.
TEST(TraceCipher, EqualTextsEncipherEquallyAndDependOnTheKey) {
    std::string a = "Start...", b = "Start...", c = "Start...";
    QVTraceNS::EncipherText(reinterpret_cast<uint8_t*>(&a[0]), a.size(), QVTraceNS::kDefaultTraceKey);
    QVTraceNS::EncipherText(reinterpret_cast<uint8_t*>(&b[0]), b.size(), QVTraceNS::kDefaultTraceKey);
    QVTraceNS::EncipherText(reinterpret_cast<uint8_t*>(&c[0]), c.size(), QVTraceNS::TraceKey{{1, 2, 3, 4}});
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE("Start...", a);
}

// The writer's remembered key streams against the plain cipher: consecutive texts share
// leading bytes (so remembered streams are taken), differ right after, or come again whole;
// the key changes twice on the way.
TEST(RecordCipher, GivesThePlainCipherBytesWhateverCameBefore) {
    // The third key is the first again, so streams remembered under the second must not serve
    // after the return either.
    const TraceKey keys[] = {QVTraceNS::kDefaultTraceKey, {{0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210}},
                             QVTraceNS::kDefaultTraceKey};
    // The fixed seed makes a failing text number come up again in the next run.
    std::mt19937 random(20240611);
    auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
    QVTraceNS::RecordCipher cipher(keys[0]);
    std::vector<uint8_t> previous;
    const int perKey = 600;
    for (int i = 0; i < 3 * perKey; ++i) {
        const TraceKey& key = keys[i / perKey];
        // The constructor has already set the first key, so only texts 600 and 1200 change it.
        if (i % perKey == 0 && i) cipher.SetKey(key);
        std::vector<uint8_t> text;
        const size_t shape = below(8);
        if (shape < 5) text.assign(previous.begin(), previous.begin() + below(previous.size() + 1));  // a shared start
        else if (shape == 5) text = previous;                                                        // the same text
        // The length is drawn independently of the start, so a shared start is either extended
        // with random bytes or cut; empty texts occur too.
        const size_t length = below(400);
        // A narrow alphabet now and then, so equal states also turn up at other positions.
        const unsigned alphabet = below(4) == 0 ? 2 : 256;
        while (text.size() < length) text.push_back(uint8_t(random() % alphabet));
        if (text.size() > length) text.resize(length);
        if (shape == 6 && !text.empty()) text[below(text.size())] ^= uint8_t(1 + below(255));  // one byte changed
        SCOPED_TRACE(testing::Message() << "text " << i << " length " << text.size() << " shape " << shape);
        std::vector<uint8_t> expected = text, work = text;
        QVTraceNS::EncipherText(expected.data(), expected.size(), key);
        cipher.Encipher(work.data(), work.size());
        ASSERT_EQ(expected, work);
        // The plain text is kept, not the enciphered work buffer, since the next text must share
        // plain leading bytes.
        previous = text;
    }
}

TEST(RecordCipher, ANewKeyForgetsTheOldStreams) {
    const TraceKey other = {{1, 2, 3, 4}};
    QVTraceNS::RecordCipher cipher(QVTraceNS::kDefaultTraceKey);
    for (size_t length : {8u, 17u, 399u}) {
        SCOPED_TRACE(length);
        const std::vector<uint8_t> text(length, 'k');
        std::vector<uint8_t> work = text;
        // From the second length on, the cipher still has the other key from the pass before, so
        // the first key is set again.
        cipher.SetKey(QVTraceNS::kDefaultTraceKey);
        cipher.Encipher(work.data(), work.size());  // remembered under the first key
        work = text;
        cipher.SetKey(other);
        cipher.Encipher(work.data(), work.size());
        std::vector<uint8_t> expected = text;
        QVTraceNS::EncipherText(expected.data(), expected.size(), other);
        EXPECT_EQ(expected, work);
    }
}

TEST(TraceCipher, KeyBytesAreWordsLittleEndian) {
    const uint8_t bytes[16] = {0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x13, 0x14,
                               0x21, 0x22, 0x23, 0x24, 0x31, 0x32, 0x33, 0x34};
    const TraceKey key = QVTraceNS::TraceKeyFromBytes(bytes);
    EXPECT_EQ(0x04030201u, key.k[0]);
    EXPECT_EQ(0x34333231u, key.k[3]);
    uint8_t back[16];
    // The round trip also brings in the two middle words, which are not compared above.
    QVTraceNS::TraceKeyToBytes(key, back);
    EXPECT_EQ(0, std::memcmp(bytes, back, 16));
}

TEST(RecordHead, SevenBytesLittleEndianUnaligned) {
    // The 0xEE bytes on both sides would show a write outside the seven bytes of 4 + 1 + 2;
    // starting at raw + 1 makes the thread field unaligned.
    uint8_t raw[8] = {0xEE, 0, 0, 0, 0, 0, 0, 0xEE};
    QVTraceNS::PutRecordHead(raw + 1, {0x11223344u, 'U', 0x0190});
    const uint8_t expected[8] = {0xEE, 0x44, 0x33, 0x22, 0x11, 'U', 0x90, 0x01};
    EXPECT_EQ(0, std::memcmp(expected, raw, 8));
    const auto head = QVTraceNS::GetRecordHead(raw + 1);
    EXPECT_EQ(0x11223344u, head.thread);
    EXPECT_EQ('U', head.kind);
    EXPECT_EQ(0x190, head.length);
}

}  // namespace
