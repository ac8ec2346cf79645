"""What import gives: the module's attributes, names, signatures and
docstrings, koException, NumPy fetched on the first submit, a clean exit."""
import glob
import os

from module_harness import check, module_dir, run


def test_module_attributes_and_names():
    check("tiny", '''
        own = sorted(n for n in vars(Kestrom_CPU) if not (n.startswith("__") and n.endswith("__")))
        assert own == ["Predictor", "koException"], own
        assert Kestrom_CPU.__name__ == "Kestrom_CPU" and Kestrom_CPU.__doc__ is None

        assert koException.__bases__ == (Exception,)
        assert koException.__name__ == "koException" and koException.__module__ == "Kestrom_CPU"
        assert koException.__doc__ is None

        assert Predictor.__name__ == Predictor.__qualname__ == "Predictor"
        assert Predictor.__module__ == "Kestrom_CPU" and Predictor.__doc__ is None
        assert not hasattr(Predictor, "__dict__") or "__dict__" not in Predictor.__dict__
    ''')


def test_signature_lines_and_docstrings():
    check("tiny", '''
        init = Predictor.__init__.__doc__.splitlines()
        assert init[0] == "__init__(self: Kestrom_CPU.Predictor, gpu: int = -1) -> None", init
        submit = Predictor.submit.__doc__.splitlines()
        assert submit[0] == ("submit(self: Kestrom_CPU.Predictor, arg0: numpy.ndarray) -> "
                             "numpy.ndarray[numpy.float32]"), submit
        assert submit[1] == "" and len(submit) == 3, submit
        assert "{1, 3, 112, 112}" in submit[2] and "float32" in submit[2], submit
        representation = Predictor.__repr__.__doc__.splitlines()
        assert representation == ["__repr__(self: Kestrom_CPU.Predictor) -> str"], representation
    ''')


def test_numpy_api_is_fetched_by_the_first_submit_and_retried():
    check("tiny", '''
        x = sample()
        p = Predictor()
        saved = sys.modules["numpy.core.multiarray"]
        sys.modules["numpy.core.multiarray"] = None
        # Python reports a None entry as ModuleNotFoundError, an ImportError.
        raises(ModuleNotFoundError, p.submit, x)
        # Before any argument is looked at, and tried again on every call.
        raises(ModuleNotFoundError, p.submit, "not an array")
        raises(ModuleNotFoundError, p.submit, x)
        sys.modules["numpy.core.multiarray"] = saved
        assert np.allclose(p.submit(x), tiny_expected(x), rtol=1e-4, atol=1e-3)
    ''')


def test_process_exits_cleanly_after_raising_ko_exception():
    done = run("tiny", '''
        p = Predictor()
        raises(koException, p.submit, np.zeros(3))
        print("DONE")
    ''')
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith("DONE\n") and done.stderr == ""


def test_failure_in_the_module_body_is_an_import_error_each_time():
    # A second build in the same process meets the first one's registration of
    # ko::Predictor with pybind11: its body fails at the class, on every try.
    other, = glob.glob(os.path.join(module_dir("output_scalar"), "Kestrom_CPU.cpython-311-*.so"))
    check("tiny", f'''
        import importlib.util
        for _ in range(2):
            spec = importlib.util.spec_from_file_location("Kestrom_CPU", {other!r})
            err = raises(ImportError, importlib.util.module_from_spec, spec)
            assert str(err) == 'generic_type: type "Predictor" is already registered!', str(err)
            assert err.__cause__ is None and sys.exc_info() == (None, None, None)
        assert sys.modules["Kestrom_CPU"] is Kestrom_CPU
        x = sample()
        assert np.allclose(Predictor().submit(x), tiny_expected(x), rtol=1e-4, atol=1e-3)
    ''')


def test_python_error_in_the_module_body_keeps_its_text():
    # failing_store's body fails at the store of Predictor.submit with an
    # AttributeError; the next try meets the class it registered.
    check("failing_store", '''
        import sys
        attempts = [
            ("AttributeError: refused by the test: Predictor.submit", AttributeError),
            ('generic_type: type "Predictor" is already registered!', None),
        ]
        for text, cause in attempts:
            try:
                import Kestrom_CPU
            except ImportError as err:
                assert str(err) == text, str(err)
                if cause is None:
                    assert err.__cause__ is None, repr(err.__cause__)
                else:
                    assert type(err.__cause__) is cause, repr(err.__cause__)
                    assert err.__cause__.args == ("refused by the test: Predictor.submit",), err.__cause__.args
            else:
                raise AssertionError("the import succeeded")
            assert sys.exc_info() == (None, None, None) and "Kestrom_CPU" not in sys.modules
    ''', prelude=False)


def test_import_in_a_sub_interpreter_is_refused_and_the_main_one_still_imports():
    # It used to wait forever for the interpreter lock in pybind11's setup.
    check("tiny", '''
        import sys
        import _xxsubinterpreters as si
        refusal = ("<class 'ImportError'>: Kestrom_CPU cannot be imported in a sub-interpreter; "
                   "import it in the main interpreter")
        for _ in range(2):
            interpreter = si.create()
            try:
                si.run_string(interpreter, "import Kestrom_CPU")
            except si.RunFailedError as err:
                assert str(err) == refusal, str(err)
            else:
                raise AssertionError("the sub-interpreter imported the module")
            si.destroy(interpreter)
        assert "Kestrom_CPU" not in sys.modules
        import numpy as np
        from Kestrom_CPU import Predictor
        assert Predictor().submit(np.zeros((1, 3, 112, 112), np.float32)).shape == (1, 4)
    ''', prelude=False, timeout=60)
