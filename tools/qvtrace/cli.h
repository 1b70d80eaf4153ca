// The qvtrace command: qvtrace [options] FILE...
#pragma once
#include <cstdio>
#include <functional>

namespace qvtrace {

// Exit code: 0 all files read clean, 1 a file is damaged, 2 usage error or unreadable file.
int RunQvtrace(int argc, char** argv, std::FILE* out, std::FILE* err);

// With --follow, `wait` runs between two looks at the file (the command sleeps there);
// it returns false to stop following.
using FollowWait = std::function<bool()>;
int RunQvtrace(int argc, char** argv, std::FILE* out, std::FILE* err, const FollowWait& wait);

}  // namespace qvtrace
