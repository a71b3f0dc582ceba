#include "agent/tools/search_walk.h"

#include "agent/tools/workspace_guard.h"
#include "base/files/file_read.h"
#include "base/text/unicode.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin::agent {

using unicode::decode_utf8_lossy;
using unicode::is_valid_utf8;

namespace {

    constexpr std::array SKIPPED_FOLDERS {
        std::string_view(".git"),
        std::string_view("dist"),
        std::string_view("build"),
        std::string_view(".next"),
        std::string_view(".venv"),
        std::string_view("target"),
        std::string_view("__pycache__"),
        std::string_view("node_modules"),
    };

    constexpr size_t GLOB_DEPTH_LIMIT = 14;
    constexpr size_t GLOB_HIT_STOP = 800;
    // The content walk keeps this many folders on its way down open; deeper ones are
    // opened by path, so a deep tree cannot use up the process's descriptors.
    constexpr size_t FOLDERS_HELD_OPEN = 128;

    // The exclusion globs every content search adds after the user's glob.
    constexpr std::array EXCLUSION_GLOBS {
        std::string_view("!.env"),
        std::string_view("!.env.*"),
        std::string_view("!*.{pem,key,p12,pfx,keystore,jks}"),
        std::string_view("!{.ssh,.aws,.azure,.gnupg}/**"),
    };

    std::string join_path(std::string_view folder, std::string_view name)
    {
        std::string path;
        path.reserve(folder.size() + 1 + name.size());
        path.append(folder);
        if (path.empty() || path.back() != '/')
            path.push_back('/');
        path.append(name);
        return path;
    }

    void append_literal(std::string& out, char c)
    {
        if (std::string_view(".+*?^$()[]{}|\\/-").find(c) != std::string_view::npos)
            out.push_back('\\');
        out.push_back(c);
    }

    enum class Braces {
        No,
        Yes,
    };

