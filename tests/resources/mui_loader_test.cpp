#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/handle.h"
#include "common/module.h"
#include "resource_test_support.h"
#include "resources/mui_loader.h"
#include "resources/strings.h"
#include "test_config.rh"
#include "testing/trace_recorder.h"

namespace {

using qvtest::ScriptedMuiPlatform;
using qvtest::UiLanguagePlatform;

// Matches the whole text of a message event; a message that merely contains the text does not
// count.
bool HasMessage(const qvtest::TraceRecorder& recorder, const std::string& text) {
    for (const auto& e : recorder.Events())
        if (e.kind == 'M' && e.text == text) return true;
    return false;
}

// Wine 8 reports version 6.1 (Windows 7), so the system platform takes the Vista path.
TEST(MuiChain, SystemPathMakesOneLoaderCallWithLanguageZero) {
    // Asserted first because UiLanguagePlatform copies this answer: with false, the chain would go
    // through its own order and make more than the one call expected below.
    ASSERT_TRUE(qv::SystemMuiPlatform().IsVistaOrLater());
    // This platform records the call and then forwards it to the real loader, so both the
    // arguments and the resulting library can be checked.
    UiLanguagePlatform platform(0x0409);
    qv::unique_hmodule library(qv::LoadModuleMUILibrary(qv::ModuleHandle(), 0));
    ASSERT_EQ(std::vector<LANGID>{0}, platform.calls);
    EXPECT_EQ(qv::kMuiLanguageName, platform.conventions[0]);
    EXPECT_EQ(0, _wcsicmp(qvtest::ModuleFile().c_str(), platform.paths[0].c_str()));
    ASSERT_TRUE(library);
    EXPECT_EQ(L"en-US", qv::MuiFileLanguage(library.get()));
}

TEST(MuiChain, LanguageOtherThanZeroAsksForThatLanguageOnly) {
    ScriptedMuiPlatform platform;
    platform.vista = false;
    // No answer is set, so the loader returns null. Even then, and even with vista false, the
    // explicit language leads to one call and no fallback.
    qv::unique_hmodule library(qv::LoadModuleMUILibrary(qv::ModuleHandle(), 0x0407));
    EXPECT_EQ(std::vector<LANGID>{0x0407}, platform.calls);
}

TEST(MuiChain, PreVistaAttemptOrder) {
    // A LANGID keeps the primary language in its low 10 bits and the sublanguage above them.
    // 0x0C04 is therefore primary 4 with sublanguage 3, its default form is 0x0404 (sublanguage
    // 1), and 0x0407 has the plain neutral form 0x0007. As the platform answers null throughout,
    // the chain runs to its end and calls shows the complete order.
    struct Case {
        LANGID ui;
        std::vector<LANGID> calls;
    } cases[] = {
        // Sublanguage 1 already: no default-language step.
        {0x0407, {0x0407, 0x0007, 0, 0x0409, 0x0009, 0, 0}},
        // Traditional Chinese: neutral 0x7C04, then the default sublanguage.
        {0x0C04, {0x0C04, 0x7C04, 0x0404, 0, 0x0409, 0x0009, 0, 0}},
        // Neutral Arabic (1) never reaches the loader.
        {0x0401, {0x0401, 0, 0x0409, 0x0009, 0, 0}},
        // Simplified Chinese keeps its sublanguage.
        {0x0804, {0x0804, 0x0004, 0, 0x0409, 0x0009, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "UI language 0x" << std::hex << c.ui);
        qvtest::TraceRecorder recorder;
        ScriptedMuiPlatform platform;
        platform.vista = false;
        platform.uiLanguage = c.ui;
        const qv::unique_hmodule h(qv::LoadDefaultMUILibrary(qvtest::ModuleFile().c_str(), qv::ModuleHandle()));
        EXPECT_FALSE(h);
        EXPECT_EQ(c.calls, platform.calls);
        // The comparison works both ways: the message must appear for 0x0401 and must be absent
        // for the other languages.
        EXPECT_EQ(c.ui == 0x0401, HasMessage(recorder, "Avoiding access violation on Arabic Windows..."));
    }
}

TEST(MuiChain, PreVistaTracesEachStep) {
    qvtest::TraceRecorder recorder;
    ScriptedMuiPlatform platform;
    platform.vista = false;
    platform.uiLanguage = 0x0C04;
    qv::LoadDefaultMUILibrary(qvtest::ModuleFile().c_str(), qv::ModuleHandle());
    // Only messages from the chain's own scope are collected. Those written while a single attempt
    // runs, such as the LangID line, belong to another scope and are looked up separately below.
    std::vector<std::string> chain;
    for (const auto& e : recorder.Events())
        if (e.kind == 'M' && e.scope == "::LoadDefaultMUILibrary") chain.push_back(e.text);
    char main[32];
    // The handle is cut to 32 bits to match the eight hex digits of the trace. The text takes 24
    // characters and a terminator, which fits the buffer of 32.
    snprintf(main, sizeof(main), "hMainModule = 0x%08X",
             static_cast<unsigned>(reinterpret_cast<UINT_PTR>(qv::ModuleHandle())));
    const std::vector<std::string> expected = {
        main,
        "Trying the language (0x0C04)...",
        "Trying the corresponding neutral language...",
        "Trying the corresponding default language...",
        "Trying the standard fallback...",
        "Trying the language (0x0409)...",
        "Trying the corresponding neutral language...",
        "Trying the standard fallback...",
    };
    EXPECT_EQ(expected, chain);
    EXPECT_TRUE(HasMessage(recorder, "LangID: 7C04"));
    EXPECT_TRUE(HasMessage(recorder, "hLibrary = 0x00000000"));
}

TEST(MuiChain, PreVistaReturnsTheFirstSeparateLibrary) {
    ScriptedMuiPlatform platform;
    platform.vista = false;
    platform.uiLanguage = 0x0407;
    qv::unique_hmodule german(::LoadLibraryExW((qvtest::ExeFolder() + L"\\de-DE\\QVStoreMan.dll.mui").c_str(), nullptr,
                                         LOAD_LIBRARY_AS_DATAFILE));
    ASSERT_TRUE(german);
    // release passes the only reference to the chain, and result takes it over from there, so the
    // library is freed once. The answer to 0x0007 ends the chain: the calls stop at two where an
    // unanswered 0x0407 makes seven.
    platform.answer = [&](LANGID id) -> HMODULE { return id == 0x0007 ? german.release() : nullptr; };
    qv::unique_hmodule result(qv::LoadDefaultMUILibrary(qvtest::ModuleFile().c_str(), qv::ModuleHandle()));
    EXPECT_EQ((std::vector<LANGID>{0x0407, 0x0007}), platform.calls);
    EXPECT_EQ(L"de-DE", qv::MuiFileLanguage(result.get()));
}

// The scope of the chain holds every attempt, the last one included.
TEST(MuiChain, ScopeClosesAfterItsLastAttempt) {
    struct Case {
        const char* what;
        bool vista;
        size_t attempts;
    } cases[] = {{"system resolution", true, 1}, {"own order, nothing found", false, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::TraceRecorder recorder;
        ScriptedMuiPlatform platform;
        platform.vista = c.vista;
        platform.uiLanguage = 0x0407;
        qv::unique_hmodule library(qv::LoadDefaultMUILibrary(qvtest::ModuleFile().c_str(), qv::ModuleHandle()));
        // Scope events are reduced to a string: D is the chain and S is any other scope. One
        // attempt reads ">D>S<S<D"; an attempt made after the chain's scope had closed would put
        // its ">S<S" behind "<D".
        std::string scopes;
        for (const auto& e : recorder.Events()) {
            if (e.kind == '>' || e.kind == '<')
                scopes += std::string(1, e.kind) + (e.scope == "::LoadDefaultMUILibrary" ? "D" : "S");
        }
        std::string expected = ">D";
        for (size_t i = 0; i < c.attempts; ++i) expected += ">S<S";
        expected += "<D";
        EXPECT_EQ(expected, scopes);
    }
}

TEST(MuiChain, LoaderExceptionGivesNullAndIsLogged) {
    qvtest::TraceRecorder recorder;
    ScriptedMuiPlatform platform;
    // The exception must not leave SafeLoadMUILibrary: it becomes a null result and an error event
    // with E_UNEXPECTED. The path need not exist, since the scripted platform opens no file.
    platform.answer = [](LANGID) -> HMODULE { throw std::runtime_error("loader"); };
    EXPECT_EQ(nullptr, qv::SafeLoadMUILibrary(L"C:\\x\\QVStoreMan.dll", qv::kMuiLanguageName, 0x0407));
    bool logged = false;
    for (const auto& e : recorder.Events())
        if (e.kind == 'E' && e.scope == "::SafeLoadMUILibrary" && e.text == "LoadMUILibrary()" && e.hr == E_UNEXPECTED)
            logged = true;
    EXPECT_TRUE(logged);
    EXPECT_TRUE(HasMessage(recorder, "Module: C:\\x\\QVStoreMan.dll"));
    EXPECT_TRUE(HasMessage(recorder, "LangID: 0407"));
}

// Neutral forms are built from the ISO code: Wine 8's LCIDToLocaleName answers
// "de-DE" for 0x0007 and "zh-HK" for 0x7C04, where Windows answers "de" and "zh-Hant".
TEST(MuiLanguageNames, FromLangId) {
    struct Case { LANGID id; const wchar_t* name; } cases[] = {
        {0x0407, L"de-DE"}, {0x0007, L"de"}, {0x0409, L"en-US"}, {0x7C04, L"zh-Hant"}, {0, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(qvtest::Narrow(c.name));
        EXPECT_EQ(c.name, qv::LanguageNameFromLangId(c.id));
    }
}

TEST(MuiLoader, PicksTheUsersLanguageThenFallsBackToEnglish) {
    struct Case { LANGID ui; LANGID requested; const wchar_t* language; } cases[] = {
        {0x0407, 0, L"de-DE"},
        {0x0409, 0, L"en-US"},
        {0x040C, 0, L"en-US"},       // French: no file, the ultimate fallback
        {0x0C07, 0, L"en-US"},       // de-AT: neither de-AT nor de exists
        {0x0409, 0x0407, L"de-DE"},  // an explicit language wins over the UI language
        {0x0407, 0x040C, nullptr},   // an explicit language has no fallback
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "UI 0x" << std::hex << c.ui << " requested 0x" << c.requested);
        UiLanguagePlatform platform(c.ui);
        ::SetLastError(0);
        // The last error was cleared just before, so the code checked for a missing language comes
        // from this call and not from an earlier case.
        qv::unique_hmodule library(qv::LoadMUILibrary(qvtest::ModulePath().c_str(), qv::kMuiLanguageName, c.requested));
        if (!c.language) {
            EXPECT_FALSE(library);
            EXPECT_EQ(15100u, ::GetLastError());  // ERROR_MUI_FILE_NOT_FOUND
            continue;
        }
        ASSERT_TRUE(library);
        EXPECT_EQ(c.language, qv::MuiFileLanguage(library.get()));
    }
}

TEST(MuiLoader, InternalFallbackEndsAtTheModuleItself) {
    // The test executable declares fr-FR, which has no file, as an internal fallback.
    UiLanguagePlatform platform(0x0407);
    qv::unique_hmodule library(qv::LoadMUILibrary(qvtest::ModuleFile().c_str(), qv::kMuiLanguageName, 0));
    ASSERT_TRUE(library);
    std::wstring text;
    // The two strings tell the libraries apart: one is in the executable and the other in its
    // language file. Finding only the first shows that the handle refers to the executable,
    // although an en-US file exists.
    EXPECT_TRUE(qv::FindResourceString(library.get(), QVT_STRING_IN_EXE, text));
    EXPECT_FALSE(qv::FindResourceString(library.get(), QVT_STRING_IN_MUI, text));
}

// Without its language files a module shows no dialog; the trace names what was sought.
TEST(MuiLoader, TheLanguageFilesNotFoundAreNamedInOneLine) {
    qvtest::ScratchFolder scratch;
    const std::wstring module = scratch.path() + L"\\QVStoreMan.dll";
    ASSERT_TRUE(::CopyFileW(qvtest::ModulePath().c_str(), module.c_str(), FALSE));
    const std::wstring folder = scratch.path() + L"\\";
    const struct {
        const char* what;
        LANGID ui;
        LANGID requested;
        std::vector<std::wstring> languages;  // in the order sought; the module falls back to en-US
    } cases[] = {
        {"German user", 0x0407, 0, {L"de-DE", L"de", L"en-US"}},
        {"English user", 0x0409, 0, {L"en-US", L"en"}},
        {"French asked for", 0x0409, 0x040C, {L"fr-FR"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UiLanguagePlatform platform(c.ui);
        qvtest::TraceRecorder recorder;
        const qv::unique_hmodule library(qv::SafeLoadMUILibrary(module.c_str(), qv::kMuiLanguageName, c.requested));
        EXPECT_FALSE(library);
        EXPECT_EQ(15100u, ::GetLastError());  // ERROR_MUI_FILE_NOT_FOUND
        std::string expected = "Language file not found: ";
        for (size_t i = 0; i < c.languages.size(); ++i)
            expected += (i ? "; " : "") + qvtest::Narrow(folder + c.languages[i] + L"\\QVStoreMan.dll.mui");
        std::vector<std::string> lines;
        for (const auto& e : recorder.Events())
            if (e.kind == 'M' && e.text.rfind("Language file", 0) == 0) lines.push_back(e.text);
        EXPECT_EQ(std::vector<std::string>{expected}, lines);
    }
    // A language that has its file traces no such line.
    UiLanguagePlatform platform(0x0407);
    qvtest::TraceRecorder recorder;
    const qv::unique_hmodule library(
        qv::SafeLoadMUILibrary(qvtest::ModulePath().c_str(), qv::kMuiLanguageName, 0));
    EXPECT_TRUE(library);
    for (const auto& e : recorder.Events()) EXPECT_NE(0u, e.text.rfind("Language file", 0)) << e.text;
}

// Works on a copy of the module in a scratch folder. The de-DE file there is replaced for each
// case while the en-US file stays, so a refused file still leaves something to fall back to.
TEST(MuiLoader, RefusesFilesThatAreNotThisModulesLanguageFile) {
    qvtest::ScratchFolder scratch;
    const std::wstring module = scratch.path() + L"\\QVStoreMan.dll";
    ASSERT_TRUE(::CopyFileW(qvtest::ModulePath().c_str(), module.c_str(), FALSE));
    ASSERT_TRUE(::CreateDirectoryW((scratch.path() + L"\\de-DE").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((scratch.path() + L"\\en-US").c_str(), nullptr));
    ASSERT_TRUE(::CopyFileW((qvtest::ExeFolder() + L"\\en-US\\QVStoreMan.dll.mui").c_str(),
                            (scratch.path() + L"\\en-US\\QVStoreMan.dll.mui").c_str(), FALSE));
    const std::wstring target = scratch.path() + L"\\de-DE\\QVStoreMan.dll.mui";

    struct Case { const char* what; std::wstring source; bool accepted; } cases[] = {
        {"a text file", L"", false},
        {"a resource library without MUI configuration", qvtest::BrandingLibraryPath(), false},
        {"another module's de-DE file", qvtest::ForeignMuiPath(), false},
        {"this module's en-US file", qvtest::ExeFolder() + L"\\en-US\\QVStoreMan.dll.mui", false},
        {"this module's de-DE file", qvtest::ExeFolder() + L"\\de-DE\\QVStoreMan.dll.mui", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::DeleteFileW(target.c_str());
        // An empty source marks the case whose file is written here as text instead of being
        // copied.
        if (c.source.empty()) {
            ASSERT_TRUE(qvtest::WriteBytes(target, "not a library\r\n"));
        } else {
            ASSERT_TRUE(::CopyFileW(c.source.c_str(), target.c_str(), FALSE));
        }
        UiLanguagePlatform platform(0x0407);
        {
            // The handle lives in its own block and is freed before the default chain runs. chosen
            // is freed at the end of the round, which lets the next round delete and replace the
            // file, as Windows does not delete a library that is still mapped.
            qv::unique_hmodule german(qv::LoadMUILibrary(module.c_str(), qv::kMuiLanguageName, 0x0407));
            EXPECT_EQ(c.accepted, static_cast<bool>(german));
        }
        // With the default chain a refused file gives way to the fallback.
        qv::unique_hmodule chosen(qv::LoadMUILibrary(module.c_str(), qv::kMuiLanguageName, 0));
        ASSERT_TRUE(chosen);
        EXPECT_EQ(c.accepted ? L"de-DE" : L"en-US", qv::MuiFileLanguage(chosen.get()));
    }
}

}  // namespace
