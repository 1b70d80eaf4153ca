// Shared pieces of the resource tests: where the build put the files, a scratch folder,
// and a scripted MUI platform that records what the chain asks of the loader.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "resources/mui_loader.h"

namespace qvtest {

// build/bin: the folder of the test executable, the module and its language folders.
inline std::wstring BinFolder() {
    wchar_t path[MAX_PATH] = L"";
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path);
    return s.substr(0, s.find_last_of(L"\\/"));
}
inline std::wstring ModulePath() { return BinFolder() + L"\\QVStoreMan.dll"; }
inline std::wstring TestExePath() {
    wchar_t path[MAX_PATH] = L"";
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}
inline std::wstring BrandingLibraryPath() { return BinFolder() + L"\\testdata\\qv_test_branding.dll"; }
inline std::wstring ForeignMuiPath() { return BinFolder() + L"\\testdata\\foreign.dll.mui"; }

// A fresh folder under %TEMP%, removed with everything in it at the end.
class ScratchFolder {
public:
    ScratchFolder() {
        wchar_t temp[MAX_PATH] = L"";
        ::GetTempPathW(MAX_PATH, temp);
        m_path = std::wstring(temp) + L"qvres_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
                 std::to_wstring(::GetTickCount64());
        ::CreateDirectoryW(m_path.c_str(), nullptr);
    }
    ~ScratchFolder() { Remove(m_path); }
    const std::wstring& path() const { return m_path; }

private:
    static void Remove(const std::wstring& folder) {
        WIN32_FIND_DATAW data;
        HANDLE h = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = data.cFileName;
                if (name == L"." || name == L"..") continue;
                std::wstring full = folder + L"\\" + name;
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) Remove(full);
                else ::DeleteFileW(full.c_str());
            } while (::FindNextFileW(h, &data));
            ::FindClose(h);
        }
        ::RemoveDirectoryW(folder.c_str());
    }
    std::wstring m_path;
};

// Scripted platform: the version and the UI language are set by the test; each loader
// call is recorded and answered by `answer` (null when unset).
class ScriptedMuiPlatform : public qv::IMuiPlatform {
public:
    ScriptedMuiPlatform() { m_previous = qv::SetMuiPlatform(this); }
    ~ScriptedMuiPlatform() { qv::SetMuiPlatform(m_previous); }
    ScriptedMuiPlatform(const ScriptedMuiPlatform&) = delete;
    ScriptedMuiPlatform& operator=(const ScriptedMuiPlatform&) = delete;

    bool IsVistaOrLater() override { return vista; }
    LANGID UserDefaultUILanguage() override { return uiLanguage; }
    HMODULE LoadMUILibrary(LPCWSTR pszFullModuleName, DWORD dwLangConvention, LANGID LangID) override {
        calls.push_back(LangID);
        paths.push_back(pszFullModuleName ? pszFullModuleName : L"");
        conventions.push_back(dwLangConvention);
        return answer ? answer(LangID) : nullptr;
    }

    bool vista = true;
    LANGID uiLanguage = 0x0409;
    std::function<HMODULE(LANGID)> answer;
    std::vector<LANGID> calls;
    std::vector<std::wstring> paths;
    std::vector<DWORD> conventions;

private:
    qv::IMuiPlatform* m_previous = nullptr;
};

// The system's answers for version and loader, with the UI language set by the test.
class UiLanguagePlatform : public ScriptedMuiPlatform {
public:
    explicit UiLanguagePlatform(LANGID language) {
        uiLanguage = language;
        vista = qv::SystemMuiPlatform().IsVistaOrLater();
        answer = [this](LANGID id) { return qv::LoadMUILibrary(paths.back().c_str(), conventions.back(), id); };
    }
};

inline std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

}  // namespace qvtest
