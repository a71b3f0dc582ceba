#include "agent/safety/hard_blocks.h"

#include "agent/runtime/runtime_settings.h"
#include "agent/safety/command_forms.h"
#include "agent/safety/command_patterns.h"
#include "agent/safety/path_patterns.h"
#include "agent/safety/program_facts.h"
#include "agent/safety/tree_reads.h"
#include "agent/text/text.h"
#include "base/error.h"
#include "base/files/paths.h"
#include "base/text/unicode.h"

#include <algorithm>
#include <sys/stat.h>

namespace zephrin::agent {

namespace {

    using command_patterns::CredentialAccess;
    using command_patterns::Elevation;

    // Paths a line's words may name that are looked up on the file system; a line that
    // names more is judged by its words as written past that point.
    constexpr size_t MAX_LOOKUPS = 4096;

    std::string block_text(std::string_view rest) { return assistant_display_name().append(rest); }

    std::string_view final_component(std::string_view word)
    {
        auto slash = word.find_last_of("/\\");
        return slash == std::string_view::npos ? word : word.substr(slash + 1);
    }

    // Programs that run another as an administrator; "su" only where it starts a
    // command.
    bool is_elevation_program(std::string_view word, bool with_su)
    {
        auto const elevates = program_facts(unicode::to_lower(final_component(word))).elevates;
        return elevates == Elevates::Always || (with_su && elevates == Elevates::AsCommand);
    }

    bool copies_files(std::string_view program) { return program_facts(program).copies_files; }

    // The words inside a text as an interpreter or a shell might take them apart: runs of
    // letters, digits and the characters of paths and options.
    std::vector<std::string_view> literal_words(std::string_view text)
    {
        std::vector<std::string_view> words;
        size_t start = std::string_view::npos;
        for (size_t i = 0; i <= text.size(); ++i) {
            unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
            bool const part = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80
                || std::string_view("._-/~$%\\@").find(static_cast<char>(c)) != std::string_view::npos;
            if (part && start == std::string_view::npos)
                start = i;
            if (!part && start != std::string_view::npos) {
                words.push_back(text.substr(start, i - start));
                start = std::string_view::npos;
            }
        }
        return words;
    }

    // Every text of a line that holds a command the reader cannot read: the words of all
    // its commands and what reaches its interpreters.
    template<typename Visit> void each_revealed_text(CommandReading const& reading, Visit visit)
    {
        if (!reading.unreadable)
            return;
        for (auto const& form : reading.forms) {
            for (auto const& word : form.words)
                visit(word);
            for (auto const& input : form.inputs)
                visit(input);
        }
        for (auto const& text : reading.revealed)
            visit(text);
    }

