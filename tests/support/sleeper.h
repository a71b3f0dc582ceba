#pragma once

#include "base/error.h"
#include "base/process/process.h"

namespace zephrin::test_support {

// A child that lives for a minute unless something ends it, its output thrown away:
// the process that tests of tracking and ending children hand over.
inline process::Child start_sleeper()
{
    process::SpawnOptions options;
    options.program = "sleep";
    options.arguments = { "60" };
    options.stdout_stream = process::Stream::Null;
    options.stderr_stream = process::Stream::Null;
    return MUST(process::Child::spawn(options));
}

} // namespace zephrin::test_support
