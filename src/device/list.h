#pragma once

// A doubly linked list with head and tail. The list owns its entries, never their items.
struct kelvane_list_entry {
    void *item;
    kelvane_list_entry *next;
    kelvane_list_entry *prev;
};

struct kelvane_list {
    kelvane_list_entry *first;
    kelvane_list_entry *last;
};

// Appends a new entry holding item at the tail; none (and nothing added) without a list.
kelvane_list_entry *kelvane_list_add(kelvane_list *list, void *item);

// Unlinks and releases the entry (not its item); nothing happens when either is missing.
void kelvane_list_remove(kelvane_list *list, kelvane_list_entry *entry);

// The first entry whose item is the given one, or none.
kelvane_list_entry *kelvane_list_find(const kelvane_list *list, const void *item);

// Releases every entry and then the list header itself.
void kelvane_list_free(kelvane_list *list);
