"""The Skyvane job service: a server on this machine's loopback address, and one iterative amplitude
estimation whose programs run on it, beside the same estimation on the local simulator."""
import math
import secrets

from tarvex3.core import QCircuit, H, RY
from tarvex3.skyvane import SkyvaneService
from tarvex3.skyvane.server import LocalServer
from tarvex_alg.Vantrel import IVantrel

TRUE_PROBABILITY = 0.3


def prepare(qlist):
    # qubit 0 in superposition (it plays no part), qubit 1 reads 1 with probability 0.3
    cir = QCircuit()
    cir << H(qlist[0]) << RY(qlist[1], 2 * math.asin(math.sqrt(TRUE_PROBABILITY)))
    return cir


def estimate(machine=None):
    est = IVantrel(operator_in=prepare, qnumber=2, epsilon=0.01, res_index=-1)
    if machine is not None:
        est.machine_type = "Skyvane"
        est.machine = machine
    value = est.run()
    return f"{value:.6f}, interval [{est.a_l:.6f}, {est.a_u:.6f}], {est.n_sum} shots"


def main():
    key = secrets.token_urlsafe(24)
    with LocalServer([key]) as server:
        print(f"Skyvane server started (python -m tarvex3.skyvane serve --port 0) at {server.url}")
        machine = SkyvaneService(api_key=key, url=server.url).backend("full_amplitude")
        print(f"Iterative estimate of {TRUE_PROBABILITY} through the service: {estimate(machine)}")
        print(f"Iterative estimate of {TRUE_PROBABILITY} on the local CPUQVM:  {estimate()}")
    print("Skyvane server stopped.")


if __name__ == "__main__":
    main()
