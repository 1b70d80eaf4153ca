// The qvtrace command: qvtrace [options] FILE...
#pragma once
#include <cstdio>

namespace qvtrace {

// Exit code: 0 all files read clean, 1 a file is damaged, 2 usage error or unreadable file.
int RunQvtrace(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace qvtrace
