// The fingerprint service stand-in, current generation, as the component meets it: its
// libraries loaded from their folder, every entry point bound by name, the calling
// contract (outs null on failure, one allocator, credential bits at offset 8), the
// verification window driven headless, each control export, and secrets that outlive the
// process that stored them.
#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <atomic>
#include <lmcons.h>
#include <string>
#include <thread>
#include <vector>

#include "common/handle.h"
#include "fingerprint/fingerprint_service.h"
#include "testing/child_process.h"
#include "testing/dialog_driver.h"
#include "testing/fake_logon.h"
#include "testing/files.h"
#include "testing/fingerprint_standin.h"
#include "testing/process_counts.h"
#include "testing/registry_sandbox.h"
#include "testing/wait.h"

namespace {

using qvtest::FingerprintStandIn;
using qvtest::FpGeneration;

// Out-parameter sentinels: values no call hands out.
QVFP_HANDLE SentinelHandle() { return reinterpret_cast<QVFP_HANDLE>(static_cast<UINT_PTR>(0xBDBDBDBD)); }
// The sentinels are non-null on purpose: a failed call has to write null into its out. Starting
// from null, a call that never touched the out would pass the same check.
BYTE* SentinelBytes() { return reinterpret_cast<BYTE*>(static_cast<UINT_PTR>(0xBDBDBDBD)); }
void* SentinelPointer() { return reinterpret_cast<void*>(static_cast<UINT_PTR>(0xBDBDBDBD)); }

// Ten bytes with a zero at index 6 and two values above 0x7F. A path that treated secrets as text
// would stop after "finger", six bytes, and the comparison with this vector would fail.
const std::vector<BYTE> kContent = {'f', 'i', 'n', 'g', 'e', 'r', 0, 0xFF, 0x80, 'z'};

// The entry points bound from the current generation's libraries, by name, as the
// component binds them.
struct Service {
    // Every pointer starts null and stays null when the export is missing, so complete() has to be
    // checked before anything is called through the table.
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

    // The table borrows the modules and does not keep them loaded. Its pointers are good only as
    // long as whatever loaded the two libraries keeps them in the process.
    explicit Service(const FingerprintStandIn& standIn) : Service(standIn.module(), standIn.companion()) {}
    // Eleven entry points come from the api library and just QVFPVerifyUserUI from the ui library.
    // Swapping the two arguments leaves every pointer null, which complete() reports.
    Service(HMODULE api, HMODULE ui) {
        init = Bind<PFN_QVFPInit>(api, "QVFPInit");
        term = Bind<PFN_QVFPTerm>(api, "QVFPTerm");
        exists = Bind<PFN_QVFPDoesSecretExist>(api, "QVFPDoesSecretExist");
        read = Bind<PFN_QVFPReadSecretContent>(api, "QVFPReadSecretContent");
        readEx = Bind<PFN_QVFPReadSecretContentEx>(api, "QVFPReadSecretContentEx");
        write = Bind<PFN_QVFPWriteSecretContent>(api, "QVFPWriteSecretContent");
        remove = Bind<PFN_QVFPDeleteSecret>(api, "QVFPDeleteSecret");
        free = Bind<PFN_QVFPBufferFree>(api, "QVFPBufferFree");
        create = Bind<PFN_QVFPCreateAuthentication>(api, "QVFPCreateAuthentication");
        destroy = Bind<PFN_QVFPDestroyAuthentication>(api, "QVFPDestroyAuthentication");
        verify = Bind<PFN_QVFPVerifyUserUI>(ui, "QVFPVerifyUserUI");
        info = Bind<PFN_QVFPGetAuthenticationInfo>(api, "QVFPGetAuthenticationInfo");
    }
    // GetProcAddress gives null for an unknown name and the casts keep it null, so a failed bind
    // never throws. The step through void* keeps compilers from warning about a cast between
    // unrelated function types. F must match the export's signature and calling convention, since
    // nothing checks it. The child tests also bind control exports with it.
    template <class F>
    static F Bind(HMODULE module, const char* name) {
        return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    }
    // True when all twelve entry points were found. A newly bound entry point has to be added here
    // too, or a missing export shows up as a call through null instead of a failed assertion.
    bool complete() const {
        return init && term && exists && read && readEx && write && remove && free && create && destroy && verify &&
               info;
    }
};

// Each test starts with one successful QVFPInit behind it, so the init count is 1 and the log
// already has one record. Tests that index the log or count calls include that record in their
// numbers.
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
        // The caller owns the handle and destroys it. A verified handle puts two records in the
        // log, create and verify, and an unverified one puts in one. The acceptance is scripted
        // just before the verify call, so the dialog never comes up here.
        QVFP_HANDLE handle = SentinelHandle();
        EXPECT_EQ(S_OK, m_service.create(m_sid.c_str(), QVFP_FORM_SID, &handle));
        if (verified) {
            m_standIn.Script(QVFP_ENTRY_VERIFY_USER_UI, QVFP_OUTCOME_ACCEPT);
            EXPECT_EQ(S_OK, m_service.verify(nullptr, nullptr, nullptr, handle));
        }
        return handle;
    }

    // The blob points straight into the caller's vector, which therefore has to live until the
    // call returns. The const_cast is needed because QVFP_BLOB carries a non-const pointer and
    // serves reads as well as writes.
    HRESULT Write(QVFP_HANDLE handle, const wchar_t* name, const std::vector<BYTE>& content) {
        QVFP_BLOB blob{static_cast<DWORD>(content.size()), const_cast<BYTE*>(content.data())};
        return m_service.write(handle, name, &blob);
    }

    // QVFPReadSecretContent: the content (its block freed), or the failure with the outs
    // checked.
    HRESULT Read(QVFP_HANDLE handle, const wchar_t* name, std::vector<BYTE>* content) {
        // Both fields start with junk, so a failing call must actively set the length to 0 and the
        // pointer to null. A successful read leaves two records in the log, the read and the
        // buffer free, while a failed one leaves a single record.
        QVFP_BLOB blob{0xBDBDBDBD, SentinelBytes()};
        const HRESULT hr = m_service.read(handle, name, &blob);
        if (FAILED(hr)) {
            EXPECT_EQ(0u, blob.cbData);
            EXPECT_EQ(nullptr, blob.pbData);
            return hr;
        }
        EXPECT_NE(nullptr, blob.pbData) << "a block also for an empty content";
        // The bytes are copied before the block goes back. Callers that want just the status pass
        // null for content, and the block is still freed.
        if (content && blob.pbData) content->assign(blob.pbData, blob.pbData + blob.cbData);
        m_service.free(blob.pbData);
        return hr;
    }

    // The credential bits of the info block (at offset 8), or the failure.
    HRESULT Credentials(QVFP_HANDLE handle, DWORD* bits) {
        // The caller's bits stay unchanged on failure. On success the DWORD is taken from bytes 8
        // to 11 of the block by raw offset and not through QVFP_AUTH_INFO, so a change of the
        // struct's layout cannot hide a break of the binary contract.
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

    // One call of the entry point with valid arguments (a verified handle, a live block
    // of the stand-in, the secret "Kept"); what a successful call hands out is released,
    // the outs of a failed one are checked.
    HRESULT CallOnce(LONG entry, QVFP_HANDLE handle, void* block) {
        // The results are not uniform. The exists call answers 0 or 1 instead of S_OK, and the
        // buffer free returns nothing, so its S_OK below is made up here and callers leave it out
        // of their comparison.
        switch (entry) {
        case QVFP_ENTRY_INIT:
            return m_service.init();
        case QVFP_ENTRY_TERM:
            return m_service.term();
        case QVFP_ENTRY_DOES_SECRET_EXIST:
            return m_service.exists(m_sid.c_str(), QVFP_FORM_SID, L"Kept");
        case QVFP_ENTRY_READ_SECRET_CONTENT:
            return Read(handle, L"Kept", nullptr);
        case QVFP_ENTRY_READ_SECRET_CONTENT_EX: {
            qv::unique_bstr name(::SysAllocString(L"Kept"));
            SecretBunchEntry entries[1] = {{name.get(), 0, 0, nullptr}};
            const HRESULT hr = m_service.readEx(handle, 1, entries);
            if (FAILED(hr)) {
                EXPECT_EQ(nullptr, entries[0].data);
            }
            // The call can succeed while this single entry failed, in which case its data is null,
            // so the pointer decides whether there is something to free.
            if (entries[0].data) m_service.free(entries[0].data);
            return hr;
        }
        case QVFP_ENTRY_WRITE_SECRET_CONTENT:
            // The content differs from what the script tests store under "Kept". A scripted
            // failure that wrote anyway would therefore be seen when the secret is compared with
            // kContent afterwards.
            return Write(handle, L"Kept", {'n', 'e', 'w'});
        case QVFP_ENTRY_DELETE_SECRET:
            return m_service.remove(handle, L"Kept");
        case QVFP_ENTRY_BUFFER_FREE:
            // The block comes from the caller and is really freed unless a script stops the call.
            // The caller must then treat it as gone.
            m_service.free(block);
            return S_OK;
        case QVFP_ENTRY_CREATE_AUTHENTICATION: {
            QVFP_HANDLE created = SentinelHandle();
            const HRESULT hr = m_service.create(m_sid.c_str(), QVFP_FORM_SID, &created);
            if (FAILED(hr)) {
                EXPECT_EQ(nullptr, created);
            } else {
                m_service.destroy(created);
            }
            return hr;
        }
        case QVFP_ENTRY_DESTROY_AUTHENTICATION:
            // Unscripted, this uses up the caller's handle, and destroying it again gives
            // E_HANDLE.
            return m_service.destroy(handle);
        case QVFP_ENTRY_VERIFY_USER_UI:
            return m_service.verify(nullptr, nullptr, nullptr, handle);
        case QVFP_ENTRY_GET_AUTHENTICATION_INFO: {
            DWORD bits = 0;
            return Credentials(handle, &bits);
        }
        default:
            // ADD_FAILURE marks the test failed but does not leave the function, so a return value
            // is still needed.
            ADD_FAILURE() << "no call for entry " << entry;
            return E_FAIL;
        }
    }

    // A block of the stand-in: an info block.
    void* Block(QVFP_HANDLE handle) {
        // The caller frees the block with the service's own free. Until then it counts as a live
        // block, and the call adds one record to the log.
        void* info = nullptr;
        EXPECT_EQ(S_OK, m_service.info(handle, 0, &info));
        return info;
    }

    // The named secrets read as one bunch; the entries as the stand-in filled them (the
    // data copied out, the blocks freed).
    struct Filled {
        // The status belongs to this entry alone and is separate from the result of the whole
        // call. The data flag tells a missing block from a block of length 0, since bytes is empty
        // in both cases.
        HRESULT status;
        std::vector<BYTE> bytes;
        bool data;
    };
    std::vector<Filled> ReadBunch(QVFP_HANDLE handle, const std::vector<const wchar_t*>& names, HRESULT* phr) {
        // Owns the BSTRs while the entries hold raw pointers to them. When the vector grows it
        // moves the owners but not the strings, so pointers taken earlier in the loop stay good.
        std::vector<qv::unique_bstr> owned;
        std::vector<SecretBunchEntry> entries;
        for (const wchar_t* name : names) {
            owned.emplace_back(name ? ::SysAllocString(name) : nullptr);
            entries.push_back({owned.back().get(), 0, 0, nullptr});
        }
        *phr = m_service.readEx(handle, static_cast<DWORD>(entries.size()), entries.data());
        std::vector<Filled> filled;
        for (SecretBunchEntry& entry : entries) {
            // The rule for each entry: a block is present exactly when its status is a success,
            // also for an empty secret.
            EXPECT_EQ(entry.data != nullptr, SUCCEEDED(entry.status));
            filled.push_back({entry.status, entry.data ? std::vector<BYTE>(entry.data, entry.data + entry.size)
                                                       : std::vector<BYTE>(), entry.data != nullptr});
            // Called for null data too, so reading N names always leaves N + 1 records in the log:
            // the bunch read and N frees. Tests that look backwards from the end of the log count
            // on this.
            m_service.free(entry.data);
        }
        return filled;
    }

    // Drives the tests that script each entry point in turn. An entry added here also needs a case
    // in CallOnce, or that function reports a failure for it.
    static const std::vector<LONG>& AllEntries() {
        static const std::vector<LONG> entries = {
            QVFP_ENTRY_INIT,
            QVFP_ENTRY_TERM,
            QVFP_ENTRY_DOES_SECRET_EXIST,
            QVFP_ENTRY_READ_SECRET_CONTENT,
            QVFP_ENTRY_READ_SECRET_CONTENT_EX,
            QVFP_ENTRY_WRITE_SECRET_CONTENT,
            QVFP_ENTRY_DELETE_SECRET,
            QVFP_ENTRY_BUFFER_FREE,
            QVFP_ENTRY_CREATE_AUTHENTICATION,
            QVFP_ENTRY_DESTROY_AUTHENTICATION,
            QVFP_ENTRY_VERIFY_USER_UI,
            QVFP_ENTRY_GET_AUTHENTICATION_INFO,
        };
        return entries;
    }

    // Members are initialised in the order they are declared, and m_service binds from m_standIn
    // in its initialiser. Exchanging the two would bind from an object that does not exist yet.
    FingerprintStandIn m_standIn;
    Service m_service{m_standIn};
    std::wstring m_sid;
};

