#pragma once
// Facts about the machine the program runs on.

namespace oxel {

// The number of processors online, as the system reports it (0 when it cannot tell).
long processor_count();

}  // namespace oxel
