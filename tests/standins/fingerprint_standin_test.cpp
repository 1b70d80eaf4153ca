// The fingerprint service stand-in, current generation, as the component meets it: its
// libraries loaded from their folder, every entry point bound by name, the calling
// contract (outs null on failure, one allocator, credential bits at offset 8), the
// verification window driven headless, each control export, and secrets that outlive the
// process that stored them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/handle.h"
#include "fingerprint/fingerprint_service.h"
#include "testing/child_process.h"
#include "testing/dialog_driver.h"
#include "testing/fake_logon.h"
#include "testing/files.h"
#include "testing/fingerprint_standin.h"
#include "testing/registry_sandbox.h"
#include "testing/wait.h"

namespace {

using qvtest::FingerprintStandIn;
using qvtest::FpGeneration;

// Out-parameter sentinels: values no call hands out.
QVFP_HANDLE SentinelHandle() { return reinterpret_cast<QVFP_HANDLE>(static_cast<UINT_PTR>(0xBDBDBDBD)); }
BYTE* SentinelBytes() { return reinterpret_cast<BYTE*>(static_cast<UINT_PTR>(0xBDBDBDBD)); }
void* SentinelPointer() { return reinterpret_cast<void*>(static_cast<UINT_PTR>(0xBDBDBDBD)); }

const std::vector<BYTE> kContent = {'f', 'i', 'n', 'g', 'e', 'r', 0, 0xFF, 0x80, 'z'};

// The entry points bound from the current generation's libraries, by name, as the
// component binds them.
struct Service {
    PFN_QVFPInit init = nullptr;
    PFN_QVFPTerm term = nullptr;
    PFN_QVFPDoesSecretExist exists = nullptr;
    PFN_QVFPReadSecretContent read = nullptr;
    PFN_QVFPReadSecretContentEx readEx = nullptr;
    PFN_QVFPWriteSecretContent write = nullptr;
    PFN_QVFPDeleteSecret remove = nullptr;
    PFN_QVFPBufferFree free = nullptr;
    PFN_QVFPCreateAuthentication create = nullptr;
    PFN_QVFPDestroyAuthentication destroy = nullptr;
    PFN_QVFPVerifyUserUI verify = nullptr;
    PFN_QVFPGetAuthenticationInfo info = nullptr;

    explicit Service(const FingerprintStandIn& standIn) {
        init = standIn.Export<PFN_QVFPInit>("QVFPInit");
        term = standIn.Export<PFN_QVFPTerm>("QVFPTerm");
        exists = standIn.Export<PFN_QVFPDoesSecretExist>("QVFPDoesSecretExist");
        read = standIn.Export<PFN_QVFPReadSecretContent>("QVFPReadSecretContent");
        readEx = standIn.Export<PFN_QVFPReadSecretContentEx>("QVFPReadSecretContentEx");
        write = standIn.Export<PFN_QVFPWriteSecretContent>("QVFPWriteSecretContent");
        remove = standIn.Export<PFN_QVFPDeleteSecret>("QVFPDeleteSecret");
        free = standIn.Export<PFN_QVFPBufferFree>("QVFPBufferFree");
        create = standIn.Export<PFN_QVFPCreateAuthentication>("QVFPCreateAuthentication");
        destroy = standIn.Export<PFN_QVFPDestroyAuthentication>("QVFPDestroyAuthentication");
        verify = standIn.CompanionExport<PFN_QVFPVerifyUserUI>("QVFPVerifyUserUI");
        info = standIn.Export<PFN_QVFPGetAuthenticationInfo>("QVFPGetAuthenticationInfo");
    }
    bool complete() const {
        return init && term && exists && read && readEx && write && remove && free && create && destroy && verify &&
               info;
    }
};

class FingerprintStandInTest : public qvtest::RegistrySandbox {
protected:
    void SetUp() override {
        RegistrySandbox::SetUp();
        ASSERT_TRUE(m_standIn.ok()) << qvtest::Narrow(m_standIn.folder());
        ASSERT_TRUE(m_service.complete());
        m_sid = qvtest::CurrentUserSid();
        ASSERT_FALSE(m_sid.empty());
        ASSERT_EQ(S_OK, m_service.init());
    }
    void TearDown() override {
        m_service.term();
        RegistrySandbox::TearDown();
    }

