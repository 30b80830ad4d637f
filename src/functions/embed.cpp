// The four embedding functions: truncated SVD and Frequent-Directions, fit
// and transform. Every error of a core is re-raised as a RuntimeError that
// names the operation; argument and contiguity errors keep their own type.
#include <memory>
#include <optional>

#include "core/embed/frequent_directions.hpp"
#include "core/embed/truncated_svd.hpp"
#include "functions.hpp"
#include "python/args.hpp"
#include "python/gil.hpp"
#include "python/handles.hpp"
#include "python/numpy_api.hpp"

namespace vesk::fn {

using namespace vesk::py;

namespace {

// The text signature of fd_fit_from_csr in module.cpp spells this default out as oversample=16, so
// the two must change together.
constexpr std::uint64_t kDefaultOversample = 16;

// The three CSR arrays, converted in order, each with its note on failure.
struct CsrArrays {
    Ref data, indices, indptr;
};

// The conversions are separate statements so that their order is fixed: when several arrays are
// bad, the error names the first one in data, indices, indptr order.
CsrArrays convert_csr_arrays(PyObject* data, PyObject* indices, PyObject* indptr) {
    CsrArrays a;
    a.data = convert("data", [&] { return to_array(data, Dtype::Float32); });
    a.indices = convert("indices", [&] { return to_array(indices, Dtype::Int32); });
    a.indptr = convert("indptr", [&] { return to_array(indptr, Dtype::Int64); });
    return a;
}

// The contiguity rule, data then indices then indptr. The arrays stay
// referenced by the caller while the view is in use.
CsrView csr_view(const CsrArrays& a, std::uint64_t n_rows, std::uint64_t n_cols) {
    // The slices are views without ownership. A failure here throws while the interpreter lock is
    // still held, before a core has started.
    const auto data = array_as_slice<float>(a.data);
    const auto indices = array_as_slice<std::int32_t>(a.indices);
    const auto indptr = array_as_slice<std::int64_t>(a.indptr);
    return CsrView{data, indices, indptr, n_rows, n_cols};
}

template <class T>
T value_or_wrapped(Result<T>&& r, std::string_view prefix) {
    // Callers pass a Result that has already come back from the lock-free step, so the exception
    // is built with the lock held again. On success the value is moved out, which leaves r spent.
    if (!r.ok()) throw wrap_core_error(prefix, r.error());
    return std::move(r).value();
}

// Takes arrays by value so that its references last until the function returns. The core reads csr
// with the lock released, and csr only points into those arrays.
Ref truncated_svd_fit_from_csr_body(CsrArrays arrays, std::uint64_t n_rows, std::uint64_t n_cols, std::uint64_t k,
                                    std::optional<std::uint64_t> seed) {
    const CsrView csr = csr_view(arrays, n_rows, n_cols);
    TruncatedSvdFitOutput out = value_or_wrapped(
        without_interpreter_lock([&] { return truncated_svd_fit(csr, k, seed); }), "truncated_svd_fit failed: ");
    // The handle first: if it cannot be made, the embedding is freed with `out`.
    Ref handle = truncated_svd_model_handle_new(std::move(out.model));
    // If this throws, the destructor of handle gives up the new model handle, so neither half of
    // the result outlives the failure.
    Ref embedding = result_array_2d(std::move(out.embedding));
    return make_tuple({std::move(handle), std::move(embedding)});
}

// Runs without the interpreter lock, so it takes no Python objects: the matrix comes as a shared
// pointer of its own and the input as a plain view.
Result<DenseMatrix> truncated_svd_transform_from_csr_nogil(std::shared_ptr<const TiledOperand> components_t,
                                                           std::uint64_t model_n_cols, const CsrView& csr) {
    return truncated_svd_transform(std::move(components_t), model_n_cols, csr);
}

// Owns both the handle and the arrays, but for different spans: the handle is dropped before the
// core runs, while the arrays stay until the end because csr points into them.
Ref truncated_svd_transform_from_csr_body(Ref handle, CsrArrays arrays, std::uint64_t n_rows, std::uint64_t n_cols) {
    const CsrView csr = csr_view(arrays, n_rows, n_cols);
    // Take what the transform needs and let go of the handle while the lock
    // is held; the shared matrix keeps itself alive from here on.
    const TruncatedSvdModel& model = truncated_svd_model_handle_downcast(handle.get());
    // model is a reference into the object behind handle. Both fields must be copied out before
    // handle is cleared, and model must not be used after that.
    std::shared_ptr<const TiledOperand> components_t = model.components_t;
    const std::uint64_t model_n_cols = model.n_cols;
    handle = Ref();

    // The closure moves components_t away, so it can run only once. The conversion to a NumPy
    // array waits until the lock is back.
    DenseMatrix out = value_or_wrapped(without_interpreter_lock([&] {
                                           return truncated_svd_transform_from_csr_nogil(std::move(components_t),
                                                                                          model_n_cols, csr);
                                       }),
                                       "truncated_svd_transform failed: ");
    return result_array_2d(std::move(out));
}

// Follows the same path as the SVD fit, with oversample passed on to the core. No limits on k or
// oversample are applied here; a refusal by the core comes back as an error with the prefix below.
Ref fd_fit_from_csr_body(CsrArrays arrays, std::uint64_t n_rows, std::uint64_t n_cols, std::uint64_t k,
                         std::uint64_t oversample, std::optional<std::uint64_t> seed) {
    const CsrView csr = csr_view(arrays, n_rows, n_cols);
    FdFitOutput out = value_or_wrapped(
        without_interpreter_lock([&] { return fd_fit(csr, k, oversample, seed); }), "fd_fit failed: ");
    // The handle is made before the array, as in the SVD fit, so a failure here still leaves the
    // embedding owned by out.
    Ref handle = fd_embed_model_handle_new(std::move(out.model));
    Ref embedding = result_array_2d(std::move(out.embedding));
    return make_tuple({std::move(handle), std::move(embedding)});
}

// The counterpart of the SVD step above. This model needs two shared matrices and the value l
// besides its column count, and all of them arrive detached from the Python handle.
Result<DenseMatrix> fd_transform_from_csr_nogil(std::shared_ptr<const DenseMatrix> components_t,
                                                std::shared_ptr<const PackedSigns> omega, std::uint64_t model_n_cols,
                                                std::uint64_t l, const CsrView& csr) {
    return fd_transform(std::move(components_t), std::move(omega), model_n_cols, l, csr);
}

Ref fd_transform_from_csr_body(Ref handle, CsrArrays arrays, std::uint64_t n_rows, std::uint64_t n_cols) {
    const CsrView csr = csr_view(arrays, n_rows, n_cols);
    const FdEmbedModel& model = fd_embed_model_handle_downcast(handle.get());
    // Everything the core needs is copied out of model here, since clearing handle below may free
    // the object that model refers to. A field added to the transform has to be taken in this
    // block too.
    std::shared_ptr<const DenseMatrix> components_t = model.components_t;
    std::shared_ptr<const PackedSigns> omega = model.omega;
    const std::uint64_t model_n_cols = model.n_cols, l = model.l;
    handle = Ref();

    DenseMatrix out = value_or_wrapped(without_interpreter_lock([&] {
                                           return fd_transform_from_csr_nogil(std::move(components_t),
                                                                               std::move(omega), model_n_cols, l, csr);
                                       }),
                                       "fd_transform failed: ");
    return result_array_2d(std::move(out));
}

}  // namespace

Ref truncated_svd_fit_from_csr_parse_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The trailing 6 is the number of required arguments, which leaves seed optional. The
    // positions used below follow the order of these names, so a new name shifts the indexes after
    // it.
    static const Signature<7> sig{
        "truncated_svd_fit_from_csr", {"data", "indices", "indptr", "n_rows", "n_cols", "k", "seed"}, 6};
    const auto a = bind_arguments(sig, args, nargs, kwnames);
    CsrArrays arrays = convert_csr_arrays(a[0], a[1], a[2]);
    const std::uint64_t n_rows = convert("n_rows", [&] { return to_u64(a[3]); });
    const std::uint64_t n_cols = convert("n_cols", [&] { return to_u64(a[4]); });
    const std::uint64_t k = convert("k", [&] { return to_u64(a[5]); });
    const auto seed = convert("seed", [&] { return to_optional_u64(a[6]); });
    // The contiguity of the arrays is tested only in the body, so a bad count, k or seed is
    // reported before a non-contiguous array.
    return truncated_svd_fit_from_csr_body(std::move(arrays), n_rows, n_cols, k, seed);
}

