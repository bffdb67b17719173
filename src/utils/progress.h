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
    // The current item is still being worked on: `states` of it are done so
    // far (a long search between two advances). Called now and then, never
    // more often than every few thousand states.
    virtual void working(size_t states) { (void)states; }
    virtual void finish() {}
};

// Reports nothing.
inline Progress &silent_progress() {
    static Progress none;
    return none;
}

}  // namespace larkspan

namespace larkspan {

// Long loops call poll_interrupt() now and then, on the thread that started
// the operation (never on pool workers). The Python layer installs a check
// that throws when the user asked to stop (Ctrl-C), so that searches of any
// length can be ended.
using InterruptCheck = void (*)();
inline InterruptCheck &interrupt_check() {
    static InterruptCheck check = nullptr;
    return check;
}
inline void poll_interrupt() {
    if (InterruptCheck check = interrupt_check()) check();
}

}  // namespace larkspan
