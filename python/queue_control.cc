/*
 * Supplies the control group's Python method list, which is empty.
 */
#include "python/queue.h"

namespace korvel::py_queue {

std::vector<PyMethodDef> control_methods() { return {}; }

}  // namespace korvel::py_queue
