#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "reader.h"
#include "trace/codec.h"

namespace {

const char kHeader[] =
    "trace3\r\nCompiled: Jan  2 2025 10:00:00\r\nOS: Windows7\r\nServicePack: Service Pack 1\r\n"
    "Machine name: VM\r\nTrace Ver: 3.0.1\r\nFileVersion: 1.0.0.0\r\nNo Tessaly products found\r\n"
    "installation: NETWORK\r\n01/02/2025 10:00:00.000\r\n.\r\n";

std::string Record(uint32_t thread, char kind, std::string text,
                   const QVTraceNS::TraceKey& key = QVTraceNS::kDefaultTraceKey) {
    std::string out(QVTraceNS::kRecordHeadSize, '\0');
    QVTraceNS::PutRecordHead(reinterpret_cast<uint8_t*>(&out[0]), {thread, kind, uint16_t(text.size())});
    QVTraceNS::EncipherText(reinterpret_cast<uint8_t*>(&text[0]), text.size(), key);
    return out + text;
}

struct Collected final : qvtrace::ITraceSink {
    std::vector<std::string> header;
    std::vector<qvtrace::Record> records;
    std::vector<qvtrace::Damage> damage;
    void HeaderLine(const std::string& line) override { header.push_back(line); }
    void OnRecord(const qvtrace::Record& r) override { records.push_back(r); }
    void OnDamage(const qvtrace::Damage& d) override { damage.push_back(d); }
    std::string Kinds() const {
        std::string k;
        for (const auto& r : records) k += r.kind;
        return k;
    }
};

// Parses in pieces of `step` bytes, to exercise every split of the input.
Collected Parse(const std::string& file, size_t step = 0) {
    Collected sink;
    qvtrace::CTraceParser parser(QVTraceNS::kDefaultTraceKey, sink);
    if (!step) step = file.size() ? file.size() : 1;
    for (size_t pos = 0; pos < file.size(); pos += step)
        parser.Feed(reinterpret_cast<const uint8_t*>(file.data()) + pos, std::min(step, file.size() - pos));
    parser.Finish();
    return sink;
}

std::string Scope(uint32_t thread) {
    return Record(thread, 't', "01/02/25") + Record(thread, 'T', "10:00:00.001") + Record(thread, '>', "Op") +
           Record(thread, 'U', "Start...") + Record(thread, 'E', "-2147024891 ") + Record(thread, '<', "");
}

TEST(TraceParser, ReadsHeaderAndRecordsWhateverTheSplit) {
    const std::string file = kHeader + Scope(7) + Record(7, 'N', "01-02-2025");
    for (size_t step : {0u, 1u, 3u, 7u, 64u}) {
        SCOPED_TRACE(step);
        const Collected c = Parse(file, step);
        ASSERT_EQ(11u, c.header.size());
        EXPECT_EQ("trace3", c.header[0]);
        EXPECT_EQ(".", c.header[10]);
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
    struct Case {
        const char* name;
        std::string file;
        uint64_t damageAt;
        uint64_t resumeAt;
        std::string kinds;
    } cases[] = {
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t step : {0u, 1u, 5u}) {
            SCOPED_TRACE(step);
            const Collected got = Parse(c.file, step);
            ASSERT_EQ(1u, got.damage.size());
            EXPECT_EQ(c.damageAt, got.damage[0].offset);
            EXPECT_EQ(c.resumeAt, got.damage[0].resume);
            EXPECT_EQ(c.kinds, got.Kinds());
        }
    }
}

TEST(TraceParser, EmptyFileAndHeaderOnlyAreClean) {
    EXPECT_TRUE(Parse("").damage.empty());
    const Collected c = Parse(kHeader);
    EXPECT_TRUE(c.damage.empty());
    EXPECT_EQ(11u, c.header.size());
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
    EXPECT_EQ("", sink.Kinds());
    parser.Idle();
    EXPECT_EQ(">", sink.Kinds());
    const std::string more = Record(3, '<', "") + Record(3, 'U', "partial").substr(0, 9);
    parser.Feed(reinterpret_cast<const uint8_t*>(more.data()), more.size());
    parser.Idle();
    EXPECT_EQ("><", sink.Kinds());
    EXPECT_TRUE(sink.damage.empty());
    const std::string rest = Record(3, 'U', "partial").substr(9);
    parser.Feed(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    parser.Finish();
    EXPECT_EQ("><U", sink.Kinds());
    EXPECT_TRUE(sink.damage.empty());
}

TEST(TraceKeyHex, SixteenBytesInFileOrder) {
    QVTraceNS::TraceKey key{};
    ASSERT_TRUE(qvtrace::ParseKeyHex("0102030411121314212223243132333a", key));
    EXPECT_EQ(0x04030201u, key.k[0]);
    EXPECT_EQ(0x3A333231u, key.k[3]);
    EXPECT_FALSE(qvtrace::ParseKeyHex("0102", key));
    EXPECT_FALSE(qvtrace::ParseKeyHex("zz02030411121314212223243132333a", key));
}

// The command line, on files in the temporary folder.
class QvtraceCommand : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const std::string& bytes) {
        std::string path = ::testing::TempDir() + name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    }
    int Run(std::vector<std::string> args) {
        args.insert(args.begin(), "qvtrace");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        const int rc = qvtrace::RunQvtrace(int(argv.size()), argv.data(), out, err);
        output = Slurp(out);
        errors = Slurp(err);
        return rc;
    }
    static std::string Slurp(std::FILE* f) {
        std::string s;
        std::rewind(f);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) s.append(buffer, n);
        std::fclose(f);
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
    EXPECT_NE(std::string::npos, output.find("01/02/25 10:00:00.001      5 > Outer\n"));
    EXPECT_NE(std::string::npos, output.find("01/02/25 10:00:00.001      5 >   Inner\n"));
    EXPECT_NE(std::string::npos, output.find("01/02/25 10:00:00.001      9 U other thread\n"));
    EXPECT_NE(std::string::npos, output.find("      5 <   \n01/02/25 10:00:00.001      5 < \n"));
}

