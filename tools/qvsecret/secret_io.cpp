/*
 * Moves secret bytes between consoles, pipes, files and memory, holding them in SecretBuffer so
 * that blocks are zeroed when they are outgrown, cut or released. Input is gathered chunk by
 * chunk: ReadFileBytes checks the size and hands over to ReadToEnd, while ReadConsoleSecret
 * collects UTF-16 with echo off and converts it through AppendUtf8. Output goes through WriteAll
 * as raw bytes, or through WriteConsoleText once converted to UTF-16. The echo guard and the
 * Ctrl+C handler share two atomics, so one prompt may run at a time in the process. Most functions
 * return a Win32 error code, 0 on success.
 */
#include "secret_io.h"

#include <atomic>
#include <cstring>

namespace qvsecret {
namespace {

constexpr size_t kMaxSecret = 64u * 1024 * 1024;
// Must stay a multiple of sizeof(wchar_t): ReadConsoleSecret divides it into characters and reads
// its buffer back as whole wchar_t units.
constexpr size_t kChunk = 4096;

// The console whose echo a prompt switched off, for the Ctrl+C handler, which runs on a
// thread of its own while the prompt waits.
std::atomic<HANDLE> g_promptInput{nullptr};
std::atomic<DWORD> g_promptMode{0};

BOOL WINAPI RestoreModeOnBreak(DWORD) {
    // The exchange lets just one side restore the mode: whichever of this handler and ~EchoOff
    // comes first takes the handle, and the other finds null.
    if (HANDLE input = g_promptInput.exchange(nullptr)) ::SetConsoleMode(input, g_promptMode.load());
    return FALSE;  // the default handler ends the process
}

// The console's mode as it was, back when the prompt ends on any path.
class EchoOff {
public:
    EchoOff(HANDLE input, DWORD mode) : m_input(input), m_mode(mode) {
        // The mode is stored before the handle, because a handler that sees the handle goes on to
        // use the mode. Both are in place before the handler is registered and echo goes off.
        g_promptMode = mode;
        g_promptInput = input;
        ::SetConsoleCtrlHandler(&RestoreModeOnBreak, TRUE);
        // Line input makes a read wait for Enter, and processed input makes Ctrl+C a signal
        // instead of a character in the secret. Both are forced on, whatever mode the console was
        // in.
        m_ok = ::SetConsoleMode(input, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~ENABLE_ECHO_INPUT) != 0;
    }
    ~EchoOff() {
        if (g_promptInput.exchange(nullptr)) ::SetConsoleMode(m_input, m_mode);
        ::SetConsoleCtrlHandler(&RestoreModeOnBreak, FALSE);
    }
    // A copy would restore the echo when it went, while the prompt was still reading.
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    bool ok() const { return m_ok; }

private:
    HANDLE m_input;
    DWORD m_mode;
    bool m_ok = false;
};

DWORD WriteConsoleText(HANDLE output, const wchar_t* text, size_t length) {
    while (length) {
        DWORD written = 0;
        const DWORD part = static_cast<DWORD>(length < 8192 ? length : 8192);
        if (!::WriteConsoleW(output, text, part, &written, nullptr)) return ::GetLastError();
        // A write that succeeds with nothing written would otherwise repeat forever.
        if (!written) return ERROR_WRITE_FAULT;
        text += written;
        length -= written;
    }
    return 0;
}

DWORD WriteAll(HANDLE output, const BYTE* bytes, size_t count) {
    while (count) {
        DWORD written = 0;
        // WriteFile takes a DWORD count, so a size_t is cut into pieces of at most 1 MiB. The loop
        // moves on by what was really written, which may be less than the piece.
        const DWORD part = static_cast<DWORD>(count < (1u << 20) ? count : (1u << 20));
        if (!::WriteFile(output, bytes, part, &written, nullptr)) return ::GetLastError();
        if (!written) return ERROR_WRITE_FAULT;
        bytes += written;
        count -= written;
    }
    return 0;
}

// The next code point of well-formed UTF-8 (no overlong forms, no surrogates), or -1.
long NextCodePoint(const BYTE*& p, const BYTE* end) {
    // The caller must make sure that p < end; the lead byte is read unchecked.
    const BYTE lead = *p++;
    if (lead < 0x80) return lead;
    int more;
    long cp;
    // 0x80 to 0xBF are continuation bytes and cannot lead; 0xC0 and 0xC1 could only start overlong
    // forms of ASCII. Two-byte sequences therefore need no check for overlong forms later.
    if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3;
        cp = lead & 0x07;
    } else {
        return -1;
    }
    if (end - p < more) return -1;
    for (int i = 0; i < more; ++i) {
        if ((p[i] & 0xC0) != 0x80) return -1;
        // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    p += more;
    // Catches values that a shorter sequence could hold: E0 80 AF decodes to 0x2F, below 0x800,
    // and is refused.
    if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return -1;
    if (cp >= 0xD800 && cp <= 0xDFFF) return -1;
    return cp;
}

// These marks, embeddings, overrides and isolates change the order in which a terminal shows text,
// so what is seen could differ from the bytes.
bool IsBidiControl(long cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

bool SecretBuffer::Reserve(size_t capacity) {
    if (capacity <= m_capacity) return true;
    // Capacity doubles from 64 until the request fits: with 4096 held, a request for 4196 gives
    // 8192. Pointers taken from data() before a growth are stale after it.
    size_t grown = m_capacity ? m_capacity : 64;
    while (grown < capacity) grown *= 2;
    void* block = ::HeapAlloc(::GetProcessHeap(), 0, grown);
    if (!block) return false;
    if (m_size) std::memcpy(block, m_block.get(), m_size);
    m_block.reset(block);  // the old block is zeroed on its way out
    m_capacity = grown;
    return true;
}

bool SecretBuffer::Append(const void* bytes, size_t count) {
    if (!count) return true;
    // The source must not lie inside this buffer, since Reserve may free the block it points into.
    // The limit is on one append (128 MiB), not on the total.
    if (count > kMaxSecret * 2 || !Reserve(m_size + count)) return false;
    std::memcpy(data() + m_size, bytes, count);
    m_size += count;
    return true;
}

bool SecretBuffer::Resize(size_t size) {
    if (size > m_size) {
        if (!Reserve(size)) return false;
        std::memset(data() + m_size, 0, size - m_size);
    } else if (size < m_size) {
        ::SecureZeroMemory(data() + size, m_size - size);
    }
    // Shrinking never allocates and so cannot fail, which is why the read loops ignore the result
    // when they cut back to what arrived.
    m_size = size;
    return true;
}

DWORD ReadToEnd(HANDLE input, SecretBuffer& out) {
    if (!input || input == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    for (;;) {
        const size_t had = out.size();
        if (had >= kMaxSecret) return ERROR_FILE_TOO_LARGE;
        if (!out.Resize(had + kChunk)) return ERROR_NOT_ENOUGH_MEMORY;
        DWORD got = 0;
        const BOOL ok = ::ReadFile(input, out.data() + had, static_cast<DWORD>(kChunk), &got, nullptr);
        // Taken at once, before the Resize below makes other calls that might change the last
        // error.
        const DWORD error = ok ? 0 : ::GetLastError();
        // Cuts the chunk to the bytes received, also on failure, so no zero padding stays in the
        // result. With 100 bytes held and 20 read, the size goes 100, 4196, 120.
        out.Resize(had + got);
        // A pipe whose writer has gone reports its end as an error.
        if (!ok) return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ? 0 : error;
        if (!got) return 0;
    }
}

DWORD ReadConsoleSecret(HANDLE consoleInput, HANDLE consoleOutput, const std::wstring& prompt, SecretBuffer& out) {
    DWORD mode = 0;
    // Fails when the handle is no console, so redirected input is turned away before any prompt
    // shows.
    if (!::GetConsoleMode(consoleInput, &mode)) return ::GetLastError();
    SecretBuffer line;  // UTF-16 as typed
    DWORD error = 0;
    {
        // Echo goes off before the prompt shows, so nothing typed after it is echoed.
        EchoOff echoOff(consoleInput, mode);
        // The return value is computed before the guard's destructor runs, so its console calls
        // cannot replace the error.
        if (!echoOff.ok()) return ::GetLastError();
        if ((error = WriteConsoleText(consoleOutput, prompt.data(), prompt.size())) != 0) return error;
        for (;;) {
            const size_t had = line.size();
            if (had >= kMaxSecret) return ERROR_FILE_TOO_LARGE;
            if (!line.Resize(had + kChunk)) return ERROR_NOT_ENOUGH_MEMORY;
            DWORD got = 0;
            const BOOL ok = ::ReadConsoleW(consoleInput, line.data() + had, kChunk / sizeof(wchar_t), &got, nullptr);
            error = ok ? 0 : ::GetLastError();
            // ReadConsoleW counts characters, the buffer counts bytes.
            line.Resize(had + got * sizeof(wchar_t));
            if (!ok) break;
            // Ctrl+C or Ctrl+Break ends the read with nothing.
            if (!got) {
                error = ERROR_CANCELLED;
                break;
            }
            const wchar_t* chars = reinterpret_cast<const wchar_t*>(line.data());
            // One read brings at most 2048 characters; a longer line comes in parts, and only the
            // last part ends in a newline.
            if (chars[line.size() / sizeof(wchar_t) - 1] == L'\n') break;
        }
    }
    // The user's Enter was not echoed either: end the prompt's line.
    WriteConsoleText(consoleOutput, L"\r\n", 2);
    if (error) return error;
    size_t length = line.size() / sizeof(wchar_t);
    const wchar_t* chars = reinterpret_cast<const wchar_t*>(line.data());
    // "abc\r\n" goes from 5 characters to 3. A bare Enter leaves 0, which succeeds and appends
    // nothing.
    if (length && chars[length - 1] == L'\n') --length;
    if (length && chars[length - 1] == L'\r') --length;
    return AppendUtf8(chars, length, out) ? 0 : ERROR_NO_UNICODE_TRANSLATION;
}

bool AppendUtf8(const wchar_t* text, size_t length, SecretBuffer& out) {
    if (!length) return true;
    // The first call only measures. An explicit length means that no terminator is counted or
    // written; zero was handled above because the API reports it as a failure.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    const size_t had = out.size();
    if (n <= 0 || !out.Resize(had + static_cast<size_t>(n))) return false;
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), reinterpret_cast<char*>(out.data() + had), n,
                          nullptr, nullptr);
    return true;
}

void StripNewline(SecretBuffer& bytes) {
    size_t size = bytes.size();
    // "a\n\n" becomes "a\n", and a lone "\r" at the end stays. The final Resize also zeroes the
    // bytes cut off.
    if (size && bytes.data()[size - 1] == '\n') {
        --size;
        if (size && bytes.data()[size - 1] == '\r') --size;
    }
    bytes.Resize(size);
}

bool IsPrintableText(const BYTE* bytes, size_t count) {
    const BYTE* p = bytes;
    const BYTE* end = bytes + count;
    while (p < end) {
        const long cp = NextCodePoint(p, end);
        if (cp < 0) return false;
        if (cp == '\r') {
            // Only as part of a line end: a lone one moves the cursor back over the line.
            if (p == end || *p != '\n') return false;
            continue;
        }
        // 0x7F to 0x9F are DEL and the C1 controls, which some terminals obey like escape
        // sequences.
        if ((cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F) || IsBidiControl(cp)) return false;
    }
    return true;
}

bool AppendHex(const BYTE* bytes, size_t count, SecretBuffer& out) {
    static const char kDigits[] = "0123456789abcdef";
    const size_t had = out.size();
    if (!out.Resize(had + count * 2)) return false;
    // Taken after Resize, which may have moved the block; for the same reason the input must not
    // lie inside out. Byte 0xA7 becomes "a7", high half first.
    BYTE* p = out.data() + had;
    for (size_t i = 0; i < count; ++i) {
        *p++ = static_cast<BYTE>(kDigits[bytes[i] >> 4]);
        *p++ = static_cast<BYTE>(kDigits[bytes[i] & 0x0F]);
    }
    return true;
}

DWORD WriteSecretOutput(HANDLE output, const BYTE* bytes, size_t count) {
    if (!output || output == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console, so pipes and files get the bytes unchanged. Empty
    // output also goes this way, as the conversion below would report it as an error.
    if (!count || !::GetConsoleMode(output, &mode)) return WriteAll(output, bytes, count);
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<const char*>(bytes), static_cast<int>(count),
                                        nullptr, 0);
    // The UTF-16 copy is as secret as its source, hence the same zeroing buffer.
    SecretBuffer wide;
    if (n <= 0 || !wide.Resize(static_cast<size_t>(n) * sizeof(wchar_t))) return ERROR_NO_UNICODE_TRANSLATION;
    ::MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<const char*>(bytes), static_cast<int>(count),
                          reinterpret_cast<wchar_t*>(wide.data()), n);
    return WriteConsoleText(output, reinterpret_cast<const wchar_t*>(wide.data()), static_cast<size_t>(n));
}

DWORD WriteFileBytes(const std::wstring& path, const BYTE* bytes, size_t count) {
    DWORD error = 0;
    {
        qv::unique_handle file(
            ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        // Returns without deleting: when the open fails, a file already there is left alone.
        if (!file) return ::GetLastError();
        error = WriteAll(file.get(), bytes, count);
        // Brings out write errors the system had put off, while the file can still be reported as
        // failed.
        if (!error && !::FlushFileBuffers(file.get())) error = ::GetLastError();
    }
    // Runs after the inner scope has closed the handle; it was opened without sharing, so deleting
    // would fail while it was open.
    if (error) ::DeleteFileW(path.c_str());
    return error;
}

DWORD CheckFileWritable(const std::wstring& path) {
    qv::unique_handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) return 0;
    const DWORD error = ::GetLastError();
    // Only a missing file leads on to the trial creation; a missing folder gives
    // ERROR_PATH_NOT_FOUND and is returned here, as is a denied access.
    if (error != ERROR_FILE_NOT_FOUND) return error;
    // A file of that name made and gone again when it is closed.
    file.reset(::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    // CREATE_NEW fails if the file has appeared since the first look, so delete-on-close can only
    // remove a file made by this call.
    return file ? 0 : ::GetLastError();
}

DWORD CheckFileReadable(const std::wstring& path) {
    // Same access and sharing as ReadFileBytes, so a file that another process holds open for
    // writing fails in both.
    const qv::unique_handle file(
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    return file ? 0 : ::GetLastError();
}

DWORD ReadFileBytes(const std::wstring& path, SecretBuffer& out) {
    qv::unique_handle file(
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return ::GetLastError();
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) return ::GetLastError();
    // Refuses an oversized file before any of it is read into memory.
    if (size.QuadPart > static_cast<LONGLONG>(kMaxSecret)) return ERROR_FILE_TOO_LARGE;
    return ReadToEnd(file.get(), out);
}

}  // namespace qvsecret
