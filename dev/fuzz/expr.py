"""Random parameter expressions of the gate parameter grammar, each with a
thunk computing its value the way C's double arithmetic does."""
import math

import numpy as np


class DivZero(Exception):
    pass


def c_pow(a, b):
    with np.errstate(all="ignore"):
        return float(np.float64(a) ** np.float64(b))


FUNCTIONS = {"sin": math.sin, "cos": math.cos, "tan": math.tan, "exp": math.exp, "ln": math.log, "sqrt": math.sqrt}


def c_fn(name, x):
    try:
        return FUNCTIONS[name](x)
    except OverflowError:
        return math.inf
    except ValueError:
        return -math.inf if name == "ln" and x == 0 else math.nan


def _divide(a, b):
    if b == 0:
        raise DivZero
    return a / b


BINARY = {"+": lambda a, b: a + b, "-": lambda a, b: a - b, "*": lambda a, b: a * b, "/": _divide, "^": c_pow}


def _binary(op, v, w):
    return lambda: BINARY[op](v(), w())


class ExprGen:
    """exp := term (('+'|'-') term)*, term := factor (('*'|'/') factor)*,
    factor := power ('^' power)*, power := atom | '(' exp ')' | fn '(' exp ')' | '-' power."""

    def __init__(self, rng):
        self.rng = rng

    def ws(self):
        return self.rng.choice(["", "", "", " ", "\t", "  ", "\n"])

    def _chain(self, d, part, ops, counts):
        text, val = part(d)
        for _ in range(self.rng.choice(counts)):
            op = self.rng.choice(ops)
            t, w = part(d)
            text += self.ws() + op + self.ws() + t
            val = _binary(op, val, w)
        return text, val

    def sample(self, d):
        """(text, value) of an expression of depth d at most; the value is DivZero for a division by zero."""
        text, value = self.exp(d)
        try:
            return text, value()
        except DivZero:
            return text, DivZero

    def exp(self, d):
        return self._chain(d, self.term, "+-", [0, 0, 1, 2])

    def term(self, d):
        return self._chain(d, self.factor, "*/", [0, 0, 1, 2])

    def factor(self, d):
        return self._chain(d, self.power, "^", [0, 0, 0, 1])

    def power(self, d):
        r = self.rng.random()
        if d <= 0 or r < 0.45:
            return self.atom()
        if r < 0.65:
            t, v = self.exp(d - 1)
            return "(" + self.ws() + t + self.ws() + ")", v
        if r < 0.85:
            fn = self.rng.choice(list(FUNCTIONS))
            t, v = self.exp(d - 1)
            return fn + self.ws() + "(" + t + ")", (lambda: c_fn(fn, v()))
        t, v = self.power(d - 1)
        return "-" + self.ws() + t, (lambda: -v())

    def atom(self):
        r = self.rng.random()
        if r < 0.25:
            return "pi", lambda: math.pi
        if r < 0.6:
            s = self.rng.choice(["0", "1", "2", "3", "10", "255", "12345678901234567890123"])
        else:
            s = self.rng.choice(["0.", "3.", "0.5", "2.25", "1.000000000000001", "123.456", "0.1"])
        return s, (lambda: float(s))
