"""One request: checks and their order, input layouts, the result, failures."""
import pytest

from module_harness import check

DTYPE_MESSAGE = "Incorrect array dtype, expecting float32"
SHAPE_MESSAGE = "Incorrect input shape, expecting {1, 3, 112, 112}"


def test_result_is_the_nets_output_in_a_new_array():
    check("tiny", '''
        p = Predictor()
        x = sample(5)
        r = p.submit(x)
        assert r.shape == (1, 4) and r.dtype == np.float32
        assert r.flags.c_contiguous and r.flags.writeable and r.flags.owndata
        # float32 sums of 37,632 products: a few ulps of the largest partial sums.
        assert np.allclose(r, tiny_expected(x), rtol=1e-4, atol=1e-3), (r, tiny_expected(x))
        r2 = p.submit(x)
        assert r2 is not r
        r[...] = 99
        assert np.array_equal(p.submit(x), r2)
        other = p.submit(sample(6))
        assert np.array_equal(r2, p.submit(x)) and not np.array_equal(other, r2)
    ''')


def test_output_made_inside_a_fused_run_is_kept():
    # The net declares no outputs and "324" is the last value of a run that
    # the optimiser fuses: the module names it as a blob to keep.
    check("fused_output", '''
        o, c, i, j = np.meshgrid(*(np.arange(n) for n in (2, 3, 3, 3)), indexing="ij")
        w = ((5 * o + 3 * c + 7 * i + 11 * j) % 9 - 4) / 8.0
        x = sample(3)
        padded = np.pad(x[0].astype(np.float64), ((0, 0), (1, 1), (1, 1)))
        conv = sum(w[:, k, a, b, None, None] * padded[k, a:a + 112, b:b + 112]
                   for k in range(3) for a in range(3) for b in range(3))
        expected = np.maximum(conv, 0)[None]
        r = Predictor().submit(x)
        assert r.shape == (1, 2, 112, 112) and r.dtype == np.float32
        # float32 sums of 27 products of values of order 1.
        assert np.max(np.abs(r - expected)) <= 1e-5 * np.max(np.abs(expected))
    ''')


@pytest.mark.parametrize("make, message", [
    ("np.zeros((1, 3, 112, 112), np.float64)", DTYPE_MESSAGE),
    ("np.zeros((1, 3, 112, 112), np.dtype('>f4'))", DTYPE_MESSAGE),
    ("np.zeros((1, 3, 112, 112), np.float16)", DTYPE_MESSAGE),
    ("np.zeros((1, 3, 112, 112), np.int32)", DTYPE_MESSAGE),
    ("np.zeros((5,), np.int64)", DTYPE_MESSAGE),
    ("np.zeros((1, 3, 112, 112), object)", DTYPE_MESSAGE),
    ("np.zeros((1, 3, 112, 112), [('a', np.float32)])", DTYPE_MESSAGE),
    ("np.zeros((3, 112, 112), np.float32)", SHAPE_MESSAGE),
    ("np.zeros((1, 3, 112, 112, 1), np.float32)", SHAPE_MESSAGE),
    ("np.zeros((1, 3, 112, 113), np.float32)", SHAPE_MESSAGE),
    ("np.zeros((2, 3, 112, 112), np.float32)", SHAPE_MESSAGE),
    ("np.zeros((1, 3, 112, 112), np.float32)[:, :, :0]", SHAPE_MESSAGE),
    ("np.zeros((), np.float32)", SHAPE_MESSAGE),
    ("np.zeros((112, 112, 3, 1), np.float32)", SHAPE_MESSAGE),
])
def test_dtype_then_shape_checks(make, message):
    # After a refused request the predictor gives the same result as before.
    check("tiny", f'''
        p = Predictor()
        x = sample(7)
        before = p.submit(x)
        err = raises(koException, p.submit, {make})
        assert err.args == ({message!r},), err.args
        assert isinstance(err, Exception) and not isinstance(err, RuntimeError)
        assert np.array_equal(p.submit(x), before)
    ''')


