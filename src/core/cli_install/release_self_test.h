#pragma once

#include "base/async/runtime.h"
#include "base/error.h"

#include <chrono>
#include <functional>
#include <string>

// A release build's proof on a build machine that the assistant it carries installs
// for terminals and starts: a real install against a dummy appliance, then one run of
// the bundled assistant with "--version".
namespace zephrin::cli_install {

struct InstallContext;

// The appliance address the self-test installs against: loopback, the discard port.
inline constexpr char const SELF_TEST_BOX_ADDRESS[] = "http://127.0.0.1:9";

// How long the assistant may take to answer "--version" before it counts as not
// starting: generous, since a build machine may be slow, but never unbounded.
inline constexpr std::chrono::minutes SELF_TEST_VERSION_LIMIT { 2 };

// The install result as one line of compact JSON, or the text of what failed, to `done`
// on `reply_on`. The install itself runs in the call; the assistant then runs on the
// runtime, and no thread is held while it does.
void release_install_self_test(Runtime&, InstallContext const&, std::chrono::milliseconds version_limit,
    Sequence reply_on, std::function<void(ErrorOr<std::string>)> done);

} // namespace zephrin::cli_install
