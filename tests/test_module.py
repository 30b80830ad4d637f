"""Module shape, argument binding and conversion, handles, result arrays,
the process settings: everything shared by the ten functions."""
import importlib
import os
import re
import signal
import sys
import textwrap
import weakref

import numpy as np
import pytest

import _vesk_backend_native as vn
from helpers import f32, i32, i64, run_python

CLASSES = ["_TfidfModelHandle", "_FdEmbedModelHandle", "_TruncatedSvdModelHandle"]
SIGNATURES = {
    "hashing_tfidf_csr": "(seq, analyzer, ngram_min, ngram_max, n_features)",
    "hashing_tfidf_csr_with_idf": "(seq, analyzer, ngram_min, ngram_max, n_features, idf)",
    "fd_fit_from_csr": "(data, indices, indptr, n_rows, n_cols, k, oversample=16, seed=None)",
    "fd_transform_from_csr": "(model_id, data, indices, indptr, n_rows, n_cols)",
    "truncated_svd_fit_from_csr": "(data, indices, indptr, n_rows, n_cols, k, seed=None)",
    "truncated_svd_transform_from_csr": "(model_id, data, indices, indptr, n_rows, n_cols)",
    "ohe_transform_csr": "(codes, n_cats, drop_idx)",
    "csr_to_dense": "(data, indices, indptr, n_rows, n_cols)",
    "tfidf_fit_csr": "(seq, analyzer, ngram_min, ngram_max)",
    "tfidf_transform_csr": "(model_id, seq)",
}


def small_csr():
    return f32(1, 2), i32(0, 2), i64(0, 1, 2), 2, 3


def test_module_exports_in_registration_order():
    assert vn.__all__ == CLASSES + list(SIGNATURES)
    assert vn.__doc__ == ""


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_function_signature_and_docs(name):
    fn = getattr(vn, name)
    assert fn.__text_signature__ == SIGNATURES[name]
    assert fn.__doc__ is None
    assert fn.__module__ == vn.__name__


def test_signature_defaults():
    import inspect
    params = inspect.signature(vn.fd_fit_from_csr).parameters
    assert params["oversample"].default == 16
    assert params["seed"].default is None


