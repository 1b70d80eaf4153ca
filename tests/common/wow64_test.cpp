#include <gtest/gtest.h>

#include "common/wow64.h"
#include "testing/registry_sandbox.h"

namespace {

// A lookup the test steers: what it finds, and how often it was asked.
struct Lookup {
    static inline int calls = 0;
    static inline qv::IsWow64ProcessFn found = nullptr;
    static qv::IsWow64ProcessFn Find() noexcept {
        ++calls;
        return found;
    }
};

BOOL WINAPI ReportsWow64(HANDLE, PBOOL wow64) {
    *wow64 = TRUE;
    return TRUE;
}

BOOL WINAPI Fails(HANDLE, PBOOL wow64) {
    *wow64 = TRUE;
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

TEST(Wow64Probe, WithoutTheFunctionTheAnswerIsFalseAndAskedAgain) {
    Lookup::calls = 0;
    Lookup::found = nullptr;
    qv::CWow64Probe probe(&Lookup::Find);
    EXPECT_FALSE(probe.RunsUnderWow64());
    EXPECT_FALSE(probe.RunsUnderWow64());
    EXPECT_EQ(2, Lookup::calls);

    Lookup::found = &ReportsWow64;
    EXPECT_TRUE(probe.RunsUnderWow64());
    Lookup::found = nullptr;
    EXPECT_TRUE(probe.RunsUnderWow64());  // answered once: kept
    EXPECT_EQ(3, Lookup::calls);
}

TEST(Wow64Probe, AFailedCallCountsAsFalseAndIsKept) {
    Lookup::calls = 0;
    Lookup::found = &Fails;
    qv::CWow64Probe probe(&Lookup::Find);
    EXPECT_FALSE(probe.RunsUnderWow64());
    Lookup::found = &ReportsWow64;
    EXPECT_FALSE(probe.RunsUnderWow64());
    EXPECT_EQ(1, Lookup::calls);
}

TEST(Wow64Probe, ProcessAnswerIsTheSystems) {
    // The 64-bit prefix runs this 32-bit test under WOW64, the pure 32-bit one does not:
    // a run that asked for one kind of prefix and got the other fails here.
    BOOL wow64 = FALSE;
    ASSERT_TRUE(::IsWow64Process(::GetCurrentProcess(), &wow64));
    SCOPED_TRACE(qvtest::PrefixName(qvtest::ExpectedPrefix()));
    EXPECT_EQ(qvtest::ExpectedPrefix() == qvtest::Prefix::Wow64, wow64 != FALSE);
    EXPECT_EQ(wow64 != FALSE, qv::RunsUnderWow64());
    EXPECT_EQ(wow64 != FALSE, qv::RunsUnderWow64());
}

}  // namespace
