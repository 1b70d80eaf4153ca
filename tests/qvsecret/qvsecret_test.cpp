// qvsecret.exe as its users run it: a child process with pipes for its input and output,
// or with a console of its own into which the test types. What it stored is read back
// through the DLL in this process, whose LogonUserW import is replaced by a table of
// accounts (Wine's accepts any password). The password dialog of a qvsecret read is
// answered from this process; in the child Wine's LogonUserW accepts what is typed.
#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/handle.h"
#include "console.h"
#include "testing/child_process.h"
#include "testing/component.h"
#include "testing/dialog_driver.h"
#include "testing/fake_logon.h"
#include "testing/registry_sandbox.h"
#include "testing/wait.h"

namespace {

// Control ID of the password field. RunTool uses it on the child's dialog and Stored on the one
// shown in this process, so the two dialogs have to agree on it.
constexpr int kIdPassword = 1002;
// Password of the one account in the FakeLogon table. Stored has to type exactly this; RunTool can
// type something else because the table is not in the child.
constexpr wchar_t kPassword[] = L"Correct horse 7";

// Path of the running test executable up to and including its last separator: C:\t\qv.exe gives
// C:\t\. With no separator, find_last_of gives npos, npos + 1 wraps to 0 and the result is empty.
std::wstring Folder() {
    wchar_t exe[MAX_PATH];
    ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring path = exe;
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// The tool is expected next to the test executable, whatever the current directory is.
std::wstring ToolPath() { return Folder() + L"qvsecret.exe"; }

// GetTempPathW ends its path with a backslash, so the name is appended as it is. The file is not
// created here; the tests delete what they leave under the name.
std::wstring TempFile(const wchar_t* name) {
    wchar_t folder[MAX_PATH];
    ::GetTempPathW(MAX_PATH, folder);
    return std::wstring(folder) + name;
}

// Reads the whole file as raw bytes. The marker for a file that does not open keeps a missing file
// apart from an empty one, which the "empty" row of ReadOutWritesTheBytesToTheFile depends on.
std::string FileBytes(const std::wstring& path) {
    qv::unique_handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return "<no file>";
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr) && got) bytes.append(buffer, got);
    return bytes;
}

// A visible dialog of the process, or null.
HWND DialogOf(DWORD pid) {
    // With several dialogs up, the first in the list is taken; RunTool polls again and gets to
    // another one later.
    const std::vector<HWND> dialogs = qvtest::VisibleDialogsOf(pid);
    return dialogs.empty() ? nullptr : dialogs.front();
}

// What one run of the tool gave. The two texts are raw bytes, so a stray '\r' stays visible to the
// tests. If the process did not start, exitCode holds the Windows error and err says
// "CreateProcess failed"; check timedOut first, since a killed child has an exit code that means
// nothing.
struct ToolResult {
    DWORD exitCode = 0;
    bool timedOut = false;
    std::string out, err;
    int dialogs = 0;  // password dialogs the simulated user answered (or cancelled)
};

// Takes what is in the pipe now and returns without waiting for more. RunTool polls two pipes and
// the dialog from one thread, so a blocking read on a quiet pipe would stall the rest. Once the
// child's end is closed and the pipe is empty, the peek fails and ends the loop.
void Drain(HANDLE pipe, std::string& into) {
    DWORD available = 0;
    while (::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available) {
        char buffer[4096];
        DWORD got = 0;
        // Does not block, because the peek has just seen bytes and this thread is the pipe's one
        // reader. More than 4096 bytes are taken over several rounds.
        if (!::ReadFile(pipe, buffer, sizeof(buffer), &got, nullptr) || !got) break;
        into.append(buffer, got);
    }
}

