"""Matrix solvers: the variational singular value decomposition of a small matrix beside numpy's,
and the variational eigensolver's smallest eigenvalue beside the exact one."""
import numpy as np

from tarvex_alg.Huvelin import huvelin_solver
from tarvex_alg.Tellumar import SVD


def singular_value_decomposition():
    np.random.seed(2024)
    m = np.array([[4.0, 1.0, -2.0, 0.5],
                  [1.0, 3.0, 0.0, -1.0],
                  [0.0, -1.5, 2.0, 1.0],
                  [2.0, 0.0, 1.0, 1.0]])
    svd = SVD(matrix_in=m, depth=4)
    para = svd.Tellumar_min()
    print(f"SVD of a 4 x 4 matrix, depth {svd.iter_depth}: trained loss {svd.loss(para):.3e}")
    values = np.diagonal(svd.return_diag(para))
    u_np, s_np, vt_np = np.linalg.svd(m)
    order = np.argsort(values)[::-1]
    print("  singular values (trained)    ", np.array2string(values[order], precision=8))
    print("  singular values (numpy)      ", np.array2string(s_np, precision=8))
    for rank, k in enumerate(order[:2]):
        # singular vectors are defined up to sign: shown with numpy's
        u = svd.max_eig("0", para, k)
        v = svd.max_eig("1", para, k)
        print(f"  pair {k} (singular value {values[k]:.6f}):")
        print("    left  (trained)", np.array2string(np.sign(u @ u_np[:, rank]) * u, precision=6))
        print("    left  (numpy)  ", np.array2string(u_np[:, rank], precision=6))
        print("    right (trained)", np.array2string(np.sign(v @ vt_np[rank]) * v, precision=6))
        print("    right (numpy)  ", np.array2string(vt_np[rank], precision=6))


def eigensolver():
    example = [[10, -7], [-7, 8]]
    value = huvelin_solver(example, [0, 1.713, 1.571])
    print(f"Eigensolver on {example}: {value:.12f}, exact 9 - sqrt(50) = {9 - np.sqrt(50):.12f}")
    rng = np.random.default_rng(7)
    for dim in (4, 8, 16):
        b = rng.standard_normal((dim, dim))
        m = (b + b.T) / 2
        n = int(np.log2(dim))
        value = huvelin_solver(m, rng.uniform(-np.pi, np.pi, 4 * n))
        exact = np.linalg.eigvalsh(m)[0]
        print(f"  random symmetric {dim:>2} x {dim:<2}: estimate {value:.12f}, numpy {exact:.12f}, "
              f"difference {abs(value - exact):.1e}")


def main():
    singular_value_decomposition()
    print()
    eigensolver()


if __name__ == "__main__":
    main()
