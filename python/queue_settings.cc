/*
 * Supplies the settings group's Python method list, which is empty.
 */
#include "python/queue.h"

namespace korvel::py_queue {

std::vector<PyMethodDef> settings_methods() { return {}; }

}  // namespace korvel::py_queue
