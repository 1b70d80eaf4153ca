// The public surface as an application sees it: every operation and export through the
// loaded DLL, with 0xBD in every out-parameter before the call. Out-parameters are written
// on success and left alone on failure unless the header names the exception.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/handle.h"
#include "common/regkey.h"
#include "common/variant.h"
#include "credman/credman_service.h"
#include "testing/component.h"
#include "testing/dialog_driver.h"
#include "testing/fake_logon.h"
#include "testing/files.h"
#include "testing/import_patch.h"
#include "testing/process_counts.h"
#include "testing/registry_sandbox.h"
#include "testing/variant_arrays.h"
#include "tests/contract/contract_tables.h"
#include "tests/contract/documented_rows.h"
#include "tests/winpwd/secret_manager_fixture.h"

namespace {

using qvtest::Bytes;
using qvtest::OpenHandleCount;
using qvtest::ContentArray;
using qvtest::NameArray;

constexpr int kIdPassword = 1002;
constexpr const wchar_t* kPassword = qvtest::kUserPassword;
constexpr wchar_t kStoreKey[] = L"SOFTWARE\\Quorvant\\Applications\\QVStoreMan";
constexpr wchar_t kPwaKey[] = L"SOFTWARE\\Quorvant\\Applications\\QVStoreMan\\PWA";
// The literal codes below are Win32 errors in HRESULT form: 0x8007 in the high word, the error
// number in the low one. So 0x80070534 carries 0x534, which is 1332, ERROR_NONE_MAPPED, and
// 0x8007000D carries 13, ERROR_INVALID_DATA.
constexpr HRESULT kNotFound = QV_E_SECRET_NOT_FOUND;
constexpr HRESULT kCancelled = QV_E_CANCELLED;
constexpr HRESULT kInvalidData = static_cast<HRESULT>(0x8007000D);
constexpr HRESULT kNoneMapped = static_cast<HRESULT>(0x80070534);
constexpr HRESULT kInvalidSid = static_cast<HRESULT>(0x80070539);
constexpr HRESULT kTooLarge = static_cast<HRESULT>(0x800700DF);
// The store key made volatile cannot take its non-volatile sub-key: the registry's own
// code comes back from every operation that opens the store.
constexpr HRESULT kStoreBroken = static_cast<HRESULT>(0x800703FD);
// Cannot be constexpr, because a reinterpret_cast is not allowed in a constant expression. The
// value is meant to name no window.
const HWND kBadOwner = reinterpret_cast<HWND>(0x00BADBAD);
const std::string& kContent = qvtest::kContractContent;

using qvtest::Out;
using qvtest::Untouched;
using qvtest::VariantOut;
using qvtest::Written;

// What the simulated user does with the password dialog.
enum class User {
    kNone,             // nothing: a dialog that shows up is cancelled by the driver and reported
    kPassword,         // types the right password
    kCancel,           // presses Cancel
    kWrongThenCancel,  // a wrong password, closes the error box, then Cancel
};

// What the store holds before the call, for the secret "Mail".
enum class Store {
    kEmpty,
    kSecret,       // "Mail" with kContent
    kEmptySecret,  // "Mail" written with no bytes (protected, so the value is not empty)
    kEmptyValue,   // PSS_Mail as REG_BINARY of no bytes
    kWrongType,    // PSS_Mail as REG_SZ
    kGarbage,      // PSS_Mail as REG_BINARY that no decryption opens
    kBroken,       // the store key can be neither opened nor created
};

// Plays one user against the dialog that the call under test has opened. It is handed to the
// driver by Call and works while that call is still waiting for an answer. A failed ASSERT_ leaves
// only this function; the call goes on and the dialog is left to the driver.
void RunUser(User user) {
    if (user == User::kNone) return;
    HWND dialog = qvtest::WaitForDialog();
    ASSERT_NE(nullptr, dialog) << "no password dialog";
    if (user == User::kWrongThenCancel) {
        qvtest::SetItemText(dialog, kIdPassword, L"wrong");
        qvtest::Press(dialog, IDOK);
        // The error box is looked up through the password dialog that owns it. It has to be gone
        // before Cancel is pressed, since a modal box keeps its owner disabled and the password
        // dialog is waiting for it to return.
        HWND box = qvtest::WaitForOwnedDialog(dialog);
        ASSERT_NE(nullptr, box) << "no error box";
        qvtest::Press(box, IDOK);
        ASSERT_TRUE(qvtest::WaitForClose(box));
        qvtest::Press(dialog, IDCANCEL);
    } else if (user == User::kCancel) {
        qvtest::Press(dialog, IDCANCEL);
    } else {
        qvtest::SetItemText(dialog, kIdPassword, kPassword);
        qvtest::Press(dialog, IDOK);
    }
}

class ContractTest : public qvtest::SecretManagerTest, public qvtest::ContractDriver {
protected:
    // The shared tables' view of this back-end: the password dialog is the proof.
    ISecretMan* Object() override { return object; }
    const std::wstring& Sid() override { return sid; }
    void Clear() override { qvtest::ClearQuorvantKeys(); }
    HRESULT Call(qvtest::Proof proof, const std::function<HRESULT()>& call) override {
        return Call(proof == qvtest::Proof::kAccept   ? User::kPassword
                    : proof == qvtest::Proof::kCancel ? User::kCancel
                                                      : User::kNone,
                    call);
    }
    DWORD AcceptedFlags() override { return QV_AUTH_PASSWORD; }
    // The shared checks' caller for a user of these tests.
    qvtest::Caller As(User user) {
        return [this, user](const std::function<HRESULT()>& call) { return Call(user, call); };
    }
    bool NamesCheckedFirst() override { return false; }
    bool DeleteAsksForProof() override { return false; }
    const wchar_t* RegistryStoreSubKey() override { return L"PWA"; }

