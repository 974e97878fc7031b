// What the shipped fronts serve: this machine's pads.

#include "peer/served_pads.h"

namespace peer {

served_pads pads_to_serve() {
    return machine_pads();
}

}  // namespace peer
