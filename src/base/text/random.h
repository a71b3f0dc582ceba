#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace zephrin {

// Fills `out` from the kernel's random source; it never fails once the system has booted.
void fill_random(std::span<unsigned char> out);

// `byte_count` random bytes as lower-case hexadecimal digits.
std::string random_hex(size_t byte_count);

} // namespace zephrin