namespace {

// Both transforms take (model_id, data, indices, indptr, n_rows, n_cols): the
// handle is checked first, then the arrays and the two counts.
template <class Downcast, class Body>
Ref parse_transform_args(const char* name, Downcast downcast, Body body, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    // Built on each call rather than kept static, because name is a run-time parameter that
    // differs between the two transforms.
    const Signature<6> sig{name, {"model_id", "data", "indices", "indptr", "n_rows", "n_cols"}};
    const auto a = bind_arguments(sig, args, nargs, kwnames);
    Ref handle = convert("model_id", [&] {
        // Called only for its type check; the result is dropped and the body downcasts again.
        // Doing it here gives a wrong handle the model_id note and reports it before any array is
        // converted.
        downcast(a[0]);
        return Ref::borrow(a[0]);
    });
    CsrArrays arrays = convert_csr_arrays(a[1], a[2], a[3]);
    const std::uint64_t n_rows = convert("n_rows", [&] { return to_u64(a[4]); });
    const std::uint64_t n_cols = convert("n_cols", [&] { return to_u64(a[5]); });
    // The handle is moved, not copied, so that clearing it in the body really gives up the
    // reference taken above.
    return body(std::move(handle), std::move(arrays), n_rows, n_cols);
}

}  // namespace

// The downcast and the body must belong to the same model class: the first decides which handles
// are accepted, the second reads the fields.
Ref truncated_svd_transform_from_csr_parse_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return parse_transform_args("truncated_svd_transform_from_csr", truncated_svd_model_handle_downcast,
                                truncated_svd_transform_from_csr_body, args, nargs, kwnames);
}

