// SPDX-License-Identifier: GPL-2.0-only
// lbd-sim: runs a scenario against the module core on the hosted kernel.
//
//   lbd-sim [--json] [--check] [--pcap FILE] [--max-frames N] SCENARIO.yaml
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lbd_version.h"
#include "output.h"
#include "scenario.h"
#include "sim.h"

namespace {

// Command line front end: reads the options, loads one scenario, runs it once and prints the
// result. Control passes through main in a fixed order: arguments, load_scenario, run_scenario,
// one of the two printers, then the captures and the comparison if they were asked for. The
// Scenario and the Run are the data handed from step to step. The exit code is 0 for success, 1
// when the comparison found differences and 2 when the arguments, the scenario or the captures
// failed.
void usage(std::FILE *to)
{
    std::fprintf(to, "usage: lbd-sim [--json] [--check] [--pcap FILE] [--max-frames N] SCENARIO.yaml\n"
                     "       lbd-sim --version | --help\n"
                     "  Runs SCENARIO against the lbd module core on the hosted kernel and prints its timeline.\n"
                     "  --json          one JSON object a line instead of the readable timeline\n"
                     "  --check         compare the run with the scenario's expectations; exit 1 when it differs\n"
                     "  --pcap FILE     write every frame that crossed a wire to FILE, and one capture per\n"
                     "                  interface or station beside it (FILE-<name>.pcap)\n"
                     "  --max-frames N  frame events shown per step in the timeline (default 25; 0 = none)\n");
}

}  // namespace

int main(int argc, char **argv)
{
    bool json = false, doCheck = false;
    std::string pcap, file;
    unsigned maxFrames = 25;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--json") {
            json = true;
        } else if (a == "--check") {
            doCheck = true;
        } else if ((a == "--pcap" || a == "--max-frames") && i + 1 < argc) {
            // The ++i consumes the value, so the loop does not meet it as an argument of its own.
            // Whatever follows is taken, even with a leading dash: "--pcap --json" names a file
            // "--json". When the option is the last argument this branch is skipped and the final
            // else reports the missing value.
            std::string v = argv[++i];
            if (a == "--pcap") {
                pcap = v;
            } else {
                char *end = nullptr;
                unsigned long n = std::strtoul(v.c_str(), &end, 10);
                // *end refuses trailing characters, as in "12x". strtoul accepts a minus sign and
                // wraps "-1" to a huge number, and it returns the largest value on overflow; the
                // upper limit refuses both.
                if (v.empty() || *end || n > 1000000) {
                    std::fprintf(stderr, "lbd-sim: --max-frames: \"%s\" is not a count\n", v.c_str());
                    return 2;
                }
                maxFrames = static_cast<unsigned>(n);
            }
        } else if (a == "--version") {
            std::printf("lbd-sim %s\n", LBD_VERSION);
            return 0;
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else if (!a.empty() && a[0] != '-' && file.empty()) {
            file = a;
        } else {
            // One line in the style of the other errors, naming what was wrong.
            if (a == "--pcap" || a == "--max-frames")
                std::fprintf(stderr, "lbd-sim: %s needs a value (see lbd-sim --help)\n", a.c_str());
            else if (!a.empty() && a[0] == '-')
                std::fprintf(stderr, "lbd-sim: unknown option \"%s\" (see lbd-sim --help)\n", a.c_str());
            else
                std::fprintf(stderr, "lbd-sim: one scenario at a time: \"%s\" is a second one (see lbd-sim --help)\n",
                             a.c_str());
            return 2;
        }
    }
    if (file.empty()) {
        std::fprintf(stderr, "lbd-sim: no scenario given (see lbd-sim --help)\n");
        return 2;
    }

    lbdsim::Scenario s;
    try {
        s = lbdsim::load_scenario(file);
    } catch (const lbdsim::ScenarioError &e) {
        std::fprintf(stderr, "lbd-sim: %s\n", e.what());
        return 2;
    }
    // Tested before the run, so a scenario without expectations ends with exit code 2 and prints
    // no timeline.
    if (doCheck && s.expect.empty()) {
        std::fprintf(stderr, "lbd-sim: %s: nothing to check: the scenario has no expectations (expect:)\n",
                     file.c_str());
        return 2;
    }
    lbdsim::Run run = lbdsim::run_scenario(s);
    if (json)
        lbdsim::print_json(stdout, s, run);
    else
        lbdsim::print_text(stdout, s, run, maxFrames);
    if (!pcap.empty()) {
        try {
            auto files = lbdsim::write_pcaps(pcap, run);
            // With --json the names are left out, because standard output then carries one JSON
            // object a line.
            if (!json) {
                std::printf("\ncaptures:");
                for (const auto &f : files)
                    std::printf(" %s", f.c_str());
                std::printf("\n");
            }
        } catch (const std::exception &e) {
            std::fprintf(stderr, "lbd-sim: %s\n", e.what());
            // The timeline is already printed at this point. A capture that cannot be written ends
            // the program before the comparison, even with --check.
            return 2;
        }
    }
    if (doCheck) {
        auto diffs = lbdsim::check(s, run.summary);
        lbdsim::print_check(stdout, s, diffs, json);
        return diffs.empty() ? 0 : 1;
    }
    return 0;
}
