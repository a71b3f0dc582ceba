#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zephrin::test_support {

// While it lives, this process can open no new file descriptor (EMFILE): a file write
// then fails at its first step, for root too, whatever name it would have used. The
// limit is the lowest free descriptor, so every free one lies above it.
class NoNewDescriptors {
public:
    NoNewDescriptors()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest);
        rlimit limited = m_saved;
        limited.rlim_cur = static_cast<rlim_t>(lowest);
        ::setrlimit(RLIMIT_NOFILE, &limited);
    }
    ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    NoNewDescriptors(NoNewDescriptors const&) = delete;
    NoNewDescriptors& operator=(NoNewDescriptors const&) = delete;

private:
    rlimit m_saved {};
};

} // namespace zephrin::test_support
