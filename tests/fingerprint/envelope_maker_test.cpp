// The stand-in's maker of protected passwords against the answers computed outside
// (envelope_vectors.py): the component's tests hold the opening to this maker, so the
// maker itself is held to the description.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <array>
#include <string>
#include <vector>

#include "envelope_maker.h"
#include "tests/fingerprint/envelope_vectors.h"

namespace {

FILETIME FileTime(uint64_t value) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(value);
    ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return ft;
}

qvstandin::EnvelopeKeyBytes KeyOf(const std::vector<uint8_t>& bytes) {
    qvstandin::EnvelopeKeyBytes key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

TEST(EnvelopeMaker, CipherKnownAnswers) {
    for (const auto& c : envelope_vectors::kCipherCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.cipher, qvstandin::EncipherText(KeyOf(c.key), c.iv, c.plain));
    }
}

TEST(EnvelopeMaker, TimeEncodingAndKeyKnownAnswers) {
    for (const auto& c : envelope_vectors::kKeyCases) {
        SCOPED_TRACE(c.filetime);
        EXPECT_EQ(c.timeDer, qvstandin::EncodeTime(FileTime(c.filetime)));
        const auto key = qvstandin::EnvelopeKeyFrom(FileTime(c.filetime), envelope_vectors::kMachineId.data());
        EXPECT_EQ(c.key, std::vector<uint8_t>(key.begin(), key.end()));
    }
}

// The platform's encoding of the time is the one the maker writes (the component hashes
// the platform's): whole seconds, UTCTime inside 1950..2049.
TEST(EnvelopeMaker, TimeEncodingIsThePlatforms) {
    for (const auto& c : envelope_vectors::kKeyCases) {
        SCOPED_TRACE(c.filetime);
        const FILETIME ft = FileTime(c.filetime);
        BYTE encoded[64];
        DWORD cb = sizeof(encoded);
        ASSERT_TRUE(::CryptEncodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_CHOICE_OF_TIME, &ft, encoded, &cb));
        EXPECT_EQ(c.timeDer, std::vector<uint8_t>(encoded, encoded + cb));
    }
}

TEST(EnvelopeMaker, EnvelopeAndBase64KnownAnswers) {
    const auto key = KeyOf(envelope_vectors::kEnvelopeKey);
    qvstandin::EnvelopeForm form;
    form.iv = envelope_vectors::kCipherCases[0].iv;  // IV_A
    const auto envelope =
        qvstandin::BuildEnvelope(qvstandin::EncipherText(key, form.iv, envelope_vectors::kEnvelopePlain), form);
    EXPECT_EQ(envelope_vectors::kEnvelope, envelope);
    const std::string expected(envelope_vectors::kEnvelopeBase64);
    EXPECT_EQ(std::wstring(expected.begin(), expected.end()), qvstandin::Base64(envelope));
}

// Base64 padding for every remainder, and long DER lengths (a ciphertext of several MB).
TEST(EnvelopeMaker, Base64AndLongLengthsReadBackByThePlatform) {
    for (size_t n : {0u, 1u, 2u, 3u, 4u, 200u, 70000u, 3u << 20}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> bytes(n);
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
        const std::vector<uint8_t> octets = qvstandin::BuildEnvelope(bytes);
        const std::wstring text = qvstandin::Base64(octets);
        DWORD cb = 0;
        ASSERT_TRUE(::CryptStringToBinaryW(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr,
                                           &cb, nullptr, nullptr));
        std::vector<BYTE> back(cb);
        ASSERT_TRUE(::CryptStringToBinaryW(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                                           back.data(), &cb, nullptr, nullptr));
        EXPECT_EQ(octets, std::vector<uint8_t>(back.begin(), back.begin() + cb));
        // The body after the magic is one DER sequence of two elements.
        DWORD cbSeq = 0;
        ASSERT_TRUE(::CryptDecodeObject(X509_ASN_ENCODING, X509_SEQUENCE_OF_ANY, octets.data() + 4,
                                        static_cast<DWORD>(octets.size() - 4), 0, nullptr, &cbSeq));
        std::vector<BYTE> seq(cbSeq);
        ASSERT_TRUE(::CryptDecodeObject(X509_ASN_ENCODING, X509_SEQUENCE_OF_ANY, octets.data() + 4,
                                        static_cast<DWORD>(octets.size() - 4), 0, seq.data(), &cbSeq));
        EXPECT_EQ(2u, reinterpret_cast<CRYPT_SEQUENCE_OF_ANY*>(seq.data())->cValue);
    }
}

}  // namespace
