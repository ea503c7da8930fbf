#include "base/cores.h"

#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

namespace velmoria {
namespace {

// The count follows the affinity mask (as taskset sets it), not the host.
TEST(UsableCoresTest, CountsTheProcessorsOfTheAffinityMask) {
  std::thread([] {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(UsableCores(), static_cast<unsigned>(CPU_COUNT(&all)));
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(UsableCores(), 1u);
  }).join();  // the mask was the thread's own: it ends with the thread
}

}  // namespace
}  // namespace velmoria
