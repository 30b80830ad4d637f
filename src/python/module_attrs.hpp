// Adding a name to the module and to its __all__.
#pragma once

#include "py.hpp"

namespace vesk::py {

// Appends name to the module's __all__ (creating the list on first use) and
// sets the attribute; false with a Python error set on failure.
bool add_to_module(PyObject* module, const char* name, PyObject* value);

}  // namespace vesk::py