    // A new handle of the current user, verified unless told otherwise (without the window).
    QVFP_HANDLE Handle(bool verified = true) {
        QVFP_HANDLE handle = SentinelHandle();
        EXPECT_EQ(S_OK, m_service.create(m_sid.c_str(), QVFP_FORM_SID, &handle));
        if (verified) {
            m_standIn.Script(QVFP_ENTRY_VERIFY_USER_UI, QVFP_OUTCOME_ACCEPT);
            EXPECT_EQ(S_OK, m_service.verify(nullptr, nullptr, nullptr, handle));
        }
        return handle;
    }

    HRESULT Write(QVFP_HANDLE handle, const wchar_t* name, const std::vector<BYTE>& content) {
        QVFP_BLOB blob{static_cast<DWORD>(content.size()), const_cast<BYTE*>(content.data())};
        return m_service.write(handle, name, &blob);
    }

    // QVFPReadSecretContent: the content (its block freed), or the failure with the outs
    // checked.
    HRESULT Read(QVFP_HANDLE handle, const wchar_t* name, std::vector<BYTE>* content) {
        QVFP_BLOB blob{0xBDBDBDBD, SentinelBytes()};
        const HRESULT hr = m_service.read(handle, name, &blob);
        if (FAILED(hr)) {
            EXPECT_EQ(0u, blob.cbData);
            EXPECT_EQ(nullptr, blob.pbData);
            return hr;
        }
        EXPECT_NE(nullptr, blob.pbData) << "a block also for an empty content";
        if (content && blob.pbData) content->assign(blob.pbData, blob.pbData + blob.cbData);
        m_service.free(blob.pbData);
        return hr;
    }

    // The credential bits of the info block (at offset 8), or the failure.
    HRESULT Credentials(QVFP_HANDLE handle, DWORD* bits) {
        void* info = SentinelPointer();
        const HRESULT hr = m_service.info(handle, 0, &info);
        if (FAILED(hr)) {
            EXPECT_EQ(nullptr, info);
            return hr;
        }
        *bits = *reinterpret_cast<const DWORD*>(static_cast<const BYTE*>(info) + 8);
        m_service.free(info);
        return hr;
    }

