"""The Skyvane job service: a server on this machine's loopback address, one iterative amplitude
estimation whose programs run on it, beside the same estimation on the local simulator, and one
association-rule mining run whose item searches run on it, beside the same run on the local simulator."""
import math
import os
import secrets

import tarvex_alg.Bristane
from tarvex3.core import QCircuit, H, RY
from tarvex3.skyvane import SkyvaneService
from tarvex3.skyvane.server import LocalServer
from tarvex_alg.Bristane import QuantumAssociationRulesMining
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


def mine(key=None):
    # The miner asks for the service by key alone; the address comes from TARVEX_SKYVANE_URL.
    path = os.path.join(os.path.dirname(tarvex_alg.Bristane.__file__), "example_transactions.txt")
    with open(path) as f:
        transactions = [[name.strip() for name in line.split(",")] for line in f if line.strip()]
    miner = QuantumAssociationRulesMining(transactions, 0.2, 0.5)
    if key is None:
        return miner.run()
    return miner.run(machine_type="Skyvane", api_key=key)


def main():
    key = secrets.token_urlsafe(24)
    with LocalServer([key]) as server:
        print(f"Skyvane server started (python -m tarvex3.skyvane serve --port 0) at {server.url}")
        machine = SkyvaneService(api_key=key, url=server.url).backend("full_amplitude")
        print(f"Iterative estimate of {TRUE_PROBABILITY} through the service: {estimate(machine)}")
        print(f"Iterative estimate of {TRUE_PROBABILITY} on the local CPUQVM:  {estimate()}")
        earlier = os.environ.get("TARVEX_SKYVANE_URL")
        os.environ["TARVEX_SKYVANE_URL"] = server.url
        try:
            remote = mine(key)
        finally:
            if earlier is None:
                del os.environ["TARVEX_SKYVANE_URL"]
            else:
                os.environ["TARVEX_SKYVANE_URL"] = earlier
        print(f"Rules of the miner's example file mined through the service: {remote}")
        print(f"Rules of the miner's example file mined on the local CPUQVM: {mine()}")
    print("Skyvane server stopped.")


if __name__ == "__main__":
    main()
