// Breadth-first search over circuits. Every circuit taken from the queue is
// extended by every instruction; each extension is evaluated and filed in
// the raw map, and only extensions that open a new class are queued.
//
// Parallel without changing the result: evaluating a circuit depends only on
// the circuit, so the extensions of the entries already in the queue are
// evaluated ahead on the OpenMP threads while the calling thread files the
// results in queue order. Filing (and with it the queue, the counters and
// the progress lines) is exactly the one-thread algorithm's, so the map is
// built identically. A failed evaluation is kept in its slot and raised when
// filing reaches it, after the progress lines the one-thread algorithm would
// have printed. There are no barriers: no thread waits for another except
// the filing thread for the one entry it needs next, and it evaluates other
// entries meanwhile. On more than two threads one filing thread would hold
// the others back: the map is then split over shards by key, filed in
// parallel (see Sharded below), with the same result.
//
// A child shares its parent's forward pass: each queued circuit is run
// forwards once, and each extension applies only its one new instruction to
// a copy. Gate kernels are deterministic, so the state is bit-identical to a
// run from scratch.
#include <algorithm>
#include <atomic>
#include <bit>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "search/evaluator.h"
#include "search/generation_instrs.h"
#include "search/raw_eccs.h"
#include "search/search_keys.h"
#include "search/shard.h"
#include "state/state_vec.h"
#include "utils/fatal.h"
#include "utils/fmt_join.h"
#include "utils/prefetch.h"
#include "utils/team.h"

namespace larkspan {

namespace {

// How far evaluation may run ahead of filing, in queue entries. Bounds the
// memory of results not yet filed; far more than two threads need.
constexpr size_t WINDOW = 512;
// Up to this many threads, one thread files every result while the others
// evaluate: filing is about a third of the one-thread work, so one filer
// keeps up with another thread's evaluations, and filing in one map in
// queue order costs less than filing in shards (no records to sort by
// shard, no shards to join, and the map's loads overlap with the
// evaluations on the other core). From three threads on, one filer would
// hold the others back: filing is split over shards.
constexpr size_t ONE_FILER_MAX_THREADS = 2;
// Queued evaluations (some two milliseconds of work) before a search starts its
// threads: waking them costs up to a scheduler time slice on a busy machine,
// and until then the search runs on one thread.
constexpr size_t PARALLEL_MIN_EVALUATIONS = 4096;

// A further pair of the extension by instruction j (its key has several).
struct Tie {
    uint32_t j;
    PermPair pair;
};

// The extension of an entry by one instruction: its class key and its
// first pair.
struct Extension {
    uint64_t key;
    PermPair first;
};

// The evaluation of one queue entry: its circuit and the key and pairs of
// its extension by every instruction. Built in a thread's own buffer, then
// swapped into the entry's slot by whichever thread finishes it first.
// Filing reads it, often on another core: it holds what filing needs and no
// more, 16 bytes per extension (the rare further pairs apart).
struct EntryEval {
    std::vector<Instr32> circuit;  // in circuit order
    std::vector<Extension> exts;   // per instruction j: the extension by j
    std::vector<Tie> ties;         // the further pairs, in j order
    std::exception_ptr error;      // the failure of extension `error_at`
    size_t error_at = 0;

    void swap(EntryEval &o) noexcept {
        circuit.swap(o.circuit);
        exts.swap(o.exts);
        ties.swap(o.ties);
        error.swap(o.error);
        std::swap(error_at, o.error_at);
    }

    // The extensions evaluated: all of them unless one failed.
    size_t valid(size_t m) const { return error ? error_at : m; }
    // The pairs of extensions 0 .. n - 1.
    size_t pairs_before(size_t n) const {
        size_t more = 0;
        while (more < ties.size() && ties[more].j < n) ++more;
        return n + more;
    }
    // Calls f(pair) for every pair of extension j in order; `tie` is the
    // first of `ties` not visited yet (extensions come in order).
    template <class F>
    void for_pairs(size_t j, size_t &tie, F &&f) const {
        f(exts[j].first);
        for (; tie < ties.size() && ties[tie].j == j; ++tie) f(ties[tie].pair);
    }
};

// What a thread evaluates with: the forward state the extensions of an
// entry share, the working circuit and key, and the evaluator's arrays.
struct EvalWork {
    StateVec forward;
    std::vector<Instr32> child;  // the circuit plus one instruction
    CircuitKey key;
    EvalScratch scratch;
};

// Slot states; the tag holds (entry << 2) | state, so a stale thread can
// never mistake a reused slot for the entry it worked on.
enum : uint64_t { PUBLISHED = 0, CLAIMED = 1, WRITING = 2, DONE = 3 };
constexpr uint64_t tag_of(size_t entry, uint64_t state) { return (uint64_t{entry} << 2) | state; }

// Waiting that stays polite when the machine has fewer free cores than threads.
struct Backoff {
    unsigned spins = 0;
    void reset() { spins = 0; }
    void wait() {
        if (spins < 64) {
            ++spins;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else {
            std::this_thread::yield();
        }
    }
};

// ---------------------------------------------------------------- the slot ring

// The window of queue entries between the filing thread and the evaluating
// threads. Entry e lives in slot e % WINDOW: the filing thread publishes it
// (its circuit), one thread claims it, evaluates it and commits the result,
// and the filing thread reads the result once the slot is DONE. A slot is
// published again only after its entry is filed, so at most WINDOW entries
// are in flight.
class SlotRing {
  public:
    // Publishes the entries of `queue` below `limit` not published yet.
    void publish(const std::vector<AliasList> &queue, size_t limit) {
        size_t p = published_.v.load(std::memory_order_relaxed);
        for (; p < limit; ++p) {
            Slot &s = slot(p);
            s.circ.store(queue[p].cell(), std::memory_order_relaxed);
            s.tag.store(tag_of(p, PUBLISHED), std::memory_order_release);
        }
        published_.v.store(p, std::memory_order_release);
    }

