#pragma once

#include "records/session.h"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

namespace zephrin::agent {

// A conversation as a read-only sequence of shared messages. A copy shares every
// message, and append() leaves the messages before the new one shared, so handing the
// history to readers after each change costs the same for the first message as for the
// ten-thousandth: at most one block's pointers and one pointer per full block are copied,
// never a message. A message never changes once it is in a log; a log that must differ
// earlier on is built anew. A log is a value: one object is not for two threads at once
// when one of them appends, but its copies are independent of each other and of it.
class MessageLog {
public:
    using Shared = std::shared_ptr<records::ChatMessage const>;
    static constexpr size_t BLOCK_MESSAGES = 256;

    class Iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = records::ChatMessage;
        using difference_type = std::ptrdiff_t;
        using pointer = records::ChatMessage const*;
        using reference = records::ChatMessage const&;

        Iterator() = default;
        Iterator(MessageLog const* log, size_t index)
            : m_log(log)
            , m_index(index)
        {
        }

        reference operator*() const { return (*m_log)[m_index]; }
        pointer operator->() const { return &(*m_log)[m_index]; }
        reference operator[](difference_type offset) const { return *(*this + offset); }
        Iterator& operator++()
        {
            ++m_index;
            return *this;
        }
        Iterator operator++(int)
        {
            auto before = *this;
            ++m_index;
            return before;
        }
        Iterator& operator--()
        {
            --m_index;
            return *this;
        }
        Iterator operator--(int)
        {
            auto before = *this;
            --m_index;
            return before;
        }
        Iterator& operator+=(difference_type offset)
        {
            m_index = static_cast<size_t>(static_cast<difference_type>(m_index) + offset);
            return *this;
        }
        Iterator& operator-=(difference_type offset) { return *this += -offset; }
        friend Iterator operator+(Iterator it, difference_type offset) { return it += offset; }
        friend Iterator operator+(difference_type offset, Iterator it) { return it += offset; }
        friend Iterator operator-(Iterator it, difference_type offset) { return it -= offset; }
        friend difference_type operator-(Iterator const& a, Iterator const& b)
        {
            return static_cast<difference_type>(a.m_index) - static_cast<difference_type>(b.m_index);
        }
        friend bool operator==(Iterator const& a, Iterator const& b) { return a.m_index == b.m_index; }
        friend auto operator<=>(Iterator const& a, Iterator const& b) { return a.m_index <=> b.m_index; }

    private:
        MessageLog const* m_log = nullptr;
        size_t m_index = 0;
    };

    MessageLog() = default;
    MessageLog(std::initializer_list<records::ChatMessage> messages)
    {
        for (auto const& message : messages)
            append(message);
    }

    size_t size() const { return m_blocks.size() * BLOCK_MESSAGES + m_tail.size(); }
    bool empty() const { return size() == 0; }

    records::ChatMessage const& operator[](size_t index) const { return *shared(index); }
    records::ChatMessage const& front() const { return *shared(0); }
    records::ChatMessage const& back() const { return *shared(size() - 1); }
    Shared const& shared(size_t index) const
    {
        size_t block = index / BLOCK_MESSAGES;
        if (block < m_blocks.size())
            return (*m_blocks[block])[index % BLOCK_MESSAGES];
        return m_tail[index - m_blocks.size() * BLOCK_MESSAGES];
    }

    Iterator begin() const { return { this, 0 }; }
    Iterator end() const { return { this, size() }; }

    void append(Shared message)
    {
        m_tail.push_back(std::move(message));
        if (m_tail.size() < BLOCK_MESSAGES)
            return;
        auto block = std::make_shared<Block>();
        std::move(m_tail.begin(), m_tail.end(), block->begin());
        m_blocks.push_back(std::move(block));
        m_tail.clear();
    }
    void append(records::ChatMessage message)
    {
        append(std::make_shared<records::ChatMessage const>(std::move(message)));
    }

    // The messages as a vector of their own (one copy of each).
    std::vector<records::ChatMessage> to_vector() const { return { begin(), end() }; }

private:
    using Block = std::array<Shared, BLOCK_MESSAGES>;

    std::vector<std::shared_ptr<Block const>> m_blocks;
    std::vector<Shared> m_tail;
};

} // namespace zephrin::agent
