// The word and quote decoder of the shell-command reader: splits a script into simple
// commands as a shell tokenises it, with quotes, escapes, expansions, redirections and
// here-documents decoded.

#include "agent/safety/command_reader.h"

namespace zephrin::agent::command_reading {

// The end of a text that opened just before `at` with `open` ("(" of "$(", "{" of
// "${"), counting nested pairs outside quotes: the index of the closing one, or the
// text's size.
size_t closing_pair(std::string_view text, size_t at, char open, char close)
{
    int depth = 1;
    for (size_t i = at; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            ++i;
        } else if (c == '\'') {
            auto end = text.find('\'', i + 1);
            i = end == std::string_view::npos ? text.size() : end;
        } else if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\')
                    ++i;
            }
        } else if (c == open) {
            ++depth;
        } else if (c == close && --depth == 0) {
            return i;
        }
    }
    return text.size();
}

void Scanner::add_expansion(std::string_view value, bool quoted)
{
    if (quoted) {
        for (char c : value)
            add(c, QUOTED);
        m_in_word = true;
        return;
    }
    // Unquoted, the value is split into fields at the characters of IFS.
    std::string separators = " \t\n";
    auto ifs = m_reader.look_up_variable(m_scope, "IFS");
    if (ifs.kind == Lookup::Kind::Unknown) {
        add_unknown();
        return;
    }
    if (ifs.kind == Lookup::Kind::Known)
        separators = ifs.value;
    for (char c : value) {
        if (separators.find(c) != std::string::npos)
            end_word();
        else
            add(c, EXPANDED);
    }
}

// A command substitution stands for the command's output less its trailing newlines,
// whichever of $(…) and `…` wrote it.
void Scanner::add_command_output(Bytes output, bool quoted)
{
    if (!output) {
        add_unknown();
        return;
    }
    while (!output->empty() && output->back() == '\n')
        output->pop_back();
    add_expansion(*output, quoted);
    m_in_word = true;
}

void Scanner::add_lookup(std::string_view name, std::string_view as_written, bool quoted)
{
    // Inside the value of a setting of the same variable, the value before it.
    bool const previous = m_word.text.size() > name.size() && m_word.text.starts_with(name)
        && (m_word.text.substr(name.size()) == "=" || m_word.text.substr(name.size()) == "+=")
        && m_word.marks.find_first_not_of(LITERAL) == std::string::npos;
    auto found = m_reader.look_up_variable(m_scope, name, previous);
    switch (found.kind) {
    case Lookup::Kind::Known:
        if (!found.marks.empty()) {
            for (size_t i = 0; i < found.value.size(); ++i)
                add(found.value[i], found.marks[i] == QUOTED ? QUOTED : EXPANDED);
            m_in_word = true;
            return;
        }
        add_expansion(found.value, quoted);
        return;
    case Lookup::Kind::Environment:
        for (char c : as_written)
            add(c, QUOTED);
        m_word.environment = true;
        return;
    case Lookup::Kind::Unknown:
        add_unknown();
        return;
    }
}

void Scanner::end_word()
{
    if (!m_in_word)
        return;
    Word word = std::move(m_word);
    m_word = {};
    m_in_word = false;

    std::vector<Word> words;
    if (!word.unknown) {
        auto braced = shell_text::expand_braces({ word.text, word.marks }, MAX_BRACE_WORDS);
        if (!braced) {
            word.unknown = true;
            words.push_back(std::move(word));
        } else if (braced->size() == 1) {
            words.push_back(std::move(word));
        } else {
            for (auto& one : *braced) {
                Word expanded = word;
                expanded.text = std::move(one.text);
                expanded.marks = std::move(one.marks);
                words.push_back(std::move(expanded));
            }
        }
    } else {
        words.push_back(std::move(word));
    }

    if (m_redirect) {
        Redirect redirect = std::move(*m_redirect);
        m_redirect.reset();
        redirect.target = std::move(words.front());
        if (redirect.duplicates && !is_digits(redirect.target.text) && redirect.target.text != "-")
            redirect.duplicates = false;
        if (redirect.kind == Redirect::Kind::HereDocument) {
            redirect.body = take_here_document(redirect.target);
            m_command.has_here_document = true;
        }
        m_command.redirects.push_back(std::move(redirect));
        return;
    }
    for (auto& one : words) {
        if (m_command.words.size() >= MAX_WORDS) {
            m_command.overflow = true;
            return;
        }
        m_command.words.push_back(std::move(one));
    }
}