    // Clears the registry and puts the store in the given state.
    void Arrange(Store store) {
        // Makes each row independent of the one before, and is needed for kBroken too: creating a
        // key that already exists just opens it and ignores the volatile option. A failed ASSERT_
        // below returns from Arrange only, so the row still runs, but the test is already marked
        // as failed.
        qvtest::ClearQuorvantKeys();
        qv::CRegKey key;
        switch (store) {
        case Store::kEmpty:
            break;
        case Store::kSecret:
        // Both states are written through the object itself, so the value has the protected form
        // that the reads expect. For kEmptySecret the length is 0 but the data pointer is not
        // null; the null pointer with length 0 has its own row in the WriteSecretContent table.
        case Store::kEmptySecret: {
            const std::string content = store == Store::kSecret ? kContent : std::string();
            ASSERT_EQ(S_OK, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Mail",
                                                       static_cast<DWORD>(content.size()),
                                                       reinterpret_cast<const BYTE*>(content.data())));
            break;
        }
        // From here on the value is put in the registry directly, bypassing the object. Its name
        // is PSS_ followed by the secret's name, so a change to that naming scheme has to be
        // repeated in these cases.
        case Store::kWrongType:
            ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_CURRENT_USER, kPwaKey));
            ASSERT_EQ(ERROR_SUCCESS, qvtest::SetTextValue(key, L"PSS_Mail", L"text"));
            break;
        case Store::kEmptyValue:
            ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_CURRENT_USER, kPwaKey));
            // Differs from kEmptySecret although both read back as no bytes: DoesSecretExist
            // answers S_OK for this value, but QV_S_SECRET_EXISTS for the secret written empty,
            // whose stored value is not empty.
            ASSERT_EQ(ERROR_SUCCESS, key.SetBinaryValue(L"PSS_Mail", nullptr, 0));
            break;
        case Store::kGarbage:
            ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_CURRENT_USER, kPwaKey));
            // The 20 is the length of the text without its terminating zero.
            ASSERT_EQ(ERROR_SUCCESS, key.SetBinaryValue(L"PSS_Mail", "not a protected blob", 20));
            break;
        case Store::kBroken:
            // Only the parent key is made here. The failure comes later, when an operation tries
            // to create the PWA key beneath it, so the state lasts until the keys are cleared.
            ASSERT_EQ(ERROR_SUCCESS,
                      key.Create(HKEY_CURRENT_USER, kStoreKey, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS));
            break;
        }
    }

    // Runs the call while the simulated user acts. A dialog the row did not expect is
    // cancelled by the driver's safety net and fails the row.
    HRESULT Call(User user, const std::function<HRESULT()>& call) {
        // The user has to be in place before the call, because a call that shows a dialog does not
        // return until somebody answers it. For kNone the action returns at once and just the
        // driver's watch for unexpected dialogs remains.
        qvtest::SimulatedUser simulated([user] { RunUser(user); });
        const HRESULT hr = call();
        // Ends the user's part before the result is asked for; hadToCancel is read only after
        // that.
        simulated.Finish();
        // A non-fatal check, so the HRESULT still reaches the caller and the row reports its own
        // mismatch too.
        EXPECT_FALSE(simulated.hadToCancel()) << "a dialog was left open or came unasked";
        return hr;
    }

    // Every other answer counts as absent, failures included. That is why the tables clear a
    // broken store before they ask: kStoreBroken would come out as false here.
    bool Exists(LPCWSTR name) { return object->DoesSecretExist(sid.c_str(), name) == QV_S_SECRET_EXISTS; }
    // The secret's bytes, read with the password typed in.
    std::string ReadBack(LPCWSTR name) {
        DWORD cb = 0, flags = 0;
        BYTE* pb = nullptr;
        const HRESULT hr = Call(User::kPassword, [&] {
            return object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, name, &cb, &pb,
                                                           &flags);
        });
        // The failure is returned as text, so the caller's comparison fails and prints the code as
        // a signed decimal number. For example, a missing secret does not pass for an empty one.
        if (FAILED(hr)) return "<read failed " + std::to_string(hr) + ">";
        // With a length of 0 the pointer is not read. The bytes are copied before the buffer is
        // given back through the object that handed it out.
        std::string bytes = cb ? std::string(reinterpret_cast<const char*>(pb), cb) : std::string();
        object->FreeSecretContent(pb);
        return bytes;
    }

};

// Rows that differ in one argument pin the order of the checks. With the same bad owner, the
// current user gives E_UNEXPECTED but the unknown SID gives kNoneMapped. With no owner, that same
// SID still gets a dialog, and cancelling it gives kCancelled.
TEST_F(ContractTest, Authenticate) {
    struct Row {
        const char* what;
        User user;
        HWND owner;
        const wchar_t* account;  // null: the current user
        bool nullFlags;
        HRESULT expected;
    } rows[] = {
        {"right password", User::kPassword, nullptr, nullptr, false, S_OK},
        {"cancel", User::kCancel, nullptr, nullptr, false, kCancelled},
        {"wrong password, then cancel", User::kWrongThenCancel, nullptr, nullptr, false, kCancelled},
        {"null flags", User::kNone, nullptr, nullptr, true, E_INVALIDARG},
        {"invalid owner", User::kNone, kBadOwner, nullptr, false, E_UNEXPECTED},
        {"unknown account, invalid owner", User::kNone, kBadOwner, L"S-1-5-21-1-2-3-4242", false, kNoneMapped},
        {"unknown account, cancel", User::kCancel, nullptr, L"S-1-5-21-1-2-3-4242", false, kCancelled},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        qvtest::CheckAuthenticate(*this, As(row.user), {row.owner, row.account, row.nullFlags, row.expected});
    }
}