    // Gitignore glob syntax as an expression over a whole relative path. A glob without "/"
    // matches a name at any depth.
    ErrorOr<std::string> translate_glob(std::string_view glob, bool anchored, Braces braces)
    {
        std::string out;
        if (!anchored)
            out = "(?:.*/)?";
        int brace_depth = 0;
        for (size_t i = 0; i < glob.size();) {
            char c = glob[i];
            bool component_start = i == 0 || glob[i - 1] == '/';
            if (c == '*' && i + 1 < glob.size() && glob[i + 1] == '*' && component_start) {
                if (i + 2 < glob.size() && glob[i + 2] == '/') {
                    out += "(?:.*/)?";
                    i += 3;
                    continue;
                }
                if (i + 2 == glob.size()) {
                    out += ".*";
                    i += 2;
                    continue;
                }
            }
            switch (c) {
            case '*':
                while (i < glob.size() && glob[i] == '*')
                    ++i;
                out += "[^/]*";
                continue;
            case '?':
                out += "[^/]";
                break;
            case '\\':
                if (i + 1 == glob.size())
                    return make_error("dangling '\\'", ErrorKind::InvalidInput);
                append_literal(out, glob[++i]);
                break;
            case '[': {
                size_t j = i + 1;
                std::string cls = "[";
                if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) {
                    cls += '^';
                    ++j;
                }
                bool first = true;
                bool closed = false;
                for (; j < glob.size(); ++j) {
                    char k = glob[j];
                    if (k == ']' && !first) {
                        closed = true;
                        break;
                    }
                    first = false;
                    if (k == '\\' && j + 1 < glob.size())
                        k = glob[++j];
                    if (k == '\\' || k == '[' || k == ']' || k == '^')
                        cls += '\\';
                    cls += k;
                }
                if (!closed)
                    return make_error("unclosed character class; missing ']'", ErrorKind::InvalidInput);
                out += cls;
                out += ']';
                i = j;
                break;
            }
            case '{':
                if (braces == Braces::No) {
                    append_literal(out, c);
                    break;
                }
                if (brace_depth > 0)
                    return make_error("nested alternate groups are not allowed", ErrorKind::InvalidInput);
                ++brace_depth;
                out += "(?:";
                break;
            case '}':
                if (braces == Braces::Yes && brace_depth > 0) {
                    --brace_depth;
                    out += ')';
                } else {
                    append_literal(out, c);
                }
                break;
            case ',':
                if (braces == Braces::Yes && brace_depth > 0)
                    out += '|';
                else
                    out += ',';
                break;
            default:
                append_literal(out, c);
            }
            ++i;
        }
        if (brace_depth > 0)
            return make_error(
                "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)", ErrorKind::InvalidInput);
        return out;
    }

    RE2::Options path_options()
    {
        // Paths are bytes; Latin-1 lets every byte match while literal UTF-8 in a glob still
        // matches the same bytes.
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);
        options.set_log_errors(false);
        options.set_dot_nl(true);
        return options;
    }

    // Ignore files beyond a few megabytes are not rule lists anyone wrote; one that is no
    // regular file (a FIFO named .ignore) counts as absent instead of holding the walk.
    std::string read_small_file(std::string const& path)
    {
        return read_file_at_most(path, 4 * 1024 * 1024).value_or(std::string());
    }

    // The path below `base` ("" when it is the base), or none when it is not below it.
    std::optional<std::string_view> relative_to(std::string_view base, std::string_view path)
    {
        if (base == "/")
            return path.substr(1);
        if (path.size() <= base.size() || !path.starts_with(base) || path[base.size()] != '/')
            return std::nullopt;
        return path.substr(base.size() + 1);
    }

    // The kind from the directory entry; file systems that do not fill it in are asked
    // about the name itself (links not followed), relative to the open folder.
    WalkEntryKind kind_of(unsigned char d_type, int folder_fd, char const* name)
    {
        switch (d_type) {
        case DT_DIR:
            return WalkEntryKind::Folder;
        case DT_REG:
            return WalkEntryKind::File;
        case DT_LNK:
            return WalkEntryKind::Link;
        case DT_UNKNOWN:
            break;
        default:
            return WalkEntryKind::Other;
        }
        struct stat info { };
        if (::fstatat(folder_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            return WalkEntryKind::Other;
        if (S_ISDIR(info.st_mode))
            return WalkEntryKind::Folder;
        if (S_ISREG(info.st_mode))
            return WalkEntryKind::File;
        if (S_ISLNK(info.st_mode))
            return WalkEntryKind::Link;
        return WalkEntryKind::Other;
    }

    struct Child {
        std::string name;
        WalkEntryKind kind;
    };

    struct DirCloser {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    using DirHandle = std::unique_ptr<DIR, DirCloser>;

    // The folder's entries, or none when it cannot be opened; `dir` is the open folder.
    std::optional<std::vector<Child>> list_folder(DIR* dir)
    {
        if (!dir)
            return std::nullopt;
        std::vector<Child> children;
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            WalkEntryKind kind = kind_of(entry->d_type, dirfd(dir), entry->d_name);
            children.push_back({ std::string(name), kind });
        }
        return children;
    }

    double modified_ms_of(std::string const& path)
    {
        struct stat info { };
        if (::stat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0)
            return 0;
        return static_cast<double>(info.st_mtim.tv_sec) * 1000.0 + static_cast<double>(info.st_mtim.tv_nsec) / 1e6;
    }

} // namespace

bool is_skipped_folder_name(std::string_view name)
{
    return std::find(SKIPPED_FOLDERS.begin(), SKIPPED_FOLDERS.end(), name) != SKIPPED_FOLDERS.end();
}

std::unique_ptr<re2::RE2> glob_to_regex(std::string_view glob)
{
    std::string source(glob);
    if (source.find('/') == std::string::npos)
        source.insert(0, "**/");
    std::string expression = "^";
    for (size_t i = 0; i < source.size();) {
        char c = source[i];
        if (c == '*' && i + 1 < source.size() && source[i + 1] == '*') {
            if (i + 2 < source.size() && source[i + 2] == '/') {
                expression += "(?:.*/)?";
                i += 3;
            } else {
                expression += ".*";
                i += 2;
            }
            continue;
        }
        if (c == '*')
            expression += "[^/]*";
        else if (c == '?')
            expression += "[^/]";
        else if (std::string_view(".+^${}()|[]\\").find(c) != std::string_view::npos)
            expression += '\\', expression += c;
        else
            expression += c;
        ++i;
    }
    expression += '$';
    RE2::Options options;
    options.set_log_errors(false);
    auto regex = std::make_unique<RE2>(expression, options);
    if (!regex->ok())
        regex = std::make_unique<RE2>("[^\\x00-\\x{10FFFF}]", options);
    return regex;
}

std::vector<GlobMatch> glob_collect_files(std::string const& root, std::string_view pattern)
{
    auto regex = glob_to_regex(pattern);
    // Every character after the glob's last wildcard is literal and the expression is
    // anchored at the end, so a path that does not end with them cannot match; most names
    // are turned away by this before the matcher is asked.
    auto last_wildcard = pattern.find_last_of("*?");
    std::string_view literal_end
        = last_wildcard == std::string_view::npos ? pattern : pattern.substr(last_wildcard + 1);
    struct Pending {
        std::string path;
        std::string rel;
        size_t depth;
        // Whether the folder's full path is valid UTF-8; a path that is not is judged and
        // shown in its lossy form.
        bool valid;
    };
    std::deque<Pending> queue;
    queue.push_back({ root, {}, 0, is_valid_utf8(root) });
    std::vector<GlobMatch> hits;
    // Reused for every entry: most entries are neither a hit nor a folder, so their full
    // path is never built and the credential rule (which reads the whole path) is asked
    // only about what the walk enters or returns.
    std::string rel;
    std::string decoded_rel;
    while (!queue.empty()) {
        Pending folder = std::move(queue.front());
        queue.pop_front();
        if (hits.size() >= GLOB_HIT_STOP)
            break;
        if (folder.depth > GLOB_DEPTH_LIMIT)
            continue;
        DIR* dir = ::opendir(folder.path.c_str());
        if (!dir)
            continue;
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            rel.assign(folder.rel);
            if (!rel.empty())
                rel += '/';
            rel += name;
            bool rel_valid = folder.valid && is_valid_utf8(name);
            WalkEntryKind kind = kind_of(entry->d_type, dirfd(dir), entry->d_name);
            if (kind == WalkEntryKind::Folder) {
                std::string full = join_path(folder.path, name);
                if (is_credential_path(rel_valid ? full : decode_utf8_lossy(full)))
                    continue;
                std::string shown_name = rel_valid ? std::string(name) : decode_utf8_lossy(name);
                if (!is_skipped_folder_name(shown_name))
                    queue.push_back({ std::move(full), rel, folder.depth + 1, rel_valid });
                continue;
            }
            std::string const* shown = &rel;
            if (!rel_valid) {
                decoded_rel = decode_utf8_lossy(rel);
                shown = &decoded_rel;
            }
            if (!shown->ends_with(literal_end) || !RE2::FullMatch(*shown, *regex))
                continue;
            std::string full = join_path(folder.path, name);
            if (is_credential_path(rel_valid ? full : decode_utf8_lossy(full)))
                continue;
            hits.push_back({ *shown, modified_ms_of(full) });
        }
        ::closedir(dir);
    }
    std::stable_sort(
        hits.begin(), hits.end(), [](GlobMatch const& a, GlobMatch const& b) { return a.modified_ms > b.modified_ms; });
    return hits;
}

