#include "tests/contract/contract_tables.h"

#include "common/handle.h"
#include "common/variant.h"
#include "testing/variant_arrays.h"

namespace qvtest {
namespace {

const std::string& kContent = kContractContent;

}  // namespace

void Arrange(ContractDriver& d, Stored stored) {
    d.Clear();
    if (stored == Stored::kNothing) return;
    const std::string content = stored == Stored::kSecret ? kContent : std::string();
    ASSERT_EQ(S_OK, d.Object()->WriteSecretContent(nullptr, nullptr, nullptr, d.Sid().c_str(), kContractName,
                                                   static_cast<DWORD>(content.size()),
                                                   reinterpret_cast<const BYTE*>(content.data())));
}

namespace {

// Compares with the one code that means found. SUCCEEDED would not do: a missing secret gives
// S_OK, which is a success as well.
bool Exists(ContractDriver& d, LPCWSTR name) {
    return d.Object()->DoesSecretExist(d.Sid().c_str(), name) == QV_S_SECRET_EXISTS;
}

// Reads name with an accepted proof and returns its bytes. A failed read comes back as text with
// the code in decimal, for instance -2147024809 for E_INVALIDARG (0x80070057), so the caller's
// comparison fails and shows it.
std::string ReadBack(ContractDriver& d, LPCWSTR name) {
    DWORD cb = 0, flags = 0;
    BYTE* pb = nullptr;
    const HRESULT hr = d.Call(Proof::kAccept, [&] {
        return d.Object()->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, d.Sid().c_str(), 0, name, &cb,
                                                           &pb, &flags);
    });
    if (FAILED(hr)) return "<read failed " + std::to_string(hr) + ">";
    std::string bytes = cb ? std::string(reinterpret_cast<const char*>(pb), cb) : std::string();
    d.Object()->FreeSecretContent(pb);
    return bytes;
}

// The flags after a failure: untouched, or, where the back-end stores 0 before its proof,
// 0 as well (which failures come before it is the back-end's own tests' to say).
::testing::AssertionResult FlagsAfterFailure(ContractDriver& d, const Out<DWORD>& flags) {
    if (d.FlagsZeroedFirst() && flags.value == 0) return ::testing::AssertionSuccess();
    return Untouched("flags", flags);
}

inline void FreePages(void* p) noexcept { ::VirtualFree(p, 0, MEM_RELEASE); }
using unique_pages = qv::unique_any<void*, FreePages>;

}  // namespace

Caller ProofCaller(ContractDriver& d, Proof proof) {
    return [&d, proof](const std::function<HRESULT()>& call) { return d.Call(proof, call); };
}

// The explicit 6 keeps the zero byte and the t after it; without a length the string would end at
// the zero. A back-end that handles content as text up to a zero returns 4 bytes and fails.
const std::string kContractContent("s3cr\0t", 6);

// Judges the flags by the expected code, not by the returned one: a call that succeeds where it
// should fail is still held to leaving them alone. With nullFlags the local is not passed, so it
// keeps its fill.
void CheckAuthenticate(ContractDriver& d, const Caller& caller, const AuthenticateCase& c) {
    Out<DWORD> flags;
    const wchar_t* sid = c.sid ? c.sid : d.Sid().c_str();
    const HRESULT hr = caller([&] {
        return d.Object()->Authenticate(c.owner, nullptr, nullptr, sid, 0, c.nullFlags ? nullptr : flags.put());
    });
    EXPECT_EQ(c.expected, hr);
    if (SUCCEEDED(c.expected)) {
        EXPECT_EQ(d.AcceptedFlags(), flags.value);
    } else {
        EXPECT_TRUE(FlagsAfterFailure(d, flags));
    }
}

