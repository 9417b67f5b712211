"""The model examples' tests: the `hub` marker names those that download a
pretrained model from the Hugging Face hub (CI has its cache)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "model"))


def pytest_configure(config):
    config.addinivalue_line("markers", "hub: downloads a pretrained model from the Hugging Face hub")
