// What a prefork pool started from Python hands its children besides the app path: the import path
// of this interpreter, so that a child imports the app's modules as the process that started it
// does (a script's sibling modules included). Needs the interpreter lock.
#pragma once

#include <string>

namespace korvel::py_worker {

// This interpreter's `sys.path` as a prefork pool's children take it (`PreforkPool::set_import_path`,
// the text of `korvel.prefork.import_path_for_children`); false with the Python error set.
bool children_import_pathOrRaise(std::string* out);

}  // namespace korvel::py_worker