    FingerprintStandIn m_standIn;
    Service m_service{m_standIn};
    std::wstring m_sid;
};

TEST_F(FingerprintStandInTest, EachLibraryLiesInTheGenerationsFolderAndExportsOnlyItsOwnEntryPoints) {
    EXPECT_EQ(0, ::CompareStringOrdinal(qvtest::ModuleFile(m_standIn.module()).c_str(), -1,
                                        (m_standIn.folder() + L"\\QVFPApi.dll").c_str(), -1, TRUE) -
                     CSTR_EQUAL);
    const char* const api[] = {"QVFPInit",           "QVFPTerm",                  "QVFPDoesSecretExist",
                               "QVFPReadSecretContent", "QVFPReadSecretContentEx", "QVFPWriteSecretContent",
                               "QVFPDeleteSecret",   "QVFPBufferFree",            "QVFPCreateAuthentication",
                               "QVFPDestroyAuthentication", "QVFPGetAuthenticationInfo"};
    const char* const legacy[] = {"QVFPAuthenticate", "QVFPAuthenticateEx", "QVFPAuthenticateWithPassword",
                                  "QVFPAuthenticateWithPasswordEx", "QVSDVerifyUser", "QVSDVerifyLogonOEMUser"};
    for (const char* name : api) {
        SCOPED_TRACE(name);
        EXPECT_NE(nullptr, ::GetProcAddress(m_standIn.module(), name));
        EXPECT_EQ(nullptr, ::GetProcAddress(m_standIn.companion(), name));
    }
    EXPECT_NE(nullptr, ::GetProcAddress(m_standIn.companion(), "QVFPVerifyUserUI"));
    EXPECT_EQ(nullptr, ::GetProcAddress(m_standIn.module(), "QVFPVerifyUserUI"));
    for (const char* name : legacy) {
        SCOPED_TRACE(name);
        EXPECT_EQ(nullptr, ::GetProcAddress(m_standIn.module(), name));
        EXPECT_EQ(nullptr, ::GetProcAddress(m_standIn.companion(), name));
    }
    // Undecorated names only.
    EXPECT_EQ(nullptr, ::GetProcAddress(m_standIn.module(), "QVFPInit@0"));
    EXPECT_EQ(nullptr, ::GetProcAddress(m_standIn.companion(), "QVFPVerifyUserUI@16"));
}

TEST_F(FingerprintStandInTest, TheComponentsPathWorksFromHandleToSecretAndBack) {
    QVFP_HANDLE handle = Handle();
    DWORD bits = 0;
    ASSERT_EQ(S_OK, Credentials(handle, &bits));
    EXPECT_EQ(QVFP_CREDENTIAL_FINGERPRINT, bits);

    EXPECT_EQ(0, m_service.exists(m_sid.c_str(), QVFP_FORM_SID, L"Mail"));
    ASSERT_EQ(S_OK, Write(handle, L"Mail", kContent));
    EXPECT_EQ(1, m_service.exists(m_sid.c_str(), QVFP_FORM_SID, L"Mail"));
    EXPECT_EQ(1, m_service.exists(m_sid.c_str(), QVFP_FORM_SID, L"MAIL")) << "names without regard to case";
    std::vector<BYTE> content;
    ASSERT_EQ(S_OK, Read(handle, L"Mail", &content));
    EXPECT_EQ(kContent, content);
    EXPECT_EQ(kContent, m_standIn.ReadSecret(m_sid, L"Mail"));

    ASSERT_EQ(S_OK, m_service.remove(handle, L"Mail"));
    EXPECT_EQ(0, m_service.exists(m_sid.c_str(), QVFP_FORM_SID, L"Mail"));
    EXPECT_EQ(QVFP_E_NOT_FOUND, Read(handle, L"Mail", nullptr));
    EXPECT_EQ(QVFP_E_NOT_FOUND, m_service.remove(handle, L"Mail"));
    EXPECT_EQ(S_OK, m_service.destroy(handle));
    EXPECT_EQ(E_HANDLE, m_service.destroy(handle));

    const QVFPStatus status = m_standIn.Status();
    EXPECT_EQ(0, status.liveHandles);
    EXPECT_EQ(0, status.liveBlocks);
    EXPECT_EQ(0, status.badFrees);
    const std::vector<LONG> expected = {QVFP_ENTRY_INIT,         QVFP_ENTRY_CREATE_AUTHENTICATION,
                                        QVFP_ENTRY_VERIFY_USER_UI, QVFP_ENTRY_GET_AUTHENTICATION_INFO,
                                        QVFP_ENTRY_BUFFER_FREE,  QVFP_ENTRY_DOES_SECRET_EXIST,
                                        QVFP_ENTRY_WRITE_SECRET_CONTENT, QVFP_ENTRY_DOES_SECRET_EXIST,
                                        QVFP_ENTRY_DOES_SECRET_EXIST, QVFP_ENTRY_READ_SECRET_CONTENT,
                                        QVFP_ENTRY_BUFFER_FREE,  QVFP_ENTRY_DELETE_SECRET,
                                        QVFP_ENTRY_DOES_SECRET_EXIST, QVFP_ENTRY_READ_SECRET_CONTENT,
                                        QVFP_ENTRY_DELETE_SECRET, QVFP_ENTRY_DESTROY_AUTHENTICATION,
                                        QVFP_ENTRY_DESTROY_AUTHENTICATION};
    EXPECT_EQ(expected, m_standIn.Calls());
}

}  // namespace
