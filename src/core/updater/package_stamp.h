#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// What the packaging wrote beside the program: the version it released this build as and
// the kind of package it went out in. One build is packaged under several versions, so
// the version a package carries is the one the program reports and updates from; a
// program run from its build folder has no stamp and reports the version it was built
// with.
//
// The file holds "key=value" lines ("version=5.1.0", "kind=deb"); unknown keys are read
// past, and a version that is not a semantic version is not taken.
namespace zephrin::updater {

inline constexpr std::string_view PACKAGE_STAMP_NAME = "package-stamp";

struct PackageStamp {
    std::optional<std::string> version;
    // "deb" for a program the system's package manager installed; none for the archive a
    // user installs and the updater replaces.
    std::optional<std::string> kind;

    // The stamp in `folder`; empty when there is none or it cannot be read.
    static PackageStamp read(std::filesystem::path const& folder);
    // The same for the open folder `folder`; a link in the stamp's place is not read.
    static PackageStamp read(int folder);
    static PackageStamp parse(std::string_view text);
    // The stamp beside the running program, read once.
    static PackageStamp const& of_this_program();
};

} // namespace zephrin::updater