    uint64_t tag(size_t e) const { return slot(e).tag.load(std::memory_order_acquire); }

    // Takes entry e for evaluation when nobody has.
    bool try_claim(size_t e, AliasList &circ) {
        Slot &s = slot(e);
        uint64_t t = s.tag.load(std::memory_order_acquire);
        if (t != tag_of(e, PUBLISHED)) return false;
        circ = AliasList(s.circ.load(std::memory_order_relaxed));
        return s.tag.compare_exchange_strong(t, tag_of(e, CLAIMED), std::memory_order_acq_rel);
    }

    // Takes the next published entry nobody has claimed yet.
    bool claim_next(size_t &e, AliasList &circ) {
        e = next_.v.load(std::memory_order_relaxed);
        while (e < published_.v.load(std::memory_order_acquire)) {
            if (next_.v.compare_exchange_weak(e, e + 1, std::memory_order_relaxed)) {
                if (try_claim(e, circ)) return true;
                e = next_.v.load(std::memory_order_relaxed);
            }
        }
        return false;
    }

    // Stores the evaluation of claimed entry e (swapping buffers); the first
    // commit wins, a later one for the same entry is dropped.
    void commit(size_t e, EntryEval &eval) {
        Slot &s = slot(e);
        uint64_t t = tag_of(e, CLAIMED);
        if (!s.tag.compare_exchange_strong(t, tag_of(e, WRITING), std::memory_order_acquire)) return;
        s.eval.swap(eval);
        s.tag.store(tag_of(e, DONE), std::memory_order_release);
    }

    // The committed evaluation of entry e (its tag is DONE).
    const EntryEval &result(size_t e) const { return slot(e).eval; }

  private:
    struct alignas(64) Slot {
        std::atomic<uint64_t> tag{tag_of(0, DONE)};
        std::atomic<const AliasCons *> circ{nullptr};
        EntryEval eval;
    };
    struct alignas(64) PaddedIndex {
        std::atomic<size_t> v{0};
    };

    Slot &slot(size_t e) { return slots_[e % WINDOW]; }
    const Slot &slot(size_t e) const { return slots_[e % WINDOW]; }

    std::vector<Slot> slots_ = std::vector<Slot>(WINDOW);
    // Entries below `published_` are in the ring; `next_` hints the first unclaimed one.
    PaddedIndex published_, next_;
};

// ---------------------------------------------------------------- evaluation

// Evaluates queue entries: the extensions of an entry's circuit by every
// instruction. Run by every thread, the filing thread included.
template <class Keys>
struct EntryEvaluator {
    const Keys &keys;
    std::span<const Instr32> instrs;

    void evaluate(AliasList circ, EntryEval &out, EvalWork &work) const {
        const size_t m = instrs.size();
        size_t j = 0;
        out.error = nullptr;
        out.exts.resize(m);
        out.ties.clear();
        try {
            // Always: the buffer still holds an earlier entry's circuit, and
            // filing reads the circuit for its progress line.
            circ.collect(out.circuit);
            if (m == 0) return;  // nothing to evaluate
            keys.prepare(out.circuit, work.forward);
            std::vector<Instr32> &child = work.child;
            child.assign(out.circuit.begin(), out.circuit.end());
            child.emplace_back();
            CircuitKey &k = work.key;
            for (; j < m; ++j) {
                child.back() = instrs[j];
                keys.evaluate(work.forward, child, j, k, work.scratch);
                out.exts[j] = {k.key, k.pairs.front()};
                for (size_t i = 1; i < k.pairs.size(); ++i) out.ties.push_back({static_cast<uint32_t>(j), k.pairs[i]});
            }
        } catch (...) {
            out.error = std::current_exception();
            out.error_at = j;
        }
    }

    // Evaluates claimed entry e in this thread's buffer and commits it.
    void work_on(SlotRing &ring, size_t e, AliasList circ) const {
        struct Buffers {
            EntryEval eval;
            EvalWork work;
        };
        thread_local std::unique_ptr<Buffers> buffers = std::make_unique<Buffers>();
        evaluate(circ, buffers->eval, buffers->work);
        ring.commit(e, buffers->eval);
    }

    // A helper thread's loop: claims and evaluates entries in order until `stop`.
    void help(SlotRing &ring, const std::atomic<bool> &stop) const {
        Backoff backoff;
        while (!stop.load(std::memory_order_acquire)) {
            size_t e;
            AliasList circ;
            if (ring.claim_next(e, circ)) {
                work_on(ring, e, circ);
                backoff.reset();
            } else {
                backoff.wait();
            }
        }
    }
};

// ---------------------------------------------------------------- filing

void progress_line(std::string &line, const std::array<size_t, 3> &counters, std::span<const Instr32> circuit,
                   size_t queued, size_t classes) {
    std::ostringstream os;
    os << '#' << counters[0] << " Exploring " << fjoin(" ", circuit) << " (" << queued << " queued, " << classes
       << " ECCs, " << counters[1] << " circs, " << counters[2] << " circs perm)\n";
    line = os.str();
}

// The breadth-first queue, filed in order by one thread (the caller, team
// member 0): each entry's evaluated extensions go into the map, and those
// that open a new class join the queue. Exactly the one-thread algorithm,
// whoever evaluated the entries.
template <class Keys>
class Filing {
  public:
    Filing(const Evaluator &ev, std::span<const Instr32> instrs, size_t max_size, const SearchProgress &progress,
           const Keys &keys)
        : result_{RawECCs(ev), {}}, instrs_(instrs), max_size_(max_size),
          progress_(progress), eval_{keys, instrs} {}

