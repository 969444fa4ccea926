// The exit code a program would end with after a library call, its "ERROR: " line printed to
// standard output as the programs print it: for tests that compare a refusal's line and status.
#pragma once

#include "backend/error.h"

template <class Body>
int statusOf(Body&& body)
{
    return tarvane::runReportingErrors([&] {
        body();
        return 0;
    });
}
