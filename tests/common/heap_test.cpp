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

// The bounded lock: held elsewhere past the time-out it raises ERROR_TIMEOUT and the
// section does not run; a holder that ended owning the mutex leaves it abandoned, which
// the next lock takes and reports.
TEST(NamedMutexLock, BoundedWaitTimesOutOrTakesAnAbandonedMutex) {
    const wchar_t* name = L"QVStoreManTestBoundedMutex";
    const qv::unique_handle keep(::CreateMutexW(nullptr, FALSE, name));  // outlives the holders
    ASSERT_TRUE(keep);
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        qv::CNamedMutexLock lock(name, 10000, false);
        held = true;
        qvtest::WaitUntil([&] { return release.load(); }, 20000);
    });
    ASSERT_TRUE(qvtest::WaitUntil([&] { return held.load(); }, 10000));
    bool entered = false;
    const ULONGLONG start = ::GetTickCount64();
    HRESULT hr = qv::Guarded(qv::kNoResultLine, [&] {
        qv::CNamedMutexLock lock(name, 200, true);
        entered = true;
    });
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_TIMEOUT), hr);
    EXPECT_FALSE(entered);
    EXPECT_LT(::GetTickCount64() - start, 5000u);
    release = true;
    holder.join();

    std::thread abandoner([&] { ::WaitForSingleObject(keep.get(), 10000); });  // ends owning it
    abandoner.join();
    bool abandoned = false;
    hr = qv::Guarded(qv::kNoResultLine, [&] {
        qv::CNamedMutexLock lock(name, 1000, false);
        abandoned = lock.Abandoned();
    });
    EXPECT_EQ(S_OK, hr);
    EXPECT_TRUE(abandoned);
    hr = qv::Guarded(qv::kNoResultLine, [&] {
        qv::CNamedMutexLock lock(name, 1000, false);
        abandoned = lock.Abandoned();
    });
    EXPECT_EQ(S_OK, hr);
    EXPECT_FALSE(abandoned);  // released normally the time before
}

// While it waits with pumping, messages for the thread's windows are dispatched: a
// window of the waiting thread answers a message that the holder sends it before it
// lets go (a sent message would block the holder for ever without the pump).
LRESULT CALLBACK CountingProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_APP) return 42;
    return ::DefWindowProcW(hWnd, msg, wParam, lParam);
}

TEST(NamedMutexLock, APumpingWaitDispatchesTheThreadsMessages) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &CountingProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QVStoreManPumpTest";
    ::RegisterClassW(&wc);
    const HWND hWnd = ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        wc.hInstance, nullptr);
    ASSERT_NE(nullptr, hWnd);
    const wchar_t* name = L"QVStoreManTestPumpMutex";
    std::atomic<bool> held{false};
    std::atomic<LRESULT> answer{0};
    std::thread holder([&] {
        qv::CNamedMutexLock lock(name, 10000, false);
        held = true;
        DWORD_PTR result = 0;
        if (::SendMessageTimeoutW(hWnd, WM_APP, 0, 0, SMTO_NORMAL, 10000, &result)) answer = static_cast<LRESULT>(result);
    });
    ASSERT_TRUE(qvtest::WaitUntil([&] { return held.load(); }, 10000));
    const HRESULT hr = qv::Guarded(qv::kNoResultLine, [&] { qv::CNamedMutexLock lock(name, 20000, true); });
    holder.join();
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(42, answer.load());
    ::DestroyWindow(hWnd);
}

}  // namespace