def test_reimport_makes_new_functions_but_shares_classes():
    old = sys.modules.pop("_vesk_backend_native")
    try:
        again = importlib.import_module("_vesk_backend_native")
        assert again is not old
        assert again.csr_to_dense is not old.csr_to_dense
        for cls in CLASSES:
            assert getattr(again, cls) is getattr(old, cls)
    finally:
        sys.modules["_vesk_backend_native"] = old


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: vn.csr_to_dense(f32(), i32(), i64(0), 0), "csr_to_dense() missing 1 required positional argument: 'n_cols'"),
        (lambda: vn.csr_to_dense(f32()),
         "csr_to_dense() missing 4 required positional arguments: 'indices', 'indptr', 'n_rows', and 'n_cols'"),
        (lambda: vn.csr_to_dense(f32(), i32(), i64(0)),
         "csr_to_dense() missing 2 required positional arguments: 'n_rows' and 'n_cols'"),
        (lambda: vn.csr_to_dense(*small_csr(), n_row=1), "csr_to_dense() got an unexpected keyword argument 'n_row'"),
        (lambda: vn.csr_to_dense(f32(), i32(), i64(0), 0, 0, data=f32()),
         "csr_to_dense() got multiple values for argument 'data'"),
        (lambda: vn.csr_to_dense(*small_csr(), 1), "csr_to_dense() takes 5 positional arguments but 6 were given"),
        (lambda: vn.ohe_transform_csr(1, 2, 3, 4), "ohe_transform_csr() takes 3 positional arguments but 4 were given"),
    ],
)
def test_binding_errors_carry_no_note(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize(
    "kwargs, exc, message, param",
    [
        (dict(data=np.zeros(2)), TypeError, "'ndarray' object is not an instance of 'ndarray'", "data"),
        (dict(data=[1.0, 2.0]), TypeError, "'list' object is not an instance of 'ndarray'", "data"),
        (dict(data=None), TypeError, "'None' is not an instance of 'ndarray'", "data"),
        (dict(data=np.zeros((1, 2), np.float32)), TypeError, "'ndarray' object is not an instance of 'ndarray'", "data"),
        (dict(indices=np.zeros(2, np.int64)), TypeError, "'ndarray' object is not an instance of 'ndarray'", "indices"),
        (dict(indptr=np.zeros(3, np.int32)), TypeError, "'ndarray' object is not an instance of 'ndarray'", "indptr"),
        (dict(n_rows=-1), OverflowError, None, "n_rows"),
        (dict(n_rows=2**64), OverflowError, None, "n_rows"),
        (dict(n_rows=2.0), TypeError, None, "n_rows"),
        (dict(n_cols=None), TypeError, None, "n_cols"),
        (dict(n_cols="3"), TypeError, None, "n_cols"),
    ],
)
def test_conversion_errors_note_the_parameter(kwargs, exc, message, param):
    data, indices, indptr, n_rows, n_cols = small_csr()
    args = dict(data=data, indices=indices, indptr=indptr, n_rows=n_rows, n_cols=n_cols)
    args.update(kwargs)
    with pytest.raises(exc) as info:
        vn.csr_to_dense(**args)
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize("n_rows", [True, np.uint8(2), np.int64(2)])
def test_integer_like_arguments_are_accepted(n_rows):
    rows = int(n_rows)
    out = vn.csr_to_dense(np.ones(rows, np.float32), np.zeros(rows, np.int32), np.arange(rows + 1, dtype=np.int64),
                          n_rows, 1)
    assert out.shape == (rows, 1)


def test_largest_u64_is_accepted_then_checked():
    with pytest.raises(ValueError, match="^indptr length mismatch$") as info:
        vn.csr_to_dense(f32(), i32(), i64(0), 2**64 - 1, 1)
    assert not getattr(info.value, "__notes__", None)


def test_strided_arrays_fail_the_contiguity_rule_without_note():
    data = np.arange(6, dtype=np.float32)[::2]
    with pytest.raises(TypeError, match=r"^The given array is not contiguous or is misaligned\.$") as info:
        vn.csr_to_dense(data, i32(0, 1, 2), i64(0, 3), 5, 3)  # checked before the indptr length
    assert not getattr(info.value, "__notes__", None)
    empty_view = np.arange(6, dtype=np.float32)[::2][:0]
    assert vn.csr_to_dense(empty_view, i32(), i64(0, 0), 1, 2).tolist() == [[0, 0]]


def test_result_arrays_own_their_memory():
    data, indices, indptr, n_rows, n_cols = vn.ohe_transform_csr([i32(0, 1, 1)], [2], [None])
    assert data.flags.writeable and data.flags.c_contiguous
    assert data.base is not None and not isinstance(data.base, np.ndarray)
    del indices, indptr
    data[:] = 7
    assert data.tolist() == [7, 7, 7]
    dense = vn.csr_to_dense(*small_csr())
    assert dense.flags.writeable and dense.flags.c_contiguous and dense.strides == (12, 4)
    view = dense[1]
    del dense
    assert view.tolist() == [0, 0, 2]


@pytest.mark.parametrize("cls, doc", [
    ("_TfidfModelHandle", "Python-owned fitted TF-IDF state."),
    ("_FdEmbedModelHandle", "Python-owned fitted Frequent-Directions state."),
    ("_TruncatedSvdModelHandle", "Python-owned fitted randomized-TSVD state."),
])
def test_handle_classes_are_opaque(cls, doc):
    t = getattr(vn, cls)
    assert t.__doc__ == doc
    assert t.__module__ == "builtins" and t.__qualname__ == cls
    with pytest.raises(TypeError):
        t()
    with pytest.raises(TypeError):
        type("Sub", (t,), {})


# Makes the child process's imports of NumPy fail until `blocker` is removed.
BLOCK_NUMPY = """
import sys
class Block:
    def find_spec(self, name, path=None, target=None):
        if name == "numpy" or name.startswith("numpy."):
            raise ImportError("numpy blocked for this test")
blocker = Block()
sys.meta_path.insert(0, blocker)
"""


def run_without_numpy(code):
    return run_python(BLOCK_NUMPY + textwrap.dedent(code))


def test_panic_surfaces_as_base_exception_and_numpy_loads_on_first_use():
    # Import without NumPy, fail on the first array call, succeed once NumPy is back.
    proc = run_without_numpy("""
        import _vesk_backend_native as vn
        assert "numpy" not in sys.modules
        try:
            vn.csr_to_dense([], [], [0], 0, 0)
        except Exception:
            raise SystemExit("an Exception handler caught the panic")
        except BaseException as e:
            assert str(e).startswith("Failed to access NumPy array API capsule"), str(e)
            print("PANIC", type(e).__name__)
        sys.meta_path.remove(blocker)
        import numpy as np
        out = vn.csr_to_dense(np.ones(1, np.float32), np.zeros(1, np.int32), np.array([0, 1]), 1, 1)
        print("OK", out.tolist())
    """)
    assert proc.returncode == 0, proc.stderr
    assert "PANIC PanicException" in proc.stdout and "OK [[1.0]]" in proc.stdout
    assert "panicked" in proc.stderr  # the short report


def test_panic_coming_back_through_python_callbacks_keeps_unwinding():
    # With NumPy blocked an array call panics; each callback below makes one
    # while the module is converting an argument.
    proc = run_without_numpy("""
        import _vesk_backend_native as vn
        def panic():
            vn.csr_to_dense([], [], [0], 0, 0)
        class Index:
            def __index__(self): panic()
        class Length:
            def __len__(self): panic()
            def __getitem__(self, i): raise IndexError
        class Iterable:
            def __iter__(self): panic()
        calls = {
            "index": lambda: vn.tfidf_fit_csr(["a"], "char", Index(), 1),
            "len": lambda: vn.tfidf_fit_csr(Length(), "char", 1, 1),
            "iter": lambda: vn.hashing_tfidf_csr(Iterable(), "char", 1, 1, 8),
        }
        for name, call in calls.items():
            try:
                call()
            except Exception as e:
                raise SystemExit(f"{name}: an ordinary error: {e!r}")
            except BaseException as e:
                assert type(e).__name__ == "PanicException", name
                assert str(e).startswith("Failed to access NumPy array API capsule"), (name, str(e))
                assert not getattr(e, "__notes__", None), (name, e.__notes__)
                print("PANIC", name)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["PANIC", "index", "PANIC", "len", "PANIC", "iter"]
    assert proc.stderr.count("resuming a native panic") == 3


# A text call that runs for a while; SIGALRM fires during it. The alarm's
# Python handler runs once the interpreter runs Python code again: after the
# call returns, or inside the import of NumPy when the call is the first to
# load it. The handler's exception (or, if it does not raise, the result)
# must come out, never a panic, save where NumPy's own import turns the
# exception into its ImportError (see the test).
SIGNAL_PROBE = """
    import itertools, signal, sys
    if {numpy_first}:
        import numpy
    import _vesk_backend_native as vn

    class Alarm(Exception):
        pass

    fired = []
    def handler(signum, frame):
        fired.append(signum)
        if {raises!r} == "KeyboardInterrupt":
            raise KeyboardInterrupt
        if {raises!r} == "Alarm":
            raise Alarm("alarm")

    docs = ["the quick brown fox %d jumps over the lazy dog " % i * 4 for i in range(20000)]
    calls = {{
        "tfidf_fit_csr": lambda: vn.tfidf_fit_csr(docs, "char", 1, 5),
        # a C iterator: the alarm fires while the documents are read, and
        # no Python code runs before the module loads NumPy's API
        "hashing_tfidf_csr": lambda: vn.hashing_tfidf_csr(itertools.repeat("ab", 3_000_000), "char", 1, 1, 8),
    }}
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.01)
    try:
        out = calls[{function!r}]()
        print("RESULT", len(out), fired)
    except (Alarm, KeyboardInterrupt) as e:
        print("RAISED", type(e).__name__)
    except BaseException as e:
        print("OTHER", type(e).__name__, e)
"""


@pytest.mark.parametrize("function", ["tfidf_fit_csr", "hashing_tfidf_csr"])
@pytest.mark.parametrize("raises", ["KeyboardInterrupt", "Alarm", None])
@pytest.mark.parametrize("numpy_first", [True, False])
def test_signal_during_a_call_is_never_a_panic(function, raises, numpy_first):
    proc = run_python(SIGNAL_PROBE.format(function=function, raises=raises, numpy_first=numpy_first), timeout=60)
    # CPython ends the process by SIGINT, once it is done, when a
    # KeyboardInterrupt has left code run by exec() or eval() of a string,
    # even if something caught it afterwards; the alarm can fire inside such
    # code of NumPy's import. The output below still has to be right.
    exec_quirk = raises == "KeyboardInterrupt" and not numpy_first and proc.returncode == -signal.SIGINT
    assert proc.returncode == 0 or exec_quirk, proc.stderr
    expected = "RESULT 6 [14]" if raises is None else f"RAISED {raises}"
    out = proc.stdout.strip()
    if raises is not None and not numpy_first and out.startswith("OTHER PanicException"):
        # The handler's exception raised inside NumPy's own C import (its
        # PyCapsule_Import of datetime) comes back from NumPy as its
        # ImportError, the one failure of that load that is reported as this
        # panic: a signal cannot be told from a broken NumPy there.
        assert out.startswith("OTHER PanicException Failed to access NumPy array API capsule: ImportError"), out
        return
    assert out == expected, proc.stdout + proc.stderr
    assert "panicked" not in proc.stderr


def test_python_objects_that_cannot_be_allocated_are_memory_errors():
    # CPython's test hook fails one interpreter allocation at a time (the
    # n-th from the start of the call): each of the ten calls must then end
    # with MemoryError or its result, whatever the object that failed
    # (converted arguments, result arrays and their owners, handles,
    # integers, tuples).
    pytest.importorskip("_testcapi")
    proc = run_python("""
        import _testcapi, numpy as np, _vesk_backend_native as vn
        f32 = lambda *v: np.array(v, np.float32)
        i32 = lambda *v: np.array(v, np.int32)
        i64 = lambda *v: np.array(v, np.int64)
        csr = (f32(1, 2, 3), i32(0, 1, 2), i64(0, 1, 2, 3), 3, 3)
        th = vn.tfidf_fit_csr(["ab", "bc"], "char", 1, 2)[0]
        sh = vn.truncated_svd_fit_from_csr(*csr, 2, seed=1)[0]
        fh = vn.fd_fit_from_csr(*csr, 2, seed=1)[0]
        idf = vn.hashing_tfidf_csr(["ab"], "char", 1, 1, 4)[5]
        calls = {
            "tfidf_fit_csr": lambda: vn.tfidf_fit_csr(["ab", "bc"], "char", 1, 2),
            "tfidf_transform_csr": lambda: vn.tfidf_transform_csr(th, ["ab"]),
            "hashing_tfidf_csr": lambda: vn.hashing_tfidf_csr(["ab"], "char", 1, 1, 4),
            "hashing_tfidf_csr_with_idf": lambda: vn.hashing_tfidf_csr_with_idf(["ab"], "char", 1, 1, 4, idf),
            "ohe_transform_csr": lambda: vn.ohe_transform_csr([i32(0, 1)], [2], [None]),
            "csr_to_dense": lambda: vn.csr_to_dense(*csr),
            "truncated_svd_fit_from_csr": lambda: vn.truncated_svd_fit_from_csr(*csr, 2, seed=1),
            "truncated_svd_transform_from_csr": lambda: vn.truncated_svd_transform_from_csr(sh, *csr),
            "fd_fit_from_csr": lambda: vn.fd_fit_from_csr(*csr, 2, seed=1),
            "fd_transform_from_csr": lambda: vn.fd_transform_from_csr(fh, *csr),
        }

        def attempt(call, n):
            _testcapi.set_nomemory(n, n + 1)
            try:
                call()
                outcome = None
            except BaseException as e:
                outcome = e
            finally:
                _testcapi.remove_mem_hooks()
            return outcome

        failures = 0
        for name, call in calls.items():
            for n in range(40):
                e = attempt(call, n)
                failures += isinstance(e, MemoryError)
                if e is not None and not isinstance(e, MemoryError):
                    print("WRONG", name, n, type(e).__name__, e)
        print("MemoryErrors", failures)
    """)
    assert proc.returncode == 0, proc.stderr
    assert "WRONG" not in proc.stdout, proc.stdout
    assert int(proc.stdout.split()[-1]) > 0
    assert "panicked" not in proc.stderr


@pytest.mark.skipif(bool(os.environ.get("VESK_EXPECT_SANITIZED")),
                    reason="AddressSanitizer reserves far more address space than the limit leaves")
@pytest.mark.parametrize("call", [
    "vn.tfidf_fit_csr([s], 'char', 1, 1)[5]",            # the argument conversion's reading
    "vn.hashing_tfidf_csr([s], 'char', 1, 1, 1 << 20)[1].size",  # the body's reading
])
def test_documents_are_read_in_place(call):
    # A 300 MB document with 200 MB of address space left: the documents
    # are read where Python keeps them, never copied.
    proc = run_python(f"""
        import resource, numpy, _vesk_backend_native as vn
        vn.hashing_tfidf_csr(["warm up the threads"] * 1000, 'char', 1, 1, 8)
        def vm_size():
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
        s = "ab" * (150 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (200 << 20), resource.RLIM_INFINITY))
        print({call})
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["2"], proc.stdout