// ---- Ignore rules ----

struct IgnoreRules::Compiled {
    struct Rule {
        bool whitelist;
        bool folder_only;
    };
    RE2::Set set { path_options(), RE2::ANCHOR_BOTH };
    std::vector<Rule> rules;
};

IgnoreRules::IgnoreRules(std::unique_ptr<Compiled> compiled)
    : m_compiled(std::move(compiled))
{
}
IgnoreRules::IgnoreRules(IgnoreRules&&) noexcept = default;
IgnoreRules& IgnoreRules::operator=(IgnoreRules&&) noexcept = default;
IgnoreRules::~IgnoreRules() = default;

IgnoreRules IgnoreRules::parse(std::string_view text)
{
    auto compiled = std::make_unique<Compiled>();
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;
        while (line.ends_with(' ') && !(line.size() >= 2 && line[line.size() - 2] == '\\'))
            line.remove_suffix(1);
        Compiled::Rule rule { false, false };
        if (line.starts_with('!')) {
            rule.whitelist = true;
            line.remove_prefix(1);
        }
        if (line.ends_with('/')) {
            rule.folder_only = true;
            line.remove_suffix(1);
        }
        bool anchored = line.find('/') != std::string_view::npos;
        if (line.starts_with('/'))
            line.remove_prefix(1);
        if (line.empty())
            continue;
        auto expression = translate_glob(line, anchored, Braces::No);
        if (!expression)
            continue;
        if (compiled->set.Add(*expression, nullptr) < 0)
            continue;
        compiled->rules.push_back(rule);
    }
    if (compiled->rules.empty() || !compiled->set.Compile())
        compiled->rules.clear();
    return IgnoreRules(std::move(compiled));
}