void CheckContentRead(ContractDriver& d, const Caller& caller, const ContentReadCase& c) {
    Out<DWORD> cb, flags;
    Out<BYTE*> pb;
    const HRESULT hr = caller([&] {
        return d.Object()->AuthenticateAndGetSecretContent(c.owner, nullptr, nullptr, d.Sid().c_str(), 0, c.name,
                                                           c.nullSize ? nullptr : cb.put(),
                                                           c.nullBuffer ? nullptr : pb.put(),
                                                           c.nullFlags ? nullptr : flags.put());
    });
    EXPECT_EQ(c.expected, hr);
    if (SUCCEEDED(c.expected)) {
        // ASSERT, not EXPECT: an unwritten pb is a pointer made of 0xBD bytes, and the lines below
        // read through it and free it.
        ASSERT_TRUE(Written("size", cb));
        ASSERT_TRUE(Written("buffer", pb));
        // Every success hands out a buffer, even for no bytes, so the caller frees it alike.
        EXPECT_NE(nullptr, pb.value);
        EXPECT_EQ(d.AcceptedFlags(), flags.value);
        ASSERT_EQ(c.content.size(), cb.value);
        if (cb.value) {
            EXPECT_EQ(c.content, std::string(reinterpret_cast<const char*>(pb.value), cb.value));
        }
        d.Object()->FreeSecretContent(pb.value);
    } else {
        EXPECT_TRUE(Untouched("size", cb));
        EXPECT_TRUE(Untouched("buffer", pb));
        EXPECT_TRUE(FlagsAfterFailure(d, flags));
    }
}

// The code and the flags are judged apart, because two rows of BunchReadTable fail and still write
// the flags. The destructor of contents frees the result array after a success.
void CheckBunchRead(ContractDriver& d, const Caller& caller, const BunchReadCase& c) {
    VariantOut contents(c.initialised);
    Out<DWORD> flags;
    const HRESULT hr = caller([&] {
        return d.Object()->AuthenticateAndGetSecretBunch(c.owner, nullptr, nullptr, d.Sid().c_str(), 0, *c.names,
                                                         c.nullContents ? nullptr : &contents.value,
                                                         c.nullFlags ? nullptr : flags.put());
    });
    EXPECT_EQ(c.expected, hr);
    if (c.flagsWritten) {
        EXPECT_EQ(d.AcceptedFlags(), flags.value);
    } else {
        EXPECT_TRUE(FlagsAfterFailure(d, flags));
    }
    if (SUCCEEDED(c.expected)) {
        ASSERT_EQ(VT_ARRAY | VT_VARIANT, contents.value.vt);
        ASSERT_EQ(2u, contents.value.parray->rgsabound[0].cElements);
        const VARIANT* items = static_cast<const VARIANT*>(contents.value.parray->pvData);
        // Results stand at the index of their name: 0 is the stored secret, 1 the name without
        // one.
        EXPECT_EQ(kContractContent, Bytes(items[0]));
        EXPECT_EQ(VT_EMPTY, items[1].vt);
    } else {
        EXPECT_TRUE(Untouched("contents", contents));
    }
}

::testing::AssertionResult Untouched(const char* name, const VariantOut& out) {
    // The vt in the message tells what happened: 0 is VT_EMPTY, left by a clear, and 8204 (0x200C)
    // is VT_ARRAY|VT_VARIANT, a stored result.
    if (out.Untouched()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << " was written on failure (vt " << out.value.vt << ")";
}

void AuthenticateTable(ContractDriver& d) {
    struct Row {
        const char* what;
        Proof proof;
        bool nullFlags;
        HRESULT expected;
    } rows[] = {
        {"accepted", Proof::kAccept, false, S_OK},
        {"cancelled", Proof::kCancel, false, QV_E_CANCELLED},
        {"null flags: before any proof", Proof::kNone, true, E_INVALIDARG},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("Authenticate, ") + row.what);
        CheckAuthenticate(d, ProofCaller(d, row.proof), {nullptr, nullptr, row.nullFlags, row.expected});
    }
}

