#include <gtest/gtest.h>

#include <comdef.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/bunch.h"
#include "testing/import_patch.h"
#include "testing/variant_arrays.h"

namespace {

using qv::CComSafeArray;
using qvtest::ArrayVariant;
using qvtest::ByteItem;
using qvtest::NameArray;

// An array with bounds but no data block yet, as a careless caller may pass one.
struct Hollow {
    // Only the descriptor is allocated, so pvData stays null although cElements claims count
    // elements. psa is a plain copy of the pointer for use in a VARIANT; array keeps the
    // ownership.
    Hollow(VARTYPE vt, ULONG count) {
        if (SUCCEEDED(::SafeArrayAllocDescriptorEx(vt, 1, array.put()))) array.get()->rgsabound[0].cElements = count;
        psa = array.get();
    }
    qv::unique_safearray array;
    SAFEARRAY* psa = nullptr;
};

TEST(BunchNames, ReadsFromTheDataBlockWhateverTheLowerBound) {
    NameArray names({L"first", L"second"}, 5);
    qv::CBunchNames reader;
    ASSERT_EQ(S_OK, reader.Read(names.v));
    ASSERT_EQ(2, reader.Count());
    EXPECT_STREQ(L"first", reader.Name(0));
    EXPECT_STREQ(L"second", reader.Name(1));
}

// Each case has one thing wrong and the rest right, so that no other check hides the one meant.
// The VARIANTs made from good.v are plain struct copies that share its array; the test clears none
// of them, or the array would be released more than once.
TEST(BunchNames, RejectsWrongTypesAndEmptyArrays) {
    NameArray good({L"a"});
    NameArray empty({});
    VARIANT byref = good.v;
    byref.vt = VT_BYREF | VT_ARRAY | VT_BSTR;
    SAFEARRAY* goodArray = good.array.get();
    byref.pparray = &goodArray;
    VARIANT ints = good.v;
    ints.vt = VT_ARRAY | VT_I4;
    VARIANT nothing;
    ::VariantInit(&nothing);
    VARIANT nullArray = good.v;
    nullArray.parray = nullptr;
    Hollow hollow(VT_BSTR, 2);
    VARIANT noData = good.v;
    noData.parray = hollow.psa;
    // The data block has 8 bytes. Read as eight BSTRs of 4 bytes each in a 32-bit build it would
    // need 32, so the element size has to be checked, not just vt.
    Hollow bytes(VT_UI1, 8);
    ASSERT_EQ(S_OK, ::SafeArrayAllocData(bytes.psa));
    VARIANT narrow = good.v;  // says BSTR, holds one-byte elements
    narrow.parray = bytes.psa;
    struct Case { const char* what; VARIANT v; } cases[] = {
        {"VT_BYREF", byref}, {"VT_ARRAY|VT_I4", ints}, {"VT_EMPTY", nothing},
        {"no elements", empty.v}, {"null array", nullArray},
        {"bounds without a data block", noData}, {"elements of another size", narrow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qv::CBunchNames reader;
        EXPECT_EQ(E_INVALIDARG, reader.Read(c.v));
    }
}

// A BSTR is as long as SysStringLen says: one with a NUL inside would name the secret of
// the text before the NUL.
TEST(BunchNames, ANameWithANulInsideItsLengthIsNoName) {
    const struct {
        const char* what;
        std::vector<std::wstring> names;
        bool refused;
    } cases[] = {
        {"NUL inside", {std::wstring(L"bank\0evil", 9)}, true},
        {"NUL at the end", {std::wstring(L"bank\0", 5)}, true},
        {"NUL alone", {std::wstring(1, L'\0')}, true},
        {"second of two", {L"bank", std::wstring(L"bank\0other", 10)}, true},
        {"plain names", {L"bank", L"other"}, false},
        {"the empty name", {L""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NameArray names(c.names);
        EXPECT_EQ(c.refused, qv::HasNameWithNul(names.v));
        qv::CBunchNames reader;
        EXPECT_EQ(c.refused ? E_INVALIDARG : S_OK, reader.Read(names.v));
        VARIANT contents = ArrayVariant(VT_VARIANT, ::SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(c.names.size())));
        qv::CBunchWrite write;
        EXPECT_EQ(c.refused ? E_INVALIDARG : S_OK, write.Read(names.v, contents));
        ::VariantClear(&contents);
    }
    // Another shape is not this rule's to refuse.
    VARIANT empty;
    ::VariantInit(&empty);
    EXPECT_FALSE(qv::HasNameWithNul(empty));
    // Nor a descriptor that claims more names than its block holds: nothing past the
    // block is read (the operation fails on the size later).
    SAFEARRAY* huge = nullptr;
    ASSERT_EQ(S_OK, ::SafeArrayAllocDescriptorEx(VT_BSTR, 1, &huge));
    BSTR one[1] = {::SysAllocStringLen(L"a\0b", 3)};
    huge->pvData = one;
    huge->rgsabound[0].cElements = 0x10000000;
    EXPECT_FALSE(qv::HasNameWithNul(ArrayVariant(VT_BSTR, huge)));
    huge->pvData = nullptr;
    ::SafeArrayDestroyDescriptor(huge);
    ::SysFreeString(one[0]);
}

// Slot 0 holds a null BSTR, slot 1 an empty name. COM treats the two alike, but EXPECT_STREQ tells
// null from empty, so Name must return a real empty string for both.
TEST(BunchNames, NullNameIsTheEmptyName) {
    NameArray names({L"first", L"", L"third"});
    names.array.SetAt(0, nullptr, false);
    qv::CBunchNames reader;
    ASSERT_EQ(S_OK, reader.Read(names.v));
    EXPECT_STREQ(L"", reader.Name(0));
    EXPECT_STREQ(L"", reader.Name(1));
    EXPECT_STREQ(L"third", reader.Name(2));
}

TEST(BunchContents, ArraysWithBoundsButNoDataAreRejected) {
    Hollow hollowContents(VT_VARIANT, 1);
    Hollow hollowBytes(VT_UI1, 3);
    struct Case { const char* what; bool hollowOuter; bool hollowElement; } cases[] = {
        {"contents array without data", true, false},
        {"byte array element without data", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CComSafeArray<VARIANT> contents;
        contents.Add(ByteItem("fine"), false);
        if (c.hollowElement) contents.SetAt(0, ArrayVariant(VT_UI1, hollowBytes.psa), false);
        const VARIANT v = ArrayVariant(VT_VARIANT, c.hollowOuter ? hollowContents.psa : contents.get());
        qv::CBunchContents reader;
        EXPECT_EQ(E_INVALIDARG, reader.Read(v, 1));
        // Destroying contents clears its elements, and this one would take along the descriptor
        // that hollowBytes still owns.
        if (c.hollowElement) contents.GetAt(0).vt = VT_EMPTY;  // the test's own array
    }
}

// Too many and too few expected contents both fail against the array of 2. The last read uses the
// same reader, so the refusals before it must leave nothing behind that spoils a good one.
TEST(BunchContents, CountsMustMatchAndTypesAreExact) {
    CComSafeArray<VARIANT> contents;
    contents.Add(ByteItem("one"), false);
    contents.Add(ByteItem("two"), false);
    const VARIANT v = ArrayVariant(VT_VARIANT, contents.get());
    qv::CBunchContents reader;
    EXPECT_EQ(E_INVALIDARG, reader.Read(v, 3));
    EXPECT_EQ(E_INVALIDARG, reader.Read(v, 1));
    VARIANT byref = v;
    byref.vt |= VT_BYREF;
    SAFEARRAY* contentsArray = contents.get();
    byref.pparray = &contentsArray;
    EXPECT_EQ(E_INVALIDARG, reader.Read(byref, 2));
    EXPECT_EQ(S_OK, reader.Read(v, 2));
}

TEST(BunchContents, OnlyByteArraysCarryBytes) {
    CComSafeArray<VARIANT> contents;
    contents.Add(ByteItem("abc"), false);
    VARIANT text;
    ::VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = ::SysAllocString(L"not bytes");
    contents.Add(text, false);
    VARIANT empty;
    ::VariantInit(&empty);
    contents.Add(empty, false);
    contents.Add(ByteItem(""), false);
    const VARIANT v = ArrayVariant(VT_VARIANT, contents.get());

    qv::CBunchContents reader;
    ASSERT_EQ(S_OK, reader.Read(v, 4));
    struct Case { LONG index; std::string bytes; } cases[] = {{0, "abc"}, {1, ""}, {2, ""}, {3, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // 99 is no length in the cases, so a call that leaves cb unset fails. pb is looked at only
        // when there are bytes.
        DWORD cb = 99;
        const BYTE* pb = nullptr;
        reader.Content(c.index, &cb, &pb);
        ASSERT_EQ(c.bytes.size(), cb);
        if (cb) {
            EXPECT_EQ(c.bytes, std::string(reinterpret_cast<const char*>(pb), cb));
        }
    }
}

// An empty slot and an empty byte array differ: a null pointer gives VT_EMPTY, as AddMissing does,
// while a non-null pointer with length 0 gives an array of 0 elements.
TEST(BunchResult, ElementsInOrderWithEmptyForMissing) {
    qv::CBunchResult result;
    result.Add(reinterpret_cast<const BYTE*>("first"), 5);
    result.AddMissing();
    result.Add(nullptr, 0);  // a secret without a buffer
    result.Add(reinterpret_cast<const BYTE*>("x"), 0);  // read, but empty
    qv::CComVariant out(L"old");  // cleared before the result goes in
    ASSERT_EQ(S_OK, result.Store(&out.Get()));
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, out.Type());
    ASSERT_EQ(4, qv::SafeArrayElementCount(out.Get().parray));
    const VARIANT* items = static_cast<const VARIANT*>(out.Get().parray->pvData);
    ASSERT_EQ(VT_ARRAY | VT_UI1, items[0].vt);
    EXPECT_EQ(0, memcmp("first", items[0].parray->pvData, 5));
    EXPECT_EQ(VT_EMPTY, items[1].vt);
    EXPECT_EQ(VT_EMPTY, items[2].vt);
    ASSERT_EQ(VT_ARRAY | VT_UI1, items[3].vt);
    EXPECT_EQ(0, qv::SafeArrayElementCount(items[3].parray));
}

// Watches the releases of arrays and variants that the test executable makes, and
// notes any that still hold the secret's bytes.
constexpr char kSecret[] = "S3CR3T-bytes";

// The replacements are plain API functions with no object to reach, so their state is static.
// WatchedReleases sets the saved addresses and resets the counters; a replacement notes what it
// sees while active is true and then forwards to the saved function.
struct ReleaseWatch {
    static inline bool active = false;
    static inline int leaks = 0;
    static inline void* clearVariant = nullptr;
    static inline void* destroyArray = nullptr;
    static inline void* redim = nullptr;
    static inline void* createVector = nullptr;
    static inline int redims = 0;
    static inline int variantArrays = 0;      // VT_VARIANT vectors made
    static inline int variantArraysLeft = -1;  // -1: never fail
    // Every byte array made while the watch is on (the secret copies) and how it went:
    // released through SafeArrayDestroy how often, and whether its bytes were all zero then.
    struct Copy {
        SAFEARRAY* psa;
        int released;
        bool wiped;
    };
    static inline std::vector<Copy> copies;

    static bool HoldsSecret(const SAFEARRAY* psa);
    static bool Zeroed(const SAFEARRAY* psa);
    static bool HoldsSecret(const VARIANT& v) {
        return (v.vt == (VT_ARRAY | VT_UI1) || v.vt == (VT_ARRAY | VT_VARIANT)) && HoldsSecret(v.parray);
    }
    static HRESULT WINAPI VariantClear(VARIANTARG* v) {
        if (active && v && HoldsSecret(*v)) ++leaks;
        return reinterpret_cast<HRESULT(WINAPI*)(VARIANTARG*)>(clearVariant)(v);
    }
    // A release counts as a leak when the start of the secret is still there. For a noted copy the
    // release is counted and the bytes are tested in full, both before the forwarding call frees
    // the memory.
    static HRESULT WINAPI SafeArrayDestroy(SAFEARRAY* psa) {
        if (active && HoldsSecret(psa)) ++leaks;
        for (auto& c : copies)
            if (active && c.psa == psa) {
                ++c.released;
                c.wiped = Zeroed(psa);
            }
        return reinterpret_cast<HRESULT(WINAPI*)(SAFEARRAY*)>(destroyArray)(psa);
    }
    static HRESULT WINAPI SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* bound) {
        if (active) ++redims;
        return reinterpret_cast<HRESULT(WINAPI*)(SAFEARRAY*, SAFEARRAYBOUND*)>(redim)(psa, bound);
    }
    // Out of memory for result arrays (VT_VARIANT) once variantArraysLeft reaches 0; every
    // byte array made (a secret copy) is noted.
    static SAFEARRAY* WINAPI SafeArrayCreateVector(VARTYPE vt, LONG lower, ULONG count) {
        // With variantArraysLeft at 1, the first result array is made and counted and the value
        // drops to 0; the next request gets null, which is what SafeArrayCreateVector returns when
        // memory runs out. Byte arrays are made either way.
        if (active && vt == VT_VARIANT) {
            if (variantArraysLeft == 0) return nullptr;
            if (variantArraysLeft > 0) --variantArraysLeft;
            ++variantArrays;
        }
        SAFEARRAY* psa = reinterpret_cast<SAFEARRAY*(WINAPI*)(VARTYPE, LONG, ULONG)>(createVector)(vt, lower, count);
        if (active && psa && vt == VT_UI1) copies.push_back({psa, 0, false});
        return psa;
    }
};

// An array of another shape counts as not wiped; a byte array without data or elements has nothing
// left to wipe and passes.
bool ReleaseWatch::Zeroed(const SAFEARRAY* psa) {
    if (!psa || psa->cDims != 1 || psa->cbElements != 1) return false;
    const BYTE* data = static_cast<const BYTE*>(psa->pvData);
    for (ULONG i = 0; data && i < psa->rgsabound[0].cElements; ++i)
        if (data[i]) return false;
    return true;
}

// Each of the `made` secret copies went back through SafeArrayDestroy once, wiped.
::testing::AssertionResult EveryCopyReleasedWiped(size_t made) {
    // Counted first: with no copy noted, the loop below would have nothing to object to.
    if (ReleaseWatch::copies.size() != made)
        return ::testing::AssertionFailure() << ReleaseWatch::copies.size() << " byte arrays made, not " << made
                                             << ": the watch does not see the copies";
    for (size_t i = 0; i < ReleaseWatch::copies.size(); ++i) {
        const auto& c = ReleaseWatch::copies[i];
        if (c.released != 1)
            return ::testing::AssertionFailure() << "copy " << i << " released " << c.released << " times";
        if (!c.wiped) return ::testing::AssertionFailure() << "copy " << i << " released unwiped";
    }
    return ::testing::AssertionSuccess();
}

bool ReleaseWatch::HoldsSecret(const SAFEARRAY* psa) {
    if (!psa || !psa->pvData || psa->cDims != 1) return false;
    const ULONG count = psa->rgsabound[0].cElements;
    if (psa->fFeatures & FADF_VARIANT) {
        const VARIANT* items = static_cast<const VARIANT*>(psa->pvData);
        for (ULONG i = 0; i < count; ++i)
            if (HoldsSecret(items[i])) return true;
        return false;
    }
    if (psa->cbElements != 1) return false;
    const std::string bytes(static_cast<const char*>(psa->pvData), count);
    // Four matching bytes, S3CR, are enough, so a copy that was cut short or overwritten behind
    // them is still found.
    return bytes.find(kSecret, 0, 4) != std::string::npos;
}

// The watch over one scope: the executable's imports are patched while it lives.
class WatchedReleases {
public:
    // The patches go in first, as members, and their originals are stored next. The replacements
    // forward through these pointers, so none of the four functions may be called in between.
    // active is set last, so the setup is not counted.
    WatchedReleases()
        : m_clear(Self(), "oleaut32.dll", "VariantClear", reinterpret_cast<void*>(&ReleaseWatch::VariantClear)),
          m_destroy(Self(), "oleaut32.dll", "SafeArrayDestroy",
                    reinterpret_cast<void*>(&ReleaseWatch::SafeArrayDestroy)),
          m_redim(Self(), "oleaut32.dll", "SafeArrayRedim", reinterpret_cast<void*>(&ReleaseWatch::SafeArrayRedim)),
          m_create(Self(), "oleaut32.dll", "SafeArrayCreateVector",
                   reinterpret_cast<void*>(&ReleaseWatch::SafeArrayCreateVector)) {
        ReleaseWatch::clearVariant = m_clear.original();
        ReleaseWatch::destroyArray = m_destroy.original();
        ReleaseWatch::redim = m_redim.original();
        ReleaseWatch::createVector = m_create.original();
        ReleaseWatch::copies.clear();
        ReleaseWatch::leaks = 0;
        ReleaseWatch::redims = 0;
        ReleaseWatch::variantArrays = 0;
        ReleaseWatch::variantArraysLeft = -1;
        ReleaseWatch::active = true;
    }
    // Runs before the members' destructors, so the watch is already off when the patches are
    // destroyed. The counters and copies stay readable until the next watch resets them.
    ~WatchedReleases() {
        ReleaseWatch::active = false;
        ReleaseWatch::variantArraysLeft = -1;
    }
    // Without the patches the counters would stay at 0 and a test could pass without having
    // looked, hence the ASSERT on this right after each watch is made.
    bool applied() const {
        return m_clear.applied() && m_destroy.applied() && m_redim.applied() && m_create.applied();
    }

private:
    // The patches cover the executable's own imports: what oleaut32 releases inside a VariantClear
    // does not pass through them. A copy therefore counts as released only when the executable
    // itself calls SafeArrayDestroy for it.
    static HMODULE Self() { return ::GetModuleHandleW(nullptr); }
    qvtest::ImportPatch m_clear, m_destroy, m_redim, m_create;
};

const BYTE* Secret() { return reinterpret_cast<const BYTE*>(kSecret); }
// 13 bytes with the terminator, 12 without.
constexpr DWORD kSecretSize = sizeof(kSecret) - 1;

TEST(BunchResult, CopiesAreWipedWhenTheResultCannotBeStored) {
    // A destination VariantClear refuses: its array is locked.
    qv::unique_safearray locked(::SafeArrayCreateVector(VT_I4, 0, 1));
    ASSERT_TRUE(locked);
    // VariantClear refuses a locked array, which makes Store fail when the copies already exist.
    // dest borrows the array; locked owns it.
    ASSERT_EQ(S_OK, ::SafeArrayLock(locked.get()));
    VARIANT dest;
    ::VariantInit(&dest);
    dest.vt = VT_ARRAY | VT_I4;
    dest.parray = locked.get();
    {
        WatchedReleases watch;
        ASSERT_TRUE(watch.applied());
        {
            // Scoped inside the watch: the destructor's releases must have happened when the
            // counts are read. Two copies are expected, since AddMissing has no bytes to copy.
            qv::CBunchResult result;
            result.Add(Secret(), kSecretSize);
            result.AddMissing();
            result.Add(Secret(), kSecretSize);
            EXPECT_EQ(DISP_E_ARRAYISLOCKED, result.Store(&dest));
        }
        EXPECT_EQ(0, ReleaseWatch::leaks);
        // Released, not only never released unwiped: copies kept for ever are no better.
        EXPECT_TRUE(EveryCopyReleasedWiped(2));
    }
    // Wine's VariantClear empties the variant even when the array refuses to go, so the
    // array is still the test's to destroy.
    ::SafeArrayUnlock(locked.get());
}

TEST(BunchResult, CopyIsWipedWhenMemoryRunsOutWhileBuilding) {
    // Out of memory where the result array must grow, and where Store makes it exact.
    const struct {
        const char* what;
        bool store;
    } cases[] = {{"growing", false}, {"storing", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WatchedReleases watch;
        ASSERT_TRUE(watch.applied());
        qv::CComVariant out;
        {
            qv::CBunchResult result;
            // Growing: room for 1, so the second Add needs a new result array. Storing: room for 3
            // with 1 element in it, so Store has to make an array of exactly 1.
            result.Reserve(c.store ? 3 : 1);
            result.Add(Secret(), kSecretSize);
            ReleaseWatch::variantArraysLeft = 0;  // no further result array can be made
            try {
                if (c.store) {
                    result.Store(&out.Get());
                } else {
                    result.Add(Secret(), kSecretSize);
                }
                ADD_FAILURE() << "no exception";
            } catch (const _com_error& e) {
                EXPECT_EQ(E_OUTOFMEMORY, e.Error());
            }
            ReleaseWatch::variantArraysLeft = -1;
        }
        EXPECT_EQ(0, ReleaseWatch::leaks);
        // A failed Store must have put nothing in the destination.
        EXPECT_EQ(VT_EMPTY, out.Type());
    }
}

// Made once at its final size and filled in place: Wine does not free data that
// SafeArrayRedim grew, and growing by one copies the whole array each time.
struct CountedContent {
    std::string bytes;
    const BYTE* Data() const { return reinterpret_cast<const BYTE*>(bytes.data()); }
    DWORD Size() const { return static_cast<DWORD>(bytes.size()); }
};

TEST(BunchResult, EachNameFillsAnArrayMadeOnceAtItsFinalSize) {
    std::vector<std::wstring> texts;
    for (int i = 0; i < 300; ++i) texts.push_back(L"n" + std::to_wstring(i));
    NameArray names(texts);
    qv::CBunchNames reader;
    ASSERT_EQ(S_OK, reader.Read(names.v));
    qv::CComVariant out;
    {
        WatchedReleases watch;
        ASSERT_TRUE(watch.applied());
        qv::CBunchResult result;
        // Every third name is missing; the others read as their own name's digits.
        result.AddEach<CountedContent>(reader, [](LPCWSTR name, CountedContent& content) -> LONG {
            // Skips the n: n16 gives 16, and 16 % 3 is 1, so it is missing; n17 gives 17,
            // remainder 2, and its content is the two digits 17.
            const int i = std::stoi(name + 1);
            if (i % 3 == 1) return ERROR_FILE_NOT_FOUND;
            content.bytes = std::to_string(i);
            return ERROR_SUCCESS;
        });
        ASSERT_EQ(S_OK, result.Store(&out.Get()));
        // 300 elements and Store together need this one array: no growing on the way, no trimming
        // at the end.
        EXPECT_EQ(1, ReleaseWatch::variantArrays);
        EXPECT_EQ(0, ReleaseWatch::redims);
    }
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, out.Type());
    ASSERT_EQ(300, qv::SafeArrayElementCount(out.Get().parray));
    const VARIANT* items = static_cast<const VARIANT*>(out.Get().parray->pvData);
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        if (i % 3 == 1) {
            EXPECT_EQ(VT_EMPTY, items[i].vt);
            continue;
        }
        ASSERT_EQ(VT_ARRAY | VT_UI1, items[i].vt);
        const std::string expected = std::to_string(i);
        ASSERT_EQ(static_cast<LONG>(expected.size()), qv::SafeArrayElementCount(items[i].parray));
        EXPECT_EQ(0, memcmp(expected.data(), items[i].parray->pvData, expected.size()));
    }
}

// Without a reservation, or with one that was not used up, the result holds exactly the
// elements added, in order.
TEST(BunchResult, ExactlyTheElementsAddedWhateverWasReserved) {
    const struct {
        const char* what;
        ULONG reserve;
        int adds;
    } cases[] = {{"no reservation, many", 0, 37}, {"no reservation, none", 0, 0}, {"reserved more", 10, 3},
                 {"reserved fewer", 2, 9}, {"reserved exactly", 5, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qv::CComVariant out;
        {
            WatchedReleases watch;
            ASSERT_TRUE(watch.applied());
            qv::CBunchResult result;
            if (c.reserve) result.Reserve(c.reserve);
            for (int i = 0; i < c.adds; ++i) {
                // Each element added with bytes holds its own index, so a lost or swapped one
                // shows. Indices 3, 7, 11 and so on are missing ones.
                const BYTE b = static_cast<BYTE>(i);
                if (i % 4 == 3) {
                    result.AddMissing();
                } else {
                    result.Add(&b, 1);
                }
            }
            ASSERT_EQ(S_OK, result.Store(&out.Get()));
            // Growing past the reservation and cutting down to the count both have to happen
            // without SafeArrayRedim.
            EXPECT_EQ(0, ReleaseWatch::redims);
        }
        ASSERT_EQ(VT_ARRAY | VT_VARIANT, out.Type());
        // With no adds the result is still an array, of 0 elements, not VT_EMPTY.
        ASSERT_EQ(c.adds, qv::SafeArrayElementCount(out.Get().parray));
        const VARIANT* items = static_cast<const VARIANT*>(out.Get().parray->pvData);
        for (int i = 0; i < c.adds; ++i) {
            SCOPED_TRACE(i);
            if (i % 4 == 3) {
                EXPECT_EQ(VT_EMPTY, items[i].vt);
            } else {
                ASSERT_EQ(VT_ARRAY | VT_UI1, items[i].vt);
                EXPECT_EQ(i, static_cast<const BYTE*>(items[i].parray->pvData)[0]);
            }
        }
    }
}

TEST(BunchResult, StoredResultHoldsTheBytesAndNothingIsLeftBehind) {
    // After Store the secret rightly lives in out. Clearing it while the watch is on would count
    // as a leak, so it is declared outside.
    qv::CComVariant out;  // cleared after the watch
    {
        WatchedReleases watch;
        ASSERT_TRUE(watch.applied());
        {
            qv::CBunchResult result;
            result.Add(Secret(), kSecretSize);
            ASSERT_EQ(S_OK, result.Store(&out.Get()));
        }
        EXPECT_EQ(0, ReleaseWatch::leaks);
    }
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, out.Type());
    const VARIANT* items = static_cast<const VARIANT*>(out.Get().parray->pvData);
    ASSERT_EQ(VT_ARRAY | VT_UI1, items[0].vt);
    EXPECT_EQ(0, memcmp(kSecret, items[0].parray->pvData, kSecretSize));
}

TEST(BunchResult, NullDestinationIsEPointer) {
    // There is an element to store, yet the null destination must give a code, not an exception.
    qv::CBunchResult result;
    result.AddMissing();
    EXPECT_EQ(E_POINTER, result.Store(nullptr));
}

}  // namespace
