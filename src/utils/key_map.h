// A map from 64-bit keys that already are uniformly spread hashes (evaluator
// fingerprints), built to hold tens of millions of small values.
//
// Values live in insertion order in fixed-size chunks: iteration is
// deterministic, growing never copies or moves a value, and no more than one
// partly filled chunk is ever unused. Lookups go through a probe table of
// 32-bit cells (linear probing, at most 80% full) positioned by the key's
// top bits. A cell holds the entry's index plus one in its low `index_bits_`
// bits and, above them, a tag of the key's low bits, so that a probe rarely
// reads a value whose key does not match. The table is a power of two of
// cells and every index is below its size, so the split adapts as it grows:
// small maps get long tags, the largest still a few bits.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "utils/fatal.h"
#include "utils/prefetch.h"

namespace larkspan {

template <class V>
class KeyMap {
  public:
    // Key first, so `for (auto &[key, value] : map)` reads like a std::map.
    using value_type = std::pair<uint64_t, V>;

    template <bool Const>
    class Iter {
        using Map = std::conditional_t<Const, const KeyMap, KeyMap>;

      public:
        using value_type = KeyMap::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, const value_type &, value_type &>;
        using pointer = std::conditional_t<Const, const value_type *, value_type *>;
        using iterator_category = std::forward_iterator_tag;

        Iter() = default;
        Iter(Map *m, size_t i) : map_(m), i_(i) {}
        operator Iter<true>() const requires(!Const) { return {map_, i_}; }

        reference operator*() const { return map_->at_index(i_); }
        pointer operator->() const { return &map_->at_index(i_); }
        Iter &operator++() {
            ++i_;
            return *this;
        }
        Iter operator++(int) {
            Iter old = *this;
            ++i_;
            return old;
        }
        size_t index() const { return i_; }
        friend bool operator==(const Iter &a, const Iter &b) { return a.i_ == b.i_; }

      private:
        Map *map_ = nullptr;
        size_t i_ = 0;
    };
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    KeyMap() = default;
    KeyMap(const KeyMap &o) {
        reserve(o.size());
        for (const value_type &e : o) emplace(e.first, e.second);
    }
    KeyMap(KeyMap &&o) noexcept { swap(o); }
    KeyMap &operator=(const KeyMap &o) {
        if (this != &o) {
            KeyMap copy(o);
            swap(copy);
        }
        return *this;
    }
    KeyMap &operator=(KeyMap &&o) noexcept {
        if (this != &o) {
            KeyMap gone;
            gone.swap(o);
            swap(gone);
        }
        return *this;
    }
    ~KeyMap() { clear(); }

    void swap(KeyMap &o) noexcept {
        chunks_.swap(o.chunks_);
        cells_.swap(o.cells_);
        std::swap(size_, o.size_);
        std::swap(filling_, o.filling_);
        std::swap(index_bits_, o.index_bits_);
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size_}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

    value_type &at_index(size_t i) { return chunks_[i >> CHUNK_BITS][i & (CHUNK - 1)]; }
    const value_type &at_index(size_t i) const { return chunks_[i >> CHUNK_BITS][i & (CHUNK - 1)]; }

    iterator find(uint64_t key) {
        size_t i = locate(key);
        return i == NONE ? end() : iterator(this, i);
    }
    const_iterator find(uint64_t key) const {
        size_t i = locate(key);
        return i == NONE ? end() : const_iterator(this, i);
    }
    bool contains(uint64_t key) const { return locate(key) != NONE; }

    // Hints for callers that know their next keys early: a lookup in a large
    // map misses the cache twice, in the probe table and in the entry.
    // `prefetch_cell` starts the first load; `prefetch_entry`, once that has
    // arrived, the second (for the first candidate whose tag matches; both
    // lines of an entry that straddles two).
    void prefetch_cell(uint64_t key) const {
        if (!cells_.empty()) prefetch_line(&cells_[position(key)]);
    }
    void prefetch_entry(uint64_t key) const {
        if (const value_type *e = hint(key)) prefetch_object(e, sizeof *e);
    }

    // Where a key is, or where it would go: one probe serves a lookup and
    // the insertion after a miss.
    struct Slot {
        size_t index;  // NONE when the key is absent
        size_t cell;   // the empty cell that ended the probe (absent key)
    };
    static constexpr size_t NONE = SIZE_MAX;
    Slot find_or_slot(uint64_t key) const {
        if (cells_.empty()) return {NONE, NONE};
        size_t mask = cells_.size() - 1;
        uint32_t t = tag(key), imask = index_mask();
        for (size_t i = position(key);; i = (i + 1) & mask) {
            uint32_t c = cells_[i];
            if (c == 0) return {NONE, i};
            if ((c & ~imask) == t) {
                size_t idx = (c & imask) - 1;
                if (at_index(idx).first == key) return {idx, NONE};
            }
        }
    }
    // Inserts a key that find_or_slot just reported absent (nothing inserted since).
    iterator emplace_at(Slot slot, uint64_t key, V value) {
        if (size_ >= MAX_ENTRIES) fatal("Too many ECC classes for one map");
        bool grows = 5 * (size_ + 1) > 4 * cells_.size();
        if (grows) grow(size_ + 1);
        if ((size_ & (CHUNK - 1)) == 0 && (size_ >> CHUNK_BITS) == chunks_.size())
            chunks_.push_back(Chunk(static_cast<value_type *>(::operator new(CHUNK * sizeof(value_type)))));
        value_type *e = &at_index(size_);
        ::new (static_cast<void *>(e)) value_type(key, std::move(value));
        if (grows || slot.cell == NONE)
            place(key, size_);
        else
            cells_[slot.cell] = tag(key) | static_cast<uint32_t>(size_ + 1);
        ++size_;
        return iterator(this, size_ - 1);
    }

