#pragma once

namespace zephrin::test_support {

// A local of a coroutine's frame that counts the frames alive, so a test can tell that
// a frame was destroyed (or that it was not).
class FrameProbe {
public:
    explicit FrameProbe(int& alive)
        : m_alive(alive)
    {
        ++m_alive;
    }
    FrameProbe(FrameProbe const&) = delete;
    FrameProbe& operator=(FrameProbe const&) = delete;
    ~FrameProbe() { --m_alive; }

private:
    int& m_alive;
};

} // namespace zephrin::test_support
