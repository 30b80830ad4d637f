// ohe_transform_csr and csr_to_dense: binding, conversion, the lock-free core
// call and the zero-copy results.
#include <optional>
#include <vector>

#include "core/common/csr_checks.hpp"
#include "core/encode/csr_to_dense.hpp"
#include "core/encode/one_hot.hpp"
#include "functions.hpp"
#include "python/args.hpp"
#include "python/gil.hpp"
#include "python/numpy_api.hpp"

namespace vesk::fn {

using namespace vesk::py;

namespace {

// A sequence argument converted item by item.
template <class T, class Convert>
std::vector<T> to_vector(PyObject* seq, const Convert& item_conversion) {
    std::vector<T> out;
    std::size_t hint = 0;
    for_each_sequence_item(seq, hint, [&](PyObject* item) {
        // hint is passed by reference and read at the first item, while out is still empty, so the
        // storage is reserved once. A hint of 0 just lets the vector grow.
        if (out.empty() && hint) out.reserve(hint);
        out.push_back(item_conversion(item));
    });
    return out;
}

// The braced list is evaluated from left to right, so the arrays are made in data, indices, indptr
// order. If one fails, those already made are released.
Ref csr_result(CsrOutput&& csr, Ref n_rows, Ref n_cols) {
    return make_tuple({result_array_1d(std::move(csr.data)), result_array_1d(std::move(csr.indices)),
                       result_array_1d(std::move(csr.indptr)), std::move(n_rows), std::move(n_cols)});
}

}  // namespace

Ref ohe_transform_csr_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<3> sig{"ohe_transform_csr", {"codes", "n_cats", "drop_idx"}};
    const auto a = bind_arguments(sig, args, nargs, kwnames);

    // Declared first so the borrows are released last, after every error.
    auto codes = convert("codes", [&] {
        // Each element of codes is a separate array, held by its own borrow for as long as the
        // vector lives.
        return to_vector<ReadonlyBorrow>(a[0], [](PyObject* item) { return to_readonly_array(item, Dtype::Int32); });
    });
    auto n_cats = convert("n_cats", [&] { return to_vector<std::uint64_t>(a[1], to_u64); });
    auto drop_idx = convert("drop_idx", [&] { return to_vector<std::optional<std::uint64_t>>(a[2], to_optional_u64); });
    // Tested after all three conversions, so a bad n_cats or drop_idx is reported ahead of an
    // empty codes.
    if (codes.empty()) throw value_error("code is empty");

    std::vector<std::span<const std::int32_t>> views;
    views.reserve(codes.size());
    // The spans point into the arrays held by codes, which must therefore outlive views.
    // Contiguity errors are thrown here, with the lock still held.
    for (const ReadonlyBorrow& c : codes) views.push_back(array_as_slice<std::int32_t>(c.array()));

    // Unlike in the embedding functions, the core's error is raised without a prefix naming the
    // operation.
    OheOutput out = raise_if_error(without_interpreter_lock([&] { return ohe_transform(views, n_cats, drop_idx); }));
    // Counts go out as signed 64-bit values, unlike the other CSR results.
    return csr_result(std::move(out.csr), i64_to_py(static_cast<std::int64_t>(out.n_rows)),
                      i64_to_py(static_cast<std::int64_t>(out.n_cols)));
}

Ref csr_to_dense_parse_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<5> sig{"csr_to_dense", {"data", "indices", "indptr", "n_rows", "n_cols"}};
    const auto a = bind_arguments(sig, args, nargs, kwnames);
    // Members destroy in reverse order: the borrows go indptr, indices, data.
    ReadonlyBorrow data = convert("data", [&] { return to_readonly_array(a[0], Dtype::Float32); });
    ReadonlyBorrow indices = convert("indices", [&] { return to_readonly_array(a[1], Dtype::Int32); });
    ReadonlyBorrow indptr = convert("indptr", [&] { return to_readonly_array(a[2], Dtype::Int64); });
    const std::uint64_t n_rows = convert("n_rows", [&] { return to_u64(a[3]); });
    const std::uint64_t n_cols = convert("n_cols", [&] { return to_u64(a[4]); });

    // Brace initialisation runs in order, so the first non-contiguous array among data, indices
    // and indptr is the one reported.
    CsrView csr{array_as_slice<float>(data.array()), array_as_slice<std::int32_t>(indices.array()),
                array_as_slice<std::int64_t>(indptr.array()), n_rows, n_cols};
    // Must come before the copy: csr_to_dense_copy is reached only with an indptr that passed this
    // check, and a refusal is raised without ever releasing the lock.
    raise_if_error(check_csr_to_dense_indptr(csr));

    // The three borrows stay in scope throughout the copy, which keeps the memory behind csr alive
    // while other threads may run.
    DenseMatrix dense = raise_if_error(without_interpreter_lock([&] { return csr_to_dense_copy(csr); }));
    return result_array_2d(std::move(dense));
}

}  // namespace vesk::fn
