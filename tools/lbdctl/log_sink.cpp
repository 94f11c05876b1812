// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the journal's stream, recognised.
#include "log_sink.h"

#include <cstdio>
#include <sys/stat.h>

namespace lbdctl {

// Compares the device and inode of descriptor 2 with the pair in the given text, and builds the
// prefixed lines for that stream.
bool stderr_is_journal(const std::string &journalStream)
{
    unsigned long long dev = 0, ino = 0;
    char extra = 0;
    // Exactly two conversions are wanted: "8:1234" gives 2, while "8:1234x" also fills `extra`,
    // gives 3 and is refused.
    if (journalStream.empty() || std::sscanf(journalStream.c_str(), "%llu:%llu%c", &dev, &ino, &extra) != 2)
        return false;
    struct stat st {};
    if (fstat(2, &st) != 0)
        return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string journal_line(int priority, const std::string &message)
{
    return "<" + std::to_string(priority) + ">" + message;
}

}  // namespace lbdctl
