"""The four text functions: tfidf_fit_csr, tfidf_transform_csr,
hashing_tfidf_csr and hashing_tfidf_csr_with_idf."""
import gzip
import json
import math
import os
import pathlib
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _vesk_backend_native as vn
from helpers import run_python

U64_MAX = 2**64 - 1
CORPUS = pathlib.Path(__file__).resolve().parents[2] / "shared" / "data" / "debian_docs.jsonl.gz"


def run_python_args(code, args, timeout=120):
    """Runs code with arguments in a fresh interpreter."""
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=timeout)


def rows(data, indices, indptr):
    """Each row as a list of (column, value)."""
    return [list(zip(indices[a:b].tolist(), data[a:b].tolist())) for a, b in zip(indptr[:-1], indptr[1:])]


def check_csr(data, indices, indptr, n_docs, n_features, ascending):
    assert (data.dtype, indices.dtype, indptr.dtype) == (np.float32, np.int32, np.int64)
    assert len(indptr) == n_docs + 1 and indptr[0] == 0 and indptr[-1] == len(data) == len(indices)
    assert (np.diff(indptr) >= 0).all()
    assert ((indices >= 0) & (indices < max(n_features, 1))).all() or len(indices) == 0
    for a, b in zip(indptr[:-1], indptr[1:]):
        cols = indices[a:b]
        if ascending:
            assert (np.diff(cols) > 0).all()
        else:
            assert len(set(cols.tolist())) == len(cols)


def counts_of_single_doc(doc, analyzer, lo, hi):
    """The n-gram counts of one document, read back from a fit: with one
    document every idf is 1, so a row is its counts over their norm."""
    _, data, _, _, _, n_features = vn.tfidf_fit_csr([doc], analyzer, lo, hi)
    if n_features == 0:
        return []
    return sorted(np.rint(data / data.min()).astype(int).tolist())


# ---------------------------------------------------------------- tokenising, seen through the fit

@pytest.mark.parametrize("doc, analyzer, lo, hi, counts", [
    ("abc", "char", 1, 2, [1] * 5),
    ("abc", "char", 2, 5, [1] * 3),
    ("ab", "char_wb", 1, 3, [1] * 7 + [2]),                 # ' ' twice: the padding around 'ab'
    ("a b", "char_wb", 3, 3, [1] * 3),                      # padded once, not word by word
    ("", "char", 1, 3, []),
    ("", "char_wb", 1, 3, [1, 2]),                          # ' ' twice and '  '
    ("naïve", "char", 2, 2, [1] * 4),
    ("\U0001F600e\u0301", "char", 1, 1, [1] * 3),            # astral, letter, combining mark
    ("é", "char_wb", 1, 1, [1, 2]),
    ("a  b", "char", 2, 2, [1] * 3),
    ("a\x00b", "char", 2, 2, [1] * 2),
    ("aaab", "char", 1, 1, [1, 3]),
    ("ab", "char", 1, U64_MAX, [1] * 3),
    ("ab", "char", U64_MAX, U64_MAX, []),
    ("ab", "char", 3, 3, []),
    ("ab", "char_wb", 4, 4, [1]),
    ("Ab ab", "char", 2, 2, [1, 1, 1, 1]),                  # case is kept: 'Ab' and 'ab' differ
])
def test_ngram_counts(doc, analyzer, lo, hi, counts):
    assert counts_of_single_doc(doc, analyzer, lo, hi) == counts


# ---------------------------------------------------------------- vocabulary fit and transform

def test_fit_worked_example():
    handle, data, indices, indptr, n_docs, n_features = vn.tfidf_fit_csr(["ab", "b"], "char", 1, 1)
    assert type(handle).__name__ == "_TfidfModelHandle"
    assert (n_docs, n_features) == (2, 2) and indptr.tolist() == [0, 2, 3]
    col_b = indices[2]
    row0 = dict(rows(data, indices, indptr)[0])
    assert row0[col_b] == pytest.approx(0.5797387, abs=1e-7)
    assert row0[1 - col_b] == pytest.approx(0.8148025, abs=1e-7)
    assert data[2] == 1.0
    for a in (data, indices, indptr):
        assert a.flags.writeable and a.flags.c_contiguous


