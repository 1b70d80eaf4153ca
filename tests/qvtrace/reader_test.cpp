/*
 * Checks the reading of trace files, first in the parser and then through the command line. The
 * parser tests build a file image in memory from a header and enciphered records, feed it in
 * pieces and compare what a sink collected. The command tests write such images to the temporary
 * folder, run the command in this process and check its exit code and captured output. The parser
 * holds a record back until later bytes, Idle or Finish settle it, so a test has to reach one of
 * these before it looks at the last record. Expected offsets count from the start of the file,
 * header included.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cli.h"
#include "reader.h"
#include "trace/codec.h"

namespace {

// Eleven lines, the last a lone dot. Its length, sizeof(kHeader) - 1 without the terminating zero,
// is the offset of the first record in the files built from it, and the expected offsets are based
// on that.
const char kHeader[] =
    "trace3\r\nCompiled: Jan  2 2025 10:00:00\r\nOS: Windows7\r\nServicePack: Service Pack 1\r\n"
    "Machine name: VM\r\nTrace Ver: 3.0.1\r\nFileVersion: 1.0.0.0\r\nNo Tessaly products found\r\n"
    "installation: NETWORK\r\n01/02/2025 10:00:00.000\r\n.\r\n";

// Builds one record as it lies in the file: a plain head of 7 bytes, then the text enciphered with
// the key. The text is taken by value because it is enciphered in place. Its length is stored in
// 16 bits, so it must stay below 65536 bytes; an empty text gives the head alone.
std::string Record(uint32_t thread, char kind, std::string text,
                   const QVTraceNS::TraceKey& key = QVTraceNS::kDefaultTraceKey) {
    std::string out(QVTraceNS::kRecordHeadSize, '\0');
    QVTraceNS::PutRecordHead(reinterpret_cast<uint8_t*>(&out[0]), {thread, kind, uint16_t(text.size())});
    QVTraceNS::EncipherText(reinterpret_cast<uint8_t*>(&text[0]), text.size(), key);
    return out + text;
}

// Keeps copies of what the parser reports, in order, so a test can look at it after the parser is
// gone.
struct Collected final : qvtrace::ITraceSink {
    std::vector<std::string> header;
    std::vector<qvtrace::Record> records;
    std::vector<qvtrace::Damage> damage;
    std::vector<uint64_t> wrongKey;
    void HeaderLine(const std::string& line) override { header.push_back(line); }
    void OnRecord(const qvtrace::Record& r) override { records.push_back(r); }
    void OnDamage(const qvtrace::Damage& d) override { damage.push_back(d); }
    void OnWrongKey(uint64_t offset) override { wrongKey.push_back(offset); }
    // Joins the kinds into one string, so that a whole sequence of records can be compared at
    // once, as in "tT>UE<".
    std::string Kinds() const {
        std::string k;
        for (const auto& r : records) k += r.kind;
        return k;
    }
};

// Parses in pieces of `step` bytes, to exercise every split of the input.
Collected Parse(const std::string& file, size_t step = 0, const QVTraceNS::TraceKey& key = QVTraceNS::kDefaultTraceKey) {
    // Declared before the parser, which works on it by reference, so the sink is the last of the
    // two to go.
    Collected sink;
    qvtrace::CTraceParser parser(key, sink);
    // Step 0 means the whole file in one piece. An empty file feeds nothing and goes straight to
    // Finish.
    if (!step) step = file.size() ? file.size() : 1;
    for (size_t pos = 0; pos < file.size(); pos += step)
        parser.Feed(reinterpret_cast<const uint8_t*>(file.data()) + pos, std::min(step, file.size() - pos));
    // Without this the last record would stay held back, and a tail cut short would not be
    // reported.
    parser.Finish();
    return sink;
}

// Six records of one thread, 84 bytes in all: 15 + 19 + 9 + 15 + 19 + 7. They show up as "tT>UE<"
// wherever a test expects them whole.
std::string Scope(uint32_t thread) {
    return Record(thread, 't', "01/02/25") + Record(thread, 'T', "10:00:00.001") + Record(thread, '>', "Op") +
           Record(thread, 'U', "Start...") + Record(thread, 'E', "-2147024891 ") + Record(thread, '<', "");
}

// A file with one damaged stretch: where the parser reports it, where it goes on, and
// the kinds of the records it keeps.
struct DamageCase {
    const char* name;
    std::string file;
    // Both offsets count from the start of the file. The stretch runs from damageAt up to, but not
    // including, resumeAt, which is the next good record or the end of the file.
    uint64_t damageAt;
    uint64_t resumeAt;
    std::string kinds;
};

void ExpectOneDamage(const std::vector<DamageCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole, byte by byte and in fives: where a piece ends must change neither the offsets nor
        // the records kept. A piece of 5 bytes is shorter than a head.
        for (size_t step : {0u, 1u, 5u}) {
            SCOPED_TRACE(step);
            const Collected got = Parse(c.file, step);
            // Stops here on any other count, because the next lines read the first entry.
            ASSERT_EQ(1u, got.damage.size());
            EXPECT_EQ(c.damageAt, got.damage[0].offset);
            EXPECT_EQ(c.resumeAt, got.damage[0].resume);
            EXPECT_EQ(c.kinds, got.Kinds());
        }
    }
}

TEST(TraceParser, ReadsHeaderAndRecordsWhateverTheSplit) {
    const std::string file = kHeader + Scope(7) + Record(7, 'N', "01-02-2025");
    // A step of 7 is exactly one head, while 1 and 3 split every head over several pieces.
    for (size_t step : {0u, 1u, 3u, 7u, 64u}) {
        SCOPED_TRACE(step);
        const Collected c = Parse(file, step);
        ASSERT_EQ(11u, c.header.size());
        EXPECT_EQ("trace3", c.header[0]);
        EXPECT_EQ(".", c.header[10]);
        // The N record has no head after it to confirm it, so its place in the list depends on
        // Finish.
        EXPECT_EQ("tT>UE<N", c.Kinds());
        EXPECT_TRUE(c.damage.empty());
        ASSERT_EQ(7u, c.records.size());
        EXPECT_EQ("Start...", c.records[3].text);
        EXPECT_EQ(7u, c.records[3].thread);
        EXPECT_EQ(sizeof(kHeader) - 1, c.records[0].offset);
    }
}

TEST(TraceParser, ReportsDamageAndGoesOnAtTheNextSaneRecord) {
    const std::string good = Scope(1);
    const size_t start = sizeof(kHeader) - 1;
    // In the torn case 5 of 10 bytes remain, so the next head is found at start + 5. A '>' text of
    // 120 characters is more than that kind may have, and all 7 + 120 = 127 bytes are passed over.
    // At the end of the file the damage runs to the last byte. A missing header is reported as a
    // stretch of no length at 0, and the records are still read from there.
    const std::vector<DamageCase> cases = {
        // A record torn by a crash: its head promises more than follows before the next one.
        {"torn", kHeader + Record(1, 'U', "abc").substr(0, 5) + good, start, start + 5, "tT>UE<"},
        {"garbage", kHeader + std::string("\xFF\xFF\xFF\xFF?\xFF\xFF", 7) + good, start, start + 7, "tT>UE<"},
        {"length beyond the kind's", kHeader + Record(1, '>', std::string(120, 'x')) + good, start, start + 127,
         "tT>UE<"},
        {"truncated at the end", kHeader + good + Record(1, 'U', "abcdef").substr(0, 9), start + good.size(),
         start + good.size() + 9, "tT>UE<"},
        {"torn head at the end", kHeader + good + std::string("\1\0", 2), start + good.size(), start + good.size() + 2,
         "tT>UE<"},
        {"no header", good, 0, 0, "tT>UE<"},
    };
    ExpectOneDamage(cases);
}

TEST(TraceParser, EmptyFileAndHeaderOnlyAreClean) {
    EXPECT_TRUE(Parse("").damage.empty());
    const Collected c = Parse(kHeader);
    EXPECT_TRUE(c.damage.empty());
    EXPECT_EQ(11u, c.header.size());
    // The first 40 bytes are the first two header lines with their line ends. The closing dot
    // never comes, so the cut header counts as damage.
    const Collected cut = Parse(std::string(kHeader).substr(0, 40));
    EXPECT_EQ(1u, cut.damage.size());
}

TEST(TraceParser, FollowingTakesTheLastRecordWhenIdle) {
    // A record is taken once the next head confirms it; a reader following a growing file
    // takes the last one when no more bytes come for now, and waits for a partial one.
    Collected sink;
    qvtrace::CTraceParser parser(QVTraceNS::kDefaultTraceKey, sink);
    const std::string first = kHeader + Record(3, '>', "Op");
    parser.Feed(reinterpret_cast<const uint8_t*>(first.data()), first.size());
    // All 9 bytes of the record are there, but it stays held back because nothing after it has
    // confirmed it.
    EXPECT_EQ("", sink.Kinds());
    parser.Idle();
    EXPECT_EQ(">", sink.Kinds());
    // A whole '<' record of 7 bytes, then 9 of the 14 bytes of the next one: its head and two
    // bytes of text.
    const std::string more = Record(3, '<', "") + Record(3, 'U', "partial").substr(0, 9);
    parser.Feed(reinterpret_cast<const uint8_t*>(more.data()), more.size());
    parser.Idle();
    EXPECT_EQ("><", sink.Kinds());
    // Idle has to leave the partial record waiting; Finish on the same bytes would report it as
    // damage.
    EXPECT_TRUE(sink.damage.empty());
    // The same text and key are expected to give the same bytes again, so the 5 bytes cut off here
    // fit those already fed.
    const std::string rest = Record(3, 'U', "partial").substr(9);
    parser.Feed(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    parser.Finish();
    EXPECT_EQ("><U", sink.Kinds());
    EXPECT_TRUE(sink.damage.empty());
}

// What follows the valid record is no head and so cannot confirm it, yet the record must be kept
// and the damage must start after it. With 12 bytes for the record, 7 bytes of garbage run from
// start + 12 to start + 19, and a torn record of 5 bytes ends at start + 17.
TEST(TraceParser, KeepsAValidRecordJustBeforeDamage) {
    const std::string good = Scope(1);
    const std::string valid = Record(1, 'U', "valid");  // 12 bytes
    const std::string garbage("\xFF\xFF\xFF\xFF?\xFF\xFF", 7);
    const std::string torn = Record(1, 'U', "abc").substr(0, 5);
    const size_t start = sizeof(kHeader) - 1;
    const std::vector<DamageCase> cases = {
        {"garbage between records", kHeader + valid + garbage + good, start + 12, start + 19, "UtT>UE<"},
        {"garbage at the end", kHeader + good + garbage, start + good.size(), start + good.size() + 7, "tT>UE<"},
        {"garbage right after the header", kHeader + garbage + good, start, start + 7, "tT>UE<"},
        {"a torn record after a valid one", kHeader + valid + torn + good, start + 12, start + 17, "UtT>UE<"},
    };
    ExpectOneDamage(cases);
}

TEST(TraceParser, LongDamageIsHeldWithinTheReadBlock) {
    // Megabytes of bytes that are no records: the parser keeps only what it has not yet
    // looked at, and finds the records after the damage.
    std::mt19937 random(7);
    std::string noise(1 << 20, '\0');
    for (auto& c : noise) c = char(random());
    const std::string file = kHeader + noise + Scope(1);
    Collected sink;
    qvtrace::CTraceParser parser(QVTraceNS::kDefaultTraceKey, sink);
    const size_t block = 1 << 16;
    size_t most = 0;
    // Feeds blocks of 65536 bytes and notes the largest amount still held after each. A parser
    // that kept the damaged bytes until it found a record would grow towards the full megabyte.
    for (size_t pos = 0; pos < file.size(); pos += block) {
        parser.Feed(reinterpret_cast<const uint8_t*>(file.data()) + pos, std::min(block, file.size() - pos));
        most = std::max(most, parser.Buffered());
    }
    parser.Finish();
    // Two blocks and 1024 bytes make 132096, about an eighth of the noise.
    EXPECT_LE(most, 2 * block + 1024);
    ASSERT_FALSE(sink.damage.empty());
    EXPECT_EQ(sizeof(kHeader) - 1, sink.damage[0].offset);
    const std::string kinds = sink.Kinds();
    ASSERT_GE(kinds.size(), 6u);
    // Random bytes can happen to look like a record, so neither the number of damaged stretches
    // nor the records before the last six are fixed.
    EXPECT_EQ("tT>UE<", kinds.substr(kinds.size() - 6));
    // Every byte has to be accounted for, whether it went into the header, a record or damage.
    EXPECT_EQ(file.size(), parser.Consumed());
}

TEST(TraceParser, RecordsOfKindsToComeAreRecords) {
    const std::string good = Scope(1);
    // A kind the parser does not know still counts as a record if it is a printable character and
    // its text is not too long. A control byte, or 500 characters of text, makes it damage, and
    // the good records after it are still found.
    struct Case {
        const char* name;
        std::string record;
        std::string kinds;
        bool damaged;
    } cases[] = {
        {"letter", Record(1, 'x', "a kind to come"), "xtT>UE<", false},
        {"sign, no text", Record(1, '#', ""), "#tT>UE<", false},
        {"control byte for a kind", Record(1, '\x01', "abc"), "tT>UE<", true},
        {"text beyond any kind's", Record(1, 'x', std::string(500, 'a')), "tT>UE<", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Collected got = Parse(kHeader + c.record + good);
        EXPECT_EQ(c.kinds, got.Kinds());
        EXPECT_EQ(c.damaged, !got.damage.empty());
    }
    // The same record as the last of the file: no known head follows, and Finish still has to
    // deliver it with its text.
    const Collected got = Parse(kHeader + Record(1, 'x', "a kind to come"));
    ASSERT_EQ(1u, got.records.size());
    EXPECT_EQ("a kind to come", got.records[0].text);
}

TEST(TraceParser, TellsAWrongKeyOncePerHeader) {
    const QVTraceNS::TraceKey other{{1, 2, 3, 4}};
    // The heads are not enciphered, so the parser still finds each record under the wrong key and
    // only the texts come out garbled. That is why no damage is reported and the kinds are
    // complete.
    const std::string body = Record(1, 't', "01/02/25", other) + Record(1, 'T', "10:00:00.001", other) +
                             Record(1, 'U', "msg", other) + Record(1, 'T', "10:00:00.002", other) +
                             Record(1, 'N', "01-02-2025", other);
    const Collected wrong = Parse(kHeader + body);
    ASSERT_EQ(1u, wrong.wrongKey.size());
    // The first record is a 't', whose text has a shape to check, so the report carries its
    // offset. The garbled T and N texts after it add no further report.
    EXPECT_EQ(sizeof(kHeader) - 1, wrong.wrongKey[0]);
    EXPECT_TRUE(wrong.damage.empty());
    EXPECT_EQ("tTUTN", wrong.Kinds());
    EXPECT_TRUE(Parse(kHeader + body, 0, other).wrongKey.empty());
    // Only the clock and process texts have shapes to check.
    EXPECT_TRUE(Parse(kHeader + Record(1, 'U', "msg", other)).wrongKey.empty());
}

TEST(TraceKeyHex, SixteenBytesInFileOrder) {
    QVTraceNS::TraceKey key{};
    ASSERT_TRUE(qvtrace::ParseKeyHex("0102030411121314212223243132333a", key));
    // Each group of four bytes is a little-endian word: 01 02 03 04 becomes 0x04030201, and the
    // last group 31 32 33 3a becomes 0x3A333231.
    EXPECT_EQ(0x04030201u, key.k[0]);
    EXPECT_EQ(0x3A333231u, key.k[3]);
    EXPECT_FALSE(qvtrace::ParseKeyHex("0102", key));
    EXPECT_FALSE(qvtrace::ParseKeyHex("zz02030411121314212223243132333a", key));
}

struct CloseFile {
    // unique_ptr calls its deleter only for a non-null pointer, so fclose is not reached when
    // opening failed.
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using unique_file = std::unique_ptr<std::FILE, CloseFile>;

// Occurrences of `what` in `text`.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Goes on one character after each hit, so overlapping hits count too: "aa" is found twice in
    // "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The command line, on files in the temporary folder.
class QvtraceCommand : public ::testing::Test {
protected:
    static std::string Path(const std::string& name) { return ::testing::TempDir() + name; }
    // The mode "wb" replaces a file of the same name and "ab" appends to it. Both are binary, as
    // text mode on Windows would change line feed bytes inside records. The file is closed on
    // return, so a reader sees all of it.
    static std::string Write(const std::string& name, const std::string& bytes, const char* mode = "wb") {
        const std::string path = Path(name);
        unique_file f(std::fopen(path.c_str(), mode));
        EXPECT_TRUE(f);
        if (f) {
            EXPECT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), f.get()));
        }
        return path;
    }
    // Runs the command in this process with its two streams going to temporary files. Each run
    // replaces output and errors, so checks always concern the latest run. An empty wait leaves
    // the command's own default in place.
    int Run(std::vector<std::string> args, const qvtrace::FollowWait& wait = nullptr) {
        args.insert(args.begin(), "qvtrace");
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so they are taken after the insert, which
        // may move those strings.
        for (auto& a : args) argv.push_back(&a[0]);
        unique_file out(std::tmpfile()), err(std::tmpfile());
        const int rc = wait ? qvtrace::RunQvtrace(int(argv.size()), argv.data(), out.get(), err.get(), wait)
                            : qvtrace::RunQvtrace(int(argv.size()), argv.data(), out.get(), err.get());
        output = Slurp(out.get());
        errors = Slurp(err.get());
        return rc;
    }
    static std::string Slurp(std::FILE* f) {
        std::string s;
        // Besides going back to the start, this is needed because C requires a reposition or flush
        // between writing a stream and reading it.
        std::rewind(f);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) s.append(buffer, n);
        return s;
    }
    std::string output, errors;
};

TEST_F(QvtraceCommand, PrintsHeaderThenOneIndentedLinePerRecord) {
    const std::string file = Write("plain.trc3", kHeader + Record(5, 't', "01/02/25") + Record(5, 'T', "10:00:00.001") +
                                                 Record(5, '>', "Outer") + Record(5, '>', "Inner") +
                                                 Record(9, 'U', "other thread") + Record(5, '<', "") +
                                                 Record(5, '<', ""));
    EXPECT_EQ(0, Run({file}));
    EXPECT_NE(std::string::npos, output.find("trace3\nCompiled:"));
    // Thread 9 has no clock records of its own and still gets this date and time. Its line is not
    // indented either, since depth is counted per thread: Inner sits one level, two spaces, under
    // Outer.
    EXPECT_NE(std::string::npos, output.find("01/02/25 10:00:00.001      5 > Outer\n"));
    EXPECT_NE(std::string::npos, output.find("01/02/25 10:00:00.001      5 >   Inner\n"));
    EXPECT_NE(std::string::npos, output.find("01/02/25 10:00:00.001      9 U other thread\n"));
    // A '<' line is indented like the '>' it closes, so the inner one has two more spaces than the
    // outer one. Searching for both in one string also checks their order.
    EXPECT_NE(std::string::npos, output.find("      5 <   \n01/02/25 10:00:00.001      5 < \n"));
}

TEST_F(QvtraceCommand, FiltersAndJson) {
    const std::string file =
        Write("filter.trc3", kHeader + Record(5, 't', "01/02/25") + Record(5, 'T', "10:00:00.001") +
                                 Record(5, '>', "Early") + Record(6, 'T', "11:30:00.000") + Record(6, '>', "Late \"q\"") +
                                 Record(5, 'E', "-1 x\x01"));
    // Both filters must hold: thread 6 has a T record too, and thread 5 a '>' record.
    EXPECT_EQ(0, Run({"--thread", "6", "--kind", ">", file}));
    EXPECT_EQ(std::string::npos, output.find("Early"));
    EXPECT_NE(std::string::npos, output.find("Late"));

    EXPECT_EQ(0, Run({"--since", "11:00", "--kind", "><E", file}));
    EXPECT_EQ(std::string::npos, output.find("Early"));
    EXPECT_NE(std::string::npos, output.find("Late"));
    // A bound with a date is compared as a moment. Early lies at 10:00:00.001 on that day and is
    // inside, Late at 11:30 is outside.
    EXPECT_EQ(0, Run({"--until", "2025-01-02 10:59:59", "--kind", ">", file}));
    EXPECT_NE(std::string::npos, output.find("Early"));
    EXPECT_EQ(std::string::npos, output.find("Late"));

    EXPECT_EQ(0, Run({"--json", "--kind", ">E", file}));
    EXPECT_NE(std::string::npos, output.find("\"header\":[\"trace3\","));
    EXPECT_NE(std::string::npos,
              output.find("\"date\":\"01/02/25\",\"time\":\"11:30:00.000\",\"thread\":6,\"kind\":\">\",\"depth\":0,"
                          "\"text\":\"Late \\\"q\\\"\"}\n"));
    EXPECT_NE(std::string::npos, output.find("\"text\":\"-1 x\\u0001\"}"));
}

TEST_F(QvtraceCommand, WrongKeyOrDamageGiveNonZeroExit) {
    const QVTraceNS::TraceKey other{{1, 2, 3, 4}};
    const std::string keyed = Write("keyed.trc3", kHeader + Record(5, 'U', "secret words", other));
    // The words 1, 2, 3, 4 of the key written as little-endian bytes, which is the order that
    // --key takes.
    EXPECT_EQ(0, Run({"--key", "01000000020000000300000004000000", keyed}));
    EXPECT_NE(std::string::npos, output.find("secret words"));
    // The exit code is 0 even though the text is unreadable: the file holds only a U record, whose
    // text has no shape that could give the wrong key away.
    EXPECT_EQ(0, Run({keyed}));
    EXPECT_EQ(std::string::npos, output.find("secret words"));

    // The first record takes 12 bytes and only 8 of the second one's 10 remain. The whole one is
    // still printed, the damage is reported at header + 12, and the exit code is 1. Code 2 is for
    // bad arguments and files that cannot be read.
    const std::string torn = Write("torn.trc3", kHeader + Record(5, 'U', "whole") + Record(5, 'U', "cut").substr(0, 8));
    EXPECT_EQ(1, Run({torn}));
    EXPECT_NE(std::string::npos, output.find("whole"));
    EXPECT_NE(std::string::npos, errors.find("damaged at offset " + std::to_string(sizeof(kHeader) - 1 + 12)));

    EXPECT_EQ(2, Run({"--key", "xyz", keyed}));
    EXPECT_EQ(2, Run({::testing::TempDir() + "does-not-exist.trc3"}));
    EXPECT_EQ(2, Run({}));
}

// Three records on two days: thread 5 at 10:00:00.000, thread 6 at 10:00:00.999, thread 26
// the next day at 09:00.
std::string Day() {
    return kHeader + Record(5, 't', "01/02/25") + Record(5, 'T', "10:00:00.000") + Record(5, '>', "AtTen") +
           Record(6, 'T', "10:00:00.999") + Record(6, 'U', "LastMs") + Record(26, 't', "01/03/25") +
           Record(26, 'T', "09:00:00.000") + Record(26, 'E', "-1 NextDay");
}

TEST_F(QvtraceCommand, OptionsSelectAndExitCodesTell) {
    const std::string file = Write("day.trc3", Day());
    const std::string undated = Write("undated.trc3", kHeader + Record(5, 'T', "10:00:00.000") + Record(5, '>', "NoDate"));
    const std::string keyed = Write("day-keyed.trc3", kHeader + Record(5, 'U', "with my key", {{1, 2, 3, 4}}));
    struct Case {
        std::vector<std::string> args;
        int rc;
        // Pieces of text that must be in the output, must not be in it, and must be in the error
        // text. The field named errors is separate from the fixture's member of that name, which
        // holds what the run wrote.
        std::vector<std::string> shown, hidden, errors;
    } cases[] = {
        {{file}, 0, {"AtTen", "LastMs", "NextDay"}, {}, {}},
        {{"--thread", "6", file}, 0, {"LastMs"}, {"AtTen", "NextDay"}, {}},
        {{"--thread", "0x1A", file}, 0, {"NextDay"}, {"AtTen", "LastMs"}, {}},
        {{"--thread", "26x", file}, 2, {}, {"AtTen"}, {"--thread takes a number"}},
        {{"--thread", "4294967296", file}, 2, {}, {"AtTen"}, {"--thread"}},
        {{"--thread", "", file}, 2, {}, {"AtTen"}, {"--thread"}},
        {{"--kind", "U", file}, 0, {"LastMs"}, {"AtTen", "NextDay"}, {}},
        {{"--kind", "E>", file}, 0, {"AtTen", "NextDay"}, {"LastMs"}, {}},
        // A time of day applies on every day; bounds are inclusive, to the millisecond.
        {{"--since", "10:00", file}, 0, {"AtTen", "LastMs"}, {"NextDay"}, {}},
        {{"--since", "10:00:00.001", file}, 0, {"LastMs"}, {"AtTen", "NextDay"}, {}},
        {{"--until", "10:00", file}, 0, {"AtTen", "NextDay"}, {"LastMs"}, {}},
        {{"--until", "10:00:00.999", file}, 0, {"AtTen", "LastMs", "NextDay"}, {}, {}},
        {{"--since", "2025-01-02 10:00:00.999", file}, 0, {"LastMs", "NextDay"}, {"AtTen"}, {}},
        {{"--until", "2025-01-02T10:00:00.998", file}, 0, {"AtTen"}, {"LastMs", "NextDay"}, {}},
        {{"--since", "2025-01-03 00:00", "--until", "2025-01-03 09:00", file}, 0, {"NextDay"}, {"AtTen", "LastMs"}, {}},
        // A moment needs the date: records before any date record have none.
        {{"--until", "2025-01-02 10:00", undated}, 0, {}, {"NoDate"}, {}},
        {{"--until", "10:00", undated}, 0, {"NoDate"}, {}, {}},
        {{"--since", "10", file}, 2, {}, {"AtTen"}, {"--since takes"}},
        {{"--since", "24:00", file}, 2, {}, {"AtTen"}, {"--since takes"}},
        {{"--until", "2025-13-01 10:00", file}, 2, {}, {"AtTen"}, {"--until takes"}},
        {{"--until", "10:00:00.1", file}, 2, {}, {"AtTen"}, {"--until takes"}},
        {{"--since", file}, 2, {}, {"AtTen"}, {}},
        {{"--key", "01000000020000000300000004000000", keyed}, 0, {"with my key"}, {}, {}},
        {{"--key", "01000000020000000300000004000000", "--key", "0100000002000000030000000400000", keyed}, 2, {}, {},
         {"--key takes 32 hex digits"}},
        {{"--key", "0100000002000000030000000400000g", keyed}, 2, {}, {}, {"--key takes 32 hex digits"}},
        {{"--key"}, 2, {}, {}, {"--key"}},
        {{keyed}, 0, {}, {"with my key"}, {}},
        {{"--bogus", file}, 2, {}, {"AtTen"}, {"unknown option --bogus", "usage:"}},
        {{}, 2, {}, {}, {"usage:"}},
        {{"--follow", file, file}, 2, {}, {"AtTen"}, {"--follow reads exactly one file"}},
        {{"--help"}, 0, {"usage:", "exit code"}, {}, {}},
    };
    // Among the less plain rows, 0x1A is thread 26 and 4294967296 is one more than 32 bits can
    // hold. "--until 10:00" means 10:00:00.000, which keeps AtTen, drops LastMs at .999 and keeps
    // NextDay at 09:00. A lone --since takes the file name as its value. Of two keys, the later
    // one with 31 digits is refused although the first is good.
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += "[" + a + "] ";
        SCOPED_TRACE(line);
        EXPECT_EQ(c.rc, Run(c.args));
        for (const auto& s : c.shown) EXPECT_NE(std::string::npos, output.find(s)) << s;
        for (const auto& s : c.hidden) EXPECT_EQ(std::string::npos, output.find(s)) << s;
        for (const auto& s : c.errors) EXPECT_NE(std::string::npos, errors.find(s)) << s;
        // A successful run must leave the error stream empty, including the one that reads an
        // enciphered text with the wrong key.
        if (c.rc == 0) {
            EXPECT_EQ("", errors);
        }
    }
}

TEST_F(QvtraceCommand, JsonIsOneExactObjectPerLine) {
    const std::string file = Write("exact.trc3", kHeader + Record(7, 't', "01/02/25") + Record(7, 'T', "10:00:00.001") +
                                                     Record(7, '>', "Op") +
                                                     Record(7, 'U', "C:\\Users\\me \"q\" \x1B[2J \xE2\x80\xAE \xFF") +
                                                     Record(7, '<', ""));
    // The records t, T and '>' are filtered out of the output but still set the date, time and
    // depth of those that are shown. The header line is printed whatever the filter.
    ASSERT_EQ(0, Run({"--json", "--kind", "U<", file}));
    const std::string header = "{\"file\":\"" + file +
                               "\",\"header\":[\"trace3\",\"Compiled: Jan  2 2025 10:00:00\",\"OS: Windows7\","
                               "\"ServicePack: Service Pack 1\",\"Machine name: VM\",\"Trace Ver: 3.0.1\","
                               "\"FileVersion: 1.0.0.0\",\"No Tessaly products found\",\"installation: NETWORK\","
                               "\"01/02/2025 10:00:00.000\",\".\"]}\n";
    // The U record follows t, T and '>' records of 7 + 8, 7 + 12 and 7 + 2 bytes.
    const size_t at = sizeof(kHeader) - 1 + 15 + 19 + 9;
    const std::string message = "{\"file\":\"" + file + "\",\"offset\":" + std::to_string(at) +
                                ",\"date\":\"01/02/25\",\"time\":\"10:00:00.001\",\"thread\":7,\"kind\":\"U\","
                                "\"depth\":1,\"text\":\"C:\\\\Users\\\\me \\\"q\\\" \\u001B[2J \xE2\x80\xAE \\u00FF\"}\n";
    // The text is 26 bytes long as stored in the file; its escaped form in the output is longer
    // and does not count here.
    const size_t leave = at + 7 + 26;
    const std::string close = "{\"file\":\"" + file + "\",\"offset\":" + std::to_string(leave) +
                              ",\"date\":\"01/02/25\",\"time\":\"10:00:00.001\",\"thread\":7,\"kind\":\"<\","
                              "\"depth\":0,\"text\":\"\"}\n";
    EXPECT_EQ(header + message + close, output);
}

TEST_F(QvtraceCommand, TextOutputCannotSteerTheTerminal) {
    struct Case {
        const char* name;
        std::string text, shown;
    } cases[] = {
        {"escape sequence", "a\x1B[31mred", "a\\x1B[31mred"},
        {"line feed and tab", "a\nb\tc", "a\\x0Ab\\x09c"},
        {"delete", "a\x7F", "a\\x7F"},
        {"C1 introducer in UTF-8", "a\xC2\x9B" "2J", "a\\u009B2J"},
        {"next line in UTF-8", "a\xC2\x85z", "a\\u0085z"},
        {"C1 introducer as a lone byte", "a\x9B" "2J", "a\\x9B2J"},
        {"right-to-left override", "abc\xE2\x80\xAE" "cba", "abc\\u202Ecba"},
        {"left-to-right embedding", "\xE2\x80\xAAx", "\\u202Ax"},
        {"first strong isolate", "\xE2\x81\xA8x\xE2\x81\xA9", "\\u2068x\\u2069"},
        {"right-to-left mark", "x\xE2\x80\x8F", "x\\u200F"},
        {"path", "C:\\Users\\me\\file.txt", "C:\\Users\\me\\file.txt"},
        {"letters of other scripts", "caf\xC3\xA9 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "caf\xC3\xA9 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = Write("steer.trc3", kHeader + Record(3, 'U', c.text));
        ASSERT_EQ(0, Run({file}));
        // The kind before the text and the line feed after it pin down both ends, so nothing may
        // be added or left over.
        EXPECT_NE(std::string::npos, output.find(" U " + c.shown + "\n")) << output;
    }
    // Header lines come from the machine (its name, its products): the same rule.
    std::string header = kHeader;
    // The 16 characters replaced are the whole "Machine name: VM", so the line keeps its place
    // among the others.
    header.replace(header.find("Machine name: VM"), 16, "Machine name: V\x1B]0;M\x07");
    ASSERT_EQ(0, Run({Write("steer-header.trc3", header)}));
    EXPECT_NE(std::string::npos, output.find("\nMachine name: V\\x1B]0;M\\x07\n"));
}

TEST_F(QvtraceCommand, WrongKeyIsToldOncePerFile) {
    const QVTraceNS::TraceKey other{{1, 2, 3, 4}};
    std::string body;
    // Five T records, each garbled under the default key, would give five messages if each were
    // told.
    for (int i = 0; i < 5; ++i)
        body += Record(1, 'T', "10:00:00.00" + std::to_string(i), other) + Record(1, 'U', "m", other);
    const std::string a = Write("wrong-a.trc3", kHeader + body);
    const std::string b = Write("wrong-b.trc3", kHeader + body);
    EXPECT_EQ(1, Run({a}));
    // The message names the option that helps, so counting "--key" counts the messages. The exit
    // code is 1 here because the T texts have a shape to check.
    EXPECT_EQ(1u, Count(errors, "--key")) << errors;
    EXPECT_NE(std::string::npos, errors.find(a));
    // Two files in one run: what was told for the first must not silence the second.
    EXPECT_EQ(1, Run({a, b}));
    EXPECT_EQ(2u, Count(errors, "--key")) << errors;
    EXPECT_EQ(0, Run({"--key", "01000000020000000300000004000000", a}));
    EXPECT_EQ("", errors);
}

TEST_F(QvtraceCommand, UnreadableInputIsAnError) {
    const std::string folder = ::testing::TempDir();
    struct Case {
        const char* name;
        std::string path;
        // The system's own wording for the error, so the expected text follows the platform. On
        // Linux a folder can be opened for reading and only the read fails, so checking the open
        // alone would miss it.
        std::string message;
    } cases[] = {
        {"folder", folder, std::strerror(EISDIR)},
        {"missing", Path("does-not-exist.trc3"), std::strerror(ENOENT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(2, Run({c.path}));
        EXPECT_NE(std::string::npos, errors.find(c.message)) << errors;
        EXPECT_NE(std::string::npos, errors.find(c.path)) << errors;
        // Following must fail in the same way. The wait function returns false at once, so the run
        // ends even if the command were to start waiting.
        EXPECT_EQ(2, Run({"--follow", c.path}, [] { return false; }));
    }
}

TEST_F(QvtraceCommand, KindsToComeAreShownWithTheirLetter) {
    const std::string file = Write("future.trc3", kHeader + Record(4, 't', "01/02/25") + Record(4, 'T', "10:00:00.001") +
                                                      Record(4, 'x', "a kind to come") + Record(4, 'U', "after"));
    EXPECT_EQ(0, Run({file}));
    // An unknown kind is printed under its own letter like the others, and the record after it is
    // read as usual.
    EXPECT_NE(std::string::npos, output.find("      4 x a kind to come\n")) << output;
    EXPECT_NE(std::string::npos, output.find("      4 U after\n"));
    EXPECT_EQ("", errors);
}

// Following a file while a host appends to it, or starts it afresh.
TEST_F(QvtraceCommand, FollowTakesAppendsAndRestartedFiles) {
    std::string second = kHeader;
    // Only the 23 characters of the date and time change. Old and new header have the same length,
    // so their contents alone tell them apart.
    second.replace(second.find("01/02/2025 10:00:00.000"), 23, "03/04/2025 11:00:00.000");
    const std::string first = kHeader + Record(1, 't', "01/02/25") + Record(1, 'T', "10:00:00.001") +
                              Record(1, 'U', "old one");
    // One record of 14 bytes longer than the first file, whose end falls exactly where "new two"
    // begins here. A reader that simply went on from its old position would meet a valid record
    // and miss "new one" without seeing any damage.
    const std::string renewed = second + Record(2, 't', "03/04/25") + Record(2, 'T', "11:00:00.002") +
                                Record(2, 'U', "new one") + Record(2, 'U', "new two");
    struct Case {
        const char* name;
        std::string next;  // what the host leaves in the file while qvtrace waits
        const char* mode;  // appended or written afresh
        std::vector<std::string> shown;
        // Whether the command has to notice a new file, print its header too and say that it reads
        // from the start.
        bool restart;
    } cases[] = {
        {"appended", Record(1, 'U', "more"), "ab", {"01/02/25 10:00:00.001      1 U more\n"}, false},
        {"started afresh, longer",
         renewed,
         "wb",
         {"\n03/04/2025 11:00:00.000\n", "03/04/25 11:00:00.002      2 U new one\n",
          "03/04/25 11:00:00.002      2 U new two\n"},
         true},
        {"started afresh, shorter",
         second + Record(2, 't', "03/04/25") + Record(2, 'T', "11:00:00.002"),
         "wb",
         {"\n03/04/2025 11:00:00.000\n"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("follow.trc3", first);
        int waits = 0;
        // The command calls this when it has read all there is. The first call changes the file,
        // the second comes after the change was read, and the third returns false, which ends the
        // run. That makes three calls, and no real time needs to pass.
        const int rc = Run({"--follow", path}, [&] {
            if (++waits == 1) Write("follow.trc3", c.next, c.mode);
            return waits < 3;
        });
        EXPECT_EQ(0, rc) << errors;
        EXPECT_EQ(3, waits);
        // The record read before the change must not be printed again, neither after an append nor
        // after a restart.
        EXPECT_EQ(1u, Count(output, "01/02/25 10:00:00.001      1 U old one\n")) << output;
        for (const auto& s : c.shown) EXPECT_EQ(1u, Count(output, s)) << s << "\n" << output;
        // "trace3" opens the header, so it shows up once for each time a header was printed.
        EXPECT_EQ(c.restart ? 2u : 1u, Count(output, "trace3\n"));
        EXPECT_EQ(c.restart, errors.find("reading from the start") != std::string::npos) << errors;
    }
}

}  // namespace