// Structured exceptions of one code, continued where they were raised (the stand-in then
// returns E_UNEXPECTED); a vectored handler, since this build has no __try.
class ContinueException {
public:
    // The argument 1 puts the handler at the front of the vectored chain. Code and counter are
    // static and shared, so two objects must not be alive at once: the second would replace the
    // code the first waits for and reset its count.
    explicit ContinueException(DWORD code) : m_handler(::AddVectoredExceptionHandler(1, &Handler)) {
        s_code = code;
        s_seen = 0;
    }
    ~ContinueException() { ::RemoveVectoredExceptionHandler(m_handler); }
    ContinueException(const ContinueException&) = delete;
    ContinueException& operator=(const ContinueException&) = delete;
    static LONG seen() { return s_seen; }

private:
    // Runs on the thread that raised, inside exception dispatch, so it does no more than compare,
    // count and answer. Continuing execution makes RaiseException return to its caller. Exceptions
    // with another code go on to the next handler untouched.
    static LONG CALLBACK Handler(EXCEPTION_POINTERS* info) {
        if (info->ExceptionRecord->ExceptionCode != s_code) return EXCEPTION_CONTINUE_SEARCH;
        ++s_seen;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    // A vectored handler gets no context argument, so what it needs has to be static. The values
    // are atomic because the raising thread need not be the one that made the object.
    static inline std::atomic<DWORD> s_code{0};
    static inline std::atomic<LONG> s_seen{0};
    void* m_handler;
};

// The length is compared first, since the subtraction would wrap for a text shorter than the
// ending. With "PC\ann" and "\ann", 6 is at least 4 and the comparison starts at index 2. An empty
// ending always matches.
bool EndsWith(const std::wstring& text, const std::wstring& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// UNLEN leaves out the terminating zero, hence the + 1, and the size is in characters, not bytes.
// A failure gives an empty string, which the caller must check.
std::wstring WindowsUserName() {
    wchar_t name[UNLEN + 1] = {};
    DWORD size = UNLEN + 1;
    return ::GetUserNameW(name, &size) ? std::wstring(name) : std::wstring();
}

TEST_F(FingerprintStandInTest, EachLibraryLiesInTheGenerationsFolderAndExportsOnlyItsOwnEntryPoints) {
    // CompareStringOrdinal answers CSTR_EQUAL for equal strings and 0 when it fails, so
    // subtracting CSTR_EQUAL gives 0 for equality alone. The comparison ignores case, as file
    // names on Windows do.
    EXPECT_EQ(0, ::CompareStringOrdinal(qvtest::ModuleFile(m_standIn.module()).c_str(), -1,
                                        (m_standIn.folder() + L"\\QVFPApi.dll").c_str(), -1, TRUE) -
                     CSTR_EQUAL);
    enum Where { kApi, kUi, kNeither };
    const std::pair<const char*, Where> names[] = {
        {"QVFPInit", kApi}, {"QVFPTerm", kApi}, {"QVFPDoesSecretExist", kApi}, {"QVFPReadSecretContent", kApi},
        {"QVFPReadSecretContentEx", kApi}, {"QVFPWriteSecretContent", kApi}, {"QVFPDeleteSecret", kApi},
        {"QVFPBufferFree", kApi}, {"QVFPCreateAuthentication", kApi}, {"QVFPDestroyAuthentication", kApi},
        {"QVFPGetAuthenticationInfo", kApi}, {"QVFPVerifyUserUI", kUi},
        // The legacy generation's own.
        {"QVFPAuthenticate", kNeither}, {"QVFPAuthenticateEx", kNeither}, {"QVFPAuthenticateWithPassword", kNeither},
        {"QVFPAuthenticateWithPasswordEx", kNeither}, {"QVSDVerifyUser", kNeither},
        {"QVSDVerifyLogonOEMUser", kNeither}};
    // Each name is looked up in both libraries, so an export in the wrong one fails as surely as a
    // missing one. For kNeither both lookups have to give null.
    for (const auto& [name, where] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(where == kApi, ::GetProcAddress(m_standIn.module(), name) != nullptr);
        EXPECT_EQ(where == kUi, ::GetProcAddress(m_standIn.companion(), name) != nullptr);
    }
    // Undecorated names only.
    EXPECT_EQ(nullptr, ::GetProcAddress(m_standIn.module(), "QVFPInit@0"));
    // A decorated stdcall name ends in the size of its arguments in bytes. Four arguments of 4
    // bytes each make the 16 here, and QVFPInit takes none, hence its 0.
    EXPECT_EQ(nullptr, ::GetProcAddress(m_standIn.companion(), "QVFPVerifyUserUI@16"));
}

TEST_F(FingerprintStandInTest, TheComponentsPathWorksFromHandleToSecretAndBack) {
    QVFP_HANDLE handle = Handle();
    DWORD bits = 0;
    ASSERT_EQ(S_OK, Credentials(handle, &bits));
    EXPECT_EQ(QVFP_CREDENTIAL_FINGERPRINT, bits);

    // This entry point answers 0 or 1 in place of a plain status. SUCCEEDED would be true for
    // both, so the exact number is compared.
    EXPECT_EQ(0, m_service.exists(m_sid.c_str(), QVFP_FORM_SID, L"Mail"));
    ASSERT_EQ(S_OK, Write(handle, L"Mail", kContent));
    EXPECT_EQ(1, m_service.exists(m_sid.c_str(), QVFP_FORM_SID, L"Mail"));
    EXPECT_EQ(1, m_service.exists(m_sid.c_str(), QVFP_FORM_SID, L"MAIL")) << "names without regard to case";
    std::vector<BYTE> content;
    ASSERT_EQ(S_OK, Read(handle, L"Mail", &content));
    EXPECT_EQ(kContent, content);
    // The same secret is read a second time through the helper instead of the bound entry points.
    // That shows what the store holds, and the helper's read leaves no record in the call log
    // compared below.
    EXPECT_EQ(kContent, m_standIn.ReadSecret(m_sid, L"Mail"));

    ASSERT_EQ(S_OK, m_service.remove(handle, L"Mail"));
    EXPECT_EQ(0, m_service.exists(m_sid.c_str(), QVFP_FORM_SID, L"Mail"));
    EXPECT_EQ(QVFP_E_NOT_FOUND, Read(handle, L"Mail", nullptr));
    // Deleting what is gone is an error at this entry point, while the helper's RemoveSecret
    // accepts it.
    EXPECT_EQ(QVFP_E_NOT_FOUND, m_service.remove(handle, L"Mail"));
    EXPECT_EQ(S_OK, m_service.destroy(handle));
    EXPECT_EQ(E_HANDLE, m_service.destroy(handle));

    // Taken once everything has been given back. Handles or blocks left over, or a free of a wrong
    // pointer, would show as a number other than 0.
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
    // The list starts with the init of SetUp and holds failed calls as well. The first read is
    // followed by a buffer free, but the read after the delete is not, since it handed out no
    // block. An extra helper call in this test shifts the sequence.
    EXPECT_EQ(expected, m_standIn.Calls());
}

TEST_F(FingerprintStandInTest, ArgumentsTheContractRulesOutAreRefusedWithTheOutsLeftNull) {
    QVFP_HANDLE verified = Handle();
    QVFP_HANDLE unverified = Handle(false);
    const QVFP_HANDLE unknown = reinterpret_cast<QVFP_HANDLE>(static_cast<UINT_PTR>(0x1234));
    ASSERT_EQ(S_OK, Write(verified, L"Kept", kContent));
    // Meant for calls that must fail, since it demands a null handle whatever the result is. The
    // junk start value proves that the null was written by the call.
    auto create = [&](LPCWSTR user, DWORD form) {
        QVFP_HANDLE h = SentinelHandle();
        const HRESULT hr = m_service.create(user, form, &h);
        EXPECT_EQ(nullptr, h);
        return hr;
    };
    auto info = [&](QVFP_HANDLE h, DWORD reserved) {
        void* block = SentinelPointer();
        const HRESULT hr = m_service.info(h, reserved, &block);
        EXPECT_EQ(nullptr, block);
        return hr;
    };
    auto bunch = [&](QVFP_HANDLE h, DWORD count) {
        qv::unique_bstr name(::SysAllocString(L"Kept"));
        SecretBunchEntry entry{name.get(), 0, 0, nullptr};
        const HRESULT hr = m_service.readEx(h, count, &entry);
        EXPECT_EQ(nullptr, entry.data);
        return hr;
    };
    // Claims four bytes but points at none, a combination that must be refused before anything is
    // copied.
    QVFP_BLOB noData{4, nullptr};
    struct Case {
        const char* what;
        HRESULT expected;
        std::function<HRESULT()> call;
    };
    // Read, bunch read and delete have a row for an unverified handle, but write has none, because
    // an unscripted write is served without a verification. The lambdas capture by reference and
    // run within this test, so the handles and helpers they use are still alive.
    const Case cases[] = {
        {"create: account form", E_INVALIDARG, [&] { return create(m_sid.c_str(), QVFP_FORM_ACCOUNT); }},
        {"create: null user", E_POINTER, [&] { return create(nullptr, QVFP_FORM_SID); }},
        {"create: no SID", QVFP_E_INVALID_SID, [&] { return create(L"S-1-x-bad", QVFP_FORM_SID); }},
        {"create: null out", E_POINTER, [&] { return m_service.create(m_sid.c_str(), QVFP_FORM_SID, nullptr); }},
        {"exists: account form", E_INVALIDARG, [&] { return m_service.exists(m_sid.c_str(), 3, L"Kept"); }},
        {"exists: null name", E_POINTER, [&] { return m_service.exists(m_sid.c_str(), QVFP_FORM_SID, nullptr); }},
        {"exists: no SID", QVFP_E_INVALID_SID, [&] { return m_service.exists(L"root", QVFP_FORM_SID, L"Kept"); }},
        {"read: unknown handle", E_HANDLE, [&] { return Read(unknown, L"Kept", nullptr); }},
        {"read: unverified", QVFP_E_NOT_AUTHENTICATED, [&] { return Read(unverified, L"Kept", nullptr); }},
        {"read: null name", E_POINTER, [&] { return Read(verified, nullptr, nullptr); }},
        {"read: null blob", E_POINTER, [&] { return m_service.read(verified, L"Kept", nullptr); }},
        {"bunch: unverified", QVFP_E_NOT_AUTHENTICATED, [&] { return bunch(unverified, 1); }},
        {"bunch: count 0", E_INVALIDARG, [&] { return bunch(verified, 0); }},
        {"bunch: null entries", E_POINTER, [&] { return m_service.readEx(verified, 1, nullptr); }},
        {"write: unknown handle", E_HANDLE, [&] { return Write(unknown, L"Kept", kContent); }},
        {"write: null blob", E_POINTER, [&] { return m_service.write(verified, L"Kept", nullptr); }},
        {"write: length without bytes", E_POINTER, [&] { return m_service.write(verified, L"Kept", &noData); }},
        {"delete: unverified", QVFP_E_NOT_AUTHENTICATED, [&] { return m_service.remove(unverified, L"Kept"); }},
        {"verify: unknown handle", E_HANDLE, [&] { return m_service.verify(nullptr, nullptr, nullptr, unknown); }},
        {"info: reserved not 0", E_INVALIDARG, [&] { return info(verified, 1); }},
        {"info: unknown handle", E_HANDLE, [&] { return info(unknown, 0); }},
        {"info: null out", E_POINTER, [&] { return m_service.info(verified, 0, nullptr); }},
    };
    // The trace names the row, since a failure would otherwise point at the same line for each of
    // them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, c.call());
    }
    EXPECT_EQ(kContent, m_standIn.ReadSecret(m_sid, L"Kept")) << "no refused call changed the store";

    // Without QVFPInit every entry point but QVFPInit and QVFPBufferFree refuses.
    ASSERT_EQ(S_OK, m_service.term());
    // The term just before took the init count from 1 to 0. The handle and the secret still exist,
    // so the refusals that follow come from the missing init alone.
    EXPECT_EQ(QVFP_E_NOT_INITIALIZED, m_service.exists(m_sid.c_str(), QVFP_FORM_SID, L"Kept"));
    EXPECT_EQ(QVFP_E_NOT_INITIALIZED, create(m_sid.c_str(), QVFP_FORM_SID));
    EXPECT_EQ(QVFP_E_NOT_INITIALIZED, Read(verified, L"Kept", nullptr));
    EXPECT_EQ(QVFP_E_NOT_INITIALIZED, m_service.term());
    m_service.free(nullptr);
    // Balances the term above, both for the destroy calls that follow and for TearDown. Both
    // handles made before the term are still valid after the new init.
    ASSERT_EQ(S_OK, m_service.init());
    EXPECT_EQ(S_OK, m_service.destroy(verified));
    EXPECT_EQ(S_OK, m_service.destroy(unverified));
}

TEST_F(FingerprintStandInTest, InitAndTermAreCountedAndBalanced) {
    EXPECT_EQ(1, m_standIn.Status().initCount);
    ASSERT_EQ(S_OK, m_service.init());
    EXPECT_EQ(2, m_standIn.Status().initCount);
    ASSERT_EQ(S_OK, m_service.term());
    EXPECT_EQ(1, m_standIn.Status().initCount);
    // The call counters only grow, whereas initCount goes up and down. Two init calls, one from
    // SetUp and one from here, and one term leave an initCount of 1.
    EXPECT_EQ(2, m_standIn.CallCount(QVFP_ENTRY_INIT));
    EXPECT_EQ(1, m_standIn.CallCount(QVFP_ENTRY_TERM));

    ASSERT_EQ(S_OK, m_standIn.Script(QVFP_ENTRY_INIT, QVFP_OUTCOME_FAIL, E_ACCESSDENIED));
    EXPECT_EQ(E_ACCESSDENIED, m_service.init());
    // The failed call is counted as a call, the third, but owes no term. TearDown's single term is
    // therefore still the right number.
    EXPECT_EQ(1, m_standIn.Status().initCount) << "a failed QVFPInit initialises nothing";
    EXPECT_EQ(3, m_standIn.CallCount(QVFP_ENTRY_INIT));
}

TEST_F(FingerprintStandInTest, AFailScriptReturnsItsCodeFromEachEntryPointAndDoesNothing) {
    for (LONG entry : AllEntries()) {
        SCOPED_TRACE(entry);
        ASSERT_EQ(S_OK, m_standIn.PutSecret(m_sid, L"Kept", kContent));
        QVFP_HANDLE handle = Handle();
        void* block = Block(handle);
        // Call count and init count are taken after the handle and block were made, since making
        // them adds calls of its own, and before the script runs. The checks below are differences
        // against these two.
        const LONG calls = m_standIn.CallCount(entry);
        const LONG init = m_standIn.Status().initCount;
        const HRESULT code = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
        ASSERT_EQ(S_OK, m_standIn.Script(entry, QVFP_OUTCOME_FAIL, code));
        const HRESULT hr = CallOnce(entry, handle, block);
        if (entry != QVFP_ENTRY_BUFFER_FREE) {
            // The buffer free has no return value. Its scripted code can be seen in the log record
            // alone, which is checked for each entry point further down.
            EXPECT_EQ(code, hr);
        }
        EXPECT_EQ(calls + 1, m_standIn.CallCount(entry));
        EXPECT_EQ(kContent, m_standIn.ReadSecret(m_sid, L"Kept"));
        // One check for each kind of side effect: the secret unchanged, the handle still in state
        // 2, the block not freed and the init count as before. State 2 is a verified handle, 1 an
        // unverified one and 0 one that is not there.
        EXPECT_EQ(2, m_standIn.HandleState(reinterpret_cast<UINT_PTR>(handle)));
        EXPECT_EQ(QVFP_BLOCK_LIVE, m_standIn.BlockState(block));
        EXPECT_EQ(init, m_standIn.Status().initCount);
        // Has to be read before the cleanup calls below, which would become the last record. The
        // state queries above leave no record, so the scripted call is still at the end.
        const QVFPCallRecord last = m_standIn.Log().back();
        EXPECT_EQ(entry, last.entry);
        EXPECT_EQ(code, last.result);
        EXPECT_NE(0u, last.flags & QVFP_CALL_SCRIPTED);
        // The script is used up: the next call is served.
        if (entry == QVFP_ENTRY_DOES_SECRET_EXIST) {
            // Tried with exists because it changes nothing: the answer 1 means that the secret was
            // really looked up. The cleanup below depends on the same thing, since a script still
            // active would stop its free or destroy.
            EXPECT_EQ(1, CallOnce(entry, handle, block));
        }
        m_service.free(block);
        m_service.destroy(handle);
    }
    EXPECT_EQ(0, m_standIn.Status().liveBlocks);
    EXPECT_EQ(0, m_standIn.Status().liveHandles);

    // Any code, a success code too: the write then stores nothing.
    QVFP_HANDLE handle = Handle();
    // S_FALSE counts as a success for SUCCEEDED, yet the write must be skipped. The scripted
    // outcome decides whether work is done, not the sign of the code.
    ASSERT_EQ(S_OK, m_standIn.Script(QVFP_ENTRY_WRITE_SECRET_CONTENT, QVFP_OUTCOME_FAIL, S_FALSE));
    EXPECT_EQ(S_FALSE, Write(handle, L"New", kContent));
    EXPECT_EQ(std::nullopt, m_standIn.ReadSecret(m_sid, L"New"));
    m_service.destroy(handle);
}

TEST_F(FingerprintStandInTest, ARaiseScriptRaisesAStructuredExceptionFromEachEntryPoint) {
    for (LONG entry : AllEntries()) {
        SCOPED_TRACE(entry);
        ASSERT_EQ(S_OK, m_standIn.PutSecret(m_sid, L"Kept", kContent));
        QVFP_HANDLE handle = Handle();
        void* block = Block(handle);
        const LONG init = m_standIn.Status().initCount;
        for (DWORD code : {0xE0001234UL, 0UL}) {
            const DWORD raised = code != 0 ? code : QVFP_EXCEPTION_CODE;
            // Has to be in place before the call, or the exception would go unhandled and end the
            // process. It is destroyed at the end of each round, so the next one starts with a new
            // code and a count of 0.
            ContinueException handler(raised);
            ASSERT_EQ(S_OK, m_standIn.Script(entry, QVFP_OUTCOME_RAISE, static_cast<HRESULT>(code)));
            const HRESULT hr = CallOnce(entry, handle, block);
            // Exactly one: zero would mean nothing was raised, two that continuing led to a second
            // raise.
            EXPECT_EQ(1, ContinueException::seen()) << std::hex << raised;
            if (entry != QVFP_ENTRY_BUFFER_FREE) {
                EXPECT_EQ(E_UNEXPECTED, hr) << "continued: nothing done";
            }
            EXPECT_EQ(QVFP_RESULT_RAISED, m_standIn.Log().back().result);
        }
        EXPECT_EQ(kContent, m_standIn.ReadSecret(m_sid, L"Kept"));
        // Checked after both rounds, so neither exception may have got as far as the work of the
        // entry point. The handle and block are then still there for the real cleanup.
        EXPECT_EQ(2, m_standIn.HandleState(reinterpret_cast<UINT_PTR>(handle)));
        EXPECT_EQ(QVFP_BLOCK_LIVE, m_standIn.BlockState(block));
        EXPECT_EQ(init, m_standIn.Status().initCount);
        m_service.free(block);
        m_service.destroy(handle);
    }
}

TEST_F(FingerprintStandInTest, ScriptsLastTheirCountAndRefuseWhatAnEntryPointCannotTake) {
    ASSERT_EQ(S_OK, m_standIn.PutSecret(m_sid, L"Kept", kContent));
    auto exists = [&] { return m_service.exists(m_sid.c_str(), QVFP_FORM_SID, L"Kept"); };
    // A count of 2 covers the next two calls, and the third one is answered from the store again
    // with 1. QVFP_EVERY_CALL never runs out by itself and has to be replaced or cleared.
    ASSERT_EQ(S_OK, m_standIn.Script(QVFP_ENTRY_DOES_SECRET_EXIST, QVFP_OUTCOME_FAIL, E_FAIL, 2));
    EXPECT_EQ(E_FAIL, exists());
    EXPECT_EQ(E_FAIL, exists());
    EXPECT_EQ(1, exists());
    ASSERT_EQ(S_OK, m_standIn.Script(QVFP_ENTRY_DOES_SECRET_EXIST, QVFP_OUTCOME_FAIL, E_FAIL, QVFP_EVERY_CALL));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(E_FAIL, exists());
    ASSERT_EQ(S_OK, m_standIn.Script(QVFP_ENTRY_DOES_SECRET_EXIST, QVFP_OUTCOME_FAIL, E_FAIL, 0));
    EXPECT_EQ(1, exists()) << "count 0 clears";
    // The cancel outcome brings its own result: S_OK is passed as the code, yet the call returns
    // QVFP_E_CANCELLED.
    ASSERT_EQ(S_OK, m_standIn.Script(QVFP_ENTRY_DOES_SECRET_EXIST, QVFP_OUTCOME_CANCEL, S_OK, 1));
    EXPECT_EQ(QVFP_E_CANCELLED, exists());

    struct Refused {
        LONG entry, outcome, count;
    };
    // Each row is wrong in one respect: an entry number this generation does not have, an unknown
    // outcome, an outcome that the entry point does not support, or a negative count that is not
    // QVFP_EVERY_CALL.
    const Refused refused[] = {
        {20, QVFP_OUTCOME_FAIL, 1},                                   // a legacy entry point
        {0, QVFP_OUTCOME_FAIL, 1},
        {QVFP_ENTRY_INIT, 99, 1},
        {QVFP_ENTRY_WRITE_SECRET_CONTENT, QVFP_OUTCOME_ACCEPT, 1},
        {QVFP_ENTRY_VERIFY_USER_UI, QVFP_OUTCOME_UNTIL_VERIFIED, 1},
        {QVFP_ENTRY_INIT, QVFP_OUTCOME_FAIL, -2},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(testing::Message() << r.entry << "/" << r.outcome << "/" << r.count);
        EXPECT_EQ(E_INVALIDARG, m_standIn.Script(r.entry, r.outcome, E_FAIL, r.count));
    }
    // An unknown entry is told apart from one that was not called yet, whose count would be 0.
    EXPECT_EQ(-1, m_standIn.CallCount(20));
    EXPECT_EQ(E_INVALIDARG, m_standIn.ScriptEntry(-1, E_FAIL));
    // The index 0 is fine, so it is the code that is refused: an entry script takes a failure and
    // no success code. In the line before, the negative index is what is wrong.
    EXPECT_EQ(E_INVALIDARG, m_standIn.ScriptEntry(0, S_OK));
}

TEST_F(FingerprintStandInTest, AHeldCallWaitsUntilReleased) {
    ASSERT_EQ(S_OK, m_standIn.Script(QVFP_ENTRY_DOES_SECRET_EXIST, QVFP_OUTCOME_HOLD));
    std::atomic<bool> done{false};
    std::atomic<HRESULT> result{E_FAIL};
    // The held call blocks its thread, so it needs one of its own, or nobody would be left to
    // release it. The result is stored before done, so whoever sees done set also sees the final
    // result.
    std::thread caller([&] {
        result = m_service.exists(m_sid.c_str(), QVFP_FORM_SID, L"Nothing");
        done = true;
    });
    // A call is counted as it comes in, not when it returns, so this wait ends while the call is
    // still held. Only then does a false done, after the pause, mean anything.
    EXPECT_TRUE(m_standIn.WaitForCalls(QVFP_ENTRY_DOES_SECRET_EXIST, 1, 5000));
    ::Sleep(100);
    EXPECT_FALSE(done.load());
    m_standIn.ReleaseHeld();
    EXPECT_TRUE(qvtest::WaitUntil([&] { return done.load(); }, 5000));
    // The thread uses locals of this test by reference, so it must have ended before they go.
    // Destroying a thread object that is still joinable would end the process.
    caller.join();  // released, or ended by the stand-in's own bound
    EXPECT_EQ(0, result.load()) << "then served as by default";
}

TEST_F(FingerprintStandInTest, WritesScriptedToWaitForAVerificationTakeOneVerificationEach) {
    for (HRESULT code : {QVFP_E_NOT_FOUND, QVFP_E_NOT_AUTHENTICATED}) {
        SCOPED_TRACE(testing::Message() << std::hex << code);
        // The second round uses the same names and expects "A" to be missing at first, so what the
        // round before stored has to go.
        ASSERT_EQ(S_OK, m_standIn.ClearSecrets());
        QVFP_HANDLE handle = Handle(false);
        ASSERT_EQ(S_OK, m_standIn.Script(QVFP_ENTRY_WRITE_SECRET_CONTENT, QVFP_OUTCOME_UNTIL_VERIFIED, code,
                                         QVFP_EVERY_CALL));
        // The script is active for every call, but the handle has not been verified yet, so the
        // write gets the scripted code and stores nothing.
        EXPECT_EQ(code, Write(handle, L"A", kContent));
        EXPECT_EQ(std::nullopt, m_standIn.ReadSecret(m_sid, L"A"));
        for (const wchar_t* name : {L"A", L"B", L"C"}) {
            ASSERT_EQ(S_OK, m_standIn.Script(QVFP_ENTRY_VERIFY_USER_UI, QVFP_OUTCOME_ACCEPT));
            ASSERT_EQ(S_OK, m_service.verify(nullptr, nullptr, nullptr, handle));
            EXPECT_EQ(S_OK, Write(handle, name, kContent));
            // One verification pays for one write. For each name the sequence is verify, a write
            // that works, and a write that fails with the code again, although the handle itself
            // was verified.
            EXPECT_EQ(code, Write(handle, name, kContent)) << "the verification was used up";
            EXPECT_EQ(kContent, m_standIn.ReadSecret(m_sid, name));
        }
        // Takes back the script that would otherwise last for every call, so the next write is
        // answered without it.
        m_standIn.Script(QVFP_ENTRY_WRITE_SECRET_CONTENT, QVFP_OUTCOME_DEFAULT);
        EXPECT_EQ(S_OK, Write(handle, L"D", kContent)) << "unscripted, a write needs no verification";
        m_service.destroy(handle);
    }
}

TEST_F(FingerprintStandInTest, ABunchReadFillsEveryEntryAndAScriptedEntryFails) {
    const std::vector<BYTE> a = {'a'}, empty, c = {'c', 0, 'c'};
    ASSERT_EQ(S_OK, m_standIn.PutSecret(m_sid, L"A", a));
    ASSERT_EQ(S_OK, m_standIn.PutSecret(m_sid, L"Empty", empty));
    ASSERT_EQ(S_OK, m_standIn.PutSecret(m_sid, L"C", c));
    QVFP_HANDLE handle = Handle();
    HRESULT hr = E_FAIL;

    // A missing secret does not fail the whole call: the bunch returns S_OK and entry 1 alone
    // carries QVFP_E_NOT_FOUND. Callers therefore have to look at each status and not just at the
    // result.
    std::vector<Filled> filled = ReadBunch(handle, {L"A", L"Missing", L"Empty", L"C"}, &hr);
    ASSERT_EQ(S_OK, hr);
    ASSERT_EQ(4u, filled.size());
    EXPECT_EQ(S_OK, filled[0].status);
    EXPECT_EQ(a, filled[0].bytes);
    EXPECT_EQ(QVFP_E_NOT_FOUND, filled[1].status);
    EXPECT_FALSE(filled[1].data);
    EXPECT_EQ(S_OK, filled[2].status);
    EXPECT_TRUE(filled[2].data) << "a block also for an empty content";
    EXPECT_EQ(c, filled[3].bytes);

    // The index counts from 0 within the next bunch, so 1 hits "C", the middle of three names. Its
    // neighbours are still read, which shows that the failure does not stop the loop.
    ASSERT_EQ(S_OK, m_standIn.ScriptEntry(1, E_ACCESSDENIED));
    filled = ReadBunch(handle, {L"A", L"C", L"A"}, &hr);
    ASSERT_EQ(S_OK, hr);
    EXPECT_EQ(a, filled[0].bytes);
    EXPECT_EQ(E_ACCESSDENIED, filled[1].status);
    EXPECT_FALSE(filled[1].data);
    EXPECT_EQ(a, filled[2].bytes);
    // Index 1 is "C" again, now without a script, so its content comes back.
    filled = ReadBunch(handle, {L"A", L"C"}, &hr);
    EXPECT_EQ(c, filled[1].bytes) << "the entry script is used up";

    // A null BSTR is the empty name; the log shows the names and that one was null.
    ASSERT_EQ(S_OK, m_standIn.PutSecret(m_sid, L"", c));
    filled = ReadBunch(handle, {nullptr, L"A"}, &hr);
    EXPECT_EQ(c, filled[0].bytes);
    // The helper freed two entries after the read, so the last two records are frees and the bunch
    // read is third from the end. With another number of names this offset changes.
    const QVFPCallRecord record = m_standIn.Log()[m_standIn.Log().size() - 3];
    EXPECT_EQ(QVFP_ENTRY_READ_SECRET_CONTENT_EX, record.entry);
    // The names are joined by a line feed. An empty first name and "A" give "\nA", which looks the
    // same for a null and for an empty BSTR, so the flag checked below is what tells them apart.
    EXPECT_EQ(std::wstring(L"\nA"), record.name);
    EXPECT_EQ(2u, record.count);
    EXPECT_NE(0u, record.flags & QVFP_CALL_NULL_NAME);
    EXPECT_EQ(0, m_standIn.Status().liveBlocks);
    m_service.destroy(handle);
}

TEST_F(FingerprintStandInTest, EntriesThatAreNotZeroedOnEntryShowInTheLog) {
    ASSERT_EQ(S_OK, m_standIn.PutSecret(m_sid, L"A", kContent));
    QVFP_HANDLE handle = Handle();
    qv::unique_bstr name(::SysAllocString(L"A"));
    // The status carries a leftover failure, as an entry reused without clearing would. The read
    // still works, and the log alone shows it.
    SecretBunchEntry entry{name.get(), E_FAIL, 0, nullptr};
    ASSERT_EQ(S_OK, m_service.readEx(handle, 1, &entry));
    m_service.free(entry.data);
    // The free is the last record and the read the one before it, hence size minus 2.
    EXPECT_NE(0u, m_standIn.Log()[m_standIn.Log().size() - 2].flags & QVFP_CALL_DIRTY_ENTRY);
    // The whole entry is rebuilt, which also drops the data pointer to the block just freed.
    // Resetting the status alone would leave it dirty.
    entry = SecretBunchEntry{name.get(), 0, 0, nullptr};
    ASSERT_EQ(S_OK, m_service.readEx(handle, 1, &entry));
    m_service.free(entry.data);
    EXPECT_EQ(0u, m_standIn.Log()[m_standIn.Log().size() - 2].flags & QVFP_CALL_DIRTY_ENTRY);
    m_service.destroy(handle);
}

TEST_F(FingerprintStandInTest, TheInfoCarriesTheCredentialBitsAVerificationGranted) {
    // Single bits, several at once and none at all. The last value shows that a handle can be
    // verified although it carries no credential bits, so 0 does not by itself mean unverified.
    for (DWORD bits : {QVFP_CREDENTIAL_PASSWORD, QVFP_CREDENTIAL_FINGERPRINT, QVFP_CREDENTIAL_THIRD_KIND, 0x7u, 0u}) {
        SCOPED_TRACE(bits);
        ASSERT_EQ(S_OK, m_standIn.SetCredentialBits(bits));
        QVFP_HANDLE handle = Handle(false);
        // A junk start value, so that the 0 expected next must come from the info block and not
        // from this variable.
        DWORD got = 0xBDBDBDBD;
        ASSERT_EQ(S_OK, Credentials(handle, &got));
        EXPECT_EQ(0u, got) << "unverified";
        ASSERT_EQ(S_OK, m_standIn.Script(QVFP_ENTRY_VERIFY_USER_UI, QVFP_OUTCOME_ACCEPT));
        ASSERT_EQ(S_OK, m_service.verify(nullptr, nullptr, nullptr, handle));
        ASSERT_EQ(S_OK, Credentials(handle, &got));
        // The bits were set before the verification and show up in the info block only after it.
        // The same handle reported 0 a moment ago.
        EXPECT_EQ(bits, got);
        void* info = nullptr;
        ASSERT_EQ(S_OK, m_service.info(handle, 0, &info));
        // Looks at the same block through its type, which ties the raw offset used by Credentials
        // to the declared struct.
        const auto* block = static_cast<const QVFP_AUTH_INFO*>(info);
        EXPECT_EQ(sizeof(QVFP_AUTH_INFO), block->cbSize);
        EXPECT_EQ(1u, block->verified);
        m_service.free(info);
        m_service.destroy(handle);
    }
}

TEST_F(FingerprintStandInTest, OneAllocatorTellsWhetherABlockCameBackZeroed) {
    ASSERT_EQ(S_OK, m_standIn.PutSecret(m_sid, L"A", kContent));
    QVFP_HANDLE handle = Handle();
    // Taken after the handle was made, so the numbers at the end are differences caused by this
    // test's own blocks.
    const QVFPStatus before = m_standIn.Status();

    QVFP_BLOB blob{};
    ASSERT_EQ(S_OK, m_service.read(handle, L"A", &blob));
    EXPECT_EQ(QVFP_BLOCK_LIVE, m_standIn.BlockState(blob.pbData));
    m_service.free(blob.pbData);
    // The pointer is used here only to ask for the block's state and is never read through, as the
    // memory is no longer the caller's.
    EXPECT_EQ(QVFP_BLOCK_FREED_DIRTY, m_standIn.BlockState(blob.pbData));

    ASSERT_EQ(S_OK, m_service.read(handle, L"A", &blob));
    ::SecureZeroMemory(blob.pbData, blob.cbData);
    // The bytes were wiped just before, over the full length in cbData, so the same free now
    // records a zeroed block. Wiping must come before the free, since the block may not be touched
    // afterwards.
    m_service.free(blob.pbData);
    EXPECT_EQ(QVFP_BLOCK_FREED_ZEROED, m_standIn.BlockState(blob.pbData));

    // Bunch data and the info block go back through the same free.
    qv::unique_bstr name(::SysAllocString(L"A"));
    SecretBunchEntry entry{name.get(), 0, 0, nullptr};
    ASSERT_EQ(S_OK, m_service.readEx(handle, 1, &entry));
    void* info = Block(handle);
    ::SecureZeroMemory(entry.data, entry.size);
    m_service.free(entry.data);
    m_service.free(info);
    EXPECT_EQ(QVFP_BLOCK_FREED_ZEROED, m_standIn.BlockState(entry.data));
    EXPECT_EQ(QVFP_BLOCK_FREED_DIRTY, m_standIn.BlockState(info));

    // Null is ignored; a pointer it never handed out, and a second free, are counted and
    // left alone.
    m_service.free(nullptr);
    auto* foreign = static_cast<BYTE*>(::HeapAlloc(::GetProcessHeap(), 0, 16));
    ASSERT_NE(nullptr, foreign);
    ::FillMemory(foreign, 16, 0x5A);
    m_service.free(foreign);
    EXPECT_EQ(std::vector<BYTE>(16, 0x5A), std::vector<BYTE>(foreign, foreign + 16)) << "neither wiped nor freed";
    ::HeapFree(::GetProcessHeap(), 0, foreign);  // still ours to free
    // The second free of this block. It must change nothing but the count of bad frees.
    m_service.free(info);

    const QVFPStatus after = m_standIn.Status();
    // Four blocks were handed out: two reads, one bunch entry and the info block. Two came back
    // zeroed, the second read and the bunch entry. The first read is the one dirty secret. The
    // foreign pointer and the repeated free make two bad frees, and the null adds nothing.
    EXPECT_EQ(before.blocksHanded + 4, after.blocksHanded);
    EXPECT_EQ(before.blocksFreed + 4, after.blocksFreed);
    EXPECT_EQ(before.freedZeroed + 2, after.freedZeroed);
    EXPECT_EQ(before.secretsFreedDirty + 1, after.secretsFreedDirty) << "the info block holds no secret";
    EXPECT_EQ(before.badFrees + 2, after.badFrees);
    EXPECT_EQ(0, after.liveBlocks);
    m_service.destroy(handle);
}

TEST_F(FingerprintStandInTest, TheLogKeepsNamesAndKeyArgumentsInOrderAndNoSecretBytes) {
    QVFP_HANDLE handle = Handle(false);
    ASSERT_EQ(S_OK, Write(handle, L"Mail", kContent));
    ASSERT_EQ(S_OK, m_standIn.Script(QVFP_ENTRY_VERIFY_USER_UI, QVFP_OUTCOME_ACCEPT));
    // No window has this value. That does no harm because the verification is answered by the
    // script, so the value is merely logged and never used as an owner.
    const HWND window = reinterpret_cast<HWND>(static_cast<UINT_PTR>(0x1234));
    ASSERT_EQ(S_OK, m_service.verify(window, L"Caption", L"Prompt", handle));
    std::vector<BYTE> content;
    ASSERT_EQ(S_OK, Read(handle, L"Mail", &content));

    const std::vector<QVFPCallRecord> log = m_standIn.Log();
    // Init, create, write, verify, read and free make six. It is an ASSERT because the lines below
    // index up to 5. Index 0 is the init of SetUp.
    ASSERT_EQ(6u, log.size());
    EXPECT_EQ(QVFP_ENTRY_CREATE_AUTHENTICATION, log[1].entry);
    EXPECT_EQ(m_sid, log[1].user);
    EXPECT_EQ(QVFP_FORM_SID, log[1].form);
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(handle), log[1].handle) << "the handle handed out";
    EXPECT_EQ(::GetCurrentThreadId(), log[1].threadId);
    EXPECT_EQ(QVFP_ENTRY_WRITE_SECRET_CONTENT, log[2].entry);
    EXPECT_EQ(std::wstring(L"Mail"), log[2].name);
    EXPECT_EQ(kContent.size(), log[2].size);
    // The write came before the verification and the read after it, on the same handle, so the
    // flag shows the state at the time of each call.
    EXPECT_EQ(0u, log[2].flags & QVFP_CALL_VERIFIED);
    EXPECT_EQ(S_OK, log[2].result);
    EXPECT_EQ(QVFP_ENTRY_VERIFY_USER_UI, log[3].entry);
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(window), log[3].window);
    EXPECT_EQ(std::wstring(L"Caption"), log[3].caption);
    EXPECT_EQ(std::wstring(L"Prompt"), log[3].text);
    EXPECT_EQ(0u, log[3].flags & QVFP_CALL_WINDOW) << "accepted by the script";
    EXPECT_EQ(QVFP_ENTRY_READ_SECRET_CONTENT, log[4].entry);
    EXPECT_NE(0u, log[4].flags & QVFP_CALL_VERIFIED);
    EXPECT_EQ(kContent.size(), log[4].size);
    EXPECT_EQ(QVFP_ENTRY_BUFFER_FREE, log[5].entry);
    for (const QVFPCallRecord& record : log) {
        const BYTE* bytes = reinterpret_cast<const BYTE*>(&record);
        // Searches the raw bytes of the whole record, including fields this test does not know by
        // name. std::search returns the end of the range when nothing is found, so equality with
        // the end means the content is absent.
        EXPECT_EQ(bytes + sizeof(record),
                  std::search(bytes, bytes + sizeof(record), kContent.begin(), kContent.end()));
    }
    EXPECT_EQ(6, m_standIn.Export<LONG(WINAPI*)()>("QVFPStandInLogSize")());
    QVFPCallRecord none{};
    none.entry = 77;
    // Six records have the indexes 0 to 5, so 6 is one past the last. The answer is S_FALSE, a
    // success code, and the record is cleared: the 77 put in beforehand becomes 0.
    EXPECT_EQ(S_FALSE, m_standIn.Export<HRESULT(WINAPI*)(LONG, QVFPCallRecord*)>("QVFPStandInLogEntry")(6, &none));
    EXPECT_EQ(0, none.entry);
    m_service.destroy(handle);
}

