// Tests that touch the component's fixed registry paths derive from this fixture: it
// removes HKCU and HKLM\SOFTWARE\Quorvant in both views before and after each test.
// Such tests are also serialised by CTest (they share the prefix's registry).
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

namespace qvtest {

// Deletes HKCU\SOFTWARE\Quorvant and HKLM\SOFTWARE\Quorvant in the 32- and 64-bit views.
void ClearQuorvantKeys();

class RegistrySandbox : public ::testing::Test {
protected:
    void SetUp() override { ClearQuorvantKeys(); }
    void TearDown() override { ClearQuorvantKeys(); }
};

}  // namespace qvtest
