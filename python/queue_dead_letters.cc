/*
 * Supplies the dead letter group's Python method list, which is empty.
 */
#include "python/queue.h"

namespace korvel::py_queue {

std::vector<PyMethodDef> dead_letter_methods() { return {}; }

}  // namespace korvel::py_queue