// Starts qvsecret.exe with the arguments and these standard handles (inherited); null when
// it could not be started (the last error says why).
qv::unique_handle StartTool(const std::wstring& arguments, HANDLE input, HANDLE output, HANDLE errors) {
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    // Without this flag CreateProcessW ignores the three handles below. They must also be
    // inheritable, and the call must pass TRUE for inheritance.
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = input;
    si.hStdOutput = output;
    si.hStdError = errors;
    // The quoted path comes first because the child takes the first word as its program name. The
    // string is not const: CreateProcessW may write into the command line it is given.
    std::wstring command = L"\"" + ToolPath() + L"\" " + arguments;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(ToolPath().c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return {};
    // Owned only to be closed on return. The process handle goes to the caller, who waits on it.
    const qv::unique_handle thread(pi.hThread);
    return qv::unique_handle(pi.hProcess);
}

// Runs qvsecret.exe with the arguments, the input on a pipe as its standard input, and
// its output and errors collected apart. A password dialog is answered with any
// password (answer) or cancelled. Bounded by timeoutMs.
ToolResult RunTool(const std::wstring& arguments, const std::string& input, bool answer = false,
                   DWORD timeoutMs = 60000) {
    ToolResult result;
    // Makes all six pipe ends inheritable; the three this process keeps lose that again before the
    // child starts.
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE raw[6] = {};
    ::CreatePipe(&raw[0], &raw[1], &inherit, 0);  // input: the child reads raw[0]
    ::CreatePipe(&raw[2], &raw[3], &inherit, 0);  // output: the child writes raw[3]
    ::CreatePipe(&raw[4], &raw[5], &inherit, 0);  // errors
    qv::unique_handle inRead(raw[0]), inWrite(raw[1]), outRead(raw[2]), outWrite(raw[3]), errRead(raw[4]),
        errWrite(raw[5]);
    // If the child inherited a copy of raw[1], the write end of its own input, that input would
    // never reach its end, even after the writer thread has closed ours.
    for (HANDLE ours : {raw[1], raw[2], raw[4]}) ::SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);

    const qv::unique_handle process = StartTool(arguments, inRead.get(), outWrite.get(), errWrite.get());
    if (!process) {
        // The writer thread does not exist yet, so this return has nothing to join.
        result.exitCode = ::GetLastError();
        result.err = "CreateProcess failed";
        return result;
    }
    const DWORD processId = ::GetProcessId(process.get());
    // These are our copies of the child's ends. With inRead gone the child holds the one read end,
    // so a WriteFile still blocked when the child ends fails instead of waiting for good, and the
    // join below can return.
    inRead.reset();
    outWrite.reset();
    errWrite.reset();

    // The input goes in from a thread: a large one fills the pipe before the child reads.
    std::thread writer([&input, w = inWrite.release()] {
        // The thread owns the write end now, released from inWrite above. Closing it when the loop
        // is done is what tells the child that its input has ended; for an empty input that
        // happens at once.
        qv::unique_handle writeEnd(w);
        size_t done = 0;
        DWORD n = 0;
        // A write may take fewer bytes than offered, so the position moves by n. The loop also
        // ends when the child has gone without reading everything. The input is captured by
        // reference, which holds because the thread is joined before RunTool returns.
        while (done < input.size() &&
               ::WriteFile(writeEnd.get(), input.data() + done, static_cast<DWORD>(input.size() - done), &n, nullptr))
            done += n;
    });

    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    // The dialog last dealt with. It can still be on the screen at the next poll, and without this
    // it would be pressed and counted twice.
    HWND answered = nullptr;
    for (;;) {
        // Drained in each round, since a child whose output fills the pipe blocks in its write and
        // would not exit while we only waited for it.
        Drain(outRead.get(), result.out);
        Drain(errRead.get(), result.err);
        // The 20 ms wait is also the pause between polls.
        if (::WaitForSingleObject(process.get(), 20) == WAIT_OBJECT_0) break;
        // Cancelled dialogs are handled and counted too: a dialog that should not have appeared
        // shows up in the count instead of holding the child until the timeout.
        if (HWND dialog = DialogOf(processId); dialog && dialog != answered) {
            answered = dialog;
            ++result.dialogs;
            if (answer) {
                qvtest::SetItemText(dialog, kIdPassword, L"any password");
                qvtest::Press(dialog, IDOK);
            } else {
                qvtest::Press(dialog, IDCANCEL);
            }
        }
        if (::GetTickCount64() >= deadline) {
            // TerminateProcess only starts the end of the process. The wait after it gives the
            // child time to be gone before its last output and its exit code are read.
            result.timedOut = true;
            ::TerminateProcess(process.get(), 0xDEAD);
            ::WaitForSingleObject(process.get(), 5000);
            break;
        }
    }
    // The child may have written between the last drain and its exit; those bytes are still in the
    // pipes.
    Drain(outRead.get(), result.out);
    Drain(errRead.get(), result.err);
    ::GetExitCodeProcess(process.get(), &result.exitCode);
    outRead.reset();  // a writer still blocked on a child that never read fails now
    writer.join();
    return result;
}

