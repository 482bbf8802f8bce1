/*
 * Supplies the worker group's Python method list, which is empty.
 */
#include "python/queue.h"

namespace korvel::py_queue {

std::vector<PyMethodDef> worker_methods() { return {}; }

}  // namespace korvel::py_queue
