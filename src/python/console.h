// What native code shows while it works: lines on the process's standard
// output and error, and tqdm bars. Python's own stream (sys.stdout or
// sys.stderr) is flushed first, so a line lands after everything Python has
// printed before it; the line itself goes straight to the file descriptor.
// All of it needs the interpreter lock, and all of it is best effort: a
// closed or broken stream never fails the work, but Ctrl-C ends it (the
// pending KeyboardInterrupt is raised by throwing PyErrSet).
#pragma once

#include <string_view>

#include "python/binding.h"
#include "utils/progress.h"

namespace larkspan::py {

// Writes all of `text` to a file descriptor, as far as it accepts it.
void write_fd(int fd, std::string_view text);

// Pending signals are checked after the line is out.
void write_stdout_line(std::string_view line);
void write_stderr_line(std::string_view line);

// Notes go to standard error; the displays are tqdm bars on sys.stderr. When
// standard error is no terminal the bars redraw at most every half minute, so
// logs get a handful of lines. Ctrl-C ends the operation at the next item.
class TqdmProgress : public Progress {
  public:
    TqdmProgress() = default;
    ~TqdmProgress() override;
    TqdmProgress(const TqdmProgress &) = delete;
    TqdmProgress &operator=(const TqdmProgress &) = delete;

    void note(std::string_view line) override { write_stderr_line(line); }
    void begin(size_t total) override;
    void advance() override;
    void working(size_t states) override;
    void finish() override { close_bar(); }

  private:
    void close_bar();
    Obj bar_;
    bool searching_ = false;  // the postfix shows a search's count
};

}  // namespace larkspan::py
