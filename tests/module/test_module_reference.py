"""The module as built by default, with the reference network embedded."""
from module_harness import LINES, STEADY_MALLOC, check

FOUR_LINES = "".join(line + "\n" for line in LINES)


def test_reference_module_constructs_and_predicts():
    out = check("reference", '''
        p = Predictor()
        for x in (np.zeros((1, 3, 112, 112), np.float32), sample(1)):
            r = p.submit(x)
            assert r.shape == (1, 512) and r.dtype == np.float32, (r.shape, r.dtype)
            assert np.isfinite(r).all()
        assert not np.array_equal(p.submit(sample(1)), p.submit(sample(2)))
        print("DONE")
    ''')
    assert out == FOUR_LINES + "DONE\n"


def test_reference_constructions_release_their_workspace():
    # One reference workspace holds about 137 MB of parameters.
    bound = 16 << 20
    check("reference", f'''
        assert rss_growth(Predictor, 3, "reference constructions") < {bound}
    ''', env=STEADY_MALLOC)
