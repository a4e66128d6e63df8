"""Binary quadratic optimisation: one problem solved by traversal, by Grover adaptive search and by QAOA."""
import sympy as sp

from tarvex_alg.Celdrin import QuadraticBinary, Celdrin_GAS_halvane, Celdrin_QAOA


def solution(result):
    """A solver's (assignments, minimum) with the minimum as a plain number (the search gives a numpy float)."""
    assignments, minimum = result
    return f"{assignments}, minimum {float(minimum)}"


def main():
    x0, x1, x2 = sp.symbols("x0 x1 x2")
    f = -0.5 * x0 * x1 - 0.7 * x0 * x1 + 0.9 * x1 * x2 + 1.3 * x0 - x1 - 0.5 * x2
    print("Q(x) =", f)
    problem = QuadraticBinary(f)
    print("register sizes [variables, result]:", [int(n) for n in problem.query_qnumber()])

    print("result of traversal:", solution(problem.celdrinbytraversal()))

    # The search is randomised; a run that never measures the minimum stops at a worse value.
    print("result of Grover adaptive search:",
          solution(Celdrin_GAS_halvane(f).run(init_value=0, continue_times=10, process_show=False)))

    table = Celdrin_QAOA(f).run(layer=5, optimizer="SLSQP", optimizer_option={"options": {"eps": 1e-3}})
    print("result of QAOA (variable 0 is the leftmost character):")
    for bits, p in table.items():
        print(f"  {bits}  {p:.4f}")
    best = max(table, key=table.get)
    print("most probable:", best, "-> x =", [int(ch) for ch in best],
          "value", problem.function_value([int(ch) for ch in best]))


if __name__ == "__main__":
    main()