// The user column tells when a failure is found. Null arguments and a bad owner are refused with
// no dialog, while a missing, mistyped, undecryptable or unreachable secret is reported only after
// the right password. So somebody who cancels gets kCancelled, whatever the store would have
// answered.
TEST_F(ContractTest, AuthenticateAndGetSecretContent) {
    struct Row {
        const char* what;
        Store store;
        User user;
        HWND owner;
        const wchar_t* name;
        bool nullSize, nullBuffer, nullFlags;
        HRESULT expected;
    } rows[] = {
        {"present", Store::kSecret, User::kPassword, nullptr, L"Mail", false, false, false, S_OK},
        {"present, empty", Store::kEmptySecret, User::kPassword, nullptr, L"Mail", false, false, false, S_OK},
        {"empty value", Store::kEmptyValue, User::kPassword, nullptr, L"Mail", false, false, false, S_OK},
        {"missing", Store::kEmpty, User::kPassword, nullptr, L"Mail", false, false, false, kNotFound},
        {"not REG_BINARY", Store::kWrongType, User::kPassword, nullptr, L"Mail", false, false, false, kInvalidData},
        {"undecryptable", Store::kGarbage, User::kPassword, nullptr, L"Mail", false, false, false, kInvalidData},
        {"store broken", Store::kBroken, User::kPassword, nullptr, L"Mail", false, false, false, kStoreBroken},
        {"cancel", Store::kSecret, User::kCancel, nullptr, L"Mail", false, false, false, kCancelled},
        {"wrong password, then cancel", Store::kSecret, User::kWrongThenCancel, nullptr, L"Mail", false, false, false,
         kCancelled},
        {"invalid owner", Store::kSecret, User::kNone, kBadOwner, L"Mail", false, false, false, E_UNEXPECTED},
        {"null name", Store::kSecret, User::kNone, nullptr, nullptr, false, false, false, E_INVALIDARG},
        {"null size", Store::kSecret, User::kNone, nullptr, L"Mail", true, false, false, E_INVALIDARG},
        {"null buffer", Store::kSecret, User::kNone, nullptr, L"Mail", false, true, false, E_INVALIDARG},
        {"null flags", Store::kSecret, User::kNone, nullptr, L"Mail", false, false, true, E_INVALIDARG},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Arrange(row.store);
        // Only kSecret holds bytes to compare. The empty secret and the empty value are both
        // expected to read as an empty string.
        qvtest::CheckContentRead(*this, As(row.user),
                                 {row.owner, row.name, row.nullSize, row.nullBuffer, row.nullFlags, row.expected,
                                  row.store == Store::kSecret ? kContent : std::string()});
    }
}

// Each row starts from a known store, writes once without a dialog and then looks at "Mail" from
// outside: first whether it exists, then what it holds. The refused writes start with kSecret, so
// that a write which damaged the old value before failing would show up.
TEST_F(ContractTest, WriteSecretContent) {
    // 1,048,577 bytes, one more than 1 MiB. The table fixes only that this size is refused and the
    // old value kept, not where the limit lies. The string has to outlive the rows, which hold a
    // pointer into it.
    const std::string big(1024 * 1024 + 1, 'b');
    // The rows pass a length of 3, so the literal's terminating zero is not part of the secret.
    const BYTE* fresh = reinterpret_cast<const BYTE*>("new");
    // A marker for "no such secret". It has to differ from the empty string, which in the same
    // column means that the secret exists and has no bytes.
    const std::string kAbsent = "<absent>";
    struct Row {
        const char* what;
        Store store;
        const wchar_t* name;
        DWORD cb;
        const BYTE* pb;
        HRESULT expected;
        std::string after;  // what "Mail" reads afterwards
    } rows[] = {
        {"new", Store::kEmpty, L"Mail", 3, fresh, S_OK, "new"},
        {"replaces", Store::kSecret, L"Mail", 3, fresh, S_OK, "new"},
        {"empty content, null bytes", Store::kEmpty, L"Mail", 0, nullptr, S_OK, ""},
        {"null name", Store::kSecret, nullptr, 3, fresh, E_INVALIDARG, kContent},
        {"null bytes with a length", Store::kSecret, L"Mail", 3, nullptr, E_INVALIDARG, kContent},
        {"too large keeps the old value", Store::kSecret, L"Mail", static_cast<DWORD>(big.size()),
         reinterpret_cast<const BYTE*>(big.data()), kTooLarge, kContent},
        {"store broken", Store::kBroken, L"Mail", 3, fresh, kStoreBroken, kAbsent},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Arrange(row.store);
        // No dialog, whoever the SID names and whatever the owner is.
        const HRESULT hr = Call(User::kNone, [&] {
            // The SID given here belongs to no account, yet Exists and ReadBack find the secret
            // under the current user's SID. The rows therefore also pin that the SID does not
            // choose where this back-end stores a secret.
            return object->WriteSecretContent(kBadOwner, nullptr, nullptr, L"S-1-5-21-1-2-3-4242", row.name, row.cb,
                                              row.pb);
        });
        EXPECT_EQ(row.expected, hr);
        // The volatile key has to go first. While it is there, DoesSecretExist gives kStoreBroken,
        // and Exists would turn that into false.
        if (row.store == Store::kBroken) qvtest::ClearQuorvantKeys();
        if (row.after == kAbsent) {
            EXPECT_FALSE(Exists(L"Mail"));
        } else {
            // An empty secret is protected like any other, so it exists too.
            EXPECT_TRUE(Exists(L"Mail"));
            // The read shows a password dialog of its own, which ReadBack answers. It stays
            // outside the Call above, where a dialog counts as an error.
            EXPECT_EQ(row.after, ReadBack(L"Mail"));
        }
    }
}

