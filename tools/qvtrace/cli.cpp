/*
 * Turns the command line into an Options, then reads each named file in blocks of up to 64 KiB and
 * feeds them to a CTraceParser. The parser calls back into a CPrinter, which keeps the running
 * clock and call depth, drops records the options do not select and writes the rest as text or
 * JSON lines. Parser and printer are made anew for each file, and again when a followed file is
 * started afresh, so clock and depth do not carry over. Damage and wrong-key messages go to the
 * error stream, and the worst result among the files becomes the exit code.
 */
#include "cli.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "reader.h"

namespace qvtrace {
namespace {

const char kUsage[] =
    "usage: qvtrace [options] FILE...\n"
    "  --key HEX        record key: 32 hex digits, k0..k3 each little-endian (default: built-in key)\n"
    "  --thread N       only records of thread N (decimal, or hex with 0x)\n"
    "  --kind KINDS     only records of these kinds, e.g. '><E' (kinds: > < E U t T N)\n"
    "  --since TIME     only records at or after TIME\n"
    "  --until TIME     only records at or before TIME\n"
    "                   TIME: YYYY-MM-DD[ T]HH:MM[:SS[.mmm]] or HH:MM[:SS[.mmm]] (time of day)\n"
    "  --follow         keep reading as the (single) file grows\n"
    "  --json           one JSON object per line: the header, then one per record\n"
    "exit code: 0 clean, 1 damaged file or records of another key, 2 usage error or unreadable file\n";

// Times are packed as decimal digits with the largest unit first, so comparing two of them as
// plain integers gives their order in time. hasDate tells which form value has; the two forms must
// not be compared with each other.
struct TimeBound {
    bool set = false;
    bool hasDate = false;
    uint64_t value = 0;  // YYYYMMDDhhmmssmmm, or hhmmssmmm without a date
};

// The defaults select everything: empty kinds means all kinds, and an unset bound lets each record
// through. anyThread is a flag of its own because 0 is also a number the user can ask for.
struct Options {
    QVTraceNS::TraceKey key = QVTraceNS::kDefaultTraceKey;
    bool anyThread = true;
    uint32_t thread = 0;
    std::string kinds;
    TimeBound since, until;
    bool follow = false;
    bool json = false;
    std::vector<std::string> files;
};

// Reads exactly count digits and moves p past them. On failure p stays on the offending character,
// which may be the terminating zero, so a short text is refused without reading beyond its end.
bool Digits(const char*& p, int count, int& value) {
    value = 0;
    for (int i = 0; i < count; ++i, ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
    }
    return true;
}

bool ParseTime(const char* p, TimeBound& bound) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    // The length is tested first so that p[4] exists. "10:05:30.250" is long enough too, but has
    // '5' at index 4 and so counts as a time of day.
    bound.hasDate = std::strlen(p) >= 10 && p[4] == '-';
    if (bound.hasDate) {
        if (!Digits(p, 4, y) || *p++ != '-' || !Digits(p, 2, mo) || *p++ != '-' || !Digits(p, 2, d)) return false;
        // A date alone is refused: a time must follow it, after a space or a T.
        if (*p != ' ' && *p != 'T') return false;
        ++p;
    }
    if (!Digits(p, 2, h) || *p++ != ':' || !Digits(p, 2, mi)) return false;
    if (*p == ':') {
        ++p;
        if (!Digits(p, 2, s)) return false;
        if (*p == '.') {
            ++p;
            // Milliseconds take exactly three digits, so ".5" is refused rather than read as 5 ms
            // or 500 ms. Seconds and milliseconds left out stay 0.
            if (!Digits(p, 3, ms)) return false;
        }
    }
    // Leftover text after a valid time is an error. The day is checked against 31 whatever the
    // month; the value is only compared, so 02-31 merely sorts between the end of February and 1
    // March.
    if (*p || h > 23 || mi > 59 || s > 59) return false;
    if (bound.hasDate && (mo < 1 || mo > 12 || d < 1 || d > 31)) return false;
    const uint64_t tod = uint64_t(h) * 10000000 + uint64_t(mi) * 100000 + uint64_t(s) * 1000 + uint64_t(ms);
    // 10:05 gives 100500000; 2025-01-02 10:05 gives 20250102 * 1000000000 + 100500000 =
    // 20250102100500000. The factor leaves nine digits for hhmmssmmm.
    bound.value = bound.hasDate ? (uint64_t(y) * 10000 + uint64_t(mo) * 100 + uint64_t(d)) * 1000000000ull + tod : tod;
    bound.set = true;
    return true;
}

// Length of a valid UTF-8 sequence at p, 0 when the byte starts none.
size_t Utf8Sequence(const unsigned char* p, size_t left) {
    // The caller must have at least one byte left, since the first is read before left is looked
    // at.
    const unsigned char c = p[0];
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // C0 and C1 could only start overlong forms of ASCII, and lead bytes above F4 would pass
    // U+10FFFF. Testing n against left keeps the loop below from reading past the text.
    if (n == 0 || n > left || (n == 2 && c < 0xC2) || (n == 4 && c > 0xF4)) return 0;
    for (size_t i = 1; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    // The second byte settles the rest: E0 below A0 and F0 below 90 are overlong, ED from A0 up is
    // a UTF-16 surrogate, and F4 from 90 up lies beyond U+10FFFF.
    if (n == 3 && ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0))) return 0;
    if (n == 4 && ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90))) return 0;
    return n;
}

