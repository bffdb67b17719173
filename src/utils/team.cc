// Teams that survive fork().
//
// GNU OpenMP keeps the threads of a team in a pool that belongs to the
// thread that started the team, and reuses them for that thread's next
// team. fork() copies only the calling thread, so in a child of a thread
// that had started a team the pool lists threads that do not exist, and the
// next team started from that thread waits for them forever. Threads that
// never started a team, and all threads made in the child, have no pool yet
// and are safe.
//
// A thread whose pool was made in another process therefore never starts a
// team itself: it hands members 1..k-1 to a relay thread made in its own
// process, which starts the team from its own, valid pool, and runs member 0
// itself as usual, so that work tied to the calling thread (the search's
// filing calls into Python for progress lines) stays there. The cost falls
// on such children only: one relay thread, made on their first team and kept
// for the life of the process, and a hand-over per team (a mutex and a
// condition variable wake-up, microseconds). Teams keep their size, and
// results never depend on which thread runs a member.
#include "utils/team.h"

#include <omp.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace larkspan::team {

namespace {

using detail::Member;

// The process in which this thread started its first team; 0 for none.
thread_local pid_t pool_process = 0;
// Set while this thread runs a team member outside an OpenMP region (on a
// relay's caller, or alone on a relay): teams started meanwhile are nested.
thread_local bool in_member = false;

bool nested() { return in_member || omp_in_parallel(); }

void run_flagged(Member m, size_t t) {
    bool outer = in_member;
    in_member = true;
    m.call(m.body, t);
    in_member = outer;
}

// Starts, on its own thread, the members 1..n-1 of one team at a time.
class Relay {
  public:
    Relay() {
        std::thread([this] { serve(); }).detach();
    }

    void start(size_t n, Member m) {
        std::lock_guard<std::mutex> lock(mu_);
        n_ = n, member_ = m, busy_ = true;
        cv_.notify_all();
    }

    void wait() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !busy_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    size_t n_ = 0;
    Member member_{};
    bool busy_ = false;

    [[noreturn]] void serve() {
        for (;;) {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [&] { return busy_; });
            size_t n = n_;
            Member m = member_;
            lock.unlock();
            if (n == 2) {
                run_flagged(m, 1);
            } else {
#pragma omp parallel num_threads(static_cast <int>(n - 1))
                m.call(m.body, static_cast<size_t>(omp_get_thread_num()) + 1);
            }
            lock.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }
};

// This thread's relay in process `pid`, made on first use; nullptr when no
// thread can be made. A relay inherited through fork() has no thread: it is
// left alone (its lock may be in any state) and replaced.
Relay *relay_in(pid_t pid) {
    thread_local pid_t relay_process = 0;
    thread_local Relay *relay = nullptr;
    if (relay_process != pid) {
        try {
            relay = new Relay();  // lives as long as the process: its thread never ends
        } catch (...) {
            return nullptr;
        }
        relay_process = pid;
    }
    return relay;
}

}  // namespace

size_t max_threads() { return nested() ? 1 : static_cast<size_t>(omp_get_max_threads()); }

void detail::run(size_t nthreads, Member m) {
    if (nthreads < 2) {
        m.call(m.body, 0);
        return;
    }
    if (nested()) {
        run_flagged(m, 0);
        return;
    }
    pid_t pid = getpid();
    if (pool_process == 0 || pool_process == pid) {
        pool_process = pid;
#pragma omp parallel num_threads(static_cast <int>(nthreads))
        m.call(m.body, static_cast<size_t>(omp_get_thread_num()));
        return;
    }
    Relay *relay = relay_in(pid);
    if (relay) relay->start(nthreads, m);
    run_flagged(m, 0);
    if (relay) relay->wait();
}

}  // namespace larkspan::team