TEST_F(FingerprintStandInTest, TheLogKeepsTheLatestCallsAndCountsTheDroppedOnes) {
    // Together with the init of SetUp these are QVFP_LOG_LIMIT + 11 calls, 11 more than the log
    // can hold.
    for (int i = 0; i < QVFP_LOG_LIMIT + 10; ++i) m_service.exists(m_sid.c_str(), QVFP_FORM_SID, L"X");
    using LogEntryFn = HRESULT(WINAPI*)(LONG, QVFPCallRecord*);
    const auto entryAt = m_standIn.Export<LogEntryFn>("QVFPStandInLogEntry");
    QVFPCallRecord record{};
    // The size counts dropped calls too, and an index keeps meaning the same call for good.
    // Indexes 0 to 10, the init and ten exists calls, are gone, and 11 is the oldest record left.
    EXPECT_EQ(QVFP_LOG_LIMIT + 11, m_standIn.Export<LONG(WINAPI*)()>("QVFPStandInLogSize")());
    EXPECT_EQ(S_FALSE, entryAt(10, &record)) << "dropped";
    EXPECT_EQ(S_OK, entryAt(11, &record));
    EXPECT_EQ(QVFP_ENTRY_DOES_SECRET_EXIST, record.entry);
    EXPECT_EQ(static_cast<size_t>(QVFP_LOG_LIMIT), m_standIn.Log().size());
}

