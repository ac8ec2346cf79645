"""Memory that stays put over many requests and constructions, and threads
that see exactly the serial results."""
from module_harness import STEADY_MALLOC, check

# Resident memory moves by a little allocator noise; leaking one request's
# input (147 KiB) in each of 1000 requests, or one tiny workspace (600 KiB) in
# each of 20 constructions, is far beyond this.
BOUND = 2 << 20


def test_repeated_requests_keep_memory_flat():
    check("tiny", f'''
        p = Predictor()
        x = sample()
        assert rss_growth(lambda: p.submit(x), 1000, "requests") < {BOUND}
    ''', env=STEADY_MALLOC)


def test_repeated_constructions_keep_memory_flat():
    check("tiny", f'''
        x = sample()
        assert rss_growth(lambda: Predictor().submit(x), 20, "constructions") < {BOUND}
    ''', env=STEADY_MALLOC)


def test_threads_get_the_serial_results():
    check("tiny", '''
        inputs = [sample(seed) for seed in range(8)]
        shared = Predictor()
        serial = [shared.submit(x) for x in inputs]
        own = [Predictor() for _ in inputs]
        results = {}
        errors = []

        def work(index, predictor):
            try:
                for round in range(10):
                    results[(index, round, predictor is shared)] = predictor.submit(inputs[index])
            except BaseException as err:
                errors.append(err)

        threads = [threading.Thread(target=work, args=(i, shared)) for i in range(len(inputs))]
        threads += [threading.Thread(target=work, args=(i, own[i])) for i in range(len(inputs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors, errors
        assert len(results) == 2 * 10 * len(inputs)
        for (index, _, _), r in results.items():
            assert np.array_equal(r, serial[index]), index
    ''')