Ref fd_fit_from_csr_parse_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Six arguments are required, so oversample and seed may each be left out. An absent one
    // arrives as a null entry, which the test on a[6] below relies on.
    static const Signature<8> sig{
        "fd_fit_from_csr", {"data", "indices", "indptr", "n_rows", "n_cols", "k", "oversample", "seed"}, 6};
    const auto a = bind_arguments(sig, args, nargs, kwnames);
    CsrArrays arrays = convert_csr_arrays(a[0], a[1], a[2]);
    const std::uint64_t n_rows = convert("n_rows", [&] { return to_u64(a[3]); });
    const std::uint64_t n_cols = convert("n_cols", [&] { return to_u64(a[4]); });
    const std::uint64_t k = convert("k", [&] { return to_u64(a[5]); });
    // Only an absent oversample takes the default; None is converted (and refused).
    const std::uint64_t oversample = a[6] ? convert("oversample", [&] { return to_u64(a[6]); }) : kDefaultOversample;
    // Converted after oversample, so with both wrong the error is about oversample.
    const auto seed = convert("seed", [&] { return to_optional_u64(a[7]); });
    return fd_fit_from_csr_body(std::move(arrays), n_rows, n_cols, k, oversample, seed);
}

Ref fd_transform_from_csr_parse_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Shares its argument order and checks with the SVD transform; only the accepted handle class
    // and the core call differ.
    return parse_transform_args("fd_transform_from_csr", fd_embed_model_handle_downcast, fd_transform_from_csr_body,
                                args, nargs, kwnames);
}

}  // namespace vesk::fn