// Fixture that reaches the store from two sides: the child process as the tool does, and object
// through the DLL loaded here. A test writes on one side and checks on the other, so the tool is
// not judged by its own reading. Setup goes sandbox, module, fake logon, object, and TearDown
// undoes it in reverse.
class QvsecretTool : public qvtest::RegistrySandbox {
protected:
    // A failed ASSERT leaves SetUp early with object still null, which is why TearDown tests it
    // before the release.
    void SetUp() override {
        RegistrySandbox::SetUp();
        ASSERT_NE(nullptr, component.module());
        // Needs the loaded module, whose import it replaces, and has to be in place before Stored
        // authenticates. The current user is the one account in the table.
        logon = std::make_unique<qvtest::FakeLogon>(
            component.module(), std::vector<qvtest::FakeAccount>{{qvtest::CurrentUserName(), kPassword, false}});
        ASSERT_TRUE(logon->applied());
        object = component.Create();
        ASSERT_NE(nullptr, object);
        // Store and Stored pass this SID, so both work on the secrets of the user the tests run
        // as, the same user the child runs as.
        sid = qvtest::CurrentUserSid();
    }
    void TearDown() override {
        // Released while the module is still loaded: component is a member and outlives TearDown.
        if (object) object->Release();
        logon.reset();
        RegistrySandbox::TearDown();
    }
    // Puts a secret in place without going through the tool. The length is passed along, so zero
    // bytes are kept. A failed ASSERT only leaves this helper; the test itself goes on.
    void Store(const wchar_t* name, const std::string& bytes) {
        ASSERT_EQ(S_OK, object->WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), name,
                                                   static_cast<DWORD>(bytes.size()),
                                                   reinterpret_cast<const BYTE*>(bytes.data())));
    }
    // What the DLL hands back for the name, or a marker of its failure.
    std::string Stored(const wchar_t* name) {
        DWORD cb = 0, flags = 0;
        BYTE* pb = nullptr;
        HRESULT hr;
        {
            // Set up before the call below, because that call shows the dialog and does not return
            // until it is answered. The block ends the simulated user before the result is looked
            // at.
            qvtest::SimulatedUser user([] {
                HWND dialog = qvtest::WaitForDialog();
                // No dialog came, so there is nothing to answer; the result of the call then tells
                // what happened.
                if (!dialog) return;
                qvtest::SetItemText(dialog, kIdPassword, kPassword);
                qvtest::Press(dialog, IDOK);
            });
            hr = object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0, name, &cb, &pb,
                                                         &flags);
        }
        // A marker instead of an assertion, so that the caller's comparison fails and shows the
        // code. It is in decimal: 0x80070005 appears as 2147942405.
        if (FAILED(hr)) return "<read failed " + std::to_string(static_cast<unsigned long>(hr)) + ">";
        // Copied by length, since a secret may contain zero bytes, and copied before the DLL's
        // buffer is given back.
        std::string bytes(reinterpret_cast<const char*>(pb), cb);
        object->FreeSecretContent(pb);
        return bytes;
    }

    // Declared before logon so that it is destroyed after it: the fake works on this module's
    // imports.
    qvtest::Component component;
    std::unique_ptr<qvtest::FakeLogon> logon;
    // A counted COM reference held by the fixture; TearDown gives it back.
    ISecretMan* object = nullptr;
    std::wstring sid;
};

