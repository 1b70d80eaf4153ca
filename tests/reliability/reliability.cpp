/*
 * Gives the reliability tests a text picture of the stored state, a choice of which steps to try,
 * and a checked way to read secrets back. Dump walks registry keys recursively for
 * RegistrySnapshot, and State adds what the driver reports of the service, so two moments can be
 * compared as strings. Sampled thins out long runs by the scale taken from the environment.
 * ReadSecret turns a failed read into text, which SameSecret then counts as a mismatch.
 */
#include "tests/reliability/reliability.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/handle.h"

namespace qvtest {
namespace {

void Dump(HKEY root, const std::wstring& path, REGSAM view, std::string& out) {
    HKEY raw = nullptr;
    // A key that cannot be opened adds nothing, so a missing key and one without values look the
    // same.
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &raw) != ERROR_SUCCESS) return;
    qv::unique_hkey key(raw);
    // Values only, each under its key's path: the store creates its empty keys on a first
    // read, which is no change of what it holds.
    std::string where;
    for (wchar_t c : path) where += c < 0x80 ? static_cast<char>(c) : '?';
    std::vector<wchar_t> name(32768);
    std::vector<BYTE> data;
    for (DWORD i = 0;; ++i) {
        DWORD cchName = static_cast<DWORD>(name.size()), type = 0, cb = 0;
        // This first call only asks for the data size; the second fetches the bytes.
        LONG rc = ::RegEnumValueW(key.get(), i, name.data(), &cchName, nullptr, &type, nullptr, &cb);
        if (rc != ERROR_SUCCESS) break;
        data.assign(cb, 0);
        // The first call replaced the capacity with the name's length, which leaves no room for
        // the terminator, so it has to be set back.
        cchName = static_cast<DWORD>(name.size());
        rc = ::RegEnumValueW(key.get(), i, name.data(), &cchName, nullptr, &type, data.data(), &cb);
        char head[48];
        std::snprintf(head, sizeof(head), " type %lu, %lu bytes:", static_cast<unsigned long>(type),
                      static_cast<unsigned long>(cb));
        out += where + "\\";
        // Four hex digits per UTF-16 unit keep any name readable on one line: "Ab" becomes
        // 00410062.
        for (DWORD c = 0; c < cchName; ++c) {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "%04x", name[c]);
            out += hex;
        }
        out += head;
        // If the second call failed, the value still gets its line, but without bytes.
        for (DWORD b = 0; rc == ERROR_SUCCESS && b < cb; ++b) {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%02x", data[b]);
            out += hex;
        }
        out += "\n";
    }
    std::vector<std::wstring> children;
    for (DWORD i = 0;; ++i) {
        DWORD cchName = static_cast<DWORD>(name.size());
        if (::RegEnumKeyExW(key.get(), i, name.data(), &cchName, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        children.emplace_back(name.data(), cchName);
    }
    // The view is passed down so that subkeys are read from the same 32-bit or 64-bit side as
    // their parent.
    for (const auto& child : children) Dump(root, path + L"\\" + child, view, out);
}

}  // namespace

int ReliabilityScale() {
    const char* text = std::getenv("QV_RELIABILITY_SCALE");
    // Unset or empty gives 1, "3" gives 3 and "-2" falls back to 1. Both "all" and "0" give 0,
    // which Sampled takes as every step.
    if (!text || !*text) return 1;
    if (std::strcmp(text, "all") == 0) return 0;
    const int scale = std::atoi(text);
    return scale < 0 ? 1 : scale;
}

bool Sampled(long i, long count, long budget) {
    const int scale = ReliabilityScale();
    // Steps count from 1, and the first and last are tried at any scale.
    if (scale == 0 || i == 1 || i == count) return true;
    // The budget must be above zero, because the product is used as a divisor below.
    const long tried = budget * scale;
    if (tried >= count) return true;
    // Evenly spread, so that every part of the operation is reached.
    const long step = (count + tried - 1) / tried;
    // The step is rounded up to stay within the budget: 25 steps with a budget of 10 at scale 1
    // give a step of 3, so 3, 6 and so on to 24 are tried, plus 1 and 25, ten in all. A step of 2
    // would try twelve multiples alone.
    return i % step == 0;
}

std::string RegistrySnapshot() {
    std::string out;
    Dump(HKEY_CURRENT_USER, L"SOFTWARE\\Quorvant", 0, out);
    Dump(HKEY_CURRENT_USER, L"Software\\QVStoreManStandIns\\Fingerprint\\Secrets", 0, out);
    // Dump writes paths without their root or view, so these marker lines are what tells the two
    // machine views apart.
    out += "-- HKLM 32\n";
    Dump(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvant", KEY_WOW64_32KEY, out);
    out += "-- HKLM 64\n";
    Dump(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvant", KEY_WOW64_64KEY, out);
    return out;
}

std::string State(ReliabilityDriver& d) { return RegistrySnapshot() + "-- service\n" + d.ServiceState(); }

std::string Hex(HRESULT hr) {
    char text[16];
    // Eight digits with leading zeros, so E_FAIL reads 0x80004005.
    std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

std::string ReadSecret(ReliabilityDriver& d, LPCWSTR name, bool underFault) {
    DWORD cb = 0, flags = 0;
    BYTE* pb = nullptr;
    auto read = [&] {
        return d.Object()->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, d.Sid().c_str(), 0, name, &cb,
                                                           &pb, &flags);
    };
    const HRESULT hr = underFault ? d.CallUnderFault(read) : d.Call(Proof::kAccept, read);
    // Nothing is freed on this path; the error text stands in for the content.
    if (FAILED(hr)) return "<read failed " + Hex(hr) + ">";
    // Copied by length, so content with null bytes survives, and copied before the buffer is given
    // back.
    std::string bytes(reinterpret_cast<const char*>(pb), cb);
    d.Object()->FreeSecretContent(pb);
    return bytes;
}

::testing::AssertionResult SameSecret(const std::string& expected, const std::string& read) {
    // Each comparison adds to exactly one of the two counters.
    if (read == expected) {
        qvrel::Count(qvrel::kSecretsVerified);
        return ::testing::AssertionSuccess();
    }
    qvrel::Count(qvrel::kLost);
    return ::testing::AssertionFailure() << "read back \"" << read << "\" (" << read.size() << " bytes), not \""
                                         << expected << "\"";
}

}  // namespace qvtest
