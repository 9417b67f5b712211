#!/usr/bin/python3
"""Regenerates evbmf_fixtures.h and evbmf_fixtures.json.

Run once by hand (needs numpy and scipy; the tests themselves do not):
    /usr/bin/python3 tests/rankfit/make_fixtures.py

Each fixture is the spectrum of a known low-rank matrix plus Gaussian noise.
The objective is re-implemented here step by step in plain Python floats with
the library's operation order (index-order sums, libm log), so its values are
bit-exact references; the noise variance comes from scipy's bounded Brent
minimiser run on that objective.
"""
import json
import math
import os
from fractions import Fraction

import numpy as np
from scipy.optimize import minimize_scalar

HERE = os.path.dirname(os.path.abspath(__file__))


def fma(a, b, c):
    return float(Fraction(a) * Fraction(b) + Fraction(c))


def clog(x):
    if x != x or x < 0:
        return math.nan
    if x == 0:
        return -math.inf
    return math.log(x)


def csqrt(x):
    return math.sqrt(x) if x >= 0 else math.nan


def fsum_in_order(values):
    acc = 0.0
    for v in values:
        acc += v
    return acc


def threshold_factor(alpha):
    tau_bar = 2.5129 * math.sqrt(alpha)
    return (tau_bar + 1.0) * (alpha / tau_bar + 1.0)


def sigma2_objective(sig2, L, M, s):
    alpha = float(L) / float(M)
    x_bar = threshold_factor(alpha)
    k = 1.0 / (float(M) * sig2)
    z = [(x * x) * k for x in s]
    z1 = [v for v in z if v > x_bar]
    z2 = [v for v in z if v <= x_bar]
    t = []
    for v in z1:
        d = v - (alpha + 1.0)
        t.append((d + csqrt(d * d - 4.0 * alpha)) * 0.5)
    term1 = fsum_in_order([v - clog(v) for v in z2])
    term2 = fsum_in_order([a - b for a, b in zip(z1, t)])
    term3 = fsum_in_order([clog((a + 1.0) / b) for a, b in zip(t, z1)])
    term4 = fsum_in_order([clog(a * (1.0 / alpha) + 1.0) for a in t])
    return fma(alpha, term4, term1 + term2 + term3)


def argmin_ref(searched, L, M, lo, hi, maxiter=500):
    res = minimize_scalar(lambda x: sigma2_objective(float(x), L, M, searched), bounds=(lo, hi),
                          method='bounded', options={'xatol': 1e-5, 'maxiter': maxiter})
    return float(res.x), int(res.nfev)


def evbmf(s, L, M, normalise=True):
    alpha = float(L) / float(M)
    v = s[:L]
    upper = fsum_in_order([x * x for x in v]) / float(L * M)
    g = min(int(math.ceil(float(L) / (alpha + 1.0))) - 1, L)
    sg = v[g]
    tail_vals = [x * x for x in v[g - 1:]] if g >= 1 else []
    tail = fsum_in_order(tail_vals) / len(tail_vals) if tail_vals else math.nan
    x_bar = threshold_factor(alpha)
    lower = sg * sg / (x_bar * float(M))
    if lower < tail / float(M):
        lower = tail / float(M)
    scale = 1.0
    searched = s
    if normalise and upper > 0 and math.isfinite(upper):
        scale = upper
        f = 1.0 / math.sqrt(upper)
        searched = [x * f for x in s]
    lo, hi = lower / scale, upper / scale
    sig2n, nfev = argmin_ref(searched, L, M, lo, hi)
    sig2 = sig2n * scale
    threshold = math.sqrt(float(M) * sig2 * x_bar)
    rank = sum(1 for x in v if x > threshold)
    return {'lower': lo, 'upper': hi, 'scale': scale, 'sigma2_normalised': sig2n, 'sigma2': sig2,
            'nfev': nfev, 'rank': rank, 'searched': searched}


def low_rank_spectrum(rng, rows, cols, rank, noise):
    a = rng.standard_normal((rows, rank))
    b = rng.standard_normal((rank, cols))
    x = a @ b + noise * rng.standard_normal((rows, cols))
    return [float(v) for v in np.linalg.svd(x, compute_uv=False)]


def decaying_spectrum(rng, rows, cols, rank, top, bottom, noise):
    # Signal strengths fall geometrically into the noise: no clean gap, so the
    # estimate depends on the noise variance found by the search.
    u, _ = np.linalg.qr(rng.standard_normal((rows, rank)))
    v, _ = np.linalg.qr(rng.standard_normal((cols, rank)))
    x = (u * np.geomspace(top, bottom, rank)) @ v.T + noise * rng.standard_normal((rows, cols))
    return [float(t) for t in np.linalg.svd(x, compute_uv=False)]


