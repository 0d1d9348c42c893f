#include "core/runtime.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace oxel {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void BlockingPool::submit(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size() || threads_.size() >= max_threads_) {
    cv_.notify_one();
  } else {
    threads_.emplace_back([this] { worker(); });
  }
}

void BlockingPool::start_all() {
  std::lock_guard lock(mutex_);
  while (threads_.size() < max_threads_) threads_.emplace_back([this] { worker(); });
}

std::size_t BlockingPool::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
    }
    job = nullptr;  // release what the job held before waiting again
    lock.lock();
  }
}

namespace {

std::size_t worker_count(std::size_t requested) {
  if (requested > 0) return requested;
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t max_blocking_threads)
    : workers_(worker_count(workers)),
      background_(std::min<std::size_t>(max_blocking_threads, kBackgroundThreads)),
      blocking_(max_blocking_threads) {
  // Started here, not by the dispatcher at its lowered priority: the jobs run at the
  // program's, so a busy processor delays them without starving them past their
  // time limits.
  background_.start_all();
  dispatcher_ = std::thread([this] { dispatch_background(); });
}

Runtime::~Runtime() {
  workers_.stop();
  workers_.join();
  background_jobs_.stopping = true;
  background_jobs_.signal.fetch_add(1, std::memory_order_release);
  background_jobs_.signal.notify_one();
  dispatcher_.join();
  // `blocking_` goes first (declared last): running jobs end, queued ones are
  // dropped; then the background pool, then what was handed over too late.
}

Runtime::BackgroundQueue::~BackgroundQueue() {
  for (BackgroundJob* job = take(); job != nullptr;) delete std::exchange(job, job->next);
}

Runtime::BackgroundJob* Runtime::BackgroundQueue::take() {
  return head.exchange(nullptr, std::memory_order_acquire);
}

void Runtime::spawn_background(std::function<void()> job) {
  auto* node = new BackgroundJob{std::move(job), background_jobs_.head.load(std::memory_order_relaxed)};
  while (!background_jobs_.head.compare_exchange_weak(node->next, node, std::memory_order_release,
                                                      std::memory_order_relaxed)) {
  }
  background_jobs_.signal.fetch_add(1, std::memory_order_release);
  background_jobs_.signal.notify_one();
}

void Runtime::dispatch_background() {
  // Nice 19: woken, it does not take the processor from the thread that woke it.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  std::uint32_t seen = 0;
  for (;;) {
    background_jobs_.signal.wait(seen, std::memory_order_acquire);
    seen = background_jobs_.signal.load(std::memory_order_acquire);
    if (background_jobs_.stopping) return;
    // The list holds the newest first.
    BackgroundJob* fifo = nullptr;
    for (BackgroundJob* job = background_jobs_.take(); job != nullptr;) {
      BackgroundJob* next = job->next;
      job->next = fifo;
      fifo = job;
      job = next;
    }
    while (fifo != nullptr) {
      background_.submit(std::move(fifo->job));
      delete std::exchange(fifo, fifo->next);
    }
  }
}

void Runtime::spawn(std::function<void()> task) {
  asio::post(workers_, [task = std::move(task)] {
    try {
      task();
    } catch (...) {
    }
  });
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(workers_, std::move(task), [](std::exception_ptr) {});
}

void Runtime::spawn_blocking(std::function<void()> job) { blocking_.submit(std::move(job)); }

asio::awaitable<void> Runtime::sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace oxel
