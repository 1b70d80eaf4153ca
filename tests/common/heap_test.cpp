#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/guard.h"
#include "common/heap.h"
#include "testing/wait.h"

namespace {

TEST(AutoHeapMem, ZeroFilledWideBuffer) {
    qv::_auto_heap_mem<wchar_t> buffer(261, true);
    ASSERT_NE(nullptr, buffer.get());
    EXPECT_EQ(522u, ::HeapSize(::GetProcessHeap(), 0, buffer.get()));
    const BYTE* bytes = reinterpret_cast<const BYTE*>(buffer.get());
    for (int i = 0; i < 522; ++i) ASSERT_EQ(0, bytes[i]) << i;
}

TEST(AutoHeapMem, CountZeroHoldsNothing) {
    qv::_auto_heap_mem<BYTE> buffer(0);
    EXPECT_EQ(nullptr, buffer.get());
}

TEST(AutoHeapMem, ExhaustedHeapIsOutOfMemoryAtTheBoundary) {
    QVTraceNS::CTraceScope scope("Op");
    HRESULT hr = qv::RunGuarded(scope, [] { qv::_auto_heap_mem<BYTE> huge(0x7FFFFFF0u); });
    EXPECT_EQ(E_OUTOFMEMORY, hr);
    hr = qv::RunGuarded(scope, [] { qv::_auto_heap_mem<wchar_t> overflow(0x80000001u); });
    EXPECT_EQ(E_OUTOFMEMORY, hr);
}

TEST(HeapAllocator, FreeIgnoresNull) { qv::_heap_allocator::Free(nullptr); }

TEST(NamedMutexLock, SecondHolderWaitsForTheFirst) {
    std::atomic<bool> secondEntered{false};
    std::atomic<bool> secondStarted{false};
    std::thread second;
    {
        qv::CNamedMutexLock first(L"QVStoreManTestMutex");
        second = std::thread([&] {
            secondStarted = true;
            qv::CNamedMutexLock lock(L"QVStoreManTestMutex");
            secondEntered = true;
        });
        EXPECT_TRUE(qvtest::WaitUntil([&] { return secondStarted.load(); }, 10000));
        // A check that nothing happens: no event can say the second thread is blocked in
        // its wait, so it is given a moment in which it must not enter.
        ::Sleep(200);
        EXPECT_FALSE(secondEntered.load());
    }
    EXPECT_TRUE(qvtest::WaitUntil([&] { return secondEntered.load(); }, 10000));
    second.join();
}

TEST(NamedMutexLock, BadNameRaisesTheWin32Error) {
    QVTraceNS::CTraceScope scope("Op");
    // A backslash outside the Global\ and Local\ prefixes is not a valid object path.
    HRESULT hr = qv::RunGuarded(scope, [] { qv::CNamedMutexLock lock(L"No\\Such\\Namespace"); });
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(7, HRESULT_FACILITY(hr));
}

}  // namespace
