#include <gtest/gtest.h>

#include "common/handle.h"
#include "common/regkey.h"
#include "resource_test_support.h"
#include "resources/strings.h"
#include "test_config.rh"
#include "testing/child_process.h"
#include "testing/registry_sandbox.h"

namespace {

// The module-wide holder is not attached here: the instance is the test executable and
// its en-US language file is the per-string fallback (Wine's UI language is 0x0409).
TEST(ResourceStrings, InstanceFirstThenTheLanguageLibraryThenEmpty) {
    struct Case { UINT id; const wchar_t* text; } cases[] = {
        {QVT_STRING_IN_EXE, L"from the executable"},
        {QVT_STRING_IN_BOTH, L"both, executable"},
        {QVT_STRING_IN_MUI, L"from the language file"},
        {999, L""},
        {0x10000 + QVT_STRING_IN_EXE, L""},  // string ids are 16 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.text, qv::LoadResourceString(c.id));
    }
}

TEST(ResourceStrings, FindLeavesTextAloneWhenMissing) {
    std::wstring text = L"sentinel";
    EXPECT_FALSE(qv::FindResourceString(nullptr, 999, text));
    EXPECT_FALSE(qv::FindResourceString(nullptr, QVT_STRING_FORMAT + 1, text));  // same block, no entry
    EXPECT_EQ(L"sentinel", text);
}

// Branding is read once per process, so each expansion case runs in a child.
TEST(ResourceStringsChild, ExpandWithBranding) {
    if (!qvtest::IsChild()) GTEST_SKIP();
    EXPECT_EQ(L"ZX Test Suite keeps Test Vault at admin@example.test; ZX Test SuiteZX Test Suite",
              qv::LoadExpandedString(QVT_STRING_PLACEHOLDERS));
    EXPECT_EQ(L"from the executable", qv::LoadExpandedString(QVT_STRING_IN_EXE));
    // With a product name the title keeps its separator.
    EXPECT_EQ(L"ZX Test Suite \x2013 Vault of ZX Test Suite", qv::LoadExpandedTitle(QVT_STRING_TITLE));
}

TEST(ResourceStringsChild, ExpandWithoutBranding) {
    if (!qvtest::IsChild()) GTEST_SKIP();
    // No library: the host program is searched and holds none of the numbers.
    EXPECT_EQ(L" keeps  at ; ", qv::LoadExpandedString(QVT_STRING_PLACEHOLDERS));
    // No product name: the title does not start with the separator; later ones stay.
    EXPECT_EQ(L"Vault of ", qv::LoadExpandedTitle(QVT_STRING_TITLE));
    EXPECT_EQ(L"from the executable", qv::LoadExpandedTitle(QVT_STRING_IN_EXE));
}

class ExpandedStrings : public qvtest::RegistrySandbox {};

TEST_F(ExpandedStrings, PlaceholdersTakeTheBrandingStrings) {
    qv::CRegKey key;
    ASSERT_EQ(ERROR_SUCCESS,
              key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvant\\Branding\\Common", nullptr, 0, KEY_SET_VALUE));
    ASSERT_EQ(ERROR_SUCCESS, qvtest::SetTextValue(key, L"DLLPath", qvtest::BrandingLibraryPath()));
    EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest("ResourceStringsChild.ExpandWithBranding")));
}

TEST_F(ExpandedStrings, MissingBrandingStringsBecomeEmpty) {
    EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest("ResourceStringsChild.ExpandWithoutBranding")));
}

TEST(FormattedStrings, FirstDirectiveTakesTheArgument) {
    EXPECT_EQ(L"Failed: Denied (100%), not %ls", qv::FormatExpandedString(QVT_STRING_FORMAT, L"Denied"));
    EXPECT_EQ(L"Failed:  (100%), not %ls", qv::FormatExpandedString(QVT_STRING_FORMAT, nullptr));
    EXPECT_EQ(L"Failed: %d", qv::FormatExpandedString(QVT_STRING_FORMAT, L"%d", 10));
    EXPECT_EQ(L"", qv::FormatExpandedString(999, L"x"));
}

}  // namespace
