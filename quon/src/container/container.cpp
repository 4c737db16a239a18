/*
 * Runs a container's destructor, then frees its block; null is ignored.
 */
#include "quon/src/container/container.h"

#include "quon/src/memory.h"

void quonDestroyContainer(quonContainer* container) {
    if (container == nullptr) return;
    container->~quonContainer();
    quonGetPersistentAllocator()->Free(container);
}
