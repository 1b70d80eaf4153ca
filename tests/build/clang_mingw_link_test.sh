#!/usr/bin/env bash
# cmake/clang-mingw-link, the clang tree's linker launcher: it drops ld's "duplicate section
# `.rdata$_ZTS...' has different size" for libstdc++.a's type-name strings and nothing else,
# passes stdout and the exit status through; and a real clang link against the MinGW GCC's
# libstdc++.a prints that message without it and none with it.
#   clang_mingw_link_test.sh path/to/clang-mingw-link
set -uo pipefail
launcher=${1:?usage: clang_mingw_link_test.sh CLANG-MINGW-LINK}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

lib=/usr/lib/gcc/i686-w64-mingw32/12-posix/libstdc++.a
dropped="$lib(bad_alloc.o): duplicate section \`.rdata\$_ZTSSt9bad_alloc[__ZTSSt9bad_alloc]' has different size"
# Messages that look alike and must stay: another library, another kind of section, the
# contents rather than the size, an object of our own, and ordinary warnings and errors.
kept=(
  "/usr/lib/libother.a(x.o): duplicate section \`.rdata\$_ZTSSt9bad_alloc[__ZTSSt9bad_alloc]' has different size"
  "$lib(bad_alloc.o): duplicate section \`.text\$_ZNSt9bad_allocD1Ev[__ZNSt9bad_allocD1Ev]' has different size"
  "$lib(bad_alloc.o): duplicate section \`.rdata\$_ZTSSt9bad_alloc[__ZTSSt9bad_alloc]' has different contents"
  "CMakeFiles/x.dir/a.cpp.obj: duplicate section \`.rdata\$_ZTS3Foo[__ZTS3Foo]' has different size"
  "/usr/bin/i686-w64-mingw32-ld: warning: cannot find entry symbol _DllMainCRTStartup@12"
  "a.cpp.obj:a.cpp:(.text+0x1d): undefined reference to \`Missing()'"
)

# A stand-in linker: prints its stdout line, then every argument as a line on stderr, and
# exits with the code in FAKE_EXIT.
cat >"$work/fake-ld" <<'LD'
#!/usr/bin/env bash
echo "linker's own output"
for line in "$@"; do printf '%s\n' "$line" >&2; done
exit "${FAKE_EXIT:-0}"
LD
chmod +x "$work/fake-ld"

for code in 0 1 3; do
  out=$(FAKE_EXIT=$code "$launcher" "$work/fake-ld" "$dropped" "${kept[@]}" "$dropped" 2>"$work/err")
  rc=$?
  [ "$rc" -eq "$code" ] || fail "exit $code: the launcher exited $rc"
  [ "$out" = "linker's own output" ] || fail "exit $code: stdout '$out'"
  expected=$(printf '%s\n' "${kept[@]}")
  got=$(cat "$work/err")
  [ "$got" = "$expected" ] || fail "exit $code: stderr is
$got
not
$expected"
done

# The real link: a program with exceptions, built by clang with the tree's flags
# (cmake/clang-mingw-i686.cmake) and linked with the GCC's libstdc++.a.
gcc_dir=$(ls -d /usr/lib/gcc/i686-w64-mingw32/*-posix 2>/dev/null | sort -V | tail -1)
if command -v clang++ >/dev/null && [ -n "$gcc_dir" ]; then
  cat >"$work/throws.cpp" <<'CPP'
#include <new>
#include <stdexcept>
int main(int argc, char**) {
    try {
        if (argc > 5) throw std::bad_alloc();
        throw std::runtime_error("x");
    } catch (const std::exception&) {
        return 0;
    }
}
CPP
  cxx="$gcc_dir/include/c++"
  clang++ --target=i686-w64-mingw32 -femulated-tls -isystem "$cxx" -isystem "$cxx/i686-w64-mingw32" \
    -c "$work/throws.cpp" -o "$work/throws.o" || fail "clang cannot compile the program"
  link=(clang++ --target=i686-w64-mingw32 "$work/throws.o" -pthread "-B$gcc_dir" "-L$gcc_dir" -static -o "$work/throws.exe")
  "${link[@]}" 2>"$work/bare.err" || fail "the bare link failed: $(cat "$work/bare.err")"
  bare=$(grep -c 'has different size' "$work/bare.err")
  "$launcher" "${link[@]}" 2>"$work/launched.err" || fail "the launched link failed: $(cat "$work/launched.err")"
  [ -s "$work/throws.exe" ] || fail "no program linked through the launcher"
  launched=$(wc -l <"$work/launched.err")
  echo "real link: $bare size messages bare, $launched lines of messages through the launcher"
  [ "$bare" -gt 0 ] || fail "the bare link printed no size message: the launcher's reason is gone"
  [ "$launched" -eq 0 ] || fail "through the launcher: $(cat "$work/launched.err")"
else
  echo "real link skipped: no clang or no MinGW GCC"
fi

[ "$failures" -eq 0 ] && echo "clang-mingw-link: all checks passed"
exit $((failures > 0))
