#pragma once

#include "base/error.h"
#include "base/process/process.h"

#include <span>

namespace zephrin::process {

// Changes this process's environment: each change sets its variable, or removes it when
// it has no value; a later change of the same name wins. Any thread; under
// lock_environment(), which the caller must not hold.
//
// Libraries read the environment on threads of their own without our lock (the desktop
// settings library starts one during the start-up's proxy read, TLS and D-Bus code read
// it whenever they like), and glibc's setenv frees the table such a reader may still be
// walking when the table has to grow. So the program never calls setenv: this publishes
// a new table with the changes and keeps every table and every "NAME=value" text it
// ever published, as glibc keeps every text it was given. A change that leaves the
// environment as it is publishes nothing; each other one costs a table of pointers.
//
// Fails, changing nothing, on a name that is empty or holds "=" or NUL, or a value that
// holds NUL.
ErrorOr<void> change_environment(std::span<EnvironmentChange const> changes);

} // namespace zephrin::process