def test_fit_of_nothing_and_transform_with_the_empty_model():
    handle, data, indices, indptr, n_docs, n_features = vn.tfidf_fit_csr([], "char", 1, 1)
    assert (len(data), len(indices), indptr.tolist(), n_docs, n_features) == (0, 0, [0], 0, 0)
    data, indices, indptr, n_docs, n_features = vn.tfidf_transform_csr(handle, ["abc", ""])
    assert (indptr.tolist(), n_docs, n_features) == ([0, 0, 0], 2, 0)


def test_fit_rows_are_unit_and_documents_in_every_row_get_idf_one():
    docs = ["the cat", "the dog", "the end", ""]
    _, data, indices, indptr, n_docs, n_features = vn.tfidf_fit_csr(docs, "char", 1, 3)
    check_csr(data, indices, indptr, n_docs, n_features, ascending=False)
    r = rows(data, indices, indptr)
    assert r[3] == []
    for row in r[:3]:
        assert sum(v * v for _, v in row) == pytest.approx(1.0, abs=1e-6)


def test_transform_matches_fit_rows_and_drops_unknown_ngrams():
    docs = ["hello world", "help wanted", "yellow"]
    handle, data, indices, indptr, _, n_features = vn.tfidf_fit_csr(docs, "char_wb", 1, 2)
    fit_rows = rows(data, indices, indptr)
    t = vn.tfidf_transform_csr(handle, docs + ["zzz", "", "hello!"])
    assert t[3:] == (6, n_features)
    check_csr(*t[:3], 6, n_features, ascending=False)
    got = rows(*t[:3])
    for fit_row, row in zip(fit_rows, got):
        assert dict(row) == pytest.approx(dict(fit_row), abs=1e-6)
    # 'zzz' shares only the padding n-grams with the vocabulary.
    assert {c for c, _ in got[3]} <= {c for c, _ in fit_rows[0]}
    assert {c for c, _ in got[5]} >= {c for c, _ in got[4]}


@pytest.mark.parametrize("analyzer, lo, hi", [("char", 2, 4), ("char_wb", 1, 3)])
def test_transform_rows_depend_on_their_document_alone(analyzer, lo, hi):
    # Enough text for several chunks on several threads: each row must hold
    # the bits it has when its document is transformed alone, on one thread.
    rng = np.random.default_rng(7)
    words = ["".join(rng.choice(list("abcdefghijklmnopqrstuvwxyzé "), rng.integers(2, 9))) for _ in range(400)]
    docs = [" ".join(rng.choice(words, rng.integers(1, 80))) for _ in range(3000)]
    handle = vn.tfidf_fit_csr(docs[::2], analyzer, lo, hi)[0]
    data, indices, indptr, _, _ = vn.tfidf_transform_csr(handle, docs)
    for i in range(0, len(docs), 37):
        alone = vn.tfidf_transform_csr(handle, [docs[i]])
        a, b = indptr[i], indptr[i + 1]
        assert indices[a:b].tobytes() == alone[1].tobytes()
        assert data[a:b].tobytes() == alone[0].tobytes()


def test_transform_outlives_its_handle_in_other_threads():
    docs = ["some text number %d" % i for i in range(2000)]
    handle, *_, n_features = vn.tfidf_fit_csr(docs, "char", 1, 4)
    expected = vn.tfidf_transform_csr(handle, docs)
    results = []

    def work(h):
        for _ in range(3):
            results.append(vn.tfidf_transform_csr(h, docs))

    threads = [threading.Thread(target=work, args=(handle,)) for _ in range(4)]
    for t in threads:
        t.start()
    del handle
    for t in threads:
        t.join()
    assert len(results) == 12
    for r in results:
        assert r[4] == n_features
        # Each call orders a row afresh, so only the last bits may differ.
        for got, want in zip(rows(*r[:3]), rows(*expected[:3])):
            assert dict(got) == pytest.approx(dict(want), abs=1e-6)


def test_result_arrays_are_the_callers_own():
    handle, data, *_ = vn.tfidf_fit_csr(["abc", "abd"], "char", 1, 2)
    before = vn.tfidf_transform_csr(handle, ["abc"])
    data[:] = 7
    after = vn.tfidf_transform_csr(handle, ["abc"])
    assert sorted(after[0].tolist()) == pytest.approx(sorted(before[0].tolist()), abs=1e-6)