// Characters that make a terminal do something other than show them: C1 controls (U+009B
// starts a control sequence like ESC [ does) and the marks, embeddings, overrides and
// isolates that reorder the text around them, and line and paragraph separators.
bool Steers(uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Text for a terminal: the traced process chose these bytes, so whatever could move the
// cursor, change colours or reorder the line is shown escaped; the rest as it is (UTF-8).
std::string Printable(const std::string& text) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    char esc[12];
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = p[i];
        const size_t n = Utf8Sequence(p + i, text.size() - i);
        if (n == 0 || (n == 1 && (c < 0x20 || c == 0x7F))) {
            // A control byte, or a byte that is no UTF-8 (a terminal may take 0x9B for CSI).
            std::snprintf(esc, sizeof(esc), "\\x%02X", c);
            out += esc;
            // Only one byte is skipped, so a valid sequence that starts right after a bad byte is
            // still found.
            ++i;
            continue;
        }
        uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) cp = cp << 6 | (p[i + k] & 0x3F);
        if (Steers(cp)) {
            std::snprintf(esc, sizeof(esc), "\\u%04X", static_cast<unsigned>(cp));
            out += esc;
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    return out;
}

// A JSON string; bytes that are no UTF-8 become the code point of the same value.
std::string Json(const std::string& text) {
    // Builds the quotes in as well, so callers put the result straight into an object. Multi-byte
    // sequences are copied whole, which keeps the output valid UTF-8.
    std::string out = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = p[i];
        const size_t n = Utf8Sequence(p + i, text.size() - i);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (n == 0 || c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\u%04X", c);
            out += esc;
        } else {
            out.append(text, i, n);
            i += n;
            continue;
        }
        ++i;
    }
    return out + "\"";
}

// Receives what the parser finds in one file and prints it. It holds a reference to the options,
// which must outlive it, and does not close the two streams.
class CPrinter final : public ITraceSink {
public:
    CPrinter(const Options& options, std::string file, std::FILE* out, std::FILE* err)
        : m_options(options), m_file(std::move(file)), m_out(out), m_err(err) {}

    void HeaderLine(const std::string& line) override {
        if (m_options.json)
            m_header.push_back(line);
        else
            std::fprintf(m_out, "%s\n", Printable(line).c_str());
        // A line holding just "." ends the header, so the collected lines can go out as one
        // object.
        if (line == "." && m_options.json) FlushHeader();
    }

