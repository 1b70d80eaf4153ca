/*
 * Passes the arguments and standard streams to RunQvtrace and returns its exit code.
 */
#include "cli.h"

int main(int argc, char** argv) { return qvtrace::RunQvtrace(argc, argv, stdout, stderr); }
