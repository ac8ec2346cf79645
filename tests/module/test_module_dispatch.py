"""Calls on instances that were never constructed, on subclasses and through
the class, and the instance's fixed attributes."""
import textwrap

import pytest

from module_harness import LINES, check

FOUR_LINES = "".join(line + "\n" for line in LINES)

# Each snippet gets `p`, an instance whose __init__ has not completed.
UNCONSTRUCTED = {
    "new only": "p = Predictor.__new__(Predictor)",
    "init refused its argument": '''
        p = Predictor.__new__(Predictor)
        raises(TypeError, p.__init__, "3")
    ''',
    "subclass without base init": '''
        class Sub(Predictor):
            def __init__(self):
                pass
        p = Sub.__new__(Sub)
        p.__init__()
    ''',
}


UNCONSTRUCTED_BEHAVIOUR = '''
assert repr(p) == "<Kestrom.Predictor>"
for arg in (sample(), np.zeros((2, 2), np.float64)):
    err = raises(RuntimeError, p.submit, arg)
    assert "constructed Predictor" in str(err), str(err)
err = raises(TypeError, p.submit, [1.0])
assert "<Kestrom.Predictor>" in str(err), str(err)
os.write(1, b"MARK\\n")
assert Predictor.__init__(p, 0) is None
x = sample(4)
assert np.allclose(p.submit(x), tiny_expected(x), rtol=1e-4, atol=1e-3)
'''


@pytest.mark.parametrize("make", UNCONSTRUCTED.values(), ids=list(UNCONSTRUCTED))
def test_unconstructed_instance_refuses_submit_until_constructed(make):
    out = check("tiny", textwrap.dedent(make) + UNCONSTRUCTED_BEHAVIOUR)
    assert out == "MARK\n" + FOUR_LINES


def test_subclass_calling_the_class_checks_that_base_init_ran():
    check("tiny", '''
        class Skips(Predictor):
            def __init__(self):
                pass

        class Calls(Predictor):
            def __init__(self, scale):
                super().__init__(gpu=1)
                self.scale = scale

        err = raises(TypeError, Skips)
        assert "Kestrom_CPU.Predictor.__init__() must be called when overriding __init__" in str(err), str(err)
        c = Calls(2)
        assert c.scale == 2
        assert repr(c) == "<Kestrom.Predictor>"
        x = sample(9)
        assert np.allclose(c.submit(x), tiny_expected(x), rtol=1e-4, atol=1e-3)
        assert np.allclose(Predictor.submit(c, x), tiny_expected(x), rtol=1e-4, atol=1e-3)
    ''')


def test_calls_through_the_class_with_none_or_a_stranger_as_self():
    check("tiny", '''
        x = sample()
        err = raises(RuntimeError, Predictor.submit, None, x)
        assert "constructed Predictor" in str(err)
        raises(TypeError, Predictor.submit, None, [1.0])
        assert Predictor.__repr__(None) == "<Kestrom.Predictor>"
        for stranger in (5, "p", object()):
            raises(TypeError, Predictor.submit, stranger, x)
            raises(TypeError, Predictor.__repr__, stranger)
            err = raises(TypeError, Predictor.__init__, stranger)
            assert "__init__(self, ...) called with invalid or missing `self` argument" in str(err), str(err)
        raises(TypeError, Predictor.__init__, None)
    ''')


def test_instances_take_no_new_attributes():
    check("tiny", '''
        p = Predictor()
        raises(AttributeError, setattr, p, "extra", 1)
        assert not hasattr(p, "__dict__")
        q = Predictor.__new__(Predictor)
        raises(AttributeError, setattr, q, "extra", 1)
        assert repr(p) == repr(q) == "<Kestrom.Predictor>"
    ''')


def test_pickling_and_copying_are_type_errors():
    # Protocols 0 and 1 used to end the process inside pybind11.
    check("tiny", '''
        import copy, pickle

        class Sub(Predictor):
            pass

        instances = {"Kestrom_CPU.Predictor": [Predictor(), Predictor.__new__(Predictor)], "Sub": [Sub()]}
        calls = [(f"protocol {n}", lambda obj, n=n: pickle.dumps(obj, n)) for n in range(6)]
        calls += [("copy", copy.copy), ("deepcopy", copy.deepcopy)]
        for name, objects in instances.items():
            for obj in objects:
                for label, call in calls:
                    err = raises(TypeError, call, obj)
                    assert str(err) == f"cannot pickle '{name}' object", (label, str(err))
        # Still usable afterwards.
        x = sample()
        assert np.allclose(instances["Sub"][0].submit(x), tiny_expected(x), rtol=1e-4, atol=1e-3)
    ''')
