// SPDX-License-Identifier: GPL-2.0-only
/*
 * lbd_bench_icount: the instruction-count driver. Runs the benchmark cases (all, or those named) `frames`
 * times each (default 10000), each case under a function of its own name, icount_<case id>, so that
 * callgrind's inclusive count of that function divided by `frames` is the case's instructions per frame,
 * and the inclusive count of the hook function (lbd_hook, ..., or the floor's do-nothing hook) divided by
 * `frames` is what the hook itself executes:
 *
 *   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*icount_*' \
 *       lbd_bench_icount 10000 [case id...]
 *
 * Setup (a fresh kernel, the module loaded and configured) runs outside those functions and is not
 * counted. Prints "frames N" and one "case <id>" line per case it ran.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cases.h"

namespace {

constexpr unsigned kBatch = 100; /* frames per call; reports are drained between calls */

/* The frames of one case; volatile keeps the verdicts, so no call is dropped. */
volatile unsigned gSink;

#define LBD_ICOUNT_FN(id, ...)                                                                                         \
    __attribute__((noinline)) void icount_##id(const lbdbench::Prepared &p)                                            \
    {                                                                                                                  \
        for (unsigned i = 0; i < kBatch; i++)                                                                          \
            gSink = lbdbench::run_frame(p);                                                                            \
    }
LBD_BENCH_CASES(LBD_ICOUNT_FN)
#undef LBD_ICOUNT_FN

using CaseFn = void (*)(const lbdbench::Prepared &);
const CaseFn kFns[] = {
#define LBD_ICOUNT_PTR(id, ...) icount_##id,
    LBD_BENCH_CASES(LBD_ICOUNT_PTR)
#undef LBD_ICOUNT_PTR
};
static_assert(sizeof(kFns) / sizeof(kFns[0]) > 0, "cases");

}  // namespace

int main(int argc, char **argv)
{
    unsigned long frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    frames = (frames + kBatch - 1) / kBatch * kBatch;
    if (frames == 0)
        frames = kBatch;
    std::printf("frames %lu\n", frames);

    int failures = 0, ran = 0;
    for (std::size_t i = 0; i < lbdbench::kCaseCount; i++) {
        bool wanted = argc <= 2;
        for (int a = 2; a < argc; a++)
            wanted = wanted || std::strcmp(argv[a], lbdbench::kCases[i].id) == 0;
        if (!wanted)
            continue;
        ran++;
        lbdbench::Prepared p;
        std::string err;
        if (!lbdbench::prepare(lbdbench::kCases[i], &p, &err)) {
            std::fprintf(stderr, "lbd_bench_icount: %s: %s\n", lbdbench::kCases[i].id, err.c_str());
            failures++;
            lbdbench::teardown(&p);
            continue;
        }
        for (unsigned long done = 0; done < frames; done += kBatch) {
            kFns[i](p);
            lbdbench::drain(p);
        }
        lbdbench::teardown(&p);
        std::printf("case %s\n", lbdbench::kCases[i].id);
    }
    if (ran == 0) {
        std::fprintf(stderr, "lbd_bench_icount: no such case\n");
        return 2;
    }
    return failures ? 1 : 0;
}