    void OnRecord(const Record& r) override {
        // A header that never reached its "." line is still printed ahead of the first record.
        FlushHeader();
        // Clock records set the date (t, MM/DD/YY) and time (T, hh:mm:ss.mmm) that the records
        // after them are shown and filtered with. "01/02/25" gives the key 20250102, in the same
        // digit layout as TimeBound. Texts of another length leave the clock as it was.
        if (r.kind == 't' && r.text.size() == 8) {
            m_date = r.text;
            m_dateKey = uint64_t(2000 + Number(r.text, 6, 2)) * 10000 + Number(r.text, 0, 2) * 100 + Number(r.text, 3, 2);
            m_dateKnown = true;
        } else if (r.kind == 'T' && r.text.size() == 12) {
            m_time = r.text;
            m_timeKey = Number(r.text, 0, 2) * 10000000 + Number(r.text, 3, 2) * 100000 + Number(r.text, 6, 2) * 1000 +
                        Number(r.text, 9, 3);
            m_clockKnown = true;
        }
        // Depth is counted per thread and before the filter, so records left out by --kind or
        // --since still indent the ones shown. An entry shows the depth before it and an exit the
        // depth after it, so a matching pair lines up: > 0, > 1, < 1, < 0. An exit without an
        // entry stays at 0.
        int& depth = m_depth[r.thread];
        int shown = depth;
        if (r.kind == '>') ++depth;
        if (r.kind == '<' && depth > 0) shown = --depth;
        if (!Selected(r)) return;
        if (m_options.json) {
            std::fprintf(m_out,
                         "{\"file\":%s,\"offset\":%llu,\"date\":%s,\"time\":%s,\"thread\":%lu,\"kind\":%s,"
                         "\"depth\":%d,\"text\":%s}\n",
                         Json(m_file).c_str(), static_cast<unsigned long long>(r.offset), Json(m_date).c_str(),
                         Json(m_time).c_str(), static_cast<unsigned long>(r.thread),
                         Json(std::string(1, r.kind)).c_str(), shown, Json(r.text).c_str());
        } else {
            std::fprintf(m_out, "%s %s %6lu %c %s%s\n", m_date.c_str(), m_time.c_str(),
                         static_cast<unsigned long>(r.thread), r.kind, std::string(size_t(shown) * 2, ' ').c_str(),
                         Printable(r.text).c_str());
        }
    }

    void OnDamage(const Damage& d) override {
        FlushHeader();
        // Pushes out the records before the message, so that the two streams keep their order when
        // they share a terminal.
        std::fflush(m_out);
        std::fprintf(m_err, "qvtrace: %s: damaged at offset %llu (%s); reading on at offset %llu\n", m_file.c_str(),
                     static_cast<unsigned long long>(d.offset), d.reason.c_str(),
                     static_cast<unsigned long long>(d.resume));
    }

    void OnWrongKey(uint64_t offset) override {
        FlushHeader();
        std::fflush(m_out);
        std::fprintf(m_err,
                     "qvtrace: %s: the records from offset %llu do not decipher to clock texts: they were written "
                     "with another key; give it with --key\n",
                     m_file.c_str(), static_cast<unsigned long long>(offset));
    }

    // Writes the collected header once: clearing the list makes later calls do nothing, so each
    // path that prints may call it first. Text output has no list, as its lines are printed on
    // arrival.
    void FlushHeader() {
        if (!m_options.json || m_header.empty()) return;
        std::string list;
        for (const auto& line : m_header) list += (list.empty() ? "" : ",") + Json(line);
        std::fprintf(m_out, "{\"file\":%s,\"header\":[%s]}\n", Json(m_file).c_str(), list.c_str());
        m_header.clear();
    }

private:
    // A character that is no digit counts as 0 and the end of the text stops the loop, so odd
    // clock texts give a number instead of failing.
    static uint64_t Number(const std::string& s, size_t pos, size_t n) {
        uint64_t v = 0;
        for (size_t i = pos; i < pos + n && i < s.size(); ++i)
            v = v * 10 + uint64_t(s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : 0);
        return v;
    }

