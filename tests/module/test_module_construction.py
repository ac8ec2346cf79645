"""Constructing a Predictor: the four lines, gpu, failures and their cleanup."""
import pytest

from module_harness import LINES, STEADY_MALLOC, check

FOUR_LINES = "".join(line + "\n" for line in LINES)


def test_four_lines_each_flushed_and_not_through_sys_stdout():
    # os._exit skips every flush at exit: the lines must already be out, and
    # in order before the marker written straight to the descriptor.
    out = check("tiny", '''
        import contextlib, io
        captured = io.StringIO()
        with contextlib.redirect_stdout(captured):
            p = Predictor()
        assert captured.getvalue() == "", captured.getvalue()
        os.write(1, b"MARK\\n")
        os._exit(0)
    ''')
    assert out == FOUR_LINES + "MARK\n"


GPU_ACCEPTED = ["", "-1", "0", "7", "True", "2**31 - 1", "-2**31", "gpu=3", "gpu=-1"]


def test_gpu_values_change_nothing():
    calls = ", ".join(f"lambda: Predictor({arg})" for arg in GPU_ACCEPTED)
    out = check("tiny", f'''
        x = sample(3)
        results = []
        for make in [{calls}]:
            p = make()
            results.append(p.submit(x))
            del p
        for r in results[1:]:
            assert np.array_equal(r, results[0])
        print("DONE")
    ''')
    assert out == FOUR_LINES * len(GPU_ACCEPTED) + "DONE\n"


@pytest.mark.parametrize("args", [
    "2**31", "-2**31 - 1", "2**64", "1.0", "'3'", "None", "object()", "1, 2", "1, gpu=2", "device=1",
    "gpu=1.5", "gpu=None",
])
def test_gpu_refused_with_type_error_and_nothing_printed(args):
    out = check("tiny", f'''
        err = raises(TypeError, lambda: Predictor({args}))
        message = str(err)
        assert "__init__(): incompatible constructor arguments" in message, message
        assert "Kestrom_CPU.Predictor(gpu: int = -1)" in message, message
        print("DONE")
    ''')
    assert out == "DONE\n"


def test_unregistered_prediction_net_type_constructs_and_every_run_fails():
    out = check("unregistered_net_type", '''
        p = Predictor()
        for _ in range(2):
            err = raises(koException, p.submit, sample())
            assert err.args == ("RunNet failed",)
        print("DONE")
    ''')
    assert out == FOUR_LINES + "DONE\n"


def test_initialisation_run_that_reports_failure_still_constructs():
    out = check("init_reports_failure", '''
        p = Predictor()
        x = sample(1)
        assert np.allclose(p.submit(x), tiny_expected(x), rtol=1e-4, atol=1e-3)
        print("DONE")
    ''')
    assert out == FOUR_LINES + "DONE\n"


@pytest.mark.parametrize("variant, text", [
    ("init_throws", "GivenTensorFill"),
    ("predict_unnamed", "Net definition should have a name"),
])
def test_error_during_construction_reaches_caller_without_line_four(variant, text):
    # The instance stays unconstructed: __init__ runs in full again.
    out = check(variant, f'''
        err = raises(RuntimeError, Predictor)
        assert {text!r} in str(err), str(err)
        p = Predictor.__new__(Predictor)
        for _ in range(2):
            raises(RuntimeError, p.__init__)
        err = raises(RuntimeError, p.submit, sample())
        assert "constructed Predictor" in str(err), str(err)
        print("DONE")
    ''')
    assert out == "".join(line + "\n" for line in LINES[:3]) * 3 + "DONE\n"


def test_failed_constructions_release_what_they_made():
    # Each failed construction of this variant has made 16 MB of blobs; a
    # leak of any of them is four times the bound.
    bound = 4 << 20
    check("init_throws", f'''
        def attempt():
            try:
                Predictor()
            except RuntimeError:
                pass
        assert rss_growth(attempt, 20, "failed constructions") < {bound}
    ''', env=STEADY_MALLOC)


def test_second_init_is_ignored():
    out = check("tiny", '''
        p = Predictor(0)
        x = sample(2)
        before = p.submit(x)
        os.write(1, b"MARK\\n")
        for args in [(), (5,), ("not a number",), (1, 2)]:
            assert p.__init__(*args) is None
        assert Predictor.__init__(p, gpu="x") is None
        assert np.array_equal(p.submit(x), before)
        print("DONE")
    ''')
    assert out == FOUR_LINES + "MARK\nDONE\n"


def test_two_predictors_are_independent_and_outlive_each_other():
    check("tiny", '''
        a, b = Predictor(), Predictor()
        xa, xb = sample(10), sample(11)
        ra = a.submit(xa)
        rb = b.submit(xb)
        assert np.allclose(ra, tiny_expected(xa), rtol=1e-4, atol=1e-3)
        assert np.allclose(rb, tiny_expected(xb), rtol=1e-4, atol=1e-3)
        assert np.array_equal(a.submit(xa), ra)
        del a
        gc.collect()
        assert np.array_equal(b.submit(xb), rb)
    ''')
