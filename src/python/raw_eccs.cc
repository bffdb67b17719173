// Python class RawECCs: the raw class map, its searches and its simplification.
#include "search/raw_eccs.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "python/binding_table.h"
#include "python/console.h"
#include "search/ecc.h"
#include "search/evaluator.h"
#include "search/generation_instrs.h"
#include "search/shard.h"

namespace larkspan::py {

namespace {

// The status channel of the command line's progress bars: when the
// environment names a file descriptor in LARKSPAN_STATUS_FD, a search also
// writes one line per status report there,
//     <size> <level evaluations> <evaluated> <classes> <CLOCK_MONOTONIC nanoseconds>
// (see python/larkspan/_progress.py): the time stamp lets the bars show the
// search's own rate, also when their process reads a burst of lines late.
// Best effort, like the progress lines.
int status_fd() {
    // The variable is read afresh by each search, so a change made between searches takes effect.
    const char *text = std::getenv("LARKSPAN_STATUS_FD");
    // When the variable is unset or empty, -1 turns the status channel off.
    if (!text || !*text) return -1;
    char *end = nullptr;
    long fd = std::strtol(text, &end, 10);
    // Only a whole decimal number from 0 to INT_MAX counts. "5" gives 5, while "5x" or "-1" give
    // -1.
    return *end == '\0' && fd >= 0 && fd <= INT_MAX ? static_cast<int>(fd) : -1;
}

void write_status(int fd, const SearchStatus &s) {
    timespec now{};
    // The monotonic clock is unaffected by changes to wall time, so differences between stamps
    // measure elapsed time.
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds and nanoseconds fold into one count; e.g. 2 s and 500 ns give 2000000500.
    unsigned long long ns =
        static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(now.tv_nsec);
    char buf[160];
    // snprintf returns the length it would have written. Clamping to sizeof buf - 1 sends only the
    // bytes that are really in buf when the line was cut short. A non-positive result sends
    // nothing.
    int n = std::snprintf(buf, sizeof buf, "%zu %zu %zu %zu %llu\n", s.size, s.level_evaluations, s.evaluated,
                          s.classes, ns);
    if (n > 0) write_fd(fd, std::string_view(buf, std::min(static_cast<size_t>(n), sizeof buf - 1)));
}

// A search over `items` with progress lines on standard output; returns
// (the class map, the counters).
template <auto Search, class Item>
std::pair<RawECCs, std::vector<size_t>> run_search(const Evaluator &ev, std::vector<Item> items,
                                                   size_t max_size) {
    // Progress lines go to standard output through write_stdout_line.
    SearchProgress progress([](std::string_view line) { write_stdout_line(line); });
    // The status callback is attached only for a valid descriptor, which it captures by value.
    if (int fd = status_fd(); fd >= 0) progress.status = [fd](const SearchStatus &s) { write_status(fd, s); };
    SearchResult r = Search(ev, std::move(items), max_size, progress);
    // The counters are copied in order into a std::vector, whatever container the search result
    // keeps them in.
    return {std::move(r.map), std::vector<size_t>(r.counters.begin(), r.counters.end())};
}

std::optional<ECC> find_equivalents(const RawECCs &map, const Evaluator &evaluator,
                                    std::vector<Instr32> instrs) {
    // When the map holds no class for this circuit, the answer is None in Python.
    auto members = map.find_equivalents(instrs, evaluator);
    if (!members) return std::nullopt;
    return ECC(std::move(*members));
}

// ---------------------------------------------------------------- sharded search

FrontierChunk chunk_of(const Bytes &rows, size_t count, size_t size, uint64_t base) {
    // Bundles the row bytes with the row count, the instructions per row, and base, the index of
    // the chunk's first frontier circuit.
    return FrontierChunk{rows.data, count, size, base};
}

// Each item of the result is one shard's packed records, in the order evaluate_chunk yields them.
std::vector<Bytes> evaluate_chunk_py(const Evaluator &ev, std::vector<Instr32> instrs, Bytes rows, size_t count,
                                     size_t size, uint64_t base, bool naive, size_t nshards) {
    std::vector<Bytes> out;
    // Each part is moved into a Bytes rather than copied.
    for (std::string &part : evaluate_chunk(ev, instrs, chunk_of(rows, count, size, base), naive, nshards))
        out.push_back(Bytes{std::move(part)});
    return out;
}

Bytes file_chunk_py(RawECCs &map, std::vector<Instr32> instrs, Bytes rows, size_t count, size_t size,
                    uint64_t base, Bytes records, size_t max_size) {
    // records should be this shard's part of evaluate_chunk's output for the same rows. The packed
    // candidates that file_chunk returns are passed straight back.
    return Bytes{file_chunk(map, instrs, chunk_of(rows, count, size, base), records.data, max_size)};
}

}  // namespace

template <>
PyTypeObject *create_class<RawECCs>() {
    // Each of the four search entries reuses run_search and differs only in the search function
    // and item type: Instr32 instructions for search and search_naive, Gate16 gates for generate
    // and generate_naive. So all four report progress the same way and return (map, counters).
    // Sharded search is split over three entries: shard makes each shard's empty map,
    // evaluate_chunk produces per-shard records, and file_chunk files them into one shard.
    return define_class<RawECCs>(
        "RawECCs",
        "Mutable ECC map keyed by evaluator hash.\n\nThis is the direct output of the search algorithm before "
        "final simplification.",
        init<&construct<RawECCs, const Evaluator &>>("(evaluator)"),
        static_method<&run_search<&RawECCs::search, Instr32>>(
            "search", "(evaluator, instrs, max_size)",
            "Optimized search using permutation-equivalent placements per circuit."),
        static_method<&run_search<&RawECCs::search_naive, Instr32>>(
            "search_naive", "(evaluator, instrs, max_size)",
            "Exhaustive baseline search without permutation-based multiplicity reduction."),
        static_method<&run_search<&RawECCs::generate, Gate16>>(
            "generate", "(evaluator, gates, max_size)",
            "Generates ECCs from a gate set using the optimized search.\n\nAdjoint gates are added automatically "
            "if missing."),
        static_method<&run_search<&RawECCs::generate_naive, Gate16>>(
            "generate_naive", "(evaluator, gates, max_size)",
            "Generates ECCs from a gate set using the naive search."),
        static_method<&generation_instrs>(
            "generation_instrs", "(gates, nqubits)",
            "The instructions a search over `gates` (adjoints added) on `nqubits` qubits extends circuits by, in "
            "search order."),
        static_method<&shard_map>(
            "shard", "(evaluator, index, nshards)",
            "The empty map of shard `index` of a search spread over `nshards` shards; the shard that owns the "
            "empty circuit's key holds its class."),
        static_method<&evaluate_chunk_py>(
            "evaluate_chunk", "(evaluator, instrs, rows, count, size, base, naive, nshards)",
            "Evaluates every extension by every instruction of `count` frontier circuits of `size` instructions "
            "(`rows`: little-endian uint16 indices into `instrs`, row after row; the first row is frontier "
            "circuit `base`). Returns one bytes object per shard: packed records (uint64 candidate "
            "`(base + row) * len(instrs) + instruction`, uint64 key, uint32 front and back permutation words) "
            "in candidate order."),
        method<&file_chunk_py>(
            "file_chunk", "($self, instrs, rows, count, size, base, records, max_size)",
            "Files this shard's records of one frontier chunk (as `evaluate_chunk` returns them) in candidate "
            "order. Returns the candidates that opened a class and are shorter than `max_size`, as packed "
            "little-endian uint64."),
        method<&RawECCs::simplify>("simplify", "($self)", "Converts raw buckets into sorted, normalized ECCs."),
        method<&RawECCs::simplify_and_clear>(
            "simplify_and_clear", "($self)",
            "Converts raw buckets into sorted, normalized ECCs like `simplify`, releasing each bucket once "
            "converted: the map is left empty. For large maps: the classes take over the map's memory instead of "
            "needing as much again."),
        method<&find_equivalents>("find_equivalents", "($self, evaluator, instrs)",
                                  "Python wrapper returning equivalent circuits for a candidate program."),
        method<&RawECCs::compute_next_key>(
            "compute_next_key", "($self, evaluator, current_key, instr)",
            "Computes the next reachable ECC hash after appending one instruction.\n\nReturns `None` when the "
            "resulting state was not discovered in this map."),
        method<&RawECCs::switch_evaluator>(
            "switch_evaluator", "($self, new_evaluator)",
            "Re-evaluates all stored circuits under a new evaluator.\n\nUseful for cross-checking "
            "evaluator-independence of discovered classes."),
        method<&RawECCs::check_identity_subset>(
            "check_identity_subset", "($self, ecc1, evaluator)",
            "Checks that every identity in `self` is representable in `ecc1`."),
        len_slot<&RawECCs::len>());
}

}  // namespace larkspan::py