void ContentReadTable(ContractDriver& d) {
    struct Row {
        const char* what;
        Stored stored;
        Proof proof;
        const wchar_t* name;
        bool nullSize, nullBuffer, nullFlags;
        HRESULT expected;
    } rows[] = {
        {"present", Stored::kSecret, Proof::kAccept, kContractName, false, false, false, S_OK},
        {"present, empty", Stored::kEmptySecret, Proof::kAccept, kContractName, false, false, false, S_OK},
        {"missing", Stored::kNothing, Proof::kAccept, kContractName, false, false, false, QV_E_SECRET_NOT_FOUND},
        {"cancelled", Stored::kSecret, Proof::kCancel, kContractName, false, false, false, QV_E_CANCELLED},
        {"null name", Stored::kSecret, Proof::kNone, nullptr, false, false, false, E_INVALIDARG},
        {"null size", Stored::kSecret, Proof::kNone, kContractName, true, false, false, E_INVALIDARG},
        {"null buffer", Stored::kSecret, Proof::kNone, kContractName, false, true, false, E_INVALIDARG},
        {"null flags", Stored::kSecret, Proof::kNone, kContractName, false, false, true, E_INVALIDARG},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("AuthenticateAndGetSecretContent, ") + row.what);
        Arrange(d, row.stored);
        if (d.NullContentPointersServed() && (!row.name || row.nullSize || row.nullBuffer)) {
            // Verified and read; with nowhere to hand the content, none is handed out. A
            // null name is the service's to refuse.
            Out<DWORD> cb, flags;
            Out<BYTE*> pb;
            const HRESULT hr = d.Call(Proof::kAccept, [&] {
                return d.Object()->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, d.Sid().c_str(), 0,
                                                                   row.name, row.nullSize ? nullptr : cb.put(),
                                                                   row.nullBuffer ? nullptr : pb.put(), flags.put());
            });
            if (row.name) {
                EXPECT_EQ(S_OK, hr);
                EXPECT_EQ(d.AcceptedFlags(), flags.value);
            } else {
                EXPECT_TRUE(FAILED(hr)) << hr;
                EXPECT_TRUE(FlagsAfterFailure(d, flags));
            }
            EXPECT_TRUE(Untouched("size", cb));
            EXPECT_TRUE(Untouched("buffer", pb));
            continue;
        }
        CheckContentRead(d, ProofCaller(d, row.proof),
                         {nullptr, row.name, row.nullSize, row.nullBuffer, row.nullFlags, row.expected,
                          row.stored == Stored::kSecret ? kContent : std::string()});
    }
}

void WriteTable(ContractDriver& d) {
    const BYTE* fresh = reinterpret_cast<const BYTE*>("new");
    struct Row {
        const char* what;
        Stored stored;
        const wchar_t* name;
        DWORD cb;
        const BYTE* pb;
        HRESULT expected;
        std::string after;  // what kContractName reads afterwards
    } rows[] = {
        {"new", Stored::kNothing, kContractName, 3, fresh, S_OK, "new"},
        {"replaces", Stored::kSecret, kContractName, 3, fresh, S_OK, "new"},
        {"empty content, null bytes", Stored::kNothing, kContractName, 0, nullptr, S_OK, ""},
        {"null name", Stored::kSecret, nullptr, 3, fresh, E_INVALIDARG, kContent},
        {"null bytes with a length", Stored::kSecret, kContractName, 3, nullptr, E_INVALIDARG, kContent},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("WriteSecretContent, ") + row.what);
        Arrange(d, row.stored);
        const HRESULT hr = d.Call(Proof::kNone, [&] {
            return d.Object()->WriteSecretContent(nullptr, nullptr, nullptr, d.Sid().c_str(), row.name, row.cb, row.pb);
        });
        EXPECT_EQ(row.expected, hr);
        EXPECT_EQ(!row.after.empty() || d.EmptySecretExists(), Exists(d, kContractName));
        EXPECT_EQ(row.after, ReadBack(d, kContractName));
    }
}

