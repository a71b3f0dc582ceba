/*
 * Merges the requested changes with the current environment into a fresh table of "NAME=value"
 * pointers, then swaps that table into environ with one atomic store. Input is checked and
 * repeated names are reduced to their last change before the lock is taken, so a refused call has
 * touched nothing. New texts and tables go into one process-wide store from which nothing is
 * removed, so a pointer read from an older table stays good.
 */
#include "base/process/environment.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_set>
#include <vector>

extern char** environ;

namespace zephrin::process {

namespace {

    // Everything a published table points to, kept to the end of the process. Under
    // lock_environment().
    struct PublishedEnvironment {
        // Node-based: a text keeps its address however many join it.
        std::unordered_set<std::string> texts;
        std::vector<std::unique_ptr<char*[]>> tables;
    };

    PublishedEnvironment& published()
    {
        // Allocated and never deleted, so no static destructor frees the tables while another
        // thread still reads them during exit.
        static auto* kept = new PublishedEnvironment;
        return *kept;
    }

    char* kept_text(std::string text)
    {
        // An equal text already in the set is reused, so switching a variable between two values
        // stores two texts, however often it happens. The set hashes these characters: they must
        // not be written through the returned pointer.
        return const_cast<char*>(published().texts.insert(std::move(text)).first->c_str());
    }

    std::string_view name_of(char const* entry)
    {
        std::string_view text(entry);
        return text.substr(0, text.find('='));
    }

    bool same_texts(char* const* current, std::vector<char*> const& next)
    {
        size_t index = 0;
        for (; current && current[index]; ++index) {
            if (index == next.size())
                return false;
            if (current[index] != next[index] && std::strcmp(current[index], next[index]) != 0)
                return false;
        }
        return index == next.size();
    }

} // namespace

ErrorOr<void> change_environment(std::span<EnvironmentChange const> changes)
{
    // The length is given because a view made from the literal alone would stop at the NUL and
    // hold only "=".
    constexpr std::string_view NAME_STOPS("=\0", 2);
    for (auto const& change : changes) {
        if (change.name.empty() || change.name.find_first_of(NAME_STOPS) != std::string::npos)
            return make_error("an environment variable's name cannot be empty or hold \"=\"", ErrorKind::InvalidInput);
        if (change.value && change.value->find('\0') != std::string::npos)
            return make_error("the value of " + change.name + " holds a NUL", ErrorKind::InvalidInput);
    }
    // The last change of each name.
    std::vector<EnvironmentChange const*> last;
    for (auto const& change : changes) {
        auto same = std::find_if(
            last.begin(), last.end(), [&](EnvironmentChange const* known) { return known->name == change.name; });
        if (same != last.end())
            *same = &change;
        else
            last.push_back(&change);
    }
    auto text_of = [](EnvironmentChange const& change) { return change.name + "=" + *change.value; };

    auto lock = lock_environment();
    char** const current = environ;
    // A variable keeps its place, so an unchanged environment compares equal; a second
    // entry of a changed name goes.
    std::vector<char*> next;
    // Marks the changes whose name was met in the current table. With A=1, B=2, A=3 and the change
    // A=4, the first A becomes A=4, the second is dropped, and the result is A=4, B=2.
    std::vector<bool> placed(last.size(), false);
    for (char** entry = current; entry && *entry; ++entry) {
        auto name = name_of(*entry);
        auto change = std::find_if(
            last.begin(), last.end(), [&](EnvironmentChange const* known) { return known->name == name; });
        if (change == last.end()) {
            next.push_back(*entry);
            continue;
        }
        size_t index = static_cast<size_t>(change - last.begin());
        if (placed[index])
            continue;
        placed[index] = true;
        if ((*change)->value)
            next.push_back(text_of(**change) == *entry ? *entry : kept_text(text_of(**change)));
    }
    for (size_t index = 0; index < last.size(); ++index) {
        // Names not met so far are appended; removing a variable that was not set adds nothing.
        if (!placed[index] && last[index]->value)
            next.push_back(kept_text(text_of(*last[index])));
    }
    if (same_texts(current, next))
        return {};

    auto& tables = published().tables;
    // One slot more than the entries, for the null pointer that ends the table.
    tables.push_back(std::make_unique<char*[]>(next.size() + 1));
    char** table = tables.back().get();
    std::copy(next.begin(), next.end(), table);
    table[next.size()] = nullptr;
    // The table is whole before a reader can find it.
    __atomic_store_n(&environ, table, __ATOMIC_RELEASE);
    return {};
}

} // namespace zephrin::process
