// A window application's use of QVStoreMan: the component's dialog is owned by the
// application's own window, so it stays in front of it and the window is disabled while
// the user answers. The window stores a secret, reads it back through the dialog, shows
// what happened and deletes the secret again.
//   secret_window          stays open until the user closes it
//   secret_window --exit   closes itself when done (for unattended runs); exit code 0
//                          when the secret came back, 1 otherwise
#include <windows.h>

#include <QVStoreMan.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "example_user.h"

namespace {

const wchar_t kClass[] = L"QVStoreManExampleWindow";
const wchar_t kTitle[] = L"QVStoreMan example";
const wchar_t kName[] = L"ExampleWindowSecret";
const char kSecret[] = "window example secret";
constexpr UINT kRunExample = WM_APP + 1;

bool g_exitWhenDone = false;
bool g_succeeded = false;
std::wstring g_outcome = L"Reading the example secret...";

std::wstring Hex(HRESULT hr) {
    wchar_t text[16];
    std::swprintf(text, 16, L"0x%08lx", static_cast<unsigned long>(hr));
    return text;
}

// Store, read through the dialog owned by window, delete; the outcome for the window.
void RunExample(HWND window) {
    const std::wstring sid = CurrentUserSid();
    ISecretMan* manager = nullptr;
    HRESULT hr = sid.empty() ? E_FAIL : CreateSecretManager(&manager);
    if (FAILED(hr)) {
        g_outcome = L"CreateSecretManager failed: " + Hex(hr);
        return;
    }
    hr = manager->WriteSecretContent(window, nullptr, nullptr, sid.c_str(), kName,
                                     static_cast<DWORD>(std::strlen(kSecret)), reinterpret_cast<const BYTE*>(kSecret));
    if (SUCCEEDED(hr)) {
        DWORD size = 0;
        BYTE* content = nullptr;
        DWORD flags = 0;
        hr = manager->AuthenticateAndGetSecretContent(window, kTitle, L"Confirm that it is you to read the example secret.",
                                                      sid.c_str(), 0, kName, &size, &content, &flags);
        if (SUCCEEDED(hr)) {
            g_succeeded = size == std::strlen(kSecret) && std::memcmp(content, kSecret, size) == 0;
            manager->FreeSecretContent(content);
            g_outcome = g_succeeded ? L"The example secret came back." : L"Other bytes came back.";
        } else {
            g_outcome = hr == QV_E_CANCELLED ? L"Cancelled." : L"Reading failed: " + Hex(hr);
        }
        manager->DeleteSecret(window, nullptr, nullptr, sid.c_str(), kName);
    } else {
        g_outcome = L"Writing failed: " + Hex(hr);
    }
    manager->Release();
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case kRunExample:
        RunExample(window);
        ::InvalidateRect(window, nullptr, TRUE);
        if (g_exitWhenDone) ::DestroyWindow(window);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = ::BeginPaint(window, &paint);
        RECT area;
        ::GetClientRect(window, &area);
        ::DrawTextW(dc, g_outcome.c_str(), -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        ::EndPaint(window, &paint);
        return 0;
    }
    case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR commandLine, int show) {
    g_exitWhenDone = commandLine && std::wcscmp(commandLine, L"--exit") == 0;
    // The component's objects live in a single-threaded apartment: the window's thread.
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszClassName = kClass;
    ::RegisterClassW(&windowClass);
    HWND window = ::CreateWindowW(kClass, kTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 480, 200,
                                  nullptr, nullptr, instance, nullptr);
    if (!window) return 1;
    ::ShowWindow(window, show);
    ::UpdateWindow(window);
    // Once the window shows: the dialog then has a visible owner.
    ::PostMessageW(window, kRunExample, 0, 0);
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    ::CoUninitialize();
    return g_succeeded ? 0 : 1;
}
