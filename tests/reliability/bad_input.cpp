// Bad input to every operation: a defined HRESULT, no crash, no out-parameter written,
// and the store, the stand-in's state and every other secret as they were.
#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/handle.h"
#include "testing/variant_arrays.h"
#include "tests/reliability/reliability.h"

namespace qvtest {
namespace {

// The content of the one secret that must survive every row; each of the three tables that take a
// driver reads it back to prove it.
const std::string kKept = "kept";


// A clean store holding only "Kept".
void ArrangeKept(ReliabilityDriver& d) {
    // Clearing first gives each row the same starting store, whatever the row before it left
    // behind.
    d.Clear();
    ASSERT_EQ(S_OK, d.Call(Proof::kNone, [&] {
        return d.Object()->WriteSecretContent(nullptr, nullptr, nullptr, d.Sid().c_str(), L"Kept",
                                              static_cast<DWORD>(kKept.size()),
                                              reinterpret_cast<const BYTE*>(kKept.data()));
    }));
}


// The flags of a failed call: untouched, or 0 where the back-end stores that before it
// verifies (read: the call was a read).
::testing::AssertionResult FlagsLeftAlone(ReliabilityDriver& d, const Out<DWORD>& flags, bool read) {
    // Here 0 is demanded and the untouched marker is a failure: a back-end that says it zeroes the
    // flags first must do so on each failed read. Calls that are no read, and the other back-ends,
    // must leave the marker.
    if (read && d.FlagsZeroedFirst()) {
        if (flags.value == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "flags 0x" << std::hex << flags.value << ", not 0";
    }
    return Untouched("flags", flags);
}

// A VARIANT of the given type whose value bytes point at target (VT_BYREF forms) or hold
// a plain value.
VARIANT Typed(VARTYPE vt, void* target = nullptr) {
    // byref shares its storage with the other value members of the VARIANT, so Typed(VT_BSTR,
    // keptName) is an ordinary BSTR variant and a null target gives a zero value. The result owns
    // nothing and must not be cleared, as what it points at belongs to the caller.
    VARIANT v;
    ::VariantInit(&v);
    v.vt = vt;
    v.byref = target;
    return v;
}

// Frees the descriptor alone and leaves the data, which for these arrays is either absent or a
// local of the test.
inline void DestroyDescriptor(SAFEARRAY* psa) noexcept { ::SafeArrayDestroyDescriptor(psa); }
using unique_descriptor = qv::unique_any<SAFEARRAY*, DestroyDescriptor>;

// An array descriptor of the element type's size without a data block: bounds that
// promise elements which are not there.
unique_descriptor DataLess(VARTYPE vt, ULONG elements) {
    SAFEARRAY* psa = nullptr;
    EXPECT_EQ(S_OK, ::SafeArrayAllocDescriptorEx(vt, 1, &psa));
    // pvData stays null, so DataLess(VT_BSTR, 2) claims two names that a reader trusting the count
    // would fetch through a null pointer.
    psa->rgsabound[0].cElements = elements;
    psa->rgsabound[0].lLbound = 0;
    return unique_descriptor(psa);
}

// A descriptor over data of the test's own, with any bounds.
struct HandMade {
    // Takes the bounds as given and borrows the data, which has to outlive this object. That lets
    // a descriptor over two BSTRs claim 2^31 of them.
    HandMade(VARTYPE vt, ULONG cbElement, ULONG elements, LONG lowerBound, void* data) {
        EXPECT_EQ(S_OK, ::SafeArrayAllocDescriptorEx(vt, 1, &psa));
        psa->cbElements = cbElement;
        psa->rgsabound[0].cElements = elements;
        psa->rgsabound[0].lLbound = lowerBound;
        psa->pvData = data;
        psa->fFeatures |= FADF_STATIC;  // the data is not the array's
        // The descriptor member alone frees it; psa stays as a plain alias for building variants
        // and for recognising a row by its address.
        descriptor.reset(psa);
    }
    SAFEARRAY* psa = nullptr;
    unique_descriptor descriptor;
};

}  // namespace

// Puts each of the 8 SIDs through 4 operations, 32 calls in all, while the user cancels whatever
// is asked. Each call must return the code in its back-end's column, leave the out-parameters
// alone (but for flags a back-end zeroes first) and leave the state equal to the snapshot taken
// just before it.
void BadOperationInputTable(ReliabilityDriver& d) {
    // The prefix has 9 characters, which with 20,000 digits gives the 20,009 of the row's name.
    const std::wstring longSid = L"S-1-5-21-" + std::wstring(20000, L'7');
    constexpr HRESULT kCancelled = QV_E_CANCELLED;
    constexpr HRESULT kDenied = E_ACCESSDENIED;
    constexpr HRESULT kBadSid = static_cast<HRESULT>(0x80070539);  // the service's QVFP_E_INVALID_SID
    constexpr HRESULT kExists = QV_S_SECRET_EXISTS;
    // What each back-end answers, the user cancelling whatever is asked: the password
    // dialog comes for any SID (its account unknown) and only the user ends it; the
    // credential manager's user is not the SID's; the fingerprint service checks the SID
    // itself, and its code comes back unchanged; the legacy one verifies first, and the
    // user cancels before the service looks at the SID. Where the SID does not name the
    // store's place (the component's store is the calling user's), the secret still exists.
    const struct Row {
        const char* what;
        const wchar_t* sid;
        // One expectation for three calls: Authenticate, the single read and the bunch read must
        // all answer a bad SID alike.
        HRESULT proved[4];  // Windows password, credential manager, fingerprint, legacy fingerprint
        // The existence check asks for no proof, so nothing can be cancelled here. S_OK means that
        // there is no such secret: under the SID of no account both fingerprint back-ends find no
        // Kept, while the first two columns still answer kExists.
        HRESULT exists[4];
    } rows[] = {
        {"null SID", nullptr, {kCancelled, E_INVALIDARG, E_POINTER, kCancelled},
         {kExists, kExists, E_POINTER, E_POINTER}},
        {"empty SID", L"", {kCancelled, kDenied, kBadSid, kCancelled}, {kExists, kExists, kBadSid, kBadSid}},
        {"malformed SID", L"S-1-x", {kCancelled, kDenied, kBadSid, kCancelled}, {kExists, kExists, kBadSid, kBadSid}},
        {"20,009-character SID", longSid.c_str(), {kCancelled, kDenied, kCancelled, kCancelled},
         {kExists, kExists, S_OK, S_OK}},
        {"control characters", L"S-1-5-\x01\x1b[2J", {kCancelled, kDenied, kBadSid, kCancelled},
         {kExists, kExists, kBadSid, kBadSid}},
        {"non-BMP character", L"S-1-5-18\U0001F511", {kCancelled, kDenied, kBadSid, kCancelled},
         {kExists, kExists, kBadSid, kBadSid}},
        {"backslash", L"S-1-5-18\\x", {kCancelled, kDenied, kBadSid, kCancelled},
         {kExists, kExists, kBadSid, kBadSid}},
        {"SID of no account", L"S-1-5-21-1-2-3-4242", {kCancelled, kDenied, kCancelled, kCancelled},
         {kExists, kExists, S_OK, S_OK}},
    };
    const std::string backEnd = d.BackEnd();
    // A name that matches none of the three is judged by the legacy column. A further back-end
    // needs its own index here and a fifth value in both arrays of each row.
    const int column = backEnd == "Windows password"     ? 0
                       : backEnd == "credential manager" ? 1
                       : backEnd == "fingerprint"        ? 2
                                                         : 3;
    // The values index opNames, so the two lists must keep the same order.
    enum Op { kAuth, kRead, kBunchRead, kExistence };
    const char* opNames[] = {"Authenticate", "AuthenticateAndGetSecretContent", "AuthenticateAndGetSecretBunch",
                             "DoesSecretExist"};
    NameArray names({L"Kept"});
    for (const Row& row : rows) {
        for (Op op : {kAuth, kRead, kBunchRead, kExistence}) {
            SCOPED_TRACE(std::string(d.BackEnd()) + ", " + opNames[op] + ", " + row.what);
            ArrangeKept(d);
            qvrel::Count(qvrel::kInputsTried);
            // Taken after ArrangeKept() and before the call, so that a difference can only come
            // from the call under test.
            const std::string before = State(d);
            // Declared inside the loop, so that each call starts with fresh markers and a value
            // stored by one call is not blamed on the next.
            Out<DWORD> flags, cb;
            Out<BYTE*> pb;
            VariantOut contents;
            const HRESULT hr = d.Call(op == kExistence ? Proof::kNone : Proof::kCancel, [&]() -> HRESULT {
                switch (op) {
                case kAuth:
                    return d.Object()->Authenticate(nullptr, nullptr, nullptr, row.sid, 0, flags.put());
                case kRead:
                    return d.Object()->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, row.sid, 0, L"Kept",
                                                                       cb.put(), pb.put(), flags.put());
                case kBunchRead:
                    return d.Object()->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, row.sid, 0, names.v,
                                                                     &contents.value, flags.put());
                case kExistence:
                    return d.Object()->DoesSecretExist(row.sid, L"Kept");
                }
                // Not reached while the switch covers each Op. No row expects E_FAIL, so an Op
                // added without a case would show up as a mismatch.
                return E_FAIL;
            });
            EXPECT_EQ(Hex(op == kExistence ? row.exists[column] : row.proved[column]), Hex(hr));
            EXPECT_TRUE(FlagsLeftAlone(d, flags, op != kExistence));
            EXPECT_TRUE(Untouched("size", cb));
            EXPECT_TRUE(Untouched("buffer", pb));
            EXPECT_TRUE(Untouched("contents", contents));
            EXPECT_EQ(before, State(d));
        }
    }
    // A last read with the right SID shows that Kept can still be opened and holds the same bytes
    // after all the refused calls.
    EXPECT_TRUE(SameSecret(kKept, ReadSecret(d, L"Kept")));
}