def test_every_layout_reads_the_same_logical_values():
    check("tiny", '''
        p = Predictor()
        x = sample(8)
        expected = p.submit(x)

        class Sub(np.ndarray):
            pass

        big = np.zeros((2, 3, 112, 112), np.float32)
        big[1] = x[0]
        spread = np.zeros((1, 3, 224, 336), np.float32)
        spread[:, :, ::2, ::3] = x
        readonly = x.copy()
        readonly.flags.writeable = False
        raw = np.zeros(x.nbytes + 1, np.uint8)
        unaligned = raw[1:].view(np.float32).reshape(x.shape)
        unaligned[...] = x
        layouts = {
            "fortran": np.asfortranarray(x),
            "transposed": np.ascontiguousarray(x.transpose(3, 2, 1, 0)).transpose(3, 2, 1, 0),
            "negative strides": np.ascontiguousarray(x[:, ::-1, ::-1, ::-1])[:, ::-1, ::-1, ::-1],
            "slice of a batch": big[1:2],
            "index of a batch": big[1][None],
            "strided slice": spread[:, :, ::2, ::3],
            "subclass": x.copy().view(Sub),
            "read-only": readonly,
            "unaligned": unaligned,
            "broadcast": np.broadcast_to(x[:, :1], x.shape),
        }
        assert not unaligned.flags.aligned
        for name, view in layouts.items():
            reference = np.ascontiguousarray(view)
            want = expected if name != "broadcast" else p.submit(reference)
            assert np.array_equal(view, reference)
            got = p.submit(view)
            assert np.array_equal(got, want), name
        assert not readonly.flags.writeable and np.array_equal(readonly, x)
    ''')


@pytest.mark.parametrize("args", ["[0.0] * 4", "(1, 2)", "np.float32(1)", "5", "None", "memoryview(b'abcd')", "", "x, x"])
def test_non_arrays_and_wrong_arity_are_type_errors(args):
    check("tiny", f'''
        p = Predictor()
        x = sample()
        err = raises(TypeError, lambda: p.submit({args}))
        assert "submit(): incompatible function arguments" in str(err), str(err)
    ''')


def test_array_as_keyword_is_a_type_error():
    check("tiny", '''
        p = Predictor()
        raises(TypeError, lambda: p.submit(arg0=sample()))
        raises(TypeError, lambda: p.submit(input=sample()))
    ''')


@pytest.mark.parametrize("variant, shape, value", [
    ("output_empty", (1, 0, 5), None),
    ("output_scalar", (), 2.5),
])
def test_output_of_any_dims(variant, shape, value):
    check(variant, f'''
        r = Predictor().submit(sample())
        assert r.shape == {shape!r} and r.dtype == np.float32, (r.shape, r.dtype)
        assert r.flags.c_contiguous and r.flags.writeable
        if {value!r} is not None:
            assert r[()] == {value!r}
    ''')


@pytest.mark.parametrize("variant, text", [
    ("output_int", "caller expects elements to be float"),
    ("output_missing", 'no blob "324"'),
    ("no_input_blob", 'no blob "1"'),
])
def test_broken_blob_contract_is_a_runtime_error(variant, text):
    check(variant, f'''
        p = Predictor()
        for _ in range(2):
            err = raises(RuntimeError, p.submit, sample())
            assert {text!r} in str(err), str(err)
    ''')


THROWN = [
    (0, None, None),
    (1, "IndexError", "test out_of_range"),
    (2, "ValueError", "test length_error"),
    (3, "ValueError", "test invalid_argument"),
    (4, "ValueError", "test domain_error"),
    (5, "ValueError", "test range_error"),
    (6, "MemoryError", None),
    (7, "RuntimeError", "test runtime_error"),
    (8, "RuntimeError", "test logic_error"),
    # pybind11 2.10's default translator gives overflow errors their own type.
    (9, "OverflowError", "test overflow_error"),
    (10, "RuntimeError", "test EnforceNotMet"),
    (11, "RuntimeError", "Caught an unknown exception!"),
]


def test_exceptions_from_a_run_are_translated_and_the_predictor_recovers():
    check("throwing", f'''
        import builtins
        p = Predictor()
        def request(selector):
            x = np.zeros((1, 3, 112, 112), np.float32)
            x[0, 0, 0, 0] = selector
            return p.submit(x)
        for selector, kind, text in {THROWN!r}:
            if kind is None:
                assert np.array_equal(request(selector), np.zeros((1, 1), np.float32))
                continue
            err = raises(getattr(builtins, kind), request, selector)
            if text is not None:
                assert text in str(err), (selector, str(err))
            # The run failed after blob "1" was filled; the next request runs normally.
            assert np.array_equal(request(0), np.zeros((1, 1), np.float32))
    ''')