def make_divisible(value, divisor=16, min_value=16):
    r = (value + divisor // 2) // divisor * divisor
    r = max(r, min_value)
    if r < 0.9 * value:
        r += divisor
    return r


def get_rank(raw, n, cmin):
    ratio = 6 if cmin < 256 else 4
    r = max(n // (ratio + 1), min(raw, n // ratio))
    return min(n, make_divisible(r))


def main():
    rng = np.random.default_rng(20261215)
    specs = [
        # name, channels, kernels, true rank, noise
        ('c64x128_k3_rank20', (64, 128), (3, 3), 20, 0.5),
        ('c256_k1_rank60', (256, 256), (1, 1), 60, 0.3),
        ('c256_k1_rank50', (256, 256), (1, 1), 50, 0.3),
        ('c256_k1_decaying', (256, 256), (1, 1), 100, 0.25),
    ]
    fixtures = []
    for name, ch, kr, true_rank, noise in specs:
        L = min(ch) * min(kr)
        M = max(ch) * max(kr)
        if name.endswith('decaying'):
            s = decaying_spectrum(rng, L, M, true_rank, 80.0, 2.0, noise)
        else:
            s = low_rank_spectrum(rng, L, M, true_rank, noise)
        ref = evbmf(s, L, M)
        raw_unscaled = evbmf([x * 1e-3 for x in s], L, M, normalise=False)['rank']
        sig2_maxfun3, _ = argmin_ref(ref['searched'], L, M, ref['lower'], ref['upper'], maxiter=3)
        probes = [ref['lower'], 0.5 * (ref['lower'] + ref['upper']), ref['upper'], ref['sigma2_normalised']]
        fixtures.append({
            'name': name, 'channels': list(ch), 'kernels': list(kr), 'true_rank': true_rank,
            'L': L, 'M': M, 'values': s,
            'lower': ref['lower'], 'upper': ref['upper'], 'scale': ref['scale'],
            'sigma2_normalised': ref['sigma2_normalised'], 'sigma2': ref['sigma2'],
            'sigma2_maxfun3': sig2_maxfun3, 'nfev': ref['nfev'], 'raw_rank': ref['rank'],
            'get_rank': get_rank(ref['rank'], L, min(ch)),
            'probes': [[p, sigma2_objective(p, L, M, ref['searched'])] for p in probes],
            'raw_rank_milli_without_normalisation': raw_unscaled,
        })
        print(name, 'raw rank', ref['rank'], 'GetRank', fixtures[-1]['get_rank'], 'nfev', ref['nfev'],
              'raw rank of s*1e-3 without normalisation', raw_unscaled)

    # One singular value: g = 0, the tail mean is NaN and lower = s0^2 / (x_bar M).
    single = evbmf([3.0], 1, 9)
    print('single value [3.0], L 1, M 9: rank', single['rank'], 'sigma2', repr(single['sigma2']),
          'lower', repr(single['lower']))

    with open(os.path.join(HERE, 'evbmf_fixtures.json'), 'w') as f:
        json.dump({'fixtures': [{k: v for k, v in fx.items() if k != 'probes'} for fx in fixtures]}, f)

    out = ['// Generated by make_fixtures.py; do not edit.',
           '#ifndef TESTS_RANKFIT_EVBMF_FIXTURES_H', '#define TESTS_RANKFIT_EVBMF_FIXTURES_H', '',
           '#include <vector>', '', 'namespace rankfit_fixtures {', '',
           'struct Probe {', '    double sigma2;', '    double objective;', '};', '',
           'struct Spectrum {', '    const char* name;', '    int channels0, channels1, kernel0, kernel1;',
           '    int L, M, trueRank;', '    std::vector<double> values;',
           '    double lower, upper, scale, sigma2Normalised, sigma2, sigma2Maxfun3;',
           '    int rawRank, getRank;', '    std::vector<Probe> probes;', '};', '',
           'inline const std::vector<Spectrum>& Spectra()', '{',
           '    static const std::vector<Spectrum> kSpectra = {']
    for fx in fixtures:
        vals = ',\n             '.join(', '.join(repr(v) for v in fx['values'][i:i + 4])
                                        for i in range(0, len(fx['values']), 4))
        probes = ', '.join('{%r, %r}' % (p, o) for p, o in fx['probes'])
        out.append('        {"%s", %d, %d, %d, %d, %d, %d, %d,' % (
            fx['name'], fx['channels'][0], fx['channels'][1], fx['kernels'][0], fx['kernels'][1],
            fx['L'], fx['M'], fx['true_rank']))
        out.append('            {' + vals + '},')
        out.append('            %r, %r, %r, %r, %r, %r, %d, %d,' % (
            fx['lower'], fx['upper'], fx['scale'], fx['sigma2_normalised'], fx['sigma2'], fx['sigma2_maxfun3'],
            fx['raw_rank'], fx['get_rank']))
        out.append('            {' + probes + '}},')
    out += ['    };', '    return kSpectra;', '}', '', '}  // namespace rankfit_fixtures', '', '#endif', '']
    with open(os.path.join(HERE, 'evbmf_fixtures.h'), 'w') as f:
        f.write('\n'.join(out))


if __name__ == '__main__':
    main()
