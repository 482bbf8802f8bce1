// The extension module `korvel._korvel`: multi-phase initialisation, module state instead of
// globals. Importing it starts no thread, opens no storage and leaves logging alone.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef_Slot korvel_slots[] = {
    {0, nullptr},
};

PyModuleDef korvel_module = {
    PyModuleDef_HEAD_INIT,
    "_korvel",
    "Native engine of korvel.",
    0,
    nullptr,
    korvel_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__korvel(void) { return PyModuleDef_Init(&korvel_module); }
