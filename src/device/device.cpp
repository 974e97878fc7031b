#include "device/device.h"

void kelvane_free_devices(kelvane_device *chain) {
    while (chain != nullptr) {
        kelvane_device *next = chain->next;
        kelvane_list_free(chain->listeners);
        delete chain;
        chain = next;
    }
}

unsigned kelvane_chain_length(const kelvane_device *chain) {
    unsigned count = 0;
    for (; chain != nullptr; chain = chain->next) {
        ++count;
    }
    return count;
}
