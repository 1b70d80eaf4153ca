// How qvsecret takes a secret in and gives it out: from a console without echo, from a
// pipe or file as the bytes stand, to a file, or to the console as text or hexadecimal.
// Every buffer that holds secret bytes is a SecretBuffer, zeroed before it goes.
#pragma once
#include <windows.h>

#include <cstddef>
#include <string>

#include "common/handle.h"

namespace qvsecret {

// A growing block of secret bytes on the process heap. Growing moves the bytes to a new
// block and zeroes the old one; the last block is zeroed when the buffer goes.
class SecretBuffer {
public:
    SecretBuffer() = default;
    SecretBuffer(SecretBuffer&&) noexcept = default;
    SecretBuffer& operator=(SecretBuffer&&) noexcept = default;

    const BYTE* data() const { return static_cast<const BYTE*>(m_block.get()); }
    BYTE* data() { return static_cast<BYTE*>(m_block.get()); }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    // False when the heap has no room; the buffer is then as it was.
    bool Append(const void* bytes, size_t count);
    bool Append(const std::string& text) { return Append(text.data(), text.size()); }
    // Grows or shrinks; new bytes are zero, dropped ones are zeroed.
    bool Resize(size_t size);
    void Clear() { Resize(0); }

private:
    bool Reserve(size_t capacity);
    qv::unique_secret_heap m_block;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

// Reads a pipe or file to its end; a Win32 error code, 0 on success.
DWORD ReadToEnd(HANDLE input, SecretBuffer& out);

// Asks for a secret on a console: writes the prompt to consoleOutput, switches echo off
// while the user types one line, then restores the console's mode (also when the user
// presses Ctrl+C) and ends the prompt's line. The line comes back in UTF-8, without its
// line end. A Win32 error code, 0 on success.
DWORD ReadConsoleSecret(HANDLE consoleInput, HANDLE consoleOutput, const std::wstring& prompt, SecretBuffer& out);

// Removes one line end ("\n" or "\r\n") at the end.
void StripNewline(SecretBuffer& bytes);

// True for UTF-8 text that can go to a terminal as it stands: no control characters but
// tab and line ends, no bidirectional controls, no malformed sequences.
bool IsPrintableText(const BYTE* bytes, size_t count);

// Appends the bytes in lower-case hexadecimal.
bool AppendHex(const BYTE* bytes, size_t count, SecretBuffer& out);

// Writes secret bytes to the standard output: through the console's own text output
// when it is a console (so that text other than ASCII shows as typed), else unchanged.
DWORD WriteSecretOutput(HANDLE output, const BYTE* bytes, size_t count);

// Writes the bytes to a new file (replacing an old one); a file left half written is
// deleted. A Win32 error code, 0 on success.
DWORD WriteFileBytes(const std::wstring& path, const BYTE* bytes, size_t count);

// Whether WriteFileBytes could write the file now (its folder exists and lets this user
// create or replace it), leaving everything as it was: a file that is not there is not
// made. A Win32 error code, 0 when it can.
DWORD CheckFileWritable(const std::wstring& path);

// Whether the file can be opened for reading now. A Win32 error code, 0 when it can.
DWORD CheckFileReadable(const std::wstring& path);

// Reads a whole file (up to 64 MiB: larger gives ERROR_FILE_TOO_LARGE).
DWORD ReadFileBytes(const std::wstring& path, SecretBuffer& out);

// UTF-16 to UTF-8, appended.
bool AppendUtf8(const wchar_t* text, size_t length, SecretBuffer& out);

}  // namespace qvsecret