void DeleteAndExistsTable(ContractDriver& d) {
    struct Row {
        const char* what;
        Stored stored;
        const wchar_t* name;
        HRESULT deleted;
        HRESULT exists;  // before the delete
        bool existsAfter;
    } rows[] = {
        {"present", Stored::kSecret, kContractName, S_OK, QV_S_SECRET_EXISTS, false},
        {"written empty", Stored::kEmptySecret, kContractName, S_OK, QV_S_SECRET_EXISTS, false},
        {"missing", Stored::kNothing, kContractName, QV_E_SECRET_NOT_FOUND, S_OK, false},
        {"another name", Stored::kSecret, L"Mai", QV_E_SECRET_NOT_FOUND, S_OK, true},
        {"null name", Stored::kSecret, nullptr, E_INVALIDARG, E_INVALIDARG, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("DeleteSecret and DoesSecretExist, ") + row.what);
        Arrange(d, row.stored);
        const HRESULT exists = row.stored == Stored::kEmptySecret && !d.EmptySecretExists() ? S_OK : row.exists;
        EXPECT_EQ(exists, d.Call(Proof::kNone, [&] { return d.Object()->DoesSecretExist(d.Sid().c_str(), row.name); }));
        const Proof proof = row.deleted != E_INVALIDARG && d.DeleteAsksForProof() ? Proof::kAccept : Proof::kNone;
        EXPECT_EQ(row.deleted, d.Call(proof, [&] {
            return d.Object()->DeleteSecret(nullptr, nullptr, nullptr, d.Sid().c_str(), row.name);
        }));
        EXPECT_EQ(row.existsAfter, Exists(d, kContractName));
    }
}

// A name that reaches past a NUL inside the BSTR's length: no name at all, not the
// shorter one before the NUL.
const std::wstring kNameWithNul(L"Mail\0evil", 9);
const std::wstring kNameEndingInNul(L"Mail\0", 5);

