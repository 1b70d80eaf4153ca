// Shared pieces of the resource tests: where the build put the files, and a scripted MUI
// platform that records what the chain asks of the loader.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "resources/mui_loader.h"
#include "testing/files.h"

namespace qvtest {

// The module and its language folders lie beside the test executable (ExeFolder());
// the branding library and a foreign language file in testdata below it.
inline std::wstring ModulePath() { return ExeFolder() + L"\\QVStoreMan.dll"; }
inline std::wstring BrandingLibraryPath() { return ExeFolder() + L"\\testdata\\qv_test_branding.dll"; }
inline std::wstring ForeignMuiPath() { return ExeFolder() + L"\\testdata\\foreign.dll.mui"; }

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

}  // namespace qvtest
