// SPDX-License-Identifier: GPL-2.0-only
// lbd-sim: what a run shows: the readable timeline, JSON lines, and captures.
#ifndef LBD_SIM_OUTPUT_H
#define LBD_SIM_OUTPUT_H

#include <cstdio>
#include <string>
#include <vector>

#include "scenario.h"
#include "sim.h"

namespace lbdsim {

// The timeline: every event with a text, at most `maxFrames` frame-level events per step (the rest are
// counted), then the summary.
void print_text(std::FILE *out, const Scenario &s, const Run &run, unsigned maxFrames);
// One JSON object a line: every event, then {"kind":"summary",...}.
void print_json(std::FILE *out, const Scenario &s, const Run &run);
// The result of --check, readable.
void print_check(std::FILE *out, const Scenario &s, const std::vector<std::string> &diffs, bool json);

// Writes `path` (every frame put on a wire, once) and, beside it, one capture per interface or station
// with what crossed its wire in both directions: "<stem>-<name>.pcap". Returns the files written; throws
// std::runtime_error when one cannot be written.
std::vector<std::string> write_pcaps(const std::string &path, const Run &run);

}  // namespace lbdsim

#endif
