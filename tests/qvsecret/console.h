// A console driven by the test: keys typed into its input, text read from its screen;
// and the memory of this process searched for leftovers of a secret (testing/memory_search.h).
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
#include "testing/memory_search.h"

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

using qvtest::Contains;
using qvtest::LeftInMemory;
using qvtest::LeftOnStack;
using qvtest::StackBase;

}  // namespace qvsecret_test
