// A console driven by the test: keys typed into its input, text read from its screen;
// and the memory of this process searched for leftovers of a secret.
//
// Wine's console host runs without a display: a console made by AllocConsole or by
// CREATE_NEW_CONSOLE takes keys from WriteConsoleInputW and shows its screen to
// ReadConsoleOutputCharacterW, from the process that owns it or one attached to it.
#pragma once
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/handle.h"

namespace qvsecret_test {

inline qv::unique_handle OpenConsole(const wchar_t* name) {
    return qv::unique_handle(::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_EXISTING, 0, nullptr));
}

// Each character as a key press and release; "\r" is the Enter key.
inline bool TypeKeys(HANDLE input, const wchar_t* text) {
    std::vector<INPUT_RECORD> records;
    for (const wchar_t* p = text; *p; ++p) {
        for (BOOL down : {TRUE, FALSE}) {
            INPUT_RECORD r{};
            r.EventType = KEY_EVENT;
            r.Event.KeyEvent.bKeyDown = down;
            r.Event.KeyEvent.wRepeatCount = 1;
            r.Event.KeyEvent.wVirtualKeyCode = *p == L'\r' ? VK_RETURN : 0;
            r.Event.KeyEvent.uChar.UnicodeChar = *p;
            records.push_back(r);
        }
    }
    DWORD written = 0;
    return ::WriteConsoleInputW(input, records.data(), static_cast<DWORD>(records.size()), &written) &&
           written == records.size();
}

// The first rows of the screen, one string with the rows' trailing blanks removed.
inline std::wstring ScreenText(HANDLE output, SHORT rows = 10) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(output, &info)) return L"<no screen>";
    std::wstring screen;
    for (SHORT y = 0; y < rows; ++y) {
        std::wstring row(static_cast<size_t>(info.dwSize.X), L' ');
        DWORD got = 0;
        ::ReadConsoleOutputCharacterW(output, row.data(), info.dwSize.X, COORD{0, y}, &got);
        row.resize(got);
        while (!row.empty() && row.back() == L' ') row.pop_back();
        screen += row + L"\n";
    }
    return screen;
}

inline bool Contains(const void* block, size_t size, const BYTE* needle, size_t length) {
    const BYTE* p = static_cast<const BYTE*>(block);
    const BYTE* end = p + size;
    while (end - p >= static_cast<ptrdiff_t>(length)) {
        p = static_cast<const BYTE*>(std::memchr(p, needle[0], static_cast<size_t>(end - p) - length + 1));
        if (!p) return false;
        if (std::memcmp(p, needle, length) == 0) return true;
        ++p;
    }
    return false;
}

// The top of this thread's stack, NT_TIB::StackBase of its TEB (fs:[4] on x86; read
// directly, as the header's NtCurrentTeb trips the compiler's bounds check).
inline const BYTE* StackBase() {
    const BYTE* base = nullptr;
    asm("movl %%fs:4, %0" : "=r"(base));
    return base;
}

// True when the bytes occur anywhere in the committed part of this thread's stack: below
// the caller's frame too, where the frames of calls that have returned left what they
// held. Guard and inaccessible pages are skipped.
inline bool LeftOnStack(const BYTE* bytes, size_t length) {
    MEMORY_BASIC_INFORMATION region{};
    const BYTE here = 0;
    if (!::VirtualQuery(&here, &region, sizeof(region))) return false;
    const void* const stack = region.AllocationBase;
    // The thread's stack ends at its base; what the same reservation holds beyond it
    // (Wine's system-call stack) is not searched.
    const BYTE* const top = StackBase();
    for (const BYTE* at = static_cast<const BYTE*>(stack);
         at < top && ::VirtualQuery(at, &region, sizeof(region)) && region.AllocationBase == stack;
         at = static_cast<const BYTE*>(region.BaseAddress) + region.RegionSize) {
        const BYTE* from = static_cast<const BYTE*>(region.BaseAddress);
        const size_t size = static_cast<size_t>(std::min(from + region.RegionSize, top) - from);
        const bool readable = region.State == MEM_COMMIT && !(region.Protect & (PAGE_GUARD | PAGE_NOACCESS));
        if (readable && Contains(from, size, bytes, length)) return true;
    }
    return false;
}

// True when the bytes occur in a block of any heap of this process, used or freed, or
// anywhere in this thread's committed stack: where the code under test keeps what it
// handles. The needle itself must live in the image (a literal), which is not searched.
// Wine's own system-call stack (beyond the thread's stack) keeps pipe data it moved; it
// is not ours to wipe and is not searched.
inline bool LeftInMemory(const void* needle, size_t length) {
    const BYTE* bytes = static_cast<const BYTE*>(needle);
    if (LeftOnStack(bytes, length)) return true;
    HANDLE heaps[64];
    const DWORD count = ::GetProcessHeaps(64, heaps);
    for (DWORD i = 0; i < count && i < 64; ++i) {
        if (!::HeapLock(heaps[i])) continue;
        bool found = false;
        PROCESS_HEAP_ENTRY entry{};
        while (!found && ::HeapWalk(heaps[i], &entry))
            if (!(entry.wFlags & (PROCESS_HEAP_REGION | PROCESS_HEAP_UNCOMMITTED_RANGE)))
                found = Contains(entry.lpData, entry.cbData, bytes, length);
        ::HeapUnlock(heaps[i]);
        if (found) return true;
    }
    return false;
}

}  // namespace qvsecret_test