def normalised_docs():
    """Real documents when the corpus is there, else generated ones; runs of
    whitespace become one space, as the reference vectorizer does itself."""
    if CORPUS.exists():
        with gzip.open(CORPUS, "rt", encoding="utf-8") as f:
            docs = [json.loads(line) for _, line in zip(range(400), f)]
    else:
        rng = np.random.default_rng(3)
        alphabet = list("abcdefghij klmnop,.-") + ["é", "ß", "\u0301", "\U0001F600"]
        docs = ["".join(rng.choice(alphabet, rng.integers(0, 200))) for _ in range(400)]
    return [re.sub(r"\s\s+", " ", d) for d in docs] + ["", "x"]


@pytest.mark.parametrize("lo, hi", [(1, 1), (2, 4), (1, 3)])
def test_fit_agrees_with_scikit_learn(lo, hi):
    TfidfVectorizer = pytest.importorskip("sklearn.feature_extraction.text").TfidfVectorizer
    docs = normalised_docs()
    expected = TfidfVectorizer(analyzer="char", ngram_range=(lo, hi), lowercase=False,
                               dtype=np.float32).fit_transform(docs).tocsr()
    _, data, indices, indptr, n_docs, n_features = vn.tfidf_fit_csr(docs, "char", lo, hi)
    assert (n_docs, n_features) == expected.shape
    for i in range(n_docs):
        a, b = indptr[i], indptr[i + 1]
        want = np.sort(expected.data[expected.indptr[i]:expected.indptr[i + 1]])
        assert b - a == len(want)
        # The norm's terms are summed in a row order drawn per process, so a
        # long row may differ from the reference by a few dozen ulps.
        np.testing.assert_allclose(np.sort(data[a:b]), want, rtol=1e-5, atol=1e-7)


