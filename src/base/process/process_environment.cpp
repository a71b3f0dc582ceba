// A child's environment and the program it runs, as the spawn prepares them, and the
// lock that keeps this process's own environment still while it is read.

#include "base/process/process.h"

#include "base/process/process_detail.h"

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

// Copies this process's environment into a list of "NAME=value" texts, edits that copy, and
// searches the PATH of such a list for a program. Reads of environ and getenv happen under one
// process-wide mutex, which protects only against code that takes it too. resolve_program looks at
// the list it is given, so a PATH changed for the child decides what is found.
extern char** environ;

namespace zephrin::process {

// The caller holds the mutex for as long as it keeps the returned lock. It is not recursive:
// calling environment_variable or an inheriting child_environment meanwhile on the same thread
// would deadlock.
std::unique_lock<std::mutex> lock_environment()
{
    static std::mutex lock;
    return std::unique_lock(lock);
}

std::optional<std::string> environment_variable(char const* name)
{
    auto lock = lock_environment();
    // getenv points into the environment itself, so the text is copied before the lock is
    // released.
    char const* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

namespace {

    std::optional<std::string> environment_value(std::vector<std::string> const& entries, std::string_view name)
    {
        for (auto const& entry : entries) {
            // The size check keeps the index in range; "PATH=" yields an empty text, not nullopt.
            if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
                return entry.substr(name.size() + 1);
        }
        return std::nullopt;
    }

} // namespace

namespace detail {

    std::vector<std::string> child_environment(SpawnOptions const& options, std::string const& tree_mark)
    {
        std::vector<std::string> entries;
        if (options.inherit_environment == InheritEnvironment::Yes) {
            auto lock = lock_environment();
            for (char** entry = environ; entry && *entry; ++entry)
                entries.emplace_back(*entry);
        }
        // Changes apply in order, so the last for a name wins; one without a value removes it.
        for (auto const& change : options.environment) {
            auto prefix = change.name + "=";
            std::erase_if(entries, [&](std::string const& entry) { return entry.starts_with(prefix); });
            if (change.value)
                entries.push_back(prefix + *change.value);
        }
        // Comes after the changes, so none of them can replace the mark.
        if (!tree_mark.empty()) {
            auto prefix = std::string(TREE_MARK_VARIABLE) + "=";
            std::erase_if(entries, [&](std::string const& entry) { return entry.starts_with(prefix); });
            entries.push_back(prefix + tree_mark);
        }
        return entries;
    }

    std::expected<std::string, int> resolve_program(
        std::string const& program, std::vector<std::string> const& environment)
    {
        if (program.empty())
            return std::unexpected(ENOENT);
        if (program.find('/') != std::string::npos)
            return program;
        auto path = environment_value(environment, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
        int failure = ENOENT;
        size_t start = 0;
        // With "<=", "/bin:" still yields its empty last folder at start 5, searched as ".".
        while (start <= path.size()) {
            size_t end = path.find(':', start);
            if (end == std::string::npos)
                end = path.size();
            std::string_view folder = std::string_view(path).substr(start, end - start);
            std::string candidate = fmt::format("{}/{}", folder.empty() ? std::string_view(".") : folder, program);
            struct stat info { };
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                if (::access(candidate.c_str(), X_OK) == 0)
                    return candidate;
                // Kept while later folders are tried, so a later miss does not turn it back into
                // ENOENT.
                failure = EACCES;
            }
            start = end + 1;
        }
        return std::unexpected(failure);
    }

} // namespace detail

} // namespace zephrin::process
