#include "agent/safety/known_secrets.h"
#include "agent/safety/folder_reads.h"
#include "base/text/ascii.h"

#include "agent/safety/command_forms.h"
#include "agent/safety/secret_redaction.h"
#include "base/files/file_read.h"
#include "base/files/paths.h"
#include "base/text/base64.h"

#include <re2/re2.h>

#include <algorithm>
#include <deque>
#include <dirent.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>

namespace zephrin::agent {

namespace {

    // Bounds on what is gathered, so a hostile workspace cannot make every tool output
    // expensive: the walk for .env files, the files read, the secrets kept.
    constexpr size_t MAX_WALK_ENTRIES = 20000;
    constexpr size_t MAX_WALK_DEPTH = 12;
    constexpr uint64_t MAX_ENV_FILE = 256 * 1024;
    constexpr uint64_t MAX_KEY_FILE = 64 * 1024;
    constexpr size_t MAX_SSH_FILES = 64;
    constexpr size_t MAX_SECRETS = 4096;
    constexpr size_t MAX_SECRET = 4096;

    // Folders the walk does not enter: version control and what builds and package
    // managers make, whose .env files are not the workspace's own.
    bool is_skipped_folder(std::string_view name)
    {
        for (std::string_view skipped :
            { ".git", "node_modules", "dist", "build", "target", ".next", ".venv", "__pycache__" }) {
            if (name == skipped)
                return true;
        }
        return false;
    }

    std::string reversed(std::string_view text) { return std::string(text.rbegin(), text.rend()); }

    // The part of the base64 of a longer text that a secret alone decides, when the
    // secret starts `offset` bytes (0 to 2) into a group of three: the characters that
    // also depend on the bytes before or after it are left out.
    std::string base64_core(std::string_view secret, size_t offset)
    {
        std::string padded(offset, '\0');
        padded.append(secret);
        auto const encoded = base64_encode(padded);
        size_t const begin = offset == 0 ? 0 : offset + 1;
        size_t const end = padded.size() / 3 * 4 + padded.size() % 3;
        return begin < end ? encoded.substr(begin, end - begin) : std::string();
    }

    std::string without_line_breaks(std::string_view text)
    {
        std::string out;
        out.reserve(text.size());
        for (char c : text) {
            if (c != '\n' && c != '\r')
                out += c;
        }
        return out;
    }

    struct Stamp {
        std::string path;
        bool exists = false;
        int64_t modified_ns = 0;
        int64_t size = 0;
        ino_t inode = 0;

        bool operator==(Stamp const&) const = default;
    };

    Stamp stamp_of(std::string const& path)
    {
        Stamp stamp { path };
        struct stat info { };
        if (::lstat(path.c_str(), &info) != 0)
            return stamp;
        stamp.exists = true;
        stamp.modified_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        stamp.size = static_cast<int64_t>(info.st_size);
        stamp.inode = info.st_ino;
        return stamp;
    }

    struct Gathered {
        std::vector<std::string> secrets;
        // What they came from: the folders looked through and the files read.
        std::vector<Stamp> stamps;

        void add(std::vector<std::string> found)
        {
            for (auto& secret : found) {
                if (secrets.size() < MAX_SECRETS && secret.size() >= MIN_KNOWN_SECRET && secret.size() <= MAX_SECRET)
                    secrets.push_back(std::move(secret));
            }
        }
    };

    // A value that is one plain word ("production", "localhost", "development") names a
    // setting, not a secret: marking it would blank that word in every output the model
    // reads. Past 16 letters a word may well be a passphrase.
    bool is_plain_setting_word(std::string_view value)
    {
        if (value.size() >= 16)
            return false;
        return std::all_of(value.begin(), value.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.';
        });
    }

    std::vector<std::string> secret_env_values(std::string_view text)
    {
        auto values = env_file_values(text);
        std::erase_if(values, [](std::string const& value) { return is_plain_setting_word(value); });
        return values;
    }

