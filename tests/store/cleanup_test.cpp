/*
 * Checks that qv::AddCleanupLine appends a tab-separated UTF-16LE line to Cleanup.txt in the
 * registered install folder, and that qv::ReadInstallFolder reads that folder from the requested
 * registry view. The fixture registers a scratch folder before a test body runs; the body then
 * calls the component and compares the whole file, byte for byte, with an expected image. Since a
 * missing file reads back as {0xFF}, the same comparison shows that a refused call created
 * nothing. The two view tests need different prefixes, so a run skips at least one of them.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <climits>
#include <string>
#include <vector>

#include "common/handle.h"
#include "store/cleanup.h"
#include "testing/files.h"
#include "testing/registry_sandbox.h"
#include "testing/trace_recorder.h"

namespace {

using Bytes = std::vector<BYTE>;

// Reads the file without letting a writer share it; {0xFF} alone stands for "no such file".
Bytes FileBytes(const std::wstring& path) {
    const auto bytes = qvtest::ReadBytes(path);
    if (!bytes) return {0xFF};
    return Bytes(bytes->begin(), bytes->end());
}

// The byte order mark and the UTF-16LE text.
Bytes Utf16File(const std::wstring& text) {
    Bytes b{0xFF, 0xFE};
    for (wchar_t c : text) {
        // Low byte first: 'H' (0x0048) becomes 48 00. A character outside the BMP is already two
        // wchar_t units on Windows, so each half passes through here separately.
        b.push_back(static_cast<BYTE>(c & 0xFF));
        b.push_back(static_cast<BYTE>(c >> 8));
    }
    return b;
}

// Gives a test its own scratch install folder, registered where the component looks it up. The
// base SetUp runs first so that the sandbox is in place before the folder is registered. The
// members depend on their order: folder and file are initialised from install, which must stay
// declared above them.
class CleanupTest : public qvtest::RegistrySandbox {
protected:
    void SetUp() override {
        RegistrySandbox::SetUp();
        qvtest::SetInstallFolder(folder);
    }
    const qvtest::ScratchFolder install{L"qvstore-install-"};
    const std::wstring folder = install.path();
    const std::wstring file = install.File(L"Cleanup.txt");
};

TEST_F(CleanupTest, MissingFileGetsTheMarkAndTheLine) {
    ASSERT_EQ(S_OK, qv::AddCleanupLine(L"HKU", L"SOFTWARE\\Quorvant", 4, nullptr));
    // Spelled out by hand rather than built with Utf16File, so a mistake in that helper can't hide
    // one in the component. The null extra leaves no fourth field: CR LF follows the '4' directly.
    const Bytes expected = {0xFF, 0xFE, 'H', 0, 'K', 0, 'U', 0, '\t', 0, 'S', 0, 'O', 0, 'F', 0, 'T', 0, 'W', 0,
                            'A',  0,    'R', 0, 'E', 0, '\\', 0, 'Q', 0, 'u', 0, 'o', 0, 'r', 0, 'v', 0, 'a', 0,
                            'n',  0,    't', 0, '\t', 0, '4', 0, '\r', 0, '\n', 0};
    EXPECT_EQ(expected, FileBytes(file));
}

// Code 0 with a null extra drops the code field altogether, but a non-null extra forces it out as
// "0" to keep the columns in place. An empty extra is written as one space, so its field is never
// empty. INT_MIN gives the longest number, 11 characters with its sign.
TEST_F(CleanupTest, FieldsFollowCodeAndExtra) {
    struct Case {
        LONG code;
        LPCWSTR extra;
        LPCWSTR line;
    } cases[] = {
        {0, nullptr, L"HKU\tK\r\n"},
        {0, L"", L"HKU\tK\t0\t \r\n"},
        {2, nullptr, L"HKU\tK\t2\r\n"},
        {-5, nullptr, L"HKU\tK\t-5\r\n"},
        {INT_MIN, nullptr, L"HKU\tK\t-2147483648\r\n"},
        {0, L"x y", L"HKU\tK\t0\tx y\r\n"},
        {10, L"note", L"HKU\tK\t10\tnote\r\n"},
    };
    // The file is deleted for each case; otherwise the lines would pile up and the comparison with
    // one mark and one line would fail from the second case on.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << ", extra "
                                        << (c.extra ? testing::PrintToString(std::wstring(c.extra)) : "null"));
        ::DeleteFileW(file.c_str());
        EXPECT_EQ(S_OK, qv::AddCleanupLine(L"HKU", L"K", c.code, c.extra));
        EXPECT_EQ(Utf16File(c.line), FileBytes(file));
    }
}

TEST_F(CleanupTest, LinesAreAppendedInCallOrderAfterOneMark) {
    ASSERT_EQ(S_OK, qv::AddCleanupLine(L"HKU", L"SOFTWARE\\Quorvant\\Applications\\QVStoreMan\\PWA", 2));
    ASSERT_EQ(S_OK, qv::AddCleanupLine(L"HKU", L"SOFTWARE\\Quorvant", 4));
    EXPECT_EQ(Utf16File(L"HKU\tSOFTWARE\\Quorvant\\Applications\\QVStoreMan\\PWA\t2\r\n"
                        L"HKU\tSOFTWARE\\Quorvant\t4\r\n"),
              FileBytes(file));
}

// A file that doesn't begin with FF FE is replaced, not appended to: its old content is gone and
// the result equals a fresh file. The one-byte case holds just the first half of the mark, which
// must not pass for a whole one.
TEST_F(CleanupTest, FileWithoutTheMarkIsRestarted) {
    struct Case {
        const char* what;
        Bytes start;
    } cases[] = {
        {"UTF-8 text", {0xEF, 0xBB, 0xBF, 'o', 'l', 'd', '\r', '\n'}},
        {"big-endian mark", {0xFE, 0xFF, 0, 'x'}},
        {"one byte", {0xFF}},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(qvtest::WriteBytes(file, c.start.data(), c.start.size()));
        EXPECT_EQ(S_OK, qv::AddCleanupLine(L"HKU", L"K", 4));
        EXPECT_EQ(Utf16File(L"HKU\tK\t4\r\n"), FileBytes(file));
    }
}

TEST_F(CleanupTest, InstallFolderComesFromThe64BitView) {
    // Under WOW64 (the 64-bit prefix) both views are real and the 64-bit one counts.
    if (qvtest::ExpectedPrefix() != qvtest::Prefix::Wow64) GTEST_SKIP() << "needs the 64-bit prefix";
    ASSERT_TRUE(qv::RunsUnderWow64());
    const qvtest::ScratchFolder view32(L"qvstore-view32-");
    const std::wstring other = view32.path();
    // SetUp's folder stays registered in the 64-bit view, so the two views now disagree and the
    // file's location tells which one was read.
    qvtest::SetInstallFolder(other, KEY_WOW64_32KEY);
    ASSERT_EQ(S_OK, qv::AddCleanupLine(L"HKU", L"K", 4));
    EXPECT_EQ(Utf16File(L"HKU\tK\t4\r\n"), FileBytes(file));
    EXPECT_EQ(Bytes{0xFF}, FileBytes(view32.File(L"Cleanup.txt")));

    WCHAR buffer[MAX_PATH + 1];
    ULONG chars = MAX_PATH;
    ASSERT_EQ(S_OK, qv::ReadInstallFolder(buffer, &chars, KEY_WOW64_64KEY));
    EXPECT_EQ(folder, buffer);
    // The count goes in as the capacity and comes back as the length including the terminating
    // NUL, hence the reset to MAX_PATH before the next call.
    EXPECT_EQ(folder.size() + 1, chars);
    chars = MAX_PATH;
    ASSERT_EQ(S_OK, qv::ReadInstallFolder(buffer, &chars, 0));  // the process's own view
    EXPECT_EQ(other, buffer);
}

TEST_F(CleanupTest, InstallFolderComesFromTheOnlyViewOfA32BitSystem) {
    // A pure 32-bit prefix has one view: the component asks for no other and finds the
    // folder there, whichever view flag wrote it.
    if (qvtest::ExpectedPrefix() != qvtest::Prefix::Pure32) GTEST_SKIP() << "needs the pure 32-bit prefix";
    ASSERT_FALSE(qv::RunsUnderWow64());
    const qvtest::ScratchFolder other(L"qvstore-only-");
    for (REGSAM view : {REGSAM(0), REGSAM(KEY_WOW64_32KEY), REGSAM(KEY_WOW64_64KEY)}) {
        SCOPED_TRACE(view);
        qvtest::SetInstallFolder(other.path(), view);
        WCHAR buffer[MAX_PATH + 1];
        ULONG chars = MAX_PATH;
        ASSERT_EQ(S_OK, qv::ReadInstallFolder(buffer, &chars, KEY_WOW64_64KEY));
        EXPECT_EQ(other.path(), buffer);
        chars = MAX_PATH;
        ASSERT_EQ(S_OK, qv::ReadInstallFolder(buffer, &chars, 0));
        EXPECT_EQ(other.path(), buffer);
        // Puts the fixture's folder back through the same view flag, so the AddCleanupLine call
        // after the loop writes to the path held in file.
        qvtest::SetInstallFolder(folder, view);
    }
    ASSERT_EQ(S_OK, qv::AddCleanupLine(L"HKU", L"K", 4));
    EXPECT_EQ(Utf16File(L"HKU\tK\t4\r\n"), FileBytes(file));
}

TEST_F(CleanupTest, InstallFolderFailures) {
    const DWORD dw = 1;
    const std::wstring long260(260, L'a');
    // 3 + 256 = 259 characters, 260 with the NUL: the folder itself still fits in MAX_PATH, but
    // "\Cleanup.txt" would add 12 more. long260 needs 261 with its NUL and already fails while
    // being read, with ERROR_MORE_DATA.
    const std::wstring long259 = L"C:\\" + std::wstring(256, L'b');
    struct Case {
        const char* what;
        DWORD type;
        const void* pv;
        DWORD cb;
        HRESULT hr;
    } cases[] = {
        {"missing", 0, nullptr, 0, HRESULT(0x80070002)},
        {"a DWORD", REG_DWORD, &dw, 4, HRESULT(0x8007000D)},
        // RegSetValueExW adds a NUL when the character after the data is one: give it none.
        {"not terminated", REG_SZ, L"C:\\xX", 8, HRESULT(0x8007000D)},
        {"260 characters", REG_SZ, long260.c_str(), 261 * 2, HRESULT(0x800700EA)},
        {"no room for the file name", REG_SZ, long259.c_str(), 260 * 2, HRESULT(0x800700CE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the folder registered by SetUp and the previous case's value; without this the
        // "missing" case would find a good folder.
        qvtest::ClearQuorvantKeys();
        // Under WOW64 a good folder only in the process's own view leaves it unregistered;
        // a pure 32-bit prefix has no other view, where it would overwrite the bad value.
        if (qvtest::ExpectedPrefix() == qvtest::Prefix::Wow64) qvtest::SetInstallFolder(folder, KEY_WOW64_32KEY);
        // Type 0 marks the case that registers no value at all.
        if (c.type) qvtest::SetInstallFolderBytes(KEY_WOW64_64KEY, c.type, c.pv, c.cb);
        EXPECT_EQ(c.hr, qv::AddCleanupLine(L"HKU", L"K", 4));
        EXPECT_EQ(Bytes{0xFF}, FileBytes(file));
    }
}

// Tab, CR and LF separate fields and lines, so a field containing one is refused: the path
// "K\r\nHKU\tSOFTWARE" would otherwise read as two entries. Root and path must also be non-null
// and non-empty, while extra may be null.
TEST_F(CleanupTest, InvalidFieldsAreRefusedBeforeTheFileIsTouched) {
    struct Case {
        LPCWSTR root;
        LPCWSTR path;
        LPCWSTR extra;
    } cases[] = {
        {nullptr, L"K", nullptr}, {L"", L"K", nullptr},     {L"HKU", nullptr, nullptr},
        {L"HKU", L"", nullptr},   {L"HKU", L"K\r\nHKU\tSOFTWARE", nullptr},
        {L"HK\tU", L"K", nullptr}, {L"HKU", L"K", L"a\nb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.root ? testing::PrintToString(std::wstring(c.root)) : "null") << " "
                                        << (c.path ? testing::PrintToString(std::wstring(c.path)) : "null"));
        EXPECT_EQ(E_INVALIDARG, qv::AddCleanupLine(c.root, c.path, 4, c.extra));
        EXPECT_EQ(Bytes{0xFF}, FileBytes(file));
    }
}

TEST_F(CleanupTest, FileErrorsLeaveTheFileAsItWas) {
    ASSERT_EQ(S_OK, qv::AddCleanupLine(L"HKU", L"K", 4));
    const Bytes before = FileBytes(file);
    {
        // Opened without sharing: a second writer fails instead of interleaving.
        const qv::unique_handle h(
            ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(h);
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), qv::AddCleanupLine(L"HKU", L"K2", 4));
    }
    EXPECT_EQ(before, FileBytes(file));
    // The subfolder was never created, and the expected error shows that AddCleanupLine doesn't
    // create it.
    qvtest::SetInstallFolder(folder + L"\\missing");
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), qv::AddCleanupLine(L"HKU", L"K2", 4));
}

TEST_F(CleanupTest, TracesPathLineAndResult) {
    qvtest::TraceRecorder recorder;
    ASSERT_EQ(S_OK, qv::AddCleanupLine(L"HKU", L"K", 4));
    EXPECT_EQ(E_INVALIDARG, qv::AddCleanupLine(L"HKU", L"", 4));
    std::vector<std::string> seen;
    for (const auto& e : recorder.Events()) {
        ASSERT_EQ("AddCleanupLine", e.scope);
        // An event becomes its kind letter followed by its text, so "MFilePath = ..." is kind M
        // with the text "FilePath = ...". Only E events get the result appended, in signed
        // decimal: E_INVALIDARG appears as -2147024809.
        seen.push_back(std::string(1, e.kind) + e.text + (e.kind == 'E' ? " " + std::to_string(e.hr) : ""));
    }
    std::string path(file.begin(), file.end());  // the temp path is ASCII
    // The refused second call traces neither path nor line, just its entry, result and exit, so
    // the fields are checked before those messages are reached.
    const std::vector<std::string> expected = {
        ">", "MFilePath = " + path, "Maccum = HKU\tK\t4\r\n", "E 0", "<",
        ">", "E " + std::to_string(E_INVALIDARG), "<",
    };
    EXPECT_EQ(expected, seen);
}

}  // namespace