bool Scanner::finish()
{
    end_word();
    m_redirect.reset();
    return !m_command.words.empty() || !m_command.redirects.empty() || m_command.overflow;
}

size_t Scanner::scan_single_quoted(size_t at)
{
    size_t end = m_text.find('\'', at + 1);
    if (end == std::string_view::npos)
        end = m_text.size();
    for (size_t i = at + 1; i < end; ++i)
        add(m_text[i], QUOTED);
    m_in_word = true;
    m_word.quoted = true;
    return std::min(end + 1, m_text.size());
}

size_t Scanner::scan_ansi_c(size_t at)
{
    size_t i = at + 2;
    while (i < m_text.size() && m_text[i] != '\'') {
        if (m_text[i] == '\\' && i + 1 < m_text.size())
            ++i;
        ++i;
    }
    auto decoded = shell_text::decode_ansi_c(m_text.substr(at + 2, std::min(i, m_text.size()) - (at + 2)));
    for (char c : decoded)
        add(c, QUOTED);
    m_in_word = true;
    m_word.quoted = true;
    return std::min(i + 1, m_text.size());
}

size_t Scanner::scan_double_quoted(std::string_view text, size_t at, bool stop_at_quote, bool here_document)
{
    m_in_word = true;
    m_word.quoted = true;
    size_t i = at;
    std::string_view const escapable = here_document ? "$`\\\n" : "$`\"\\\n";
    while (i < text.size()) {
        char c = text[i];
        if (stop_at_quote && c == '"')
            return i + 1;
        if (c == '\\' && i + 1 < text.size() && escapable.find(text[i + 1]) != std::string_view::npos) {
            if (text[i + 1] != '\n')
                add(text[i + 1], QUOTED);
            i += 2;
        } else if (c == '$') {
            i = scan_dollar(text, i, true);
        } else if (c == '`') {
            i = scan_backquote(text, i, true);
        } else {
            add(c, QUOTED);
            ++i;
        }
    }
    return text.size();
}

size_t Scanner::scan_dollar(std::string_view text, size_t at, bool quoted)
{
    size_t const after = at + 1;
    if (after >= text.size()) {
        add('$', quoted ? QUOTED : LITERAL);
        return after;
    }
    char next = text[after];
    if (next == '(') {
        if (after + 1 < text.size() && text[after + 1] == '(') {
            // Arithmetic gives a number; substitutions inside it still run.
            size_t close = closing_pair(text, after + 2);
            m_reader.substitute(text.substr(after + 2, close - (after + 2)), m_depth, m_scope);
            add_expansion("0", quoted);
            return std::min(close + 2, text.size());
        }
        size_t close = closing_pair(text, after + 1);
        add_command_output(m_reader.substitute(text.substr(after + 1, close - (after + 1)), m_depth, m_scope), quoted);
        return std::min(close + 1, text.size());
    }
    if (next == '{') {
        size_t close = closing_pair(text, after + 1, '{', '}');
        auto content = text.substr(after + 1, close - (after + 1));
        size_t const end = std::min(close + 1, text.size());
        if (is_name(content)) {
            add_lookup(content, text.substr(at, end - at), quoted);
        } else if (content.size() > 1 && content[0] == '#' && content.find_first_of("$`(") == std::string_view::npos) {
            add_expansion("0", quoted);
        } else {
            // ${x:-word}, ${!x}, ${x/a/b}, positional parameters and the like: the value
            // is not known, but substitutions in the word still run.
            size_t name_end = 0;
            while (name_end < content.size() && is_name_char(content[name_end]))
                ++name_end;
            if (name_end > 0 && name_end + 1 < content.size()
                && (content.substr(name_end, 1) == "=" || content.substr(name_end, 2) == ":="))
                m_reader.set_variable(m_scope, content.substr(0, name_end), std::nullopt, true);
            if (content.find_first_of("$`") != std::string_view::npos)
                m_reader.substitute(content, m_depth, m_scope);
            add_unknown();
        }
        return end;
    }
    if (is_name_start(next)) {
        size_t end = after;
        while (end < text.size() && is_name_char(text[end]))
            ++end;
        add_lookup(text.substr(after, end - after), text.substr(at, end - at), quoted);
        return end;
    }
    if (next == '0') {
        // The shell's own name: a shell.
        add_expansion("bash", quoted);
        return after + 1;
    }
    if ((next >= '1' && next <= '9') || next == '@' || next == '*' || next == '_' || next == '-') {
        add_unknown();
        return after + 1;
    }
    if (next == '#') {
        add_expansion("0", quoted);
        return after + 1;
    }
    if (next == '?' || next == '$' || next == '!') {
        for (char c : text.substr(at, 2))
            add(c, QUOTED);
        return after + 1;
    }
    add('$', quoted ? QUOTED : LITERAL);
    return after;
}