void BunchReadTable(ContractDriver& d) {
    NameArray names({kContractName, L"Other"});
    NameArray none({});
    NameArray withNul({kNameWithNul, L"Other"});
    NameArray endingInNul({L"Other", kNameEndingInNul});
    const IntArray ints(2);
    const bool first = d.NamesCheckedFirst();
    const struct Row {
        const char* what;
        Proof proof;
        BunchReadCase c;
    } rows[] = {
        {"present and missing", Proof::kAccept, {nullptr, &names.v, false, false, S_OK, true}},
        {"cancelled", Proof::kCancel, {nullptr, &names.v, false, false, QV_E_CANCELLED, false}},
        {"names not VT_ARRAY|VT_BSTR", first ? Proof::kNone : Proof::kAccept,
         {nullptr, &ints.v, false, false, E_INVALIDARG, false}},
        {"no names", Proof::kAccept, {nullptr, &none.v, false, false, E_INVALIDARG, false}},
        {"null flags", Proof::kNone, {nullptr, &names.v, false, true, E_INVALIDARG, false}},
        // The one documented exception: the flags of the accepted proof are stored.
        {"null contents", Proof::kAccept, {nullptr, &names.v, true, false, E_POINTER, true}},
        // Likewise when the caller's VARIANT cannot be cleared: its own bytes stay as they were.
        {"contents not initialised", Proof::kAccept, {nullptr, &names.v, false, false, DISP_E_BADVARTYPE, true, false}},
        // Refused before any proof: the name would read another secret.
        {"a name with a NUL inside", Proof::kNone, {nullptr, &withNul.v, false, false, E_INVALIDARG, false}},
        {"a name ending in a NUL", Proof::kNone, {nullptr, &endingInNul.v, false, false, E_INVALIDARG, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("AuthenticateAndGetSecretBunch, ") + row.what);
        Arrange(d, Stored::kSecret);
        CheckBunchRead(d, ProofCaller(d, row.proof), row.c);
    }
}

void BunchWriteTable(ContractDriver& d) {
    NameArray two({kContractName, L"Other"});
    NameArray none({});
    NameArray withNul({kNameWithNul, L"Other"});
    NameArray nulSecond({L"Other", kNameWithNul});
    NameArray endingInNul({L"Other", kNameEndingInNul});
    ContentArray pair({"ex", "why"});
    ContentArray three({"1", "2", "3"});
    VARIANT empty;
    ::VariantInit(&empty);
    struct Row {
        const char* what;
        Stored stored;
        const VARIANT* names;
        const VARIANT* contents;
        HRESULT expected;
        bool mailAfter, otherAfter;
    } rows[] = {
        {"two", Stored::kNothing, &two.v, &pair.v, S_OK, true, true},
        {"counts differ", Stored::kNothing, &two.v, &three.v, E_INVALIDARG, false, false},
        {"counts differ keeps the old", Stored::kSecret, &two.v, &three.v, E_INVALIDARG, true, false},
        {"no names", Stored::kNothing, &none.v, &pair.v, E_INVALIDARG, false, false},
        {"names VT_EMPTY", Stored::kNothing, &empty, &pair.v, E_INVALIDARG, false, false},
        {"contents VT_EMPTY", Stored::kNothing, &two.v, &empty, E_INVALIDARG, false, false},
        // Refused before anything is written: the name would overwrite another secret.
        {"a name with a NUL inside", Stored::kSecret, &withNul.v, &pair.v, E_INVALIDARG, true, false},
        {"a name with a NUL inside, second", Stored::kSecret, &nulSecond.v, &pair.v, E_INVALIDARG, true, false},
        {"a name ending in a NUL", Stored::kSecret, &endingInNul.v, &pair.v, E_INVALIDARG, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("WriteSecretBunch, ") + row.what);
        Arrange(d, row.stored);
        const HRESULT hr = d.Call(Proof::kNone, [&] {
            return d.Object()->WriteSecretBunch(nullptr, nullptr, nullptr, d.Sid().c_str(), *row.names, *row.contents);
        });
        EXPECT_EQ(row.expected, hr);
        EXPECT_EQ(row.mailAfter, Exists(d, kContractName));
        EXPECT_EQ(row.otherAfter, Exists(d, L"Other"));
        if (row.otherAfter) {
            EXPECT_EQ("why", ReadBack(d, L"Other"));
        }
        if (row.stored == Stored::kSecret && FAILED(row.expected)) {
            EXPECT_EQ(kContent, ReadBack(d, kContractName));
        }
    }
}

void NameCaseTable(ContractDriver& d) {
    const BYTE* fresh = reinterpret_cast<const BYTE*>("new");
    struct Row {
        const char* what;
        const wchar_t* written;  // null: kContent stays under kContractName
        const wchar_t* asked;
        bool deleted;            // asked is deleted instead of read
    } rows[] = {
        {"read in upper case", nullptr, L"MAIL", false},
        {"read in lower case", nullptr, L"mail", false},
        {"written in another case replaces it", L"mAIL", kContractName, false},
        {"deleted in another case", nullptr, L"mAiL", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("names whatever their case, ") + row.what);
        Arrange(d, Stored::kSecret);
        EXPECT_EQ(QV_S_SECRET_EXISTS, d.Call(Proof::kNone, [&] { return d.Object()->DoesSecretExist(d.Sid().c_str(), row.asked); }));
        if (row.written) {
            ASSERT_EQ(S_OK, d.Call(Proof::kNone, [&] {
                return d.Object()->WriteSecretContent(nullptr, nullptr, nullptr, d.Sid().c_str(), row.written, 3, fresh);
            }));
        }
        if (row.deleted) {
            const Proof proof = d.DeleteAsksForProof() ? Proof::kAccept : Proof::kNone;
            EXPECT_EQ(S_OK, d.Call(proof, [&] {
                return d.Object()->DeleteSecret(nullptr, nullptr, nullptr, d.Sid().c_str(), row.asked);
            }));
            EXPECT_FALSE(Exists(d, kContractName));
            continue;
        }
        EXPECT_EQ(row.written ? std::string("new") : kContent, ReadBack(d, row.asked));
        // One secret: the other spelling reads the same, and no second one appeared.
        EXPECT_EQ(row.written ? std::string("new") : kContent, ReadBack(d, kContractName));
        ASSERT_EQ(S_OK, d.Call(d.DeleteAsksForProof() ? Proof::kAccept : Proof::kNone, [&] {
            return d.Object()->DeleteSecret(nullptr, nullptr, nullptr, d.Sid().c_str(), kContractName);
        }));
        EXPECT_FALSE(Exists(d, row.asked));
    }
}

void StoredValueTypesTable(ContractDriver& d) {
    const wchar_t* subKey = d.RegistryStoreSubKey();
    if (!subKey) return;
    const std::wstring keyPath = std::wstring(L"SOFTWARE\\Quorvant\\Applications\\QVStoreMan\\") + subKey;
    const DWORD dw = 5;
    const ULONGLONG qw = 7;
    const wchar_t text[] = L"plain";
    const wchar_t multi[] = L"a\0b\0";
    const struct Row {
        const char* what;
        DWORD type;
        const void* pv;
        DWORD cb;
    } rows[] = {
        {"REG_SZ", REG_SZ, text, sizeof(text)},
        {"REG_EXPAND_SZ", REG_EXPAND_SZ, text, sizeof(text)},
        {"REG_MULTI_SZ", REG_MULTI_SZ, multi, sizeof(multi)},
        {"REG_DWORD", REG_DWORD, &dw, sizeof(dw)},
        {"REG_QWORD", REG_QWORD, &qw, sizeof(qw)},
        {"REG_NONE", REG_NONE, "bytes", 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("a stored value of type ") + row.what);
        d.Clear();
        {
            qv::unique_hkey key;
            ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                                       nullptr, key.put(), nullptr));
            ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(key.get(), (std::wstring(L"PSS_") + kContractName).c_str(), 0, row.type,
                                                      static_cast<const BYTE*>(row.pv), row.cb));
        }
        // Absent, as every read refuses it.
        EXPECT_EQ(S_OK, d.Call(Proof::kNone, [&] { return d.Object()->DoesSecretExist(d.Sid().c_str(), kContractName); }));
        CheckContentRead(d, ProofCaller(d, Proof::kAccept),
                         {nullptr, kContractName, false, false, false, HRESULT_FROM_WIN32(ERROR_INVALID_DATA), {}});
    }
    d.Clear();
}

