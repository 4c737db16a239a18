#pragma once

#include <cstdint>
#include <functional>

#include "quon/src/instance.h"
#include "quon/src/instance_params.h"
#include "quon/src/psv/psv_manifest.h"
#include "quon/src/result.h"

// What every program that embeds the library does around it: an instance
// for the build the version service names, and an operation waited for.

// Points `params` at the build of a versions row on the CDN of a cdns row:
// its configuration keys, the row's path and servers (borrowed from the
// rows, as the other texts of the parameters are).
void quonSetInstanceSource(quonInstanceParams* params, const quonPsvVersionsEntry& version,
                           const quonPsvCdnsEntry& cdn);

// Waits for the operation `opId` of `instance`, looking every `pollMs`
// milliseconds; the first time `cancelled` answers true it cancels the
// operation and waits on for its end. Answers the operation's result.
quonResult quonWaitForAsyncOp(quonInstance* instance, uint64_t opId, uint32_t pollMs,
                              const std::function<bool()>& cancelled);
