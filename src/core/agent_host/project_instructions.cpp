/*
 * Finds AGENTS.md in a chosen folder, then loads it or saves a new text over it. The two functions
 * that take a folder resolve it anew on each call and hand the path to the load or save step.
 * Saving loads first, so a file that loading refuses is not overwritten either, even by a forced
 * save. Nothing is remembered between calls: the caller hands back the text it read, and comparing
 * it reveals a change made in the meantime.
 */
#include "core/agent_host/project_instructions.h"

#include "base/files/atomic_file.h"
#include "base/files/file_read.h"
#include "base/text/unicode.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin::agent_host {

namespace {

    auto read_error(std::string_view why)
    {
        return make_error(fmt::format("Lettura di AGENTS.md non riuscita: {}", why));
    }

    // Reads the whole file without following a link, so the entry checked is the entry
    // read even when it is swapped for a link meanwhile.
    ErrorOr<std::string> read_regular_file(std::filesystem::path const& file)
    {
        auto bytes = read_file_at_most(file, MAX_INSTRUCTIONS_BYTES, FollowLinks::No);
        if (bytes)
            return bytes;
        switch (bytes.error().os_error) {
        case EFBIG:
            // The file grew after its size was checked.
            return make_error("AGENTS.md supera il limite di 1 MB.");
        case EINVAL:
        case EISDIR:
            return make_error("AGENTS.md esiste ma non è un file regolare.");
        default:
            return read_error(os_error_text(bytes.error().os_error));
        }
    }

} // namespace

ErrorOr<std::filesystem::path> project_instructions_path(std::string_view folder)
{
    auto trimmed = unicode::trim_white_space(folder);
    if (trimmed.empty())
        return make_error("Seleziona una cartella di progetto.");
    if (!trimmed.starts_with('/'))
        return make_error("Il percorso della cartella deve essere assoluto.");
    std::string text(trimmed);
    // The C call below stops at the first NUL, so a path with one inside would resolve to a
    // shorter, different folder.
    if (text.find('\0') != std::string::npos)
        return make_error(fmt::format("Impossibile aprire la cartella: {}", os_error_text(EINVAL)));
    char resolved[PATH_MAX];
    // Resolves links and ".." in the folder and fails when a component is missing, so the refusal
    // of links concerns AGENTS.md itself, not the way to it.
    if (!::realpath(text.c_str(), resolved))
        return make_error(fmt::format("Impossibile aprire la cartella: {}", os_error_text(errno)));
    // realpath accepts a regular file too, so the kind is checked apart.
    struct stat info { };
    if (::stat(resolved, &info) != 0 || !S_ISDIR(info.st_mode))
        return make_error("Il percorso selezionato non è una cartella.");
    return std::filesystem::path(resolved) / INSTRUCTIONS_FILE_NAME;
}

ErrorOr<std::optional<std::string>> project_instructions_load(std::filesystem::path const& file)
{
    struct stat info { };
    // lstat looks at the entry itself: a dangling link is refused below instead of passing for a
    // missing file.
    if (::lstat(file.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::optional<std::string>();
        return read_error(os_error_text(errno));
    }
    if (S_ISLNK(info.st_mode))
        return make_error("AGENTS.md è un collegamento simbolico e non può essere modificato dall'app.");
    if (S_ISDIR(info.st_mode))
        return make_error("AGENTS.md esiste ma non è un file regolare.");
    if (static_cast<uint64_t>(info.st_size) > MAX_INSTRUCTIONS_BYTES)
        return make_error("AGENTS.md supera il limite di 1 MB.");
    auto bytes = TRY(read_regular_file(file));
    if (!unicode::is_valid_utf8(bytes))
        return read_error("il contenuto non è testo UTF-8 valido");
    return std::optional<std::string>(std::move(bytes));
}

ErrorOr<records::InstructionsWriteResult> project_instructions_save(
    std::filesystem::path const& file, std::string_view content, std::optional<std::string> const& expected, bool force)
{
    if (content.size() > MAX_INSTRUCTIONS_BYTES)
        return make_error("Le istruzioni superano il limite di 1 MB.");
    auto current = TRY(project_instructions_load(file));
    // With "a" on disk only an expected "a" passes; no expected text means the file appeared
    // meanwhile. With nothing on disk any expected text is a conflict, even an empty one, because
    // the file has since gone.
    bool conflict = !force && (current ? !expected || *expected != *current : expected.has_value());
    // A conflict is a normal result, not an error, and leaves the file as it was.
    if (conflict)
        return records::InstructionsWriteResult { file.string(), false, true };
    // Written beside and renamed over: a failed save leaves the earlier text whole, and a
    // link put in its place meanwhile is replaced, not followed.
    auto written = write_file_atomically(file, content);
    if (!written)
        return make_error(written.error().with_context("Salvataggio di AGENTS.md non riuscito: "));
    return records::InstructionsWriteResult { file.string(), true, false };
}

ErrorOr<records::InstructionsReadResult> read_project_instructions(std::string_view folder)
{
    auto file = TRY(project_instructions_path(folder));
    auto content = TRY(project_instructions_load(file));
    // An absent file and an empty one both give "" here; only the flag tells them apart.
    return records::InstructionsReadResult { file.string(), content.has_value(), content.value_or("") };
}

ErrorOr<records::InstructionsWriteResult> write_project_instructions(
    std::string_view folder, std::string_view content, std::optional<std::string> const& expected, bool force)
{
    auto file = TRY(project_instructions_path(folder));
    return project_instructions_save(file, content, expected, force);
}

} // namespace zephrin::agent_host
