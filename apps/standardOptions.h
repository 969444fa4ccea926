// The options every program answers the same way: --help prints the program's help text,
// --version its name and version, and an argument that looks like an option but is none of the
// program's is refused with the help text, so it is never taken as a file or folder name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/error.h"

struct programHelp {
    const char* name;  // for --version
    std::string text;  // what --help prints: usage, arguments, results, exit statuses
    tarvane::status usageStatus;  // exit status of a refused command line
};

// True for "-x..." and "--x...": a lone "-" and negative numbers ("-3") are arguments.
bool looksLikeOption(const std::string& argument);

// Looks at argv[1..] in order: the first --help or --version is answered (status 0), the first
// other option refused (status help.usageStatus). Nothing when the program should go on.
// optionsWithValue are the program's own options, each followed by its value; flags its own
// options without a value.
std::optional<int> answerStandardOptions(const programHelp& help, int argc, const char* const* argv,
                                         const std::vector<const char*>& optionsWithValue = {},
                                         const std::vector<const char*>& flags = {});

// "ERROR: <why>", then the help text; returns help.usageStatus.
int refuseCommandLine(const programHelp& help, const std::string& why);
