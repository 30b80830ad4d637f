// The four text functions: tfidf_fit_csr, tfidf_transform_csr,
// hashing_tfidf_csr and hashing_tfidf_csr_with_idf. Documents are read in
// place, as views of the str objects' UTF-8 text taken (with a reference to
// each str) while the lock is held; the lock-free steps check the analyzer
// and the n-gram range (one TextOptions value) before they run a core.
#include <memory>
#include <new>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text/options.hpp"
#include "core/text/tfidf.hpp"
#include "functions.hpp"
#include "python/args.hpp"
#include "python/gil.hpp"
#include "python/handles.hpp"
#include "python/numpy_api.hpp"

namespace vesk::fn {

using namespace vesk::py;

namespace {

using Docs = std::span<const std::string_view>;

// The lock-free step of the fit and the hashing functions: the analyzer and
// range are checked first, with the lock already released, and a refused
// option never reaches the core.
template <class Core>
auto checked_then(std::string_view analyzer, std::uint64_t ngram_min, std::uint64_t ngram_max, Core&& core) {
    // The return type is spelled out because the closure returns an error on one path and the
    // core's result on the other; deduction would reject the two different types. analyzer is a
    // view, so the str behind it must stay alive until this returns.
    return without_interpreter_lock([&]() -> decltype(core(std::declval<const TextOptions&>())) {
        auto options = TextOptions::check(analyzer, ngram_min, ngram_max);
        if (!options) return std::move(options).error();
        return core(*options);
    });
}

// The hashing functions read seq as any iterable, a None item being an
// empty document. Their errors carry no argument note.
StrViews read_documents(PyObject* seq) {
    // The lock must be held throughout, since iterating can run arbitrary Python code. Only the
    // two allocation failures are translated; an error from the iterator or from to_str passes
    // through unchanged.
    try {
        StrViews docs;
        Ref it = check_new(PyObject_GetIter(seq));
        // The loop ends when next_item gives an empty Ref.
        while (Ref item = next_item(it.get())) {
            if (item.get() == Py_None) {
                // Adds a view but no item, so views and items can differ in length and must not be
                // paired by index. For ["ab", None, "c"] there are 3 views and 2 items.
                docs.views.emplace_back();
            } else {
                // The view is taken before the reference is moved into items. Moving the Ref does
                // not move the str, so text stays valid for as long as docs holds that reference.
                const std::string_view text = to_str(item.get());
                docs.items.push_back(std::move(item));
                docs.views.push_back(text);
            }
        }
        return docs;
    } catch (const std::bad_alloc&) {
        throw memory_error("cannot allocate the list of the documents");
    } catch (const std::length_error&) {
        // A container that would exceed its maximum size throws length_error instead of bad_alloc;
        // callers see the same memory error for both.
        throw memory_error("cannot allocate the list of the documents");
    }
}

// analyzer points into the str passed as an argument, so a value of this type must not outlive the
// call that made it.
struct HashingOptions {
    std::string_view analyzer;
    std::uint64_t ngram_min = 0;
    std::uint64_t ngram_max = 0;
    std::uint64_t n_features = 0;
};

// Serves both hashing functions, whose signatures have 5 and 6 names but agree on positions 1 to
// 4. Position 0, the documents, is left to the bodies, so a bad option is reported before the
// iterable is consumed.
template <std::size_t N>
HashingOptions convert_hashing_options(const Bound<N>& a) {
    HashingOptions o;
    o.analyzer = convert("analyzer", [&] { return to_str(a[1]); });
    o.ngram_min = convert("ngram_min", [&] { return to_u64(a[2]); });
    o.ngram_max = convert("ngram_max", [&] { return to_u64(a[3]); });
    o.n_features = convert("n_features", [&] { return to_u64(a[4]); });
    return o;
}

// Moves the three vectors out of csr, so the caller's value is spent afterwards. Each array is
// held by a Ref before the tuple is built, and a failure part way releases those already made.
Ref csr_arrays_tuple(CsrOutput&& csr, std::uint64_t n_docs, std::uint64_t n_features) {
    Ref data = result_array_1d(std::move(csr.data));
    Ref indices = result_array_1d(std::move(csr.indices));
    Ref indptr = result_array_1d(std::move(csr.indptr));
    return make_tuple({std::move(data), std::move(indices), std::move(indptr), u64_to_py(n_docs), u64_to_py(n_features)});
}

Ref hashing_tfidf_csr_body(Ref seq, const HashingOptions& o) {
    StrViews docs = read_documents(seq.get());
    load_numpy_api();  // before the work: see numpy_api.hpp
    // docs is captured by reference and holds the str references, so the views stay readable while
    // the lock is released.
    HashingTfidfOutput out = raise_if_error(checked_then(o.analyzer, o.ngram_min, o.ngram_max, [&](const TextOptions& t) {
        return hashing_tfidf(HashingConfig{t, o.n_features}, docs);
    }));
    Ref data = result_array_1d(std::move(out.csr.data));
    Ref indices = result_array_1d(std::move(out.csr.indices));
    Ref indptr = result_array_1d(std::move(out.csr.indptr));
    // The only result array here that asks for a zero stride when it is empty; the three CSR
    // arrays keep the default.
    Ref idf = result_array_1d(std::move(out.idf), /*zero_stride_if_empty=*/true);
    // The count must be read before docs is cleared on the next line. Clearing drops the str
    // references while the lock is held, ahead of building the tuple.
    const std::uint64_t n_docs = docs.size();
    docs = {};
    return make_tuple({std::move(data), std::move(indices), std::move(indptr), u64_to_py(n_docs),
                       u64_to_py(o.n_features), std::move(idf)});
}

// idf is taken by value so that the borrow lasts through the core call, which reads idf_values
// straight from the array.
Ref hashing_tfidf_csr_with_idf_body(Ref seq, ReadonlyBorrow idf, const HashingOptions& o) {
    StrViews docs = read_documents(seq.get());
    const std::span<const float> idf_values = array_as_slice<float>(idf.array());
    // Tested after the documents are read and before the analyzer and range are checked, which
    // fixes the error that wins. An idf of 1000 values with n_features = 1024 raises "IDF length
    // 1000 does not match n_features 1024".
    if (idf_values.size() != o.n_features) {
        throw value_error("IDF length " + std::to_string(idf_values.size()) + " does not match n_features " +
                          std::to_string(o.n_features));
    }
    CsrOutput out = raise_if_error(checked_then(o.analyzer, o.ngram_min, o.ngram_max, [&](const TextOptions& t) {
        return hashing_tfidf_with_idf(HashingConfig{t, o.n_features}, docs, idf_values);
    }));
    // Read before docs is emptied below; the result tuple is already complete when the str
    // references go.
    const std::uint64_t n_docs = docs.size();
    Ref result = csr_arrays_tuple(std::move(out), n_docs, o.n_features);
    docs = {};
    return result;
}

}  // namespace

Ref tfidf_fit_csr_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<4> sig{"tfidf_fit_csr", {"seq", "analyzer", "ngram_min", "ngram_max"}};
    const auto a = bind_arguments(sig, args, nargs, kwnames);
    // Unlike in the hashing functions, the documents are converted first and with a note, so an
    // error here names seq and comes before any about the analyzer or range.
    StrViews docs = convert("seq", [&] { return to_str_sequence(a[0]); });
    const std::string_view analyzer = convert("analyzer", [&] { return to_str(a[1]); });
    const std::uint64_t ngram_min = convert("ngram_min", [&] { return to_u64(a[2]); });
    const std::uint64_t ngram_max = convert("ngram_max", [&] { return to_u64(a[3]); });

