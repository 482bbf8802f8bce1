/*
 * Supplies the lock group's Python method list, which is empty.
 */
#include "python/queue.h"

namespace korvel::py_queue {

std::vector<PyMethodDef> lock_methods() { return {}; }

}  // namespace korvel::py_queue
