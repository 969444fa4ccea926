/*
 * Screens a command line before a program reads its own arguments. answerStandardOptions walks the
 * arguments once and either settles the run with an exit status or returns nothing, in which case
 * the caller parses the same arguments again for their meaning.
 */
#include "standardOptions.h"

#include <algorithm>
#include <iostream>

bool looksLikeOption(const std::string& argument)
{
    return argument.size() > 1 && argument[0] == '-' && !(argument[1] >= '0' && argument[1] <= '9');
}

std::optional<int> answerStandardOptions(const programHelp& help, int argc, const char* const* argv,
                                         const std::vector<const char*>& optionsWithValue,
                                         const std::vector<const char*>& flags)
{
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help") {
            std::cout << help.text << std::flush;
            return 0;
        }
        if (argument == "--version") {
            std::cout << help.name << " " << TARVANE_VERSION << std::endl;
            return 0;
        }
        auto named = [&](const std::vector<const char*>& names) {
            return std::any_of(names.begin(), names.end(), [&](const char* name) { return argument == name; });
        };
        // The value is skipped unseen, so "--label --help" takes --help as the label. A missing
        // value merely ends the loop, which leaves that error for the caller to report.
        if (named(optionsWithValue))
            ++i;
        else if (looksLikeOption(argument) && !named(flags))
            return refuseCommandLine(help, "unknown option " + argument);
    }
    return std::nullopt;
}

int refuseCommandLine(const programHelp& help, const std::string& why)
{
    std::cout << "ERROR: " << why << "\n" << help.text << std::flush;
    return tarvane::exitCode(help.usageStatus);
}