class ClaimsToBeLong:
    """A sequence whose length is far more than it yields."""
    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        return self.items[i]


def test_sequence_length_only_sizes_the_result():
    assert vn.tfidf_fit_csr(ClaimsToBeLong("ab", "b"), "char", 1, 1)[4] == 2
    codes = ClaimsToBeLong(np.array([0, 1], np.int32))
    assert vn.ohe_transform_csr(codes, [2], [None])[1].tolist() == [0, 1]
    with pytest.raises(TypeError) as info:
        vn.tfidf_fit_csr(range(10**15), "char", 1, 1)
    assert str(info.value) == "'int' object is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'seq'"]


class LengthInterrupted(ClaimsToBeLong):
    def __len__(self):
        raise KeyboardInterrupt


def test_an_interrupted_length_is_not_ignored():
    # A failing length only loses its size hint; an interruption (here raised
    # by __len__ itself, as a signal handler running there would) goes on.
    with pytest.raises(KeyboardInterrupt) as info:
        vn.tfidf_fit_csr(LengthInterrupted("ab"), "char", 1, 1)
    assert info.value.__notes__ == ["while processing 'seq'"]


LINE = re.compile(r"^\[vesk\] CSR to dense copy: \d+ms$")


@pytest.mark.parametrize("value, lines", [
    ("1", 1), (None, 0), ("", 0), ("0", 0), ("true", 0), ("01", 0), ("1.0", 0), (" 1", 0), ("1\n", 0),
])
def test_debug_timing_switch(value, lines):
    proc = run_python("""
        import numpy as np, _vesk_backend_native as vn
        vn.csr_to_dense(np.ones(2, np.float32), np.zeros(2, np.int32), np.array([0, 1, 2]), 2, 3)
        vn.csr_to_dense(np.ones(0, np.float32), np.zeros(0, np.int32), np.array([0]), 0, 0)
    """, env={"PLORB_VESK_DEBUG_TIMING": value})
    assert proc.returncode == 0, proc.stderr
    timing = [l for l in proc.stderr.splitlines() if l.startswith("[vesk]")]
    assert len(timing) == 2 * lines and all(LINE.match(l) for l in timing)


