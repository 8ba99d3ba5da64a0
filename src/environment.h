// The environment the process was started with. The program reads none of
// it, so nothing of it stays within reach of the run: no secret a parent
// keeps there (a token, a password) can be written to the output by a
// flaw, nor read from /proc by another process of the same user.
#pragma once

// Overwrites with zeros the whole area where the kernel laid the
// environment's strings (what /proc/PID/environ shows: from the end of the
// last argument to the program's path, which the kernel lays right after
// them), every string that environ points at elsewhere (a copy the loader
// made), and then the vector registers, which the C library's string
// functions and the loader's leave holding pieces of the strings they
// read; environ is left empty. The area and the registers are wiped also
// where environ is null or empty, as code run before the program may have
// left it. argc and argv are main's: the last
// argument's end is where the area begins. The arguments stay as they
// are: ps shows them anyway, and ps and pidof name the process by them.
// Does nothing where a sanitizer's runtime is in the process: it reads the
// environment again when it writes a report (it finds its symbolizer
// through PATH), and such a run is unconfined anyway.
void wipe_environment(int argc, char** argv);
