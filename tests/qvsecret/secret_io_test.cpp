// qvsecret's input and output code, in this process: the secret buffer, the reading of
// pipes and of a console without echo, and what counts as printable text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "console.h"
#include "secret_io.h"
#include "testing/child_process.h"
#include "testing/free_watch.h"

namespace {

using qvsecret::SecretBuffer;
using qvsecret_test::LeftInMemory;

// Literals live in the image, which the leftover search does not look at; the middle of
// each secret is what is searched for (a freed block's first bytes may be overwritten by
// the heap's own bookkeeping).
constexpr char kPipeSecret[] = "pipe-secret:Obsidian-Walrus-Quartz-9917:end";
// Has to stay a substring of kPipeSecret, or the search would find nothing even while the secret
// is there.
constexpr char kPipeNeedle[] = "Obsidian-Walrus-Quartz-9917";
constexpr wchar_t kTypedSecret[] = L"typed:Velvet-Comet-Harbor-3355-\u00fc\u00df:end";
constexpr char kTypedUtf8[] = "typed:Velvet-Comet-Harbor-3355-\xc3\xbc\xc3\x9f:end";
constexpr char kTypedNeedleUtf8[] = "Velvet-Comet-Harbor-3355";
// The needle in UTF-16, the form in which a console delivers wide characters; a copy left from
// before the conversion would look like this.
constexpr wchar_t kTypedNeedleWide[] = L"Velvet-Comet-Harbor-3355";

// Makes an ordinary heap copy of the contents, so the tests that search memory for leftovers
// compare with memcmp instead.
std::string Text(const SecretBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// A pipe whose write end is fed and then closed. What fits the pipe goes in at once; a
// larger input is fed by a thread while the test reads.
struct FedPipe {
    // The bytes are not copied: with a large input the thread reads them while the test runs, so
    // they have to outlive this object.
    FedPipe(const void* bytes, size_t count) {
        HANDLE r = nullptr, w = nullptr;
        ::CreatePipe(&r, &w, nullptr, 1 << 16);
        readEnd.reset(r);
        // The raw handle is captured because the lambda must be copyable. Whichever thread runs it
        // becomes the owner and closes the write end, which is the end of input for the reader.
        auto feed = [w, bytes, count] {
            qv::unique_handle writeEnd(w);
            const BYTE* p = static_cast<const BYTE*>(bytes);
            size_t left = count;
            DWORD done = 0;
            // Pieces of at most 65536 bytes. 300000 bytes go as four full pieces and one of 37856
            // if each write is taken whole; p and left move by what was really written.
            while (left && ::WriteFile(writeEnd.get(), p, static_cast<DWORD>(left < 65536 ? left : 65536), &done, nullptr)) {
                p += done;
                left -= done;
            }
        };
        // Up to 4096 bytes fit into the pipe, so the feed ends before the constructor does. More
        // could block with nobody reading yet and needs the thread.
        if (count <= 4096)
            feed();
        else
            writer = std::thread(feed);
    }
    ~FedPipe() {
        // Before the join: closing the read end is what releases a writer still blocked on a full
        // pipe.
        readEnd.reset();  // a writer still blocked fails and ends
        if (writer.joinable()) writer.join();
    }
    qv::unique_handle readEnd;
    std::thread writer;
};

TEST(SecretBuffer, GrowingZeroesTheBlockItLeaves) {
    // Installed before the buffer allocates, so the release of the first block cannot be missed.
    qvtest::FreeWatch watch(qvtest::FreeWatch::kHeapFree);
    ASSERT_TRUE(watch.applied());
    SecretBuffer buffer;
    ASSERT_TRUE(buffer.Append("first bytes of a secret"));
    const BYTE* old = buffer.data();
    watch.Watch(old);
    // Far more than the first block needs, to force a move to a new one.
    const std::string more(5000, 'x');
    ASSERT_TRUE(buffer.Append(more));
    // A block that grew in place would not be freed, and the checks on the watch would have
    // nothing to report on.
    ASSERT_NE(old, buffer.data()) << "the buffer did not move: the test shows nothing";
    EXPECT_TRUE(watch.Seen());
    EXPECT_TRUE(watch.Zeroed());
    // The old contents must have been copied before the old block was wiped.
    EXPECT_EQ("first bytes of a secret" + more, Text(buffer));
}

TEST(SecretBuffer, GoingZeroesTheBlock) {
    qvtest::FreeWatch watch(qvtest::FreeWatch::kHeapFree);
    ASSERT_TRUE(watch.applied());
    {
        // The inner block ends the buffer's life while the watch is still in place to see the
        // free.
        SecretBuffer buffer;
        ASSERT_TRUE(buffer.Append("a secret"));
        watch.Watch(buffer.data());
    }
    EXPECT_TRUE(watch.Seen());
    EXPECT_TRUE(watch.Zeroed());
}

TEST(SecretBuffer, ShrinkingZeroesTheDroppedBytes) {
    SecretBuffer buffer;
    ASSERT_TRUE(buffer.Append("keep|drop me"));
    // The same pointer is read after Resize and after Clear: both are expected to wipe within the
    // block and keep it.
    const BYTE* block = buffer.data();
    buffer.Resize(4);
    EXPECT_EQ("keep", Text(buffer));
    // "keep|drop me" is 12 bytes; 0 to 3 stay, 4 to 11 must be zero.
    for (size_t i = 4; i < 12; ++i) EXPECT_EQ(0, block[i]) << "byte " << i;
    buffer.Clear();
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(0, block[i]) << "byte " << i;
}

TEST(ReadToEnd, TakesEveryByteAsGiven) {
    std::string big(300000, '\0');
    // i / 7 keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is 36. Blocks
    // that are lost or out of order therefore show.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"line ends kept", "line one\r\nline two\n"},
        {"zero and high bytes", std::string("\0\x01\xff\x80\x1b", 5)},
        {"larger than the pipe and the buffer", big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FedPipe pipe(c.bytes.data(), c.bytes.size());
        SecretBuffer read;
        // An anonymous pipe whose writer has closed ends with ERROR_BROKEN_PIPE; ReadToEnd has to
        // count that as the normal end and return 0.
        EXPECT_EQ(0u, qvsecret::ReadToEnd(pipe.readEnd.get(), read));
        EXPECT_TRUE(Text(read) == c.bytes) << "got " << read.size() << " bytes, wanted " << c.bytes.size();
    }
}

TEST(ReadToEnd, NoHandleIsAnError) {
    SecretBuffer read;
    // GetStdHandle gives null when there is no such handle and INVALID_HANDLE_VALUE when it fails,
    // so both values have to be turned away.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), qvsecret::ReadToEnd(nullptr, read));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), qvsecret::ReadToEnd(INVALID_HANDLE_VALUE, read));
    EXPECT_TRUE(read.empty());
}

TEST(ReadToEnd, LeavesNoCopyOfTheSecretBehind) {
    // The search must see a secret that is still there, or its silence means nothing.
    {
        FedPipe pipe(kPipeSecret, sizeof(kPipeSecret) - 1);
        SecretBuffer read;
        ASSERT_EQ(0u, qvsecret::ReadToEnd(pipe.readEnd.get(), read));
        // Compared in place, since a std::string made from the secret could itself be found by the
        // search afterwards.
        ASSERT_EQ(0, std::memcmp(read.data(), kPipeSecret, sizeof(kPipeSecret) - 1));
        ASSERT_TRUE(LeftInMemory(kPipeNeedle, sizeof(kPipeNeedle) - 1));
    }
    EXPECT_FALSE(LeftInMemory(kPipeNeedle, sizeof(kPipeNeedle) - 1));
}

TEST(StripNewline, RemovesOneLineEnd) {
    // At most one "\n" goes, together with a "\r" right before it. "two\n\n" keeps its first line
    // end, and a "\r" on its own is data and stays.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"s3cret\n", "s3cret"}, {"s3cret\r\n", "s3cret"}, {"two\n\n", "two\n"}, {"s3cret", "s3cret"},
        {"cr only\r", "cr only\r"}, {"\n", ""}, {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        SecretBuffer b;
        ASSERT_TRUE(b.Append(c.in));
        qvsecret::StripNewline(b);
        EXPECT_EQ(c.out, Text(b));
    }
}

TEST(PrintableText, OnlyTextThatCannotSteerATerminal) {
    // Tab, "\n" and "\r\n" count as text; other control characters do not, nor do characters that
    // reorder the line. UTF-8 is checked strictly: C0 AF is '/' in two bytes instead of one, ED A0
    // 80 would be U+D800, half of a surrogate pair, and F4 90 80 80 would be U+110000, one past
    // the last code point.
    struct Case {
        std::string bytes;
        bool printable;
    } cases[] = {
        {"", true},
        {"s3cret with spaces\tand a tab", true},
        {"line one\nline two\r\n", true},
        {"gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac \xf0\x9f\x94\x91", true},  // ü ß € and a key emoji
        {std::string("zero\0byte", 9), false},
        {"escape \x1b[2J clears", false},
        {"bell\x07", false},
        {"lone\rreturn", false},
        {"ends in a lone return\r", false},
        {"delete\x7f", false},
        {"C1 control \xc2\x9b", false},
        {"right-to-left override \xe2\x80\xae", false},
        {"isolate \xe2\x81\xa6", false},
        {"truncated \xc3", false},
        {"stray continuation \x80", false},
        {"overlong slash \xc0\xaf", false},
        {"overlong three \xe0\x80\xaf", false},
        {"surrogate \xed\xa0\x80", false},
        {"beyond U+10FFFF \xf4\x90\x80\x80", false},
        {"\xff\xfe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(c.printable,
                  qvsecret::IsPrintableText(reinterpret_cast<const BYTE*>(c.bytes.data()), c.bytes.size()));
    }
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
    SecretBuffer out;
    // Text already in the buffer must stay in front: AppendHex adds to it and does not start over.
    ASSERT_TRUE(out.Append("x="));
    // 0x00 and 0x0f show that leading zeros are kept; without them "000fa5ff" could not be split
    // back into bytes.
    const BYTE bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    ASSERT_TRUE(qvsecret::AppendHex(bytes, sizeof(bytes), out));
    EXPECT_EQ("x=000fa5ff", Text(out));
}

TEST(FileBytes, RoundTripOfBinaryBytes) {
    wchar_t folder[MAX_PATH];
    ::GetTempPathW(MAX_PATH, folder);
    const std::wstring path = std::wstring(folder) + L"qvsecret_io_test.bin";
    // Holds a "\r\n" and a zero byte, so line-end translation or stopping at a zero would change
    // it.
    const std::string bytes("\0\r\n\x1b\xff tail", 9);
    ASSERT_EQ(0u, qvsecret::WriteFileBytes(path, reinterpret_cast<const BYTE*>(bytes.data()), bytes.size()));
    SecretBuffer read;
    EXPECT_EQ(0u, qvsecret::ReadFileBytes(path, read));
    EXPECT_TRUE(Text(read) == bytes);
    ::DeleteFileW(path.c_str());
    // The file has just been deleted, so the exact Windows error can be expected. The write below
    // fails on its path, where any code but 0 will do.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), qvsecret::ReadFileBytes(path, read));
    EXPECT_NE(0u, qvsecret::WriteFileBytes(L"Z:\\no such folder\\x\\y.bin", read.data(), read.size()));
}

// A console of its own, so the prompt is tested in a child process.
TEST(ConsolePrompt, Child_ReadsOneLineWithoutEcho) {
    // Skipped unless started by ReadsOneLineWithoutEcho, so the main test process keeps its own
    // console.
    if (!qvtest::IsChild()) GTEST_SKIP() << "run in a child process";
    ::FreeConsole();
    ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
    qv::unique_handle input = qvsecret_test::OpenConsole(L"CONIN$");
    qv::unique_handle output = qvsecret_test::OpenConsole(L"CONOUT$");
    ASSERT_TRUE(input && output);
    // Kept to compare with the mode after the prompt.
    DWORD before = 0;
    ASSERT_TRUE(::GetConsoleMode(input.get(), &before));
    ASSERT_TRUE(before & ENABLE_ECHO_INPUT) << "the console echoes to begin with, or the test shows nothing";
    // Typed ahead: the keys wait in the input buffer until the prompt reads them.
    // (From the literal: a copy of the secret here would be found by the search below.)
    ASSERT_TRUE(qvsecret_test::TypeKeys(input.get(), kTypedSecret));
    // Enter goes in by itself: joining it to the secret would build a heap string that the search
    // at the end could find.
    ASSERT_TRUE(qvsecret_test::TypeKeys(input.get(), L"\r"));
    {
        SecretBuffer secret;
        ASSERT_EQ(0u, qvsecret::ReadConsoleSecret(input.get(), output.get(), L"Secret for Mail: ", secret));
        // The size is that of the text alone: the Enter that ended the line is not part of the
        // secret.
        ASSERT_EQ(sizeof(kTypedUtf8) - 1, secret.size());
        EXPECT_EQ(0, std::memcmp(kTypedUtf8, secret.data(), secret.size()));
        const std::wstring screen = qvsecret_test::ScreenText(output.get());
        EXPECT_NE(std::wstring::npos, screen.find(L"Secret for Mail:")) << ::testing::PrintToString(screen);
        EXPECT_EQ(std::wstring::npos, screen.find(L"Velvet")) << "echoed: " << ::testing::PrintToString(screen);
        CONSOLE_SCREEN_BUFFER_INFO info{};
        ASSERT_TRUE(::GetConsoleScreenBufferInfo(output.get(), &info));
        // With echo off the Enter does not move the cursor, so ReadConsoleSecret has to end the
        // line itself.
        EXPECT_EQ(0, info.dwCursorPosition.X) << "the prompt's line was not ended";
        DWORD after = 0;
        ASSERT_TRUE(::GetConsoleMode(input.get(), &after));
        EXPECT_EQ(before, after) << "the console's mode was not restored";
        ASSERT_TRUE(LeftInMemory(kTypedNeedleUtf8, sizeof(kTypedNeedleUtf8) - 1)) << "the search finds nothing";
    }
    EXPECT_FALSE(LeftInMemory(kTypedNeedleUtf8, sizeof(kTypedNeedleUtf8) - 1));
    // The length is in bytes: 24 characters of 2 bytes are 48, with the terminating null left out.
    // The search covers both encodings, as the text passes from UTF-16 to UTF-8 on its way into
    // the buffer.
    EXPECT_FALSE(LeftInMemory(kTypedNeedleWide, sizeof(kTypedNeedleWide) - sizeof(wchar_t)));
}

TEST(ConsolePrompt, ReadsOneLineWithoutEcho) {
    // The name must match the child test above, suite included.
    const auto result = qvtest::RunChildTest("ConsolePrompt.Child_ReadsOneLineWithoutEcho");
    EXPECT_TRUE(qvtest::Passed(result));
}

TEST(ConsolePrompt, NotAConsoleIsAnError) {
    // The pipe does hold a byte, so the empty buffer at the end shows that the handle was refused
    // and not read as if it were a console.
    FedPipe pipe("x", 1);
    SecretBuffer secret;
    EXPECT_NE(0u, qvsecret::ReadConsoleSecret(pipe.readEnd.get(), nullptr, L"Secret: ", secret));
    EXPECT_TRUE(secret.empty());
}

}  // namespace
