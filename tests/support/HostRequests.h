#pragma once

// Waiting on requests that tests send through the driver host, and on
// conditions that the driver's threads bring about.

#include "Eventually.h"

#include <host/DriverHost.h>

#include <chrono>
#include <stdexcept>
#include <string>

/// The request's result, waiting at most cap; std::runtime_error naming the
/// request when it does not complete in time.
inline platform::umdf::RequestResult waitForRequest(const platform::host::IoControl& request,
                                                    std::chrono::milliseconds cap)
{
    const auto result = request.wait(cap);
    if (!result)
        throw std::runtime_error("request " + std::to_string(request.id()) + " never completed");
    return *result;
}