TEST_F(QvsecretTool, WriteStoresWhatItIsGivenWithoutADialog) {
    // Large enough that it does not fit into the pipe at once, so the tool has to keep reading
    // while RunTool's thread keeps writing.
    std::string big(200000, '\0');
    // i * 37 alone repeats every 256 bytes; i / 251 breaks that, so a lost or doubled block shows.
    // Byte 0 is 0, while byte 256 is (9472 + 1) & 0xFF = 1.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 37 + i / 251) & 0xFF);
    // The length is given because the literal starts with a zero byte, at which a plain conversion
    // would stop.
    const std::string binary("\0\x01\xff\r\n\x1b", 6);
    // The rows all write the same name, so each also has to replace the row before it: the empty
    // one must leave nothing of the 200000 bytes. --strip-newline takes off one line end, not all
    // of them, and with --value the piped input is not used.
    struct Case {
        const wchar_t* arguments;
        std::string input, stored;
    } cases[] = {
        {L"write Mail", "line one\r\nline two\n", "line one\r\nline two\n"},
        {L"write Mail --file -", binary, binary},
        {L"write Mail", big, big},
        {L"write Mail", "", ""},
        {L"write Mail --strip-newline", "s3cret\n", "s3cret"},
        {L"write Mail --strip-newline", "s3cret\r\n", "s3cret"},
        {L"write Mail --strip-newline", "two\n\n", "two\n"},
        {L"write Mail --strip-newline --file -", "s3cret", "s3cret"},
        {L"write Mail --value \"on the command line\"", "ignored", "on the command line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.arguments)));
        const ToolResult r = RunTool(c.arguments, c.input);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(0u, r.exitCode) << r.err;
        EXPECT_EQ(0, r.dialogs);
        EXPECT_EQ("", r.out);
        // This read shows a dialog of its own in this process; r.dialogs counts only the child's
        // and stays 0.
        const std::string stored = Stored(L"Mail");
        // Compared inside EXPECT_TRUE so that a failure prints the size and the first 40 bytes
        // rather than both large strings.
        EXPECT_TRUE(stored == c.stored) << "stored " << stored.size() << " bytes: "
                                        << ::testing::PrintToString(stored.substr(0, 40));
    }
}

TEST_F(QvsecretTool, WriteFromAFileTakesItsBytes) {
    const std::wstring path = TempFile(L"qvsecret_test_in.bin");
    const std::string bytes("\0key\r\n\xfe", 7);
    {
        // Opened without sharing, so the block has to close it before the tool runs, or the tool
        // could not open the file.
        qv::unique_handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD n = 0;
        ASSERT_TRUE(::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
    }
    // The piped input is empty, so the stored bytes can only have come from the file.
    const ToolResult r = RunTool(L"write Mail --file \"" + path + L"\"", "");
    ::DeleteFileW(path.c_str());
    EXPECT_EQ(0u, r.exitCode) << r.err;
    EXPECT_TRUE(Stored(L"Mail") == bytes);
}

TEST_F(QvsecretTool, ReadOutWritesTheBytesToTheFile) {
    const std::wstring path = TempFile(L"qvsecret_test_out.bin");
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"binary", std::string("\0\x01\x1b[2J\xff\r", 8)},
        {"text", "plain text, no line end added"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The file is deleted after this for each row, so what an earlier row or run left there
        // cannot pass for this row's output.
        Store(L"Mail", c.bytes);
        ::DeleteFileW(path.c_str());
        const ToolResult r = RunTool(L"read Mail --out \"" + path + L"\"", "", true);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(0u, r.exitCode) << r.err;
        EXPECT_EQ(1, r.dialogs);
        EXPECT_EQ("", r.out) << "the secret went to the output as well";
        EXPECT_TRUE(FileBytes(path) == c.bytes) << ::testing::PrintToString(FileBytes(path));
    }
    ::DeleteFileW(path.c_str());
}

TEST_F(QvsecretTool, ReadOutToAFolderThatIsNotThereFails) {
    Store(L"Mail", "s3cret");
    const ToolResult r = RunTool(L"read Mail --out \"C:\\no such folder\\x\\secret.bin\"", "", true);
    // 1 is the code for a command that was understood and failed; mistakes in the command line
    // itself give 2.
    EXPECT_EQ(1u, r.exitCode);
    // 0x80070003 is the HRESULT form of Windows error 3, path not found.
    EXPECT_NE(std::string::npos, r.err.find("writing the file failed: 0x80070003")) << r.err;
    // A failed write to the file must not fall back to printing the secret.
    EXPECT_EQ(std::string::npos, r.out.find("s3cret"));
}

TEST_F(QvsecretTool, ReadPrintsTextAsItIsAndAnythingElseInHex) {
    // Text is printed with a "\n" added; other bytes become hex digits, with a note on the error
    // output so that the output itself holds nothing but the value. Printed raw, "pass\rfake"
    // would show as "fake" on a terminal, the return having moved the cursor back over "pass"; as
    // hex it reads 706173730d66616b65.
    struct Case {
        const char* what;
        // The 'e' after \x9f is written \x65 because a hex escape takes in each hex digit that
        // follows it: "\x9fe" would be one escape.
        std::string bytes, out;
        bool note;
    } cases[] = {
        {"text", "gr\xc3\xbc\xc3\x9f\x65, two\r\nlines", "gr\xc3\xbc\xc3\x9f\x65, two\r\nlines\n", false},
        {"binary", std::string("\0\x01\xff", 3), "0001ff\n", true},
        {"terminal escape", "a\x1b[2Jb", "611b5b324a62\n", true},
        {"lone carriage return", "pass\rfake", "706173730d66616b65\n", true},
        {"malformed UTF-8", "caf\xe9", "636166e9\n", true},
        {"right-to-left override", "x\xe2\x80\xaey", "78e280ae79\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Store(L"Mail", c.bytes);
        const ToolResult r = RunTool(L"read Mail", "", true);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(0u, r.exitCode) << r.err;
        EXPECT_EQ(c.out, r.out);
        // Compared with the flag, so the note must also be absent for plain text.
        EXPECT_EQ(c.note, r.err.find("Mail is not printable text; shown in hexadecimal") != std::string::npos) << r.err;
    }
}

// --flags adds how the user was verified after what read and read-bunch print.
TEST_F(QvsecretTool, FlagsFollowTheSecrets) {
    Store(L"Mail", "s3cret");
    // The option is accepted before the command here and after its arguments in the next run.
    ToolResult r = RunTool(L"--flags read Mail", "", true);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(0u, r.exitCode) << r.err;
    EXPECT_EQ("s3cret\nflags 0x02\n", r.out);
    // The flags line follows the whole list, not each secret.
    r = RunTool(L"read-bunch Mail --flags", "", true);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(0u, r.exitCode) << r.err;
    EXPECT_EQ("Mail=s3cret\nflags 0x02\n", r.out);
    r = RunTool(L"read Mail", "", true);
    EXPECT_EQ("s3cret\n", r.out) << "without --flags the secret alone";
}

TEST_F(QvsecretTool, ReadBunchShowsEachSecretTheSameWay) {
    Store(L"Mail", "s3cret");
    Store(L"Key", std::string("\x00\x1b\xff", 3));
    // Gone was never stored. A missing name is reported in its place in the list and the exit code
    // stays 0, whereas "read Gone" on its own exits 1.
    const ToolResult r = RunTool(L"read-bunch Mail Key Gone", "", true);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(0u, r.exitCode) << r.err;
    EXPECT_EQ("Mail=s3cret\nKey=001bff\nGone (not found)\n", r.out);
    // The note names the secret it is about, so that Key is marked and Mail is not.
    EXPECT_NE(std::string::npos, r.err.find("Key is not printable text")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("Mail is not")) << r.err;
}

std::string Utf8Of(const std::wstring& text) {
    // With -1 as the length the count includes the terminating null: "ab" needs 3 bytes. The null
    // is written into the string too and taken off again by pop_back.
    std::string out(static_cast<size_t>(::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr,
                                                              nullptr)),
                    '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), static_cast<int>(out.size()), nullptr, nullptr);
    out.pop_back();
    return out;
}

// domain\name of the SID, as the system names it.
std::string AccountOf(const std::wstring& sid) {
    // Asks the system for the expected text, because the account differs from machine to machine.
    // The failure markers contain no backslash and so cannot look like a real answer.
    PSID raw = nullptr;
    if (!::ConvertStringSidToSidW(sid.c_str(), &raw)) return "<no sid>";
    // ConvertStringSidToSidW allocates with LocalAlloc; this owner frees the SID on both returns
    // below.
    const qv::unique_hlocal owned(raw);
    wchar_t name[256], domain[256];
    DWORD cName = 256, cDomain = 256;
    SID_NAME_USE use{};
    if (!::LookupAccountSidW(nullptr, raw, name, &cName, domain, &cDomain, &use)) return "<no account>";
    return Utf8Of(std::wstring(domain) + L"\\" + name);
}

// What scripts rely on: the exit code, the exact bytes of the output with "\n" line ends
// from every command, and the error text; usage errors exit 2 with the usage line, and
// whatever the command line gets wrong is found before a password dialog is shown.
TEST_F(QvsecretTool, CommandLinesGiveTheirExitCodeOutputAndErrors) {
    Store(L"Mail", "s3cret");
    // Used when the problem lies before any known command: no command, an unknown one, or a bad
    // option. Mistakes within a known command show that command's own line through usageOf.
    const std::string usage = "usage: qvsecret [options] <command> [arguments]\n";
    const std::string more = "(qvsecret --help lists the commands and options)\n";
    // Builds the three lines of a usage error. For "exists: missing argument" and "exists NAME"
    // they are the problem after "qvsecret: ", the usage line with "exists NAME" in it, and the
    // pointer to --help.
    auto usageOf = [&](const char* problem, const char* synopsis) {
        return std::string("qvsecret: ") + problem + "\nusage: qvsecret [options] " + synopsis + "\n" + more;
    };
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    // The trailing backslash has to go: the path is put in quotes below, and a backslash right
    // before the closing quote would escape it and run the argument on.
    std::wstring folder = temp;
    while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    const std::wstring user = qvtest::CurrentUserName();
    const std::string notThere = "0x80070003";
    // A non-empty err is compared as a prefix, which leaves room for text after an error code. An
    // empty err means that the error output must be empty.
    struct Case {
        std::wstring arguments;
        DWORD exitCode;
        std::string out, err;  // err: what the error output starts with
        int dialogs;           // a dialog is answered, and counted
    } cases[] = {
        {L"exists Mail", 0, "1\n", "", 0},
        {L"exists Gone", 0, "0\n", "", 0},
        {L"backend", 0, "1\n", "", 0},
        {L"sid \"" + user + L"\"", 0, Utf8Of(sid) + "\n", "", 0},
        {L"user " + sid, 0, AccountOf(sid) + "\n", "", 0},
        {L"exists Mail --then exists Gone --then backend", 0, "1\n0\n1\n", "", 0},
        {L"write Other --value --not-an-option --then exists Other", 0, "1\n", "", 0},
        {L"read Mail", 0, "s3cret\n", "", 1},
        {L"read Gone", 1, "", "qvsecret: no secret named Gone\n", 1},
        {L"", 2, "", "qvsecret: missing command\n" + usage + more, 0},
        {L"exists", 2, "", usageOf("exists: missing argument", "exists NAME"), 0},
        {L"read", 2, "", usageOf("read: missing argument", "read NAME [--out FILE]"), 0},
        {L"sid", 2, "", usageOf("sid: missing argument", "sid NAME"), 0},
        {L"exists Mail Bank", 2, "", usageOf("exists: too many arguments", "exists NAME"), 0},
        {L"exists \"\"", 2, "", usageOf("exists: an empty secret name", "exists NAME"), 0},
        {L"read \"\"", 2, "", usageOf("read: an empty secret name", "read NAME [--out FILE]"), 0},
        {L"write \"\" --value x", 2, "",
         usageOf("write: an empty secret name", "write NAME [--file FILE | --value TEXT]"), 0},
        {L"write Mail --value", 2, "",
         usageOf("write: after NAME only --file FILE or --value TEXT", "write NAME [--file FILE | --value TEXT]"), 0},
        {L"write-bunch A=1 =2", 2, "", usageOf("write-bunch: an empty secret name", "write-bunch NAME=VALUE..."), 0},
        {L"write-bunch A=1 B", 2, "",
         usageOf("write-bunch: an argument without NAME=", "write-bunch NAME=VALUE..."), 0},
        {L"--bogus", 2, "", "qvsecret: unknown option '--bogus'\n" + usage + more, 0},
        {L"bogus", 2, "", "qvsecret: unknown command 'bogus'\n" + usage + more, 0},
        {L"--sid", 2, "", "qvsecret: --sid needs a value\n" + usage + more, 0},
        // Found before the password dialog of the read.
        {L"read Mail --then", 2, "", "qvsecret: --then without a command on one side\n" + usage + more, 0},
        {L"read Mail --then bogus", 2, "", "qvsecret: unknown command 'bogus'\n" + usage + more, 0},
        {L"read Mail --then exists", 2, "", usageOf("exists: missing argument", "exists NAME"), 0},
        {L"read Mail --out \"C:\\no such folder\\secret.bin\"", 1, "",
         "qvsecret: writing the file failed: " + notThere, 0},
        {L"read Mail --out \"" + folder + L"\"", 1, "", "qvsecret: writing the file failed: 0x80070005", 0},
        {L"read Mail --then write Key --file \"C:\\no such folder\\key.bin\"", 1, "",
         "qvsecret: reading the file failed: " + notThere, 0},
    };
    // Each row may have its dialog answered, so a row that expects 0 dialogs shows that the tool
    // refused before asking. That covers chains too: "read Mail --then bogus" fails without the
    // read having started, and the missing input file of a later write is found before the dialog
    // of the first read.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const ToolResult r = RunTool(c.arguments, "", true);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(c.exitCode, r.exitCode);
        EXPECT_EQ(c.out, r.out);
        // If the tool printed less than expected, substr returns the shorter text and the
        // comparison still fails.
        EXPECT_EQ(c.err, r.err.substr(0, c.err.size()));
        if (c.err.empty()) {
            EXPECT_EQ("", r.err);
        }
        // The exact comparison of out already rules out a carriage return there; err is matched
        // only at its start and needs this check.
        EXPECT_EQ(std::string::npos, r.err.find('\r')) << ::testing::PrintToString(r.err);
        EXPECT_EQ(c.dialogs, r.dialogs);
    }
    // Some refused rows begin with a write to Mail, and none of them may have touched it.
    EXPECT_EQ("s3cret", Stored(L"Mail")) << "a refused command line changed the store";
}

// help and --help print the usage on the output, with the line the usage errors end with.
TEST_F(QvsecretTool, HelpPrintsTheUsage) {
    // The last row also shows that help replaces the rest of the chain: had "exists Mail" run
    // first, its output line would precede the usage.
    for (const wchar_t* arguments : {L"help", L"--help", L"exists Mail --then help"}) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(arguments)));
        const ToolResult r = RunTool(arguments, "");
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(0u, r.exitCode);
        // Position 0, not merely found: nothing may be printed ahead of the usage line.
        EXPECT_EQ(0u, r.out.find("usage: qvsecret [options] <command> [arguments]\n")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("\n  help ")) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find('\r'));
        EXPECT_EQ("", r.err);
    }
}