    void gather_env_files(std::string const& root, Gathered& out)
    {
        struct Pending {
            std::string path;
            size_t depth;
        };
        std::deque<Pending> queue { { root, 0 } };
        size_t entries = 0;
        while (!queue.empty() && entries < MAX_WALK_ENTRIES) {
            auto current = std::move(queue.front());
            queue.pop_front();
            out.stamps.push_back(stamp_of(current.path));
            auto dir = open_folder(current.path);
            if (!dir)
                continue;
            while (dirent* entry = ::readdir(dir.get())) {
                std::string_view name = entry->d_name;
                if (name == "." || name == ".." || ++entries > MAX_WALK_ENTRIES)
                    continue;
                auto path = path_in(current.path, name);
                bool folder = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat info { };
                    folder = ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
                }
                if (folder) {
                    if (current.depth + 1 <= MAX_WALK_DEPTH && !is_skipped_folder(name))
                        queue.push_back({ std::move(path), current.depth + 1 });
                    continue;
                }
                if (!names_env_file(name))
                    continue;
                out.stamps.push_back(stamp_of(path));
                if (auto text = read_file_at_most(path, MAX_ENV_FILE))
                    out.add(secret_env_values(*text));
            }
        }
    }

    void gather_ssh_keys(std::string const& ssh, Gathered& out)
    {
        out.stamps.push_back(stamp_of(ssh));
        auto dir = open_folder(ssh);
        if (!dir)
            return;
        size_t files = 0;
        while (dirent* entry = ::readdir(dir.get())) {
            std::string_view name = entry->d_name;
            if (name == "." || name == ".." || entry->d_type == DT_DIR || ++files > MAX_SSH_FILES)
                continue;
            auto path = path_in(ssh, name);
            out.stamps.push_back(stamp_of(path));
            if (auto text = read_file_at_most(path, MAX_KEY_FILE))
                out.add(private_key_lines(*text));
        }
    }

    Gathered gather(std::string const& root, std::string const& home)
    {
        Gathered out;
        if (!root.empty())
            gather_env_files(root, out);
        gather_ssh_keys(path_in(home, ".ssh"), out);
        return out;
    }

    bool unchanged(std::vector<Stamp> const& stamps)
    {
        return std::all_of(
            stamps.begin(), stamps.end(), [](Stamp const& stamp) { return stamp_of(stamp.path) == stamp; });
    }

} // namespace

struct KnownSecrets::Matcher {
    std::unique_ptr<RE2> pattern;
};

KnownSecrets::KnownSecrets(std::vector<std::string> const& secrets)
{
    std::set<std::string> forms;
    for (auto const& secret : secrets) {
        if (secret.size() < MIN_KNOWN_SECRET)
            continue;
        auto const plain = without_line_breaks(secret);
        forms.insert(plain);
        forms.insert(reversed(plain));
        for (size_t offset = 0; offset < 3; ++offset) {
            auto core = base64_core(plain, offset);
            if (core.size() >= MIN_KNOWN_SECRET) {
                forms.insert(reversed(core));
                forms.insert(std::move(core));
            }
        }
    }
    std::erase_if(forms, [](std::string const& form) { return form.size() < MIN_KNOWN_SECRET; });
    if (forms.empty())
        return;
    // The longest first, so that of two secrets where one holds the other the whole of
    // the longer one is marked.
    std::vector<std::string> ordered(forms.begin(), forms.end());
    std::stable_sort(
        ordered.begin(), ordered.end(), [](std::string const& a, std::string const& b) { return a.size() > b.size(); });
    std::string expression;
    for (auto const& form : ordered) {
        if (!expression.empty())
            expression += '|';
        expression += RE2::QuoteMeta(form);
    }
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    options.set_max_mem(int64_t { 256 } << 20);
    auto pattern = std::make_unique<RE2>(expression, options);
    if (!pattern->ok())
        return;
    m_matcher = std::make_unique<Matcher>(Matcher { std::move(pattern) });
}

KnownSecrets::~KnownSecrets() = default;

std::string KnownSecrets::redact(std::string_view text) const
{
    if (!m_matcher)
        return std::string(text);
    // Matched with the line breaks taken out, so a secret that a wrapped output cuts in
    // two is still one match; `origin` gives each kept byte's place in the text.
    std::string joined;
    std::vector<size_t> origin;
    joined.reserve(text.size());
    origin.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r')
            continue;
        joined += text[i];
        origin.push_back(i);
    }
    std::vector<std::pair<size_t, size_t>> spans;
    re2::StringPiece input(joined);
    re2::StringPiece match;
    size_t position = 0;
    while (position < joined.size()
        && m_matcher->pattern->Match(input, position, joined.size(), RE2::UNANCHORED, &match, 1)) {
        auto const start = static_cast<size_t>(match.data() - joined.data());
        auto const end = start + match.size();
        if (end == start) {
            position = start + 1;
            continue;
        }
        spans.emplace_back(origin[start], origin[end - 1] + 1);
        position = end;
    }
    if (spans.empty())
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (auto const& [begin, end] : spans) {
        out.append(text.substr(copied, begin - copied));
        out += REDACTION_MARK;
        copied = end;
    }
    out.append(text.substr(copied));
    return out;
}