    // Both bounds are inclusive: --until 10:05 keeps 10:05:00.000 and drops 10:05:00.001. With a
    // bound set, records before the first usable clock record are left out, as their time is
    // unknown. A bound without a date is compared with the time of day alone, so it applies to
    // every day in the file.
    bool InBound(const TimeBound& b, bool after) const {
        if (!b.set) return true;
        if (!m_clockKnown || (b.hasDate && !m_dateKnown)) return false;
        const uint64_t now = b.hasDate ? m_dateKey * 1000000000ull + m_timeKey : m_timeKey;
        return after ? now >= b.value : now <= b.value;
    }

    bool Selected(const Record& r) const {
        if (!m_options.anyThread && r.thread != m_options.thread) return false;
        if (!m_options.kinds.empty() && m_options.kinds.find(r.kind) == std::string::npos) return false;
        return InBound(m_options.since, true) && InBound(m_options.until, false);
    }

    const Options& m_options;
    std::string m_file;
    std::FILE* m_out;
    std::FILE* m_err;
    std::vector<std::string> m_header;
    std::string m_date = "--/--/--", m_time = "--:--:--.---";
    uint64_t m_dateKey = 0, m_timeKey = 0;
    bool m_clockKnown = false, m_dateKnown = false;
    std::map<uint32_t, int> m_depth;
};

struct CloseFile {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using unique_file = std::unique_ptr<std::FILE, CloseFile>;

// How much of the file's start is kept to tell a file started afresh by a new process: its
// header's last line holds the time the file was opened, to the millisecond.
constexpr size_t kStartKept = 512;

// Returns the exit code for an unreadable file so that callers can return it directly. The error
// number is passed in because calls made in between could change errno.
int Unreadable(const std::string& path, int error, std::FILE* err) {
    std::fprintf(err, "qvtrace: %s: %s\n", path.c_str(), std::strerror(error));
    return 2;
}

// Whether the file at `path` no longer holds what was read from it: it is shorter, or it
// starts with other bytes (a new header outgrows the old file within one look).
bool StartedAfresh(const std::string& path, const std::string& start, uint64_t read) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // With the error_code form a missing file does not throw; the size then means nothing and the
    // open below decides.
    if (!ec && size < read) return true;
    unique_file file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;  // gone for now: the host may be creating it again
    std::string now(start.size(), '\0');
    const size_t got = std::fread(&now[0], 1, now.size(), file.get());
    return got != start.size() || now != start;
}

// Reads the file to its end (and on, with follow). 0 clean, 1 damaged or another key,
// 2 unreadable.
int ReadFile(const Options& options, const std::string& path, std::FILE* out, std::FILE* err,
             const FollowWait& wait) {
    bool damaged = false;
    std::vector<uint8_t> chunk(1 << 16);
    // Each pass reads one life of the file. Starting afresh comes back here, which closes the old
    // stream and opens the path again.
    for (;;) {
        errno = 0;
        unique_file file(std::fopen(path.c_str(), "rb"));
        if (!file) return Unreadable(path, errno, err);
        CPrinter printer(options, path, out, err);
        CTraceParser parser(options.key, printer);
        std::string start;
        uint64_t read = 0;
        bool afresh = false;
        for (;;) {
            errno = 0;
            const size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
            if (got) {
                // The kept start may fill over several reads: 300 bytes and then 400 add 300 and
                // 212, and no more after that.
                if (start.size() < kStartKept)
                    start.append(reinterpret_cast<const char*>(chunk.data()), std::min(got, kStartKept - start.size()));
                read += got;
                parser.Feed(chunk.data(), got);
                continue;
            }
            if (std::ferror(file.get())) {
                // errno was cleared before the read, so a value here comes from this read; EIO
                // stands in when none was set.
                const int error = errno ? errno : EIO;
                std::fflush(out);
                return Unreadable(path, error, err);
            }
            if (!options.follow) break;
            // End of data while following is a pause, so the parser gets Idle here, and Finish is
            // kept for when reading stops. The flush shows the records so far before the wait.
            parser.Idle();
            std::fflush(out);
            // The end-of-file mark sticks to the stream; without clearing it, fread could keep
            // returning 0 after the file has grown.
            std::clearerr(file.get());
            // A wait that returns false ends following, and the file is then finished as in a
            // plain run.
            if (!wait()) break;
            if (StartedAfresh(path, start, read)) {
                afresh = true;
                break;
            }
        }
        // Gathered before the parser is dropped, so damage in an earlier life of the file still
        // counts in the exit code.
        damaged = damaged || parser.Damaged() || parser.WrongKey();
        if (afresh) {
            printer.FlushHeader();
            std::fflush(out);
            std::fprintf(err, "qvtrace: %s: the file was started afresh; reading from the start\n", path.c_str());
            continue;
        }
        parser.Finish();
        printer.FlushHeader();
        // Asked again because Finish ran after the first check.
        damaged = damaged || parser.Damaged() || parser.WrongKey();
        return damaged ? 1 : 0;
    }
}

}  // namespace