// The --out check before the dialog makes no file: a read that then fails leaves none.
TEST_F(QvsecretTool, TheOutputCheckLeavesNoFileBehind) {
    // Deleted before the run, or a file left by an earlier one would be taken for the probe.
    const std::wstring path = TempFile(L"qvsecret_test_probe.bin");
    ::DeleteFileW(path.c_str());
    const ToolResult r = RunTool(L"read Gone --out \"" + path + L"\"", "", true);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(1u, r.exitCode);
    // The dialog did appear, so the output path had passed its check and the read failed after
    // that, for want of the secret.
    EXPECT_EQ(1, r.dialogs);
    EXPECT_EQ("qvsecret: no secret named Gone\n", r.err);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(path.c_str())) << "the probe stayed";
}

// The typed secret, with letters beyond ASCII; stored as UTF-8.
constexpr wchar_t kTyped[] = L"typed at the console \u00fc\u20ac";
constexpr char kTypedUtf8[] = "typed at the console \xc3\xbc\xe2\x82\xac";

// Starts qvsecret with a new console, attaches to it, types, and reads its screen.
TEST(QvsecretConsole, Child_WritePromptsWithoutEcho) {
    // Skipped in a normal run; WriteAtAConsolePromptsWithoutEcho starts it through RunChildTest.
    // It uses no fixture: the parent test has the sandbox and checks what was stored. Giving up
    // and changing consoles also stays out of the main test process.
    if (!qvtest::IsChild()) GTEST_SKIP() << "run in a child process";
    // No standard handles are set, so qvsecret gets those of its new console and takes the path of
    // a user at a keyboard.
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    std::wstring command = L"\"" + ToolPath() + L"\" write Mail";
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(ToolPath().c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE,
                                 nullptr, nullptr, &si, &pi))
        << ::GetLastError();
    qv::unique_handle process(pi.hProcess), thread(pi.hThread);
    // Lets go of the console on each way out, failed assertions included. A process can have one
    // console at a time, so its own is given up before it attaches to the child's.
    struct Attached {
        ~Attached() { ::FreeConsole(); }
    } attached;
    ::FreeConsole();
    // The console exists once the child runs: attach when it lets us.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return ::AttachConsole(pi.dwProcessId) != 0; }))
        << "could not attach: " << ::GetLastError();
    // Opened by name, which reaches the console this process is attached to now; its standard
    // handles date from before that.
    qv::unique_handle input = qvsecret_test::OpenConsole(L"CONIN$");
    qv::unique_handle output = qvsecret_test::OpenConsole(L"CONOUT$");
    ASSERT_TRUE(input && output);
    std::wstring screen;
    // The keys are sent only after the prompt is on the screen. The last text read stays in screen
    // for the failure message.
    EXPECT_TRUE(qvtest::WaitUntil([&] {
        screen = qvsecret_test::ScreenText(output.get());
        return screen.find(L"Secret for Mail:") != std::wstring::npos;
    })) << "no prompt: " << ::testing::PrintToString(screen);
    // L"\r" is the Enter key, which ends the line.
    ASSERT_TRUE(qvsecret_test::TypeKeys(input.get(), (std::wstring(kTyped) + L"\r").c_str()));
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(process.get(), 30000)) << "qvsecret did not finish";
    DWORD exitCode = 0;
    ::GetExitCodeProcess(process.get(), &exitCode);
    EXPECT_EQ(0u, exitCode);
    screen = qvsecret_test::ScreenText(output.get());
    EXPECT_NE(std::wstring::npos, screen.find(L"Secret for Mail:")) << ::testing::PrintToString(screen);
    // "typed" is the first word of the secret, so an echo of its beginning is enough to fail here.
    EXPECT_EQ(std::wstring::npos, screen.find(L"typed")) << "echoed: " << ::testing::PrintToString(screen);
    // The console outlives qvsecret while this process is attached: its echo is back.
    DWORD mode = 0;
    ASSERT_TRUE(::GetConsoleMode(input.get(), &mode));
    EXPECT_TRUE(mode & ENABLE_ECHO_INPUT) << "mode " << mode;
}

