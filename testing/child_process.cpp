#include "testing/child_process.h"

#include <memory>

namespace qvtest {
namespace {

constexpr wchar_t kChildVariable[] = L"QV_TEST_CHILD";

struct HandleCloser {
    void operator()(HANDLE h) const noexcept {
        if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};
using unique_handle = std::unique_ptr<void, HandleCloser>;

}  // namespace

bool IsChild() { return ::GetEnvironmentVariableW(kChildVariable, nullptr, 0) != 0; }

ChildResult RunChildTest(const std::string& testName, const std::vector<std::pair<std::wstring, std::wstring>>& env,
                         DWORD timeoutMs) {
    ChildResult result;
    wchar_t exe[MAX_PATH];
    ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(exe) + L"\" --gtest_filter=" +
                           std::wstring(testName.begin(), testName.end());

    // The child's environment: ours plus the marker and the extra variables.
    ::SetEnvironmentVariableW(kChildVariable, L"1");
    for (const auto& [name, value] : env) ::SetEnvironmentVariableW(name.c_str(), value.c_str());

    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE readRaw = nullptr, writeRaw = nullptr;
    ::CreatePipe(&readRaw, &writeRaw, &sa, 0);
    unique_handle readEnd(readRaw), writeEnd(writeRaw);
    ::SetHandleInformation(readRaw, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = writeRaw;
    si.hStdError = writeRaw;
    PROCESS_INFORMATION pi{};
    BOOL started = ::CreateProcessW(exe, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);

    ::SetEnvironmentVariableW(kChildVariable, nullptr);
    for (const auto& [name, value] : env) ::SetEnvironmentVariableW(name.c_str(), nullptr);
    if (!started) {
        result.exitCode = ::GetLastError();
        result.output = "CreateProcess failed";
        return result;
    }
    unique_handle process(pi.hProcess), thread(pi.hThread);
    writeEnd.reset();

    // Drain the pipe while waiting, so a chatty child cannot block on a full pipe.
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    for (;;) {
        DWORD available = 0;
        while (::PeekNamedPipe(readRaw, nullptr, 0, nullptr, &available, nullptr) && available) {
            char buffer[4096];
            DWORD got = 0;
            if (!::ReadFile(readRaw, buffer, sizeof(buffer), &got, nullptr) || !got) break;
            result.output.append(buffer, got);
        }
        if (::WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0) {
            DWORD got = 0;
            char buffer[4096];
            while (::PeekNamedPipe(readRaw, nullptr, 0, nullptr, &available, nullptr) && available &&
                   ::ReadFile(readRaw, buffer, sizeof(buffer), &got, nullptr) && got)
                result.output.append(buffer, got);
            break;
        }
        if (::GetTickCount64() >= deadline) {
            ::TerminateProcess(pi.hProcess, 0xDEAD);
            ::WaitForSingleObject(pi.hProcess, 5000);
            result.timedOut = true;
            break;
        }
    }
    ::GetExitCodeProcess(pi.hProcess, &result.exitCode);
    return result;
}

}  // namespace qvtest
