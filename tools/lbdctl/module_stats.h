// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the module's counters as /proc/net/stat/lbd shows them (a line of names, then one line of
// hexadecimal counts per CPU, in the same order), summed over the CPUs; and the textfile of metrics `run`
// writes for a metrics collector (Prometheus text exposition).
#ifndef LBDCTL_MODULE_STATS_H
#define LBDCTL_MODULE_STATS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lbdctl {

// Where the module shows its counters, while it is loaded.
inline const char *const kModuleStatFile = "/proc/net/stat/lbd";

struct ModuleCounters {
    std::vector<std::string> names;     // as the header line names them, in its order
    std::vector<std::uint64_t> totals;  // summed over the CPUs, one per name
    unsigned cpus = 0;
    std::optional<std::uint64_t> get(const std::string &name) const;
};

// The file's text summed up, or nullopt with `error` saying what is wrong with it ("line 3: ..."). The
// names come from the header line: a counter the module adds is read without a change here.
std::optional<ModuleCounters> parse_module_counters(const std::string &text, std::string &error);

// The metrics of one moment: the module's counters (none: the module is not loaded), the state file's JSON
// (its "ports", each port's hold), and the reports the daemon received.
std::string metrics_text(const std::optional<ModuleCounters> &counters, const nlohmann::json &state,
                         std::uint64_t reports);

}  // namespace lbdctl

#endif
