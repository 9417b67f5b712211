#!/usr/bin/python3
"""Times a plain numpy + scipy EVBMF on the spectra of bench_rankfit.

    /usr/bin/python3 bench/evbmf_reference.py [repetitions]

Same widths, spectra and search as BM_GetRank (L = M = 256 / 1536 / 4608, the
spectrum normalised to upper = 1, bounded Brent with xatol 1e-5), written the
way a Python user would: vectorised numpy for the objective and
scipy.optimize.minimize_scalar for the search. Prints the median thread CPU
time per estimate over the repetitions, the number of objective evaluations
and the raw rank, which must equal BM_GetRank's raw_rank_reference counter.
"""
import math
import sys
import time

import numpy as np
from scipy.optimize import minimize_scalar

WIDTHS = (256, 1536, 4608)


def layer_spectrum(n):
    i = np.arange(n, dtype=np.float64)
    return 40.0 * np.exp(-i / 60.0) + 3.0 * np.sqrt(1.0 - i / n) + 0.1


def objective(sigma2, L, M, s, x_bar):
    alpha = L / M
    z = s * s / (M * sigma2)
    z1 = z[z > x_bar]
    z2 = z[z <= x_bar]
    t = 0.5 * ((z1 - (alpha + 1.0)) + np.sqrt((z1 - (alpha + 1.0)) ** 2 - 4.0 * alpha))
    return (np.sum(z2 - np.log(z2)) + np.sum(z1 - t) + np.sum(np.log((t + 1.0) / z1))
            + alpha * np.sum(np.log(t / alpha + 1.0)))


def evbmf(s, L, M):
    alpha = L / M
    tau_bar = 2.5129 * math.sqrt(alpha)
    x_bar = (tau_bar + 1.0) * (alpha / tau_bar + 1.0)
    v = s[:L]
    upper = np.sum(v * v) / (L * M)
    g = min(int(math.ceil(L / (alpha + 1.0))) - 1, L)
    lower = max(v[g] ** 2 / (x_bar * M), np.mean(v[g - 1:] ** 2) / M)
    searched = s / math.sqrt(upper)
    res = minimize_scalar(objective, args=(L, M, searched, x_bar), bounds=(lower / upper, upper / upper),
                          method='bounded', options={'xatol': 1e-5, 'maxiter': 500})
    sigma2 = res.x * upper
    return int(np.sum(v > math.sqrt(M * sigma2 * x_bar))), res.nfev


def main():
    repetitions = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    for width in WIDTHS:
        s = layer_spectrum(width)
        rank, nfev = evbmf(s, width, width)
        times = []
        for _ in range(repetitions):
            t0 = time.thread_time_ns()
            evbmf(s, width, width)
            times.append(time.thread_time_ns() - t0)
        times.sort()
        median_ms = times[len(times) // 2] / 1e6
        print('L = M = %4d: %.3f ms per estimate (median of %d), %d evaluations, raw rank %d; '
              '5x faster is %.1f us' % (width, median_ms, repetitions, nfev, rank, median_ms * 1e3 / 5.0))


if __name__ == '__main__':
    main()
