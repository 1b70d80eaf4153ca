#include <gtest/gtest.h>

#include "common/handle.h"
#include "common/module.h"
#include "resource_test_support.h"
#include "resources/resource_module.h"
#include "resources/strings.h"
#include "test_config.rh"

namespace {

TEST(ResourceModule, BeforeAttachTheInstanceIsTheCodesModule) {
    qv::CMuiResourceModule holder;
    EXPECT_EQ(qv::ModuleHandle(), holder.ResourceInstance());
    EXPECT_EQ(qv::ModuleHandle(), holder.Module());
    // The module-wide holder: nothing in this executable attaches it.
    EXPECT_EQ(qv::ModuleHandle(), qv::ResourceInstance());
}

TEST(ResourceModule, LanguageLibraryBecomesTheInstanceUntilDetach) {
    qvtest::UiLanguagePlatform platform(0x0409);
    qv::CMuiResourceModule holder;
    ASSERT_EQ(S_OK, holder.Attach(qv::ModuleHandle()));
    ASSERT_NE(nullptr, holder.Resources());
    EXPECT_NE(qv::ModuleHandle(), holder.Resources());
    EXPECT_EQ(holder.Resources(), holder.ResourceInstance());
    std::wstring text;
    EXPECT_TRUE(qv::FindResourceString(holder.ResourceInstance(), QVT_STRING_IN_MUI, text));
    holder.Detach();
    EXPECT_EQ(nullptr, holder.Resources());
    EXPECT_EQ(qv::ModuleHandle(), holder.ResourceInstance());
    holder.Detach();  // a second detach does nothing
    EXPECT_EQ(qv::ModuleHandle(), holder.ResourceInstance());
}

TEST(ResourceModule, WithoutLanguageLibraryTheModuleStaysTheInstance) {
    // A resource library without MUI configuration, loaded as a module of its own.
    qv::unique_hmodule module(::LoadLibraryW(qvtest::BrandingLibraryPath().c_str()));
    ASSERT_TRUE(module);
    qv::CMuiResourceModule holder;
    const HRESULT hr = holder.Attach(module.get());
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_EQ(nullptr, holder.Resources());
    EXPECT_EQ(module.get(), holder.ResourceInstance());
    EXPECT_EQ(module.get(), holder.Module());
}

TEST(ResourceModule, LoaderAnsweringWithTheModuleLeavesTheInstanceAndBalancesReferences) {
    const std::wstring path = qvtest::BrandingLibraryPath();
    qv::unique_hmodule module(::LoadLibraryW(path.c_str()));  // our one reference
    ASSERT_TRUE(module);
    {
        qvtest::ScriptedMuiPlatform platform;
        platform.vista = false;
        platform.uiLanguage = 0x0407;
        // Every answer is the main module with a reference of its own, as the loader does
        // when a module has no separate files.
        platform.answer = [&](LANGID) { return ::LoadLibraryW(path.c_str()); };
        qv::CMuiResourceModule holder;
        EXPECT_EQ(S_OK, holder.Attach(module.get()));
        EXPECT_EQ(module.get(), holder.Resources());
        EXPECT_EQ(module.get(), holder.ResourceInstance());
        EXPECT_EQ(7u, platform.calls.size());
        holder.Detach();
        EXPECT_EQ(module.get(), holder.ResourceInstance());
    }
    // Every reference the chain and the holder took is gone: ours is the last one.
    EXPECT_EQ(module.get(), ::GetModuleHandleW(L"qv_test_branding.dll"));
    module.reset();
    EXPECT_EQ(nullptr, ::GetModuleHandleW(L"qv_test_branding.dll"));
}

}  // namespace
