// The native side of the IdentityProver and Proof bindings: progress bars,
// conversions the generic ones do not cover (sets, proof entries), and the
// members as functions of native types, so that the class tables only list
// them.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>

#include "prover/proof.h"
#include "prover/prover.h"
#include "python/binding.h"
#include "utils/progress.h"

namespace larkspan::py {

// Diagnostic lines go to standard error (after Python's own buffered
// output); the displays are tqdm bars on sys.stderr. When standard error is
// no terminal the bars redraw at most every half minute, so logs get a
// handful of lines. Ctrl-C ends the operation at the next item.
class TqdmProgress : public Progress {
  public:
    TqdmProgress() = default;
    ~TqdmProgress() override;
    TqdmProgress(const TqdmProgress &) = delete;
    TqdmProgress &operator=(const TqdmProgress &) = delete;

    void note(std::string_view line) override;
    void begin(size_t total) override;
    void advance() override;
    void finish() override;

  private:
    void close_bar();
    Obj bar_;
};

// Writes a line to file descriptor 2 after flushing sys.stderr.
void write_stderr_line(std::string_view line);

PyObject *identity_set_to_py(const IdentitySet &set);

IdentityProver prover_build_from_eccs(const ECCs &eccs);
PyObject *prover_add_identity_search(IdentityProver &p, const IdentityCirc &id, size_t additional_size,
                                     size_t count_limit);
PyObject *prover_prove_identity_with_visited(const IdentityProver &p, const IdentityCirc &id,
                                             size_t additional_size, size_t count_limit);
std::optional<Proof> prover_export_proof(const IdentityProver &p, const IdentityCirc &id, size_t additional_size,
                                         size_t count_limit);

std::vector<std::pair<IdentityCirc, IdentityCirc>> prover_transition_pairs(const IdentityProver &p,
                                                                           const IdentityCirc &id,
                                                                           size_t additional_size);

std::tuple<size_t, size_t, size_t, size_t> prover_counts(const IdentityProver &p);

// Proof(data): a sequence of (IdentityCirc, None or (int, int)) pairs.
Proof proof_from_py(PyObject *data);
PyObject *proof_raw(const Proof &p);
std::string proof_repr(const Proof &p);

}  // namespace larkspan::py