    // Inserts when the key is new; otherwise leaves the stored value alone.
    std::pair<iterator, bool> emplace(uint64_t key, V value) {
        if (size_t i = locate(key); i != NONE) return {iterator(this, i), false};
        if (size_ >= MAX_ENTRIES) fatal("Too many ECC classes for one map");
        if (5 * (size_ + 1) > 4 * cells_.size()) grow(size_ + 1);
        if ((size_ & (CHUNK - 1)) == 0 && (size_ >> CHUNK_BITS) == chunks_.size())
            chunks_.push_back(Chunk(static_cast<value_type *>(::operator new(CHUNK * sizeof(value_type)))));
        value_type *slot = &at_index(size_);
        ::new (static_cast<void *>(slot)) value_type(key, std::move(value));
        place(key, size_);
        ++size_;
        return {iterator(this, size_ - 1), true};
    }

    void reserve(size_t n) {
        if (5 * n > 4 * cells_.size()) grow(n);
    }

    // Filling an empty map from several threads at once: start_fill(n)
    // makes room for n entries and their probe cells (allocating
    // everything); fill(i, ...) then constructs entry i, once for each
    // i < n, from any thread in any order (keys distinct); finish_fill()
    // makes them the map's entries. Nothing else may use the map meanwhile.
    // Probe cells are claimed atomically, so their layout depends on the
    // threads' timing; lookups and the insertion order do not.
    void start_fill(size_t n) {
        if (size_ != 0 || !chunks_.empty()) fatal("start_fill on a map that is not empty");
        if (n > MAX_ENTRIES) fatal("Too many ECC classes for one map");
        if (n == 0) return;
        grow(n);
        size_t nchunks = (n + CHUNK - 1) >> CHUNK_BITS;
        chunks_.reserve(nchunks);
        while (chunks_.size() < nchunks)
            chunks_.push_back(Chunk(static_cast<value_type *>(::operator new(CHUNK * sizeof(value_type)))));
        filling_ = n;
    }
    void fill(size_t i, uint64_t key, V &&value) noexcept {
        ::new (static_cast<void *>(&at_index(i))) value_type(key, std::move(value));
        size_t mask = cells_.size() - 1;
        uint32_t cell = tag(key) | static_cast<uint32_t>(i + 1);
        for (size_t c = position(key);; c = (c + 1) & mask) {
            uint32_t expected = 0;
            if (std::atomic_ref<uint32_t>(cells_[c]).compare_exchange_strong(expected, cell,
                                                                             std::memory_order_relaxed))
                return;
        }
    }
    void finish_fill() {
        size_ = filling_;
        filling_ = 0;
    }

    // Hands every entry to `fn` in insertion order and leaves the map empty,
    // releasing each chunk as soon as its entries are done: memory moves
    // from the map to whatever `fn` builds instead of doubling. Should `fn`
    // throw, the remaining entries are dropped too.
    template <class F>
    void drain(F &&fn) {
        std::vector<uint32_t>().swap(cells_);
        index_bits_ = 0;
        size_t i = 0;
        try {
            for (; i < size_; ++i) {
                value_type &e = at_index(i);
                fn(std::as_const(e));
                e.~value_type();
                if ((i & (CHUNK - 1)) == CHUNK - 1) chunks_[i >> CHUNK_BITS].reset();
            }
        } catch (...) {
            for (; i < size_; ++i) at_index(i).~value_type();
            chunks_.clear();
            size_ = 0;
            throw;
        }
        chunks_.clear();
        size_ = 0;
    }

    // drain, a batch at a time: fn(first, count) reads entries first ..
    // first + count - 1 (through at_index), which are released afterwards.
    // `batch` is rounded up to whole chunks.
    template <class F>
    void drain_batches(size_t batch, F &&fn) {
        std::vector<uint32_t>().swap(cells_);
        index_bits_ = 0;
        batch = std::max(CHUNK, (batch + CHUNK - 1) / CHUNK * CHUNK);
        size_t done = 0;
        try {
            for (size_t first = 0; first < size_; first += batch) {
                size_t count = std::min(batch, size_ - first);
                fn(first, count);
                for (size_t i = first; i < first + count; ++i) at_index(i).~value_type();
                done = first + count;
                for (size_t c = first >> CHUNK_BITS; c < chunks_.size() && (c << CHUNK_BITS) < done; ++c)
                    chunks_[c].reset();
            }
        } catch (...) {
            for (size_t i = done; i < size_; ++i) at_index(i).~value_type();
            chunks_.clear();
            size_ = 0;
            throw;
        }
        chunks_.clear();
        size_ = 0;
    }

