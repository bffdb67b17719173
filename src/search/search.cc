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
// entries meanwhile.
//
// A child shares its parent's forward pass: each queued circuit is run
// forwards once, and each extension applies only its one new instruction to
// a copy. Gate kernels are deterministic, so the state is bit-identical to a
// run from scratch.
#include <algorithm>
#include <atomic>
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
#include "utils/team.h"

namespace larkspan {

namespace {

// How far evaluation may run ahead of filing, in queue entries. Bounds the
// memory of results not yet filed; far more than two threads need.
constexpr size_t WINDOW = 512;
// Queued evaluations (some five milliseconds of work) before a search starts its
// threads: waking them costs up to a scheduler time slice on a busy machine.
constexpr size_t PARALLEL_MIN_EVALUATIONS = 8192;

// The evaluation of one queue entry: its circuit, the forward state its
// extensions share, and the key and pairs of its extension by every
// instruction. Built in a thread's own buffer, then swapped into the entry's
// slot by whichever thread finishes it first.
struct EntryEval {
    std::vector<Instr32> circuit;  // in circuit order
    StateVec forward;
    std::vector<CircuitKey> results;  // one per instruction
    std::exception_ptr error;         // the failure of extension `error_at`
    size_t error_at = 0;
    std::vector<Instr32> child;       // working copy: the circuit plus one instruction

    void swap(EntryEval &o) noexcept {
        circuit.swap(o.circuit);
        std::swap(forward, o.forward);
        results.swap(o.results);
        error.swap(o.error);
        std::swap(error_at, o.error_at);
    }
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

