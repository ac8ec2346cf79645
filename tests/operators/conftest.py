import os
import sys

# The binding's locator lives in tests/binding; kestrom_ops (next to this file)
# builds on it.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(_HERE), "binding"))
sys.path.insert(0, _HERE)
