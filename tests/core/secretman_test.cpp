/*
 * Exercises the COM side of ISecretMan on a fake back-end: interface queries, the reference count
 * and the raw vtable layout. The fixture's object enters each test with one reference, and the
 * tests read the count from what AddRef and Release return. A test either restores that count or
 * drops the last reference itself, which the destroyed counter then tells TearDown.
 */
#include <gtest/gtest.h>

#include "core/secretman.h"
#include "testing/fake_backend.h"

namespace {

using TestBackEnd = qvtest::FakeBackEnd;

class SecretManImplTest : public ::testing::Test {
protected:
    void SetUp() override {
        object = new TestBackEnd(&destroyed);
        object->AddRef();  // as the factory hands it out
    }
    void TearDown() override {
        // A test that released the last reference has already destroyed the object, so another
        // call would touch freed memory.
        if (!destroyed) object->Release();
    }
    int destroyed = 0;
    ISecretMan* object = nullptr;
};

TEST_F(SecretManImplTest, KnownInterfacesGiveTheSamePointerAndAReference) {
    void* unknown = nullptr;
    void* secretMan = nullptr;
    ASSERT_EQ(S_OK, object->QueryInterface(IID_IUnknown, &unknown));
    ASSERT_EQ(S_OK, object->QueryInterface(IID_ISecretMan, &secretMan));
    EXPECT_EQ(unknown, secretMan);
    EXPECT_EQ(static_cast<void*>(object), unknown);
    EXPECT_EQ(4u, object->AddRef());  // 1 + 2 from QueryInterface + this one
    for (int i = 0; i < 3; ++i) object->Release();
}

TEST_F(SecretManImplTest, OtherInterfaceNullsTheOutPointerKeepsTheCount) {
    void* out = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(E_NOINTERFACE, object->QueryInterface(IID_IDispatch, &out));
    EXPECT_EQ(nullptr, out);
    // 2 is the fixture's reference plus this one, so the refused query added none.
    EXPECT_EQ(2u, object->AddRef());
    object->Release();
}

TEST_F(SecretManImplTest, NullOutPointerIsEPointer) {
    EXPECT_EQ(E_POINTER, object->QueryInterface(IID_ISecretMan, nullptr));
    EXPECT_EQ(2u, object->AddRef());
    object->Release();
}

TEST_F(SecretManImplTest, LastReleaseDestroysOnce) {
    object->AddRef();
    EXPECT_EQ(1u, object->Release());
    EXPECT_EQ(0, destroyed);
    EXPECT_EQ(0u, object->Release());
    EXPECT_EQ(1, destroyed);
}

TEST(SecretManLayout, SlotsFollowTheContract) {
    // Slot order seen by C callers: the vtable of the C++ class is the C lpVtbl.
    struct Probe : TestBackEnd {
        using TestBackEnd::TestBackEnd;
    };
    int destroyed = 0;
    // Lives on the stack and is used without AddRef or Release: a count released to zero would
    // destroy it before its scope ends.
    Probe probe(&destroyed);
    ISecretMan* p = &probe;
    void** vtbl = *reinterpret_cast<void***>(p);
    // Slot 11 is QueryBackEndFlag: call it through the raw table.
    using Fn = HRESULT(STDMETHODCALLTYPE*)(ISecretMan*, DWORD*);
    DWORD flag = 0;
    EXPECT_EQ(S_OK, reinterpret_cast<Fn>(vtbl[11])(p, &flag));
    EXPECT_EQ(1u, flag);
    using Exists = HRESULT(STDMETHODCALLTYPE*)(ISecretMan*, LPCWSTR, LPCWSTR);
    EXPECT_EQ(0, reinterpret_cast<Exists>(vtbl[7])(p, L"", L""));
}

}  // namespace