// The log, handles and blocks the stand-in keeps are in a heap of its own, whose size the
// status tells: the rest of the process's heap is its caller's. 2,560 calls (over 5 MB of
// records, 512 handles and blocks) leave the rest within a few KB.
TEST_F(FingerprintStandInTest, ItsRecordsLiveInAHeapOfTheirOwnWhoseSizeTheStatusTells) {
    constexpr int kRounds = 512;  // five calls each: create, verify, info, free, destroy
    const SIZE_T recordsBefore = m_standIn.Status().recordBytes;
    const SIZE_T restBefore = qvtest::BusyHeapBytes() - recordsBefore;
    const SIZE_T processHeapBefore = qvtest::BusyHeapBytes(::GetProcessHeap());
    EXPECT_LT(0u, recordsBefore);
    for (int i = 0; i < kRounds; ++i) {
        QVFP_HANDLE handle = Handle();
        // Block and handle are given back in every round, so what is still held at the end is the
        // records and not unreleased objects.
        m_service.free(Block(handle));
        m_service.destroy(handle);
    }
    const SIZE_T recordsAfter = m_standIn.Status().recordBytes;
    const SIZE_T restAfter = qvtest::BusyHeapBytes() - recordsAfter;
    // Five calls in each of 512 rounds give 2,560 log records, and the heap must have grown by at
    // least their size. Records about handles and blocks may come on top.
    EXPECT_LE(recordsBefore + 5 * kRounds * sizeof(QVFPCallRecord), recordsAfter);
    // The allowance of 16 KB is added to the value before, not taken from the difference. The
    // sizes are unsigned, and a remainder that shrank would make the difference wrap to a huge
    // number.
    EXPECT_GT(restBefore + 16 * 1024, restAfter) << "records outside their heap: " << restAfter - restBefore;
    EXPECT_GT(processHeapBefore + 16 * 1024, qvtest::BusyHeapBytes(::GetProcessHeap())) << "records in the process heap";
}

