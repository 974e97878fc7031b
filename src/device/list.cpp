#include "device/list.h"

kelvane_list_entry *kelvane_list_add(kelvane_list *list, void *item) {
    if (list == nullptr) {
        return nullptr;
    }
    auto *entry = new kelvane_list_entry{item, nullptr, list->last};
    if (list->last == nullptr) {
        list->first = entry;
    } else {
        list->last->next = entry;
    }
    list->last = entry;
    return entry;
}

void kelvane_list_remove(kelvane_list *list, kelvane_list_entry *entry) {
    if (list == nullptr || entry == nullptr) {
        return;
    }
    if (entry->prev != nullptr) {
        entry->prev->next = entry->next;
    }
    if (entry->next != nullptr) {
        entry->next->prev = entry->prev;
    }
    if (entry->prev == nullptr && entry->next == nullptr) {
        list->first = nullptr;
        list->last = nullptr;
    }
    if (list->first == entry) {
        list->first = entry->next;
    }
    if (list->last == entry) {
        list->last = entry->prev;
    }
    delete entry;
}

kelvane_list_entry *kelvane_list_find(const kelvane_list *list, const void *item) {
    if (list == nullptr) {
        return nullptr;
    }
    for (kelvane_list_entry *entry = list->first; entry != nullptr; entry = entry->next) {
        if (entry->item == item) {
            return entry;
        }
    }
    return nullptr;
}

void kelvane_list_free(kelvane_list *list) {
    if (list == nullptr) {
        return;
    }
    while (list->first != nullptr) {
        kelvane_list_remove(list, list->first);
    }
    delete list;
}