// Works through two tables: bad names go to a bunch read and a bunch write, then bad contents go
// to a write of two good names. The variants in both tables are plain structs pointing into the
// locals declared first, so those locals must stay alive and in place until the last loop ends.
void BadBunchVariantTable(ReliabilityDriver& d) {
    NameArray kept({L"Kept"});
    NameArray none({});
    NameArray keptAndNew({L"Kept", L"New"});
    // The VT_BYREF rows need the address of a pointer or variant and not its value, so keptArray,
    // keptName and keptVariant exist as named variables whose addresses can be taken.
    SAFEARRAY* keptArray = kept.array.get();
    qv::unique_bstr ownedName(::SysAllocString(L"Kept"));
    BSTR keptName = ownedName.get();
    VARIANT keptVariant = kept.v;
    // VT_ARRAY|VT_VARIANT of VT_BSTR elements: names in the wrong container.
    qv::CComSafeArray<VARIANT> boxedNames;
    boxedNames.Create(1);
    {
        VARIANT name = Typed(VT_BSTR);
        name.bstrVal = ::SysAllocString(L"Kept");
        boxedNames.SetAt(0, name, false);
    }
    unique_descriptor dataLessNames = DataLess(VT_BSTR, 2);
    // Eight elements of one byte each, to be labelled as BSTRs: read as pointers in a 64-bit
    // process they would span 64 bytes where only 8 exist. The element size in the descriptor
    // gives the mismatch away.
    qv::unique_safearray bytesAsNames(::SafeArrayCreateVector(VT_UI1, 0, 8));
    BSTR twoNames[2] = {keptName, keptName};
    // The count does not fit a LONG: 0x80000000 converted to one becomes -2147483648, which would
    // slip past a check for "too many". Only two names lie behind it.
    HandMade beyondLong(VT_BSTR, sizeof(BSTR), 0x80000000u, 0, twoNames);
    // A valid array whose single index is the largest LONG. Code that computes the lower bound
    // plus the count overflows, and so does a loop that steps past the last index; the read must
    // still return the one secret.
    HandMade highBound(VT_BSTR, sizeof(BSTR), 1, 0x7FFFFFFF, twoNames);
    BSTR nullNames[1] = {nullptr};
    // By convention a null BSTR is an empty string, so this asks for the secret with the empty
    // name. The store holds only Kept, and the answer is one VT_EMPTY item.
    HandMade nullBstr(VT_BSTR, sizeof(BSTR), 1, 0, nullNames);

    // Contents for {Kept, New}.
    ContentArray pair({"ex", "why"});
    ContentArray one({"ex"});
    ContentArray three({"1", "2", "3"});
    qv::CComSafeArray<VARIANT> emptyContents;
    emptyContents.Create(0);
    unique_descriptor dataLessContents = DataLess(VT_VARIANT, 2);
    VARIANT twoItems[2];
    ::VariantInit(&twoItems[0]);
    ::VariantInit(&twoItems[1]);
    HandMade contentsBeyondLong(VT_VARIANT, sizeof(VARIANT), 0x80000000u, 0, twoItems);
    qv::unique_safearray rawBytes(::SafeArrayCreateVector(VT_UI1, 0, 2));
    // Elements that break the content rule: bytes promised without data, or elements of
    // another size under the byte type.
    unique_descriptor dataLessBytes = DataLess(VT_UI1, 3);
    // Two elements of two bytes each under a byte label: taking the count for a size would give 2
    // bytes where the array holds 4.
    qv::unique_safearray shorts(::SafeArrayCreateVector(VT_I2, 0, 2));
    VARIANT badItems[2];
    badItems[0] = ArrayVariant(VT_UI1, dataLessBytes.get());
    badItems[1] = ArrayVariant(VT_UI1, shorts.get());
    VARIANT goodItem = ArrayVariant(VT_UI1, rawBytes.get());
    // The bad item comes second on purpose. A write that went item by item would already have
    // replaced Kept with the good first item when it met the bad one, and the comparison of
    // State() would show it.
    VARIANT dataLessPair[2] = {goodItem, badItems[0]};
    VARIANT mislabelledPair[2] = {goodItem, badItems[1]};
    HandMade withDataLessItem(VT_VARIANT, sizeof(VARIANT), 2, 0, dataLessPair);
    HandMade withMislabelledItem(VT_VARIANT, sizeof(VARIANT), 2, 0, mislabelledPair);
    SAFEARRAY* pairArray = pair.array.get();

    struct NamesRow {
        const char* what;
        VARIANT names;
        bool typeWrong;  // rejected by its type (before the proof where the back-end says so)
        HRESULT read;    // expected of the bunch read
        size_t elements; // on success
    } nameRows[] = {
        {"VT_EMPTY", Typed(VT_EMPTY), true, E_INVALIDARG, 0},
        {"VT_NULL", Typed(VT_NULL), true, E_INVALIDARG, 0},
        {"VT_I4", Typed(VT_I4), true, E_INVALIDARG, 0},
        {"VT_BSTR", Typed(VT_BSTR, keptName), true, E_INVALIDARG, 0},
        {"VT_BYREF|VT_BSTR", Typed(VT_BYREF | VT_BSTR, &keptName), true, E_INVALIDARG, 0},
        {"VT_BYREF|VT_ARRAY|VT_BSTR", Typed(VT_BYREF | VT_ARRAY | VT_BSTR, &keptArray), true, E_INVALIDARG, 0},
        {"VT_BYREF|VT_VARIANT", Typed(VT_BYREF | VT_VARIANT, &keptVariant), true, E_INVALIDARG, 0},
        {"VT_ARRAY|VT_VARIANT of names", ArrayVariant(VT_VARIANT, boxedNames.get()), true, E_INVALIDARG, 0},
        {"VT_ARRAY|VT_BSTR without an array", ArrayVariant(VT_BSTR, nullptr), false, E_INVALIDARG, 0},
        {"no elements", none.v, false, E_INVALIDARG, 0},
        {"bounds without data", ArrayVariant(VT_BSTR, dataLessNames.get()), false, E_INVALIDARG, 0},
        {"bytes under VT_ARRAY|VT_BSTR", ArrayVariant(VT_BSTR, bytesAsNames.get()), false, E_INVALIDARG, 0},
        {"2^31 elements", ArrayVariant(VT_BSTR, beyondLong.psa), false, E_INVALIDARG, 0},
        {"lower bound 2^31-1", ArrayVariant(VT_BSTR, highBound.psa), false, S_OK, 1},
        {"a null BSTR: the empty name", ArrayVariant(VT_BSTR, nullBstr.psa), false, S_OK, 1},
    };
    for (const NamesRow& row : nameRows) {
        SCOPED_TRACE(std::string(d.BackEnd()) + ", names " + row.what);
        ArrangeKept(d);
        qvrel::Count(qvrel::kInputsTried);
        const std::string before = State(d);
        {
            VariantOut contents;
            Out<DWORD> flags;
            // No proof is offered where the back-end rejects the type before asking. All other
            // rows get an accepted proof, either because the refusal comes after it or because the
            // read succeeds.
            const Proof proof = row.typeWrong && d.NamesCheckedFirst() ? Proof::kNone : Proof::kAccept;
            const HRESULT hr = d.Call(proof, [&] {
                return d.Object()->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, d.Sid().c_str(), 0,
                                                                 row.names, &contents.value, flags.put());
            });
            EXPECT_EQ(Hex(row.read), Hex(hr)) << "bunch read";
            // The array is opened only when success was both expected and returned. A mismatch is
            // already reported above, and the variant may then hold no array at all.
            if (SUCCEEDED(row.read) && SUCCEEDED(hr)) {
                ASSERT_EQ(VT_ARRAY | VT_VARIANT, contents.value.vt);
                EXPECT_EQ(row.elements, contents.value.parray->rgsabound[0].cElements);
                const VARIANT* items = static_cast<const VARIANT*>(contents.value.parray->pvData);
                // Rows are recognised by the address of their descriptor. The high-bound array
                // names Kept and must return its content; the other row that succeeds names a
                // secret that does not exist.
                if (row.names.parray == highBound.psa) {
                    EXPECT_TRUE(SameSecret(kKept, Bytes(items[0])));
                } else {
                    EXPECT_EQ(VT_EMPTY, items[0].vt);
                }
            } else {
                // A names argument of the wrong type is refused before the flags are zeroed.
                EXPECT_TRUE(FlagsLeftAlone(d, flags, !row.typeWrong));
                EXPECT_TRUE(Untouched("contents", contents));
            }
        }
        // These two arrays hold acceptable names. Writing through them would succeed and change
        // the store, and the comparison with the snapshot below could no longer hold.
        if (row.names.parray != nullBstr.psa && row.names.parray != highBound.psa) {
            const HRESULT hr = d.Call(Proof::kNone, [&] {
                return d.Object()->WriteSecretBunch(nullptr, nullptr, nullptr, d.Sid().c_str(), row.names, one.v);
            });
            qvrel::Count(qvrel::kInputsTried);
            EXPECT_EQ(Hex(E_INVALIDARG), Hex(hr)) << "bunch write";
        }
        EXPECT_EQ(before, State(d));
    }

    struct ContentsRow {
        const char* what;
        VARIANT contents;
    } contentRows[] = {
        {"VT_EMPTY", Typed(VT_EMPTY)},
        {"VT_I4", Typed(VT_I4)},
        {"VT_BYREF|VT_ARRAY|VT_VARIANT", Typed(VT_BYREF | VT_ARRAY | VT_VARIANT, &pairArray)},
        {"VT_BYREF|VT_VARIANT", Typed(VT_BYREF | VT_VARIANT, &pair.v)},
        {"VT_ARRAY|VT_UI1 instead of items", ArrayVariant(VT_UI1, rawBytes.get())},
        {"VT_ARRAY|VT_VARIANT without an array", ArrayVariant(VT_VARIANT, nullptr)},
        {"no elements", ArrayVariant(VT_VARIANT, emptyContents.get())},
        {"bounds without data", ArrayVariant(VT_VARIANT, dataLessContents.get())},
        {"2^31 elements", ArrayVariant(VT_VARIANT, contentsBeyondLong.psa)},
        {"one content for two names", one.v},
        {"three contents for two names", three.v},
        {"an item with bounds but no bytes", ArrayVariant(VT_VARIANT, withDataLessItem.psa)},
        {"an item of two-byte elements", ArrayVariant(VT_VARIANT, withMislabelledItem.psa)},
    };
    for (const ContentsRow& row : contentRows) {
        SCOPED_TRACE(std::string(d.BackEnd()) + ", contents " + row.what);
        ArrangeKept(d);
        qvrel::Count(qvrel::kInputsTried);
        const std::string before = State(d);
        // The names are good in each row, so the refusal can only be due to the contents. It has
        // to come before the first change: Kept keeps its value and New does not appear.
        const HRESULT hr = d.Call(Proof::kNone, [&] {
            return d.Object()->WriteSecretBunch(nullptr, nullptr, nullptr, d.Sid().c_str(), keptAndNew.v,
                                                row.contents);
        });
        EXPECT_EQ(Hex(E_INVALIDARG), Hex(hr));
        EXPECT_EQ(before, State(d));
    }
    EXPECT_TRUE(SameSecret(kKept, ReadSecret(d, L"Kept")));
}

