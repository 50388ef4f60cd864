"""The package's own tests: pytest's pytester runs test files under the plugin in-process."""

import os

import pytest

pytest_plugins = ["pytester"]

# The inner runs load the plugin by name, as the outer run does (its entry point is not
# registered until the package is installed).
PLUGIN = ["-p", "vlxsim.pytest_plugin", "-p", "no:cacheprovider"]


@pytest.fixture
def controller():
    """The example controller, built beside the library."""
    path = os.environ.get("CONTROLLER")
    if not path or not os.access(path, os.X_OK):
        pytest.fail("CONTROLLER names no built example controller")
    return path
