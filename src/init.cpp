// Registers the two .Call routines with R when the library is loaded; the
// table is the whole of the package's .Call interface.

#include "routines.h"

#include <R_ext/Rdynload.h>

namespace {

// Through void (*)(), which GCC's -Wcast-function-type lets any function
// pointer become: R keeps every routine as a DL_FUNC whatever its arguments.
template <typename Routine>
DL_FUNC as_dl_func(Routine* routine) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(routine));
}

const R_CallMethodDef call_routines[] = {
    {"conductance_computation", as_dl_func(&conductance_computation), 4},
    {"maximum_of_rows", as_dl_func(&maximum_of_rows), 1},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" void R_init_Varnholt(DllInfo* info) {
  R_registerRoutines(info, nullptr, call_routines, nullptr, nullptr);
}
