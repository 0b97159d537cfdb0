#include "common/process_state.h"

namespace wexa {

ProcessState& process() {
  static ProcessState* p = new ProcessState;  // never destroyed: threads may outlive main
  return *p;
}

}  // namespace wexa