bool IgnoreRules::empty() const { return m_compiled->rules.empty(); }

std::optional<bool> IgnoreRules::ignores(std::string_view path, bool is_folder) const
{
    if (m_compiled->rules.empty())
        return std::nullopt;
    // Most paths match no rule; asking without a list first spares the list's allocation.
    if (!m_compiled->set.Match(path, nullptr))
        return std::nullopt;
    std::vector<int> matched;
    if (!m_compiled->set.Match(path, &matched))
        return std::nullopt;
    std::sort(matched.begin(), matched.end());
    for (auto it = matched.rbegin(); it != matched.rend(); ++it) {
        auto const& rule = m_compiled->rules[static_cast<size_t>(*it)];
        if (rule.folder_only && !is_folder)
            continue;
        return !rule.whitelist;
    }
    return std::nullopt;
}

// ---- Overrides ----

enum class OverrideDecision {
    None,
    Exclude,
    Include,
};

class GlobOverrides {
public:
    static ErrorOr<std::unique_ptr<GlobOverrides>> create(std::optional<std::string> const& user_glob)
    {
        auto overrides = std::make_unique<GlobOverrides>();
        std::vector<std::string> globs;
        if (user_glob)
            globs.push_back(*user_glob);
        for (auto glob : EXCLUSION_GLOBS)
            globs.emplace_back(glob);
        for (auto const& glob : globs) {
            std::string_view body = glob;
            bool exclude = body.starts_with('!');
            if (exclude)
                body.remove_prefix(1);
            bool anchored = body.find('/') != std::string_view::npos;
            if (body.starts_with('/'))
                body.remove_prefix(1);
            auto expression = translate_glob(body, anchored, Braces::Yes);
            if (!expression)
                return make_error("invalid glob " + glob + ": " + expression.error().message, ErrorKind::InvalidInput);
            std::string error;
            if (overrides->m_set.Add(*expression, &error) < 0)
                return make_error("invalid glob " + glob + ": " + error, ErrorKind::InvalidInput);
            overrides->m_exclude.push_back(exclude);
            overrides->m_has_include = overrides->m_has_include || !exclude;
        }
        if (!overrides->m_set.Compile())
            return make_error("invalid glob: the glob set is too large", ErrorKind::InvalidInput);
        return overrides;
    }

