// The three opaque handle classes that carry fitted models between a fit and
// its transforms.
#pragma once

#include <memory>

#include "core/embed/models.hpp"
#include "ref.hpp"

namespace vesk {
struct TfidfModel;
}

namespace vesk::py {

// Each adds its class to the module (and to __all__); false with a Python
// error set on failure.
bool tfidf_model_handle_register(PyObject* module);
bool fd_embed_model_handle_register(PyObject* module);
bool truncated_svd_model_handle_register(PyObject* module);

// A new handle owning the model.
Ref tfidf_model_handle_new(std::shared_ptr<const TfidfModel> model);
Ref fd_embed_model_handle_new(FdEmbedModel model);
Ref truncated_svd_model_handle_new(TruncatedSvdModel model);

// The model held by obj when it is an instance of the class (or a subclass);
// else the type-mismatch TypeError naming the class. The reference stays
// valid while obj is alive; copy the shared parts before releasing the GIL.
const std::shared_ptr<const TfidfModel>& tfidf_model_handle_downcast(PyObject* obj);
const FdEmbedModel& fd_embed_model_handle_downcast(PyObject* obj);
const TruncatedSvdModel& truncated_svd_model_handle_downcast(PyObject* obj);

}  // namespace vesk::py
