"""GetRank and FastFilterConv called the way the Python layer calls them:
a ConvInfo filled field by field and passed by pointer, the singular values
as a C double array."""
import ctypes
import json
import math
import os
import unittest

from ctypes_lib import ConvInfo, capture_stdout, load_rankfit

HERE = os.path.dirname(os.path.abspath(__file__))


def conv(channels, kernels, strides=(1, 1), dilations=(1, 1), groups=1):
    info = ConvInfo()
    info.channels0, info.channels1 = channels
    info.kernel0, info.kernel1 = kernels
    info.stride0, info.stride1 = strides
    info.dilation0, info.dilation1 = dilations
    info.groups = groups
    return info


LIB = load_rankfit()


def doubles(values):
    return (ctypes.c_double * len(values))(*values)


class GetRankTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(HERE, 'evbmf_fixtures.json')) as f:
            cls.fixtures = json.load(f)['fixtures']

    def test_reference_ranks(self):
        for fx in self.fixtures:
            with self.subTest(fx['name']):
                info = conv(fx['channels'], fx['kernels'])
                values = doubles(fx['values'])
                self.assertEqual(LIB.GetRank(ctypes.byref(info), values, len(fx['values'])), fx['get_rank'])

    def test_scale_invariance(self):
        for fx in self.fixtures:
            info = conv(fx['channels'], fx['kernels'])
            for exponent in range(-6, 7):
                k = 10.0 ** exponent
                with self.subTest(fx['name'], k=k):
                    values = doubles([v * k for v in fx['values']])
                    self.assertEqual(LIB.GetRank(ctypes.pointer(info), values, len(fx['values'])),
                                     fx['get_rank'])

    def test_inputs_the_estimate_cannot_use(self):
        fx = self.fixtures[0]
        n = len(fx['values'])
        info = conv(fx['channels'], fx['kernels'])
        values = doubles(fx['values'])
        self.assertEqual(LIB.GetRank(ctypes.byref(info), values, 0), 0)
        self.assertEqual(LIB.GetRank(ctypes.byref(info), None, 5), 5)
        self.assertEqual(LIB.GetRank(None, values, n), n)
        self.assertEqual(LIB.GetRank(ctypes.byref(info), values, -3), -3)
        self.assertEqual(LIB.GetRank(ctypes.byref(info), values, -2147483648), -2147483648)
        self.assertEqual(LIB.GetRank(ctypes.byref(info), values, n - 1), n - 1)
        for bad in (math.nan, math.inf, -math.inf, -1.0):
            with self.subTest(bad=bad):
                spoiled = list(fx['values'])
                spoiled[7] = bad
                self.assertEqual(LIB.GetRank(ctypes.byref(info), doubles(spoiled), n), n)

    def test_zero_spectrum_warns_and_keeps_window(self):
        info = conv((64, 128), (3, 3))
        rank, out = capture_stdout(lambda: LIB.GetRank(ctypes.byref(info), doubles([0.0] * 192), 192))
        self.assertEqual(rank, 32)
        self.assertRegex(out, r'\A\[WARNING\]\[EstimateRanks\]\[-?\d+\] Warning: estimate rank is 0, '
                              r'please check if pretrained weight is correct\.\n\Z')


class FastFilterConvTest(unittest.TestCase):
    def test_table(self):
        rows = [
            (conv((128, 64), (3, 3)), 1),
            (conv((128, 64), (5, 3)), 2),
            (conv((64, 128), (3, 3)), 3),
            (conv((64, 128), (5, 3)), 4),
            (conv((64, 32), (3, 3)), 0),
            (conv((8, 8), (7, 7)), 3),
            (conv((128, 64), (3, 3), strides=(3, 1)), 0),
            (conv((128, 64), (3, 3), groups=2), 0),
            (conv((128, 64), (3, 3), dilations=(1, 2)), 0),
        ]
        for info, expected in rows:
            with self.subTest(channels=(info.channels0, info.channels1), kernels=(info.kernel0, info.kernel1)):
                self.assertEqual(LIB.FastFilterConv(ctypes.byref(info)), expected)
        self.assertEqual(LIB.FastFilterConv(None), 0)

    def test_struct_layout(self):
        self.assertEqual(ctypes.sizeof(ConvInfo), 36)


if __name__ == '__main__':
    unittest.main(verbosity=1)
