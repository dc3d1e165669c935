// Entry family: the program's entry point takes its arguments as wide text.
//
// Contract: the program defines wmain; it runs on the main thread with the
// command line's arguments (argv[0] the program) and its result is the exit
// status. On Windows (-municode) the system calls it; on the host the
// platform's main converts the UTF-8 arguments and calls it.
#pragma once

int wmain(int argc, wchar_t* argv[]);
