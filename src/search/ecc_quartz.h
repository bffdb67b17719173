// Quartz ECC JSON, written by ECCs::dump_quartz and read by ECCs::from_quartz:
//   [HEADER, {"<key>":[CIRCUIT,...],...}]
//   HEADER  = [[m, d0, ..., d(m-1)], [k, v0, ..., v(k-1)]]  parameter declarations
//   CIRCUIT = [[Q, G], [[NAME, [outputs], [inputs]], ...]]  Q qubits, G gates
// Qubits are wires "Q0", "Q1", ...; parameters are wires "P0", ... declared in
// the header and passed after the qubits among an instruction's inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "circ/gate.h"

namespace larkspan {

// One parameter declaration of a header. Quartz declares symbolic inputs
// (""), constants in radians (a plain decimal number), sums of other
// parameters (["add", ["P2"], ["P0", "P1"]]) and negations (["neg", ["P3"], ["P0"]]).
struct QuartzParam {
    enum class Kind : uint8_t { Constant, Input, Sum, Neg };
    Kind kind = Kind::Constant;
    double value = 0;             // Constant
    std::vector<uint32_t> terms;  // Sum: the parameters added; Neg: the one negated; each declared before it
};

// The header's two arrays: the declarations, then the values Quartz drew for
// the symbolic inputs.
struct QuartzHeader {
    std::vector<QuartzParam> params;
    std::vector<double> input_values;

    // The index of a constant declaration of `value`, added on first use.
    uint32_t constant(double value);
    // The index of a declaration of the angle (inputs p_k are the header's
    // k-th input declarations, which must exist), added on first use through
    // negations and pairwise sums: 2*p0 is P0 + P0, p0 - p1 is P0 + (-P1).
    uint32_t angle(const AngleExpr &angle);
    // Each input parameter's declaration, in order (p0 is the first).
    std::vector<uint32_t> inputs() const;
    // The angle of every parameter that is an integer combination of the
    // inputs plus a rational multiple of pi (nothing for the others).
    std::vector<std::optional<AngleExpr>> angles() const;
    // The header as compact JSON text.
    void write(std::string &out) const;
    // The value of every parameter that is a constant or a sum of constants
    // (nothing for those that depend on a symbolic input).
    std::vector<std::optional<double>> constant_values() const;
};

// How a gate is written for Quartz.
struct QuartzForm {
    enum class Kind : uint8_t {
        Named,     // Quartz's gate of the same name
        Rotation,  // Quartz's "rz" with a constant parameter `angle`
        Symbolic,  // Quartz's `name` ("rz", "rx", "ry") over the gate's angle expression
        Dropped,   // the identity: left out
        Missing,   // no Quartz gate does this
    };
    Kind kind = Kind::Missing;
    double angle = 0;
    const char *name = nullptr;  // Symbolic
};
QuartzForm quartz_form(Gate16 g);

// The built-in gate that Quartz's rz(angle) equals up to global phase, if any.
std::optional<Gate16> gate_of_rotation(double angle);

// What dump_quartz writes besides the specified layout.
struct QuartzOptions {
    // Every member in every variant, its permutation relative to the variant's
    // own member as swap gates; otherwise a variant keeps only the members of
    // its own permutation (no swap gate is added) and is written when at
    // least two are left. Unset: swaps only when the circuits themselves use
    // the swap gate (it is then evidently part of the gate set).
    std::optional<bool> swaps = true;
    // Gates without a Quartz form are written by their display names instead
    // of being refused.
    bool names_as_is = false;
};

// The numbers of classes and of variants (keys) a document holds.
struct QuartzCounts {
    size_t classes = 0, variants = 0;
};

}  // namespace larkspan