@pytest.mark.parametrize("analyzer", ["char", "char_wb"])
def test_many_pieces_counted_by_one_thread_agree_with_scikit_learn(analyzer):
    # One thread counts every piece of a corpus of n-grams of one and two
    # bytes (ASCII pairs, and the two bytes of 'é' or 'ß'): what it kept of
    # one piece must not leak into the counts or document frequencies of the
    # next.
    pytest.importorskip("sklearn")
    proc = run_python(f"""
        import os
        os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
        import numpy as np
        from sklearn.feature_extraction.text import TfidfVectorizer
        import _vesk_backend_native as vn
        rng = np.random.default_rng(5)
        alphabet = list("abcde-.") + ["é", "ß"]  # no white space: the reference splits words at it
        docs = ["".join(rng.choice(alphabet, rng.integers(1, 120))) for _ in range(6000)]
        expected = TfidfVectorizer(analyzer="{analyzer}", ngram_range=(1, 2), lowercase=False,
                                   dtype=np.float32).fit_transform(docs).tocsr()
        handle, data, indices, indptr, n_docs, n_features = vn.tfidf_fit_csr(docs, "{analyzer}", 1, 2)
        assert (n_docs, n_features) == expected.shape
        t = vn.tfidf_transform_csr(handle, docs)
        assert t[2].tolist() == indptr.tolist()
        for i in range(n_docs):
            a, b = indptr[i], indptr[i + 1]
            want = np.sort(expected.data[expected.indptr[i]:expected.indptr[i + 1]])
            assert b - a == len(want), i
            np.testing.assert_allclose(np.sort(data[a:b]), want, rtol=1e-5, atol=1e-7)
            np.testing.assert_allclose(np.sort(t[0][a:b]), want, rtol=1e-5, atol=1e-7)
        print("ok")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


@pytest.mark.parametrize("analyzer", ["char", "char_wb"])
def test_vocabulary_of_a_large_multibyte_corpus(analyzer):
    # Enough text to be counted in many pieces at once, and n-grams of
    # 3-byte characters that take the long-key path.
    rng = np.random.default_rng(11)
    alphabet = list("abc ") + [chr(0x4E00 + i) for i in range(40)] + ["\U0001F600", "\u0301"]
    docs = ["".join(rng.choice(alphabet, rng.integers(0, 400))) for _ in range(3000)]
    padded = [f" {d} " if analyzer == "char_wb" else d for d in docs]
    expected = {d[i:i + n] for d in padded for n in (2, 3) for i in range(len(d) - n + 1)}
    handle, data, indices, indptr, n_docs, n_features = vn.tfidf_fit_csr(docs, analyzer, 2, 3)
    assert n_features == len(expected)
    assert np.bincount(indices, minlength=n_features).min() >= 1
    t = vn.tfidf_transform_csr(handle, docs)
    assert t[2].tolist() == indptr.tolist()
    for a, b in zip(indptr[:-1], indptr[1:]):
        order_fit, order_t = np.argsort(indices[a:b]), np.argsort(t[1][a:b])
        assert (indices[a:b][order_fit] == t[1][a:b][order_t]).all()
        np.testing.assert_allclose(data[a:b][order_fit], t[0][a:b][order_t], rtol=1e-5)


def test_fit_reports_its_two_stages():
    proc = run_python("""
        import _vesk_backend_native as vn
        vn.tfidf_fit_csr(["abc"], "char", 1, 2)
        vn.hashing_tfidf_csr(["abc"], "char", 1, 2, 8)
        vn.tfidf_transform_csr(vn.tfidf_fit_csr([], "char", 1, 1)[0], ["a"])
    """, env={"PLORB_VESK_DEBUG_TIMING": "1"})
    assert proc.returncode == 0, proc.stderr
    assert re.fullmatch(r"\[vesk\] tfidf tokenize and DF update: \d+ms\n\[vesk\] tfidf build CSR output: \d+ms\n"
                        r"\[vesk\] tfidf tokenize and DF update: \d+ms\n\[vesk\] tfidf build CSR output: \d+ms\n",
                        proc.stderr), proc.stderr


def test_fit_releases_the_interpreter_lock():
    docs = ["lorem ipsum dolor sit amet %d " % i * 40 for i in range(4000)]
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=tick)
    t.start()
    start = time.perf_counter()
    vn.tfidf_fit_csr(docs, "char", 1, 6)
    end = time.perf_counter()
    done.set()
    t.join()
    during = [x for x in ticks if start < x < end]
    assert len(during) >= max(2, int((end - start) / 0.01))


# ---------------------------------------------------------------- hashed TF-IDF

def test_hashing_reads_any_iterable_with_none_as_empty():
    data, indices, indptr, n_docs, n_features, idf = vn.hashing_tfidf_csr(["ab", None, ""], "char", 1, 2, 16)
    assert (n_docs, n_features, len(idf), idf.dtype) == (3, 16, 16, np.float32)
    assert np.diff(indptr).tolist()[1:] == [0, 0]
    wb = vn.hashing_tfidf_csr(["ab", None, ""], "char_wb", 1, 2, 16)
    r = rows(*wb[:3])
    assert r[1] == r[2] != []
    assert vn.hashing_tfidf_csr("abc", "char", 1, 1, 8)[3] == 3               # one document per character
    assert vn.hashing_tfidf_csr((d for d in ["a", "b"]), "char", 1, 1, 8)[3] == 2
    assert vn.hashing_tfidf_csr({"a": 1, "b": 2}, "char", 1, 1, 8)[3] == 2


def test_hashing_idf_and_rows():
    docs = ["abcabc", "abd", "", "zzzz"]
    data, indices, indptr, n_docs, n_features, idf = vn.hashing_tfidf_csr(docs, "char", 1, 2, 1 << 20)
    check_csr(data, indices, indptr, n_docs, n_features, ascending=True)
    never = math.log(5.0) + 1                                 # ln(n_docs + 1) + 1
    assert np.isclose(idf, never, rtol=1e-6).sum() >= (1 << 20) - 16
    assert idf.min() >= 1.0
    for row in rows(data, indices, indptr):
        if row:
            assert sum(v * v for _, v in row) == pytest.approx(1.0, abs=1e-6)
    # 'zzzz' with 1..2: 'z' four times and 'zz' three times, in two columns.
    assert sorted(dict(rows(data, indices, indptr)[3]).values()) == pytest.approx(
        sorted(np.array([4.0, 3.0]) / 5.0), abs=1e-6)


def test_hashing_of_nothing_gives_idf_of_ones():
    data, indices, indptr, n_docs, n_features, idf = vn.hashing_tfidf_csr([], "char", 1, 1, 5)
    assert (len(data), indptr.tolist(), n_docs, idf.tolist()) == (0, [0], 0, [1.0] * 5)


def test_hashing_with_one_column():
    data, indices, indptr, _, _, idf = vn.hashing_tfidf_csr(["abc", "", "d"], "char", 1, 3, 1)
    assert indices.tolist() == [0, 0] and indptr.tolist() == [0, 1, 1, 2]
    assert data.tolist() == pytest.approx([1.0, 1.0], abs=1e-7)
    assert idf[0] == pytest.approx(math.log(4 / 3) + 1, rel=1e-6)


@pytest.mark.parametrize("n_features", [64, (1 << 24) + 1])
def test_hashing_idf_counts_every_document_of_a_column(n_features):
    # Columns that tens of thousands of documents share, over several chunks
    # of text; a narrow and a very wide column space, which count document
    # frequencies in different tables.
    docs = ["ab", "abc", "b"] * 12000 + ["zz"]
    data, indices, indptr, n_docs, _, idf = vn.hashing_tfidf_csr(docs, "char", 1, 2, n_features)
    cols, df = np.unique(indices, return_counts=True)
    n1 = np.float32(n_docs + 1)
    assert np.allclose(idf[cols], np.log(n1 / (df + 1).astype(np.float32)) + 1, rtol=1e-6, atol=0)
    unseen = np.ones(n_features, bool)
    unseen[cols] = False
    assert np.allclose(idf[unseen], np.log(n1) + 1, rtol=1e-6, atol=0)


@pytest.mark.parametrize("analyzer, lo, hi", [("char", 1, 3), ("char_wb", 2, 5), ("char", 3, U64_MAX)])
def test_hashing_with_its_own_idf_reproduces_the_rows_bit_for_bit(analyzer, lo, hi):
    docs = normalised_docs()[:200] + [None, "\U0001F600" * 3]
    first = vn.hashing_tfidf_csr(docs, analyzer, lo, hi, 4099)
    again = vn.hashing_tfidf_csr_with_idf(docs, analyzer, lo, hi, 4099, first[5])
    assert again[3:] == first[3:5]
    for a, b in zip(first[:3], again[:3]):
        assert a.tobytes() == b.tobytes()


def test_hashed_columns_are_fixed_in_a_process_and_change_with_the_next():
    grams = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta"]
    column = "[int(vn.hashing_tfidf_csr([g], 'char', len(g), len(g), 1 << 20)[1][0]) for g in grams]"
    cols = eval(column)
    assert cols == eval(column)
    code = f"import _vesk_backend_native as vn\ngrams = {grams!r}\nprint({column})"
    other = run_python(code)
    assert other.returncode == 0, other.stderr
    assert eval(other.stdout) != cols


@pytest.mark.parametrize("idf_value, expected", [
    (0.0, "zeros"),
    (float("nan"), "unscaled-nan"),
    (-2.0, "negative"),
    (float("inf"), "inf"),
])
def test_given_idf_values_are_used_as_they_are(idf_value, expected):
    n = 8
    idf = np.full(n, idf_value, dtype=np.float32)
    data, indices, indptr, _, _ = vn.hashing_tfidf_csr_with_idf(["abcd"], "char", 1, 1, n, idf)
    if expected == "zeros":
        assert (data == 0).all() and len(data) > 0
    elif expected == "unscaled-nan":
        assert np.isnan(data).all()
    elif expected == "negative":
        assert (data < 0).all() and float((data.astype(np.float64) ** 2).sum()) == pytest.approx(1.0, abs=1e-6)
    else:
        assert np.isnan(data).all()  # inf * r with r = 0


def test_idf_array_is_only_read():
    idf = np.ones(8, dtype=np.float32)
    idf.flags.writeable = False
    vn.hashing_tfidf_csr_with_idf(["abc"], "char", 1, 1, 8, idf)
    assert idf.tolist() == [1.0] * 8
    assert vn.hashing_tfidf_csr_with_idf([], "char", 1, 1, 0, np.zeros(0, np.float32))[3:] == (0, 0)


@pytest.mark.parametrize("docs, analyzer, n_features, ok", [
    (["abc"], "char", 0, False),          # an n-gram and nowhere to put it
    (["", "a"], "char", 0, True),         # range 2..2 below: no n-grams at all
    ([""], "char_wb", 0, False),          # the padding alone makes n-grams
    (["abc"], "char", 2**31 + 1, False),  # columns beyond int32
    ([], "char", U64_MAX, False),
])
def test_n_features_limits(docs, analyzer, n_features, ok):
    calls = [lambda: vn.hashing_tfidf_csr(docs, analyzer, 2, 2, n_features)]
    if n_features == 0:
        calls.append(lambda: vn.hashing_tfidf_csr_with_idf(docs, analyzer, 2, 2, 0, np.zeros(0, np.float32)))
    for call in calls:
        if ok:
            out = call()
            assert out[3:5] == (len(docs), n_features)
            if len(out) == 6:
                assert out[5].strides == ((0,) if n_features == 0 else (4,))
        else:
            with pytest.raises(ValueError, match="n_features"):
                call()


# ---------------------------------------------------------------- arguments and errors

class BadSequence(list):
    def __iter__(self):
        raise KeyError("boom")


def sample_handle():
    return vn.tfidf_fit_csr(["abc"], "char", 1, 1)[0]


def raising_gen():
    yield "a"
    raise KeyError("boom")


NOTE = object()  # stands for "the note naming the parameter"

ERROR_CASES = [
    # (call, exception type, message pattern, note or None)
    (lambda: vn.tfidf_fit_csr(["a"], "char", 1), TypeError,
     r"^tfidf_fit_csr\(\) missing 1 required positional argument: 'ngram_max'$", None),
    (lambda: vn.tfidf_fit_csr("abc", "char", 1, 1), TypeError, "str", "seq"),
    (lambda: vn.tfidf_fit_csr({"a": 1}, "char", 1, 1), TypeError,
     r"^'dict' object is not an instance of 'Sequence'$", "seq"),
    (lambda: vn.tfidf_fit_csr((s for s in ["a"]), "char", 1, 1), TypeError,
     r"^'generator' object is not an instance of 'Sequence'$", "seq"),
    (lambda: vn.tfidf_fit_csr(None, "char", 1, 1), TypeError, r"^'None' is not an instance of 'Sequence'$", "seq"),
    (lambda: vn.tfidf_fit_csr(["a", None], "char", 1, 1), TypeError, r"^'None' is not an instance of 'str'$", "seq"),
    (lambda: vn.tfidf_fit_csr(["a", 3], "char", 1, 1), TypeError, r"^'int' object is not an instance of 'str'$", "seq"),
    (lambda: vn.tfidf_fit_csr(["\ud800"], "char", 1, 1), UnicodeEncodeError, "surrogate", "seq"),
    (lambda: vn.tfidf_fit_csr(BadSequence(["a"]), "char", 1, 1), KeyError, "boom", "seq"),
    (lambda: vn.tfidf_fit_csr({"a"}, "word", 0, 0), TypeError, "Sequence", "seq"),
    (lambda: vn.tfidf_fit_csr(["a"], 1, 1, 1), TypeError, r"^'int' object is not an instance of 'str'$", "analyzer"),
    (lambda: vn.tfidf_fit_csr(["a"], "word", -1, 1), OverflowError, "", "ngram_min"),
    (lambda: vn.tfidf_fit_csr(["a"], "char", 1, 2.0), TypeError, "", "ngram_max"),
    (lambda: vn.tfidf_fit_csr(["a"], "word", 0, 1), ValueError, r"^Invalid analyzer$", None),
    (lambda: vn.tfidf_fit_csr([], "char", 2, 1), ValueError, r"^Invalid ngram_range$", None),
    (lambda: vn.tfidf_transform_csr(3, ["a"]), TypeError,
     r"^'int' object is not an instance of '_TfidfModelHandle'$", "model_id"),
    (lambda: vn.tfidf_transform_csr(sample_handle(), "abc"), TypeError, "str", "seq"),
    (lambda: vn.tfidf_transform_csr(sample_handle(), [None]), TypeError, "'None' is not an instance of 'str'", "seq"),
    (lambda: vn.hashing_tfidf_csr(5, "char", 1, 1, 4), TypeError, "not iterable", None),
    (lambda: vn.hashing_tfidf_csr(b"ab", "char", 1, 1, 4), TypeError,
     r"^'int' object is not an instance of 'str'$", None),
    (lambda: vn.hashing_tfidf_csr(["\ud800"], "char", 1, 1, 4), UnicodeEncodeError, "surrogate", None),
    (lambda: vn.hashing_tfidf_csr(raising_gen(), "char", 1, 1, 4), KeyError, "boom", None),
    (lambda: vn.hashing_tfidf_csr(5, 7, 1, 1, 4), TypeError, "'int' object is not an instance of 'str'", "analyzer"),
    (lambda: vn.hashing_tfidf_csr(5, "word", 1, 1, 4), TypeError, "not iterable", None),
    (lambda: vn.hashing_tfidf_csr([], "char", 1, 1, -4), OverflowError, "", "n_features"),
    (lambda: vn.hashing_tfidf_csr(["a"], "char_wb ", 1, 1, 4), ValueError, r"^Invalid analyzer$", None),
    (lambda: vn.hashing_tfidf_csr(["a"], "char", 0, 0, 4), ValueError, r"^Invalid ngram_range$", None),
    (lambda: vn.hashing_tfidf_csr_with_idf(5, "char", 1, 1, 4, np.ones(4)), TypeError,
     r"^'ndarray' object is not an instance of 'ndarray'$", "idf"),
    (lambda: vn.hashing_tfidf_csr_with_idf(["a"], "char", 1, 1, 4, np.ones(8, np.float32)[::2]), TypeError,
     r"^The given array is not contiguous or is misaligned\.$", None),
    (lambda: vn.hashing_tfidf_csr_with_idf(["a"], "char", 1, 1, 4, np.ones(3, np.float32)), ValueError,
     r"^IDF length 3 does not match n_features 4$", None),
    (lambda: vn.hashing_tfidf_csr_with_idf(["a"], "Char", 1, 1, 3, np.ones(3, np.float32)), ValueError,
     r"^Invalid analyzer$", None),
]


@pytest.mark.parametrize("call, exc, pattern, note", ERROR_CASES)
def test_errors_and_their_notes(call, exc, pattern, note):
    with pytest.raises(exc) as info:
        call()
    assert re.search(pattern, str(info.value)), str(info.value)
    notes = getattr(info.value, "__notes__", [])
    assert notes == ([f"while processing '{note}'"] if note else [])


def test_a_sequence_of_str_subclasses_and_numpy_strings_is_accepted():
    class S(str):
        pass

    a = vn.tfidf_fit_csr([S("abc")], "char", 1, 1)
    b = vn.tfidf_fit_csr(np.array(["abc"]), "char", 1, 1)
    c = vn.tfidf_fit_csr(("abc",), "char", 1, 1)
    assert a[5] == b[5] == c[5] == 3


# ---------------------------------------------------------------- adversarial input

documents = st.lists(st.one_of(st.none(), st.text(
    alphabet=st.characters(blacklist_categories=("Cs",)), max_size=40)), max_size=12)
lengths = st.one_of(st.integers(0, 6), st.sampled_from([U64_MAX, U64_MAX - 1, 2**32, 2**63]))
analyzers = st.sampled_from(["char", "char_wb", "char ", "word", ""])
widths = st.sampled_from([0, 1, 2, 3, 1000, 2**20, 2**31 + 1, U64_MAX])


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(docs=documents, analyzer=analyzers, lo=lengths, hi=lengths, n_features=widths)
def test_adversarial_documents_and_options(docs, analyzer, lo, hi, n_features):
    valid_options = analyzer in ("char", "char_wb") and 1 <= lo <= hi
    strs = [d or "" for d in docs]

    try:
        fit = vn.tfidf_fit_csr(strs, analyzer, lo, hi)
    except ValueError as e:
        assert not valid_options and str(e) in ("Invalid analyzer", "Invalid ngram_range")
    else:
        assert valid_options
        handle, data, indices, indptr, n_docs, nf = fit
        check_csr(data, indices, indptr, n_docs, nf, ascending=False)
        t = vn.tfidf_transform_csr(handle, strs[::-1])
        check_csr(*t[:3], len(strs), nf, ascending=False)

    try:
        h = vn.hashing_tfidf_csr(docs, analyzer, lo, hi, n_features)
    except ValueError as e:
        assert str(e) in ("Invalid analyzer", "Invalid ngram_range") or "n_features" in str(e)
        assert valid_options or "n_features" not in str(e)
        return
    assert valid_options
    data, indices, indptr, n_docs, nf, idf = h
    check_csr(data, indices, indptr, n_docs, nf, ascending=True)
    assert len(idf) == n_features
    again = vn.hashing_tfidf_csr_with_idf(docs, analyzer, lo, hi, n_features, idf)
    assert all(a.tobytes() == b.tobytes() for a, b in zip(h[:3], again[:3]))
    # Any idf values, NaN and infinities included, go through without a crash.
    wild = np.resize(np.array([np.nan, np.inf, -np.inf, 0.0, -1.0, 3e38], np.float32), n_features)
    check_csr(*vn.hashing_tfidf_csr_with_idf(docs, analyzer, lo, hi, n_features, wild)[:3], n_docs, nf, True)


def test_long_documents_with_the_widest_range():
    doc = ("x\U0001F600é\x00 " * 20_000)
    _, data, _, indptr, _, nf = vn.tfidf_fit_csr([doc], "char_wb", 3, 5)
    assert nf > 0 and indptr[-1] == len(data)
    h = vn.hashing_tfidf_csr([doc[:3000]], "char", 2000, U64_MAX, 97)
    assert h[2][-1] == len(h[0]) <= 97


# ---------------------------------------------------------------- memory

MEMORY_CHILD = """
import resource, sys
import numpy as np
import _vesk_backend_native as vn
which, doc_kind, lo, hi = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
if doc_kind == "periodic":  # 136 million n-gram occurrences, a few hundred distinct
    doc = ("hello world, " * 1_400_000)[:17_000_000]
else:  # 1 MB of random letters: nearly every n-gram from 8 characters on is new
    doc = np.random.default_rng(0).integers(97, 123, 1_000_000, dtype=np.uint8).tobytes().decode()
handle = vn.tfidf_fit_csr(["hello world"], "char", lo, hi)[0]
# 1 GiB more address space than the process holds now (its threads' stacks
# and heaps included).
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + 2**30, size + 2**30))
calls = {
    "fit": lambda: vn.tfidf_fit_csr([doc], "char", lo, hi),
    "transform": lambda: vn.tfidf_transform_csr(handle, [doc]),
    "hashing": lambda: vn.hashing_tfidf_csr([doc], "char", lo, hi, 1024),
    "hashing_with_idf": lambda: vn.hashing_tfidf_csr_with_idf([doc], "char", lo, hi, 1024, np.ones(1024, np.float32)),
}
try:
    result = calls[which]()
except MemoryError as e:
    print("MemoryError:", e)
else:
    print("ok", result[-3] if which == "fit" else len(result[0]))
"""

memory_limited = pytest.mark.skipif(bool(os.environ.get("VESK_EXPECT_SANITIZED")),
                                    reason="the sanitizer's shadow memory does not fit an address-space limit")


@memory_limited
@pytest.mark.parametrize("which", ["fit", "transform", "hashing", "hashing_with_idf"])
def test_many_occurrences_of_few_ngrams_need_little_memory(which):
    # Room for every n-gram occurrence would be far more than the limit; the
    # rows need a few hundred entries.
    proc = run_python_args(MEMORY_CHILD, [which, "periodic", "1", "8"])
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("ok "), proc.stdout + proc.stderr


@memory_limited
@pytest.mark.parametrize("which", ["fit", "transform"])
def test_memory_that_cannot_be_had_is_a_memory_error(which):
    proc = run_python_args(MEMORY_CHILD, [which, "random", "1", "40"])
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("MemoryError: cannot allocate the n-gram counts"), proc.stdout + proc.stderr
