#pragma once

#include <string>
#include <vector>

namespace zephrin::descriptors {

// The descriptors this process was started with, noted by the entry before anything
// opens one of its own. A restart hands exactly these on to the program it runs again,
// as the first start got them; every other descriptor is the program's own.
void note_inherited();

// The numbers noted by note_inherited(), ascending; empty before it ran.
std::vector<int> inherited();

// Marks close-on-exec every open descriptor but the standard streams and those noted at
// the start (a noted number that was closed and taken again since counts as the
// program's own). For descriptors
// that a library made without the flag and offers no way to ask for it, and before a
// restart runs the program again. Any thread; it only ever adds the flag.
void close_on_exec_all_but_inherited();

// The words for a call that failed with EMFILE: which limit was reached, and where a
// user raises it ("the limit of 12 open files for the process is reached (ulimit -n)").
std::string limit_reached_text();

} // namespace zephrin::descriptors
