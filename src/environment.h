// The environment the process was started with. The program reads none of
// it, so nothing of it stays within reach of the run: no secret a parent
// keeps there (a token, a password) can be written to the output by a
// flaw, nor read from /proc by another process of the same user.
#pragma once

// Overwrites every byte of the environment's strings with zeros, where the
// kernel laid them (which /proc/PID/environ shows), and leaves environ
// empty. The arguments stay as they are: ps shows them anyway, and ps and
// pidof name the process by them.
// Does nothing where a sanitizer's runtime is in the process: it reads the
// environment again when it writes a report (it finds its symbolizer
// through PATH), and such a run is unconfined anyway.
void wipe_environment();
