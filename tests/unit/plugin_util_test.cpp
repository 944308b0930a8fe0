// The production pause: a handled signal arriving every 20 ms on the
// pausing thread neither cuts it short nor makes it return early.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "plugin_util.h"

namespace {

std::atomic<int> g_caught{0};

void CountSignal(int) { g_caught.fetch_add(1, std::memory_order_relaxed); }

double Monotonic()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(DefaultSleep, HandledSignalsDoNotCutAPauseShort)
{
    // Without SA_RESTART every signal interrupts the pause with EINTR. The
    // handler stays installed: a signal still in flight at the end is harmless.
    struct sigaction sa = {};
    sa.sa_handler = CountSignal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
    const pthread_t pausing = pthread_self();
    std::atomic<bool> done{false};
    std::thread pest([&] {
        const timespec tick = {0, 20 * 1000 * 1000};
        while (!done.load())
            if (pthread_kill(pausing, SIGUSR1) == 0)
                nanosleep(&tick, nullptr);
    });
    g_caught = 0;
    double start = Monotonic();
    EXPECT_EQ(gPlugin_sleep(2), 0u);
    double took = Monotonic() - start;
    done = true;
    pest.join();
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 3.0) << "nor is it stretched";
    EXPECT_GE(g_caught.load(), 10) << "the signals did arrive during the pause";
}

}  // namespace
