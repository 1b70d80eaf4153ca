// The public contract of include/QVStoreMan.h as tables every back-end must pass: 0xBD in
// every out-parameter before the call; out-parameters written on success and left alone
// on failure unless the header names the exception. A back-end's test supplies a driver:
// how the store is emptied, how its user accepts or cancels, and the flags it reports.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <string>

#include "QVStoreMan.h"

namespace qvtest {

constexpr BYTE kSentinelFill = 0xBD;

// An out-parameter filled with 0xBD before the call.
template <class T>
struct Out {
    Out() { Fill(); }
    void Fill() { std::memset(&value, kSentinelFill, sizeof(value)); }
    bool Untouched() const {
        const BYTE* p = reinterpret_cast<const BYTE*>(&value);
        for (size_t i = 0; i < sizeof(value); ++i)
            if (p[i] != kSentinelFill) return false;
        return true;
    }
    T* put() { return &value; }
    T value;
};

template <class T>
::testing::AssertionResult Untouched(const char* name, const Out<T>& out) {
    if (out.Untouched()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << " was written on failure";
}

template <class T>
::testing::AssertionResult Written(const char* name, const Out<T>& out) {
    if (!out.Untouched()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << " still holds the sentinel after success";
}

// The VARIANT of the bunch read must be initialised, so its sentinel is a VT_I4 whose other
// bytes are 0xBD: a clear makes it VT_EMPTY, a store makes it an array.
struct VariantOut {
    // initialised false: all 0xBD, a type no clear accepts.
    explicit VariantOut(bool initialised = true) {
        std::memset(&value, kSentinelFill, sizeof(value));
        if (initialised) value.vt = VT_I4;
    }
    ~VariantOut() { ::VariantClear(&value); }
    VariantOut(const VariantOut&) = delete;
    VariantOut& operator=(const VariantOut&) = delete;
    bool Untouched() const {
        if (value.vt != VT_I4 && value.vt != 0xBDBD) return false;
        const BYTE* p = reinterpret_cast<const BYTE*>(&value);
        for (size_t i = sizeof(value.vt); i < sizeof(value); ++i)
            if (p[i] != kSentinelFill) return false;
        return true;
    }
    VARIANT value;
};

::testing::AssertionResult Untouched(const char* name, const VariantOut& out);

// What the back-end's user does when the operation asks for a proof.
enum class Proof {
    kNone,    // nothing is asked: a verification that comes fails the row
    kAccept,  // the user proves who they are
    kCancel,  // the user cancels
};

class ContractDriver {
public:
    virtual ~ContractDriver() = default;
    virtual ISecretMan* Object() = 0;
    virtual const std::wstring& Sid() = 0;
    // No secret stored any more.
    virtual void Clear() = 0;
    // Runs the call while the user acts as told; fails the row when a proof was asked
    // for that the row did not expect.
    virtual HRESULT Call(Proof proof, const std::function<HRESULT()>& call) = 0;
    // The flags of an accepted proof.
    virtual DWORD AcceptedFlags() = 0;
    // Whether the names of a bunch read are checked before the proof (else after it).
    virtual bool NamesCheckedFirst() = 0;
    // Whether a delete asks for a proof.
    virtual bool DeleteAsksForProof() = 0;
    // Where the header names the legacy fingerprint service: whether the reads store 0
    // through the flags before the proof (a failure past the argument checks leaves 0),
    // and whether a content read with a null name, size or buffer is served, the content
    // going back to the service (a null name is the service's to refuse).
    virtual bool FlagsZeroedFirst() { return false; }
    virtual bool NullContentPointersServed() { return false; }
    // Whether a secret written with no bytes exists: not where a stream cipher stores it
    // as a value of no bytes.
    virtual bool EmptySecretExists() { return true; }
    // The proofs asked for so far, where the driver can count them (else -1: its user
    // tells a proof that never came by itself).
    virtual long ProofsAsked() { return -1; }
    // Where the back-end keeps its secrets in the registry store: the sub-key of
    // HKCU\SOFTWARE\Quorvant\Applications\QVStoreMan; null where a service keeps them.
    virtual const wchar_t* RegistryStoreSubKey() { return nullptr; }
};

// The content the tables store and expect back.
extern const std::string kContractContent;

// Runs a call while the back-end's user acts as the row wants.
using Caller = std::function<HRESULT(const std::function<HRESULT()>&)>;
// The driver's Call with the user acting so.
Caller ProofCaller(ContractDriver& d, Proof proof);

// The name the tables store their secret under.
constexpr wchar_t kContractName[] = L"Mail";
// The store before a row: nothing, kContractContent under kContractName, or an empty
// secret under it.
enum class Stored { kNothing, kSecret, kEmptySecret };
void Arrange(ContractDriver& d, Stored stored);

// One call each, with the sentinels checked by the rule: a back-end's own rows (states
// of its store, owners, users the shared tables do not know) go through these as well.
struct AuthenticateCase {
    HWND owner;
    const wchar_t* sid;  // null: the driver's
    bool nullFlags;
    HRESULT expected;
};
void CheckAuthenticate(ContractDriver& d, const Caller& caller, const AuthenticateCase& c);
struct ContentReadCase {
    HWND owner;
    const wchar_t* name;
    bool nullSize, nullBuffer, nullFlags;
    HRESULT expected;
    std::string content;  // on success
};
void CheckContentRead(ContractDriver& d, const Caller& caller, const ContentReadCase& c);
// On success the names are kContractContent's and one that is missing.
struct BunchReadCase {
    HWND owner;
    const VARIANT* names;
    bool nullContents, nullFlags;
    HRESULT expected;
    bool flagsWritten;
    bool initialised = true;
};
void CheckBunchRead(ContractDriver& d, const Caller& caller, const BunchReadCase& c);

// Each table runs its rows under SCOPED_TRACE; together they are the shared contract.
void AuthenticateTable(ContractDriver& driver);
void ContentReadTable(ContractDriver& driver);
void WriteTable(ContractDriver& driver);
void DeleteAndExistsTable(ContractDriver& driver);
void BunchReadTable(ContractDriver& driver);
void BunchWriteTable(ContractDriver& driver);
// One secret whatever the case of its name, through every single-name operation.
void NameCaseTable(ContractDriver& driver);
// Values of the store's key that are no secret (any type but REG_BINARY): absent to the
// existence test, refused by the read. Only where RegistryStoreSubKey names a sub-key.
void StoredValueTypesTable(ContractDriver& driver);
// The tables above, in order.
void SharedTables(ContractDriver& driver);
void BackEndFlagTable(ContractDriver& driver, DWORD expectedFlag);
void QueryInterfaceTable(ContractDriver& driver);

}  // namespace qvtest