int RunQvtrace(int argc, char** argv, std::FILE* out, std::FILE* err) {
    // This wait sleeps 200 ms and does not return false, so with it --follow goes on until the
    // file cannot be read or the process is ended.
    return RunQvtrace(argc, argv, out, err, [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return true;
    });
}

// Options are parsed in full before the first file is opened, so a usage error yields no partial
// output. File names and options may be mixed, and a repeated option takes its last value, while
// files add up.
int RunQvtrace(int argc, char** argv, std::FILE* out, std::FILE* err, const FollowWait& wait) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it again as an option or a file.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(err, "qvtrace: %s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, out);
            return 0;
        } else if (arg == "--key") {
            const char* v = value("--key");
            if (!v || !ParseKeyHex(v, options.key)) {
                std::fprintf(err, "qvtrace: --key takes 32 hex digits\n");
                return 2;
            }
        } else if (arg == "--thread") {
            const char* v = value("--thread");
            char* end = nullptr;
            if (!v) return 2;
            const unsigned long long n = std::strtoull(v, &end, 0);
            // Refuses an empty value, trailing characters such as "12x", and numbers that do not
            // fit the 32-bit thread field.
            if (!*v || *end || n > 0xFFFFFFFFull) {
                std::fprintf(err, "qvtrace: --thread takes a number\n");
                return 2;
            }
            options.anyThread = false;
            options.thread = uint32_t(n);
        } else if (arg == "--kind") {
            const char* v = value("--kind");
            if (!v) return 2;
            options.kinds = v;
        } else if (arg == "--since" || arg == "--until") {
            const char* v = value(arg.c_str());
            if (!v || !ParseTime(v, arg == "--since" ? options.since : options.until)) {
                std::fprintf(err, "qvtrace: %s takes YYYY-MM-DD HH:MM[:SS[.mmm]] or HH:MM[:SS[.mmm]]\n", arg.c_str());
                return 2;
            }
        } else if (arg == "--follow") {
            options.follow = true;
        } else if (arg == "--json") {
            // The size test lets a lone "-" through as a file name.
            options.json = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(err, "qvtrace: unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        } else {
            options.files.push_back(arg);
        }
    }
    if (options.files.empty() || (options.follow && options.files.size() != 1)) {
        std::fputs(options.files.empty() ? kUsage : "qvtrace: --follow reads exactly one file\n", err);
        return 2;
    }
    int rc = 0;
    for (const auto& path : options.files) {
        // Headings would break the one-object-per-line form of JSON, whose objects name their file
        // themselves.
        if (options.files.size() > 1 && !options.json) std::fprintf(out, "==> %s <==\n", path.c_str());
        const int one = ReadFile(options, path, out, err, wait);
        // The highest code wins: 2 for unreadable outranks 1 for damaged. An unreadable file does
        // not stop the ones after it.
        if (one > rc) rc = one;
    }
    std::fflush(out);
    return rc;
}

}  // namespace qvtrace