size_t Scanner::scan_backquote(std::string_view text, size_t at, bool quoted)
{
    std::string inner;
    size_t i = at + 1;
    for (; i < text.size() && text[i] != '`'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()
            && (text[i + 1] == '`' || text[i + 1] == '\\' || text[i + 1] == '$')) {
            ++i;
        }
        inner += text[i];
    }
    add_command_output(m_reader.substitute(inner, m_depth, m_scope), quoted);
    return std::min(i + 1, text.size());
}

size_t Scanner::scan_redirect(size_t at)
{
    Redirect redirect;
    // "2>", "0<": the digits named the descriptor, they were no word.
    if (m_in_word && is_digits(m_word.text) && m_word.marks.find_first_not_of(LITERAL) == std::string::npos
        && !m_word.unknown) {
        redirect.descriptor = std::stoi(m_word.text.substr(0, 4));
        m_word = {};
        m_in_word = false;
    }
    end_word();
    auto rest = m_text.substr(at);
    size_t length = 1;
    if (rest.starts_with("<<<")) {
        redirect.kind = Redirect::Kind::HereString;
        length = 3;
    } else if (rest.starts_with("<<-")) {
        redirect.kind = Redirect::Kind::HereDocument;
        m_strip_tabs = true;
        length = 3;
    } else if (rest.starts_with("<<")) {
        redirect.kind = Redirect::Kind::HereDocument;
        m_strip_tabs = false;
        length = 2;
    } else if (rest.starts_with("<>")) {
        redirect.kind = Redirect::Kind::Input;
        length = 2;
    } else if (rest.starts_with("<&")) {
        redirect.kind = Redirect::Kind::Input;
        redirect.duplicates = true;
        length = 2;
    } else if (rest.starts_with("<")) {
        redirect.kind = Redirect::Kind::Input;
    } else {
        redirect.kind = Redirect::Kind::Output;
        redirect.appends = rest.starts_with(">>");
        length = rest.starts_with(">>") || rest.starts_with(">|") ? 2 : 1;
        if (rest.starts_with(">&")) {
            redirect.duplicates = true;
            length = 2;
        }
    }
    m_redirect = std::move(redirect);
    return at + length;
}

Bytes Scanner::take_here_document(Word const& delimiter)
{
    size_t start = m_resume_at;
    if (m_bodies_after == std::string_view::npos) {
        m_bodies_after = m_text.find('\n', m_at);
        if (m_bodies_after == std::string_view::npos) {
            m_bodies_after = m_text.size();
            m_resume_at = m_text.size();
            return std::string();
        }
        start = m_bodies_after + 1;
    }
    std::string body;
    size_t at = start;
    while (at < m_text.size()) {
        size_t end = m_text.find('\n', at);
        if (end == std::string_view::npos)
            end = m_text.size();
        auto line = m_text.substr(at, end - at);
        if (m_strip_tabs)
            line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
        at = std::min(end + 1, m_text.size());
        if (line == delimiter.text)
            break;
        body.append(line).push_back('\n');
        if (body.size() > MAX_VALUE)
            return std::nullopt;
    }
    m_resume_at = at;
    return delimiter.quoted ? Bytes(std::move(body)) : expand_here_document(body);
}

Bytes Scanner::expand_here_document(std::string_view body)
{
    Word saved = std::move(m_word);
    bool const saved_in_word = m_in_word;
    m_word = {};
    scan_double_quoted(body, 0, false, true);
    Bytes expanded = m_word.unknown ? std::nullopt : Bytes(std::move(m_word.text));
    m_word = std::move(saved);
    m_in_word = saved_in_word;
    return expanded;
}

