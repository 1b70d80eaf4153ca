/*
 * Turns a static control into a clickable web link by replacing its window procedure.
 * SubclassWindow attaches the object to the window as a property, makes an underlined font and
 * installs WindowProc, which finds the object through that property and passes the message to
 * Route. Route handles painting, the cursor and clicks, and leaves other messages to the previous
 * procedure. The text is read again for each paint and click, so changing it changes label and
 * target together.
 */
#include "common/dialog.h"

#include <shellapi.h>

#include <string>

namespace qv {
namespace {
constexpr wchar_t kSelfProperty[] = L"QVStoreMan.HyperLink";
constexpr COLORREF kLinkColour = RGB(0, 102, 204);

std::wstring WindowText(HWND hWnd) {
    // One extra character leaves room for the terminator, which the resize then drops: for "abc"
    // the buffer is 4 long and the result 3.
    std::wstring text(static_cast<size_t>(::GetWindowTextLengthW(hWnd)) + 1, L'\0');
    text.resize(static_cast<size_t>(::GetWindowTextW(hWnd, text.data(), static_cast<int>(text.size()))));
    return text;
}
}  // namespace

CHyperLink::~CHyperLink() {
    // The control may be destroyed before this object, and m_hWnd is not cleared when that
    // happens.
    if (m_hWnd && ::IsWindow(m_hWnd)) {
        ::SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnPrevious));
        ::RemovePropW(m_hWnd, kSelfProperty);
    }
}

BOOL CHyperLink::SubclassWindow(HWND hWnd) {
    // An object serves one control: a second call returns FALSE and leaves the first attached.
    if (!::IsWindow(hWnd) || m_hWnd) return FALSE;
    m_hWnd = hWnd;
    ::SetPropW(hWnd, kSelfProperty, this);
    // Clicks reach a static only with SS_NOTIFY.
    ::SetWindowLongPtrW(hWnd, GWL_STYLE, ::GetWindowLongPtrW(hWnd, GWL_STYLE) | SS_NOTIFY);
    LOGFONTW lf{};
    HFONT current = reinterpret_cast<HFONT>(::SendMessageW(hWnd, WM_GETFONT, 0, 0));
    // WM_GETFONT answers null when the control uses the system font.
    if (!current) current = static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
    ::GetObjectW(current, sizeof(lf), &lf);
    lf.lfUnderline = TRUE;
    m_hFont.reset(::CreateFontIndirectW(&lf));
    m_pfnPrevious = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CHyperLink::WindowProc)));
    ::InvalidateRect(hWnd, nullptr, TRUE);
    return TRUE;
}

bool CHyperLink::Navigate() const {
    const std::wstring target = WindowText(m_hWnd);
    // Only web addresses: the label must not be able to start a program.
    if (target.rfind(L"https://", 0) != 0 && target.rfind(L"http://", 0) != 0) return false;
    // The returned handle is really a number, and values up to 32 are errors: 2 gives false, 42
    // gives true.
    auto rc = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return rc > 32;
}

LRESULT CHyperLink::OnPaint(HWND hWnd) {
    // Read before the paint begins: a failure here leaves no device context behind.
    const std::wstring text = WindowText(hWnd);
    PAINTSTRUCT ps;
    HDC dc = ::BeginPaint(hWnd, &ps);
    RECT rc;
    ::GetClientRect(hWnd, &rc);
    HWND parent = ::GetParent(hWnd);
    // Let the dialog paint the background as it does for its other statics.
    HBRUSH brush = reinterpret_cast<HBRUSH>(::SendMessageW(parent, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                                                           reinterpret_cast<LPARAM>(hWnd)));
    ::FillRect(dc, &rc, brush ? brush : ::GetSysColorBrush(COLOR_BTNFACE));
    // The old font goes back before EndPaint, so m_hFont is not left selected in a device context
    // when it is deleted.
    HGDIOBJ oldFont = ::SelectObject(dc, m_hFont.get());
    ::SetBkMode(dc, TRANSPARENT);
    ::SetTextColor(dc, kLinkColour);
    ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rc, DT_LEFT | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    ::SelectObject(dc, oldFont);
    ::EndPaint(hWnd, &ps);
    return 0;
}

LRESULT CALLBACK CHyperLink::WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) noexcept {
    auto* self = static_cast<CHyperLink*>(::GetPropW(hWnd, kSelfProperty));
    if (!self) return ::DefWindowProcW(hWnd, uMsg, wParam, lParam);
    try {
        return self->Route(hWnd, uMsg, wParam, lParam);
    } catch (...) {
        ::SendMessageW(::GetParent(hWnd), kMsgHandlerFailed, static_cast<WPARAM>(HResultFromWindowException()), 0);
        return 0;
    }
}

LRESULT CHyperLink::Route(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    switch (uMsg) {
    case WM_PAINT:
        return OnPaint(hWnd);
    case WM_SETCURSOR:
        ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
        // TRUE ends cursor processing, so the arrow does not replace the hand.
        return TRUE;
    case WM_LBUTTONUP:
        Navigate();
        return 0;
    case WM_SETTEXT: {
        // The previous procedure must store the new text first; the repaint then draws it in the
        // link's style.
        LRESULT r = ::CallWindowProcW(m_pfnPrevious, hWnd, uMsg, wParam, lParam);
        ::InvalidateRect(hWnd, nullptr, TRUE);
        return r;
    }
    default:
        return ::CallWindowProcW(m_pfnPrevious, hWnd, uMsg, wParam, lParam);
    }
}

}  // namespace qv
