// tarvex3 engine: the worker threads behind parallel loops (pool.hpp).
#include "pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "tarvex3/limits.hpp"

namespace tarvex3 {
namespace detail {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Set on a thread while it runs chunks of a loop: a loop started inside one
// runs on that thread alone (never waits for workers busy with the outer one).
thread_local bool t_in_loop = false;

struct InLoop {
    InLoop() { t_in_loop = true; }
    ~InLoop() { t_in_loop = false; }
};

// How long a worker stays awake after a loop, waiting for the next one.
constexpr auto kSpin = std::chrono::microseconds(50);

struct Job {
    void (*chunk)(void*, std::int64_t) = nullptr;
    void* ctx = nullptr;
    std::int64_t chunks = 0;
    std::atomic<std::int64_t> next{0};
    int helpers_wanted = 0;     // workers that may join
    int helpers = 0;            // workers that joined (under the pool mutex)
    std::atomic<int> running{0};  // workers still inside the loop
    bool closed = false;        // no worker joins any more (under the pool mutex)

    void work() {
        InLoop in_loop;
        for (std::int64_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) chunk(ctx, c);
    }
};

class Pool {
public:
    ~Pool() {
        {
            std::lock_guard<std::mutex> lk(m_);
            stop_ = true;
            generation_.fetch_add(1);
        }
        work_cv_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    void run(std::int64_t chunks, int threads, void (*chunk)(void*, std::int64_t), void* ctx) {
        std::unique_lock<std::mutex> busy(run_mutex_, std::try_to_lock);
        if (!busy.owns_lock()) {  // another thread's loop holds the workers: run this one here
            InLoop in_loop;
            for (std::int64_t c = 0; c < chunks; ++c) chunk(ctx, c);
            return;
        }
        int helpers = static_cast<int>(std::min<std::int64_t>(threads - 1, chunks - 1));
        // On a busy machine some helper gets descheduled while it holds a
        // chunk, and the loop waits a whole time slice for it. Helpers are
        // then cut back (halved at each such loop) and won back one at a time
        // after runs of loops without. With none allowed, a loop now and then
        // tries one again, less often after each try that failed.
        if (helpers > allowed_) helpers = allowed_ > 0 ? allowed_ : (++probe_ >= probe_every_ ? 1 : 0);
        if (helpers <= 0) {
            InLoop in_loop;
            for (std::int64_t c = 0; c < chunks; ++c) chunk(ctx, c);
            return;
        }
        grow(helpers);
        Job job;
        job.chunk = chunk;
        job.ctx = ctx;
        job.chunks = chunks;
        job.helpers_wanted = helpers;
        int sleeping;
        {
            std::lock_guard<std::mutex> lk(m_);
            job_ = &job;
            generation_.fetch_add(1, std::memory_order_release);
            sleeping = sleeping_;
        }
        if (sleeping > 0) {
            if (sleeping <= helpers)
                work_cv_.notify_all();
            else
                for (int i = 0; i < helpers; ++i) work_cv_.notify_one();
        }
        const auto t0 = std::chrono::steady_clock::now();
        job.work();
        const auto t1 = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lk(m_);
            job.closed = true;
            job_ = nullptr;
        }
        // Workers that joined finish the chunk they hold: spin briefly, then sleep.
        const auto until = std::chrono::steady_clock::now() + kSpin;
        while (job.running.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < until)
            cpu_relax();
        if (job.running.load(std::memory_order_acquire) > 0) {
            std::unique_lock<std::mutex> lk(m_);
            done_cv_.wait(lk, [&] { return job.running.load(std::memory_order_acquire) == 0; });
        }
        const auto waited = std::chrono::steady_clock::now() - t1;
        const bool probe = allowed_ == 0;
        if (probe) probe_ = 0;
        if (waited > (t1 - t0) / 2 + std::chrono::microseconds(30)) {
            allowed_ = helpers / 2;
            good_ = 0;
            if (probe) probe_every_ = std::min(probe_every_ * 2, 4096u);
        } else if (probe) {
            allowed_ = 1;
            probe_every_ = 32;
        } else if (helpers >= allowed_ && ++good_ >= 16) {
            good_ = 0;
            allowed_ = std::min(allowed_ + 1, kMaxHelpers);
        }
    }

private:
    void grow(int helpers) {
        while (static_cast<int>(workers_.size()) < helpers) workers_.emplace_back([this] { loop(); });
    }

    void loop() {
        std::uint64_t seen = generation_.load(std::memory_order_acquire);
        for (;;) {
            // Wait for a new loop: spin a little, then sleep.
            const auto until = std::chrono::steady_clock::now() + kSpin;
            while (generation_.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until)
                for (int i = 0; i < 64; ++i) cpu_relax();
            Job* job = nullptr;
            {
                std::unique_lock<std::mutex> lk(m_);
                if (generation_.load(std::memory_order_relaxed) == seen) {
                    ++sleeping_;
                    work_cv_.wait(lk, [&] { return generation_.load(std::memory_order_relaxed) != seen; });
                    --sleeping_;
                }
                seen = generation_.load(std::memory_order_relaxed);
                if (stop_) return;
                job = job_;
                if (job == nullptr || job->closed || job->helpers >= job->helpers_wanted) continue;
                ++job->helpers;
                job->running.fetch_add(1, std::memory_order_relaxed);
            }
            job->work();
            if (job->running.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                // The caller may be asleep waiting for the last worker.
                std::lock_guard<std::mutex> lk(m_);
                done_cv_.notify_all();
            }
        }
    }

    static constexpr int kMaxHelpers = 1 << 20;
    // Under run_mutex_: helpers a loop may use now, and the counts that move it.
    int allowed_ = kMaxHelpers;
    int good_ = 0;
    unsigned probe_ = 0, probe_every_ = 32;
    std::mutex run_mutex_;  // one loop on the pool at a time
    std::mutex m_;
    std::condition_variable work_cv_, done_cv_;
    std::atomic<std::uint64_t> generation_{0};
    Job* job_ = nullptr;
    int sleeping_ = 0;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

// Created on first use and never destroyed: workers may still be asleep in it
// when the process exits, and a child made by fork() has none of its threads,
// so it starts a fresh pool (the old one is left as it was, unused).
Pool* g_pool = nullptr;
std::once_flag g_pool_once;

void after_fork_in_child() { g_pool = new Pool(); }

Pool& pool() {
    std::call_once(g_pool_once, [] {
        g_pool = new Pool();
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
    });
    return *g_pool;
}

}  // namespace

void pool_run(std::int64_t chunks, int threads, void (*chunk)(void*, std::int64_t), void* ctx) {
    if (threads <= 1 || chunks <= 1 || t_in_loop) {
        for (std::int64_t c = 0; c < chunks; ++c) chunk(ctx, c);
        return;
    }
    pool().run(chunks, threads, chunk, ctx);
}

int hardware_threads() {
    static const int n = [] {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0) {
            const int c = CPU_COUNT(&set);
            if (c > 0) return c;
        }
        const unsigned h = std::thread::hardware_concurrency();
        return h > 0 ? static_cast<int>(h) : 1;
    }();
    return n;
}

cplx* thread_buffer() {
    struct Free {
        void operator()(cplx* p) const { std::free(p); }
    };
    thread_local std::unique_ptr<cplx, Free> buf;
    if (!buf) {
        void* p = std::aligned_alloc(64, sizeof(cplx) << kBlockQubits);
        if (p == nullptr) throw std::bad_alloc();
        buf.reset(static_cast<cplx*>(p));
    }
    return buf.get();
}

}  // namespace detail
}  // namespace tarvex3
