// Thread teams: the one place where the module starts OpenMP parallel
// regions. Every parallel step (the search's helper threads, the work pool)
// runs through team::run, which keeps them usable in a child made by fork()
// after the parent had already run parallel work (see team.cc).
#pragma once

#include <cstddef>

namespace larkspan::team {

// The threads a team started here may have: one inside a team (nested teams
// run on the member's own thread), otherwise OpenMP's thread count.
size_t max_threads();

namespace detail {

struct Member {
    void (*call)(const void *body, size_t t) noexcept;
    const void *body;
};

void run(size_t nthreads, Member member);

}  // namespace detail

// Runs body(t) for every t < k concurrently and returns when all have
// returned, where 1 <= k <= nthreads is the size of team the system grants;
// body(0) runs on the calling thread. Callers must get their work done with
// any k (member 0 alone included), and `body` must not throw: an exception
// escaping it ends the process, as one escaping an OpenMP region does.
template <class F>
void run(size_t nthreads, const F &body) {
    detail::run(nthreads, {[](const void *b, size_t t) noexcept { (*static_cast<const F *>(b))(t); }, &body});
}

}  // namespace larkspan::team
