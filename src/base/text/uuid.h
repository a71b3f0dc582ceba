#pragma once

#include <string>

namespace zephrin {

// A random version-4 UUID in its lower-case hyphenated form, from the kernel's random
// source.
std::string random_uuid_v4();

} // namespace zephrin