TEST_F(FingerprintStandInTest, AResetClearsScriptsCountsAndLogButKeepsWhatTheCallerHolds) {
    ASSERT_EQ(S_OK, m_standIn.PutSecret(m_sid, L"Kept", kContent));
    QVFP_HANDLE handle = Handle();
    void* block = Block(handle);
    ASSERT_EQ(S_OK, m_standIn.Script(QVFP_ENTRY_DOES_SECRET_EXIST, QVFP_OUTCOME_FAIL, E_FAIL, QVFP_EVERY_CALL));
    ASSERT_EQ(S_OK, m_standIn.SetCredentialBits(0x4));
    ASSERT_EQ(S_OK, m_standIn.Export<HRESULT(WINAPI*)()>("QVFPStandInReset")());

    // The calls counted are cleared, but the initialisation itself is not, as the status below
    // still shows an initCount of 1. These two checks come before any further service call, which
    // would start filling the log again.
    EXPECT_EQ(0, m_standIn.CallCount(QVFP_ENTRY_INIT));
    EXPECT_TRUE(m_standIn.Log().empty());
    EXPECT_EQ(1, m_service.exists(m_sid.c_str(), QVFP_FORM_SID, L"Kept")) << "script gone, secret kept";
    EXPECT_EQ(2, m_standIn.HandleState(reinterpret_cast<UINT_PTR>(handle)));
    EXPECT_EQ(QVFP_BLOCK_LIVE, m_standIn.BlockState(block));
    const QVFPStatus status = m_standIn.Status();
    EXPECT_EQ(1, status.initCount);
    EXPECT_EQ(1, status.liveHandles);
    EXPECT_EQ(1, status.liveBlocks);
    // The totals start over while the live numbers go on, so the one block still out is live but
    // no longer counted as handed out. The two cannot be balanced against each other across a
    // reset.
    EXPECT_EQ(0, status.blocksHanded);
    QVFP_HANDLE second = Handle();
    DWORD bits = 0;
    ASSERT_EQ(S_OK, Credentials(second, &bits));
    // Asked of a handle verified after the reset, since the bits are those in force when the
    // verification takes place.
    EXPECT_EQ(QVFP_CREDENTIAL_FINGERPRINT, bits) << "the bits are back to their default";
    m_service.free(block);
    m_service.destroy(handle);
    m_service.destroy(second);
}