POOL_PROBE = """
    import numpy as np, _vesk_backend_native as vn
    rng = np.random.default_rng(0)
    codes = [rng.integers(-1, 5, 20000).astype(np.int32) for _ in range(3)]
    d, i, p, r, c = vn.ohe_transform_csr(codes, [5, 5, 5], [None, 0, 4])
    dense = vn.csr_to_dense(d, i, p, r, c)
    print(p[-1], dense.sum(), (dense * np.arange(c)).sum(), i[:50].tolist())
"""


@pytest.mark.parametrize("threads", ["4", "+4", "0004", "0", "", "-4", "++4", "4.0", " 4", "70000",
                                     "99999999999999999999"])
def test_thread_setting_never_changes_results(threads):
    proc = run_python(POOL_PROBE, env={"PLORB_VESK_THREADS": threads})
    reference = run_python(POOL_PROBE, env={"PLORB_VESK_THREADS": None})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == reference.stdout


def test_handle_has_no_dict_or_weakref():
    handle, _ = vn.truncated_svd_fit_from_csr(f32(1, 2, 3), i32(0, 1, 2), i64(0, 1, 2, 3), 3, 3, 2)
    with pytest.raises(TypeError):
        weakref.ref(handle)
    with pytest.raises(AttributeError):
        handle.x = 1
