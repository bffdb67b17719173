"""Type stubs of the native module: the thirteen classes, their signatures,
properties and results. tests/test_stubs.py runs mypy's stubtest against the
built module, so these cannot drift from it."""

from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import Any, ClassVar, SupportsIndex, final, overload

import numpy as np
import numpy.typing as npt

__all__ = [
    "Argument",
    "Instruction",
    "Gate",
    "Instr",
    "StateVec",
    "ECC",
    "ECCs",
    "RawECCs",
    "Evaluator",
    "Circ",
    "IdentityCirc",
    "IdentityProver",
    "Proof",
]

# Permutations go out as tuples of ints and come in as any sequence of ints.
_Perm = tuple[int, ...]
_ArgumentLike = Argument | tuple[str, int]
_ProofEntry = tuple[IdentityCirc, tuple[int, int] | None]

@final
class Argument:
    """A named register argument (e.g., `q[0]`, `c[2]`) used by high-level instructions."""

    def __new__(cls, regid: str, index: int) -> Argument: ...
    @property
    def regid(self) -> str: ...
    @regid.setter
    def regid(self, value: str) -> None: ...
    @property
    def index(self) -> int: ...
    @index.setter
    def index(self, value: int) -> None: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class Instruction:
    """A high-level instruction with gate + explicit quantum/classical register arguments."""

    def __new__(
        cls, gate: Gate, qargs: Sequence[_ArgumentLike], cargs: Sequence[_ArgumentLike] = ...
    ) -> Instruction: ...
    @property
    def gate(self) -> Gate: ...
    @gate.setter
    def gate(self, value: Gate) -> None: ...
    @property
    def qargs(self) -> list[Argument]: ...
    @qargs.setter
    def qargs(self, value: Sequence[Argument]) -> None: ...
    @property
    def cargs(self) -> list[Argument]: ...
    @cargs.setter
    def cargs(self, value: Sequence[Argument]) -> None: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class Gate:
    """Parameterized quantum gate definition used by both search and Python APIs."""

    def __new__(cls, name: str, params: Sequence[str], matrix: npt.ArrayLike) -> Gate: ...
    @property
    def name(self) -> str:
        """Gate name."""
    @property
    def params(self) -> list[str]:
        """Symbolic parameter list."""
    @property
    def matrix(self) -> npt.NDArray[np.complex128]:
        """Dense unitary matrix."""
    @property
    def nqargs(self) -> int:
        """Number of qubit arguments required by this gate."""
    @property
    def params_f(self) -> list[float]:
        """Numeric parameters evaluated with support for `pi` expressions."""
    @property
    def symbolic(self) -> tuple[str, list[int], tuple[int, int]] | None:
        """Symbolic form of a parametrised gate: (family, coefficients of p0..p7, (numerator, denominator) of the multiple of pi), or None for a fixed gate."""
    def matrix_at(self, params: Sequence[float]) -> npt.NDArray[np.complex128]:
        """The matrix with the input parameters p0, p1, ... set to `params` (radians).

        A gate without input parameters returns its own matrix."""
    @staticmethod
    def from_name(name: str) -> Gate | None:
        """Looks up a built-in gate by display name."""
    @staticmethod
    def named(name: str) -> Gate:
        """The registered gate of this display name; ValueError, listing the known names, for any other name."""
    @staticmethod
    def names() -> list[str]:
        """Display names of every registered gate, built-in gates first, in registration order."""
    def adjoint(self) -> Gate:
        """Returns the adjoint (inverse) gate."""
    @overload
    def __call__(self, *args: int) -> Instr: ...
    @overload
    def __call__(self, *args: Argument) -> Instruction: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class Instr:
    """A compact, index-only quantum instruction used internally by the search/prover."""

    def __new__(cls, gate: Gate, qargs: Sequence[int]) -> Instr: ...
    @property
    def gate(self) -> Gate:
        """Underlying gate."""
    @property
    def qargs(self) -> bytes:
        """Qubit arguments as dense integer indices."""
    def apply_permutation(self, perm: Sequence[int]) -> Instr:
        """Applies a qubit permutation."""
    def permut(self, perm: Sequence[int]) -> Instr:
        """Alias of `apply_permutation`."""
    def arg_mask(self) -> int:
        """Bitmask of qubits touched by this instruction."""
    def pass_mask(self, mask: int) -> int | None:
        """Updates a frontier mask for left-to-right scheduling checks."""
    def largest_qubit(self) -> int:
        """Largest qubit index touched by this instruction."""
    def disjoint(self, other: Instr) -> bool:
        """Returns `true` when this and `other` touch disjoint qubits."""
    def adjoint(self) -> Instr:
        """Returns the adjoint instruction."""
    def position_of_qubit(self, qubit: int) -> int | None:
        """Returns position of `qubit` in argument list, if present."""
    def __hash__(self) -> int: ...

