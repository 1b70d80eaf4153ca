// The fixture of the Windows-password tests: the component loaded as an application
// loads it, the platform's logon faked for the current user, and one secret manager.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/component.h"
#include "testing/credman_standin.h"
#include "testing/fake_logon.h"
#include "testing/registry_sandbox.h"

namespace qvtest {

// The current user's password as the faked logon knows it.
inline constexpr wchar_t kUserPassword[] = L"Correct horse 7";

class SecretManagerTest : public RegistrySandbox {
protected:
    void SetUp() override {
        RegistrySandbox::SetUp();
        // These tests need the Windows-password back-end: a run stopped midway may have
        // left the credential manager's stand-in registered, which the chain would take.
        RemoveCredManStandInRegistration();
        ASSERT_NE(nullptr, component.module());
        logon = std::make_unique<FakeLogon>(component.module(),
                                            std::vector<FakeAccount>{{CurrentUserName(), kUserPassword, false}});
        ASSERT_TRUE(logon->applied());
        object = component.Create();
        ASSERT_NE(nullptr, object);
        DWORD backEnd = 0;
        ASSERT_EQ(S_OK, object->QueryBackEndFlag(&backEnd));
        ASSERT_EQ(static_cast<DWORD>(QV_BACKEND_LOCAL), backEnd) << "not the Windows-password back-end";
        sid = CurrentUserSid();
    }
    void TearDown() override {
        if (object) object->Release();
        logon.reset();
        RegistrySandbox::TearDown();
    }

    Component component;
    std::unique_ptr<FakeLogon> logon;
    ISecretMan* object = nullptr;
    std::wstring sid;
};

}  // namespace qvtest