void SecretNameTable(ReliabilityDriver& d) {
    // This and the next name are the two sides of the limit the driver reports: with a limit of n
    // characters, n must be stored and n + 1 refused.
    const std::wstring longest(d.LongestName(), L'n');
    const std::wstring tooLong(d.LongestName() + 1, L'n');
    const std::wstring huge(100000, L'h');
    const struct Row {
        const char* what;
        std::wstring name;
        bool stored;
    } rows[] = {
        {"empty", L"", true},
        {"backslash", L"a\\b", true},
        {"backslashes only", L"\\\\", true},
        {"control characters", std::wstring(L"\x01\t\n\x1b[31m\x7f", 9), true},
        {"non-BMP character", L"key\U0001F511", true},
        {"lone surrogate", L"\xD800x", true},
        {"longest value name", longest, true},
        {"one character too long", tooLong, false},
        {"100,000 characters", huge, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(d.BackEnd()) + ", name " + row.what);
        ArrangeKept(d);
        qvrel::Count(qvrel::kInputsTried);
        const std::string before = State(d);
        // Differs from row to row, so a read that returned the secret of another name would be
        // noticed.
        const std::string content = std::string("for ") + row.what;
        const LPCWSTR name = row.name.c_str();
        const HRESULT written = d.Call(Proof::kNone, [&] {
            return d.Object()->WriteSecretContent(nullptr, nullptr, nullptr, d.Sid().c_str(), name,
                                                  static_cast<DWORD>(content.size()),
                                                  reinterpret_cast<const BYTE*>(content.data()));
        });
        // Asked after a refused write too, where S_OK, meaning no such secret, shows that no part
        // of it was stored.
        const HRESULT exists = d.Call(Proof::kNone, [&] { return d.Object()->DoesSecretExist(d.Sid().c_str(), name); });
        if (row.stored) {
            EXPECT_EQ(S_OK, written) << Hex(written);
            EXPECT_EQ(QV_S_SECRET_EXISTS, exists);
            // A single read of the empty name is an authentication alone where the back-end
            // authenticates that way.
            EXPECT_TRUE(SameSecret(row.name.empty() && !d.EmptyNameIsRead() ? std::string() : content,
                                   ReadSecret(d, name)));
            // Kept goes along as the second name, to show that an odd name does not shift or end
            // the list. Unlike the single read, the bunch read must return the content even for
            // the empty name.
            NameArray both({row.name, L"Kept"});
            qv::CComVariant contents;
            DWORD flags = 0;
            EXPECT_EQ(S_OK, d.Call(Proof::kAccept, [&] {
                return d.Object()->AuthenticateAndGetSecretBunch(nullptr, nullptr, nullptr, d.Sid().c_str(), 0,
                                                                 both.v, contents.Receive(), &flags);
            }));
            // Opened only if an array came back; a failed call has already been reported by the
            // expectation above.
            if (contents.Get().vt == (VT_ARRAY | VT_VARIANT)) {
                const VARIANT* items = static_cast<const VARIANT*>(contents.Get().parray->pvData);
                EXPECT_TRUE(SameSecret(content, Bytes(items[0])));
                EXPECT_TRUE(SameSecret(kKept, Bytes(items[1])));
            }
            const Proof proof = d.DeleteAsksForProof() ? Proof::kAccept : Proof::kNone;
            EXPECT_EQ(S_OK, d.Call(proof, [&] {
                return d.Object()->DeleteSecret(nullptr, nullptr, nullptr, d.Sid().c_str(), name);
            }));
            // The snapshot dates from before the write, so the write and the delete together must
            // cancel out exactly.
            EXPECT_EQ(before, State(d)) << "the delete left something behind";
        } else {
            // Any failure code will do here. What counts is that the name is then absent and the
            // state unchanged.
            EXPECT_TRUE(FAILED(written)) << Hex(written);
            EXPECT_EQ(S_OK, exists) << Hex(exists);
            EXPECT_EQ(before, State(d));
        }
        EXPECT_TRUE(SameSecret(kKept, ReadSecret(d, L"Kept")));
    }
}

}  // namespace qvtest