    void evaluate(AliasList circ, EntryEval &out, EvalScratch &scratch) const {
        const size_t m = instrs.size();
        size_t j = 0;
        out.error = nullptr;
        out.results.resize(m);
        try {
            // Always: the buffer still holds an earlier entry's circuit, and
            // filing reads the circuit for its progress line.
            circ.collect(out.circuit);
            if (m == 0) return;  // nothing to evaluate
            keys.prepare(out.circuit, out.forward);
            std::vector<Instr32> &child = out.child;
            child.assign(out.circuit.begin(), out.circuit.end());
            child.emplace_back();
            for (; j < m; ++j) {
                child.back() = instrs[j];
                keys.evaluate(out.forward, child, j, out.results[j], scratch);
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
            EvalScratch scratch;
        };
        thread_local std::unique_ptr<Buffers> buffers = std::make_unique<Buffers>();
        evaluate(circ, buffers->eval, buffers->scratch);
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
        AliasList circ = queue_[head_];
        auto &counters = result_.counters;
        instr_vec_.assign(r.circuit.begin(), r.circuit.end());
        ++head_;
        report();
        // In a large map every lookup misses the cache: start them all at
        // once, the probe cells first, each class a few lookups ahead.
        constexpr size_t AHEAD = 4;
        for (const CircuitKey &k : r.results) result_.map.prefetch_cell(k.key);
        for (size_t j = 0; j < std::min(AHEAD, r.results.size()); ++j)
            result_.map.prefetch_class(r.results[j].key);
        for (size_t j = 0; j < instrs_.size(); ++j) {
            if (r.error && j == r.error_at) std::rethrow_exception(r.error);
            if (j + AHEAD < r.results.size()) result_.map.prefetch_class(r.results[j + AHEAD].key);
            const CircuitKey &k = r.results[j];
            instr_vec_.push_back(instrs_[j]);
            for (PermPair pair : k.pairs) {
                auto opened = result_.map.add_entry(k.key, pair.front, pair.back, circ, instr_vec_);
                if (opened && instr_vec_.size() < max_size_) queue_.push_back(*opened);
                ++counters[2];
            }
            instr_vec_.pop_back();
            ++counters[1];
        }
        ++counters[0];
    }

    // Filing the rest of the queue with the map split over shards by key
    // (see Sharded): prepare_sharded before the team starts, then
    // file_rest_sharded on member 0 and help_sharded on the others, and
    // stop_sharded on member 0 whatever happens.
    void prepare_sharded(size_t nthreads);
    void file_rest_sharded();
    void help_sharded();
    void stop_sharded();

  private:
    struct Sharded;
    struct ChunkView {
        uint64_t head, count, block_base, block_end, shard_base, shard_end;
    };
    void work_chunk(const ChunkView &v);

    size_t classes() const { return sharded_ ? class_order_.size() : result_.map.len(); }

    // The progress line and status of the entry just taken from the queue
    // (instr_vec_ holds its circuit, head_ is past it).
    void report() {
        auto &counters = result_.counters;
        // Entries are queued by size, so the first of a size finds all the
        // others of its size queued behind it, and none larger yet.
        bool level_start = instr_vec_.size() + 1 != status_.size;
        if (level_start) {
            status_.size = instr_vec_.size() + 1;
            status_.level_evaluations = (queued() + 1) * instrs_.size();
        }
        if (counters[0] % 400 == 0) {
            progress_line(line_, counters, instr_vec_, queued(), classes());
            progress_(line_);
        }
        if (progress_.status && (level_start || counters[0] % 400 == 0)) {
            status_.evaluated = counters[1];
            status_.classes = classes();
            progress_.status(status_);
        }
    }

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
    std::vector<Instr32> instr_vec_;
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
// time, in three phases:
//  1. every thread evaluates blocks of the chunk's entries and sorts each
//     block's results by shard;
//  2. every thread files shards: a shard's results of all blocks, in order;
//  3. team member 0 walks the chunk in queue order: progress lines, counters,
//     the classes opened (in the order the one-thread search opens them) and
//     the openers it queues; the first failure in that order is raised.
// The shards' maps are joined into one at the end, in the order the classes
// were opened. Claims run on counters that only grow, bounded by the chunk a
// thread read (a seqlock on the chunk number), so a thread that falls
// behind never takes work of a later chunk for an earlier one.
template <class Keys>
struct Filing<Keys>::Sharded {
    struct Chunk {
        std::atomic<uint64_t> head{0}, count{0}, block_base{0}, block_end{0}, shard_base{0}, shard_end{0};
    };
    size_t nshards = 1, block = 1;
    std::vector<RawECCs> shards;
    std::vector<EntryEval> evals;                // per chunk entry
    std::vector<std::vector<uint32_t>> lists;   // per (block, shard): candidates e * m + j
    std::vector<AliasList> opened;               // per candidate: the list it opened
    std::vector<uint64_t> opened_at;             // per candidate: shard << 32 | index + 1, or 0
    std::vector<uint64_t> failed_at;             // per shard: first failing candidate, or UINT64_MAX
    std::vector<std::exception_ptr> failure;     // per shard
    Chunk chunk;
    alignas(64) std::atomic<uint64_t> generation{0};
    alignas(64) std::atomic<uint64_t> next_block{0}, blocks_done{0};
    alignas(64) std::atomic<uint64_t> next_shard{0}, shards_done{0};
    alignas(64) std::atomic<bool> stop{false};

    // The chunk a thread works on: consistent, or false when it changed meanwhile.
    bool read(uint64_t g, ChunkView &v) const {
        v = {chunk.head.load(std::memory_order_relaxed), chunk.count.load(std::memory_order_relaxed),
             chunk.block_base.load(std::memory_order_relaxed), chunk.block_end.load(std::memory_order_relaxed),
             chunk.shard_base.load(std::memory_order_relaxed), chunk.shard_end.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        return generation.load(std::memory_order_relaxed) == g;
    }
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

template <class Pred>
inline void wait_until(Pred &&ready) {
    Backoff backoff;
    while (!ready()) backoff.wait();
}

// Evaluations per chunk and per block, per thread: enough that the phases'
// hand-overs cost little, few enough that threads share the work evenly.
constexpr size_t CHUNK_EVALUATIONS = 16384;
constexpr size_t BLOCK_EVALUATIONS = 256;

}  // namespace

template <class Keys>
void Filing<Keys>::work_chunk(const ChunkView &v) {
    Sharded &sh = *sharded_;
    const size_t m = instrs_.size();
    thread_local std::unique_ptr<EvalScratch> scratch;
    if (!scratch) scratch = std::make_unique<EvalScratch>();
    thread_local std::vector<Instr32> instr_vec;
    // Phase 1: blocks of entries.
    uint64_t b;
    while (claim(sh.next_block, v.block_end, b)) {
        size_t blk = b - v.block_base, first = blk * sh.block, last = std::min(first + sh.block, v.count);
        std::vector<uint32_t> *lists = &sh.lists[blk * sh.nshards];
        for (size_t s = 0; s < sh.nshards; ++s) lists[s].clear();
        for (size_t e = first; e < last; ++e) {
            EntryEval &r = sh.evals[e];
            eval_.evaluate(queue_[v.head + e], r, *scratch);
            size_t valid = r.error ? r.error_at : m;
            for (size_t j = 0; j < valid; ++j)
                lists[shard_of(r.results[j].key, sh.nshards)].push_back(static_cast<uint32_t>(e * m + j));
        }
        sh.blocks_done.fetch_add(1, std::memory_order_release);
    }
    wait_until([&] { return sh.blocks_done.load(std::memory_order_acquire) >= v.block_end; });
    // Phase 2: shards, each over every block in order.
    uint64_t x;
    size_t nblocks = v.block_end - v.block_base;
    while (claim(sh.next_shard, v.shard_end, x)) {
        size_t s = x - v.shard_base;
        RawECCs &map = sh.shards[s];
        size_t c = 0;
        try {
            for (size_t blk = 0; blk < nblocks; ++blk)
                for (uint32_t cand : sh.lists[blk * sh.nshards + s]) {
                    c = cand;
                    size_t e = c / m, j = c % m;
                    const EntryEval &r = sh.evals[e];
                    instr_vec.assign(r.circuit.begin(), r.circuit.end());
                    instr_vec.push_back(instrs_[j]);
                    AliasList parent = queue_[v.head + e];
                    for (PermPair pair : r.results[j].pairs) {
                        auto list = map.add_entry(r.results[j].key, pair.front, pair.back, parent, instr_vec);
                        if (list) {
                            sh.opened[c] = *list;
                            sh.opened_at[c] = (uint64_t{s} << 32) | map.len();
                        }
                    }
                }
        } catch (...) {
            // The shard stops at its failure; phase 3 raises it there.
            sh.failure[s] = std::current_exception();
            sh.failed_at[s] = c;
        }
        sh.shards_done.fetch_add(1, std::memory_order_release);
    }
}

template <class Keys>
void Filing<Keys>::help_sharded() {
    Sharded &sh = *sharded_;
    uint64_t seen = 0;
    Backoff backoff;
    while (!sh.stop.load(std::memory_order_acquire)) {
        uint64_t g = sh.generation.load(std::memory_order_acquire);
        ChunkView v;
        if (g == seen || !sh.read(g, v)) {
            backoff.wait();
            continue;
        }
        backoff.reset();
        seen = g;
        work_chunk(v);
    }
}

template <class Keys>
void Filing<Keys>::stop_sharded() {
    if (sharded_) sharded_->stop.store(true, std::memory_order_release);
}

template <class Keys>
void Filing<Keys>::prepare_sharded(size_t nthreads) {
    const size_t m = instrs_.size();
    auto sh = std::make_unique<Sharded>();
    sh->nshards = std::max<size_t>(1, 4 * nthreads);
    sh->block = std::max<size_t>(1, BLOCK_EVALUATIONS / std::max<size_t>(m, 1));
    size_t max_chunk = std::max<size_t>(sh->block, CHUNK_EVALUATIONS * nthreads / std::max<size_t>(m, 1));
    max_chunk = (max_chunk + sh->block - 1) / sh->block * sh->block;
    size_t max_blocks = max_chunk / sh->block;
    sh->shards.resize(sh->nshards);
    sh->evals.resize(max_chunk);
    sh->lists.resize(max_blocks * sh->nshards);
    sh->opened.resize(max_chunk * m);
    sh->opened_at.assign(max_chunk * m, 0);
    sh->failed_at.assign(sh->nshards, UINT64_MAX);
    sh->failure.resize(sh->nshards);
    // The classes so far move to their shards, in the order they were opened.
    RawECCs &map = result_.map;
    for (RawECCs &shard : sh->shards) shard.nqubits = map.nqubits;
    {
        typename KeyMap<CircuitECC>::Drain drain(map.inner);
        for (; !drain.empty(); drain.pop()) {
            auto &[key, bucket] = drain.front();
            size_t s = shard_of(key, sh->nshards);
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
    RawECCs &map = result_.map;
    const size_t max_chunk = S.evals.size();
    auto &counters = result_.counters;
    uint64_t g = 0, blocks = 0, shards = 0;
    while (queued() > 0) {
        size_t count = std::min(queued(), max_chunk);
        size_t nblocks = (count + S.block - 1) / S.block;
        for (size_t s = 0; s < S.nshards; ++s) {
            S.failed_at[s] = UINT64_MAX;
            S.failure[s] = nullptr;
        }
        std::fill_n(S.opened_at.begin(), count * m, 0);
        // Publish the chunk (seqlock: the generation moves last).
        S.chunk.head.store(head_, std::memory_order_relaxed);
        S.chunk.count.store(count, std::memory_order_relaxed);
        S.chunk.block_base.store(blocks, std::memory_order_relaxed);
        S.chunk.block_end.store(blocks + nblocks, std::memory_order_relaxed);
        S.chunk.shard_base.store(shards, std::memory_order_relaxed);
        S.chunk.shard_end.store(shards + S.nshards, std::memory_order_relaxed);
        S.next_block.store(blocks, std::memory_order_relaxed);
        S.next_shard.store(shards, std::memory_order_relaxed);
        S.generation.store(++g, std::memory_order_release);
        blocks += nblocks;
        shards += S.nshards;
        // Phases 1 and 2, shared with the helpers; then wait for stragglers.
        work_chunk({head_, count, blocks - nblocks, blocks, shards - S.nshards, shards});
        wait_until([&] { return S.shards_done.load(std::memory_order_acquire) >= shards; });
        // Phase 3: the one-thread order.
        for (size_t e = 0; e < count; ++e) {
            const EntryEval &r = S.evals[e];
            instr_vec_.assign(r.circuit.begin(), r.circuit.end());
            ++head_;
            report();
            bool short_enough = instr_vec_.size() + 1 < max_size_;
            for (size_t j = 0; j < m; ++j) {
                if (r.error && j == r.error_at) std::rethrow_exception(r.error);
                size_t c = e * m + j;
                size_t s = shard_of(r.results[j].key, S.nshards);
                if (S.failure[s] && S.failed_at[s] == c) std::rethrow_exception(S.failure[s]);
                if (uint64_t at = S.opened_at[c]) {
                    class_order_.push_back(at - 1);
                    if (short_enough) queue_.push_back(S.opened[c]);
                }
                counters[2] += r.results[j].pairs.size();
                ++counters[1];
            }
            ++counters[0];
        }
    }
    stop_sharded();
    // One map again, in the order the classes were opened.
    std::vector<typename KeyMap<CircuitECC>::Drain> drains;
    drains.reserve(S.nshards);
    for (RawECCs &shard : S.shards) drains.emplace_back(shard.inner);
    map.inner.reserve(class_order_.size());
    for (uint64_t o : class_order_) {
        auto &d = drains[o >> 32];
        auto &[key, bucket] = d.front();
        map.inner.emplace(key, std::move(bucket));
        d.pop();
    }
    for (RawECCs &shard : S.shards) map.cells.keep_alive(shard.cells);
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

    // The rest with filing split over shards by key: no thread files everything.
    const size_t nthreads = team::max_threads();
    filing.prepare_sharded(nthreads);
    std::exception_ptr failure;
    team::run(nthreads, [&](size_t t) {
        if (t == 0) {
            try {
                filing.file_rest_sharded();
            } catch (...) {
                failure = std::current_exception();
            }
            filing.stop_sharded();
        } else {
            filing.help_sharded();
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
