"""State vectors: construction, gate kernels, normalisation, fingerprint, text form."""
import cmath
import math
import struct

import numpy as np
import pytest

from larkspan import Gate, Instr, StateVec

from conftest import fatal
from reference import amps, from_np, grid, placements, siphash13
from reference import apply_matrix as apply_np
from reference import random_state as random_np

R = 0.7071067811865476
FAST = ["h", "x", "z", "s", "sdg", "t", "tdg", "cx", "swap"]
BUILTIN_NAMES = ["i", "h", "x", "z", "y", "s", "sdg", "t", "tdg", "cx", "cz", "cy", "cs", "csdg",
                 "swap", "t1/2", "tdg1/2", "rz(pi/3)", "rz(-pi/3)", "rz(pi/5)", "rz(-pi/5)",
                 "rz(pi/16)", "rz(-pi/16)"]


def g(name):
    return Gate.from_name(name)


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize("re, n", [([1.0], 0), ([1.0, 0.0], 1), ([0.5] * 4, 2), ([0.0] * 32, 5)])
def test_constructor_sizes(re, n):
    sv = StateVec(re, [0.0] * len(re))
    assert (sv.nqubits(), sv.len()) == (n, len(re))
    assert amps(sv).tolist() == [complex(x) for x in re]


@pytest.mark.parametrize("re, im, message", [
    ([1.0, 0.0, 0.0], [0.0, 0.0, 0.0], "Length must be a power of 2"),
    ([], [], "Length must be a power of 2"),
])
def test_constructor_refuses_non_power_of_two(re, im, message):
    with pytest.raises(BaseException) as e:
        StateVec(re, im)
    assert fatal(e) == message


def test_constructor_refuses_unequal_lengths():
    with pytest.raises(BaseException) as e:
        StateVec([1.0, 0.0], [0.0])
    msg = fatal(e)
    assert "Real and imaginary parts must have the same length" in msg
    assert "2" in msg and "1" in msg


def test_constructor_conversions():
    assert StateVec((1, 0), [0, 0.5])[1] == 0.5j  # any sequence, ints accepted
    with pytest.raises(TypeError, match="^argument 're': "):
        StateVec("10", [0.0, 0.0])
    with pytest.raises(TypeError, match="^argument 'im': "):
        StateVec([1.0, 0.0], [0.0, "x"])
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'im'"):
        StateVec([1.0])


@pytest.mark.parametrize("n", [0, 1, 3, 6])
def test_random_states_are_normalised_and_phase_canonical(n):
    a, b = StateVec.random(n), StateVec.random(num_qubits=n)
    for sv in (a, b):
        assert sv.len() == 1 << n and sv.check()
        assert sv[0].imag == 0.0 and sv[0].real > 0
    if n > 0:
        assert a != b  # fresh OS entropy per call


@pytest.mark.parametrize("n", [1, 2, 4, 5])
def test_random_symmetric_depends_only_on_popcount(n):
    sv = StateVec.random_symmetric(n)
    assert sv.check()
    v = amps(sv)
    by_weight = {}
    for i, a in enumerate(v):
        by_weight.setdefault(bin(i).count("1"), set()).add(a)
    assert all(len(s) == 1 for s in by_weight.values())
    assert len(set(by_weight[w].pop() for w in by_weight)) == n + 1


@pytest.mark.parametrize("make", [StateVec.random, StateVec.random_symmetric])
def test_random_refuses_too_many_qubits(make):
    with pytest.raises(BaseException) as e:
        make(32)
    assert fatal(e) == "Number of qubits too large, resulting in overflow for state vector size."
    with pytest.raises(OverflowError):
        make(-1)


def test_random_refuses_sizes_beyond_physical_memory():
    import os
    if os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") >= (1 << 31) * 16:
        pytest.skip("machine could hold 2^31 amplitudes")
    with pytest.raises(MemoryError):
        StateVec.random(31)


# ---------------------------------------------------------------- gates


def test_kernel_examples():
    sv = StateVec([1.0, 0.0], [0.0, 0.0])
    sv *= Instr(g("h"), [0])
    assert str(sv) == "[0.7071, 0.7071]"
    sv = StateVec([1.0, 0, 0, 0], [0.0] * 4)
    sv *= Instr(g("x"), [1])
    assert amps(sv).tolist() == [0, 0, 1, 0]
    sv = StateVec([0, 1.0, 0, 0], [0.0] * 4)
    sv *= Instr(g("cx"), [0, 1])
    assert amps(sv).tolist() == [0, 0, 0, 1]
    sv = StateVec([0, 1.0, 0, 0], [0.0] * 4)
    sv *= Instr(g("cx"), [1, 0])
    assert amps(sv).tolist() == [0, 1, 0, 0]