std::shared_ptr<KnownSecrets const> KnownSecrets::of_workspace(std::string const& root)
{
    struct Entry {
        std::vector<Stamp> stamps;
        std::shared_ptr<KnownSecrets const> secrets;
    };
    // One entry per workspace and home folder; a workspace's secrets are rebuilt only
    // when something they came from changed, so an everyday output costs a few stats.
    static std::mutex lock;
    static std::map<std::string, Entry> cache;
    auto const home = paths::home_dir().string();
    auto const key = root + '\0' + home;
    std::lock_guard guard(lock);
    if (auto found = cache.find(key); found != cache.end() && unchanged(found->second.stamps))
        return found->second.secrets;
    // Few workspaces are open at once; a process that has seen many starts afresh.
    if (cache.size() >= 64)
        cache.clear();
    auto gathered = gather(root, home);
    auto secrets = std::make_shared<KnownSecrets const>(gathered.secrets);
    cache[key] = Entry { std::move(gathered.stamps), secrets };
    return secrets;
}

namespace {

    bool is_env_key_char(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.'
            || c == '-';
    }

    // What a backslash and the character after it stand for between double quotes; none
    // where both stay as written.
    std::optional<char> double_quoted_escape(char c)
    {
        switch (c) {
        case '\\':
        case '"':
        case '\'':
            return c;
        case 'n':
            return '\n';
        case 't':
            return '\t';
        case 'r':
            return '\r';
        case 'a':
            return '\a';
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'v':
            return '\v';
        default:
            return std::nullopt;
        }
    }

} // namespace

std::vector<std::string> env_file_values(std::string_view text)
{
    std::vector<std::string> values;
    size_t at = 0;
    auto const size = text.size();
    auto skip_blanks = [&] {
        while (at < size && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r'))
            ++at;
    };
    auto skip_line = [&] {
        auto end = text.find('\n', at);
        at = end == std::string_view::npos ? size : end + 1;
    };
    while (at < size) {
        skip_blanks();
        if (at >= size)
            break;
        if (text[at] == '\n' || text[at] == '#') {
            skip_line();
            continue;
        }
        if (text.substr(at).starts_with("export") && at + 6 < size && (text[at + 6] == ' ' || text[at + 6] == '\t')) {
            at += 6;
            skip_blanks();
        }
        auto const key_start = at;
        while (at < size && is_env_key_char(text[at]))
            ++at;
        bool const has_key = at > key_start;
        skip_blanks();
        if (!has_key || at >= size || (text[at] != '=' && text[at] != ':')) {
            skip_line();
            continue;
        }
        ++at;
        skip_blanks();

        std::string value;
        std::string_view written;
        if (at < size && (text[at] == '"' || text[at] == '\'')) {
            char const quote = text[at];
            auto const start = ++at;
            size_t end = start;
            // A quoted value may span lines; one whose quote never closes ends with its line.
            while (end < size && text[end] != quote)
                end += text[end] == '\\' && end + 1 < size ? 2 : 1;
            if (end >= size)
                end = std::min(size, text.find('\n', start));
            written = text.substr(start, end - start);
            for (size_t i = 0; i < written.size(); ++i) {
                if (written[i] == '\\' && i + 1 < written.size()) {
                    auto escaped = quote == '"'
                        ? double_quoted_escape(written[i + 1])
                        : (written[i + 1] == '\\' || written[i + 1] == '\'' ? std::optional<char>(written[i + 1])
                                                                            : std::nullopt);
                    if (escaped) {
                        value += *escaped;
                        ++i;
                        continue;
                    }
                }
                value += written[i];
            }
            at = end;
            skip_line();
        } else {
            auto end = std::min(size, text.find('\n', at));
            auto line = text.substr(at, end - at);
            // A comment begins with "#" after a blank; "#" within a word is the value's.
            for (size_t i = 1; i < line.size(); ++i) {
                if (line[i] == '#' && (line[i - 1] == ' ' || line[i - 1] == '\t')) {
                    line = line.substr(0, i);
                    break;
                }
            }
            written = ascii::trim(line);
            value = std::string(written);
            at = end;
            skip_line();
        }
        if (!value.empty())
            values.push_back(value);
        // A file printed as it is shows the value as written.
        if (written != value && !written.empty())
            values.emplace_back(written);
    }
    return values;
}

std::vector<std::string> private_key_lines(std::string_view text)
{
    std::vector<std::string> lines;
    bool inside = false;
    for (auto line : ascii::split(text, '\n')) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.remove_suffix(1);
        if (line.starts_with("-----BEGIN ") && line.ends_with("PRIVATE KEY-----")) {
            inside = true;
            continue;
        }
        if (line.starts_with("-----END ")) {
            inside = false;
            continue;
        }
        // Header lines of the older armour (Proc-Type: 4,ENCRYPTED) are not key material.
        if (inside && !line.empty() && line.find(':') == std::string_view::npos)
            lines.emplace_back(line);
    }
    return lines;
}

std::string redact_known_secrets(std::string_view text, std::string const& root)
{
    return KnownSecrets::of_workspace(root)->redact(text);
}

} // namespace zephrin::agent
