#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The secrets the program can find where they are kept: the values in the workspace's
// .env files and the key material of the private keys in the home folder's SSH folder.
// Tool output that holds one of them is redacted before the model sees it, whatever
// command showed it: a second layer behind the shell rules, for a read they did not
// recognise. A secret is recognised as written, reversed (rev, tac of a reversed line),
// and in base64 at any alignment (base64 of a whole file), also where line breaks cut it
// (base64's wrapped lines, fold) or were removed.
namespace zephrin::agent {

// Secrets shorter than this are left alone: short values (ports, flags, "true") would
// mark ordinary words of every output.
inline constexpr size_t MIN_KNOWN_SECRET = 8;

// One set of known secrets, compiled for matching. Immutable; any thread.
class KnownSecrets {
public:
    // The texts that count as secrets; those shorter than MIN_KNOWN_SECRET are dropped.
    explicit KnownSecrets(std::vector<std::string> const& secrets);
    ~KnownSecrets();
    KnownSecrets(KnownSecrets const&) = delete;
    KnownSecrets& operator=(KnownSecrets const&) = delete;

    bool empty() const { return !m_matcher; }

    // The text with every occurrence of a secret, in any of the forms above, replaced
    // by REDACTION_MARK.
    std::string redact(std::string_view text) const;

    // The secrets of the workspace `root` (its .env files, found by a bounded walk that
    // leaves out build and dependency folders) and of the home folder's SSH folder,
    // kept per root for the process and read again when a file or folder they came from
    // changes (its modification time, size or inode). Blocking file-system calls on the
    // calling thread; any thread.
    static std::shared_ptr<KnownSecrets const> of_workspace(std::string const& root);

    struct Matcher;

private:
    std::unique_ptr<Matcher> m_matcher;
};

// The values of a .env file's assignments as the common .env readers give them:
// KEY=value and KEY: value, an "export" in front, a value in single quotes (a backslash
// before the quote or another backslash stands for that one) or in double quotes (with
// the escapes of a line feed, a tab, the quotes and the backslash, as C writes them),
// which may span lines, and an unquoted value up to a comment ("#" after a blank);
// comments and blank lines skipped. Where a value reads other than it is written, both.
std::vector<std::string> env_file_values(std::string_view text);

// The body lines of the private-key blocks in PEM armour in a text (the base64 between
// the BEGIN and END lines, header lines left out).
std::vector<std::string> private_key_lines(std::string_view text);

// The output redacted by the known secrets of the workspace `root`.
std::string redact_known_secrets(std::string_view text, std::string const& root);

} // namespace zephrin::agent