    OverrideDecision decide(std::string_view rel_path, bool is_folder) const
    {
        m_matched.clear();
        // Most paths match no glob; asking without a list first spares the list's allocation.
        if (m_set.Match(rel_path, nullptr) && m_set.Match(rel_path, &m_matched)) {
            int last = *std::max_element(m_matched.begin(), m_matched.end());
            return m_exclude[static_cast<size_t>(last)] ? OverrideDecision::Exclude : OverrideDecision::Include;
        }
        if (m_has_include && !is_folder)
            return OverrideDecision::Exclude;
        return OverrideDecision::None;
    }

private:
    RE2::Set m_set { path_options(), RE2::ANCHOR_BOTH };
    std::vector<bool> m_exclude;
    bool m_has_include = false;
    mutable std::vector<int> m_matched;
};

// ---- Content walker ----

namespace {

    // The ignore files of one folder on the way down.
    struct IgnoreFrame {
        std::string base;
        std::optional<IgnoreRules> dot_ignore;
        std::optional<IgnoreRules> git_ignore;
        // The repository the folder is in, as an index into the walk's repositories.
        std::optional<size_t> repository;
    };

    struct Repository {
        std::string base;
        std::optional<IgnoreRules> exclude;
    };

    std::optional<IgnoreRules> load_rules(std::string const& path)
    {
        std::string text = read_small_file(path);
        if (text.empty())
            return std::nullopt;
        auto rules = IgnoreRules::parse(text);
        if (rules.empty())
            return std::nullopt;
        return rules;
    }

