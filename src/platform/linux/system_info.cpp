#include "platform/system_info.h"

#include <unistd.h>

namespace oxel {

long processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n < 0 ? 0 : n;
}

}  // namespace oxel
