/*
 * Turns plaintext bytes into Base64 text of an enciphered envelope that is bound to one process on
 * one machine. MakeProtectedText takes the creation time of the calling process;
 * MakeProtectedTextFor then derives the key from that time and a machine-wide data-protection
 * blob, enciphers, wraps the result in DER and encodes it. The steps share no state, so each can
 * be called alone with known input. The small DER writers build from the inside out, because a
 * length must be known before its content is placed.
 */
#include "envelope_maker.h"

#include <wincrypt.h>

#include <cstdio>

namespace qvstandin {

namespace {

// Closes a CryptoAPI context or hash, frees a LocalAlloc block, on every path.
struct ProviderHold {
    HCRYPTPROV h = 0;
    ~ProviderHold() {
        if (h) ::CryptReleaseContext(h, 0);
    }
};
struct HashHold {
    HCRYPTHASH h = 0;
    ~HashHold() {
        if (h) ::CryptDestroyHash(h);
    }
};
struct LocalHold {
    void* p = nullptr;
    ~LocalHold() {
        if (p) ::LocalFree(p);
    }
};

// Lowest byte first: 78 56 34 12 reads as 0x12345678. The top byte is widened before its shift,
// since as an int it could run into the sign bit.
uint32_t ReadLe(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void WriteLe(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The sign bit copied in, as the service's round does.
uint32_t ShiftRightSigned5(uint32_t v) { return (v >> 5) | ((v & 0x80000000u) ? 0xF8000000u : 0u); }

// Changes both halves in place over 32 rounds, in the shape of XTEA. The order matters: right is
// computed from the new left, and sum is stepped between the two. The additions rely on unsigned
// wraparound.
void Block(uint32_t& left, uint32_t& right, const EnvelopeKeyBytes& key) {
    uint32_t sum = 0;
    for (int round = 0; round < 32; ++round) {
        left += (((right << 4) ^ ShiftRightSigned5(right)) + right) ^ (sum + key[sum & 3]);
        sum += 0x9E3779B9u;
        right += (((left << 4) ^ ShiftRightSigned5(left)) + left) ^ (sum + key[(sum >> 11) & 3]);
    }
}

// DER length: one byte below 0x80, otherwise a count of digits and then the digits, highest first.
// 300 collects 2C, 01 and is written as 82 01 2C.
void PutLength(std::vector<uint8_t>& out, size_t n) {
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
        return;
    }
    uint8_t digits[sizeof(size_t)];
    int count = 0;
    for (; n; n >>= 8) digits[count++] = static_cast<uint8_t>(n);
    out.push_back(static_cast<uint8_t>(0x80 | count));
    while (count) out.push_back(digits[--count]);
}

std::vector<uint8_t> Tlv(uint8_t tag, const std::vector<uint8_t>& content) {
    // The braces make a vector of one element holding the tag; parentheses would make tag elements
    // of 0.
    std::vector<uint8_t> out{tag};
    PutLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Shortest DER form: leading zero bytes are skipped, but the last byte is kept, so 0 becomes 02 01
// 00. 128 becomes 02 02 00 80, as its top bit would otherwise mean a negative number.
std::vector<uint8_t> Integer(uint32_t v) {
    std::vector<uint8_t> content;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const uint8_t b = static_cast<uint8_t>(v >> shift);
        if (content.empty() && b == 0 && shift) continue;
        if (content.empty() && (b & 0x80)) content.push_back(0);  // stays positive
        content.push_back(b);
    }
    return Tlv(0x02, content);
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace

// 2024-03-05 07:08:09 becomes "240305070809Z" under tag 0x17; the same day in 2050 gets a
// four-digit year and tag 0x18. The time stays in UTC, and times within the same second encode
// alike.
std::vector<uint8_t> EncodeTime(const FILETIME& ft) {
    SYSTEMTIME st{};
    ::FileTimeToSystemTime(&ft, &st);
    char text[32];
    const bool utc = st.wYear >= 1950 && st.wYear < 2050;
    if (utc)
        std::snprintf(text, sizeof(text), "%02u%02u%02u%02u%02u%02uZ", st.wYear % 100u, st.wMonth, st.wDay, st.wHour,
                      st.wMinute, st.wSecond);
    else
        std::snprintf(text, sizeof(text), "%04u%02u%02u%02u%02u%02uZ", st.wYear, st.wMonth, st.wDay, st.wHour,
                      st.wMinute, st.wSecond);
    const std::string s(text);
    return Tlv(utc ? 0x17 : 0x18, std::vector<uint8_t>(s.begin(), s.end()));
}

EnvelopeKeyBytes EnvelopeKeyFrom(const FILETIME& ftCreation, const uint8_t masterKeyId[16]) {
    EnvelopeKeyBytes key{};
    // The hash covers the tag and length of the time as well: with a UTCTime that is 2 + 13 + 16 =
    // 31 bytes.
    std::vector<uint8_t> data = EncodeTime(ftCreation);
    data.insert(data.end(), masterKeyId, masterKeyId + 16);
    // Declared before the hash so that it is destroyed after it: a hash must go before its
    // provider context.
    ProviderHold provider;
    HashHold hash;
    DWORD cb = static_cast<DWORD>(key.size());
    if (!::CryptAcquireContextW(&provider.h, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
        !::CryptCreateHash(provider.h, CALG_MD5, 0, 0, &hash.h) ||
        !::CryptHashData(hash.h, data.data(), static_cast<DWORD>(data.size()), 0) ||
        !::CryptGetHashParam(hash.h, HP_HASHVAL, key.data(), &cb, 0))
        key.fill(0);
    return key;
}

// Protects one throwaway byte, merely to read the master key's id from the blob. The id takes
// bytes 24 to 39, hence the minimum of 40. The machine flag makes the key independent of the user,
// and with UI forbidden the call fails instead of prompting.
bool EnvelopeKeyFor(const FILETIME& ftCreation, EnvelopeKeyBytes& key) {
    BYTE one = 1;
    DATA_BLOB in{1, &one};
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, L"", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE,
                            &out))
        return false;
    LocalHold hold{out.pbData};
    if (out.cbData < 40) return false;
    key = EnvelopeKeyFrom(ftCreation, out.pbData + 24);
    return true;
}

FILETIME ThisProcessCreationTime() {
    FILETIME created{}, exited{}, kernel{}, user{};
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    return created;
}

std::vector<uint8_t> EncipherText(const EnvelopeKeyBytes& key, const std::vector<uint8_t>& iv,
                                  const std::vector<uint8_t>& plain) {
    uint8_t reg[8] = {};
    for (size_t i = 0; i < 8 && i < iv.size(); ++i) reg[i] = iv[i];
    std::vector<uint8_t> out(plain.size());
    // Each round enciphers the register, XORs the result with up to 8 plaintext bytes, and makes
    // that ciphertext the next register. The last block may be short and needs no padding: 10
    // bytes take one full block and 2 bytes of the second stream, and the output has the length of
    // the input.
    for (size_t at = 0; at < plain.size(); at += 8) {
        uint32_t left = ReadLe(reg), right = ReadLe(reg + 4);
        Block(left, right, key);
        uint8_t stream[8];
        WriteLe(stream, left);
        WriteLe(stream + 4, right);
        size_t i = 0;
        for (; i < 8 && at + i < plain.size(); ++i) out[at + i] = plain[at + i] ^ stream[i];
        if (i == 8)
            for (size_t j = 0; j < 8; ++j) reg[j] = out[at + j];
    }
    return out;
}

// Layout: the bare magic, then SEQUENCE { version, OCTET STRING { SEQUENCE { iv, ciphertext } } }.
// With the default form and 6 bytes of ciphertext the inner elements take 10 + 8 bytes, the
// payload 20, the body 27, and the whole 31 with the magic.
std::vector<uint8_t> BuildEnvelope(const std::vector<uint8_t>& cipher, const EnvelopeForm& form) {
    std::vector<uint8_t> elements = Tlv(0x04, form.iv);
    if (form.payloadElements >= 2) elements = Concat({elements, Tlv(0x04, cipher)});
    if (form.payloadElements >= 3) elements = Concat({elements, Tlv(0x04, {})});
    const std::vector<uint8_t> payload = Tlv(0x30, elements);
    const std::vector<uint8_t> body = Tlv(0x30, Concat({Integer(form.version), Tlv(0x04, payload)}));
    return Concat({std::vector<uint8_t>(form.magic.begin(), form.magic.end()), body});
}

// Three bytes give four characters, and a short last group is padded with "=": the single byte
// 0x51 becomes "UQ==", and 31 bytes become 44 characters.
std::wstring Base64(const std::vector<uint8_t>& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::wstring out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        if (n > 1) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (n > 2) group |= bytes[i + 2];
        out += static_cast<wchar_t>(kAlphabet[(group >> 18) & 63]);
        out += static_cast<wchar_t>(kAlphabet[(group >> 12) & 63]);
        out += n > 1 ? static_cast<wchar_t>(kAlphabet[(group >> 6) & 63]) : L'=';
        out += n > 2 ? static_cast<wchar_t>(kAlphabet[group & 63]) : L'=';
    }
    return out;
}

std::wstring MakeProtectedTextFor(const FILETIME& ftCreation, const std::vector<uint8_t>& plain,
                                  const EnvelopeForm& form) {
    EnvelopeKeyBytes key{};
    if (!EnvelopeKeyFor(ftCreation, key)) return {};
    // The IV that starts the cipher is the one written into the envelope, so an altered form stays
    // consistent with its ciphertext.
    return Base64(BuildEnvelope(EncipherText(key, form.iv, plain), form));
}

std::wstring MakeProtectedText(const std::vector<uint8_t>& plain, const EnvelopeForm& form) {
    return MakeProtectedTextFor(ThisProcessCreationTime(), plain, form);
}

std::vector<uint8_t> PasswordBytes(const std::wstring& password) {
    std::vector<uint8_t> out;
    for (wchar_t c : password) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(c) >> 8));
    }
    return out;
}

}  // namespace qvstandin