// At a console of its own, the lines of several commands: each on its own row, the cursor
// at the start of the row after the last.
TEST(QvsecretConsole, Child_LinesEndAtTheConsoleAsOnAPipe) {
    if (!qvtest::IsChild()) GTEST_SKIP() << "run in a child process";
    ::FreeConsole();
    ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
    // Gives the console up on each return, also after a failed assertion.
    struct Freed {
        ~Freed() { ::FreeConsole(); }
    } freed;
    // Handles passed through StartTool must be inheritable, and CreateFileW makes them so only
    // when told.
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    qv::unique_handle output(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           &inherit, OPEN_EXISTING, 0, nullptr));
    qv::unique_handle input(::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          &inherit, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(output && input);
    // Output and errors both go to the console, so an unexpected error message would disturb the
    // rows compared below. StartTool asks for no new console, so the tool shares this one.
    const qv::unique_handle process = StartTool(L"exists Gone --then backend", input.get(), output.get(), output.get());
    ASSERT_TRUE(process) << ::GetLastError();
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(process.get(), 30000)) << "qvsecret did not finish";
    DWORD exitCode = 0;
    ::GetExitCodeProcess(process.get(), &exitCode);
    EXPECT_EQ(0u, exitCode);
    // Rows "0" and "1", then an empty third. A line end that did not return to the left edge would
    // put the "1" further right.
    const std::wstring screen = qvsecret_test::ScreenText(output.get(), 3);
    EXPECT_EQ(L"0\n1\n\n", screen) << ::testing::PrintToString(screen);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_TRUE(::GetConsoleScreenBufferInfo(output.get(), &info));
    EXPECT_EQ(0, info.dwCursorPosition.X);
    // Rows count from 0: two lines printed from the top of a new console leave the cursor in row
    // 2.
    EXPECT_EQ(2, info.dwCursorPosition.Y);
}

TEST_F(QvsecretTool, LinesEndAtTheConsoleAsOnAPipe) {
    // The string is the suite and test name as GoogleTest knows them; it has to follow if the
    // child test is renamed.
    const auto result = qvtest::RunChildTest("QvsecretConsole.Child_LinesEndAtTheConsoleAsOnAPipe");
    EXPECT_TRUE(qvtest::Passed(result));
}

TEST_F(QvsecretTool, WriteAtAConsolePromptsWithoutEcho) {
    const auto result = qvtest::RunChildTest("QvsecretConsole.Child_WritePromptsWithoutEcho");
    // An ASSERT, because without a completed run there is nothing to read back.
    ASSERT_TRUE(qvtest::Passed(result));
    // Closes the loop: what was typed at the child's console is read here through the DLL, as
    // UTF-8 and without the Enter that ended it.
    EXPECT_EQ(kTypedUtf8, Stored(L"Mail"));
}

}  // namespace