    // Drains the map one entry at a time in insertion order, for a caller
    // that interleaves several maps: front() is the next entry, pop()
    // destroys it and releases each chunk once passed. The map is empty once
    // the Drain is gone, whatever was left.
    class Drain {
      public:
        explicit Drain(KeyMap &m) : m_(&m) {
            std::vector<uint32_t>().swap(m.cells_);
            m.index_bits_ = 0;
        }
        Drain(Drain &&o) noexcept : m_(o.m_), i_(o.i_) { o.m_ = nullptr; }
        Drain(const Drain &) = delete;
        Drain &operator=(const Drain &) = delete;
        Drain &operator=(Drain &&) = delete;
        ~Drain() { finish(); }
        // Destroys what is left and empties the map now.
        void finish() noexcept {
            if (!m_) return;
            for (; i_ < m_->size_; ++i_) m_->at_index(i_).~value_type();
            m_->chunks_.clear();
            m_->size_ = 0;
            m_ = nullptr;
        }
        bool empty() const { return i_ >= m_->size_; }
        size_t index() const { return i_; }
        value_type &front() { return m_->at_index(i_); }
        // Entry i (not popped yet), for a caller that takes entries out of order.
        value_type &at(size_t i) { return m_->at_index(i); }
        void pop() {
            m_->at_index(i_).~value_type();
            if ((i_ & (CHUNK - 1)) == CHUNK - 1) m_->chunks_[i_ >> CHUNK_BITS].reset();
            ++i_;
        }

      private:
        KeyMap *m_;
        size_t i_ = 0;
    };

    void clear() {
        for (size_t i = 0; i < size_; ++i) at_index(i).~value_type();
        chunks_.clear();
        cells_.clear();
        size_ = 0;
        index_bits_ = 0;
    }

  private:
    static constexpr size_t CHUNK_BITS = 12;
    static constexpr size_t CHUNK = size_t{1} << CHUNK_BITS;
    // Index plus one must fit below the table size, itself at most 2^32 cells.
    static constexpr size_t MAX_ENTRIES = (size_t{1} << 31) * 4 / 5;

    struct FreeChunk {
        void operator()(value_type *p) const { ::operator delete(p); }
    };
    using Chunk = std::unique_ptr<value_type[], FreeChunk>;

    size_t position(uint64_t key) const { return static_cast<size_t>(key >> (64 - index_bits_)); }
    uint32_t tag(uint64_t key) const {
        return index_bits_ == 32 ? 0 : static_cast<uint32_t>(key << index_bits_) & ~index_mask();
    }
    uint32_t index_mask() const { return index_bits_ == 32 ? UINT32_MAX : (uint32_t{1} << index_bits_) - 1; }

    // The entry of the first cell whose tag matches `key` among the first
    // few probed, read from the probe table alone: usually the entry of
    // `key`, rarely another one, or nothing.
    const value_type *hint(uint64_t key) const {
        if (cells_.empty()) return nullptr;
        size_t mask = cells_.size() - 1;
        uint32_t t = tag(key), imask = index_mask();
        for (size_t i = position(key), probes = 0; probes < 4; i = (i + 1) & mask, ++probes) {
            uint32_t c = cells_[i];
            if (c == 0) return nullptr;
            if ((c & ~imask) == t) return &at_index((c & imask) - 1);
        }
        return nullptr;
    }

    size_t locate(uint64_t key) const {
        if (cells_.empty()) return NONE;
        size_t mask = cells_.size() - 1;
        uint32_t t = tag(key), imask = index_mask();
        for (size_t i = position(key);; i = (i + 1) & mask) {
            uint32_t c = cells_[i];
            if (c == 0) return NONE;
            if ((c & ~imask) == t) {
                size_t idx = (c & imask) - 1;
                if (at_index(idx).first == key) return idx;
            }
        }
    }

    void place(uint64_t key, size_t index) {
        size_t mask = cells_.size() - 1;
        size_t i = position(key);
        while (cells_[i] != 0) i = (i + 1) & mask;
        cells_[i] = tag(key) | static_cast<uint32_t>(index + 1);
    }

    // Sizes the probe table for `n` entries (at most 80% full) and re-places every key.
    void grow(size_t n) {
        size_t cells = std::max<size_t>(16, cells_.size());
        while (5 * n > 4 * cells) cells *= 2;
        std::vector<uint32_t> fresh(cells, 0);  // allocated first: a failure leaves the map usable
        cells_.swap(fresh);
        std::vector<uint32_t>().swap(fresh);
        index_bits_ = static_cast<unsigned>(std::countr_zero(cells));
        for (size_t i = 0; i < size_; ++i) place(at_index(i).first, i);
    }

    std::vector<Chunk> chunks_;
    std::vector<uint32_t> cells_;  // size a power of two, 0 = empty
    size_t size_ = 0;
    size_t filling_ = 0;  // entries of a fill under way
    unsigned index_bits_ = 0;
};

}  // namespace larkspan
