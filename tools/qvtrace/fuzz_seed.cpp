// Writes a small valid trace file, the fuzzer's first corpus entry: fuzz_seed FILE
#include <cstdio>
#include <string>

#include "trace/codec.h"

namespace {

// Takes the text by value because it is enciphered in place; its length stays the same, so "Op"
// gives a head with length 2, then two bytes.
std::string Record(uint32_t thread, char kind, std::string text) {
    std::string out(QVTraceNS::kRecordHeadSize, '\0');
    QVTraceNS::PutRecordHead(reinterpret_cast<uint8_t*>(&out[0]), {thread, kind, uint16_t(text.size())});
    QVTraceNS::EncipherText(reinterpret_cast<uint8_t*>(&text[0]), text.size(), QVTraceNS::kDefaultTraceKey);
    return out + text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    // The parser wants trace3 as the exact first line and reads records only after the lone dot.
    std::string file =
        "trace3\r\nCompiled: Jan  2 2025 10:00:00\r\nOS: Windows7\r\nServicePack: \r\nMachine name: VM\r\n"
        "Trace Ver: 3.0.1\r\nFileVersion: UNKNOWN\r\nNo Tessaly products found\r\ninstallation: NETWORK\r\n"
        "01/02/2025 10:00:00.000\r\n.\r\n";
    // The t, T and N texts must keep the reader's fixed shapes, such as 99/99/99 for t.
    file += Record(1, 't', "01/02/25") + Record(1, 'T', "10:00:00.001") + Record(1, '>', "Op") +
            Record(2, 'U', "Start... \xC3\xA9") + Record(1, 'E', "-2147024891 denied") + Record(1, '<', "") +
            Record(1, 'N', "01-02-2025");
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f) return 1;
    std::fwrite(file.data(), 1, file.size(), f);
    // Buffered bytes may reach the file only here, so a failed close gives 1.
    return std::fclose(f) == 0 ? 0 : 1;
}
