/*
 * Packs and unpacks the seven-byte record heads and enciphers record texts in place, without
 * changing their length. The cipher is a block function run in feedback mode: it turns an 8-byte
 * state into key stream, the stream is XORed onto the text, and the enciphered bytes become the
 * next state. Cfb does this for single calls in both directions, while RecordCipher repeats the
 * enciphering half with a table of known streams. The two must give identical bytes, so a change
 * to one needs the same change in the other.
 */
#include "trace/codec.h"

#include <cstring>

namespace QVTraceNS {

const TraceKey kDefaultTraceKey = {{0x7C3A91E5u, 0x2B6FD408u, 0xE19453C7u, 0x06A8BF3Du}};
const uint32_t kTraceInitialValue[2] = {0x3E5A17C2u, 0x94D06B1Fu};

namespace {

// Both directions run the block function forwards and differ only in which byte is fed back. A
// text of 20 bytes goes through as segments of 8, 8 and 4.
template <bool Encipher>
void Cfb(uint8_t* text, size_t length, const CipherKey& key) noexcept {
    uint32_t state[2] = {kTraceInitialValue[0], kTraceInitialValue[1]};
    for (size_t pos = 0; pos < length; pos += 8) {
        const size_t n = length - pos < 8 ? length - pos : 8;
        uint8_t stream[8], feed[8];
        if (pos == 0) {
            std::memcpy(stream, key.firstStream, 8);
        } else {
            uint32_t v[2] = {state[0], state[1]};
            EncipherState(v, key.key);
            StoreLe32(stream, v[0]);
            StoreLe32(stream + 4, v[1]);
        }
        // Prefilled with the old state so that a short last segment still leaves all eight bytes
        // set for the loads below.
        StoreLe32(feed, state[0]);
        StoreLe32(feed + 4, state[1]);
        for (size_t i = 0; i < n; ++i) {
            // Kept before the overwrite, because deciphering feeds back the byte that stood here.
            const uint8_t in = text[pos + i];
            const uint8_t out = uint8_t(in ^ stream[i]);
            text[pos + i] = out;
            feed[i] = Encipher ? out : in;  // the state always takes the enciphered byte
        }
        state[0] = LoadLe32(feed);
        state[1] = LoadLe32(feed + 4);
    }
}

}  // namespace

void PutRecordHead(uint8_t* out, const RecordHead& head) noexcept {
    StoreLe32(out, head.thread);
    out[4] = uint8_t(head.kind);
    out[5] = uint8_t(head.length);
    out[6] = uint8_t(head.length >> 8);
}

RecordHead GetRecordHead(const uint8_t* in) noexcept {
    RecordHead head;
    head.thread = LoadLe32(in);
    head.kind = char(in[4]);
    // A length of 260 is stored as 4, 1 and comes back as 4 | 1 << 8.
    head.length = uint16_t(in[5] | in[6] << 8);
    return head;
}

// Zero is a valid limit (no text), so callers must test for a negative result to spot an unknown
// kind.
int MaxTextLength(char kind) noexcept {
    switch (kind) {
        case '>': return 99;   // the scope's name
        case '<': return 0;
        case 'E': return 260;  // "%d %s" cut at 260 bytes
        case 'U': return 399;
        case 't': return 8;    // MM/DD/YY
        case 'T': return 12;   // HH:MM:SS.mmm
        case 'N': return 10;   // MM-DD-YYYY
        default: return -1;
    }
}

TraceKey TraceKeyFromBytes(const uint8_t bytes[16]) noexcept {
    TraceKey key;
    for (int i = 0; i < 4; ++i) key.k[i] = LoadLe32(bytes + 4 * i);
    return key;
}

void TraceKeyToBytes(const TraceKey& key, uint8_t bytes[16]) noexcept {
    for (int i = 0; i < 4; ++i) StoreLe32(bytes + 4 * i, key.k[i]);
}

void EncipherState(uint32_t v[2], const TraceKey& key) noexcept {
    uint32_t y = v[0], z = v[1], sum = 0;
    for (int cycle = 0; cycle < 32; ++cycle) {
        sum += 0x9E3779B9u;
        // The order matters: z below mixes in the y just changed. Sar5 turns 0x80000000 into
        // 0xFC000000, where a plain shift would give 0x04000000 and another stream.
        y += ((z << 4) + key.k[0]) ^ (z + sum) ^ (Sar5(z) + key.k[1]);
        z += ((y << 4) + key.k[2]) ^ (y + sum) ^ (Sar5(y) + key.k[3]);
    }
    v[0] = y;
    v[1] = z;
}

CipherKey PrepareCipherKey(const TraceKey& key) noexcept {
    CipherKey prepared;
    prepared.key = key;
    uint32_t v[2] = {kTraceInitialValue[0], kTraceInitialValue[1]};
    EncipherState(v, key);
    StoreLe32(prepared.firstStream, v[0]);
    StoreLe32(prepared.firstStream + 4, v[1]);
    return prepared;
}

void EncipherText(uint8_t* text, size_t length, const CipherKey& key) noexcept { Cfb<true>(text, length, key); }

void DecipherText(uint8_t* text, size_t length, const CipherKey& key) noexcept { Cfb<false>(text, length, key); }

// Prepares the key on every call, which costs one block run; for many texts under one key, prepare
// it once.
void EncipherText(uint8_t* text, size_t length, const TraceKey& key) noexcept {
    EncipherText(text, length, PrepareCipherKey(key));
}

void DecipherText(uint8_t* text, size_t length, const TraceKey& key) noexcept {
    DecipherText(text, length, PrepareCipherKey(key));
}

void RecordCipher::SetKey(const TraceKey& key) noexcept {
    m_key = PrepareCipherKey(key);
    // The initial value's stream is right in every slot: a state gives its stream wherever
    // it is kept.
    for (Remembered& r : m_streams) {
        // Every slot must hold a true pair: a zeroed one would answer an all-zero state with a
        // wrong stream, and one left from an earlier key would still match.
        StoreLe32(r.state, kTraceInitialValue[0]);
        StoreLe32(r.state + 4, kTraceInitialValue[1]);
        std::memcpy(r.stream, m_key.firstStream, 8);
    }
}

void RecordCipher::Encipher(uint8_t* text, size_t length) noexcept {
    // The state as the two words the cipher takes (y, z), little-endian as fed.
    uint32_t lo = kTraceInitialValue[0], hi = kTraceInitialValue[1];
    for (size_t pos = 0; pos < length; pos += 8) {
        const uint8_t* stream = m_key.firstStream;  // every text starts from the initial value
        if (pos) {
            // Enciphered bytes look random: their own bits pick the slot.
            Remembered& r = m_streams[(lo ^ (lo >> 11) ^ hi) & (kStreams - 1)];
            // Different states can share one of the 2048 slots, so all eight bytes are compared. A
            // mismatch replaces the slot's pair, which costs a block run but never changes the
            // output.
            if (LoadLe32(r.state) != lo || LoadLe32(r.state + 4) != hi) {
                uint32_t v[2] = {lo, hi};
                EncipherState(v, m_key.key);
                StoreLe32(r.state, lo);
                StoreLe32(r.state + 4, hi);
                StoreLe32(r.stream, v[0]);
                StoreLe32(r.stream + 4, v[1]);
            }
            stream = r.stream;
        }
        uint8_t* segment = text + pos;
        if (length - pos >= 8) {
            // The enciphered segment is the next state.
            lo = LoadLe32(segment) ^ LoadLe32(stream);
            hi = LoadLe32(segment + 4) ^ LoadLe32(stream + 4);
            StoreLe32(segment, lo);
            StoreLe32(segment + 4, hi);
        } else {
            // The last, short segment: no state follows it.
            for (size_t i = 0; i < length - pos; ++i) segment[i] = uint8_t(segment[i] ^ stream[i]);
        }
    }
}

}  // namespace QVTraceNS
