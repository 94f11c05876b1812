// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: where the daemon's lines go. Under systemd with its standard error on the journal
// ($JOURNAL_STREAM names that stream), each event is one line there with its priority as a "<N>" prefix
// and nothing goes to syslog, which the journal would get again; otherwise syslog gets them.
#ifndef LBDCTL_LOG_SINK_H
#define LBDCTL_LOG_SINK_H

#include <string>

namespace lbdctl {

// Whether $JOURNAL_STREAM ("DEVICE:INODE") is the file standard error is open on.
bool stderr_is_journal(const std::string &journalStream);

// "<4>acted: ..." for the journal's stream reader.
std::string journal_line(int priority, const std::string &message);

}  // namespace lbdctl

#endif