@final
class StateVec:
    """Complex state vector used for randomized circuit evaluation."""

    def __new__(cls, re: Sequence[float], im: Sequence[float]) -> StateVec: ...
    @staticmethod
    def random(num_qubits: int) -> StateVec:
        """Creates a random normalized state."""
    @staticmethod
    def random_symmetric(num_qubits: int) -> StateVec:
        """Creates a random state tailored for symmetry-aware evaluator use."""
    def nqubits(self) -> int:
        """Returns qubit count."""
    def len(self) -> int:
        """Returns vector length (`2^nqubits`)."""
    def normalize(self) -> None:
        """Normalizes the state vector in place."""
    def normalize_arg(self) -> None:
        """Canonicalizes global phase for stable equality/hash comparison."""
    def hash_value(self) -> int:
        """Hashes the current normalized state."""
    def clone(self) -> StateVec:
        """Returns a deep copy."""
    def check(self) -> bool:
        """Checks unit-norm invariant."""
    def __getitem__(self, key: int, /) -> complex:
        """Returns one amplitude as Python `complex`."""
    def __setitem__(self, key: int, value: complex, /) -> None:
        """Sets one amplitude from Python `complex`."""
    def __imul__(self, value: Instr, /) -> StateVec:
        """In-place application of one instruction."""
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class ECC:
    """One equivalence class of circuits."""

    def circuits(self) -> list[list[Instr]]:
        """Returns all circuits in this class with swap instructions materialized."""
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class ECCs:
    """Collection of equivalence classes for a fixed number of qubits."""

    @property
    def nqubits(self) -> int: ...
    def check(self) -> list[ECC]:
        """Returns classes that fail randomized equivalence checks."""
    def verify_exact(self) -> list[tuple[int, int | None, ECC]]:
        """Proves every class: each member equals the first up to a global phase, trailing
        permutations included.

        Returns the classes not proven as (index, member, ECC) tuples, `member` being the
        first member found to differ (None when the class could not be decided); an empty
        list means every class is proven. Classes of built-in gates are decided exactly,
        classes of symbolic gates exactly for every value of their input parameters; classes
        using gates registered from matrices are verified with rigorous error bounds to
        within 2^-24 (see `verify_report`). Runs on the work pool; the result does not depend
        on the thread count."""
    def verify_report(self) -> dict[str, Any]:
        """The verdicts of `verify_exact` as a dict: "exact" (the number of classes proven
        exactly), "within" ((index, epsilon) for every class verified only to within
        epsilon), "epsilon" (the largest of those bounds, else 0.0), "refuted" ((index,
        member, ECC) tuples), "witnesses" ((index, values) for every refuted class of
        symbolic gates: values of p0, p1, ... at which its member differs) and "undecided"
        ((index, reason) tuples)."""
    def to_list(self) -> list[ECC]:
        """Returns all classes as a Python list."""
    def filter_single(self) -> ECCs:
        """Removes classes with only one circuit."""
    def _multi_len(self) -> int:
        """Internal: the number of classes with at least two members, as len(filter_single()) without copying them."""
    def to_identity_circuits(self) -> list[tuple[IdentityCirc, Circ, Circ]]:
        """Converts classes into canonical identities plus witness circuit pairs."""
    def dump_quartz(self, filepath: str) -> None:
        """Exports ECCs to Quartz JSON format."""
    def export_quartz(self, filepath: str, *, swaps: bool | None = None, names_as_is: bool = False) -> tuple[int, int]:
        """Writes the classes as Quartz ECC JSON that Quartz's tools can load.

        Every circuit of a class declares the class's widest qubit count; the fixed rotations
        (t1/2, rz(pi/3), ...) are Quartz's rz with constant parameters declared in the header; the
        identity gate is left out; gates Quartz has no form for (cy, cs, csdg, user gates) raise
        ValueError before anything is written, unless `names_as_is` writes their display names.
        With `swaps` every class is written once per distinct member permutation, the other
        members' permutations as swap gates (as dump_quartz does); without, each such variant keeps
        only the members of its own permutation and is written if two or more are left. The
        default, None, keeps swaps only if the circuits use the swap gate. Symbolic rz and p
        (Quartz's rz), rx and ry name a header parameter: the inputs first (P<k> is p<k>,
        declared ""), then sums (["add", ...]) and negations (["neg", ...]). Returns (classes,
        variants) written."""
    @staticmethod
    def from_quartz(filepath: str) -> ECCs:
        """Loads a Quartz ECC JSON file (ours or Quartz's, compact or pretty-printed).

        Every key becomes one class, its circuits in file order with identity permutations over
        the class's qubit count; the collection's qubit count is the largest. Constant rz
        parameters read as the built-in gates they equal; rz, rx and ry over the symbolic inputs
        ("" declarations, p0 first) and their sums, negations and multiples of pi read as symbolic
        gates (Quartz's rz as larkspan's rz, equal up to a global phase). ValueError for malformed
        files, names and parameters that cannot be represented."""
    @staticmethod
    def from_postcard(filepath: str) -> ECCs:
        """Loads ECCs from a postcard file."""
    @staticmethod
    def _write_text(filepath: str, text: str) -> None:
        """Internal: replaces the file at `filepath` with `text` (UTF-8) as the collection's writers replace theirs (atomically, devices and pipes written in place, links followed, permissions kept)."""
    @staticmethod
    def _write_text_from(filepath: str, fd: int) -> None:
        """Internal: as _write_text, with what the open file descriptor `fd` reads from its offset to its end, a buffer at a time."""
    def dump_postcard(self, filepath: str) -> None:
        """Saves ECCs as postcard."""
    @staticmethod
    def merge(parts: Sequence[ECCs]) -> ECCs:
        """The classes of several collections of one qubit count as one sorted collection."""
    @staticmethod
    def merge_files(inputs: Sequence[str], output: str) -> tuple[int, int]:
        """Merges sorted compact binary files into one: (classes, classes with at least two members)."""
    @staticmethod
    def _optimize(eccs: Sequence[ECCs], names: Sequence[str], qubits: Sequence[int], cost: str, time_limit: float,
                  seed: int | None = None, threads: int | None = None, rounds: int | None = None,
                  progress: Callable[[int, int, int, int, float], object] | None = None
                  ) -> tuple[list[str], list[int], tuple[Any, ...]]:
        """Internal: the optimiser behind larkspan.optimize (gates by name, two qubit entries per gate)."""
    @staticmethod
    def _check_exact(names_a: Sequence[str], qubits_a: Sequence[int], names_b: Sequence[str],
                     qubits_b: Sequence[int]) -> str | None:
        """Internal: the exact check behind larkspan.optimizer.verify (None beyond eight qubits)."""
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, key: SupportsIndex, /) -> ECC:
        """A copy of class `key` (negative from the end); IndexError outside the collection."""
    @overload
    def __getitem__(self, key: slice, /) -> ECCs:
        """The classes a list slice would choose, as a collection of the same qubit count."""
    def __iter__(self) -> Iterator[ECC]:
        """The classes in order, each copied when reached: walks a large collection in bounded memory,
        unlike to_list()."""
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class RawECCs:
    """Mutable ECC map keyed by evaluator hash.

    This is the direct output of the search algorithm before final simplification."""

    def __new__(cls, evaluator: Evaluator) -> RawECCs: ...
    @staticmethod
    def search(evaluator: Evaluator, instrs: Sequence[Instr], max_size: int) -> tuple[RawECCs, list[int]]:
        """Optimized search using permutation-equivalent placements per circuit."""
    @staticmethod
    def search_naive(evaluator: Evaluator, instrs: Sequence[Instr], max_size: int) -> tuple[RawECCs, list[int]]:
        """Exhaustive baseline search without permutation-based multiplicity reduction."""
    @staticmethod
    def generate(evaluator: Evaluator, gates: Sequence[Gate], max_size: int) -> tuple[RawECCs, list[int]]:
        """Generates ECCs from a gate set using the optimized search."""
    @staticmethod
    def generate_naive(evaluator: Evaluator, gates: Sequence[Gate], max_size: int) -> tuple[RawECCs, list[int]]:
        """Generates ECCs from a gate set using the naive search."""
    def simplify(self) -> ECCs:
        """Converts raw buckets into sorted, normalized ECCs."""
    def simplify_and_clear(self) -> ECCs:
        """Converts raw buckets into sorted, normalized ECCs like `simplify`, releasing the map."""
    def find_equivalents(self, evaluator: Evaluator, instrs: Sequence[Instr]) -> ECC | None:
        """Python wrapper returning equivalent circuits for a candidate program."""
    def compute_next_key(self, evaluator: Evaluator, current_key: int, instr: Instr) -> int | None:
        """Computes the next reachable ECC hash after appending one instruction."""
    def switch_evaluator(self, new_evaluator: Evaluator) -> RawECCs:
        """Re-evaluates all stored circuits under a new evaluator."""
    def check_identity_subset(self, ecc1: RawECCs, evaluator: Evaluator) -> None:
        """Checks that every identity in `self` is representable in `ecc1`."""
    @staticmethod
    def generation_instrs(gates: Sequence[Gate], nqubits: int) -> list[Instr]:
        """The instructions a search over `gates` (adjoints added) extends circuits by, in search order."""
    @staticmethod
    def shard(evaluator: Evaluator, index: int, nshards: int) -> RawECCs:
        """The empty map of shard `index` of a search spread over `nshards` shards."""
    @staticmethod
    def evaluate_chunk(
        evaluator: Evaluator, instrs: Sequence[Instr], rows: bytes, count: int, size: int, base: int,
        naive: bool, nshards: int,
    ) -> list[bytes]:
        """Evaluates every extension of `count` frontier circuits: packed records, one bytes object per shard."""
    def file_chunk(
        self, instrs: Sequence[Instr], rows: bytes, count: int, size: int, base: int, records: bytes, max_size: int
    ) -> bytes:
        """Files this shard's records of one frontier chunk; the candidates that opened a class, packed."""
    def __len__(self) -> int: ...