    load_numpy_api();  // before the work: see numpy_api.hpp
    TfidfFitOutput out = raise_if_error(
        checked_then(analyzer, ngram_min, ngram_max, [&](const TextOptions& t) { return tfidf_fit(t, docs); }));
    // Copied out because the next statement moves the whole model away.
    const std::uint64_t n_features = out.model.n_features;
    // Held as a shared pointer to const so that running transforms can keep the model alive
    // independently of the handle, and several can read it at once.
    Ref handle = tfidf_model_handle_new(std::make_shared<const TfidfModel>(std::move(out.model)));
    Ref data = result_array_1d(std::move(out.csr.data));
    Ref indices = result_array_1d(std::move(out.csr.indices));
    Ref indptr = result_array_1d(std::move(out.csr.indptr));
    const std::uint64_t n_docs = docs.size();
    docs = {};
    return make_tuple({std::move(handle), std::move(data), std::move(indices), std::move(indptr), u64_to_py(n_docs),
                       u64_to_py(n_features)});
}

Ref tfidf_transform_csr_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<2> sig{"tfidf_transform_csr", {"model_id", "seq"}};
    const auto a = bind_arguments(sig, args, nargs, kwnames);
    // A reference to the pointer inside the handle, not a copy. The explicit return type matters:
    // a plain lambda would deduce a value and copy the pointer.
    const std::shared_ptr<const TfidfModel>& held = convert("model_id", [&]() -> const std::shared_ptr<const TfidfModel>& {
        return tfidf_model_handle_downcast(a[0]);
    });
    StrViews docs = convert("seq", [&] { return to_str_sequence(a[1]); });

    // Our own reference: the handle may lose its last reference in another
    // thread while the transform runs.
    std::shared_ptr<const TfidfModel> model = held;
    const std::uint64_t n_features = model->n_features;

    load_numpy_api();  // before the work: see numpy_api.hpp
    // No analyzer or range is passed, so this skips checked_then and gives the core just the
    // fitted model and the documents.
    CsrOutput out = raise_if_error(without_interpreter_lock([&] { return tfidf_transform(*model, docs); }));
    Ref data = result_array_1d(std::move(out.data));
    Ref indices = result_array_1d(std::move(out.indices));
    Ref indptr = result_array_1d(std::move(out.indptr));
    // If the handle died during the transform, this frees the model. That is why n_features was
    // copied out earlier.
    model.reset();
    const std::uint64_t n_docs = docs.size();
    docs = {};
    return make_tuple({std::move(data), std::move(indices), std::move(indptr), u64_to_py(n_docs), u64_to_py(n_features)});
}

Ref hashing_tfidf_csr_parse_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<5> sig{"hashing_tfidf_csr", {"seq", "analyzer", "ngram_min", "ngram_max", "n_features"}};
    const auto a = bind_arguments(sig, args, nargs, kwnames);
    // Takes a reference without looking at the object; the body is what iterates it, after the
    // options have been converted.
    Ref seq = Ref::borrow(a[0]);
    const HashingOptions o = convert_hashing_options(a);
    return hashing_tfidf_csr_body(std::move(seq), o);
}

Ref hashing_tfidf_csr_with_idf_parse_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<6> sig{"hashing_tfidf_csr_with_idf",
                                  {"seq", "analyzer", "ngram_min", "ngram_max", "n_features", "idf"}};
    const auto a = bind_arguments(sig, args, nargs, kwnames);
    Ref seq = Ref::borrow(a[0]);
    const HashingOptions o = convert_hashing_options(a);
    // Converted after the four shared options and before any document is read, so a wrong idf type
    // is reported without consuming seq.
    ReadonlyBorrow idf = convert("idf", [&] { return to_readonly_array(a[5], Dtype::Float32); });
    return hashing_tfidf_csr_with_idf_body(std::move(seq), std::move(idf), o);
}

}  // namespace vesk::fn
