def pytest_configure(config):
    config.addinivalue_line("markers", "hub: needs a model from the Hugging Face hub (the CI cache serves it)")