@final
class Evaluator:
    """Randomized evaluator used to hash circuits and recover permutation metadata."""

    def __new__(cls, nqubits: int) -> Evaluator: ...
    @staticmethod
    def from_seed(nqubits: int, seed: int) -> Evaluator:
        """Creates the reproducible evaluator of a 64-bit `seed`."""
    def nqubits(self) -> int:
        """Returns evaluator qubit count."""
    def evaluate(self, instrs: Sequence[Instr]) -> tuple[StateVec, _Perm, _Perm, StateVec]:
        """Python wrapper for circuit evaluation."""
    def initial_key(self) -> int:
        """Hash key for the empty circuit under this evaluator."""
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class Circ:
    """Circuit with an explicit trailing qubit permutation."""

    def __new__(cls, instrs: Sequence[Instr], perm: Sequence[int] | None = None) -> Circ: ...
    @property
    def instrs(self) -> list[Instr]: ...
    @property
    def perm(self) -> _Perm: ...
    def nqubits(self) -> int:
        """Number of qubits tracked by the permutation."""
    def representative(self) -> Circ:
        """Returns canonical circuit representative."""
    def representative_with_perm(self) -> tuple[Circ, _Perm]:
        """Returns `(representative, applied_perm)` used in canonicalization."""
    def rotate_representative(self) -> IdentityCirc:
        """Returns canonical identity representative across rotations/permutations."""
    def permut(self, perm: Sequence[int]) -> Circ:
        """Applies a qubit permutation to this circuit."""
    def remove_swaps(self) -> Circ:
        """Removes explicit swap gates into the stored trailing permutation."""
    def inverse(self) -> Circ:
        """Returns inverse circuit."""
    def rotate(self, n: int) -> Circ:
        """Circularly rotates instruction order by `n`."""
    def len(self) -> int:
        """Number of instructions."""
    def is_empty(self) -> bool:
        """Returns whether the circuit is empty."""
    def instrs_with_swaps(self) -> list[Instr]:
        """Returns instructions plus swaps needed for stored permutation."""
    def __len__(self) -> int: ...
    def __getitem__(self, key: int, /) -> Instr: ...
    def __iter__(self) -> Iterator[Instr]: ...
    def __add__(self, value: Circ, /) -> Circ: ...
    def __radd__(self, value: Circ, /) -> Circ: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    def __lt__(self, value: Circ, /) -> bool: ...
    def __le__(self, value: Circ, /) -> bool: ...
    def __gt__(self, value: Circ, /) -> bool: ...
    def __ge__(self, value: Circ, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class IdentityCirc:
    """Canonical identity circuit (a circuit proven equivalent to identity)."""

    __dict__: dict[str, Any]
    def __new__(cls, circuit: Circ) -> IdentityCirc: ...
    @staticmethod
    def from_python(obj: Mapping[str, Any]) -> IdentityCirc:
        """Parses a Python-serialized identity object."""
    @property
    def inner(self) -> Circ:
        """Underlying circuit representation."""
    def nqubits(self) -> int:
        """Returns number of qubits."""
    def qargs_forward(self, gate_id: int) -> list[int]:
        """For each argument of gate `gate_id`, returns next gate index using that qubit."""
    def qargs_backward(self, gate_id: int) -> list[int]:
        """For each argument of gate `gate_id`, returns previous gate index using that qubit."""
    def check(self) -> bool:
        """Randomized semantic check that this circuit is identity."""
    def verify_exact(self) -> bool:
        """Exact check that this circuit is the identity up to a global phase.

        Returns True when proven, False when refuted. Circuits of built-in gates are decided
        exactly, circuits of symbolic gates exactly for every value of their input
        parameters; gates registered from matrices are verified with rigorous error bounds
        to within 2^-24 (see `verify_report` for the bound). Raises ValueError when the
        circuit is too large to decide."""
    def verify_report(self) -> dict[str, Any]:
        """The verdict of `verify_exact` as a dict: "outcome" ("exact", "within", "refuted"
        or "undecided"), "epsilon" (the proven bound of an entry's distance for "within",
        else 0.0) and "text" (a sentence such as "verified to within 2.2e-16"; a refuted
        symbolic circuit names input values at which it differs from the identity)."""
    def hash_value(self) -> int:
        """Stable hash of the canonical identity representation."""
    def pythonize(self) -> dict[str, Any]:
        """Converts this identity to a Python-serializable form."""
    def __len__(self) -> int: ...
    def __getitem__(self, key: int, /) -> Instr: ...
    def __iter__(self) -> Iterator[Instr]: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    def __lt__(self, value: IdentityCirc, /) -> bool: ...
    def __le__(self, value: IdentityCirc, /) -> bool: ...
    def __gt__(self, value: IdentityCirc, /) -> bool: ...
    def __ge__(self, value: IdentityCirc, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class IdentityProver:
    """Rule-based prover for circuit identities."""

    @staticmethod
    def build_from_eccs(eccs: ECCs) -> IdentityProver:
        """Python entrypoint: builds a prover from generated ECCs."""
    def par_apply_rules(self, identity: IdentityCirc, additional_size: int) -> list[IdentityCirc]:
        """Applies one round of parallel rule rewriting bounded by `additional_size`."""
    def add_identity(self, identity: IdentityCirc, additional_size: int, count_limit: int) -> bool:
        """Inserts one identity into the prover, deriving it when possible."""
    def add_identity_search(
        self, identity: IdentityCirc, additional_size: int, count_limit: int
    ) -> tuple[set[IdentityCirc], bool]:
        """Internal bounded search used by `add_identity`."""
    def prove_identity(self, identity: IdentityCirc, additional_size: int, count_limit: int) -> IdentityCirc | None:
        """Attempts to prove one identity: `None` when proved, else the identity."""
    def prove_identity_with_visited(
        self, identity: IdentityCirc, additional_size: int, count_limit: int
    ) -> tuple[IdentityCirc | None, set[IdentityCirc]]:
        """Same as `prove_identity` but also returns visited identities."""
    def export_proof(self, identity: IdentityCirc, additional_size: int, count_limit: int) -> Proof | None:
        """Exports a proof DAG when `identity` is derivable under the given limits."""
    def _counts(self) -> tuple[int, int, int, int]:
        """Internal: (assumptions, proved identities, rule keys, rule circuits)."""
    def get_assumed(self) -> list[IdentityCirc]:
        """Returns current assumptions as a cloned list (Python helper)."""
    @staticmethod
    def from_postcard(filepath: str) -> IdentityProver:
        """Loads a prover from postcard serialization."""
    def dump_postcard(self, filepath: str) -> None:
        """Stores a prover as postcard serialization."""

@final
class Proof:
    """Exported proof DAG."""

    def __new__(cls, data: Sequence[_ProofEntry]) -> Proof: ...
    @property
    def raw(self) -> list[_ProofEntry]:
        """Returns raw proof entries."""
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    def __lt__(self, value: Proof, /) -> bool: ...
    def __le__(self, value: Proof, /) -> bool: ...
    def __gt__(self, value: Proof, /) -> bool: ...
    def __ge__(self, value: Proof, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
