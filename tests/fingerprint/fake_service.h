// A scripted fingerprint service of the test's own, handed to the back-end as its entry
// points: every call is logged by name, each result can be scripted per call, and every
// buffer it hands out is tracked until it comes back (noting whether it came back zeroed).
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fingerprint/api_loading.h"
#include "testing/registry_sandbox.h"

namespace qvtest {

struct FakeService {
    // Scripts: a queue gives the next calls' results in turn, then the default.
    HRESULT init = S_OK;
    HRESULT create = S_OK;
    std::deque<HRESULT> verify;
    HRESULT info = S_OK;
    DWORD credentialBits = QVFP_CREDENTIAL_PASSWORD;
    std::deque<HRESULT> writes;
    HRESULT read = S_OK;
    HRESULT readEx = S_OK;
    std::map<size_t, HRESULT> entryStatus;  // per index of a bunch read; missing: S_OK
    HRESULT exists = -1;                    // -1: 1 when stored, else 0
    HRESULT del = S_OK;
    // Called with the blob of every write, before it is judged.
    std::function<void(const QVFP_BLOB&)> onWrite;

    // The legacy generation. QVSDVerifyUser answers verifyUser with verifyToken;
    // QVSDVerifyLogonOEMUser answers oem with oemToken and, when oemText is set, a copy of
    // it as the protected text. The authenticate calls answer authenticate (a secret
    // missing: 0x80070002), the writes and deletes as above.
    std::deque<HRESULT> verifyUser;
    DWORD verifyToken = 0;
    HRESULT oem = S_OK;
    DWORD oemToken = 0;
    std::optional<std::wstring> oemText;
    HRESULT authenticate = S_OK;
    // Called with the password an entry received; keepPasswords: whether the record keeps
    // a copy of it (not where the test searches memory for it).
    std::function<void(LPCWSTR)> onPassword;
    bool keepPasswords = true;
    // Runs inside the entry named (a structured exception, for containment tests).
    std::string raiseIn;
    // What the legacy calls received: per call, its options (authenticate calls), the
    // password, the account and its form, the token and the secret name.
    struct Received {
        std::string call;
        DWORD token = 0;
        std::wstring user;
        DWORD form = 0;
        DWORD options = 0;
        std::wstring password;
        std::wstring name;
        bool nullName = false;
    };
    std::vector<Received> received;

    std::map<std::wstring, std::string> secrets;  // what the service holds
    std::vector<std::string> calls;               // entry names in call order
    std::vector<BSTR> entryNames;                 // the names a bunch read received
    std::vector<void*> entryData;                 // the data it handed out in them
    int openHandles = 0;
    int initCount = 0, termCount = 0;
    std::map<void*, size_t> outstanding;  // buffers handed out, not yet freed
    std::vector<std::pair<void*, bool>> freed;  // each free: the block and whether it was zero

    static FakeService& Get();
    void Reset() { *this = FakeService(); }
    // Reset, keeping the counts of the object alive across it.
    void Rescript() {
        const int init = initCount, term = termCount, handles = openHandles;
        Reset();
        initCount = init;
        termCount = term;
        openHandles = handles;
    }
    // Whether the block came back to QVFPBufferFree, and zeroed.
    bool FreedZeroed(const void* p) const;
    int Count(const std::string& call) const;
    // The entry points, with no libraries.
    static qv::CurrentServiceApi Api();
    // The legacy generation's, every optional one present.
    static qv::LegacyServiceApi LegacyApi();
    // The last received record of the call, or null.
    const Received* Last(const std::string& call) const;
    // A buffer of the service's with these bytes.
    BYTE* Hand(const std::string& bytes);
};

// What the last Release of an object built on the fake does: the service calls it makes,
// then the libraries it frees in order ("free api" for hApi, "free " + pszOther for any
// other).
std::vector<std::string> ReleaseOrder(IUnknown* object, HMODULE hApi, const char* pszOther);

// The fixture of a back-end's tests over the fake, for both generations: the registry
// isolated, the fake reset, one back-end object, and at the end every QVFPInit matched by
// a QVFPTerm and no authentication handle left open.
template <class Object>
class FakeServiceTest : public RegistrySandbox {
protected:
    struct Released {
        void operator()(Object* p) const { p->Release(); }
    };
    using BackEnd = std::unique_ptr<Object, Released>;

    void SetUp() override {
        RegistrySandbox::SetUp();
        fake().Reset();
    }
    void TearDown() override {
        object.reset();
        EXPECT_EQ(fake().initCount, fake().termCount);
        EXPECT_EQ(0, fake().openHandles) << "authentication handles left open";
        RegistrySandbox::TearDown();
    }
    // Holds a new object (one reference); the calls its construction made are forgotten.
    void Adopt(Object* created) {
        object.reset(created);
        object->AddRef();
        fake().calls.clear();
    }
    static FakeService& fake() { return FakeService::Get(); }
    // Every service buffer but those handed to the caller went back.
    static ::testing::AssertionResult NothingOutstanding() {
        if (fake().outstanding.empty()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << fake().outstanding.size() << " service buffers not freed";
    }

    BackEnd object;
};

}  // namespace qvtest