TEST_F(FingerprintStandInTest, SecretsAreStoredProtectedPerUser) {
    // A well-formed SID that need not belong to an account, which shows that secrets are kept
    // apart by the SID text passed in.
    const std::wstring other = L"S-1-5-21-1-2-3-1001";
    ASSERT_EQ(S_OK, m_standIn.PutSecret(m_sid, L"Mail", kContent));
    EXPECT_EQ(0, m_service.exists(other.c_str(), QVFP_FORM_SID, L"Mail"));
    ASSERT_EQ(S_OK, m_standIn.PutSecret(other, L"Mail", {'o'}));
    EXPECT_EQ(kContent, m_standIn.ReadSecret(m_sid, L"Mail"));
    EXPECT_EQ(std::vector<BYTE>{'o'}, m_standIn.ReadSecret(other, L"Mail"));
    // Another spelling of the same SID is the same user.
    std::wstring lower = m_sid;
    // Changes just the leading letter. Were users told apart by exact spelling, the secret would
    // not be found here.
    lower[0] = L's';
    EXPECT_EQ(1, m_service.exists(lower.c_str(), QVFP_FORM_SID, L"Mail"));

    qv::unique_hkey key;
    // The layout in the registry is one key for each user under the store key, with the secret's
    // name as the value name.
    const std::wstring userKey = std::wstring(QVFP_STANDIN_STORE_KEY) + L"\\" + m_sid;
    ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(HKEY_CURRENT_USER, userKey.c_str(), 0, KEY_READ, key.put()));
    BYTE stored[4096];
    DWORD size = sizeof(stored), type = 0;
    // The size goes in as the room in the buffer and comes out as the bytes stored. The searches
    // below must use this number, because the rest of the buffer is uninitialised.
    ASSERT_EQ(ERROR_SUCCESS, ::RegQueryValueExW(key.get(), L"Mail", nullptr, &type, stored, &size));
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
    // What is stored is longer than the content, so it is not the bare bytes, and the search below
    // makes sure that they do not appear inside it either.
    EXPECT_GT(size, kContent.size());
    EXPECT_EQ(stored + size, std::search(stored, stored + size, kContent.begin(), kContent.end()))
        << "not in the clear";

    ASSERT_EQ(S_OK, m_standIn.RemoveSecret(m_sid, L"Mail"));
    EXPECT_EQ(std::nullopt, m_standIn.ReadSecret(m_sid, L"Mail"));
    EXPECT_EQ(S_OK, m_standIn.RemoveSecret(m_sid, L"Mail")) << "removing what is missing";
    ASSERT_EQ(S_OK, m_standIn.ClearSecrets());
    EXPECT_EQ(std::nullopt, m_standIn.ReadSecret(other, L"Mail"));
    // Clearing removes the store key itself and not just its values, for each user at once. That
    // is why the other user's secret is gone too.
    EXPECT_EQ(static_cast<LONG>(ERROR_FILE_NOT_FOUND),
              ::RegOpenKeyExW(HKEY_CURRENT_USER, QVFP_STANDIN_STORE_KEY, 0, KEY_READ, key.put()));
}

TEST_F(FingerprintStandInTest, ThreadsWritingToANewUserAtOnceLoseNothing) {
    // Leaves no store behind, so the first writes of the threads compete to create it. That is the
    // moment at which one of them could lose its secret.
    ASSERT_EQ(S_OK, m_standIn.ClearSecrets());
    constexpr int kThreads = 4, kEach = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while the threads are
        // running. The rest is shared by reference and outlives them through the joins below.
        writers.emplace_back([&, t] {
            QVFP_HANDLE handle = nullptr;
            if (FAILED(m_service.create(m_sid.c_str(), QVFP_FORM_SID, &handle))) ++failures;
            for (int i = 0; i < kEach; ++i) {
                const std::wstring name = L"T" + std::to_wstring(t) + L"-" + std::to_wstring(i);
                // Length and value tell the writer and the round: "T2-3" holds four bytes of value
                // 2. A secret that ended up under another thread's name or was cut short would not
                // match.
                const std::vector<BYTE> content(static_cast<size_t>(i + 1), static_cast<BYTE>(t));
                if (Write(handle, name.c_str(), content) != S_OK) ++failures;
            }
            m_service.destroy(handle);
        });
    }
    // All threads have to be done before the failures and the store are looked at. After that, 4
    // times 10 secrets must be there.
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(0, failures.load());
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            const std::wstring name = L"T" + std::to_wstring(t) + L"-" + std::to_wstring(i);
            EXPECT_EQ(std::vector<BYTE>(static_cast<size_t>(i + 1), static_cast<BYTE>(t)),
                      m_standIn.ReadSecret(m_sid, name.c_str()))
                << qvtest::Narrow(name);
        }
    }
}

