// Two threads kept on one CPU while a SharedCpu lives, and given back the
// CPUs they had after: on the test's own threads, read back with
// sched_getaffinity.
#include "cpu_sets.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sched.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

using testcpu::Allow;
using testcpu::CpusOf;

// A thread of this process that waits until it is told to end.
class Partner {
public:
    Partner()
        : m_thread([this] {
              m_tid = static_cast<pid_t>(GetCurrentThreadId());
              std::unique_lock<std::mutex> lock(m_mutex);
              m_started = true;
              m_cv.notify_all();
              m_cv.wait(lock, [this] { return m_end; });
          }) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_started; });
    }
    ~Partner() { End(); }
    void End() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_end = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    pid_t Tid() const { return m_tid; }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_started = false;
    bool m_end = false;
    std::atomic<pid_t> m_tid{0};
    std::thread m_thread;
};

class SharedCpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_self = static_cast<pid_t>(GetCurrentThreadId());
        m_before = CpusOf(m_self);
        if (m_before.size() < 2)
            GTEST_SKIP() << "needs two CPUs to choose from";
    }
    void TearDown() override { Allow(m_self, m_before); }
    pid_t m_self = 0;
    std::set<int> m_before;
};

TEST_F(SharedCpuTest, BothRunOnTheMakersCpuWhileItLivesAndGetTheirOwnCpusBackAfter) {
    Partner partner;
    const int other = *m_before.rbegin();
    // The partner is allowed every CPU; the maker two of them, so each has its
    // own set to get back.
    ASSERT_TRUE(Allow(m_self, {*m_before.begin(), other}));
    const std::set<int> selfBefore = CpusOf(m_self);
    const std::set<int> partnerBefore = CpusOf(partner.Tid());
    {
        const platform::SharedCpu shared(static_cast<DWORD>(partner.Tid()));
        ASSERT_TRUE(shared.Holds());
        const std::set<int> self = CpusOf(m_self);
        ASSERT_EQ(self.size(), 1u);
        EXPECT_EQ(*self.begin(), sched_getcpu());
        EXPECT_EQ(CpusOf(partner.Tid()), self);
    }
    EXPECT_EQ(CpusOf(m_self), selfBefore);
    EXPECT_EQ(CpusOf(partner.Tid()), partnerBefore);
}

TEST_F(SharedCpuTest, NothingChangesWhereThePartnerMayNotGoOrIsNoPartner) {
    Partner partner;
    const int first = *m_before.begin();
    const int last = *m_before.rbegin();
    ASSERT_TRUE(Allow(m_self, {first}));
    ASSERT_TRUE(Allow(partner.Tid(), {last}));
    {
        const platform::SharedCpu shared(static_cast<DWORD>(partner.Tid()));
        EXPECT_FALSE(shared.Holds());
        EXPECT_EQ(CpusOf(m_self), std::set<int>{first});
        EXPECT_EQ(CpusOf(partner.Tid()), std::set<int>{last});
    }
    EXPECT_EQ(CpusOf(partner.Tid()), std::set<int>{last});
    ASSERT_TRUE(Allow(m_self, m_before));

    // Itself, nobody, and a thread of another process (the parent of this
    // one, or init) are left alone.
    for (const DWORD id : {static_cast<DWORD>(m_self), DWORD{0}, static_cast<DWORD>(getppid())}) {
        const std::set<int> other = CpusOf(static_cast<pid_t>(id));
        const platform::SharedCpu shared(id);
        EXPECT_FALSE(shared.Holds()) << id;
        EXPECT_EQ(CpusOf(m_self), m_before) << id;
        if (id != 0) {
            EXPECT_EQ(CpusOf(static_cast<pid_t>(id)), other) << id;
        }
    }
}

TEST_F(SharedCpuTest, APartnerThatEndedMeanwhileLeavesTheMakerItsCpus) {
    Partner partner;
    const pid_t tid = partner.Tid();
    {
        const platform::SharedCpu shared(static_cast<DWORD>(tid));
        ASSERT_TRUE(shared.Holds());
        partner.End();
    }
    EXPECT_EQ(CpusOf(m_self), m_before);
}

} // namespace