namespace qvtest {

// Feeds the same 8 texts to both conversion exports, then a null pointer to CreateSecretManager,
// which makes 17 inputs counted. It needs neither a driver nor an object, only the loaded module.
void BadExportInputTable(HMODULE module) {
    using Convert = HRESULT(WINAPI*)(LPCWSTR, BSTR*);
    using Create = HRESULT(WINAPI*)(ISecretMan**);
    // The step through void* avoids compiler warnings about casting between unlike function
    // pointer types.
    auto sidOf = reinterpret_cast<Convert>(reinterpret_cast<void*>(::GetProcAddress(module, "StringSidFromUserName")));
    auto nameOf = reinterpret_cast<Convert>(reinterpret_cast<void*>(::GetProcAddress(module, "UserNameFromStringSid")));
    auto create = reinterpret_cast<Create>(reinterpret_cast<void*>(::GetProcAddress(module, "CreateSecretManager")));
    // These are assertions and not expectations, because the loop below would otherwise call
    // through a null pointer.
    ASSERT_NE(nullptr, sidOf);
    ASSERT_NE(nullptr, nameOf);
    ASSERT_NE(nullptr, create);
    // Win32 errors in HRESULT form: 0x534 is 1332, no account for the name or SID, and 0x539 is
    // 1337, an invalid SID.
    constexpr HRESULT kNoneMapped = static_cast<HRESULT>(0x80070534);
    constexpr HRESULT kInvalidSid = static_cast<HRESULT>(0x80070539);
    const std::wstring longName(16383 + 1, L'u');
    const std::wstring longSid = L"S-1-5-21-" + std::wstring(20000, L'7');
    const std::string before = RegistrySnapshot();
    const struct Row {
        const char* what;
        const wchar_t* text;
        HRESULT sid;   // StringSidFromUserName
        // Text that is no SID must give kInvalidSid. The 20,009-character SID is expected to pass
        // as well formed and fail only at the account lookup, hence kNoneMapped.
        HRESULT name;  // UserNameFromStringSid
    } rows[] = {
        {"16,384 characters", longName.c_str(), kNoneMapped, kInvalidSid},
        {"20,009-character SID", longSid.c_str(), kNoneMapped, kNoneMapped},
        {"backslashes", L"a\\b\\c", kNoneMapped, kInvalidSid},
        {"a lone backslash", L"\\", kNoneMapped, kInvalidSid},
        {"control characters", L"\x01\x1b[2J\r\n", kNoneMapped, kInvalidSid},
        {"non-BMP character", L"\U0001F511", kNoneMapped, kInvalidSid},
        {"lone surrogate", L"\xDC00", kNoneMapped, kInvalidSid},
        {"SID with a trailing backslash", L"S-1-5-18\\", kNoneMapped, kInvalidSid},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Out<BSTR> sid, name;
        qvrel::Count(qvrel::kInputsTried, 2);
        EXPECT_EQ(Hex(row.sid), Hex(sidOf(row.text, sid.put())));
        EXPECT_TRUE(Untouched("SID", sid));
        EXPECT_EQ(Hex(row.name), Hex(nameOf(row.text, name.put())));
        EXPECT_TRUE(Untouched("name", name));
    }
    qvrel::Count(qvrel::kInputsTried);
    EXPECT_EQ(Hex(E_POINTER), Hex(create(nullptr)));
    // Compared once with the snapshot from before the first call, so it covers both conversions of
    // each row and the null call together.
    EXPECT_EQ(before, RegistrySnapshot());
}

}  // namespace qvtest
