// A map from values to data, keyed by a 64-bit hash the value already carries
// (for identities: their circuit hash). The hash is used as its own table
// hash, without further mixing, so lookups by hash never touch the value;
// values are compared only when one is inserted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "utils/fatal.h"

namespace larkspan {

// K needs hash_value() and ==.
template <class K, class V>
class HashTable64 {
  public:
    using Entry = std::pair<K, V>;

    size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }

    // Adds (key, value), or replaces the entry of an equal key and returns the
    // old one. A different key with the same hash is a fatal error: the table
    // could not tell the two apart.
    std::optional<Entry> insert(K key, V value) {
        uint64_t h = key.hash_value();
        auto [it, added] = map_.try_emplace(h, std::move(key), std::move(value));
        if (added) return std::nullopt;
        if (!(it->second.first == key)) fatal("Hash collision detected in HashTable64");
        Entry old = std::move(it->second);
        it->second = Entry(std::move(key), std::move(value));
        return old;
    }

    const Entry *address(uint64_t h) const {
        auto it = map_.find(h);
        return it == map_.end() ? nullptr : &it->second;
    }
    Entry *address_mut(uint64_t h) {
        auto it = map_.find(h);
        return it == map_.end() ? nullptr : &it->second;
    }
    bool contains(uint64_t h) const { return map_.contains(h); }

    // The entry for h, adding `make()` first when there is none. The stored
    // key is not compared: callers pass the hash of the key they would add.
    template <class Make>
    Entry &address_or(uint64_t h, Make &&make) {
        auto it = map_.find(h);
        if (it == map_.end()) it = map_.emplace(h, make()).first;
        return it->second;
    }

  private:
    struct OwnHash {
        size_t operator()(uint64_t h) const noexcept { return static_cast<size_t>(h); }
    };
    // Node-based: entries stay where they are while others are added, so a
    // caller may hold one entry while it registers another.
    std::unordered_map<uint64_t, Entry, OwnHash> map_;
};

}  // namespace larkspan