    size_t queued() const { return queue_.size() - head_; }
    // Evaluations queued, i.e. work for the helper threads.
    size_t pending_evaluations() const { return queued() * instrs_.size(); }
    SlotRing &ring() { return ring_; }
    const EntryEvaluator<Keys> &evaluator() const { return eval_; }
    SearchResult take_result() { return std::move(result_); }

    // Files the entry at the queue's head.
    void file_next() {
        // The slot of entry head - 1 is free again: publish up to a full window.
        ring_.publish(queue_, std::min(queue_.size(), head_ + WINDOW));
        await_head();
        const EntryEval &r = ring_.result(head_);
        take_head(r);
        // In a large map every lookup misses the cache twice, in the probe
        // cells and then in the class. The cells are fetched while the next
        // entry is evaluated (evaluation runs ahead of filing anyway), the
        // classes all at once after that.
        for (const Extension &x : r.exts) result_.map.prefetch_cell(x.key);
        size_t ahead;
        AliasList ahead_circ;
        if (ring_.claim_next(ahead, ahead_circ)) eval_.work_on(ring_, ahead, ahead_circ);
        for (const Extension &x : r.exts) result_.map.prefetch_class(x.key);
        file_head(r);
    }

    // Files the entry at the queue's head while other threads evaluate the
    // entries ahead: evaluates only while the head is not ready, and starts
    // the loads of the next entries so that they arrive while this one is
    // filed: the evaluations (written on another core) three entries ahead,
    // the lookups' cells two ahead and their classes one ahead.
    void file_next_shared() {
        ring_.publish(queue_, std::min(queue_.size(), head_ + WINDOW));
        await_head();
        const size_t limit = std::min(queue_.size(), head_ + WINDOW);
        evals_upto_ = std::max(evals_upto_, head_);
        cells_upto_ = std::max(cells_upto_, head_);
        classes_upto_ = std::max(classes_upto_, head_);
        while (evals_upto_ < std::min(head_ + 4, limit) && ring_.tag(evals_upto_) == tag_of(evals_upto_, DONE)) {
            const EntryEval &r = ring_.result(evals_upto_);
            prefetch_range(r.exts.data(), r.exts.size() * sizeof(Extension));
            prefetch_line(r.circuit.data());
            ++evals_upto_;
        }
        while (cells_upto_ < std::min(head_ + 3, evals_upto_)) {
            for (const Extension &x : ring_.result(cells_upto_).exts) result_.map.prefetch_cell(x.key);
            ++cells_upto_;
        }
        while (classes_upto_ < std::min(head_ + 2, cells_upto_)) {
            for (const Extension &x : ring_.result(classes_upto_).exts) result_.map.prefetch_class(x.key);
            ++classes_upto_;
        }
        const EntryEval &r = ring_.result(head_);
        take_head(r);
        file_head(r);
    }

    // Filing the rest of the queue with the map split over shards by key
    // (see Sharded): prepare_sharded before the team starts, then
    // file_rest_sharded on member 0 and help_sharded on the others, and
    // stop_sharded on member 0 whatever happens.
    void prepare_sharded(size_t nthreads);
    void file_rest_sharded();
    void help_sharded(size_t member);
    void stop_sharded();

  private:
    struct Sharded;
    struct StepView;
    struct Tally;
    void run_step(uint64_t kind, size_t items);
    struct Worker;
    void run_items(const StepView &v, Worker &w);
    void evaluate_block(const StepView &v, size_t blk, Worker &w);
    void file_shard(const StepView &v, size_t s, Worker &w);
    void count_blocks(const StepView &v, size_t group);
    void write_blocks(const StepView &v, size_t group);
    void join_piece(size_t piece);
    void release_shard(size_t s);
    Tally tally(size_t first, size_t last) const;
    void report_chunk(size_t count);
    void walk_chunk(size_t count);
    void join_shards();

    size_t classes() const { return sharded_ ? class_order_.size() : result_.map.len(); }

    // Takes the head entry off the queue, its evaluation `r` at hand.
    void take_head(const EntryEval &r) {
        instr_vec_.assign(r.circuit.begin(), r.circuit.end());
        ++head_;
        report();
    }

    // Files the extensions of the entry just taken: those that open a class
    // join the queue. Raises an evaluation's failure where it happened.
    void file_head(const EntryEval &r) {
        AliasList circ = queue_[head_ - 1];
        auto &counters = result_.counters;
        parent_surface_.assign(instr_vec_);
        size_t tie = 0;
        for (size_t j = 0; j < instrs_.size(); ++j) {
            if (r.error && j == r.error_at) std::rethrow_exception(r.error);
            instr_vec_.push_back(instrs_[j]);
            r.for_pairs(j, tie, [&](PermPair pair) {
                auto opened =
                    result_.map.add_child(r.exts[j].key, pair.front, pair.back, circ, instr_vec_, parent_surface_);
                if (opened && instr_vec_.size() < max_size_) queue_.push_back(*opened);
                ++counters[2];
            });
            instr_vec_.pop_back();
            ++counters[1];
        }
        ++counters[0];
    }

    // The progress line and status of the entry just taken from the queue:
    // `circuit` is its circuit, `counters` the counters before it, `queued`
    // and `classes` the queue's length (without it) and the classes so far.
    void report(std::span<const Instr32> circuit, const std::array<size_t, 3> &counters, size_t queued,
                size_t classes) {
        // Entries are queued by size, so the first of a size finds all the
        // others of its size queued behind it, and none larger yet.
        bool level_start = circuit.size() + 1 != status_.size;
        if (level_start) {
            status_.size = circuit.size() + 1;
            status_.level_evaluations = (queued + 1) * instrs_.size();
        }
        if (counters[0] % 400 == 0) {
            progress_line(line_, counters, circuit, queued, classes);
            progress_(line_);
        }
        if (progress_.status && (level_start || counters[0] % 400 == 0)) {
            status_.evaluated = counters[1];
            status_.classes = classes;
            progress_.status(status_);
        }
    }
    void report() { report(instr_vec_, result_.counters, queued(), classes()); }