void SharedTables(ContractDriver& d) {
    AuthenticateTable(d);
    ContentReadTable(d);
    WriteTable(d);
    DeleteAndExistsTable(d);
    BunchReadTable(d);
    BunchWriteTable(d);
    NameCaseTable(d);
    StoredValueTypesTable(d);
}

// The flag is asked for with a good pointer, a null one and one to memory that cannot be written.
// The last must come back as E_INVALIDARG and not as an access violation.
void BackEndFlagTable(ContractDriver& d, DWORD expectedFlag) {
    unique_pages page(::VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_TRUE(page);
    // Filled while still writable; after VirtualProtect this memset would fault.
    std::memset(page.get(), kSentinelFill, 4096);
    DWORD old = 0;
    ASSERT_TRUE(::VirtualProtect(page.get(), 4096, PAGE_READONLY, &old));
    auto* readOnly = static_cast<DWORD*>(page.get());

    Out<DWORD> flag;
    EXPECT_EQ(S_OK, d.Object()->QueryBackEndFlag(flag.put()));
    EXPECT_EQ(expectedFlag, flag.value);
    EXPECT_EQ(E_INVALIDARG, d.Object()->QueryBackEndFlag(nullptr));
    EXPECT_EQ(E_INVALIDARG, d.Object()->QueryBackEndFlag(readOnly));
    EXPECT_EQ(0xBDBDBDBDu, *readOnly);
}

void QueryInterfaceTable(ContractDriver& d) {
    ISecretMan* object = d.Object();
    struct Row {
        const char* what;
        const IID* iid;
        HRESULT expected;
        bool same;  // the object itself, else null
    } rows[] = {
        {"IUnknown", &IID_IUnknown, S_OK, true},
        {"ISecretMan", &IID_ISecretMan, S_OK, true},
        {"IDispatch", &IID_IDispatch, E_NOINTERFACE, false},
        {"IClassFactory", &IID_IClassFactory, E_NOINTERFACE, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Out<void*> ppv;
        // AddRef returns the new count, so minus 1 it is the count before, and Release restores
        // it. With one reference held, AddRef gives 2 and before is 1; after a successful query
        // AddRef gives 3 and after is 2.
        const ULONG before = object->AddRef() - 1;
        object->Release();
        EXPECT_EQ(row.expected, object->QueryInterface(*row.iid, ppv.put()));
        // COM asks for a null pointer after E_NOINTERFACE: this out-parameter is written on failure.
        EXPECT_EQ(row.same ? static_cast<void*>(object) : nullptr, ppv.value);
        const ULONG after = object->AddRef() - 1;
        object->Release();
        EXPECT_EQ(before + (row.same ? 1 : 0), after);
        // Gives back the reference the query added, so the next row starts from the same count.
        if (row.same) object->Release();
    }
    EXPECT_EQ(E_POINTER, object->QueryInterface(IID_IUnknown, nullptr));
}

}  // namespace qvtest
