// How long native operations report their progress. The core says what
// happens; the binding layer decides how it looks (lines on standard error,
// progress bars). Every call comes from the thread that started the
// operation, and any of them may throw to end the operation (an interrupt).
#pragma once

#include <cstddef>
#include <string_view>

namespace larkspan {

class Progress {
  public:
    virtual ~Progress() = default;
    // One diagnostic line, with its line end.
    virtual void note(std::string_view line) { (void)line; }
    // A progress display over `total` items: begin, one advance per item, finish.
    virtual void begin(size_t total) { (void)total; }
    virtual void advance() {}
    virtual void finish() {}
};

// Reports nothing.
inline Progress &silent_progress() {
    static Progress none;
    return none;
}

}  // namespace larkspan
