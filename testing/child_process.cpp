#include "testing/child_process.h"

#include <memory>
#include <optional>
#include <utility>

#include "common/handle.h"

namespace qvtest {
namespace {

constexpr wchar_t kChildVariable[] = L"QV_TEST_CHILD";

// A variable's value, or none when it is not set.
std::optional<std::wstring> EnvironmentValue(const std::wstring& name) {
    const DWORD size = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(name.c_str(), value.data(), size);
    value.resize(got < size ? got : 0);
    return value;
}

}  // namespace

bool IsChild() { return ::GetEnvironmentVariableW(kChildVariable, nullptr, 0) != 0; }

namespace {

struct RunningChild {
    qv::unique_handle process, thread, readEnd;
    ChildResult result;
    bool done = false;
};

void Drain(RunningChild& child) {
    DWORD available = 0;
    while (::PeekNamedPipe(child.readEnd.get(), nullptr, 0, nullptr, &available, nullptr) && available) {
        char buffer[4096];
        DWORD got = 0;
        if (!::ReadFile(child.readEnd.get(), buffer, sizeof(buffer), &got, nullptr) || !got) break;
        child.result.output.append(buffer, got);
    }
}

// Starts the command line with its stdout and stderr into one pipe. exe: the program, or
// null to take it from the command line; asChild: with the child test's marker.
void StartCommand(RunningChild& child, const wchar_t* exe, std::wstring command, bool asChild,
                  const std::vector<std::pair<std::wstring, std::wstring>>& env) {
    // The child's environment: ours plus the marker and the extra variables. What they
    // replace (PATH, say) is ours again once the child has started.
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved;
    for (const auto& [name, value] : env) saved.emplace_back(name, EnvironmentValue(name));
    if (asChild) ::SetEnvironmentVariableW(kChildVariable, L"1");
    for (const auto& [name, value] : env) ::SetEnvironmentVariableW(name.c_str(), value.c_str());

    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE readRaw = nullptr, writeRaw = nullptr;
    ::CreatePipe(&readRaw, &writeRaw, &sa, 0);
    child.readEnd = qv::unique_handle(readRaw);
    qv::unique_handle writeEnd(writeRaw);
    ::SetHandleInformation(readRaw, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = writeRaw;
    si.hStdError = writeRaw;
    PROCESS_INFORMATION pi{};
    BOOL started = ::CreateProcessW(exe, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);

    if (asChild) ::SetEnvironmentVariableW(kChildVariable, nullptr);
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
        ::SetEnvironmentVariableW(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    if (!started) {
        child.result.exitCode = ::GetLastError();
        child.result.output = "CreateProcess failed";
        child.done = true;
        return;
    }
    child.process = qv::unique_handle(pi.hProcess);
    child.thread = qv::unique_handle(pi.hThread);
}

void Start(RunningChild& child, const std::string& testName,
           const std::vector<std::pair<std::wstring, std::wstring>>& env) {
    child.result.test = testName;
    wchar_t exe[MAX_PATH];
    ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    StartCommand(child, exe,
                 L"\"" + std::wstring(exe) + L"\" --gtest_filter=" + std::wstring(testName.begin(), testName.end()),
                 true, env);
}

// Drains the pipes while waiting, so a chatty child cannot block on a full pipe.
void WaitAll(std::vector<RunningChild>& children, DWORD timeoutMs) {
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    for (;;) {
        bool running = false;
        for (auto& child : children) {
            if (child.done) continue;
            Drain(child);
            if (::WaitForSingleObject(child.process.get(), 0) == WAIT_OBJECT_0) {
                Drain(child);
                ::GetExitCodeProcess(child.process.get(), &child.result.exitCode);
                child.done = true;
            } else {
                running = true;
            }
        }
        if (!running) return;
        if (::GetTickCount64() >= deadline) {
            for (auto& child : children) {
                if (child.done) continue;
                ::TerminateProcess(child.process.get(), 0xDEAD);
                ::WaitForSingleObject(child.process.get(), 5000);
                child.result.timedOut = true;
                ::GetExitCodeProcess(child.process.get(), &child.result.exitCode);
                child.done = true;
            }
            return;
        }
        ::Sleep(10);
    }
}

}  // namespace

ChildResult RunChildTest(const std::string& testName, const std::vector<std::pair<std::wstring, std::wstring>>& env,
                         DWORD timeoutMs) {
    return RunChildTestsTogether({testName}, env, timeoutMs).front();
}

std::vector<ChildResult> RunChildTestsTogether(const std::vector<std::string>& testNames,
                                               const std::vector<std::pair<std::wstring, std::wstring>>& env,
                                               DWORD timeoutMs) {
    std::vector<RunningChild> children(testNames.size());
    for (size_t i = 0; i < testNames.size(); ++i) Start(children[i], testNames[i], env);
    WaitAll(children, timeoutMs);
    std::vector<ChildResult> results;
    for (auto& child : children) results.push_back(std::move(child.result));
    return results;
}

ChildResult RunCommandWithOutput(std::wstring commandLine, DWORD timeoutMs) {
    std::vector<RunningChild> children(1);
    StartCommand(children[0], nullptr, std::move(commandLine), false, {});
    WaitAll(children, timeoutMs);
    return std::move(children[0].result);
}

namespace {

// Whether the output holds GoogleTest's line for a passed test: "[       OK ] Suite.Name (3 ms)".
bool HasPassLine(const std::string& output, const std::string& test) {
    const std::string line = "[       OK ] " + test;
    for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) {
        const size_t end = at + line.size();
        const bool startsALine = at == 0 || output[at - 1] == '\n';
        const bool nameEnds = end == output.size() || output[end] == ' ' || output[end] == '\r' || output[end] == '\n';
        if (startsALine && nameEnds) return true;
    }
    return false;
}

}  // namespace

::testing::AssertionResult Passed(const ChildResult& result) {
    const bool reported = result.test.empty() || HasPassLine(result.output, result.test);
    if (!result.timedOut && result.exitCode == 0 && reported) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    if (result.timedOut) failure << "timed out, ";
    failure << "exit code " << result.exitCode;
    if (!reported) failure << ", no pass line for " << result.test;
    return failure << "\n" << result.output;
}

DWORD RunCommand(std::wstring commandLine, DWORD timeoutMs) {
    STARTUPINFOW si{sizeof(si)};
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return ::GetLastError();
    const qv::unique_handle process(pi.hProcess), thread(pi.hThread);
    DWORD code = 0xDEAD;
    if (::WaitForSingleObject(process.get(), timeoutMs) == WAIT_OBJECT_0) ::GetExitCodeProcess(process.get(), &code);
    else ::TerminateProcess(process.get(), 0xDEAD);
    return code;
}

}  // namespace qvtest
