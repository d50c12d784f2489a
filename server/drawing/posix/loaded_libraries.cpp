// loaded_libraries.cpp (Linux): each loaded library opened once more with
// RTLD_NODELETE, which marks it never to be unloaded.

#include "server/drawing/posix/loaded_libraries.h"

#include <cstddef>

#include <dlfcn.h>
#include <link.h>

namespace {

int keep(struct dl_phdr_info* info, std::size_t /*size*/, void* /*data*/) {
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
    // RTLD_NOLOAD: only a library that is loaded already; the handle's
    // reference is kept on purpose.
    dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
  return 0;
}

}  // namespace

void keep_loaded_libraries() { dl_iterate_phdr(keep, nullptr); }