    std::string home_config_folder()
    {
        if (char const* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
            return xdg;
        if (char const* home = std::getenv("HOME"); home && *home)
            return std::string(home) + "/.config";
        return {};
    }

    // core.excludesFile from the user's git configuration, else git's default place.
    std::string global_excludes_path()
    {
        std::vector<std::string> configs;
        if (char const* home = std::getenv("HOME"); home && *home)
            configs.push_back(std::string(home) + "/.gitconfig");
        std::string config_folder = home_config_folder();
        if (!config_folder.empty())
            configs.push_back(config_folder + "/git/config");
        for (auto const& config : configs) {
            std::string text = read_small_file(config);
            std::istringstream lines(text);
            std::string line;
            bool in_core = false;
            while (std::getline(lines, line)) {
                std::string_view view = line;
                while (!view.empty() && (view.front() == ' ' || view.front() == '\t'))
                    view.remove_prefix(1);
                if (view.starts_with('[')) {
                    std::string section(view.substr(1, view.find(']') - 1));
                    std::transform(section.begin(), section.end(), section.begin(), ::tolower);
                    in_core = section == "core";
                    continue;
                }
                if (!in_core)
                    continue;
                std::string lower(view);
                std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                if (!lower.starts_with("excludesfile"))
                    continue;
                auto equals = view.find('=');
                if (equals == std::string_view::npos)
                    continue;
                std::string_view value = view.substr(equals + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                    value.remove_prefix(1);
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
                    value.remove_suffix(1);
                if (value.starts_with("~/"))
                    if (char const* home = std::getenv("HOME"))
                        return std::string(home) + std::string(value.substr(1));
                return std::string(value);
            }
        }
        return config_folder.empty() ? std::string {} : config_folder + "/git/ignore";
    }

    bool has_child(std::vector<Child> const& children, std::string_view name)
    {
        return std::any_of(children.begin(), children.end(), [&](Child const& child) { return child.name == name; });
    }

    class Walk {
    public:
        Walk(std::string const& root, GlobOverrides const& overrides)
            : m_root(root)
            , m_overrides(overrides)
        {
        }

        // The ignore files of the folders above the root, outermost first.
        void add_parent_frames()
        {
            std::vector<std::string> parents;
            std::string folder = m_root;
            while (folder != "/" && !folder.empty()) {
                auto slash = folder.rfind('/');
                folder = slash == 0 ? "/" : folder.substr(0, slash);
                parents.push_back(folder);
            }
            for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
                auto children = list_names(*it);
                add_frame(*it, children);
            }
        }

        void add_frame(std::string const& folder, std::vector<Child> const& children)
        {
            IgnoreFrame frame;
            frame.base = folder;
            frame.repository = m_frames.empty() ? std::nullopt : m_frames.back().repository;
            if (has_child(children, ".git")) {
                Repository repository { folder, load_rules(folder + "/.git/info/exclude") };
                m_repositories.push_back(std::move(repository));
                frame.repository = m_repositories.size() - 1;
                if (!m_global_loaded) {
                    m_global_loaded = true;
                    if (auto path = global_excludes_path(); !path.empty())
                        m_global = load_rules(path);
                }
            }
            if (has_child(children, ".ignore"))
                frame.dot_ignore = load_rules(join_path(folder, ".ignore"));
            if (frame.repository && has_child(children, ".gitignore"))
                frame.git_ignore = load_rules(join_path(folder, ".gitignore"));
            m_frames.push_back(std::move(frame));
        }

        void pop_frame() { m_frames.pop_back(); }

        bool keeps(std::string const& path, std::string_view name, WalkEntryKind kind) const
        {
            bool is_folder = kind == WalkEntryKind::Folder;
            auto rel = relative_to(m_root, path).value_or(std::string_view {});
            auto decision = m_overrides.decide(rel, is_folder);
            if (decision == OverrideDecision::Exclude)
                return false;
            if (decision == OverrideDecision::None) {
                if (ignored(path, is_folder))
                    return false;
                if (name.starts_with('.'))
                    return false;
            }
            return search_entry_filter(path, name, kind);
        }

    private:
        static std::vector<Child> list_names(std::string const& folder)
        {
            std::vector<Child> children;
            for (auto name : { ".git", ".ignore", ".gitignore" }) {
                struct stat info { };
                if (::lstat(join_path(folder, name).c_str(), &info) == 0)
                    children.push_back({ name, WalkEntryKind::Other });
            }
            return children;
        }

        bool ignored(std::string const& path, bool is_folder) const
        {
            for (auto it = m_frames.rbegin(); it != m_frames.rend(); ++it) {
                if (!it->dot_ignore && !it->git_ignore)
                    continue;
                auto rel = relative_to(it->base, path);
                if (!rel)
                    continue;
                if (it->dot_ignore)
                    if (auto verdict = it->dot_ignore->ignores(*rel, is_folder))
                        return *verdict;
                if (it->git_ignore)
                    if (auto verdict = it->git_ignore->ignores(*rel, is_folder))
                        return *verdict;
            }
            if (m_frames.empty() || !m_frames.back().repository)
                return false;
            auto const& repository = m_repositories[*m_frames.back().repository];
            auto rel = relative_to(repository.base, path);
            if (!rel)
                return false;
            if (repository.exclude)
                if (auto verdict = repository.exclude->ignores(*rel, is_folder))
                    return *verdict;
            if (m_global)
                if (auto verdict = m_global->ignores(*rel, is_folder))
                    return *verdict;
            return false;
        }

        std::string const& m_root;
        GlobOverrides const& m_overrides;
        std::vector<IgnoreFrame> m_frames;
        std::vector<Repository> m_repositories;
        std::optional<IgnoreRules> m_global;
        bool m_global_loaded = false;
    };

} // namespace

bool search_entry_filter(std::string_view full_path, std::string_view name, WalkEntryKind kind)
{
    if (kind == WalkEntryKind::Folder && is_skipped_folder_name(name))
        return false;
    if (is_valid_utf8(full_path))
        return !is_credential_path(full_path);
    return !is_credential_path(decode_utf8_lossy(full_path));
}

ContentWalker::ContentWalker(std::string root, std::unique_ptr<GlobOverrides> overrides)
    : m_root(std::move(root))
    , m_overrides(std::move(overrides))
{
    while (m_root.size() > 1 && m_root.back() == '/')
        m_root.pop_back();
}
ContentWalker::ContentWalker(ContentWalker&&) noexcept = default;
ContentWalker& ContentWalker::operator=(ContentWalker&&) noexcept = default;
ContentWalker::~ContentWalker() = default;

ErrorOr<ContentWalker> ContentWalker::create(std::string root, std::optional<std::string> const& user_glob)
{
    auto overrides = GlobOverrides::create(user_glob);
    if (!overrides)
        return make_error(std::move(overrides).error());
    return ContentWalker(std::move(root), std::move(*overrides));
}

WalkEnd ContentWalker::walk(std::stop_token const& cancel, std::function<WalkStep(WalkEntry const&)> const& visit)
{
    if (cancel.stop_requested())
        return WalkEnd::Cancelled;
    // The root is taken as it is, through a link too.
    struct stat info { };
    if (::stat(m_root.c_str(), &info) != 0)
        return WalkEnd::Complete;
    WalkEntryKind root_kind = S_ISDIR(info.st_mode) ? WalkEntryKind::Folder
        : S_ISREG(info.st_mode)                     ? WalkEntryKind::File
                                                    : WalkEntryKind::Other;
    if (visit({ m_root, root_kind, true }) == WalkStep::Stop)
        return WalkEnd::Stopped;
    if (root_kind != WalkEntryKind::Folder)
        return WalkEnd::Complete;

    Walk rules(m_root, *m_overrides);
    rules.add_parent_frames();

    // Depth first without recursion, so a deep tree cannot exhaust the stack. The folders
    // on the way down stay open (up to a depth), so their entries are opened by name.
    struct Open {
        std::string path;
        std::vector<Child> children;
        DirHandle dir;
        size_t next = 0;
    };
    std::vector<Open> stack;
    auto open = [&](std::string path, std::string_view name) {
        DirHandle dir;
        // Only where the kernel would take the path too, so the walk reaches what it reached
        // by path; a folder replaced by a link since it was listed is not followed.
        int parent_fd = stack.empty() || !stack.back().dir ? -1 : dirfd(stack.back().dir.get());
        if (parent_fd >= 0 && path.size() < PATH_MAX) {
            int fd = ::openat(parent_fd, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            if (fd >= 0) {
                dir.reset(::fdopendir(fd));
                if (!dir)
                    ::close(fd);
            }
        } else {
            dir.reset(::opendir(path.c_str()));
        }
        auto children = list_folder(dir.get());
        if (!children)
            return false;
        std::sort(children->begin(), children->end(), [](Child const& a, Child const& b) { return a.name < b.name; });
        rules.add_frame(path, *children);
        if (stack.size() >= FOLDERS_HELD_OPEN)
            dir.reset();
        stack.push_back({ std::move(path), std::move(*children), std::move(dir) });
        return true;
    };
    open(m_root, {});
    std::string path;
    while (!stack.empty()) {
        Open& top = stack.back();
        if (top.next == top.children.size()) {
            stack.pop_back();
            rules.pop_frame();
            continue;
        }
        if (cancel.stop_requested())
            return WalkEnd::Cancelled;
        Child const& child = top.children[top.next++];
        path.assign(top.path);
        if (path.back() != '/')
            path += '/';
        path += child.name;
        if (!rules.keeps(path, child.name, child.kind))
            continue;
        int folder_fd = top.dir && path.size() < PATH_MAX ? dirfd(top.dir.get()) : -1;
        if (visit({ path, child.kind, false, folder_fd, child.name }) == WalkStep::Stop)
            return WalkEnd::Stopped;
        if (child.kind == WalkEntryKind::Folder)
            open(path, child.name);
    }
    return WalkEnd::Complete;
}

} // namespace zephrin::agent
