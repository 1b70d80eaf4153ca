/*
 * Opens the module and its two language files as plain data and checks which of them carries which
 * resources. The module itself must hold the banner, the icon group and the version block, while
 * dialogs and strings are expected only in the language files. Resource fetches raw bytes for the
 * first check, and CheckDialog builds real windows from a language file's templates for the
 * second. The handles from LoadData have to outlive the pointers and windows taken from them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/handle.h"
#include "resource_test_support.h"
#include "resources/mui_loader.h"
#include "resources/resource_ids.h"
#include "resources/strings.h"

namespace {

// Mapping as a data file runs no code of the library and resolves no imports, so the handle serves
// for resource lookups only. A failed load gives an empty handle, which the callers assert on.
qv::unique_hmodule LoadData(const std::wstring& path) {
    return qv::unique_hmodule(::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
}

// The returned pointer lies inside the mapped file, so it is valid only while h stays loaded and
// must not be freed. Null means a lookup or load step failed; size is written only once the
// resource is found.
const void* Resource(HMODULE h, LPCWSTR type, UINT id, DWORD* size = nullptr) {
    HRSRC info = ::FindResourceW(h, MAKEINTRESOURCEW(id), type);
    if (!info) return nullptr;
    if (size) *size = ::SizeofResource(h, info);
    HGLOBAL data = ::LoadResource(h, info);
    return data ? ::LockResource(data) : nullptr;
}

TEST(ModuleResources, BannerIconAndVersionLiveInTheModule) {
    auto module = LoadData(qvtest::ModulePath());
    ASSERT_TRUE(module);
    const auto* banner = static_cast<const BITMAPINFOHEADER*>(Resource(module.get(), RT_BITMAP, IDB_BANNER));
    ASSERT_NE(nullptr, banner);
    EXPECT_EQ(471, banner->biWidth);
    EXPECT_EQ(60, banner->biHeight);
    EXPECT_EQ(24, banner->biBitCount);

    DWORD size = 0;
    const BYTE* group = static_cast<const BYTE*>(Resource(module.get(), RT_GROUP_ICON, IDI_APP, &size));
    ASSERT_NE(nullptr, group);
    WORD count = 0;
    // The image count is the third WORD of the group header, at byte offset 4; memcpy reads it
    // without relying on alignment.
    std::memcpy(&count, group + 4, sizeof(count));
    // A 6-byte header is followed by 14 bytes for an image, so three images take 6 + 14 * 3 = 48
    // bytes. Asserting this first keeps the loop below inside the resource.
    ASSERT_EQ(6u + 14u * count, size);
    std::vector<int> widths;
    // The first byte of an entry is the image width, so the three entries are read at offsets 6,
    // 20 and 34.
    for (WORD i = 0; i < count; ++i) widths.push_back(group[6 + 14 * i]);
    EXPECT_EQ((std::vector<int>{16, 32, 48}), widths);

    EXPECT_NE(nullptr, Resource(module.get(), RT_VERSION, 1));
    // Dialogs and strings are only in the language files.
    EXPECT_EQ(nullptr, Resource(module.get(), RT_DIALOG, IDD_WINPWD));
    std::wstring text;
    EXPECT_FALSE(qv::FindResourceString(module.get(), IDS_DEFAULT_PROMPT, text));
}

struct Control { int id; const wchar_t* cls; };

// Answering FALSE leaves all messages to the dialog manager's default handling.
INT_PTR CALLBACK QuietProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

void DestroyDialog(HWND dialog) noexcept { ::DestroyWindow(dialog); }
using unique_dialog = qv::unique_any<HWND, DestroyDialog, qv::kPlainClose>;

// Creates the template from hMui and checks its frame, its controls and that every
// control lies inside the client area.
void CheckDialog(HMODULE hMui, HMODULE hModule, UINT id, const std::vector<Control>& controls) {
    qv::unique_hbitmap banner;  // the dialog shows it: declared first, it goes after the dialog
    const unique_dialog owner(::CreateDialogParamW(hMui, MAKEINTRESOURCEW(id), nullptr, QuietProc, 0));
    // A failed assertion in this helper ends only the helper; the calling test carries on with its
    // next step.
    ASSERT_TRUE(owner);
    const HWND dialog = owner.get();
    const LONG style = ::GetWindowLongW(dialog, GWL_STYLE);
    EXPECT_EQ(DS_CENTER | DS_MODALFRAME, style & (DS_CENTER | DS_MODALFRAME));
    if (id == IDD_WINPWD) {
        // The banner as the dialog will show it.
        banner.reset(::LoadBitmapW(hModule, MAKEINTRESOURCEW(IDB_BANNER)));
        ASSERT_TRUE(banner);
        ::SendDlgItemMessageW(dialog, IDC_BANNER, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(banner.get()));
        EXPECT_TRUE(::GetWindowLongW(::GetDlgItem(dialog, IDC_PASSWORD), GWL_STYLE) & ES_PASSWORD);
    }
    RECT client;
    ::GetClientRect(dialog, &client);
    for (const auto& c : controls) {
        SCOPED_TRACE(c.id);
        HWND item = ::GetDlgItem(dialog, c.id);
        ASSERT_NE(nullptr, item);
        wchar_t cls[32] = L"";
        ::GetClassNameW(item, cls, 32);
        EXPECT_EQ(0, _wcsicmp(c.cls, cls)) << qvtest::Narrow(cls);
        // GetWindowRect answers in screen coordinates. The two corners are then mapped as two
        // points into the dialog's client area, where the bounds being compared start at 0, 0.
        RECT r;
        ::GetWindowRect(item, &r);
        ::MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
        EXPECT_GE(r.left, client.left);
        EXPECT_GE(r.top, client.top);
        EXPECT_LE(r.right, client.right);
        EXPECT_LE(r.bottom, client.bottom);
    }
}

TEST(ModuleResources, LanguageFilesHoldTheDialogsAndStrings) {
    auto module = LoadData(qvtest::ModulePath());
    ASSERT_TRUE(module);
    std::wstring prompts[2];
    int i = 0;
    for (const wchar_t* language : {L"en-US", L"de-DE"}) {
        SCOPED_TRACE(qvtest::Narrow(language));
        auto mui = LoadData(qvtest::ExeFolder() + L"\\" + language + L"\\QVStoreMan.dll.mui");
        ASSERT_TRUE(mui);
        EXPECT_EQ(language, qv::MuiFileLanguage(mui.get()));

        std::wstring failed, title;
        ASSERT_TRUE(qv::FindResourceString(mui.get(), IDS_VERIFY_FAILED, failed));
        // One wide-string argument, nothing else a formatter could read.
        EXPECT_EQ(failed.find(L"%ls"), failed.rfind(L"%"));
        ASSERT_TRUE(qv::FindResourceString(mui.get(), IDS_DEFAULT_TITLE, title));
        EXPECT_NE(std::wstring::npos, title.find(L"<<%PN%>>"));
        // The index follows the language order: prompts[0] is English and prompts[1] German,
        // compared after the loop.
        ASSERT_TRUE(qv::FindResourceString(mui.get(), IDS_DEFAULT_PROMPT, prompts[i++]));

        CheckDialog(mui.get(), module.get(), IDD_WINPWD,
                    {{IDC_BANNER, L"Static"}, {IDC_ACCOUNT, L"Static"}, {IDC_PASSWORD, L"Edit"},
                     {IDC_PROMPT, L"Static"}, {IDC_HYPERLINK, L"Static"}, {IDOK, L"Button"},
                     {IDCANCEL, L"Button"}});
        CheckDialog(mui.get(), module.get(), IDD_EMPTYPWDWARN,
                    {{IDC_WARN_ICON, L"Static"}, {IDC_DONT_SHOW, L"Button"}, {IDOK, L"Button"},
                     {IDCANCEL, L"Button"}});
    }
    EXPECT_NE(prompts[0], prompts[1]);
}

}  // namespace
