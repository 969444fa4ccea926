// What the mains of the two drivers share: the standard options, the arguments, the --check mode
// and the run itself, each through the reporting of errors.
#pragma once

#include <optional>

#include "backend/error.h"
#include "pipeline/driverArguments.h"
#include "pipeline/runCheck.h"
#include "standardOptions.h"

// run(args) performs the program; outputs names the files it writes, for --check's refusal of an
// output that is an input.
template <class Run>
int driverMain(int argc, char** argv, const programHelp& help, checkedDriver driver, const driverOutputs& outputs,
               Run run)
{
    if (const std::optional<int> answered = answerStandardOptions(help, argc, argv, {"--check"}))
        return *answered;
    const driverArguments args = parseDriverArguments(argc, argv, TARVANE_DEFAULT_PARAMETER_FILE);
    if (args.check)
        return tarvane::runReportingErrors(
            [&] { return checkRun(args.parameterFile, args.maxGPUs, driver, outputs); });
    // The run state lives inside run(), so it is released on every way out.
    return tarvane::runReportingErrors([&] { return run(args); });
}
