// Writes to an address that is never mapped, to show that a crashing test program is
// reported as failed at once (see expect_crash.cmake).
#include <cstdio>

int main() {
    std::puts("about to write to 0000DEAD");
    std::fflush(stdout);
    *reinterpret_cast<volatile int*>(0xDEAD) = 1;
    return 0;
}
