/*
 * Joins paths to the local origin and tests addresses against it by case-sensitive text
 * comparison, without parsing them.
 */
#include "shell/origin.h"

#include <string>

namespace zephrin::shell {

std::string local_url(std::string_view path)
{
    while (path.starts_with('/'))
        path.remove_prefix(1);
    return std::string(LOCAL_ORIGIN) + "/" + std::string(path);
}

bool is_local_url(std::string_view url)
{
    if (!url.starts_with(LOCAL_ORIGIN))
        return false;
    std::string_view rest = url.substr(LOCAL_ORIGIN.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

} // namespace zephrin::shell
