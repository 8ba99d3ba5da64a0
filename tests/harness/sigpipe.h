// SIGPIPE ignored in the test process while one of these lives, and put
// back as it was after: a write into a pipe whose reader has gone then
// fails with EPIPE, so that a program that ends early fails the test
// instead of killing it. The one place the tests change SIGPIPE's action;
// the program they start gets it at its default (program.cpp).
#pragma once

#include <signal.h> // NOLINT(modernize-deprecated-headers): sigaction is POSIX, declared here only

struct sigpipe_ignored {
    struct sigaction before {};

    sigpipe_ignored()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &before);
    }
    ~sigpipe_ignored()
    {
        sigaction(SIGPIPE, &before, nullptr);
    }
    sigpipe_ignored(const sigpipe_ignored&) = delete;
    sigpipe_ignored& operator=(const sigpipe_ignored&) = delete;
};