@pytest.mark.parametrize("name", BUILTIN_NAMES)
def test_every_builtin_gate_matches_numpy_at_every_placement(name):
    gate = g(name)
    m = gate.matrix
    rng = np.random.default_rng(7)
    for qargs in placements(4, gate.nqargs):
        psi = random_np(4, rng)
        sv = from_np(psi)
        sv *= Instr(gate, qargs)
        assert np.allclose(amps(sv), apply_np(psi, m, qargs), atol=1e-14, rtol=0), qargs


@pytest.mark.parametrize("name", FAST)
def test_dense_path_agrees_with_fast_kernel(name):
    # The same matrix times a global phase is a different gate, so it takes the
    # dense path; the results must differ by exactly that phase.
    phase = cmath.exp(0.3j)
    dense = Gate(f"{name}-dense", [], np.asarray(g(name).matrix * phase))
    assert dense != g(name)
    rng = np.random.default_rng(11)
    for qargs in placements(4, g(name).nqargs):
        psi = random_np(4, rng)
        fast, slow = from_np(psi), from_np(psi)
        fast *= Instr(g(name), qargs)
        slow *= Instr(dense, qargs)
        assert np.allclose(amps(fast) * phase, amps(slow), atol=1e-14, rtol=0), qargs


@pytest.mark.parametrize("k", [1, 2])
def test_dense_path_on_random_unitaries(k):
    rng = np.random.default_rng(5 + k)
    z = rng.normal(size=(1 << k, 1 << k)) + 1j * rng.normal(size=(1 << k, 1 << k))
    u, _ = np.linalg.qr(z)
    gate = Gate(f"haar{k}", [], u)
    for qargs in placements(3, k):
        psi = random_np(3, rng)
        sv = from_np(psi)
        sv *= Instr(gate, qargs)
        assert np.allclose(amps(sv), apply_np(psi, u, qargs), atol=1e-14, rtol=0), qargs


@pytest.mark.parametrize("name, qargs, index", [
    ("h", [2], 4), ("cx", [0, 5], 32), ("swap", [3, 1], 8), ("y", [2], 4), ("cz", [1, 7], 128),
])
def test_qubit_out_of_range_is_fatal_and_leaves_state(name, qargs, index):
    sv = StateVec.random(2)
    before = amps(sv)
    with pytest.raises(BaseException) as e:
        sv *= Instr(g(name), qargs)
    assert fatal(e) == f"index out of bounds: the len is 4 but the index is {index}"
    assert np.array_equal(amps(sv), before)


def test_zero_qubit_gate_is_refused():
    scalar = Gate("global-phase-0q", [], np.array([[1j]]))
    sv = StateVec.random(1)
    with pytest.raises(BaseException) as e:
        sv *= Instr(scalar, [])
    assert fatal(e) == "Unsupported number of qubits: 0"


def test_imul_returns_same_object_and_refuses_other_operands():
    sv = StateVec.random(1)
    alias = sv
    sv *= Instr(g("x"), [0])
    assert sv is alias
    with pytest.raises(TypeError):
        sv *= 2
    with pytest.raises(TypeError):
        sv *= g("x")


# ---------------------------------------------------------------- normalisation


@pytest.mark.parametrize("re, im, expected", [
    ([0.0, 0.8], [0.6, 0.0], [0.6, -0.8j]),  # reference: element 0
    ([0.0, 0.0], [0.0, 0.6], [0.0, 0.6]),  # element 0 near zero: the last one
    ([0, 0.6, 0, 0], [0, 0, 0.8, 0], [0, 0.36 - 0.48j, 0.64 + 0.48j, 0]),  # both: the sum
    ([0, 0.0, 0.0, 0], [0, 0.6, -0.6, 0], [0, 0.6, -0.6, 0]),  # sum cancels: the sum of squares
    ([0, 1e-17, 0.0, 0], [0, 0.6, -0.6, 0], [0, 0.6, -0.6, 0]),  # sum is rounding noise: the same
    # First, last and sum near zero: the sum over weight 1 (indices 1, 2, 4).
    ([0, 0.3, 0, 0, 0, 0, -0.3 + 1e-17, 0], [0, 0, 0.4, 0, 0, 0, -0.4, 0],
     [0, 0.18 - 0.24j, 0.32 + 0.24j, 0, 0, 0, -0.5, 0]),
    ([0.0, 0.0], [0.0, 0.0], [0.0, 0.0]),  # nothing to turn: left alone, no NaN
])
def test_normalize_arg(re, im, expected):
    sv = StateVec(re, im)
    assert sv.normalize_arg() is None  # in place, like normalize
    got = amps(sv)
    assert np.allclose(got, expected, atol=1e-15, rtol=0)
    assert got[0].imag == 0.0  # set exactly


