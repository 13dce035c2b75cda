import os
import sys

# Let `/usr/bin/python3 -m pytest tests/python` work straight from a source checkout after
# `make build`: find the module in the default build folder unless PYTHONPATH names one.
_here = os.path.dirname(os.path.abspath(__file__))
_default = os.path.join(_here, "..", "..", "build", "rel", "python")
if os.path.isdir(_default) and not any(os.path.isfile(os.path.join(p, "lumo_voice.py")) for p in sys.path):
    if os.environ.get("PYTHONPATH") is None:
        sys.path.insert(0, os.path.abspath(_default))
