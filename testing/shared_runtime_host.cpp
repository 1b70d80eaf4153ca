// Built into each test host linked with MinGW's shared runtime: the host is one only if
// the system loaded that runtime before main, as it does for a MinGW-built application.
#include <gtest/gtest.h>

#include <windows.h>

namespace {

TEST(SharedRuntimeHost, TheSystemLoadedTheSharedRuntimeBeforeMain) {
    for (const wchar_t* runtime : {L"libgcc_s_dw2-1.dll", L"libstdc++-6.dll"}) {
        SCOPED_TRACE(testing::Message() << runtime);
        EXPECT_NE(nullptr, ::GetModuleHandleW(runtime));
    }
}

}  // namespace