// The window, headless under the null driver, driven as a user would.
TEST_F(FingerprintStandInTest, TheWindowShowsCaptionPromptAndAccountAndOkOrCancelDecides) {
    const std::wstring userName = WindowsUserName();
    ASSERT_FALSE(userName.empty());
    qv::unique_any<HWND, ::DestroyWindow, qv::kPlainClose> owner(::CreateWindowExW(
        0, L"STATIC", L"owner", WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(owner);
    struct Case {
        const char* what;
        HWND parent;
        const wchar_t* caption;
        const wchar_t* prompt;
        int button;
        HRESULT expected;
    };
    const Case cases[] = {
        {"OK", nullptr, L"Sign in to Mail", L"Touch the sensor", IDOK, S_OK},
        {"Cancel", nullptr, L"Sign in to Mail", L"Touch the sensor", IDCANCEL, QVFP_E_CANCELLED},
        {"default texts", nullptr, nullptr, nullptr, IDOK, S_OK},
        {"over a window", owner.get(), L"Owned", L"Prompt", IDOK, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QVFP_HANDLE handle = Handle(false);
        std::wstring caption, prompt, account, service;
        HWND shownOwner = reinterpret_cast<HWND>(1);
        qvtest::SimulatedUser user([&] {
            HWND dialog = qvtest::WaitForDialog();
            if (!dialog) return;
            caption = qvtest::WindowText(dialog);
            prompt = qvtest::ItemText(dialog, QVFP_IDC_PROMPT);
            account = qvtest::ItemText(dialog, QVFP_IDC_USER);
            service = qvtest::ItemText(dialog, QVFP_IDC_SERVICE);
            shownOwner = ::GetWindow(dialog, GW_OWNER);
            qvtest::Press(dialog, c.button);
        });
        const HRESULT hr = m_service.verify(c.parent, c.caption, c.prompt, handle);
        user.Finish();
        EXPECT_FALSE(user.hadToCancel());
        EXPECT_EQ(c.expected, hr);
        EXPECT_EQ(c.caption ? c.caption : QVFP_DEFAULT_CAPTION, caption);
        EXPECT_EQ(c.prompt ? c.prompt : QVFP_DEFAULT_PROMPT, prompt);
        EXPECT_TRUE(account == userName || EndsWith(account, L"\\" + userName)) << qvtest::Narrow(account);
        EXPECT_EQ(L"Stand-in service: current generation, QVFPVerifyUserUI", service);
        EXPECT_EQ(c.parent, shownOwner);
        EXPECT_EQ(SUCCEEDED(c.expected) ? 2 : 1, m_standIn.HandleState(reinterpret_cast<UINT_PTR>(handle)));
        EXPECT_NE(0u, m_standIn.Log().back().flags & QVFP_CALL_WINDOW);
        m_service.destroy(handle);
    }
    EXPECT_EQ(4, m_standIn.Status().windowsShown);
    EXPECT_FALSE(qvtest::AnyDialogExists());
}

// The window holds no lock: while it is up, the caller's other threads go on, and a handle
// destroyed meanwhile makes the verification fail instead of verifying nothing.
TEST_F(FingerprintStandInTest, WhileTheWindowIsUpOtherCallsGoOn) {
    QVFP_HANDLE handle = Handle(false);
    std::atomic<bool> otherCallsReturned{false}, returnedWhileUp{false};
    qvtest::SimulatedUser user([&] {
        HWND dialog = qvtest::WaitForDialog();
        if (!dialog) return;
        std::atomic<bool> ended{false};
        // The calls come from a second thread and not from the simulated user itself. Should they
        // block, the user can still press the button and let everything end.
        std::thread other([&] {
            // The exists call must answer 0, and only then is the handle destroyed. Both happen
            // while the verification on the main thread still uses that handle.
            otherCallsReturned = m_service.exists(m_sid.c_str(), QVFP_FORM_SID, L"Nothing") == 0 &&
                                 m_service.destroy(handle) == S_OK;
            ended = true;
        });
        // Bounded: were the lock held, the calls would wait for the window.
        returnedWhileUp = qvtest::WaitUntil([&] { return ended.load(); }, 5000);
        // Pressed whether or not the other calls came back. Joining first would wait forever if
        // those calls were waiting for the window to close.
        qvtest::Press(dialog, IDOK);
        other.join();  // goes on once the window is closed, whatever happened
    });
    const HRESULT hr = m_service.verify(nullptr, nullptr, nullptr, handle);
    user.Finish();
    EXPECT_TRUE(returnedWhileUp.load());
    EXPECT_TRUE(otherCallsReturned.load());
    // The dialog was confirmed with OK, so the failure comes from looking at the handle again
    // after the window closed. A fixture handle would normally be destroyed here, but this one is
    // gone already.
    EXPECT_EQ(E_HANDLE, hr) << "the handle went while the window was up";
    EXPECT_EQ(0, m_standIn.HandleState(reinterpret_cast<UINT_PTR>(handle)));
}

TEST_F(FingerprintStandInTest, AScriptedVerificationShowsNoWindow) {
    for (LONG outcome : {QVFP_OUTCOME_ACCEPT, QVFP_OUTCOME_CANCEL}) {
        SCOPED_TRACE(outcome);
        QVFP_HANDLE handle = Handle(false);
        ASSERT_EQ(S_OK, m_standIn.Script(QVFP_ENTRY_VERIFY_USER_UI, outcome));
        // Texts are passed, yet the outcome comes from the script, and the state of the handle
        // follows it exactly as it does after a real button.
        EXPECT_EQ(outcome == QVFP_OUTCOME_ACCEPT ? S_OK : QVFP_E_CANCELLED,
                  m_service.verify(nullptr, L"c", L"t", handle));
        EXPECT_EQ(outcome == QVFP_OUTCOME_ACCEPT ? 2 : 1, m_standIn.HandleState(reinterpret_cast<UINT_PTR>(handle)));
        m_service.destroy(handle);
    }
    EXPECT_EQ(0, m_standIn.Status().windowsShown);
}

// Cross-process: what one process stores another reads, also when two store at once
// for a user nobody stored for before.
void WriteFromChild(const wchar_t* name) {
    // The child loads the libraries itself by full path, QVFPApi.dll before its companion. The
    // service table below is declared after the two module owners, so it never outlives them.
    const std::wstring folder = qvtest::FingerprintStandInFolder();
    qv::unique_hmodule api(::LoadLibraryW((folder + L"\\QVFPApi.dll").c_str()));
    qv::unique_hmodule ui(::LoadLibraryW((folder + L"\\QVFPApiUI.dll").c_str()));
    ASSERT_TRUE(api && ui);
    Service service(api.get(), ui.get());
    ASSERT_TRUE(service.complete());
    ASSERT_EQ(S_OK, service.init());
    QVFP_HANDLE handle = nullptr;
    ASSERT_EQ(S_OK, service.create(qvtest::CurrentUserSid().c_str(), QVFP_FORM_SID, &handle));
    const std::wstring text = std::wstring(L"from ") + name;
    // The length is in bytes without the terminating zero. "from First" has 10 characters, and at
    // 2 bytes each on Windows that makes 20.
    QVFP_BLOB blob{static_cast<DWORD>(text.size() * sizeof(wchar_t)),
                   reinterpret_cast<BYTE*>(const_cast<wchar_t*>(text.data()))};
    // Twenty names for each child, "First0" to "First19" or the same with "Second". The names of
    // the two children never meet, so a lost secret cannot be explained by one overwriting the
    // other.
    for (int i = 0; i < 20; ++i) {
        const std::wstring numbered = name + std::to_wstring(i);
        EXPECT_EQ(S_OK, service.write(handle, numbered.c_str(), &blob));
    }
    EXPECT_EQ(S_OK, service.destroy(handle));
    EXPECT_EQ(S_OK, service.term());
}

TEST(FingerprintProcesses, Child_WritesFirst) {
    // In an ordinary run this test skips itself. It does its work only when its parent test starts
    // it in a process of its own.
    if (!qvtest::IsChild()) GTEST_SKIP() << "run by SecretsOutliveTheProcessThatStoredThem";
    WriteFromChild(L"First");
}
TEST(FingerprintProcesses, Child_WritesSecond) {
    if (!qvtest::IsChild()) GTEST_SKIP() << "run by SecretsOutliveTheProcessThatStoredThem";
    WriteFromChild(L"Second");
}
TEST(FingerprintProcesses, Child_VerifiesAsTheEnvironmentSays) {
    if (!qvtest::IsChild()) GTEST_SKIP() << "run by TheEnvironmentAnswersEveryVerificationOfAProcess";
    FingerprintStandIn standIn(FpGeneration::Current, false);
    ASSERT_TRUE(standIn.ok());
    Service service(standIn);
    ASSERT_EQ(S_OK, service.init());
    // The buffer starts empty and stays so when the variable is not set. Anything but "accept"
    // then counts as an expected cancellation below.
    wchar_t answer[16] = L"";
    ::GetEnvironmentVariableW(L"QVFP_STANDIN_VERIFY", answer, 16);
    // Three rounds, since the answer from the environment has to hold for each verification and
    // must not be used up like a script.
    for (int i = 0; i < 3; ++i) {
        QVFP_HANDLE handle = nullptr;
        ASSERT_EQ(S_OK, service.create(qvtest::CurrentUserSid().c_str(), QVFP_FORM_SID, &handle));
        EXPECT_EQ(std::wstring(answer) == L"accept" ? S_OK : QVFP_E_CANCELLED,
                  service.verify(nullptr, nullptr, nullptr, handle));
        service.destroy(handle);
    }
    EXPECT_EQ(0, standIn.Status().windowsShown);
    // A script still comes first.
    QVFP_HANDLE handle = nullptr;
    ASSERT_EQ(S_OK, service.create(qvtest::CurrentUserSid().c_str(), QVFP_FORM_SID, &handle));
    // The environment answers accept or cancel, neither of which gives E_ACCESSDENIED, so this
    // code can come from the script alone.
    standIn.Script(QVFP_ENTRY_VERIFY_USER_UI, QVFP_OUTCOME_FAIL, E_ACCESSDENIED);
    EXPECT_EQ(E_ACCESSDENIED, service.verify(nullptr, nullptr, nullptr, handle));
    service.destroy(handle);
    service.term();
}

TEST_F(FingerprintStandInTest, SecretsOutliveTheProcessThatStoredThem) {
    // Removes the store before the children start, so that both find none and create it at the
    // same time.
    ASSERT_EQ(S_OK, m_standIn.ClearSecrets());
    const std::vector<qvtest::ChildResult> children = qvtest::RunChildTestsTogether(
        {"FingerprintProcesses.Child_WritesFirst", "FingerprintProcesses.Child_WritesSecond"}, {}, 60000);
    for (const qvtest::ChildResult& child : children) EXPECT_TRUE(qvtest::Passed(child));
    // The children wrote with unverified handles, but reading needs a verified one.
    QVFP_HANDLE handle = Handle();
    for (const wchar_t* name : {L"First", L"Second"}) {
        const std::wstring text = std::wstring(L"from ") + name;
        // The child stored the memory of a wide string, so the expected bytes are the same memory
        // without the terminating zero.
        const std::vector<BYTE> expected(reinterpret_cast<const BYTE*>(text.data()),
                                         reinterpret_cast<const BYTE*>(text.data() + text.size()));
        for (int i = 0; i < 20; ++i) {
            const std::wstring numbered = name + std::to_wstring(i);
            SCOPED_TRACE(qvtest::Narrow(numbered));
            std::vector<BYTE> content;
            ASSERT_EQ(S_OK, Read(handle, numbered.c_str(), &content));
            EXPECT_EQ(expected, content);
        }
    }
    m_service.destroy(handle);
}

TEST_F(FingerprintStandInTest, TheEnvironmentAnswersEveryVerificationOfAProcess) {
    // Each answer gets a child of its own with the variable in its environment, so this process
    // keeps its own environment and the two answers cannot mix.
    for (const wchar_t* answer : {L"accept", L"cancel"}) {
        SCOPED_TRACE(qvtest::Narrow(answer));
        EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest("FingerprintProcesses.Child_VerifiesAsTheEnvironmentSays",
                                                        {{L"QVFP_STANDIN_VERIFY", answer}}, 60000)));
    }
}

// How the companion finds its QVFPApi.dll: the one already loaded, by name, even when the
// current folder holds another file of that name (the component loads both by full path,
// QVFPApi.dll first).
TEST(FingerprintProcesses, Child_TheCompanionBindsTheLoadedApiLibrary) {
    if (!qvtest::IsChild()) GTEST_SKIP() << "run by TheCompanionSharesTheStateOfTheLoadedApiLibrary";
    const std::wstring folder = qvtest::FingerprintStandInFolder();
    qvtest::ScratchFolder decoy(L"qvfp-decoy-");
    ASSERT_TRUE(qvtest::CopyFingerprintStandIn(FpGeneration::Current, decoy.path(), false));
    // Makes sure that the decoy folder holds a library of the right name and no companion. Without
    // the file there, the test would pass without having tried anything.
    ASSERT_EQ(std::vector<std::wstring>{L"QVFPApi.dll"}, decoy.Files());
    // From here on a search by bare name could find the decoy. The test moves the current folder
    // elsewhere at its end, because Windows does not delete a folder that is a process's current
    // one.
    ASSERT_TRUE(::SetCurrentDirectoryW(decoy.path().c_str()));
    qv::unique_hmodule api(::LoadLibraryW((folder + L"\\QVFPApi.dll").c_str()));
    qv::unique_hmodule ui(::LoadLibraryW((folder + L"\\QVFPApiUI.dll").c_str()));
    ASSERT_TRUE(api && ui);
    EXPECT_EQ(nullptr, ::GetModuleHandleW(decoy.File(L"QVFPApi.dll").c_str())) << "the decoy was not loaded";
    Service service(api.get(), ui.get());
    ASSERT_EQ(S_OK, service.init());
    QVFP_HANDLE handle = nullptr;
    ASSERT_EQ(S_OK, service.create(qvtest::CurrentUserSid().c_str(), QVFP_FORM_SID, &handle));
    using ScriptFn = HRESULT(WINAPI*)(LONG, LONG, HRESULT, LONG);
    auto script = Service::Bind<ScriptFn>(api.get(), "QVFPStandInScript");
    ASSERT_EQ(S_OK, script(QVFP_ENTRY_VERIFY_USER_UI, QVFP_OUTCOME_ACCEPT, S_OK, 1));
    // The handle and the script were both given to the api library, while the call goes to the
    // companion. A companion bound to a second copy would know neither and could not return S_OK
    // here.
    EXPECT_EQ(S_OK, service.verify(nullptr, nullptr, nullptr, handle)) << "a handle of the same state";
    EXPECT_EQ(S_OK, service.destroy(handle));
    EXPECT_EQ(S_OK, service.term());
    ::SetCurrentDirectoryW(qvtest::TempFolder().c_str());
}

// What the helper's PATH gives a child: the generation's libraries by bare name.
TEST(FingerprintProcesses, Child_FindsTheGenerationOnItsPath) {
    if (!qvtest::IsChild()) GTEST_SKIP() << "run by AChildWithThePathFindsTheGenerationByName";
    const std::wstring folder = qvtest::FingerprintStandInFolder();
    for (const wchar_t* name : {L"QVFPApi.dll", L"QVFPApiUI.dll"}) {
        SCOPED_TRACE(qvtest::Narrow(name));
        qv::unique_hmodule module(::LoadLibraryW(name));
        ASSERT_TRUE(module);
        // Loading by bare name shows just that some library was found. Comparing the full path
        // shows that it was the one in the generation's folder.
        EXPECT_EQ(0, ::CompareStringOrdinal(qvtest::ModuleFile(module.get()).c_str(), -1,
                                            (folder + L"\\" + name).c_str(), -1, TRUE) -
                         CSTR_EQUAL);
    }
}

TEST(FingerprintStandInLoading, AChildWithThePathFindsTheGenerationByName) {
    EXPECT_TRUE(qvtest::Passed(qvtest::RunChildTest("FingerprintProcesses.Child_FindsTheGenerationOnItsPath",
                                                    {qvtest::PathWith(FpGeneration::Current)}, 60000)));
}

TEST(FingerprintStandInLoading, TheCompanionSharesTheStateOfTheLoadedApiLibrary) {
    EXPECT_TRUE(qvtest::Passed(
        qvtest::RunChildTest("FingerprintProcesses.Child_TheCompanionBindsTheLoadedApiLibrary", {}, 60000)));
}

// The helper: the marker in the views a test asks for, and the generation's PATH.
TEST_F(FingerprintStandInTest, TheHelperSetsTheMarkerInTheViewsAskedForAndRemovesIt) {
    // True when the value exists in the given registry view and is a string. No buffer is passed,
    // so the query gives the type and leaves the content out. A missing key and a missing value
    // both count as not present.
    auto present = [](REGSAM view) {
        qv::unique_hkey key;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, qvtest::FingerprintMarkerKey(FpGeneration::Current), 0,
                            KEY_READ | view, key.put()) != ERROR_SUCCESS)
            return false;
        DWORD type = 0;
        return ::RegQueryValueExW(key.get(), L"CQVUsers", nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS &&
               type == REG_SZ;
    };
    // In a Wow64 prefix the 32-bit and the 64-bit view are separate. Elsewhere both flags lead to
    // the same key, so a marker set in one is seen in both.
    const bool twoViews = qvtest::ExpectedPrefix() == qvtest::Prefix::Wow64;
    struct Case {
        unsigned views;
        bool own, wide;
    };
    // With two views, kMarkerOwnView gives true for the 32-bit view and false for the 64-bit one.
    // With a single view twoViews is false and the same row expects true twice.
    const Case cases[] = {{qvtest::kMarkerOwnView, true, !twoViews},
                          {qvtest::kMarker64View, !twoViews, true},
                          {qvtest::kMarkerBothViews, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.views << " in a " << qvtest::PrefixName(qvtest::ExpectedPrefix())
                                        << " prefix");
        qvtest::SetFingerprintMarker(FpGeneration::Current, c.views);
        EXPECT_EQ(c.own, present(KEY_WOW64_32KEY));
        EXPECT_EQ(c.wide, present(KEY_WOW64_64KEY));
        qvtest::RemoveFingerprintMarker(FpGeneration::Current);
        // Removal takes no list of views, so it must clear both, whichever was set. It also gives
        // the next row an unmarked start.
        EXPECT_FALSE(present(KEY_WOW64_32KEY));
        EXPECT_FALSE(present(KEY_WOW64_64KEY));
    }
    m_standIn.Mark();
    EXPECT_TRUE(present(KEY_WOW64_32KEY) && present(KEY_WOW64_64KEY));

    const auto [name, path] = qvtest::PathWith(FpGeneration::Current);
    EXPECT_EQ(L"PATH", name);
    // Position 0 means that the generation's folder comes first in the search path, so its
    // libraries win over others of the same name further along.
    EXPECT_EQ(0u, path.find(m_standIn.folder() + L";"));
}

