# Types of _vesk_backend_native. Sparse matrices cross as CSR triplets:
# float32 data, int32 indices, int64 indptr, with the shape as two integers.
# Every argument may be passed by position or by keyword; analyzer is
# "char" or "char_wb".
from collections.abc import Sequence
from typing import TypeAlias, final

import numpy as np
import numpy.typing as npt

__all__ = [
    "_TfidfModelHandle",
    "_FdEmbedModelHandle",
    "_TruncatedSvdModelHandle",
    "tfidf_fit_csr",
    "tfidf_transform_csr",
    "hashing_tfidf_csr",
    "hashing_tfidf_csr_with_idf",
    "ohe_transform_csr",
    "csr_to_dense",
    "truncated_svd_fit_from_csr",
    "truncated_svd_transform_from_csr",
    "fd_fit_from_csr",
    "fd_transform_from_csr",
]

Float32Array: TypeAlias = npt.NDArray[np.float32]
Int32Array: TypeAlias = npt.NDArray[np.int32]
Int64Array: TypeAlias = npt.NDArray[np.int64]

# (data, indices, indptr, n_rows, n_cols)
Csr: TypeAlias = tuple[Float32Array, Int32Array, Int64Array, int, int]

@final
class _TfidfModelHandle:
    """A fitted vocabulary TF-IDF model (from tfidf_fit_csr)."""

@final
class _FdEmbedModelHandle:
    """A fitted Frequent-Directions embedding (from fd_fit_from_csr)."""

@final
class _TruncatedSvdModelHandle:
    """A fitted truncated-SVD embedding (from truncated_svd_fit_from_csr)."""

def tfidf_fit_csr(
    seq: Sequence[str], analyzer: str, ngram_min: int, ngram_max: int
) -> tuple[_TfidfModelHandle, Float32Array, Int32Array, Int64Array, int, int]: ...
def tfidf_transform_csr(model_id: _TfidfModelHandle, seq: Sequence[str]) -> Csr: ...
def hashing_tfidf_csr(
    seq: Sequence[str], analyzer: str, ngram_min: int, ngram_max: int, n_features: int
) -> tuple[Float32Array, Int32Array, Int64Array, int, int, Float32Array]: ...
def hashing_tfidf_csr_with_idf(
    seq: Sequence[str], analyzer: str, ngram_min: int, ngram_max: int, n_features: int, idf: Float32Array
) -> Csr: ...
def ohe_transform_csr(codes: Sequence[Int32Array], n_cats: Sequence[int], drop_idx: Sequence[int | None]) -> Csr: ...
def csr_to_dense(data: Float32Array, indices: Int32Array, indptr: Int64Array, n_rows: int, n_cols: int) -> Float32Array: ...
def truncated_svd_fit_from_csr(
    data: Float32Array,
    indices: Int32Array,
    indptr: Int64Array,
    n_rows: int,
    n_cols: int,
    k: int,
    seed: int | None = None,
) -> tuple[_TruncatedSvdModelHandle, Float32Array]: ...
def truncated_svd_transform_from_csr(
    model_id: _TruncatedSvdModelHandle,
    data: Float32Array,
    indices: Int32Array,
    indptr: Int64Array,
    n_rows: int,
    n_cols: int,
) -> Float32Array: ...
def fd_fit_from_csr(
    data: Float32Array,
    indices: Int32Array,
    indptr: Int64Array,
    n_rows: int,
    n_cols: int,
    k: int,
    oversample: int = 16,
    seed: int | None = None,
) -> tuple[_FdEmbedModelHandle, Float32Array]: ...
def fd_transform_from_csr(
    model_id: _FdEmbedModelHandle,
    data: Float32Array,
    indices: Int32Array,
    indptr: Int64Array,
    n_rows: int,
    n_cols: int,
) -> Float32Array: ...
