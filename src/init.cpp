// Registers the two .Call routines with R when the library is loaded; the
// table is the whole of the package's .Call interface.

#include "routines.h"

#include <R_ext/Rdynload.h>

namespace {

const R_CallMethodDef call_routines[] = {
    {"conductance_computation", (DL_FUNC) &conductance_computation, 4},
    {"maximum_of_rows", (DL_FUNC) &maximum_of_rows, 1},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" void R_init_Varnholt(DllInfo* info) {
  R_registerRoutines(info, nullptr, call_routines, nullptr, nullptr);
}
