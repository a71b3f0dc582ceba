#pragma once

#include <string_view>

// The updater's part of the build's identity, from the build options (src/app/CMakeLists.txt):
// defined in a source of its own, so a build with another key or endpoint compiles that
// one file and links.
namespace zephrin::app {

// The public half of the key that signs update packages (not a secret): Base64 of the
// minisign public-key file (ZEPHRIN_UPDATER_PUBKEY).
std::string_view updater_public_key();

// The URL of the release manifest, with the "{{target}}" and "{{arch}}" placeholders the
// updater fills in (ZEPHRIN_UPDATER_ENDPOINT).
std::string_view updater_endpoint();

// Whether the endpoint is plain HTTP on this machine, where the packages it names may be
// plain HTTP too.
bool updater_plain_http();

} // namespace zephrin::app
