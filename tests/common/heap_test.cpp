#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "common/guard.h"
#include "common/heap.h"
#include "testing/free_watch.h"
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
    HRESULT hr = qv::Guarded(qv::ResultLine(scope), [] { qv::_auto_heap_mem<BYTE> huge(0x7FFFFFF0u); });
    EXPECT_EQ(E_OUTOFMEMORY, hr);
    hr = qv::Guarded(qv::ResultLine(scope), [] { qv::_auto_heap_mem<wchar_t> overflow(0x80000001u); });
    EXPECT_EQ(E_OUTOFMEMORY, hr);
}

TEST(HeapAllocator, FreeIgnoresNull) { qv::_heap_allocator::Free(nullptr); }

TEST(HeapAllocator, ReleaseWipesTheWholeBlockAndKeepsTheLastError) {
    qvtest::FreeWatch watch(qvtest::FreeWatch::kHeapFree);
    ASSERT_TRUE(watch.applied());
    struct Case {
        const char* what;
        bool owned;  // released by an _auto_heap_mem rather than by Free itself
    } cases[] = {{"_heap_allocator::Free", false}, {"_auto_heap_mem destroyed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owned) {
            qv::_auto_heap_mem<wchar_t> buffer(20);
            std::memset(buffer.get(), 0xA5, 40);
            watch.Watch(buffer.get());
            ::SetLastError(ERROR_DECRYPTION_FAILED);
        } else {
            void* p = qv::_heap_allocator::Allocate(40);
            std::memset(p, 0xA5, 40);
            watch.Watch(p);
            ::SetLastError(ERROR_DECRYPTION_FAILED);
            qv::_heap_allocator::Free(p);
        }
        EXPECT_EQ(static_cast<DWORD>(ERROR_DECRYPTION_FAILED), ::GetLastError());
        EXPECT_TRUE(watch.Seen());
        EXPECT_TRUE(watch.Zeroed());
    }
}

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
    HRESULT hr = qv::Guarded(qv::ResultLine(scope), [] { qv::CNamedMutexLock lock(L"No\\Such\\Namespace"); });
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(7, HRESULT_FACILITY(hr));
}

}  // namespace