std::optional<Simple> Scanner::next()
{
    m_command = {};
    m_command.begin = m_at;
    auto done = [&] {
        m_command.end = m_at;
        return std::exchange(m_command, {});
    };
    while (m_at < m_text.size()) {
        char c = m_text[m_at];
        char const following = m_at + 1 < m_text.size() ? m_text[m_at + 1] : '\0';
        if (c == '\n') {
            end_word();
            if (m_at == m_bodies_after) {
                m_at = m_resume_at;
                m_bodies_after = std::string_view::npos;
                m_resume_at = std::string_view::npos;
            } else {
                ++m_at;
            }
            if (finish())
                return done();
        } else if (is_blank(c)) {
            end_word();
            ++m_at;
        } else if (c == '&' && following == '>') {
            // "&>" and "&>>" send both streams to a file.
            end_word();
            Redirect redirect;
            redirect.kind = Redirect::Kind::Output;
            redirect.appends = m_text.substr(m_at).starts_with("&>>");
            m_redirect = std::move(redirect);
            m_at += m_text.substr(m_at).starts_with("&>>") ? 3 : 2;
        } else if (c == '|') {
            end_word();
            bool const pipe = following != '|';
            m_at += following == '|' || following == '&' ? 2 : 1;
            // "(…) | sh": the pipe carries the output of the group that just closed.
            if (finish() || pipe) {
                m_command.piped = pipe;
                return done();
            }
        } else if (c == '(' && m_in_word && !m_word.text.empty() && m_word.marks.back() == LITERAL
            && std::string_view("@!+*?").find(m_word.text.back()) != std::string_view::npos) {
            // An extended pattern: @(…), !(…), +(…), *(…), ?(…).
            size_t close = closing_pair(m_text, m_at + 1);
            for (size_t i = m_at; i <= std::min(close, m_text.size() - 1); ++i)
                add(m_text[i], LITERAL);
            m_at = std::min(close + 1, m_text.size());
        } else if (c == '(' && m_in_word && !m_word.text.empty() && m_word.text.back() == '='
            && m_word.marks.back() == LITERAL) {
            // An array assignment: its elements are no command, their value is not kept.
            size_t close = closing_pair(m_text, m_at + 1);
            m_reader.substitute(m_text.substr(m_at + 1, close - (m_at + 1)), m_depth, m_scope);
            add_unknown();
            m_at = std::min(close + 1, m_text.size());
        } else if (c == ';' || c == '&' || c == '(' || c == ')') {
            end_word();
            ++m_at;
            if (finish())
                return done();
        } else if (c == '#' && !m_in_word) {
            while (m_at < m_text.size() && m_text[m_at] != '\n')
                ++m_at;
        } else if (c == '\\') {
            if (following == '\n') {
                m_at += 2;
                continue;
            }
            if (m_at + 1 < m_text.size())
                add(following, QUOTED);
            m_word.quoted = true;
            m_in_word = true;
            m_at += 2;
        } else if (c == '\'') {
            m_at = scan_single_quoted(m_at);
        } else if (c == '$' && following == '\'') {
            m_at = scan_ansi_c(m_at);
        } else if (c == '$' && following == '"') {
            m_at = scan_double_quoted(m_text, m_at + 2, true, false);
        } else if (c == '"') {
            m_at = scan_double_quoted(m_text, m_at + 1, true, false);
        } else if (c == '$') {
            m_at = scan_dollar(m_text, m_at, false);
        } else if (c == '`') {
            m_at = scan_backquote(m_text, m_at, false);
        } else if ((c == '<' || c == '>') && following == '(') {
            // A process substitution: a path whose reader gets the command's output.
            size_t close = closing_pair(m_text, m_at + 2);
            auto output = m_reader.substitute(m_text.substr(m_at + 2, close - (m_at + 2)), m_depth, m_scope);
            for (char p : std::string_view("/dev/fd/63"))
                add(p, QUOTED);
            m_word.has_stream = c == '<';
            m_word.stream = c == '<' ? std::move(output) : std::nullopt;
            m_at = std::min(close + 1, m_text.size());
        } else if (c == '<' || c == '>') {
            m_at = scan_redirect(m_at);
        } else {
            add(c, LITERAL);
            ++m_at;
        }
    }
    if (finish())
        return done();
    return std::nullopt;
}

} // namespace zephrin::agent::command_reading
