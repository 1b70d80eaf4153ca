// The trace record layout and the record-text cipher, shared by the component that writes
// trace files and by the reader. No Windows header: this builds natively too.
#pragma once
#include <cstddef>
#include <cstdint>

namespace QVTraceNS {

// A record: thread (4 bytes LE), kind (1 byte), text length N (2 bytes LE, unaligned),
// then N text bytes, enciphered in the file. The head is written in clear.
constexpr size_t kRecordHeadSize = 7;

struct RecordHead {
    uint32_t thread = 0;
    char kind = 0;
    uint16_t length = 0;
};

// Little-endian 32-bit words in byte strings (the record heads, the ciphers' blocks).
inline uint32_t LoadLe32(const uint8_t* p) noexcept {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void StoreLe32(uint8_t* p, uint32_t v) noexcept {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// The right shift by 5 of the ciphers of this family (the record texts' and the legacy
// service's envelope): arithmetic, the sign copied in. GCC and Clang shift negative
// values that way (C++20 requires it).
inline uint32_t Sar5(uint32_t v) noexcept { return static_cast<uint32_t>(static_cast<int32_t>(v) >> 5); }

void PutRecordHead(uint8_t* out, const RecordHead& head) noexcept;
RecordHead GetRecordHead(const uint8_t* in) noexcept;

// The largest text a record of the kind can carry, as the component writes them; -1 for a
// kind the component never writes.
int MaxTextLength(char kind) noexcept;

// Record key k0..k3. Files are readable only with the key they were written with.
struct TraceKey {
    uint32_t k[4];
};

// The built-in key, used when the machine sets none (the TraceKey registry value).
extern const TraceKey kDefaultTraceKey;
// The 8-byte state every record text starts from (y then z).
extern const uint32_t kTraceInitialValue[2];

// Key bytes as stored in the registry value and given to the reader: k0..k3, each
// little-endian (16 bytes).
TraceKey TraceKeyFromBytes(const uint8_t bytes[16]) noexcept;
void TraceKeyToBytes(const TraceKey& key, uint8_t bytes[16]) noexcept;

// 32 cycles of the TEA round on v[0] (y) and v[1] (z). The right shift by 5 is
// arithmetic (sign copied in): files written so far depend on it.
void EncipherState(uint32_t v[2], const TraceKey& key) noexcept;

// A key with the key stream of the first segment, which is the same for every record
// (every record starts from the initial value): most texts are one segment long.
struct CipherKey {
    TraceKey key;
    uint8_t firstStream[8];
};
CipherKey PrepareCipherKey(const TraceKey& key) noexcept;

// CFB with 8-byte segments, started afresh for every record text.
void EncipherText(uint8_t* text, size_t length, const CipherKey& key) noexcept;
void DecipherText(uint8_t* text, size_t length, const CipherKey& key) noexcept;
void EncipherText(uint8_t* text, size_t length, const TraceKey& key) noexcept;
void DecipherText(uint8_t* text, size_t length, const TraceKey& key) noexcept;

// The writer's cipher: the same bytes as EncipherText, with key streams remembered. A
// segment's key stream depends only on the state it is made from (the enciphered segment
// before it, the initial value for the first), wherever the segment stands; traces repeat
// their scope names and the leading text of their messages, so the streams of the states
// met last are kept by state, and a state that comes again takes its stream without the
// cipher. One per file (a key applies to a whole file); not shared between threads.
class RecordCipher {
public:
    explicit RecordCipher(const TraceKey& key) noexcept { SetKey(key); }
    // Forgets every remembered key stream.
    void SetKey(const TraceKey& key) noexcept;
    void Encipher(uint8_t* text, size_t length) noexcept;

    // Streams remembered: a few hundred texts of several segments each.
    static constexpr size_t kStreams = 2048;

private:
    struct Remembered {
        uint8_t state[8];   // as fed
        uint8_t stream[8];  // what it gives
    };
    CipherKey m_key;
    Remembered m_streams[kStreams]{};  // filled by SetKey
};

}  // namespace QVTraceNS
