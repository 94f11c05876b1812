// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the module's counters read, and the metrics written.
#include "module_stats.h"

#include <set>
#include <sstream>

namespace lbdctl {

// Reads a table of counters, names on the first line and then one line of hexadecimal counts per
// CPU, into sums over the CPUs, and writes these as metrics beside the daemon's own figures. names
// and totals are parallel: an index found in one is used in the other, so they must keep the same
// length, which parse_module_counters sees to. metrics_text takes the port figures from the JSON
// that state_json builds.
std::optional<std::uint64_t> ModuleCounters::get(const std::string &name) const
{
    for (std::size_t i = 0; i < names.size(); i++)
        if (names[i] == name)
            return totals[i];
    return std::nullopt;
}

namespace {

// Splits at any run of white space, so a blank line gives no fields.
std::vector<std::string> fields(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;)
        f.push_back(w);
    return f;
}

// metrics_text puts an accepted name into a metric's name as it stands, so only lower-case
// letters, digits and underscores pass, with a letter first.
bool is_name(const std::string &w)
{
    if (w.empty() || !(w[0] >= 'a' && w[0] <= 'z'))
        return false;
    for (char c : w)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

// A count as the kernel prints it: 1 to 16 hexadecimal digits.
std::optional<std::uint64_t> hex_count(const std::string &w)
{
    // Sixteen digits fill 64 bits exactly, so the shifts below cannot push a digit out.
    if (w.empty() || w.size() > 16)
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : w) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0)
            return std::nullopt;
        // Each digit moves the earlier ones up four bits: "1f" is 1, then 1 * 16 + 15 = 31.
        v = v << 4 | static_cast<unsigned>(d);
    }
    return v;
}

}  // namespace

std::optional<ModuleCounters> parse_module_counters(const std::string &text, std::string &error)
{
    std::istringstream in(text);
    std::string line;
    ModuleCounters c;
    unsigned n = 0;
    std::set<std::string> seen;
    while (std::getline(in, line)) {
        n++;
        std::vector<std::string> f = fields(line);
        if (n == 1) {
            for (const std::string &w : f) {
                if (!is_name(w)) {
                    error = "line 1: \"" + w + "\" is not a counter's name";
                    return std::nullopt;
                }
                // A repeated name would hide its second column from get(), which stops at the
                // first match, and would write the same metric twice.
                if (!seen.insert(w).second) {
                    error = "line 1: \"" + w + "\" is named twice";
                    return std::nullopt;
                }
            }
            if (f.empty()) {
                error = "line 1 names no counter";
                return std::nullopt;
            }
            c.names = f;
            // One zeroed sum per name, ready before the first line of counts is added.
            c.totals.assign(f.size(), 0);
            continue;
        }
        // Only a blank line at the very end is let through. One in the middle goes on to the check
        // below and fails there with 0 counts.
        if (f.empty() && in.peek() == std::char_traits<char>::eof())
            break;  // a last empty line
        if (f.size() != c.names.size()) {
            error = "line " + std::to_string(n) + " has " + std::to_string(f.size()) +
                    " counts, the first line names " + std::to_string(c.names.size());
            return std::nullopt;
        }
        for (std::size_t i = 0; i < f.size(); i++) {
            std::optional<std::uint64_t> v = hex_count(f[i]);
            if (!v) {
                error =
                    "line " + std::to_string(n) + ": \"" + f[i] + "\" (" + c.names[i] + ") is not a hexadecimal count";
                return std::nullopt;
            }
            // Columns are added up over the lines: "a" on one and "5" on the next give 15. The sum
            // is unsigned and would wrap round at 64 bits.
            c.totals[i] += *v;
        }
        // Counted only once the whole line has been accepted.
        c.cpus++;
    }
    if (n == 0) {
        error = "the file is empty";
        return std::nullopt;
    }
    // Names without any counts are an error, so a result that is returned covers at least one CPU.
    if (c.cpus == 0) {
        error = "no line of counts after the names";
        return std::nullopt;
    }
    return c;
}

std::string metrics_text(const std::optional<ModuleCounters> &counters, const nlohmann::json &state,
                         std::uint64_t reports)
{
    std::string t;
    t += "# HELP lbd_module_loaded Whether the lbd module's counters could be read.\n"
         "# TYPE lbd_module_loaded gauge\n"
         "lbd_module_loaded " +
         std::string(counters ? "1" : "0") + "\n";
    // Without counters their series are left out, not written as zeros; lbd_module_loaded 0 tells
    // the reader why.
    if (counters)
        for (std::size_t i = 0; i < counters->names.size(); i++) {
            const std::string m = "lbd_module_" + counters->names[i] + "_total";
            t += "# HELP " + m + " The module's counter " + counters->names[i] + ", summed over the CPUs.\n";
            t += "# TYPE " + m + " counter\n";
            t += m + " " + std::to_string(counters->totals[i]) + "\n";
        }
    t += "# HELP lbd_reports_total Loop reports the daemon received since it started.\n"
         "# TYPE lbd_reports_total counter\n"
         "lbd_reports_total " +
         std::to_string(reports) + "\n";
    t += "# HELP lbd_port_held Whether the daemon holds the port (blocked or down, or about to be).\n"
         "# TYPE lbd_port_held gauge\n";
    // Gathered apart from `t` in the same pass, because the text format wants all samples of one
    // metric together under its own HELP and TYPE lines.
    std::string times = "# HELP lbd_port_acted_times Times in a row the daemon acted on the port.\n"
                        "# TYPE lbd_port_acted_times gauge\n";
    for (const nlohmann::json &p : state.value("ports", nlohmann::json::array())) {
        const std::string s = p.value("state", std::string());
        const std::string labels = "{slot=\"" + std::to_string(p.value("slot", 0)) + "\",ifname=\"" +
                                   p.value("ifname", std::string()) + "\",action=\"" +
                                   p.value("action", std::string()) + "\"}";
        // "holding" counts as held although the change is still to come; "idle" and "trial" give
        // 0.
        const bool held = s == "blocked" || s == "down" || s == "holding";
        t += "lbd_port_held" + labels + (held ? " 1\n" : " 0\n");
        times += "lbd_port_acted_times" + labels + " " + std::to_string(p.value("times", 0u)) + "\n";
    }
    return t + times;
}

}  // namespace lbdctl
