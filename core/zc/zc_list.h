#pragma once

// An intrusive circular doubly linked list. The head is itself a node; an
// empty list, like an unlinked node, points to itself in both fields. Nodes
// are never freed by the list.
struct zcList {
    zcList* next = this;
    zcList* previous = this;

    zcList() = default;
    zcList(const zcList&) = delete;
    zcList& operator=(const zcList&) = delete;

    bool IsEmpty() const { return next == this; }
    bool IsLinked() const { return next != this; }

    // Links `node` (unlinked) right after this node.
    void InsertAfter(zcList* node) {
        node->next = next;
        node->previous = this;
        next->previous = node;
        next = node;
    }
    // Links `node` (unlinked) right before this node; on a head: at the back.
    void InsertBefore(zcList* node) { previous->InsertAfter(node); }
    // Takes this node out of its list and makes it point to itself.
    void Unlink() {
        next->previous = previous;
        previous->next = next;
        next = previous = this;
    }
    // Makes every node of the list point to itself and leaves the head empty.
    static void UnlinkAll(zcList* head) {
        zcList* node = head->next;
        while (node != head) {
            zcList* following = node->next;
            node->next = node->previous = node;
            node = following;
        }
        head->next = head->previous = head;
    }
};
