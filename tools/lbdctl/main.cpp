// SPDX-License-Identifier: GPL-2.0-only
// lbdctl: the command line.
#include <iostream>

#include "command.h"

int main(int argc, char **argv)
{
    auto env = lbdctl::make_system_env();
    return lbdctl::run_command(argc, argv, *env, std::cout, std::cerr);
}
