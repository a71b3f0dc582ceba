#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

// Small text and folder checks that the in-process host and the local server share.
namespace zephrin::agent_host {

// The address without its trailing slashes, so "box/" and "box" name one host.
inline std::string without_trailing_slashes(std::string_view address)
{
    while (address.ends_with('/'))
        address.remove_suffix(1);
    return std::string(address);
}

// Whether the path names a folder; an unreadable or missing path is not one.
inline bool is_existing_folder(std::string const& path)
{
    std::error_code error;
    return std::filesystem::is_directory(path, error) && !error;
}

}