// The value's type plays no part in deleting: the REG_SZ value goes as readily as a secret. "Mai"
// is a prefix of "Mail", so that row would catch a match on the beginning of a name. The bad owner
// is passed in every row and must have no effect, as no dialog is shown.
TEST_F(ContractTest, DeleteSecret) {
    struct Row {
        const char* what;
        Store store;
        const wchar_t* name;
        HRESULT expected;
        bool existsAfter;
    } rows[] = {
        {"present", Store::kSecret, L"Mail", S_OK, false},
        {"not REG_BINARY", Store::kWrongType, L"Mail", S_OK, false},
        {"missing", Store::kEmpty, L"Mail", kNotFound, false},
        {"another name", Store::kSecret, L"Mai", kNotFound, true},
        {"null name", Store::kSecret, nullptr, E_INVALIDARG, true},
        {"store broken", Store::kBroken, L"Mail", kStoreBroken, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Arrange(row.store);
        const HRESULT hr =
            Call(User::kNone, [&] { return object->DeleteSecret(kBadOwner, nullptr, nullptr, sid.c_str(), row.name); });
        EXPECT_EQ(row.expected, hr);
        if (row.store == Store::kBroken) qvtest::ClearQuorvantKeys();
        // Asks about "Mail" and not about the row's name, so that deleting "Mai" or a null name is
        // seen to leave the stored secret alone.
        EXPECT_EQ(row.existsAfter, Exists(L"Mail"));
    }
}

TEST_F(ContractTest, DoesSecretExist) {
    struct Row {
        const char* what;
        Store store;
        const wchar_t* name;
        HRESULT expected;
    } rows[] = {
        {"present", Store::kSecret, L"Mail", QV_S_SECRET_EXISTS},
        // Every read refuses it (0x8007000D): no secret.
        {"present, not REG_BINARY", Store::kWrongType, L"Mail", S_OK},
        {"written empty", Store::kEmptySecret, L"Mail", QV_S_SECRET_EXISTS},
        {"empty value", Store::kEmptyValue, L"Mail", S_OK},
        {"missing", Store::kEmpty, L"Mail", S_OK},
        {"names are exact", Store::kSecret, L"mail ", S_OK},
        {"null name", Store::kSecret, nullptr, E_INVALIDARG},
        {"store broken", Store::kBroken, L"Mail", kStoreBroken},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Arrange(row.store);
        EXPECT_EQ(row.expected, Call(User::kNone, [&] { return object->DoesSecretExist(sid.c_str(), row.name); }));
    }
}

// Unlike the single read, the bunch read accepts an invalid owner and still shows its dialog. Bad
// names are reported after the password, while null flags are refused before it. A name without a
// secret does not fail the call: "Other" is never stored, and the first row expects S_OK.
TEST_F(ContractTest, AuthenticateAndGetSecretBunch) {
    // The rows keep pointers to these VARIANTs, so the arrays have to live until the loop is done.
    NameArray names({L"Mail", L"Other"});
    NameArray none({});
    const qvtest::IntArray ints(2);
    const struct Row {
        const char* what;
        Store store;
        User user;
        // As the rows use it, the order is owner, names, null contents, null flags, expected code
        // and whether the flags are written. A further false, in the last row only, leaves the
        // contents VARIANT uninitialised.
        qvtest::BunchReadCase c;
    } rows[] = {
        {"present and missing", Store::kSecret, User::kPassword, {nullptr, &names.v, false, false, S_OK, true}},
        {"invalid owner falls back", Store::kSecret, User::kPassword, {kBadOwner, &names.v, false, false, S_OK, true}},
        {"cancel", Store::kSecret, User::kCancel, {nullptr, &names.v, false, false, kCancelled, false}},
        {"wrong password, then cancel", Store::kSecret, User::kWrongThenCancel,
         {nullptr, &names.v, false, false, kCancelled, false}},
        {"names not VT_ARRAY|VT_BSTR", Store::kSecret, User::kPassword,
         {nullptr, &ints.v, false, false, E_INVALIDARG, false}},
        {"no names", Store::kSecret, User::kPassword, {nullptr, &none.v, false, false, E_INVALIDARG, false}},
        {"store broken", Store::kBroken, User::kPassword, {nullptr, &names.v, false, false, kStoreBroken, false}},
        {"null flags", Store::kSecret, User::kNone, {nullptr, &names.v, false, true, E_INVALIDARG, false}},
        // The one documented exception: the flags of the accepted password are stored.
        {"null contents", Store::kSecret, User::kPassword, {nullptr, &names.v, true, false, E_POINTER, true}},
        // Likewise when the caller's VARIANT cannot be cleared: its own bytes stay as they were.
        {"contents not initialised", Store::kSecret, User::kPassword,
         {nullptr, &names.v, false, false, DISP_E_BADVARTYPE, true, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Arrange(row.store);
        qvtest::CheckBunchRead(*this, As(row.user), row.c);
    }
}

// Watches what QVStoreMan.dll releases through its imports of VariantClear and
// SafeArrayDestroy: an array of VARIANTs whose byte arrays still hold non-zero bytes is
// secret content released without being wiped.
class ReleaseWatch {
public:
    // Redirects the two imports of the given module only. Releases made by the test itself, or
    // inside oleaut32 while it clears a VARIANT, do not pass through these hooks, so an array
    // released by VariantClear is not counted a second time by DestroyHook.
    explicit ReleaseWatch(HMODULE module)
        : m_clear(module, "oleaut32.dll", "VariantClear", reinterpret_cast<void*>(&ClearHook)),
          m_destroy(module, "oleaut32.dll", "SafeArrayDestroy", reinterpret_cast<void*>(&DestroyHook)) {
        // The hooks are plain functions with the signature of the calls they replace, so they have
        // no parameter to carry the object. They reach it through this static pointer, which
        // allows one watch at a time.
        s_active = this;
    }
    ~ReleaseWatch() { s_active = nullptr; }
    // Has to be checked before the count is used: with an import left unpatched, its releases
    // would go unnoticed and the count would stay 0 for the wrong reason.
    bool applied() const { return m_clear.applied() && m_destroy.applied(); }
    int unwiped() const { return m_unwiped; }

private:
    // Tells whether an array of VARIANTs still carries content. FADF_VARIANT marks such arrays, so
    // the BSTR array of names is passed over. The memory is only read, and both levels are taken
    // to be one-dimensional; the outer one is checked for that.
    static bool HoldsBytes(const SAFEARRAY* psa) {
        if (!psa || !(psa->fFeatures & FADF_VARIANT) || !psa->pvData || psa->cDims != 1) return false;
        const VARIANT* items = static_cast<const VARIANT*>(psa->pvData);
        for (ULONG i = 0; i < psa->rgsabound[0].cElements; ++i) {
            // Elements that are not byte arrays, or have no data, are passed over rather than
            // ending the search, since a later element may still hold a secret.
            if (items[i].vt != (VT_ARRAY | VT_UI1) || !items[i].parray || !items[i].parray->pvData) continue;
            const BYTE* bytes = static_cast<const BYTE*>(items[i].parray->pvData);
            // One non-zero byte is enough: 0, 0, 5 counts as unwiped, 0, 0, 0 as wiped. A secret
            // made of zeros would therefore go unseen, so the test content must contain something
            // else.
            for (ULONG b = 0; b < items[i].parray->rgsabound[0].cElements; ++b)
                if (bytes[b]) return true;
        }
        return false;
    }
    static HRESULT WINAPI ClearHook(VARIANT* v) {
        // Looks before passing the call on, because afterwards the array's memory has been
        // released. Only a VARIANT that holds the array directly is examined, not one that refers
        // to it with VT_BYREF.
        if (s_active && v && v->vt == (VT_ARRAY | VT_VARIANT) && HoldsBytes(v->parray)) ++s_active->m_unwiped;
        return reinterpret_cast<HRESULT(WINAPI*)(VARIANT*)>(s_active->m_clear.original())(v);
    }
    // The same check for an array destroyed directly, without a VARIANT around it. The call is
    // then passed on to the original function, so the array really is released and the component
    // sees the genuine result.
    static HRESULT WINAPI DestroyHook(SAFEARRAY* psa) {
        if (s_active && HoldsBytes(psa)) ++s_active->m_unwiped;
        return reinterpret_cast<HRESULT(WINAPI*)(SAFEARRAY*)>(s_active->m_destroy.original())(psa);
    }

    static inline ReleaseWatch* s_active = nullptr;
    qvtest::ImportPatch m_clear;
    qvtest::ImportPatch m_destroy;
    // Counts released arrays, not secrets or bytes: an array with three unwiped secrets adds one.
    int m_unwiped = 0;
};

// The bunch read copies secrets into arrays; a copy that is not handed out is wiped before
// it is released, on the failure paths too.
TEST_F(ContractTest, BunchReadWipesTheCopiesItKeeps) {
    NameArray names({L"Mail"});
    // All three rows get the right password, so the read goes past the dialog. In the first the
    // array reaches the caller with its bytes intact, which is no release by the component and
    // leaves the count at 0. In the other two it cannot be handed over.
    struct Row {
        const char* what;
        bool nullContents, initialised;
        HRESULT expected;
    } rows[] = {
        {"handed out", false, true, S_OK},
        {"null contents", true, true, E_POINTER},
        {"contents not initialised", false, false, DISP_E_BADVARTYPE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Arrange(Store::kSecret);
        VariantOut contents(row.initialised);
        DWORD flags = 0;
        // Starts at a value no watch returns, so a count that was never taken cannot pass for 0.
        int unwiped = -1;
        HRESULT hr;
        {
            // The watch lives only for this block, around the one call under test. Its count is
            // copied out before the block ends, since it goes away with the watch.
            ReleaseWatch watch(component.module());
            ASSERT_TRUE(watch.applied());
            hr = Call(User::kPassword, [&] {
                return object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, names.v,
                                                             row.nullContents ? nullptr : &contents.value, &flags);
            });
            unwiped = watch.unwiped();
        }
        EXPECT_EQ(row.expected, hr);
        EXPECT_EQ(0, unwiped) << "secret copies released without being wiped";
    }
}

// Covers two kinds of failure. Arguments that do not fit together are refused before the first
// write, so the store stays as it was. A write that fails halfway is not rolled back: "Mail" from
// the same call remains.
TEST_F(ContractTest, WriteSecretBunch) {
    NameArray two({L"Mail", L"Other"});
    NameArray none({});
    // A registry value name can have at most 16,383 characters, so the second name with its 20,000
    // cannot be stored. The first is valid, which makes the call fail between the two writes.
    NameArray badSecond({L"Mail", std::wstring(20000, L'n')});
    ContentArray pair({"ex", "why"});
    ContentArray three({"1", "2", "3"});
    VARIANT empty;
    ::VariantInit(&empty);
    struct Row {
        const char* what;
        Store store;
        const VARIANT* names;
        const VARIANT* contents;
        // For a failure whose exact code the table leaves open. When it is set, the code column is
        // not compared, so the S_OK in that row means nothing. A lambda converts to this pointer
        // type only while it captures nothing.
        bool (*expected)(HRESULT);
        HRESULT code;  // when expected is null
        bool mailAfter, otherAfter;
    } rows[] = {
        {"two", Store::kEmpty, &two.v, &pair.v, nullptr, S_OK, true, true},
        {"counts differ", Store::kEmpty, &two.v, &three.v, nullptr, E_INVALIDARG, false, false},
        {"counts differ keeps the old", Store::kSecret, &two.v, &three.v, nullptr, E_INVALIDARG, true, false},
        {"no names", Store::kEmpty, &none.v, &pair.v, nullptr, E_INVALIDARG, false, false},
        {"names VT_EMPTY", Store::kEmpty, &empty, &pair.v, nullptr, E_INVALIDARG, false, false},
        {"contents VT_EMPTY", Store::kEmpty, &two.v, &empty, nullptr, E_INVALIDARG, false, false},
        {"second write fails", Store::kEmpty, &badSecond.v, &pair.v, [](HRESULT hr) { return FAILED(hr); }, S_OK,
         true, false},
        {"store broken", Store::kBroken, &two.v, &pair.v, nullptr, kStoreBroken, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Arrange(row.store);
        const HRESULT hr = Call(User::kNone, [&] {
            return object->WriteSecretBunch(kBadOwner, nullptr, nullptr, sid.c_str(), *row.names, *row.contents);
        });
        if (row.expected) {
            EXPECT_TRUE(row.expected(hr)) << std::hex << hr;
        } else {
            EXPECT_EQ(row.code, hr);
        }
        // Exists needs a store that opens, as in the other write tests.
        if (row.store == Store::kBroken) qvtest::ClearQuorvantKeys();
        // Only existence is checked here; the rows say nothing about the contents that were
        // stored.
        EXPECT_EQ(row.mailAfter, Exists(L"Mail"));
        EXPECT_EQ(row.otherAfter, Exists(L"Other"));
    }
}

TEST_F(ContractTest, QueryBackEndFlag) { qvtest::BackEndFlagTable(*this, QV_BACKEND_LOCAL); }

TEST_F(ContractTest, QueryInterface) { qvtest::QueryInterfaceTable(*this); }

// The tables every back-end passes.
TEST_F(ContractTest, SharedTables) {
    qvtest::SharedTables(*this);
}

// The reference page's rows for this back-end, as it really answers them.
TEST_F(ContractTest, DocumentedRows) { qvtest::DocumentedRows(*this, qvtest::kWindowsPasswordColumn); }

TEST(ContractExports, CreateSecretManager) {
    qvtest::Component component;
    using Create = HRESULT(WINAPI*)(ISecretMan**);
    auto create = component.Export<Create>("CreateSecretManager");
    ASSERT_NE(nullptr, create);
    Out<ISecretMan*> object;
    ASSERT_EQ(S_OK, create(object.put()));
    // Before the call the pointer is filled with 0xBD bytes and so is not null. The null check
    // below would accept it untouched, and Release would then go through a meaningless address.
    ASSERT_TRUE(Written("object", object));
    ASSERT_NE(nullptr, object.value);
    EXPECT_EQ(0u, object.value->Release());  // handed out with one reference
    EXPECT_EQ(E_POINTER, create(nullptr));
}

TEST(ContractExports, StringSidFromUserName) {
    qvtest::Component component;
    using Convert = HRESULT(WINAPI*)(LPCWSTR, BSTR*);
    auto convert = component.Export<Convert>("StringSidFromUserName");
    ASSERT_NE(nullptr, convert);
    // MAX_COMPUTERNAME_LENGTH leaves out the terminating zero, while the size passed to
    // GetComputerNameW has to include room for it, hence the extra 1 in both places.
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    ::GetComputerNameW(computer, &size);
    const std::wstring user = qvtest::CurrentUserName();
    // Puts the computer name in the domain's place, which expects the tests to run under an
    // account of this computer.
    const std::wstring qualified = std::wstring(computer) + L"\\" + user;
    struct Row {
        const char* what;
        const wchar_t* name;
        bool nullOut;
        HRESULT expected;
        std::wstring sid;
    } rows[] = {
        {"bare name", user.c_str(), false, S_OK, qvtest::CurrentUserSid()},
        {"domain\\name", qualified.c_str(), false, S_OK, qvtest::CurrentUserSid()},
        {"well-known", L"SYSTEM", false, S_OK, L"S-1-5-18"},
        {"no such account", L"nobody-here-qv", false, kNoneMapped, L""},
        {"null name", nullptr, false, E_INVALIDARG, L""},
        {"null out", user.c_str(), true, E_POINTER, L""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Out<BSTR> out;
        EXPECT_EQ(row.expected, convert(row.name, row.nullOut ? nullptr : out.put()));
        // Branches on the expected code, so a call that wrongly succeeds is still checked for an
        // untouched out-parameter.
        if (SUCCEEDED(row.expected)) {
            ASSERT_TRUE(Written("SID", out));
            // The caller owns the returned BSTR. It is taken over only after Written has confirmed
            // it, because freeing the 0xBD pattern would be an invalid release.
            qv::unique_bstr owned(out.value);
            // Builds the string from the BSTR's stored length and not up to the first zero, so
            // surplus characters behind an embedded zero would fail the comparison.
            EXPECT_EQ(row.sid, std::wstring(owned.get(), ::SysStringLen(owned.get())));
        } else {
            EXPECT_TRUE(Untouched("SID", out));
        }
    }
}

// The mirror image of the previous test. "S-1-x" cannot be parsed as a SID and gives kInvalidSid,
// while a well-formed SID without an account gives kNoneMapped. The result has the form domain,
// backslash, name, and keeps the backslash when the domain is empty, as for S-1-1-0. The expected
// names are the English ones.
TEST(ContractExports, UserNameFromStringSid) {
    qvtest::Component component;
    using Convert = HRESULT(WINAPI*)(LPCWSTR, BSTR*);
    auto convert = component.Export<Convert>("UserNameFromStringSid");
    ASSERT_NE(nullptr, convert);
    struct Row {
        const char* what;
        const wchar_t* sid;
        bool nullOut;
        HRESULT expected;
        std::wstring name;
    } rows[] = {
        {"local system", L"S-1-5-18", false, S_OK, L"NT AUTHORITY\\SYSTEM"},
        {"no domain", L"S-1-1-0", false, S_OK, L"\\Everyone"},
        {"malformed", L"S-1-x", false, kInvalidSid, L""},
        {"no such account", L"S-1-5-21-1-2-3-4242", false, kNoneMapped, L""},
        {"null SID", nullptr, false, E_INVALIDARG, L""},
        {"null out", L"S-1-5-18", true, E_POINTER, L""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Out<BSTR> out;
        EXPECT_EQ(row.expected, convert(row.sid, row.nullOut ? nullptr : out.put()));
        if (SUCCEEDED(row.expected)) {
            ASSERT_TRUE(Written("name", out));
            qv::unique_bstr owned(out.value);
            EXPECT_EQ(row.name, std::wstring(owned.get(), ::SysStringLen(owned.get())));
        } else {
            // In the null-out row the parameter was never passed, so this can only confirm the
            // fill; the other failing rows are where it tests the export.
            EXPECT_TRUE(Untouched("name", out));
        }
    }
}

// A DLL shipped without its language folders (docs/api.md): no password dialog can be
// built, so the authenticating operations fail without one (E_UNEXPECTED, or the account
// look-up's error for a SID of no account); the store works as before.
TEST(ContractWithoutLanguageFiles, AuthenticationsFailTheStoreWorks) {
    qvtest::ClearQuorvantKeys();
    const qvtest::ScratchFolder scratch(L"qv-nolang-");
    const std::wstring copy = scratch.File(L"QVStoreMan.dll");
    ASSERT_TRUE(::CopyFileW((qvtest::ExeFolder() + L"\\QVStoreMan.dll").c_str(), copy.c_str(), FALSE));
    qvtest::Component component(copy);
    ASSERT_NE(nullptr, component.module());
    ISecretMan* object = component.Create();
    ASSERT_NE(nullptr, object);
    const std::wstring sid = qvtest::CurrentUserSid();
    const NameArray names({L"Mail"});
    const qvtest::DialogWatchdog watchdog;
    struct Row {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT expected;
    } rows[] = {
        {"write", [&] { return object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Mail", 3,
                                                         reinterpret_cast<const BYTE*>("abc")); }, S_OK},
        {"exists", [&] { return object->DoesSecretExist(sid.c_str(), L"Mail"); }, QV_S_SECRET_EXISTS},
        {"Authenticate", [&] {
             DWORD flags = 0;
             return object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, &flags);
         }, E_UNEXPECTED},
        {"Authenticate, SID of no account", [&] {
             DWORD flags = 0;
             return object->Authenticate(nullptr, nullptr, nullptr, L"S-1-5-21-1-2-3-4242", 0, &flags);
         }, kNoneMapped},
        {"Authenticate, null SID", [&] {
             DWORD flags = 0;
             return object->Authenticate(nullptr, nullptr, nullptr, nullptr, 0, &flags);
         }, kNoneMapped},
        {"content read", [&] {
             DWORD cb = 0, flags = 0;
             BYTE* pb = nullptr;
             return object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, L"Mail", &cb,
                                                            &pb, &flags);
         }, E_UNEXPECTED},
        {"bunch read", [&] {
             qv::CComVariant out;
             DWORD flags = 0;
             return object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, names.v,
                                                          out.Receive(), &flags);
         }, E_UNEXPECTED},
        {"delete", [&] { return object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"Mail"); }, S_OK},
        {"exists after the delete", [&] { return object->DoesSecretExist(sid.c_str(), L"Mail"); }, S_OK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.expected, row.call());
    }
    EXPECT_EQ(0, watchdog.Cancelled()) << "dialogs shown: " << qvtest::Narrow(watchdog.Titles());
    object->Release();
    qvtest::ClearQuorvantKeys();
}

// The reference page's rows of the exports.
TEST(ContractExports, DocumentedRows) {
    qvtest::ClearQuorvantKeys();  // no installation folder
    qvtest::Component component;
    ASSERT_NE(nullptr, component.module());
    qvtest::DocumentedExportRows(component);
    qvtest::ClearQuorvantKeys();
}

TEST(ContractExports, RegistrationAlwaysSucceeds) {
    qvtest::Component component;
    using Fn = HRESULT(WINAPI*)();
    for (const char* name : {"DllRegisterServer", "DllUnregisterServer"}) {
        SCOPED_TRACE(name);
        auto fn = component.Export<Fn>(name);
        ASSERT_NE(nullptr, fn);
        qvtest::ClearQuorvantKeys();  // no installation folder either
        // Called twice in a row, so that repeating a registration or an unregistration has to
        // succeed as well.
        EXPECT_EQ(S_OK, fn());
        EXPECT_EQ(S_OK, fn());
    }
    qvtest::ClearQuorvantKeys();
}

// Wine leaves two handles behind for every activation of a class that is not registered
// (CoCreateInstance failing with REGDB_E_CLASSNOTREG), on any thread. The chain's
// credential-manager factory makes one such activation per creation while the
// credential manager is absent. 0 where activations leave nothing.
DWORD HandlesLeftByAFailedActivation() {
    auto activate = [] {
        const HRESULT init = ::CoInitialize(nullptr);
        IUnknown* p = nullptr;
        // If the class is registered after all, the activation succeeds and the object is released
        // at once, so the probe itself keeps nothing.
        if (SUCCEEDED(::CoCreateInstance(qv::CLSID_UserAuthenticator, nullptr, qv::kCredManClassContext, IID_IUnknown,
                                         reinterpret_cast<void**>(&p))))
            p->Release();
        // CoInitialize also succeeds, with S_FALSE, on a thread that is already set up, and that
        // call needs its counterpart too. After a failure, such as a different threading model,
        // CoUninitialize must not be called.
        if (SUCCEEDED(init)) ::CoUninitialize();
    };
    activate();  // the first one also sets COM up
    const DWORD before = OpenHandleCount();
    activate();
    const DWORD after = OpenHandleCount();
    // The counts are unsigned: going from 100 to 98 handles would wrap to a huge number, which
    // would then excuse any leak. From 100 to 102 gives 2.
    return after > before ? after - before : 0;
}

// Every path closes what it opened: a loop of operations, failures and a cancelled dialog
// among them, leaves the process with no more handles than one warm-up round did.
// The SID picks whose password the dialog checks; the store is the current user's all
// the same, so no operation without a dialog looks anywhere else.
TEST_F(ContractTest, TheStoreIsTheCurrentUsersWhateverSidIsPassed) {
    const struct {
        const char* what;
        const wchar_t* sid;
    } cases[] = {
        {"no such account", L"S-1-5-21-1-2-3-4242"},
        {"the local system", L"S-1-5-18"},
        {"not a SID", L"nobody"},
        {"null", nullptr},
    };
    const BYTE fresh[] = {'n', 'e', 'w'};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Arrange(Store::kSecret);
        EXPECT_EQ(QV_S_SECRET_EXISTS, object->DoesSecretExist(c.sid, L"Mail"));
        EXPECT_EQ(S_OK, object->WriteSecretContent(nullptr, nullptr, nullptr, c.sid, L"Other", 3, fresh));
        EXPECT_EQ("new", ReadBack(L"Other"));
        EXPECT_EQ(S_OK, object->DeleteSecret(nullptr, nullptr, nullptr, c.sid, L"Mail"));
        EXPECT_FALSE(Exists(L"Mail"));
    }
}