def test_normalize_arg_removes_any_global_phase():
    rng = np.random.default_rng(3)
    psi = random_np(3, rng)
    ref = from_np(psi)
    ref.normalize_arg()
    for phi in [0.1, 1.0, 2.5, -3.0]:
        sv = from_np(psi * cmath.exp(1j * phi))
        sv.normalize_arg()
        assert sv == ref and sv.hash_value() == ref.hash_value()


def relabel_np(psi, perm):
    out = np.zeros_like(psi)
    for i, a in enumerate(psi):
        out[sum(((i >> k) & 1) << perm[k] for k in range(len(perm)))] = a
    return out


def cancelling_state(rng, kind):
    """3 qubits, amplitudes 0 and 7 zero, the sum of all amplitudes zero (up
    to rounding): either only across weights 1 and 2, or antisymmetric under
    exchanging qubits 0 and 1 (every sum over one weight zero)."""
    psi = rng.normal(size=8) + 1j * rng.normal(size=8)
    psi[0] = psi[7] = 0
    if kind == "weights":
        psi[6] = -(psi[1] + psi[2] + psi[4] + psi[3] + psi[5])
    else:
        psi[2], psi[6] = -psi[1], -psi[5]
        psi[3] = psi[4] = 0
    return psi / np.linalg.norm(psi)


@pytest.mark.parametrize("kind, signs", [("weights", [1]), ("antisymmetric", [1, -1])])
def test_normalize_arg_is_invariant_when_the_specified_references_vanish(kind, signs):
    # The reference turns with the phase and ignores qubit relabellings, so
    # relabelled, rephased copies normalise alike; from squares the phase is
    # fixed up to a sign.
    rng = np.random.default_rng(5)
    for _ in range(5):
        psi = cancelling_state(rng, kind)
        ref = from_np(psi)
        ref.normalize_arg()
        for perm in [(0, 1, 2), (1, 0, 2), (2, 0, 1), (1, 2, 0)]:
            for phi in [0.0, 0.4, 2.0, -2.9]:
                sv = from_np(relabel_np(psi, perm) * cmath.exp(1j * phi))
                sv.normalize_arg()
                want = relabel_np(amps(ref), perm)
                assert any(np.allclose(amps(sv), s * want, atol=1e-12, rtol=0) for s in signs)


def test_normalize_matches_numpy():
    rng = np.random.default_rng(4)
    psi = (rng.normal(size=8) + 1j * rng.normal(size=8)) * 7.0
    sv = from_np(psi)
    assert not sv.check()
    assert sv.normalize() is None
    assert sv.check()
    want = psi / np.linalg.norm(psi) * (abs(psi[0]) / psi[0])
    assert np.allclose(amps(sv), want, atol=1e-15, rtol=0)


@pytest.mark.parametrize("scale", [0.0, 1e-170, 1e-320, 1e170])
def test_normalize_of_degenerate_norms(scale):
    sv = StateVec([scale, 0.0, scale, 0.0], [0.0, 0.0, 0.0, scale])
    sv.normalize()
    got = amps(sv)
    assert np.all(np.isfinite(got.real)) and np.all(np.isfinite(got.imag))
    assert sv.check()
    if scale == 0.0:
        assert got.tolist() == [1, 0, 0, 0]  # the |0...0> state
    else:
        assert np.allclose(got, [1 / math.sqrt(3), 0, 1 / math.sqrt(3), 1j / math.sqrt(3)], atol=1e-15)


def test_check():
    assert StateVec([R, R], [0.0, 0.0]).check()
    assert StateVec([1.0, 0.0], [0.0, 1e-9]).check()  # within 2^-24
    assert not StateVec([1.0, 0.0], [0.0, 1e-3]).check()
    assert not StateVec([0.0, 0.0], [0.0, 0.0]).check()


# ---------------------------------------------------------------- fingerprint and equality


def test_hash_value_is_siphash_of_the_grid_values():
    sv = StateVec([0.25, -0.5, 1e-9, 3.0], [0.0, -0.0, 0.125, -1e300])
    feed = struct.pack("<I", 4) + struct.pack("<4q", *[grid(x) for x in [0.25, -0.5, 1e-9, 3.0]])
    feed += struct.pack("<I", 4) + struct.pack("<4q", *[grid(x) for x in [0.0, -0.0, 0.125, -1e300]])
    assert sv.hash_value() == siphash13(feed)
    assert 0 <= sv.hash_value() < 2 ** 64


