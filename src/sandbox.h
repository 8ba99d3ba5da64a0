// Confinement: once the program has set up its descriptors, it gives up
// every right but the few system calls that the rest of the run makes.
#pragma once

// Installs the filter, where this build has it and the system takes it.
// From then on a call outside the list fails with EPERM; nothing is killed.
// Where the system refuses the filter (a kernel without seccomp, or an
// emulator such as qemu-user), the run goes on unconfined and gives the
// same output: confinement is a second wall, not part of the job.
void enter_sandbox();
