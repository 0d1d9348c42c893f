#include "core/runtime.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <stdexcept>
#include <vector>

#include "support/process.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;

// Coroutine lambdas keep their captures in the lambda object, which is gone once
// spawned; tasks take what they need as parameters instead.
asio::awaitable<void> throwing_task() {
  co_await Runtime::sleep_for(0ms);
  throw std::runtime_error("ends only this task");
}

using Seen = std::tuple<std::optional<int>, std::optional<int>, std::thread::id, std::thread::id>;

asio::awaitable<void> wait_for_jobs(Runtime& rt, std::promise<Seen>& out) {
  std::thread::id job_thread;
  auto value = co_await rt.run_blocking([&] {
    job_thread = std::this_thread::get_id();
    return 42;
  });
  auto failed = co_await rt.run_blocking([]() -> int { throw std::runtime_error("abnormal end"); });
  out.set_value({value, failed, job_thread, std::this_thread::get_id()});
}

asio::awaitable<void> timed_sleep(std::promise<std::chrono::steady_clock::duration>& slept) {
  const auto start = std::chrono::steady_clock::now();
  co_await Runtime::sleep_for(20ms);
  slept.set_value(std::chrono::steady_clock::now() - start);
}

asio::awaitable<void> long_job(Runtime& rt, std::atomic<bool>& started) {
  co_await rt.run_blocking([&] {
    started = true;
    std::this_thread::sleep_for(10ms);
    return 0;
  });
}

TEST(Runtime, SpawnedTasksAndJobsRun) {
  Runtime rt(2);
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) {
    rt.spawn([&] { ++done; });
    rt.spawn_blocking([&] { ++done; });
  }
  rt.spawn(throwing_task());
  rt.spawn([] { throw std::runtime_error("ends only this task"); });
  rt.spawn_blocking([] { throw std::runtime_error("ends only this job"); });
  EXPECT_TRUE(test::wait_until([&] { return done == 20; }));
  rt.spawn_blocking([&] { ++done; });  // the pool survives a throwing job
  EXPECT_TRUE(test::wait_until([&] { return done == 21; }));
}

TEST(Runtime, CoroutineWaitsForBlockingJobAndResumesOnWorker) {
  Runtime rt(1);
  std::promise<std::thread::id> worker_id;
  rt.spawn([&] { worker_id.set_value(std::this_thread::get_id()); });
  const auto worker = worker_id.get_future().get();

  std::promise<Seen> out;
  rt.spawn(wait_for_jobs(rt, out));
  auto [value, failed, job_thread, resumed_on] = out.get_future().get();
  EXPECT_EQ(value, 42);
  EXPECT_EQ(failed, std::nullopt);
  EXPECT_NE(job_thread, worker);
  EXPECT_EQ(resumed_on, worker);
}

TEST(Runtime, SlowBlockingJobsDoNotHoldUpOthers) {
  Runtime rt(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  for (int i = 0; i < 8; ++i) rt.spawn_blocking([released] { released.wait(); });
  std::atomic<bool> quick{false};
  rt.spawn_blocking([&] { quick = true; });
  EXPECT_TRUE(test::wait_until([&] { return quick.load(); }));
  release.set_value();
}

// Every background job starts at once on a thread of its own, at the program's
// priority (a starved request would miss its time limit): two dozen that hang
// hold up none of them, and a job that throws ends only itself.
TEST(Runtime, BackgroundJobsAllStartAtOnceAtTheProgramsPriority) {
  constexpr std::size_t kJobs = 24;
  const int ours = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  Runtime rt(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex mutex;
  std::vector<int> niceness;
  std::set<std::thread::id> threads;
  rt.spawn_background([] { throw std::runtime_error("ends only this job"); });
  for (std::size_t i = 0; i < kJobs; ++i) {
    rt.spawn_background([&, released] {
      {
        std::lock_guard lock(mutex);
        niceness.push_back(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
        threads.insert(std::this_thread::get_id());
      }
      released.wait();
    });
  }
  const bool all_started = test::wait_until([&] {
    std::lock_guard lock(mutex);
    return niceness.size() == kJobs;
  });
  release.set_value();
  ASSERT_TRUE(all_started) << niceness.size() << " of " << kJobs << " jobs started while the others ran";
  EXPECT_EQ(niceness, std::vector<int>(kJobs, ours));
  EXPECT_EQ(threads.size(), kJobs);
  EXPECT_GE(rt.blocking_thread_count(), kJobs);  // kept for the next ones
}

// Thread starts the system refuses, as under a thread or memory limit: the job
// that needed the thread is not kept (it never runs later, when a thread frees
// up), its caller gets the error, and the runtime goes on once threads start again.
TEST(Runtime, JobsWhoseThreadCannotStartAreNotKept) {
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  auto refused = std::make_shared<std::atomic<int>>(0);
  Runtime rt(1, 256, [refuse, refused](std::function<void()> body) {
    if (*refuse) {
      ++*refused;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
  });
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> busy_started{false};
  rt.spawn_blocking([&, released] {
    busy_started = true;
    released.wait();
  });
  ASSERT_TRUE(test::wait_until([&] { return busy_started.load(); }));

  *refuse = true;
  std::atomic<int> refused_ran{0};
  try {
    rt.spawn_blocking([&] { ++refused_ran; });
    ADD_FAILURE() << "no error for a job without a thread";
  } catch (const std::system_error& e) {
    EXPECT_STREQ(e.what(), "Resource temporarily unavailable");
  }
  rt.spawn_background([&] { ++refused_ran; });  // dropped, silently
  ASSERT_TRUE(test::wait_until([&] { return *refused == 2; }));  // the hand-over reached its thread start
  *refuse = false;

  // The busy thread frees up and a new one starts: only the jobs given now run.
  release.set_value();
  std::atomic<int> later{0};
  rt.spawn_blocking([&] { ++later; });
  rt.spawn_blocking([&] { ++later; });
  rt.spawn_background([&] { ++later; });
  EXPECT_TRUE(test::wait_until([&] { return later == 3; }));
  EXPECT_EQ(refused_ran, 0);
}

TEST(Runtime, SleepInsideATask) {
  Runtime rt(1);
  std::promise<std::chrono::steady_clock::duration> slept;
  rt.spawn(timed_sleep(slept));
  EXPECT_GE(slept.get_future().get(), 20ms);
}

TEST(Runtime, ShutdownWithPendingWork) {
  std::atomic<bool> started{false};
  {
    Runtime rt(1);
    rt.spawn(long_job(rt, started));
    // Handed over while the runtime ends, by a blocking job that may outlive the dispatcher.
    rt.spawn_blocking([&rt] {
      for (int i = 0; i < 10000; ++i) rt.spawn_background([] {});
    });
    for (int i = 0; i < 100; ++i) rt.spawn_background([] { std::this_thread::sleep_for(1ms); });
    ASSERT_TRUE(test::wait_until([&] { return started.load(); }));
  }  // must neither hang nor crash, nor leak what was handed over
}

}  // namespace
}  // namespace oxel