TEST_F(QvtraceCommand, FiltersAndJson) {
    const std::string file =
        Write("filter.trc3", kHeader + Record(5, 't', "01/02/25") + Record(5, 'T', "10:00:00.001") +
                                 Record(5, '>', "Early") + Record(6, 'T', "11:30:00.000") + Record(6, '>', "Late \"q\"") +
                                 Record(5, 'E', "-1 x\x01"));
    EXPECT_EQ(0, Run({"--thread", "6", "--kind", ">", file}));
    EXPECT_EQ(std::string::npos, output.find("Early"));
    EXPECT_NE(std::string::npos, output.find("Late"));

    EXPECT_EQ(0, Run({"--since", "11:00", "--kind", "><E", file}));
    EXPECT_EQ(std::string::npos, output.find("Early"));
    EXPECT_NE(std::string::npos, output.find("Late"));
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
    EXPECT_EQ(0, Run({"--key", "01000000020000000300000004000000", keyed}));
    EXPECT_NE(std::string::npos, output.find("secret words"));
    EXPECT_EQ(0, Run({keyed}));
    EXPECT_EQ(std::string::npos, output.find("secret words"));

    const std::string torn = Write("torn.trc3", kHeader + Record(5, 'U', "whole") + Record(5, 'U', "cut").substr(0, 8));
    EXPECT_EQ(1, Run({torn}));
    EXPECT_NE(std::string::npos, output.find("whole"));
    EXPECT_NE(std::string::npos, errors.find("damaged at offset " + std::to_string(sizeof(kHeader) - 1 + 12)));

    EXPECT_EQ(2, Run({"--key", "xyz", keyed}));
    EXPECT_EQ(2, Run({::testing::TempDir() + "does-not-exist.trc3"}));
    EXPECT_EQ(2, Run({}));
}

}  // namespace
