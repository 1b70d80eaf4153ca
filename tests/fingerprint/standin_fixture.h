// The fixture of the end-to-end fingerprint tests: the current generation's stand-in
// loaded and marked, its folder on this process's PATH (where the component looks for
// it), QVStoreMan.dll loaded as an application loads it, and one secret manager that the
// stand-in serves. Verifications are accepted without the window unless a test says so.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>

#include "testing/component.h"
#include "testing/fake_logon.h"
#include "testing/fingerprint_standin.h"
#include "testing/registry_sandbox.h"
#include "tests/fingerprint/credman_presence.h"

namespace qvtest {

// The folder first on this process's PATH while the object lives.
class ScopedPath {
public:
    explicit ScopedPath(const std::wstring& folder) {
        const DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
        m_saved.resize(n);
        if (n) ::GetEnvironmentVariableW(L"PATH", &m_saved[0], n);
        if (!m_saved.empty()) m_saved.pop_back();  // the NUL
        ::SetEnvironmentVariableW(L"PATH", (folder + L";" + m_saved).c_str());
    }
    ~ScopedPath() { ::SetEnvironmentVariableW(L"PATH", m_saved.c_str()); }
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

private:
    std::wstring m_saved;
};

class FpStandInTest : public RegistrySandbox {
protected:
    void SetUp() override {
        RegistrySandbox::SetUp();
        UnregisterCredManStandIn();
        standIn = std::make_unique<FingerprintStandIn>();
        ASSERT_TRUE(standIn->ok());
        path = std::make_unique<ScopedPath>(standIn->folder());
        ASSERT_EQ(S_OK, standIn->Script(QVFP_ENTRY_VERIFY_USER_UI, QVFP_OUTCOME_ACCEPT, S_OK, QVFP_EVERY_CALL));
        component = std::make_unique<Component>();
        ASSERT_NE(nullptr, component->module());
        object = component->Create();
        ASSERT_NE(nullptr, object);
        ASSERT_EQ(1, standIn->Status().initCount) << "not the fingerprint back-end";
        sid = CurrentUserSid();
    }
    void TearDown() override {
        if (object) object->Release();
        object = nullptr;
        component.reset();
        path.reset();
        standIn.reset();
        RegistrySandbox::TearDown();
    }

    std::unique_ptr<FingerprintStandIn> standIn;
    std::unique_ptr<ScopedPath> path;
    std::unique_ptr<Component> component;
    ISecretMan* object = nullptr;
    std::wstring sid;
};

}  // namespace qvtest
