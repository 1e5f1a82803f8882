#!/usr/bin/python3
"""An independent formatter of canonical number texts, for the replica codec's tests.

Reads one JSON number text per line from the file named first and writes the canonical text of
each to the file named second: the shortest digits that Python's repr(float) gives, laid out by
the four rules of the ECMAScript Number-to-String conversion.
"""
import math
import sys


def canonical(text):
    try:
        value = float(text)
    except ValueError:
        return "0"
    if value == 0 or not math.isfinite(value):
        return "0"
    sign = "-" if value < 0 else ""
    r = repr(abs(value))
    mantissa, _, exp = r.partition("e")
    exponent = int(exp) if exp else 0
    whole, _, frac = mantissa.partition(".")
    digits = (whole + frac).lstrip("0")
    # Position of the decimal point relative to the first significant digit.
    lead_zeros = len(whole + frac) - len((whole + frac).lstrip("0"))
    n = len(whole) - lead_zeros + exponent
    digits = digits.rstrip("0")
    k = len(digits)
    if k <= n <= 21:
        body = digits + "0" * (n - k)
    elif 0 < n <= 21:
        body = digits[:n] + "." + digits[n:]
    elif -6 < n <= 0:
        body = "0." + "0" * (-n) + digits
    else:
        e = n - 1
        body = digits[0] + ("." + digits[1:] if k > 1 else "") + "e" + ("+" if e >= 0 else "-") + str(abs(e))
    return sign + body


def main():
    with open(sys.argv[1]) as src, open(sys.argv[2], "w") as dst:
        for line in src:
            dst.write(canonical(line.strip()) + "\n")


if __name__ == "__main__":
    main()
