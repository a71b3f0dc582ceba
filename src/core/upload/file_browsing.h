#pragma once

#include "base/error.h"
#include "base/json/json.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zephrin::upload {

// The in-app picker's starting places: the home, desktop, documents and downloads
// folders, then "/" in place of the drives; each only when it is a folder.
struct PickerPlaces {
    std::filesystem::path home;
    std::filesystem::path desktop;
    std::filesystem::path documents;
    std::filesystem::path downloads;
};
PickerPlaces picker_places_of_this_user();
OrderedJson picker_roots(PickerPlaces const&);

// One folder's entries, folders first, then by their full lower-case names; links are
// followed and those that lead nowhere are left out. Blocking.
ErrorOr<OrderedJson> list_directory(std::string const& path);

// The files under dropped paths, breadth first, within the three limits. Blocking.
struct DropLimits {
    uint64_t max_files = 0;
    uint64_t max_bytes = 0;
    uint64_t max_entries = 0;
};
ErrorOr<OrderedJson> collect_drop_paths(std::vector<std::string> const& paths, DropLimits);

} // namespace zephrin::upload