// Every path closes what it opened: a loop of operations, failures and a cancelled dialog
// among them, leaves the process with no more handles than one warm-up round did.
TEST_F(ContractTest, OperationsLeaveNoHandlesBehind) {
    NameArray names({L"Mail", L"Other"});
    ContentArray pair({"ex", "why"});
    using Convert = HRESULT(WINAPI*)(LPCWSTR, BSTR*);
    auto sidOf = component.Export<Convert>("StringSidFromUserName");
    auto nameOf = component.Export<Convert>("UserNameFromStringSid");
    ASSERT_NE(nullptr, sidOf);
    ASSERT_NE(nullptr, nameOf);
    const std::wstring user = qvtest::CurrentUserName();
    // One pass through the operations, with both successful and failing paths. The steps build on
    // each other, so their order matters: the first write supplies the secret for the reads, and
    // each Arrange starts over with another store.
    auto round = [&] {
        Arrange(Store::kEmpty);
        DWORD cb = 0, flags = 0;
        BYTE* pb = nullptr;
        EXPECT_EQ(S_OK, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Mail", 3,
                                                   reinterpret_cast<const BYTE*>("abc")));
        EXPECT_EQ(QV_S_SECRET_EXISTS, object->DoesSecretExist(sid.c_str(), L"Mail"));
        EXPECT_EQ(S_OK, Call(User::kPassword, [&] {
            return object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, L"Mail", &cb,
                                                           &pb, &flags);
        }));
        // Belongs to the successful read above. The reads that fail leave pb alone and hand out no
        // buffer, so they are not followed by a release.
        object->FreeSecretContent(pb);
        EXPECT_EQ(kNotFound, Call(User::kPassword, [&] {
            return object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, L"Never", &cb,
                                                           &pb, &flags);
        }));
        EXPECT_EQ(kCancelled, Call(User::kCancel, [&] {
            return object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, &flags);
        }));
        EXPECT_EQ(kCancelled, Call(User::kWrongThenCancel, [&] {
            return object->Authenticate(nullptr, nullptr, nullptr, sid.c_str(), 0, &flags);
        }));
        // Not wrapped in Call, because an invalid owner is refused without a dialog.
        EXPECT_EQ(E_UNEXPECTED, object->Authenticate(kBadOwner, nullptr, nullptr, sid.c_str(), 0, &flags));
        qv::CComVariant out;
        EXPECT_EQ(S_OK, Call(User::kPassword, [&] {
            return object->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), 0, names.v,
                                                         out.Receive(), &flags);
        }));
        // Writes both names, so "Mail" exists again whatever came before. The first delete then
        // succeeds and the second finds nothing. "Other" stays until the next Arrange clears the
        // keys.
        EXPECT_EQ(S_OK, object->WriteSecretBunch(nullptr, nullptr, nullptr, sid.c_str(), names.v, pair.v));
        EXPECT_EQ(S_OK, object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"Mail"));
        EXPECT_EQ(kNotFound, object->DeleteSecret(nullptr, nullptr, nullptr, sid.c_str(), L"Mail"));
        Arrange(Store::kGarbage);
        EXPECT_EQ(kInvalidData, Call(User::kPassword, [&] {
            return object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, L"Mail", &cb,
                                                           &pb, &flags);
        }));
        Arrange(Store::kBroken);
        EXPECT_EQ(kStoreBroken, object->DoesSecretExist(sid.c_str(), L"Mail"));
        qvtest::ClearQuorvantKeys();
        qv::unique_bstr text;
        EXPECT_EQ(S_OK, sidOf(user.c_str(), text.put()));
        EXPECT_EQ(kNoneMapped, sidOf(L"nobody-here-qv", text.put()));
        EXPECT_EQ(S_OK, nameOf(sid.c_str(), text.put()));
        EXPECT_EQ(kInvalidSid, nameOf(L"S-1-x", text.put()));
        // This is the one creation per round that the allowance below is based on. A further
        // creation in this function would need a larger factor there.
        ISecretMan* second = component.Create();
        ASSERT_NE(nullptr, second);
        second->Release();
    };
    {
        // The count must see a single handle, or the comparison below proves nothing.
        const DWORD without = OpenHandleCount();
        // The event is closed at the end of this block, before the counts that are compared are
        // taken.
        qv::unique_handle probe(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_TRUE(probe);
        ASSERT_EQ(without + 1, OpenHandleCount());
    }
    round();  // warm-up: lazily loaded libraries and caches
    // Measured after the warm-up and before the starting count, so the handles these probes leave
    // are already part of that count. With 2 left per activation the allowance is 6, and 200
    // handles before may become 206.
    const DWORD platform = 3 * HandlesLeftByAFailedActivation();  // one creation per round
    const DWORD before = OpenHandleCount();
    // Repeating the round multiplies a leak: one handle lost per round shows up as three.
    for (int i = 0; i < 3; ++i) round();
    const DWORD after = OpenHandleCount();
    // An upper bound and not an equality, since the number of handles may also fall when something
    // cached is let go.
    EXPECT_LE(after, before + platform) << "handles grew from " << before << " to " << after << " (" << platform
                                        << " left by the platform's failed activations)";
}

}  // namespace