    std::optional<CredentialAccess> credential_kind_of_path(std::string_view path)
    {
        if (names_env_file(path))
            return CredentialAccess::EnvFileRead;
        if (command_patterns::credential_access(path) == CredentialAccess::CredentialPath)
            return CredentialAccess::CredentialPath;
        auto home = paths::home_dir().string();
        while (home.size() > 1 && home.back() == '/')
            home.pop_back();
        for (std::string_view folder : { "/.ssh", "/.aws", "/.azure", "/.gnupg" }) {
            std::string const root = home + std::string(folder);
            if (path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/'))
                return CredentialAccess::CredentialPath;
        }
        return std::nullopt;
    }

    // The credential a text names once its links resolve, and for a pattern, once it is
    // matched against the folder: the call's folder, or `in`, a folder the line may have
    // moved to.
    class FileLookups {
    public:
        FileLookups(std::string_view cwd, CommandReading const& reading)
            : m_cwd(cwd)
        {
            m_options.dot_globs = reading.dot_globs;
            m_options.fold_case = reading.fold_case_globs;
        }

        std::optional<std::string> resolve(std::string_view word, std::string_view in = {})
        {
            if (m_cwd.empty() || ++m_lookups > MAX_LOOKUPS)
                return std::nullopt;
            return resolve_named_path(word, in.empty() ? m_cwd : in);
        }

        std::vector<std::string> expand(std::string_view pattern) { return expand_all(pattern).paths; }

        PatternMatches expand_all(std::string_view pattern, std::string_view in = {})
        {
            if (m_cwd.empty() || ++m_lookups > MAX_LOOKUPS)
                return {};
            return expand_path_pattern(pattern, in.empty() ? m_cwd : in, m_options);
        }

        std::optional<CredentialAccess> credential_named_by(std::string_view word, std::string_view in = {})
        {
            auto real = resolve(word, in);
            return real ? credential_kind_of_path(*real) : std::nullopt;
        }

        // A pattern whose matches were not all seen may match anything: the worst of it is
        // a credential.
        std::optional<CredentialAccess> credential_matched_by(std::string_view pattern, std::string_view in = {})
        {
            auto matches = expand_all(pattern, in);
            if (!matches.complete)
                return CredentialAccess::CredentialPath;
            for (auto const& path : matches.paths) {
                if (auto found = credential_kind_of_path(path))
                    return found;
                if (auto found = credential_named_by(path, in))
                    return found;
            }
            return std::nullopt;
        }

    private:
        std::string_view m_cwd;
        PatternOptions m_options;
        size_t m_lookups = 0;
    };

    // The folders a command of the line may run in: the call's folder and every folder
    // an earlier cd or pushd of the line may have moved to. A cd in a subshell or behind
    // a condition counts as well, and the folders before it stay: a relative path is
    // judged in each folder it may be taken in.
    class Folders {
    public:
        explicit Folders(std::string_view cwd) { m_folders.emplace_back(cwd); }

        std::vector<std::string> const& current() const { return m_folders; }

        void after(CommandForm const& form, FileLookups& lookups)
        {
            if (form.words.empty() || (form.words.front() != "cd" && form.words.front() != "pushd"))
                return;
            size_t at = 1;
            while (at < form.words.size() && is_cd_option(form.words[at]))
                ++at;
            std::string const target = at < form.words.size() ? form.words[at] : "~";
            // "cd -" and "pushd +1" go back to a folder already in the list.
            if (target.starts_with('-') || target.starts_with('+'))
                return;
            auto const before = m_folders;
            for (auto const& folder : before) {
                for (size_t i = 0; i < form.globs.size(); ++i) {
                    for (auto const& path : lookups.expand_all(form.globs[i], folder).paths)
                        add(lookups.resolve(path, folder));
                }
                add(lookups.resolve(target, folder));
            }
        }

    private:
        static constexpr size_t MAX_FOLDERS = 16;

        static bool is_cd_option(std::string_view word)
        {
            return word == "-L" || word == "-P" || word == "-e" || word == "-@" || word == "--";
        }

        void add(std::optional<std::string> path)
        {
            struct stat info { };
            if (!path || m_folders.size() >= MAX_FOLDERS || ::stat(path->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)
                || std::find(m_folders.begin(), m_folders.end(), *path) != m_folders.end())
                return;
            m_folders.push_back(std::move(*path));
        }

        std::vector<std::string> m_folders;
    };

    // Whether an entry's name may be one the credential rules name, before the whole path
    // is put to them: hidden names (.env, .ssh, .npmrc), key files and the system's
    // password files.
    bool could_name_credential(std::string_view name)
    {
        if (name.empty())
            return false;
        if (name.front() == '.')
            return true;
        auto lower = unicode::to_lower(name.substr(0, std::min<size_t>(name.size(), 8)));
        return lower.starts_with("id_") || lower == "shadow" || lower == "sudoers";
    }

    // A command that reads every file below a folder reads the credential files there.
    // The walk is bounded; one that stops at its bounds may have missed one.
    std::optional<CredentialAccess> credential_in_tree(TreeRead const& read, CommandForm const& form,
        std::string_view folder, FileLookups& lookups, TreeBudget& budget)
    {
        std::vector<std::string> roots;
        for (auto const& root : read.roots) {
            std::string base(folder);
            if (!root.base.empty()) {
                auto moved = lookups.resolve(root.base, folder);
                if (!moved)
                    continue;
                base = std::move(*moved);
            }
            if (auto real = lookups.resolve(root.path, base))
                roots.push_back(std::move(*real));
        }
        // What the shell expands the words' patterns to, in the folder the command runs in.
        for (size_t i = form.program_is_glob ? 1 : 0; i < form.globs.size(); ++i) {
            auto matches = lookups.expand_all(form.globs[i], folder);
            if (!matches.complete)
                return CredentialAccess::CredentialPath;
            for (auto const& path : matches.paths) {
                if (auto real = lookups.resolve(path, folder))
                    roots.push_back(std::move(*real));
            }
        }
        for (auto const& root : roots) {
            if (auto found = credential_kind_of_path(root))
                return found;
            struct stat info { };
            if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
                continue;
            std::optional<CredentialAccess> found;
            auto walked = find_in_tree(root, read.links, budget, [&](std::string const& path, std::string_view name) {
                if (could_name_credential(name))
                    found = credential_kind_of_path(path);
                return found.has_value();
            });
            if (found)
                return found;
            if (!walked.complete)
                return CredentialAccess::CredentialPath;
        }
        return std::nullopt;
    }

    // The stages a hard rule puts a line through, cheapest first: its fixed pattern on
    // the text as written, then on the commands the line would run; what the rule knows
    // of each of those commands; and, where some command cannot be read for certain,
    // every text that may reach one. The first finding stops the search.
    template<typename Found, typename Pattern, typename InForm, typename InText>
    std::optional<Found> first_finding(
        std::string_view text, CommandReading const& reading, Pattern pattern, InForm in_form, InText in_revealed_text)
    {
        if (std::optional<Found> found = pattern(text))
            return found;
        if (std::optional<Found> found = pattern(command_form_lines(reading.forms)))
            return found;
        for (auto const& form : reading.forms) {
            if (std::optional<Found> found = in_form(form))
                return found;
        }
        std::optional<Found> revealed;
        each_revealed_text(reading, [&](std::string_view revealed_text) {
            if (!revealed)
                revealed = in_revealed_text(revealed_text);
        });
        return revealed;
    }

    std::optional<Elevation> find_elevation(
        std::string_view trimmed, CommandReading const& reading, std::string_view cwd)
    {
        FileLookups lookups(cwd, reading);
        auto in_form = [&](CommandForm const& form) -> std::optional<Elevation> {
            if (form.words.empty())
                return std::nullopt;
            if (is_elevation_program(form.words.front(), true))
                return Elevation::SudoLike;
            // A link or a copy of a launcher runs it under another name.
            if (copies_files(form.words.front())
                && std::any_of(form.words.begin() + 1, form.words.end(),
                    [](std::string const& word) { return is_elevation_program(word, true); }))
                return Elevation::SudoLike;
            if (form.program.find('/') != std::string::npos) {
                if (auto real = lookups.resolve(form.program); real && is_elevation_program(*real, true))
                    return Elevation::SudoLike;
            }
            if (form.program_is_glob && !form.globs.empty()) {
                for (auto const& path : lookups.expand(form.globs.front())) {
                    if (is_elevation_program(path, true))
                        return Elevation::SudoLike;
                }
            }
            return std::nullopt;
        };
        auto in_revealed_text = [](std::string_view text) -> std::optional<Elevation> {
            for (auto word : literal_words(text)) {
                if (is_elevation_program(word, false))
                    return Elevation::SudoLike;
            }
            return std::nullopt;
        };
        return first_finding<Elevation>(trimmed, reading, command_patterns::elevation, in_form, in_revealed_text);
    }

    std::optional<CredentialAccess> find_credential_access(
        std::string_view command, CommandReading const& reading, std::string_view cwd)
    {
        // Any command that reads a .env file by name, not only the reading tools the
        // pattern lists: head, base64, cp and dd if= read it just as well.
        auto in_form = [](CommandForm const& form) -> std::optional<CredentialAccess> {
            for (auto const& candidate : file_candidates(form)) {
                if (names_env_file(candidate))
                    return CredentialAccess::EnvFileRead;
            }
            return std::nullopt;
        };
        auto in_revealed_text = [](std::string_view text) -> std::optional<CredentialAccess> {
            if (command_patterns::credential_access(text) == CredentialAccess::CredentialPath)
                return CredentialAccess::CredentialPath;
            for (auto word : literal_words(text)) {
                if (names_env_file(word))
                    return CredentialAccess::EnvFileRead;
            }
            return std::nullopt;
        };
        if (auto found = first_finding<CredentialAccess>(
                command, reading, command_patterns::credential_access, in_form, in_revealed_text))
            return found;
        if (cwd.empty())
            return std::nullopt;
        FileLookups lookups(cwd, reading);
        Folders folders(cwd);
        std::vector<std::pair<TreeRead, std::vector<std::string>>> tree_reads;
        std::vector<CommandForm const*> tree_forms;
        for (auto const& form : reading.forms) {
            if (!only_names_files(form)) {
                for (auto const& folder : folders.current()) {
                    for (size_t i = form.program_is_glob ? 1 : 0; i < form.globs.size(); ++i) {
                        if (auto found = lookups.credential_matched_by(form.globs[i], folder))
                            return found;
                    }
                    for (auto const& candidate : file_candidates(form)) {
                        if (auto found = lookups.credential_named_by(candidate, folder))
                            return found;
                    }
                }
            }
            if (auto read = tree_read_of(form)) {
                tree_reads.emplace_back(std::move(*read), folders.current());
                tree_forms.push_back(&form);
            }
            folders.after(form, lookups);
        }
        // The walks come last: a credential named outright is found without them.
        TreeBudget budget;
        for (size_t i = 0; i < tree_reads.size(); ++i) {
            for (auto const& folder : tree_reads[i].second) {
                if (auto found = credential_in_tree(tree_reads[i].first, *tree_forms[i], folder, lookups, budget))
                    return found;
            }
        }
        return std::nullopt;
    }

    std::string elevation_text(Elevation found)
    {
        switch (found) {
        case Elevation::SudoLike:
            return block_text(" non esegue comandi come amministratore. Completa questa operazione tramite un flusso "
                              "di sistema dedicato.");
        case Elevation::PowerShellRunAs:
            return block_text(" non può avviare PowerShell con privilegi di amministratore.");
        case Elevation::AppleScriptAdmin:
            return block_text(" non può richiedere privilegi di amministratore tramite AppleScript.");
        }
        VERIFY_NOT_REACHED();
    }

    std::string credential_text(CredentialAccess found)
    {
        switch (found) {
        case CredentialAccess::CredentialPath:
            return block_text(" ha bloccato l\u2019accesso diretto a credenziali o chiavi private.");
        case CredentialAccess::EnvFileRead:
            return block_text(" ha bloccato la lettura diretta di un file .env.");
        }
        VERIFY_NOT_REACHED();
    }

} // namespace

std::optional<std::string> elevation_block(
    std::string_view trimmed, CommandReading const& reading, std::string_view cwd)
{
    auto found = find_elevation(trimmed, reading, cwd);
    if (!found)
        return std::nullopt;
    return elevation_text(*found);
}

std::optional<std::string> credential_block(
    std::string_view command, CommandReading const& reading, std::string_view cwd)
{
    auto found = find_credential_access(command, reading, cwd);
    if (!found)
        return std::nullopt;
    return credential_text(*found);
}

std::optional<std::string> elevation_block(std::string_view command, std::string_view cwd)
{
    auto const trimmed = trim(command);
    return elevation_block(trimmed, read_command_line(trimmed), cwd);
}

std::optional<std::string> credential_block(std::string_view command, std::string_view cwd)
{
    return credential_block(command, read_command_line(command), cwd);
}

std::optional<std::string> bash_hard_block(std::string_view command, std::string_view cwd)
{
    auto const trimmed = trim(command);
    // Blanks at the ends change nothing the reader sees; the patterns still read the
    // command as given.
    auto const reading = read_command_line(trimmed);
    if (auto found = elevation_block(trimmed, reading, cwd))
        return found;
    return credential_block(command, reading, cwd);
}

} // namespace zephrin::agent
