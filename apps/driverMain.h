// What the mains of the two drivers share: the standard options, the arguments, the --check mode
// and the run itself, each through the reporting of errors.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/error.h"
#include "pipeline/driverArguments.h"
#include "pipeline/runCheck.h"
#include "standardOptions.h"

// Options a driver takes beyond the standard ones and --check: their names, and take, which moves
// them out of argv (leaving argv[0] and the other arguments in positional) and returns why they
// cannot be used, or nothing.
struct driverExtraOptions {
    std::vector<const char*> withValue;
    std::vector<const char*> flags;
    std::function<std::string(int argc, const char* const* argv, std::vector<const char*>& positional)> take;
};

// run(args) performs the program (a failure throws); outputs names the files it writes, for --check's refusal of an
// output that is an input.
template <class Run>
int driverMain(int argc, char** argv, const programHelp& help, checkedDriver driver, const driverOutputs& outputs,
               Run run, const driverExtraOptions& extra = {})
{
    std::vector<const char*> withValue = {"--check"};
    withValue.insert(withValue.end(), extra.withValue.begin(), extra.withValue.end());
    if (const std::optional<int> answered = answerStandardOptions(help, argc, argv, withValue, extra.flags))
        return *answered;
    std::vector<const char*> positional(argv, argv + argc);
    if (extra.take)
        if (const std::string refused = extra.take(argc, argv, positional); !refused.empty())
            return refuseCommandLine(help, refused);
    const driverArguments args = parseDriverArguments(static_cast<int>(positional.size()), positional.data(),
                                                      TARVANE_DEFAULT_PARAMETER_FILE);
    if (args.check)
        return tarvane::runReportingErrors(
            [&] { return checkRun(args.parameterFile, args.maxGPUs, driver, outputs); });
    // The run state lives inside run(), so it is released on every way out.
    return tarvane::runReportingErrors([&] {
        run(args);
        return 0;
    });
}