    // Makes the head entry's evaluation ready, evaluating other entries
    // meanwhile. When the head's holder makes no progress (preempted on a
    // busy machine) and nothing else is left to claim, evaluates the head
    // here too; the first result committed wins, and both are bit-identical.
    void await_head() {
        Backoff backoff;
        unsigned idle = 0;
        for (;;) {
            uint64_t t = ring_.tag(head_);
            if (t == tag_of(head_, DONE)) return;
            size_t e;
            AliasList circ;
            if (t == tag_of(head_, PUBLISHED) && ring_.try_claim(head_, circ)) {
                eval_.work_on(ring_, head_, circ);
            } else if (ring_.claim_next(e, circ)) {
                eval_.work_on(ring_, e, circ);
                idle = 0;
                backoff.reset();
            } else if (t == tag_of(head_, CLAIMED) && ++idle > 256) {
                eval_.work_on(ring_, head_, queue_[head_]);
            } else {
                backoff.wait();
            }
        }
    }

    SearchResult result_;
    std::span<const Instr32> instrs_;
    size_t max_size_;
    const SearchProgress &progress_;
    EntryEvaluator<Keys> eval_;
    SlotRing ring_;
    std::vector<AliasList> queue_{AliasList()};
    size_t head_ = 0;
    // How far file_next_shared has started the loads of each stage: the
    // entries below these have had theirs started.
    size_t evals_upto_ = 0, cells_upto_ = 0, classes_upto_ = 0;
    std::vector<Instr32> instr_vec_;
    ParentSurface parent_surface_;  // of the entry being filed
    std::string line_;
    SearchStatus status_;
    std::unique_ptr<Sharded> sharded_;
    // Sharded filing: every class in the order it was opened, as
    // (shard << 32 | index in the shard's map).
    std::vector<uint64_t> class_order_;
};

// ---------------------------------------------------------------- sharded filing

// Filing split over shards by key, so that no thread files everything. A
// bucket's content depends only on the add_entry calls on its own key, in
// order, so each shard files the results whose keys it owns in queue order,
// and the shards together build exactly the one-thread map (the Ray search's
// argument, in one process). The queue is taken a chunk of entries at a
// time, in steps that all threads share; team member 0 alone runs the short
// serial parts between them:
//  1. EVALUATE: blocks of the chunk's entries, each block's results sorted
//     by shard;
//  2. FILE: shards, each filing its results of all blocks in order;
//  3. COUNT: per block, the classes its candidates opened, the openers to
//     queue and the pairs filed; member 0 turns the counts into each
//     block's place in the class order and in the queue, and writes the
//     progress lines and status of the few entries that have one, from the
//     counts, as the one-thread search writes them;
//  4. WRITE: per block, its classes and openers at their places.
// A chunk that holds a failure is walked by member 0 alone in the
// one-thread order instead, up to its first failure, which it raises. At the
// end the shards' maps are joined into one in the order the classes were
// opened (JOIN: ranges of that order; RELEASE: the emptied shards).
//
// Steps are published with a seqlock; claims run on one counter that only
// grows, each step's items numbered after the last step's, so a thread that
// falls behind never takes an item of a later step for an earlier one.
enum : uint64_t { EVALUATE, FILE, COUNT, WRITE, JOIN, RELEASE };

template <class Keys>
struct Filing<Keys>::StepView {
    uint64_t kind, head, count, nblocks, base, end;
};

// What a run of entries' candidates did.
template <class Keys>
struct Filing<Keys>::Tally {
    uint64_t opened = 0, queued = 0, pairs = 0;
    bool failed = false;
};

template <class Keys>
struct Filing<Keys>::Sharded {
    size_t nshards = 1, block = 1, ngroups = 1, npieces = 1;
    std::vector<RawECCs> shards;
    std::vector<EntryEval> evals;                // per chunk entry
    // A candidate e * m + j with what its shard needs to file it: a shard
    // reads its records in order, from a few streams, instead of from the
    // evaluations that another thread wrote.
    struct Candidate {
        uint64_t key;
        const Instr32 *circuit;  // entry e's instructions, `size` of them
        PermPair first;          // its first pair; the others are in its evaluation
        uint32_t entry;          // e
        uint32_t instr;          // j
        uint32_t size;
        uint32_t more;           // whether it has more pairs than the first
    };
    // Per block, its candidates grouped by shard (in candidate order within
    // each): block b's records start at b * block * m, and shard s's run
    // from bounds[b * (nshards + 1) + s] to the next bound.
    std::vector<Candidate> records;
    std::vector<uint32_t> bounds;

    // The shard of a key. `nshards` is a power of two and the bits just
    // above the low half pick it: the maps place keys by their top bits and
    // tag them with their low ones.
    size_t shard(uint64_t key) const { return static_cast<size_t>(key >> 32) & (nshards - 1); }
    std::vector<AliasList> opened;               // per candidate: the list it opened
    std::vector<uint64_t> opened_at;             // per candidate: shard << 32 | index + 1, or 0
    std::vector<uint64_t> failed_at;             // per shard: first failing candidate, or UINT64_MAX
    std::vector<std::exception_ptr> failure;     // per shard
    std::vector<Tally> tallies;                  // per block
    std::vector<std::unique_ptr<Worker>> workers;  // per team member
    std::vector<uint64_t> class_at, queue_at, pairs_at;  // per block: counts before it
    std::vector<typename KeyMap<CircuitECC>::Drain> drains;  // per shard, while joining
    // The published step; `generation` is odd while it changes.
    std::atomic<uint64_t> kind{0}, head{0}, count{0}, nblocks{0}, base{0}, end{0};
    alignas(64) std::atomic<uint64_t> generation{0};
    alignas(64) std::atomic<uint64_t> next{0};
    alignas(64) std::atomic<uint64_t> done{0};
    alignas(64) std::atomic<bool> stop{false};
    uint64_t issued = 0;  // member 0: the items of all steps so far
    uint64_t chunk_count = 0, chunk_nblocks = 0;  // member 0: the chunk under way