TEST(FingerprintStandInHelper, RemovesTheMarkerAndTheSecretsItLeft) {
    // Starts without leftovers from earlier runs, so what is missing below was removed by the
    // helper and not just never there. The call at the end cleans up even if a check failed.
    qvtest::ClearQuorvantKeys();
    const std::wstring sid = qvtest::CurrentUserSid();
    {
        // The inner block ends the helper's life before the checks, as the removal under test
        // takes place in its destructor.
        FingerprintStandIn standIn;
        ASSERT_TRUE(standIn.ok());
        ASSERT_EQ(S_OK, standIn.PutSecret(sid, L"Left", kContent));
    }
    qv::unique_hkey key;
    EXPECT_EQ(static_cast<LONG>(ERROR_FILE_NOT_FOUND),
              ::RegOpenKeyExW(HKEY_CURRENT_USER, QVFP_STANDIN_STORE_KEY, 0, KEY_READ, key.put()));
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        // A key that cannot be opened in this view cannot hold the marker either, so it passes.
        // Where the key exists, the value has to be gone from it.
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, qvtest::FingerprintMarkerKey(FpGeneration::Current), 0,
                            KEY_READ | view, key.put()) != ERROR_SUCCESS)
            continue;
        EXPECT_NE(ERROR_SUCCESS, ::RegQueryValueExW(key.get(), L"CQVUsers", nullptr, nullptr, nullptr, nullptr));
    }
    qvtest::ClearQuorvantKeys();
}

}  // namespace
