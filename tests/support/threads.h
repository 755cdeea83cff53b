// The number of threads this process has, as the system counts them: what a
// test reads to show that a load starts no thread per connection.
#pragma once

#include <cstddef>

namespace velunara::testing {

// 0 when the system does not say.
std::size_t processThreads();

}  // namespace velunara::testing
