#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Where the agent's own files live and how a path becomes the text the agent shows,
// compares and reports. Paths are POSIX paths: "/" separates components, runs of it
// count as one, and a path is absolute when it starts with it. Everything here works
// on texts alone (apart from the environment, the home and current folders, the command
// line and "active.json") and never fails: each problem ends in a stated fallback.
namespace zephrin::agent {

// Lexical: "." dropped, ".." takes the previous name away (nothing above the root, and
// leading ".." of a relative path vanish), no trailing "/" but on the bare root.
std::string path_normalize(std::string_view path);

// The path taken against the base folder (itself taken against the current folder when
// relative), normalised.
std::string path_resolve(std::string_view base, std::string_view path);

// path_normalize, keeping a trailing "/" that the input had.
std::string path_resolve_dir(std::string_view path);

// The parent, on the text as written: "." for a bare name, the input itself for the
// root or an empty text.
std::string path_dirname(std::string_view path);

// From one folder to a path: ".." for each component of `from` past the common part,
// then the rest of `to`, joined with "/"; equal paths give an empty text. Components
// compare byte for byte.
std::string path_relative(std::string_view from, std::string_view to);

// The base joined with the component (an absolute component replaces the base).
std::string path_from_text(std::string_view base, std::string_view component);

// The program's own name from its first command-line argument, without extension;
// none when it is empty or one of the runtimes that host the agent ("node", "bun",
// "tavo").
std::optional<std::string> current_exe_stem();

// The folder "active.json" in the agent home folder names as "configDir", if any.
std::optional<std::filesystem::path> active_config_dir();

// The candidate agent configuration folders, preferred first, never empty.
std::vector<std::filesystem::path> agent_config_dir();

// TAVO_HOME when set, else ~/.veltrix/harness: where the consent allowlist lives for an
// agent without a profile folder of its own.
std::filesystem::path harness_dir();

// The text a tool reports for a failed file-system call, in the words its peers use:
// "ENOENT: no such file or directory, open '/work/a.txt'" for the five common errors,
// "{system text}, {operation} '{path}'" for the rest.
std::string path_error_message(std::error_code error, std::string_view operation, std::string_view path);
std::string path_error_message(int error_number, std::string_view operation, std::string_view path);

} // namespace zephrin::agent
