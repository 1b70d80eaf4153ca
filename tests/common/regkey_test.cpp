/*
 * Checks the registry wrapper against real keys, mostly through a fixture that opens one key under
 * the current user before a test body runs. Values go in either through the wrapper's own setters
 * or as raw bytes with a chosen type and size, then come back through its typed queries, so a
 * mismatch of type, size or terminator shows as an error code. The later tests follow the handle
 * itself: failed opens, repeated closes, create dispositions and the 32-bit and 64-bit registry
 * views.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/regkey.h"
#include "testing/registry_sandbox.h"

namespace {

using qv::CRegKey;

constexpr wchar_t kTestKey[] = L"SOFTWARE\\Quorvant\\RegKeyTest";

class RegKeyTest : public qvtest::RegistrySandbox {
protected:
    // The base class is set up first, so the key is created after whatever the sandbox prepares. A
    // failed assertion here keeps the test body from running with an empty key.
    void SetUp() override {
        RegistrySandbox::SetUp();
        ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_CURRENT_USER, kTestKey));
    }
    // Writes a raw value of any type and size, as another program might.
    void Raw(LPCWSTR name, DWORD type, const void* data, DWORD size) {
        // The size is in bytes, not characters, and is passed on unchecked, so a test can store
        // malformed values on purpose.
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size));
    }
    CRegKey key;
};

TEST_F(RegKeyTest, DwordOfTheWrongTypeCountsAsMissing) {
    // One wide character and its NUL take 4 bytes, the size of a DWORD, and the binary value below
    // even holds the bytes of a 1. Only the stored type can make these two fail.
    Raw(L"str", REG_SZ, L"1", 4);
    Raw(L"bin", REG_BINARY, "\1\0\0\0", 4);
    ASSERT_EQ(ERROR_SUCCESS, key.SetDWORDValue(L"dw", 7));
    struct Case { LPCWSTR name; LONG rc; DWORD value; } cases[] = {
        {L"dw", ERROR_SUCCESS, 7},
        {L"str", ERROR_INVALID_DATA, 99},
        {L"bin", ERROR_INVALID_DATA, 99},
        {L"missing", ERROR_FILE_NOT_FOUND, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name);
        DWORD value = 99;  // a default the reader keeps on failure
        EXPECT_EQ(c.rc, key.QueryDWORDValue(c.name, value));
        EXPECT_EQ(c.value, value);
    }
}

TEST_F(RegKeyTest, StringShapes) {
    // Three characters and the NUL are 4 characters of 2 bytes, hence 8.
    Raw(L"sz", REG_SZ, L"abc", 8);
    // RegSetValueExW appends a NUL when the character after the data is one: give it none.
    Raw(L"unterminated", REG_SZ, L"abcX", 6);
    // Three bytes are not a whole number of 2-byte characters.
    Raw(L"odd", REG_SZ, "a\0b", 3);
    Raw(L"empty", REG_SZ, nullptr, 0);
    Raw(L"expand", REG_EXPAND_SZ, L"%TEMP%\\x", 18);
    Raw(L"dword", REG_DWORD, "\1\0\0\0", 4);
    // Ten digits and the NUL need 11 characters, one more than the buffer below holds.
    Raw(L"long", REG_SZ, L"0123456789", 22);
    // Lengths are in characters and include the terminator, so the value stored with zero bytes
    // still reports 1. A failure reports 0, even for ERROR_MORE_DATA: the caller does not learn
    // the needed size that way.
    struct Case { LPCWSTR name; LONG rc; std::wstring text; ULONG length; } cases[] = {
        {L"sz", ERROR_SUCCESS, L"abc", 4},
        {L"unterminated", ERROR_INVALID_DATA, L"", 0},
        {L"odd", ERROR_INVALID_DATA, L"", 0},
        {L"empty", ERROR_SUCCESS, L"", 1},
        {L"expand", ERROR_SUCCESS, L"%TEMP%\\x", 9},  // not expanded
        {L"dword", ERROR_INVALID_DATA, L"", 0},
        {L"long", ERROR_MORE_DATA, L"", 0},
        {L"missing", ERROR_FILE_NOT_FOUND, L"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name);
        wchar_t buffer[10];
        // With no zero left in the buffer, a terminator found later must have been written by the
        // query.
        wmemset(buffer, L'#', 10);
        // Capacity on the way in, length on the way out, so it is set anew for each case.
        ULONG chars = 10;
        LONG rc = key.QueryStringValue(c.name, buffer, &chars);
        EXPECT_EQ(c.rc, rc);
        EXPECT_EQ(c.length, chars);
        if (rc == ERROR_SUCCESS) {
            EXPECT_EQ(c.text, buffer);
        }
    }
}

TEST_F(RegKeyTest, StringSizeWithoutBuffer) {
    Raw(L"sz", REG_SZ, L"abcd", 10);
    ULONG chars = 0;
    // With a null buffer the incoming count of 0 is no error: the call succeeds and reports 10
    // bytes / 2 = 5 characters.
    EXPECT_EQ(ERROR_SUCCESS, key.QueryStringValue(L"sz", nullptr, &chars));
    EXPECT_EQ(5u, chars);
}

TEST_F(RegKeyTest, BinaryRoundTripAndTypeCheck) {
    // The zero in the middle would cut the data short if it were handled as text.
    const BYTE data[] = {1, 2, 3, 0, 5};
    ASSERT_EQ(ERROR_SUCCESS, key.SetBinaryValue(L"bin", data, sizeof(data)));
    Raw(L"sz", REG_SZ, L"x", 4);
    BYTE out[16] = {};
    ULONG size = sizeof(out);
    EXPECT_EQ(ERROR_SUCCESS, key.QueryBinaryValue(L"bin", out, &size));
    EXPECT_EQ(sizeof(data), size);
    EXPECT_EQ(0, memcmp(data, out, sizeof(data)));
    size = 2;
    EXPECT_EQ(ERROR_MORE_DATA, key.QueryBinaryValue(L"bin", out, &size));
    // The call before may have changed the size, so the full capacity is restored; the next
    // failure then comes from the type and not from a short buffer.
    size = sizeof(out);
    EXPECT_EQ(ERROR_INVALID_DATA, key.QueryBinaryValue(L"sz", out, &size));
    EXPECT_EQ(ERROR_SUCCESS, key.DeleteValue(L"bin"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.DeleteValue(L"bin"));
}

TEST_F(RegKeyTest, FailedOpenKeepsTheHeldKey) {
    HKEY held = key;
    // The failed open must leave both the handle value and its usability alone, which the write
    // below proves.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.Open(HKEY_CURRENT_USER, L"SOFTWARE\\Quorvant\\Missing", KEY_READ));
    EXPECT_EQ(held, key.Get());
    EXPECT_EQ(ERROR_SUCCESS, key.SetDWORDValue(L"still", 1));  // still open
}

TEST_F(RegKeyTest, CloseTwiceIsHarmless) {
    EXPECT_EQ(ERROR_SUCCESS, key.Close());
    EXPECT_EQ(nullptr, key.Get());
    EXPECT_EQ(ERROR_SUCCESS, key.Close());
}

TEST_F(RegKeyTest, CreateReportsDisposition) {
    CRegKey child;
    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS, child.Create(key, L"child", nullptr, 0, KEY_ALL_ACCESS, nullptr, &disposition));
    EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disposition);
    // The same object is reused while it holds the first handle. Closing a handle does not delete
    // its key, so this second create finds the key and reports it as opened.
    ASSERT_EQ(ERROR_SUCCESS, child.Create(key, L"child", nullptr, 0, KEY_ALL_ACCESS, nullptr, &disposition));
    EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disposition);
}

// Wine in a 64-bit prefix redirects our 32-bit process like Windows: the views differ. A
// pure 32-bit prefix has one view: both opens reach the same key, each keeping its flag.
TEST_F(RegKeyTest, KeepsTheViewItWasOpenedWith) {
    const bool wow64 = qvtest::ExpectedPrefix() == qvtest::Prefix::Wow64;
    SCOPED_TRACE(qvtest::PrefixName(qvtest::ExpectedPrefix()));
    CRegKey k64, k32;
    ASSERT_EQ(ERROR_SUCCESS, k64.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvant\\View", nullptr, 0,
                                        KEY_ALL_ACCESS | qv::kView64));
    EXPECT_EQ(qv::kView64, k64.View());
    ASSERT_EQ(ERROR_SUCCESS, k64.SetDWORDValue(L"which", 64));
    // Without a view flag a 32-bit process gets the redirected 32-bit branch under a 64-bit
    // system, so the 64 written above is out of its sight there.
    ASSERT_EQ(ERROR_SUCCESS, k32.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvant\\View", nullptr, 0, KEY_ALL_ACCESS));
    EXPECT_EQ(0u, k32.View());
    DWORD value = 0;
    if (wow64) {
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, k32.QueryDWORDValue(L"which", value));
    } else {
        EXPECT_EQ(ERROR_SUCCESS, k32.QueryDWORDValue(L"which", value));
        EXPECT_EQ(64u, value);
    }
    EXPECT_EQ(qv::kView64, k64.View());
    EXPECT_EQ(ERROR_SUCCESS, k64.Close());
    // Closing forgets the view along with the handle.
    EXPECT_EQ(0u, k64.View());
}

TEST(RegKeyWithoutKey, QueriesReturnThePlatformsError) {
    CRegKey none;
    DWORD value = 0;
    // Any failure will do; no particular code is promised for a query without a key.
    EXPECT_NE(ERROR_SUCCESS, none.QueryDWORDValue(L"x", value));
}

}  // namespace