    // The step of generation g (even), or false when it changed meanwhile.
    bool read(uint64_t g, StepView &v) const {
        v = {kind.load(std::memory_order_relaxed),  head.load(std::memory_order_relaxed),
             count.load(std::memory_order_relaxed), nblocks.load(std::memory_order_relaxed),
             base.load(std::memory_order_relaxed),  end.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        return generation.load(std::memory_order_relaxed) == g;
    }
};

// A team member's own buffers, kept from item to item.
template <class Keys>
struct Filing<Keys>::Worker {
    EvalWork work;
    std::vector<Instr32> instr_vec;
    std::vector<typename Sharded::Candidate> cands;
};

namespace {

// Takes the next of a counter's values below `end`, if any.
inline bool claim(std::atomic<uint64_t> &next, uint64_t end, uint64_t &got) {
    uint64_t x = next.load(std::memory_order_relaxed);
    while (x < end)
        if (next.compare_exchange_weak(x, x + 1, std::memory_order_relaxed)) {
            got = x;
            return true;
        }
    return false;
}

// Waiting until `ready()` for other threads, one of which changes `word`
// (and notifies it) when it may have become true: a short spin, a few
// yields, then sleeping on `word`, so that a thread waiting on a busy
// machine leaves its core to the one it waits for. Out of line so that
// profiles show it apart.
template <class Pred>
[[gnu::noinline]] void spin_until(const std::atomic<uint64_t> &word, Pred &&ready) {
    Backoff backoff;
    for (unsigned i = 0; i < 64 + 16; ++i) {
        if (ready()) return;
        backoff.wait();
    }
    for (;;) {
        uint64_t seen = word.load(std::memory_order_acquire);
        if (ready()) return;
        word.wait(seen, std::memory_order_acquire);
    }
}

// Evaluations per chunk and per block, per thread: enough that the steps'
// hand-overs cost little, few enough that threads share the work evenly.
constexpr size_t CHUNK_EVALUATIONS = 16384;
constexpr size_t BLOCK_EVALUATIONS = 256;
// Items per thread of the light steps (COUNT, WRITE, JOIN): enough to even
// out the threads' speeds.
constexpr size_t ITEMS_PER_THREAD = 4;

}  // namespace

// Publishes a step of `items` items (member 0), takes part in it and waits
// until every item is done.
template <class Keys>
void Filing<Keys>::run_step(uint64_t kind, size_t items) {
    Sharded &S = *sharded_;
    uint64_t g = S.generation.load(std::memory_order_relaxed);
    S.generation.store(g + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    StepView v{kind, head_, S.chunk_count, S.chunk_nblocks, S.issued, S.issued + items};
    S.kind.store(v.kind, std::memory_order_relaxed);
    S.count.store(v.count, std::memory_order_relaxed);
    S.nblocks.store(v.nblocks, std::memory_order_relaxed);
    S.head.store(v.head, std::memory_order_relaxed);
    S.base.store(v.base, std::memory_order_relaxed);
    S.end.store(v.end, std::memory_order_relaxed);
    S.generation.store(g + 2, std::memory_order_release);
    S.generation.notify_all();
    S.issued = v.end;
    run_items(v, *S.workers[0]);
    spin_until(S.done, [&] { return S.done.load(std::memory_order_acquire) >= v.end; });
}

template <class Keys>
void Filing<Keys>::run_items(const StepView &v, Worker &w) {
    Sharded &S = *sharded_;
    uint64_t x;
    while (claim(S.next, v.end, x)) {
        size_t i = x - v.base;
        switch (v.kind) {
            case EVALUATE: evaluate_block(v, i, w); break;
            case FILE: file_shard(v, i, w); break;
            case COUNT: count_blocks(v, i); break;
            case WRITE: write_blocks(v, i); break;
            case JOIN: join_piece(i); break;
            case RELEASE: release_shard(i); break;
        }
        if (S.done.fetch_add(1, std::memory_order_release) + 1 == v.end) S.done.notify_all();
    }
}

template <class Keys>
[[gnu::noinline]] void Filing<Keys>::evaluate_block(const StepView &v, size_t blk, Worker &w) {
    Sharded &S = *sharded_;
    const size_t m = instrs_.size();
    size_t first = blk * S.block, last = std::min(first + S.block, v.count);
    std::fill(S.opened_at.begin() + first * m, S.opened_at.begin() + last * m, 0);
    for (size_t e = first; e < last; ++e) eval_.evaluate(queue_[v.head + e], S.evals[e], w.work);
    // The block's records by shard, a counting sort: sizes, starts, records.
    uint32_t *bounds = &S.bounds[blk * (S.nshards + 1)];
    std::fill(bounds, bounds + S.nshards + 1, 0);
    for (size_t e = first; e < last; ++e) {
        const EntryEval &r = S.evals[e];
        for (size_t j = 0, n = r.valid(m); j < n; ++j) ++bounds[S.shard(r.exts[j].key) + 1];
    }
    for (size_t sh = 0; sh < S.nshards; ++sh) bounds[sh + 1] += bounds[sh];
    typename Sharded::Candidate *out = &S.records[first * m];
    for (size_t e = first; e < last; ++e) {
        const EntryEval &r = S.evals[e];
        const auto size = static_cast<uint32_t>(r.circuit.size());
        size_t tie = 0;
        for (size_t j = 0, n = r.valid(m); j < n; ++j) {
            const size_t ties_before = tie;
            while (tie < r.ties.size() && r.ties[tie].j == j) ++tie;
            const bool more = tie > ties_before;
            const auto entry = static_cast<uint32_t>(e), instr = static_cast<uint32_t>(j);
            const Extension &x = r.exts[j];
            out[bounds[S.shard(x.key)]++] = {x.key, r.circuit.data(), x.first, entry, instr, size, more};
        }
    }
    // Each start moved to the next shard's: shift them back.
    for (size_t sh = S.nshards; sh > 0; --sh) bounds[sh] = bounds[sh - 1];
    bounds[0] = 0;
}

template <class Keys>
[[gnu::noinline]] void Filing<Keys>::file_shard(const StepView &v, size_t s, Worker &w) {
    Sharded &S = *sharded_;
    const size_t m = instrs_.size();
    std::vector<Instr32> &instr_vec = w.instr_vec;
    auto &cands = w.cands;
    RawECCs &map = S.shards[s];
    cands.clear();
    for (size_t blk = 0; blk < v.nblocks; ++blk) {
        const uint32_t *bounds = &S.bounds[blk * (S.nshards + 1)];
        const auto *records = &S.records[blk * S.block * m];
        cands.insert(cands.end(), records + bounds[s], records + bounds[s + 1]);
    }
    // Every lookup misses the cache twice, the second load waiting for the
    // first: the probe cell, then the class. Both are started some
    // candidates ahead.
    constexpr size_t CELL_AHEAD = 16, CLASS_AHEAD = 8;
    const size_t n = cands.size();
    for (size_t k = 0; k < std::min(CELL_AHEAD, n); ++k) map.prefetch_cell(cands[k].key);
    for (size_t k = 0; k < std::min(CLASS_AHEAD, n); ++k) map.prefetch_class(cands[k].key);
    size_t c = 0;
    const Instr32 *last_circuit = nullptr;
    try {
        for (size_t k = 0; k < n; ++k) {
            if (k + CELL_AHEAD < n) map.prefetch_cell(cands[k + CELL_AHEAD].key);
            if (k + CLASS_AHEAD < n) map.prefetch_class(cands[k + CLASS_AHEAD].key);
            const auto &a = cands[k];
            c = a.entry * m + a.instr;
            if (a.circuit != last_circuit) {  // a shard's candidates of one entry come together
                instr_vec.resize(a.size + 1);
                for (size_t i = 0; i < a.size; ++i) instr_vec[i] = a.circuit[i];
                last_circuit = a.circuit;
            }
            instr_vec.back() = instrs_[a.instr];
            AliasList parent = queue_[v.head + a.entry];
            auto file = [&](PermPair pair) {
                auto list = map.add_entry(a.key, pair.front, pair.back, parent, instr_vec);
                if (list) {
                    S.opened[c] = *list;
                    S.opened_at[c] = (uint64_t{s} << 32) | map.len();
                }
            };
            file(a.first);
            if (a.more)
                for (const Tie &t : S.evals[a.entry].ties)
                    if (t.j == a.instr) file(t.pair);
        }
    } catch (...) {
        // The shard stops at its failure; walk_chunk raises it there.
        S.failure[s] = std::current_exception();
        S.failed_at[s] = c;
    }
}

// What the candidates of entries first .. last - 1 of the chunk did.
template <class Keys>
typename Filing<Keys>::Tally Filing<Keys>::tally(size_t first, size_t last) const {
    const Sharded &S = *sharded_;
    const size_t m = instrs_.size();
    Tally t;
    for (size_t e = first; e < last; ++e) {
        const EntryEval &r = S.evals[e];
        t.failed = t.failed || static_cast<bool>(r.error);
        size_t valid = r.valid(m);
        bool short_enough = r.circuit.size() + 1 < max_size_;
        for (size_t j = 0; j < valid; ++j)
            if (S.opened_at[e * m + j]) {
                ++t.opened;
                t.queued += short_enough;
            }
        t.pairs += r.pairs_before(valid);
    }
    return t;
}

// Blocks of group g of the items of step v.
inline std::pair<size_t, size_t> group_blocks(uint64_t nblocks, uint64_t items, size_t g) {
    return {nblocks * g / items, nblocks * (g + 1) / items};
}

template <class Keys>
[[gnu::noinline]] void Filing<Keys>::count_blocks(const StepView &v, size_t group) {
    Sharded &S = *sharded_;
    auto [b0, b1] = group_blocks(v.nblocks, v.end - v.base, group);
    for (size_t blk = b0; blk < b1; ++blk)
        S.tallies[blk] = tally(blk * S.block, std::min((blk + 1) * S.block, v.count));
}

template <class Keys>
[[gnu::noinline]] void Filing<Keys>::write_blocks(const StepView &v, size_t group) {
    Sharded &S = *sharded_;
    const size_t m = instrs_.size();
    auto [b0, b1] = group_blocks(v.nblocks, v.end - v.base, group);
    for (size_t blk = b0; blk < b1; ++blk) {
        size_t cls = S.class_at[blk], q = S.queue_at[blk];
        for (size_t e = blk * S.block, last = std::min((blk + 1) * S.block, v.count); e < last; ++e) {
            bool short_enough = S.evals[e].circuit.size() + 1 < max_size_;
            for (size_t c = e * m; c < (e + 1) * m; ++c)
                if (uint64_t at = S.opened_at[c]) {
                    class_order_[cls++] = at - 1;
                    if (short_enough) queue_[q++] = S.opened[c];
                }
        }
    }
}

// The progress lines and status of the chunk's entries, from the block
// counts: only entries that start a size level or whose number is a
// multiple of 400 report anything, so only those are looked at.
template <class Keys>
void Filing<Keys>::report_chunk(size_t count) {
    Sharded &S = *sharded_;
    const size_t m = instrs_.size();
    const auto &totals = result_.counters;
    for (size_t e = 0; e < count; ++e) {
        // The next entry that reports: a new size (entries come by size) or a line.
        size_t level = static_cast<size_t>(
            std::partition_point(S.evals.begin() + e, S.evals.begin() + count,
                                 [&](const EntryEval &r) { return r.circuit.size() + 1 == status_.size; }) -
            S.evals.begin());
        size_t line = e + (400 - (totals[0] + e) % 400) % 400;
        e = std::min(level, line);
        if (e >= count) break;
        size_t blk = e / S.block;
        Tally before = tally(blk * S.block, e);
        std::array<size_t, 3> counters{totals[0] + e, totals[1] + e * m,
                                       totals[2] + S.pairs_at[blk] + before.pairs};
        size_t queue_len = S.queue_at[blk] + before.queued;
        report(S.evals[e].circuit, counters, queue_len - (head_ + e + 1), S.class_at[blk] + before.opened);
    }
}

// The chunk in the one-thread order by member 0 alone: for a chunk that
// holds a failure, raised where the one-thread search raises it.
template <class Keys>
void Filing<Keys>::walk_chunk(size_t count) {
    Sharded &S = *sharded_;
    const size_t m = instrs_.size();
    auto &counters = result_.counters;
    for (size_t e = 0; e < count; ++e) {
        const EntryEval &r = S.evals[e];
        instr_vec_.assign(r.circuit.begin(), r.circuit.end());
        ++head_;
        report();
        bool short_enough = instr_vec_.size() + 1 < max_size_;
        size_t tie = 0;
        for (size_t j = 0; j < m; ++j) {
            if (r.error && j == r.error_at) std::rethrow_exception(r.error);
            size_t c = e * m + j;
            size_t s = S.shard(r.exts[j].key);
            if (S.failure[s] && S.failed_at[s] == c) std::rethrow_exception(S.failure[s]);
            if (uint64_t at = S.opened_at[c]) {
                class_order_.push_back(at - 1);
                if (short_enough) queue_.push_back(S.opened[c]);
            }
            r.for_pairs(j, tie, [&](PermPair) { ++counters[2]; });
            ++counters[1];
        }
        ++counters[0];
    }
}

template <class Keys>
[[gnu::noinline]] void Filing<Keys>::join_piece(size_t piece) {
    Sharded &S = *sharded_;
    size_t n = class_order_.size();
    KeyMap<CircuitECC> &inner = result_.map.inner;
    for (size_t i = n * piece / S.npieces, end = n * (piece + 1) / S.npieces; i < end; ++i) {
        uint64_t o = class_order_[i];
        auto &[key, bucket] = S.drains[o >> 32].at(o & UINT32_MAX);
        inner.fill(i, key, std::move(bucket));
    }
}

template <class Keys>
[[gnu::noinline]] void Filing<Keys>::release_shard(size_t s) {
    sharded_->drains[s].finish();
}

// One map again, in the order the classes were opened.
template <class Keys>
void Filing<Keys>::join_shards() {
    Sharded &S = *sharded_;
    RawECCs &map = result_.map;
    S.drains.reserve(S.nshards);
    map.inner.start_fill(class_order_.size());
    for (RawECCs &shard : S.shards) S.drains.emplace_back(shard.inner);
    run_step(JOIN, S.npieces);
    map.inner.finish_fill();
    run_step(RELEASE, S.nshards);
    S.drains.clear();
    for (RawECCs &shard : S.shards) map.cells.keep_alive(shard.cells);
}

template <class Keys>
void Filing<Keys>::help_sharded(size_t member) {
    Sharded &S = *sharded_;
    uint64_t seen = 0;
    for (;;) {
        uint64_t g = 0;
        spin_until(S.generation, [&] {
            g = S.generation.load(std::memory_order_acquire);
            return (g != seen && g % 2 == 0) || S.stop.load(std::memory_order_acquire);
        });
        if (S.stop.load(std::memory_order_acquire)) return;
        StepView v;
        if (!S.read(g, v)) continue;
        seen = g;
        run_items(v, *S.workers[member]);
    }
}

template <class Keys>
void Filing<Keys>::stop_sharded() {
    if (!sharded_) return;
    // The generation moves too, so that a helper asleep on it wakes.
    Sharded &S = *sharded_;
    S.stop.store(true, std::memory_order_release);
    S.generation.fetch_add(2, std::memory_order_acq_rel);
    S.generation.notify_all();
}

template <class Keys>
void Filing<Keys>::prepare_sharded(size_t nthreads) {
    const size_t m = instrs_.size();
    auto sh = std::make_unique<Sharded>();
    // Shards are claimed one at a time: enough of them that the last one
    // leaves the other threads little to wait for.
    sh->nshards = std::bit_ceil(std::max<size_t>(16, 4 * nthreads));
    sh->ngroups = ITEMS_PER_THREAD * nthreads;
    sh->npieces = ITEMS_PER_THREAD * nthreads;
    sh->block = std::max<size_t>(1, BLOCK_EVALUATIONS / std::max<size_t>(m, 1));
    size_t max_chunk = std::max<size_t>(sh->block, CHUNK_EVALUATIONS * nthreads / std::max<size_t>(m, 1));
    max_chunk = (max_chunk + sh->block - 1) / sh->block * sh->block;
    size_t max_blocks = max_chunk / sh->block;
    sh->shards.resize(sh->nshards);
    sh->evals.resize(max_chunk);
    sh->records.resize(max_chunk * m);
    sh->bounds.resize(max_blocks * (sh->nshards + 1));
    sh->opened.resize(max_chunk * m);
    sh->opened_at.assign(max_chunk * m, 0);
    sh->failed_at.assign(sh->nshards, UINT64_MAX);
    sh->failure.resize(sh->nshards);
    sh->tallies.resize(max_blocks);
    for (size_t t = 0; t < nthreads; ++t) sh->workers.push_back(std::make_unique<Worker>());
    sh->class_at.resize(max_blocks);
    sh->queue_at.resize(max_blocks);
    sh->pairs_at.resize(max_blocks);
    // The classes so far move to their shards, in the order they were opened.
    RawECCs &map = result_.map;
    for (RawECCs &shard : sh->shards) shard.nqubits = map.nqubits;
    {
        typename KeyMap<CircuitECC>::Drain drain(map.inner);
        for (; !drain.empty(); drain.pop()) {
            auto &[key, bucket] = drain.front();
            size_t s = sh->shard(key);
            sh->shards[s].inner.emplace(key, std::move(bucket));
            class_order_.push_back((uint64_t{s} << 32) | (sh->shards[s].inner.size() - 1));
        }
    }
    sharded_ = std::move(sh);
}

template <class Keys>
void Filing<Keys>::file_rest_sharded() {
    const size_t m = instrs_.size();
    Sharded &S = *sharded_;
    const size_t max_chunk = S.evals.size();
    auto &counters = result_.counters;
    while (queued() > 0) {
        size_t count = std::min(queued(), max_chunk);
        size_t nblocks = (count + S.block - 1) / S.block;
        for (size_t s = 0; s < S.nshards; ++s) {
            S.failed_at[s] = UINT64_MAX;
            S.failure[s] = nullptr;
        }
        S.chunk_count = count;
        S.chunk_nblocks = nblocks;
        size_t groups = std::min(nblocks, S.ngroups);
        run_step(EVALUATE, nblocks);
        run_step(FILE, S.nshards);
        run_step(COUNT, groups);
        bool failed = std::any_of(S.failure.begin(), S.failure.end(), [](const auto &f) { return bool(f); }) ||
                      std::any_of(S.tallies.begin(), S.tallies.begin() + nblocks,
                                  [](const Tally &t) { return t.failed; });
        if (failed) {
            walk_chunk(count);  // raises
            continue;
        }
        // Each block's place in the class order and in the queue.
        uint64_t cls = class_order_.size(), q = queue_.size(), pairs = 0;
        for (size_t blk = 0; blk < nblocks; ++blk) {
            S.class_at[blk] = cls;
            S.queue_at[blk] = q;
            S.pairs_at[blk] = pairs;
            cls += S.tallies[blk].opened;
            q += S.tallies[blk].queued;
            pairs += S.tallies[blk].pairs;
        }
        report_chunk(count);
        class_order_.resize(cls);
        queue_.resize(q);
        run_step(WRITE, groups);
        head_ += count;
        counters[0] += count;
        counters[1] += count * m;
        counters[2] += pairs;
    }
    join_shards();
    stop_sharded();
}

// ---------------------------------------------------------------- the search

// The breadth-first search: the calling thread files, the helper threads
// evaluate ahead through the ring.
template <class Keys>
SearchResult run_search(const Evaluator &ev, std::span<const Instr32> instrs, size_t max_size,
                        const SearchProgress &progress, const Keys &keys) {
    Filing<Keys> filing(ev, instrs, max_size, progress, keys);
    // Small searches (and the first levels of large ones) finish sooner than
    // sleeping threads wake up: the team starts only once enough work is queued.
    const bool one_thread = team::max_threads() < 2;
    while (filing.queued() > 0 && (one_thread || filing.pending_evaluations() < PARALLEL_MIN_EVALUATIONS))
        filing.file_next();
    if (filing.queued() == 0) return filing.take_result();

    const size_t nthreads = team::max_threads();
    std::exception_ptr failure;
    if (nthreads <= ONE_FILER_MAX_THREADS) {
        // One thread files, the others evaluate ahead through the ring.
        std::atomic<bool> stop{false};
        team::run(nthreads, [&](size_t t) {
            if (t == 0) {
                try {
                    while (filing.queued() > 0) filing.file_next_shared();
                } catch (...) {
                    failure = std::current_exception();
                }
                stop.store(true, std::memory_order_release);
            } else {
                filing.evaluator().help(filing.ring(), stop);
            }
        });
        if (failure) std::rethrow_exception(failure);
        return filing.take_result();
    }

    // The rest with filing split over shards by key: no thread files everything.
    filing.prepare_sharded(nthreads);
    team::run(nthreads, [&](size_t t) {
        if (t == 0) {
            try {
                filing.file_rest_sharded();
            } catch (...) {
                failure = std::current_exception();
            }
            filing.stop_sharded();
        } else {
            filing.help_sharded(t);
        }
    });
    if (failure) std::rethrow_exception(failure);
    return filing.take_result();
}

}  // namespace

SearchResult RawECCs::search(const Evaluator &evaluator, std::span<const Instr32> instrs, size_t max_size,
                             const SearchProgress &progress) {
    register_adjoints(instrs);
    return run_search(evaluator, instrs, max_size, progress, CanonicalKeys(evaluator, instrs));
}

SearchResult RawECCs::search_naive(const Evaluator &evaluator, std::span<const Instr32> instrs, size_t max_size,
                                   const SearchProgress &progress) {
    return run_search(evaluator, instrs, max_size, progress, PlainKeys{evaluator});
}

SearchResult RawECCs::generate(const Evaluator &evaluator, std::vector<Gate16> gates, size_t max_size,
                               const SearchProgress &progress) {
    auto instrs = generation_instrs(std::move(gates), evaluator.nqubits());
    return search(evaluator, instrs, max_size, progress);
}

SearchResult RawECCs::generate_naive(const Evaluator &evaluator, std::vector<Gate16> gates, size_t max_size,
                                     const SearchProgress &progress) {
    auto instrs = generation_instrs(std::move(gates), evaluator.nqubits());
    return search_naive(evaluator, instrs, max_size, progress);
}

}  // namespace larkspan
