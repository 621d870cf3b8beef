// SPDX-License-Identifier: MIT
// How a fuzz target stops on a finding: abort, so that libFuzzer keeps the input as an artifact
// and the corpus replay fails on it.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {

// What the target checks, named by each target ("receive", "record", ...): the first line of a
// failure says whose invariant broke.
extern const char* const subject;

// An invariant of the code under test that the input broke.
inline void check(bool ok, const char* what) {
    if (ok)
        return;
    fprintf(stderr, "%s invariant broken: %s\n", subject, what);
    abort();
}

// A call of the harness itself that failed: not a finding about the code under test.
inline void must(bool ok, const char* what) {
    if (ok)
        return;
    fprintf(stderr, "fuzz harness: %s: %s\n", what, strerror(errno));
    abort();
}

} // namespace fuzz