def test_tolerant_equality_and_hash():
    quarter, eps = 0.25, 2.0 ** -30
    a, b = StateVec([quarter, 0.0], [0.0, 0.0]), StateVec([quarter + eps, 0.0], [0.0, 0.0])
    assert a == b and a.hash_value() == b.hash_value()
    lo, hi = 2.0 ** -25 - 2.0 ** -40, 2.0 ** -25  # quantise to 0 and 1
    a, b = StateVec([lo, 0.0], [0.0, 0.0]), StateVec([hi, 0.0], [0.0, 0.0])
    assert a != b and a.hash_value() != b.hash_value()
    one = StateVec([1.0], [0.0])
    assert one == StateVec([1.0 + 2.0 ** -26], [0.0])
    assert one != StateVec([1.0 + 2.0 ** -24], [0.0])
    zero = StateVec([0.0], [0.0])
    for same in ([-0.0], [math.nan]):
        other = StateVec(same, [0.0])
        assert other == zero and other.hash_value() == zero.hash_value()


def test_comparison_protocol():
    a = StateVec.random(2)
    c = a.clone()
    assert c is not a and c == a and not (c != a) and c.hash_value() == a.hash_value()
    c[0] = 0.0
    assert c != a  # deep copy
    assert a != StateVec([1.0, 0.0], [0.0, 0.0])  # different lengths
    assert (a == 1) is False and a != "x"
    with pytest.raises(TypeError):
        a < c
    with pytest.raises(TypeError):
        hash(a)  # mutable value: unhashable


# ---------------------------------------------------------------- items and text


def test_getitem_setitem():
    sv = StateVec([1.0, 0.0], [0.0, 0.0])
    sv[1] = 2
    sv[0] = 0.5
    assert sv[1] == 2 and sv[0] == 0.5
    sv[1] = -1.5 + 0.25j
    assert sv[1] == complex(-1.5, 0.25) and type(sv[1]) is complex
    with pytest.raises(BaseException) as e:
        sv[2]
    assert fatal(e) == "index out of bounds: the len is 2 but the index is 2"
    with pytest.raises(BaseException) as e:
        sv[2] = 1.0
    assert "index out of bounds" in fatal(e)
    with pytest.raises(OverflowError):
        sv[-1]
    with pytest.raises(TypeError):
        sv["0"]
    with pytest.raises(TypeError):
        sv[0] = "1"
    with pytest.raises(NotImplementedError, match="can't delete item"):
        del sv[0]
    assert amps(sv).tolist() == [0.5, complex(-1.5, 0.25)]


@pytest.mark.parametrize("re, im, text", [
    ([1.0, 0.0], [0.0, 1.0], "[1.0000, 1.0000j]"),
    ([R, 0.0, 0.5, 0.0], [0.0, R, -0.5, 0.0], "[0.7071, 0.7071j, 0.5000-0.5000j, 0.0000]"),
    ([0.25, -0.0, 3.0, 1e-9], [1e-9, 0.0, 0.125, -1e-9], "[0.2500, -0.0000, 3.0000+0.1250j, 0.0000]"),
    ([0.00004, 1.0], [0.5, -0.00004], "[0.0000+0.5000j, 1.0000-0.0000j]"),
    ([1e-8], [-2.0], "[-2.0000j]"),
    ([1.0, 1.0], [5.9e-08, 6.0e-08], "[1.0000, 1.0000+0.0000j]"),  # near zero is |x| < 2^-24
    ([math.nan, math.inf, 0.5, 0.0], [0.0, -math.inf, math.nan, 0.0], "[NaN, inf-infj, 0.5000+NaNj, 0.0000]"),
])
def test_text_form(re, im, text):
    assert str(StateVec(re, im)) == text


def test_docs_and_signatures():
    assert StateVec.__text_signature__ == "(re, im)"
    assert StateVec.__doc__ == "Complex state vector used for randomized circuit evaluation."
    assert StateVec.random.__text_signature__ == "(num_qubits)"
    assert StateVec.random_symmetric.__doc__ == "Creates a random state tailored for symmetry-aware evaluator use."
    assert StateVec.len.__doc__ == "Returns vector length (`2^nqubits`)."
    assert StateVec.hash_value.__text_signature__ == "($self)"
    assert StateVec.normalize.__doc__.startswith("Normalizes the state vector in place.\n\nNormalization ensures")
    assert StateVec.normalize.__doc__.endswith("If the vector has zero length, this function does nothing.")
    with pytest.raises(TypeError):
        type("Sub", (StateVec,), {})
