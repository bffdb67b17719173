// Compact JSON text (no spaces, no line breaks), built by appending to a
// string. Large documents are assembled from pieces of text rather than a
// tree of values, so writing costs little more than copying their bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspan::json {

// `s` as a JSON string: quoted, with '"', '\' and the control characters
// below U+0020 escaped. Other bytes (UTF-8 text) are copied as they are.
void append_string(std::string &out, std::string_view s);

inline void append_uint(std::string &out, uint64_t v) {
    char buf[20];
    size_t n = 0;
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) out.push_back(buf[--n]);
}

// A JSON object whose members are added in any order and written with their
// keys in ascending byte order. Each member's value is appended as text to
// `value()` right after `add(key)`.
class SortedObject {
  public:
    void add(std::string key) {
        close_last();
        members_.push_back(Member{std::move(key), values_.size(), 0});
    }
    std::string &value() { return values_; }
    size_t size() const { return members_.size(); }

    // Calls emit(text) for consecutive pieces of the object's text, from
    // "{" to "}", in key order.
    template <class Emit>
    void write(Emit &&emit) {
        close_last();
        std::vector<const Member *> order;
        order.reserve(members_.size());
        for (const Member &m : members_) order.push_back(&m);
        std::sort(order.begin(), order.end(), [](const Member *a, const Member *b) {
            return std::string_view(a->key) < std::string_view(b->key);  // bytes, as unsigned
        });
        std::string head;
        emit(std::string_view("{"));
        bool first = true;
        for (const Member *m : order) {
            head.clear();
            if (!first) head.push_back(',');
            first = false;
            append_string(head, m->key);
            head.push_back(':');
            emit(std::string_view(head));
            emit(std::string_view(values_).substr(m->offset, m->len));
        }
        emit(std::string_view("}"));
    }

  private:
    struct Member {
        std::string key;
        size_t offset, len;
    };
    void close_last() {
        if (!members_.empty()) members_.back().len = values_.size() - members_.back().offset;
    }

    std::vector<Member> members_;
    std::string values_;
};

}  // namespace larkspan::json
